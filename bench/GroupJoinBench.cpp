// Joining many multicast groups through the engine (root only: the process moves into a network
// namespace of its own, where only "lo" exists).
//
// BM_JoinManyGroups: creates N raw or audio groups, each on its own multicast address and port, joins them
// all and waits for the last onGroupConnected. Counters: time to create them, time from the first
// join request to the last connection event, and per idle joined group the resident memory and
// the threads it added.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/IGroupNotifications.hpp"
#include "shared/logging/Logger.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"

namespace {

// "VmRSS" (kB) or "Threads" of this process.
long statusValue(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

class CountingSubscriber : public EmptyGroupNotifications {
public:
    std::atomic<int> created{0};
    std::atomic<int> connected{0};
    void onGroupCreated(const char*, const char*) override { ++created; }
    void onGroupConnected(const char*, const char*) override { ++connected; }
};

// Type 3 is a raw group; type 1 an audio group as the recorder makes them (receive only, no
// devices, G.711 named as its codec), which also carries its transmit streams and mixing encoder.
std::string groupJson(std::size_t index, int type)
{
    const std::string address = "239.11." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
    const std::string port = std::to_string(30000 + index);
    const std::string audio = type == 1 ? R"("audio":{"enabled":false},"txAudio":{"enabled":false,"encoder":1},)" : "";
    return R"({"id":"G)" + std::to_string(index) + R"(","type":)" + std::to_string(type)
           + R"(,"interfaceName":"lo","timeline":{"enabled":false},)" + audio + R"("rx":{"address":")" + address
           + R"(","port":)" + port + R"(},"tx":{"address":")" + address + R"(","port":)" + port + "}}";
}

bool waitFor(const std::atomic<int>& counter, int wanted, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (counter.load() < wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void BM_JoinManyGroups(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const int type = static_cast<int>(state.range(1));
    if (!LoopbackSetup::enterOwnNamespace(false)) {
        state.SkipWithError("needs root to make a network namespace");
        return;
    }
    setLogger(nullptr);
    getLogger()->setLevel(ILogger::levelError);
    const std::string dataDirectory = "/tmp/ostrel-groupjoin-bench-" + std::to_string(getpid());

    for (auto _ : state) {
        CountingSubscriber subscriber;
        auto engine = std::make_unique<Engine>();
        engine->performInitialization();
        engine->setUserIdentity("{}");
        const std::string policy = R"({"dataDirectory":")" + dataDirectory
                                   + R"(","security":{"certificate":{"certificate":"c","key":"k"}},)"
                                   + R"("timelines":{"disableSigningAndVerification":true},)"
                                   + R"("internals":{"watchdog":{"enabled":false}}})";
        engine->setPolicy(policy.c_str());
        engine->setGroupNotificationSubscriber(&subscriber);

        const long rssBefore = statusValue("VmRSS");
        const long threadsBefore = statusValue("Threads");
        const auto createBegin = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i)
            engine->createGroup(groupJson(i, type).c_str());
        if (!waitFor(subscriber.created, static_cast<int>(count), std::chrono::seconds(120))) {
            state.SkipWithError("groups were not all created");
            break;
        }
        const std::chrono::duration<double, std::milli> createTime = std::chrono::steady_clock::now() - createBegin;

        const auto joinBegin = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i)
            engine->joinGroup(std::string("G").append(std::to_string(i)).c_str());
        if (!waitFor(subscriber.connected, static_cast<int>(count), std::chrono::seconds(300))) {
            state.SkipWithError("groups did not all connect");
            break;
        }
        const std::chrono::duration<double, std::milli> joinTime = std::chrono::steady_clock::now() - joinBegin;
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // idle
        const long rssAfter = statusValue("VmRSS");
        const long threadsAfter = statusValue("Threads");

        state.counters["create_ms"] = createTime.count();
        state.counters["join_to_last_connected_ms"] = joinTime.count();
        state.counters["rss_kb_per_group"] = static_cast<double>(rssAfter - rssBefore) / static_cast<double>(count);
        state.counters["threads_per_group"] =
            static_cast<double>(threadsAfter - threadsBefore) / static_cast<double>(count);

        engine->deleteAllGroups();
        engine->stop();
        engine->performCleanup();
    }
    std::string remove = "rm -rf '" + dataDirectory + "'";
    (void)std::system(remove.c_str());
}
BENCHMARK(BM_JoinManyGroups)
    ->Args({2000, 3})
    ->Args({2000, 1})
    ->ArgNames({"groups", "type"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
