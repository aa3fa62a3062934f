// The event relay: what the engine's thread pays to hand one group event with a 2 KB payload to the
// host's queue, and how many events per second reach a callback that does nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/api/EventRelay.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"

namespace {

std::atomic<uint64_t> delivered{0};

void noOp(const char*, const char*, const char*)
{
    delivered.fetch_add(1, std::memory_order_relaxed);
}

struct RelaySetUp {
    RelaySetUp()
    {
        ostrelWin32LibraryInit();
        getLogger()->setLevel(ILogger::levelInformation); // the relay's debug lines stay off
        queue.setName("apiNotificationQ");
        queue.setMaxQueueDepth(Interface::notificationQueueBound);
        queue.start(0);
        Interface::notificationQueue = &queue;
        OstrelEventCallbacks table{};
        table.onGroupTimelineEventUpdated = noOp;
        ostrelRegisterEventCallbacks(&table);
    }
    ~RelaySetUp()
    {
        Interface::notificationQueue = nullptr;
        queue.stop();
    }
    void waitUntilIdle()
    {
        queue.submitAndWait("drain", [] {});
    }
    TaskExecutor queue;
};

RelaySetUp& relay()
{
    static RelaySetUp setUp;
    return setUp;
}

const std::string payload2k(2048, 'p');

// Producer side only: the queue's thread runs alongside and keeps the queue short, as the host's
// thread would. Drained every batch so the bound is never met.
void BM_RelayGroupEvent2k(benchmark::State& state)
{
    RelaySetUp& r = relay();
    int64_t sinceDrain = 0;
    for (auto _ : state) {
        EventRelay::relayIdPayloadExtra("onGroupTimelineEventUpdated", EventRelay::slotGroupTimelineEventUpdated,
                                        "{8a6ad0b3-3bc5-4ff1-b4ad-34bd2e8c1ae7}", payload2k.c_str(), "{}");
        if (++sinceDrain == 10000) {
            state.PauseTiming();
            r.waitUntilIdle();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    r.waitUntilIdle();
}
BENCHMARK(BM_RelayGroupEvent2k);

// End to end: events relayed and delivered to the no-op callback per second.
void BM_RelayDeliveredPerSecond(benchmark::State& state)
{
    RelaySetUp& r = relay();
    constexpr int batch = 10000;
    for (auto _ : state) {
        const uint64_t before = delivered.load();
        for (int i = 0; i < batch; ++i)
            EventRelay::relayIdPayloadExtra("onGroupTimelineEventUpdated", EventRelay::slotGroupTimelineEventUpdated,
                                            "{8a6ad0b3-3bc5-4ff1-b4ad-34bd2e8c1ae7}", payload2k.c_str(), "{}");
        r.waitUntilIdle();
        if (delivered.load() - before != batch)
            state.SkipWithError("events lost");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RelayDeliveredPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
