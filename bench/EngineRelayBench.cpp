// Cost of the engine's two hops through "engineMainQ": one group event relayed to a subscriber
// that does nothing, and one request for an id that names no group (the not-found path, with its
// warning, since a missing group is what a request costs at its worst without touching a group).
// Items per second are whole round trips: copied, posted and run.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr int batch = 1000;

using EmptySubscriber = EmptyGroupNotifications;

class BenchGroup : public Group {
public:
    BenchGroup(Engine* owner, const char* id) : Group(owner, owner->getMainQueue(), id, typeAudio) {}
};

// An engine with the subscriber set and one registered group, logging switched off so the figures
// are the relay's own.
struct BenchEngine {
    BenchEngine()
    {
        getLogger()->disable();
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&subscriber);
        group = new BenchGroup(&engine, "G1");
        engine.getMainQueue()->submitAndWait("register", [this] { engine.registerGroup(group); });
    }
    ~BenchEngine()
    {
        engine.stop();
        engine.performCleanup();
        getLogger()->enable();
    }
    void drain()
    {
        engine.getMainQueue()->submitAndWait("drain", [] {});
    }

    EmptySubscriber subscriber;
    Engine engine;
    BenchGroup* group = nullptr;
};

void BM_RelayedEvent200ByteExtra(benchmark::State& state)
{
    BenchEngine bench;
    const std::string extra(200, 'x');
    for (auto _ : state) {
        for (int n = 0; n < batch; ++n)
            bench.engine.onGroupTxFailed("G1", extra.c_str());
        bench.drain();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RelayedEvent200ByteExtra)->UseRealTime();

void BM_RequestForMissingGroup(benchmark::State& state)
{
    BenchEngine bench;
    for (auto _ : state) {
        for (int n = 0; n < batch; ++n)
            bench.engine.muteGroupRx("G9");
        bench.drain();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RequestForMissingGroup)->UseRealTime();

} // namespace
