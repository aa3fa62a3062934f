// The many-groups talker alone (root only: the process moves into a network namespace of its own,
// where loopback carries the multicast): can it keep its nominal rate, and what holds it back?
//
// BM_TalkerAlone/groups/receivers/threads: the talker of the many-groups benchmark
// (tools/talker/ManyGroupsTalker.hpp) on that many groups, staggered, for OSTREL_BENCH_TALK_SECS
// (10 s by default), with that many plain receivers (a thread each: one socket per group joined to
// it, epoll and recvmmsg), over that many sending threads (0: the talker's own choice). Over
// loopback the receivers' delivery runs in the sender's system call, so they cost the talker too.
//
// Counters: nominal and achieved datagrams/s and the achieved share in %; the sending threads' CPU
// together and the busiest one's, in % of one core; the busiest thread's wall time inside sendmmsg
// in % of the run; ticks that began after their time (the previous tick's batch ran past it) and
// the most one was behind; the most a sleep overran its tick; datagrams the slowest receiver got
// short of those sent; the machine's one-minute load when talking began.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/shared/support/LoopbackSetup.hpp"
#include "tools/talker/ManyGroupsTalker.hpp"

namespace {

using Talker::ManyGroupsTalker;

double loadAverage()
{
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// Joins every group on a socket of its own and counts what arrives until stopped.
class PlainReceiver {
public:
    explicit PlainReceiver(size_t groups)
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < groups && epoll_ >= 0; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            sockets_.push_back(fd);
            const int one = 1, buffer = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(ManyGroupsTalker::groupPort(i));
            inet_pton(AF_INET, ManyGroupsTalker::groupAddress(i).c_str(), &at.sin_addr);
            ip_mreq join{};
            join.imr_multiaddr = at.sin_addr;
            inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0
                || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0
                || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
                return;
        }
        ok_ = epoll_ >= 0;
        thread_ = std::thread([this] { run(); });
    }
    ~PlainReceiver()
    {
        stopping_.store(true);
        if (thread_.joinable())
            thread_.join();
        for (int fd : sockets_)
            close(fd);
        if (epoll_ >= 0)
            close(epoll_);
    }
    bool ok() const { return ok_; }
    uint64_t received() const { return received_.load(); }

private:
    void run()
    {
        constexpr size_t batch = 64;
        std::vector<char> buffers(batch * 2048);
        mmsghdr messages[batch];
        iovec vectors[batch];
        for (size_t i = 0; i < batch; ++i) {
            vectors[i] = {buffers.data() + i * 2048, 2048};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        epoll_event events[256];
        while (!stopping_.load(std::memory_order_relaxed)) {
            const int ready = epoll_wait(epoll_, events, 256, 50);
            for (int i = 0; i < ready; ++i) {
                int n;
                while ((n = recvmmsg(events[i].data.fd, messages, batch, 0, nullptr)) > 0)
                    received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        }
    }

    int epoll_ = -1;
    std::vector<int> sockets_;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

void BM_TalkerAlone(benchmark::State& state)
{
    const auto groups = static_cast<size_t>(state.range(0));
    if (!LoopbackSetup::enterOwnNamespace(true)) {
        state.SkipWithError("needs root to make a network namespace");
        return;
    }
    const char* configuredSecs = std::getenv("OSTREL_BENCH_TALK_SECS");
    const int talkSecs = configuredSecs != nullptr ? std::max(1, std::atoi(configuredSecs)) : 10;
    for (auto _ : state) {
        std::vector<std::unique_ptr<PlainReceiver>> receivers;
        for (int64_t i = 0; i < state.range(1); ++i)
            receivers.push_back(std::make_unique<PlainReceiver>(groups));
        if (!std::all_of(receivers.begin(), receivers.end(), [](const auto& r) { return r->ok(); })) {
            state.SkipWithError("a receiver could not join every group (descriptors?)");
            return;
        }
        ManyGroupsTalker::Options options;
        options.ticks = talkSecs * 50L;
        options.threads = static_cast<size_t>(state.range(2));
        options.seed = static_cast<uint32_t>(groups);
        ManyGroupsTalker talker(ManyGroupsTalker::groupDestinations(groups), options);
        if (!talker.ok()) {
            state.SkipWithError("no socket");
            return;
        }
        const double load = loadAverage();
        talker.start();
        const ManyGroupsTalker::Figures figures = talker.wait();
        // What is still queued arrives within moments once the talker is quiet.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t leastReceived = figures.sent;
        for (const auto& r : receivers)
            leastReceived = std::min(leastReceived, r->received());

        double cpu = 0, maxCpu = 0, maxSend = 0, maxLate = 0, maxOversleep = 0;
        long late = 0;
        for (const ManyGroupsTalker::ThreadFigures& t : figures.threads) {
            cpu += t.cpuSecs;
            maxCpu = std::max(maxCpu, t.cpuSecs);
            maxSend = std::max(maxSend, t.sendSecs);
            late += t.lateTicks;
            maxLate = std::max(maxLate, t.maxLateMs);
            maxOversleep = std::max(maxOversleep, t.maxOversleepMs);
        }
        const double elapsed = figures.elapsedSecs > 0 ? figures.elapsedSecs : 1;
        state.counters["nominal_pps"] = figures.nominalRate();
        state.counters["achieved_pps"] = figures.achievedRate();
        state.counters["achieved_pct"] =
            figures.nominalRate() > 0 ? figures.achievedRate() / figures.nominalRate() * 100 : 0;
        state.counters["threads"] = static_cast<double>(talker.threadCount());
        state.counters["cpu_pct"] = cpu / elapsed * 100;
        state.counters["max_thread_cpu_pct"] = maxCpu / elapsed * 100;
        state.counters["max_thread_send_pct"] = maxSend / elapsed * 100;
        state.counters["late_ticks"] = static_cast<double>(late);
        state.counters["max_late_ms"] = maxLate;
        state.counters["max_oversleep_ms"] = maxOversleep;
        state.counters["receiver_short"] = static_cast<double>(figures.sent - leastReceived);
        state.counters["load1"] = load;
    }
}
BENCHMARK(BM_TalkerAlone)
    ->ArgNames({"groups", "receivers", "threads"})
    ->Args({1000, 2, 0})
    ->Args({5000, 0, 0})
    ->Args({5000, 1, 0})
    ->Args({5000, 2, 0})
    ->Args({5000, 2, 2})
    ->Args({5000, 2, 4})
    ->Args({5000, 2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
