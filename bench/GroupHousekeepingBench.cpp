// The engine's housekeeping pass over many groups when nothing is due: what every group costs the
// main queue once per pass (once a second by default).
//
// BM_HousekeepingPass: N recorder-style audio groups (created, not joined: joining needs a network
// namespace and changes nothing a pass with nothing due does), one pass per iteration, run on
// "engineMainQ" and waited for. BM_MainQueueRoundTrip is the wait alone, to subtract.
//
// BM_BridgedSourcesExpiry/<sources>: two bridged groups with half the sources each, every source
// a talker of one 20 ms packet; all fall silent together and the expiry passes zombify them all
// (the first releases what a source's queue holds). The time is those passes' on "engineMainQ"
// alone (the sources are made beforehand, untimed).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/InboundExpirySchedule.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/logging/Logger.hpp"
#include "tests/shared/support/G711TestPacket.hpp"
#include "tests/shared/support/ManualClock.hpp"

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
        // Passes run only when the benchmark asks (the timers' intervals are an hour).
        const std::string policy = R"({"dataDirectory":")" + dataDirectory
                                   + R"(","security":{"certificate":{"certificate":"c","key":"k"}},)"
                                   + R"("database":{"type":2},"timelines":{"enabled":false},)"
                                   + R"("internals":{"watchdog":{"enabled":false},"housekeeperIntervalMs":3600000,)"
                                   + R"("rtpExpirationCheckIntervalMs":3600000}})";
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

void BM_BridgedSourcesExpiry(benchmark::State& state)
{
    ManualClock clockMs{1000}; // before the engine, which reads it until the engine is gone
    BenchEngine bench(2);
    if (!bench.ready) {
        state.SkipWithError("groups were not all created");
        return;
    }
    // The sources' polled audio finds the targets in raw mode, and says so each time.
    getLogger()->disable();
    bench.engine->createBridge(R"({"id":"B","groups":["G0","G1"]})");
    TaskExecutor* queue = bench.engine->getMainQueue();
    std::vector<RefPtr<Group>> groups;
    queue->submitAndWait("groups", [&] {
        for (const char* id : {"G0", "G1"}) {
            groups.emplace_back(bench.engine->getGroup(id));
            groups.back()->setClockForTesting(&clockMs);
        }
    });
    const auto perGroup = static_cast<uint32_t>(state.range(0) / 2);
    InboundExpirySchedule& schedule = bench.engine->getInboundExpirySchedule();
    size_t zombified = 0;
    for (auto _ : state) {
        bool made = true;
        queue->submitAndWait("sources", [&] {
            for (const RefPtr<Group>& group : groups) {
                group->removeExpiredZombieInboundRtpProcessors(0);
                for (uint32_t ssrc = 1; ssrc <= perGroup && made; ++ssrc) {
                    InboundRtpProcessor* processor = group->createInboundRtpProcessor(ssrc);
                    made = processor != nullptr;
                    if (!made)
                        break;
                    processor->setBridged(true);
                    const std::vector<uint8_t> packet = g711TestPacket(1, ssrc, 0xFF, "BRIDGED");
                    InboundRtpProcessor::Outputs out;
                    processor->process(packet.data(), packet.size(), out);
                }
                group->updateTalkers();
            }
        });
        if (!made) {
            state.SkipWithError("a source was refused");
            break;
        }
        // A source whose queue holds audio has it released at one pass and goes at the next; one
        // whose queue the bridge drained goes at the first. Both passes are timed.
        double seconds = 0;
        for (int pass = 0; pass < 2; ++pass) {
            clockMs += 100000;
            queue->submitAndWait("expire", [&] {
                const auto start = std::chrono::steady_clock::now();
                schedule.runPass();
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        }
        queue->submitAndWait("count", [&] {
            for (const RefPtr<Group>& group : groups)
                zombified += group->zombieInboundCount();
        });
        state.SetIterationTime(seconds);
    }
    state.counters["zombified"] =
        benchmark::Counter(static_cast<double>(zombified), benchmark::Counter::kAvgIterations);
    queue->submitAndWait("let go", [&] { groups.clear(); });
}
// Each iteration makes its sources first, untimed: a fixed count keeps the run short.
BENCHMARK(BM_BridgedSourcesExpiry)
    ->Arg(500)
    ->ArgName("sources")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace
