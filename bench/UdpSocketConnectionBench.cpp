// Receive speed of UdpSocketConnection.
//
// BM_LoopbackBlast: two threads blast 172-byte datagrams at a connection on the loop-back address
// whose receiver copies each one into a pooled buffer; then, in the same run, at a bare recvmmsg
// loop (batches of 64) on a plain socket. Counters: received packets per second of each and their
// ratio.
//
// BM_ManyConnections (root only: it moves the process into a network namespace of its own): N
// connections, each in its own multicast group, receive 50 packets per second each from one paced
// sender, either each on its own port or all on one shared port. Counters: loss in percent,
// receive CPU (the process less the sender thread) and sender CPU in microseconds per 1000
// packets, the rate each connection actually got, and the time to start and stop them all.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/UdpSocketConnection.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"

namespace {

constexpr std::size_t datagramBytes = 172;

class CountingReceiver : public IPacketReceiver {
public:
    explicit CountingReceiver(std::size_t connections) : counts(connections) {}
    void onPacketReceiverConnected(std::uint64_t) override { ++connected; }
    void onPacketReceiverConnectFailed(std::uint64_t) override {}
    void onPacketReceiverDisconnected(std::uint64_t) override {}
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        counts[context].fetch_add(1, std::memory_order_relaxed);
        buffer->release();
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        return pool.get(bytes, length);
    }
    std::uint64_t total() const
    {
        std::uint64_t sum = 0;
        for (const auto& count : counts)
            sum += count.load(std::memory_order_relaxed);
        return sum;
    }

