// The engine's housekeeping pass over many groups when nothing is due: what every group costs the
// main queue once per pass (once a second by default).
//
// BM_HousekeepingPass: N recorder-style audio groups (created, not joined: joining needs a network
// namespace and changes nothing a pass with nothing due does), one pass per iteration, run on
// "engineMainQ" and waited for. BM_MainQueueRoundTrip is the wait alone, to subtract.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "engine/core/Engine.hpp"
#include "shared/logging/Logger.hpp"

namespace {

class CountingSubscriber : public EmptyGroupNotifications {
public:
    std::atomic<int> created{0};
    void onGroupCreated(const char*, const char*) override { ++created; }
};

std::string groupJson(std::size_t index)
{
    const std::string address = "239.12." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
    const std::string port = std::to_string(30000 + index);
    return R"({"id":"G)" + std::to_string(index)
           + R"(","type":1,"audio":{"enabled":false},"txAudio":{"enabled":false},"timeline":{"enabled":false},)"
           + R"("rx":{"address":")" + address + R"(","port":)" + port + R"(},"tx":{"address":")" + address
           + R"(","port":)" + port + "}}";
}

struct BenchEngine {
    explicit BenchEngine(std::size_t groups)
        : dataDirectory("/tmp/ostrel-housekeeping-bench-" + std::to_string(getpid()))
    {
        setLogger(nullptr);
        getLogger()->setLevel(ILogger::levelError);
        engine = std::make_unique<Engine>();
        engine->performInitialization();
        engine->setUserIdentity("{}");
        // Passes run only when the benchmark asks (the timer's interval is an hour).
        const std::string policy = R"({"dataDirectory":")" + dataDirectory
                                   + R"(","security":{"certificate":{"certificate":"c","key":"k"}},)"
                                   + R"("database":{"type":2},"timelines":{"enabled":false},)"
                                   + R"("internals":{"watchdog":{"enabled":false},"housekeeperIntervalMs":3600000}})";
        engine->setPolicy(policy.c_str());
        engine->setGroupNotificationSubscriber(&subscriber);
        engine->start();
        for (std::size_t i = 0; i < groups; ++i)
            engine->createGroup(groupJson(i).c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (subscriber.created.load() < static_cast<int>(groups) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ready = subscriber.created.load() == static_cast<int>(groups);
    }
    ~BenchEngine()
    {
        engine->deleteAllGroups();
        engine->stop();
        engine->performCleanup();
        const std::string remove = "rm -rf '" + dataDirectory + "'";
        (void)std::system(remove.c_str());
    }

    std::string dataDirectory;
    CountingSubscriber subscriber;
    std::unique_ptr<Engine> engine;
    bool ready = false;
};

void BM_HousekeepingPass(benchmark::State& state)
{
    BenchEngine bench(static_cast<std::size_t>(state.range(0)));
    if (!bench.ready) {
        state.SkipWithError("groups were not all created");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.engine->runHousekeepingPassForTesting());
}
BENCHMARK(BM_HousekeepingPass)->Arg(0)->Arg(2000)->ArgName("groups")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MainQueueRoundTrip(benchmark::State& state)
{
    BenchEngine bench(0);
    TaskExecutor* queue = bench.engine->getMainQueue();
    for (auto _ : state)
        benchmark::DoNotOptimize(queue->submitAndWait("roundTrip", [] {}));
}
BENCHMARK(BM_MainQueueRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