    BufferPool pool;
    std::atomic<int> connected{0};
    std::vector<std::atomic<std::uint64_t>> counts;
};

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Sends to port as fast as it can until told to stop. On the loop-back device the sender's
// thread also runs the kernel's receive path, so two of them keep the receiver the bottleneck.
class Blaster {
public:
    explicit Blaster(int port) : target(loopback(port))
    {
        for (auto& thread : threads) {
            thread = std::thread([this] {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                unsigned char bytes[datagramBytes] = {0x80};
                while (!stopping.load(std::memory_order_relaxed)) {
                    sendto(fd, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
                }
                close(fd);
            });
        }
    }
    ~Blaster()
    {
        stopping = true;
        for (auto& thread : threads)
            thread.join();
    }

private:
    sockaddr_in target;
    std::atomic<bool> stopping{false};
    std::thread threads[2];
};

constexpr auto measureTime = std::chrono::seconds(2);

double connectionPacketsPerSecond()
{
    CountingReceiver receiver(1);
    UdpSocketConnection connection("bench", 0, &receiver, 0);
    connection.setNicName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(0);
    connection.start();
    while (receiver.connected.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Blaster blaster(boundPort(connection.getRxSocket()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t before = receiver.total();
    std::this_thread::sleep_for(measureTime);
    const std::uint64_t received = receiver.total() - before;
    connection.stop();
    return static_cast<double>(received) / std::chrono::duration<double>(measureTime).count();
}

double bareRecvmmsgPacketsPerSecond(int batch)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    timeval wait{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::vector<mmsghdr> messages(static_cast<std::size_t>(batch));
    std::vector<iovec> parts(static_cast<std::size_t>(batch));
    std::vector<unsigned char> slots(static_cast<std::size_t>(batch) * 4096);
    BufferPool pool;

    Blaster blaster(boundPort(fd));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint64_t received = 0;
    const auto end = std::chrono::steady_clock::now() + measureTime;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < batch; ++i) {
            parts[i] = {slots.data() + static_cast<std::size_t>(i) * 4096, 4096};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, messages.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
        for (int i = 0; i < n; ++i) {
            // The same copy the connection's receiver makes.
            ReferencedBuffer* buffer = pool.get(parts[i].iov_base, messages[i].msg_len);
            benchmark::DoNotOptimize(buffer->data());
            buffer->release();
        }
        received += n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    close(fd);
    return static_cast<double>(received) / std::chrono::duration<double>(measureTime).count();
}

void BM_LoopbackBlast(benchmark::State& state)
{
    setLogger(nullptr);
    getLogger()->setLevel(ILogger::levelError);
    for (auto _ : state) {
        const double connection = connectionPacketsPerSecond();
        const double bare = bareRecvmmsgPacketsPerSecond(64);
        state.counters["connection_pps"] = connection;
        state.counters["bare64_pps"] = bare;
        state.counters["ratio"] = bare > 0 ? connection / bare : 0;
    }
}
BENCHMARK(BM_LoopbackBlast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------

std::string groupOf(std::size_t index)
{
    return "239.10." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

void BM_ManyConnections(benchmark::State& state)
{
    const auto connections = static_cast<std::size_t>(state.range(0));
    const bool sharedPort = state.range(1) != 0;
    if (!LoopbackSetup::enterOwnNamespace(false)) {
        state.SkipWithError("needs root to make a network namespace");
        return;
    }
    setLogger(nullptr);
    getLogger()->setLevel(ILogger::levelError);
    constexpr int basePort = 20000;
    constexpr int packetsPerSecond = 50;

    for (auto _ : state) {
        CountingReceiver receiver(connections);
        std::vector<std::unique_ptr<UdpSocketConnection>> all;
        const auto startBegin = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < connections; ++i) {
            auto connection = std::make_unique<UdpSocketConnection>("bench", 0, &receiver, i);
            connection->setNicName("lo");
            connection->setRxAddress(groupOf(i).c_str());
            connection->setRxPort(sharedPort ? basePort : basePort + static_cast<int>(i));
            connection->start();
            all.push_back(std::move(connection));
        }
        while (receiver.connected.load() < static_cast<int>(connections))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::chrono::duration<double, std::milli> startTime = std::chrono::steady_clock::now() - startBegin;

        std::vector<sockaddr_in> targets(connections);
        for (std::size_t i = 0; i < connections; ++i) {
            targets[i].sin_family = AF_INET;
            targets[i].sin_port = htons(static_cast<uint16_t>(sharedPort ? basePort : basePort + static_cast<int>(i)));
            inet_pton(AF_INET, groupOf(i).c_str(), &targets[i].sin_addr);
        }
        std::atomic<std::uint64_t> sent{0};
        std::atomic<double> senderCpu{0};
        const auto duration = std::chrono::seconds(3);
        const double cpuBefore = processCpuSeconds();
        const std::uint64_t receivedBefore = receiver.total();
        const auto sendBegin = std::chrono::steady_clock::now();
        std::thread sender([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            in_addr interfaceAddress{htonl(INADDR_LOOPBACK)};
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress));
            unsigned char bytes[datagramBytes] = {0x80};
            const double cpuStart = threadCpuSeconds();
            // Every 10 ms one fifth of the connections get a datagram: 50 per second each.
            const auto tick = std::chrono::milliseconds(10);
            auto next = std::chrono::steady_clock::now();
            const auto end = next + duration;
            std::size_t cursor = 0;
            const std::size_t perTick = connections * packetsPerSecond / 100;
            while (next < end) {
                for (std::size_t k = 0; k < perTick; ++k, cursor = (cursor + 1) % connections) {
                    if (sendto(fd, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&targets[cursor]),
                               sizeof(sockaddr_in))
                        > 0)
                        sent.fetch_add(1, std::memory_order_relaxed);
                }
                next += tick;
                std::this_thread::sleep_until(next);
            }
            senderCpu = threadCpuSeconds() - cpuStart;
            close(fd);
        });
        sender.join();
        // One shared port makes the kernel walk every socket bound to it for each datagram; when
        // that outlasts the 10 ms tick the sender falls behind the wanted rate.
        const std::chrono::duration<double> sendTime = std::chrono::steady_clock::now() - sendBegin;
        state.counters["achieved_pps_each"] =
            static_cast<double>(sent.load()) / sendTime.count() / static_cast<double>(connections);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last datagrams
        const std::uint64_t received = receiver.total() - receivedBefore;
        const double receiveCpu = processCpuSeconds() - cpuBefore - senderCpu.load();
        const auto stopBegin = std::chrono::steady_clock::now();
        for (auto& connection : all)
            connection->stop();
        const std::chrono::duration<double, std::milli> stopTime = std::chrono::steady_clock::now() - stopBegin;
        const auto destroyBegin = std::chrono::steady_clock::now();
        all.clear();
        const std::chrono::duration<double, std::milli> destroyTime = std::chrono::steady_clock::now() - destroyBegin;
        state.counters["destroy_ms"] = destroyTime.count();
        state.counters["start_ms"] = startTime.count();
        state.counters["stop_ms"] = stopTime.count();

        const double lost = sent > 0 ? 100.0 * (1.0 - static_cast<double>(received) / static_cast<double>(sent)) : 0;
        state.counters["sent"] = static_cast<double>(sent.load());
        state.counters["loss_pct"] = lost;
        state.counters["rx_cpu_us_per_1000"] =
            received > 0 ? receiveCpu * 1e6 / (static_cast<double>(received) / 1000) : 0;
        state.counters["sender_cpu_us_per_1000"] =
            sent > 0 ? senderCpu.load() * 1e6 / (static_cast<double>(sent.load()) / 1000) : 0;
    }
}
BENCHMARK(BM_ManyConnections)
    ->ArgsProduct({{100, 1000, 2000}, {0, 1}})
    ->ArgNames({"connections", "sharedPort"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
