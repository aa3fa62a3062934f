// Cost of the engine's two hops through "engineMainQ": one group event relayed to a subscriber
// that does nothing, and one request for an id that names no group (the not-found path, with its
// warning, since a missing group is what a request costs at its worst without touching a group).
// Items per second are whole round trips: copied, posted and run.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr int batch = 1000;

class EmptySubscriber : public IGroupNotifications {
public:
#define EMPTY_ID_EXTRA(event) \
    void event(const char*, const char*) override {}
#define EMPTY_ID_DETAIL_EXTRA(event) \
    void event(const char*, const char*, const char*) override {}
    EMPTY_ID_EXTRA(onGroupCreated)
    EMPTY_ID_EXTRA(onGroupCreateFailed)
    EMPTY_ID_EXTRA(onGroupDeleted)
    EMPTY_ID_EXTRA(onGroupConnected)
    EMPTY_ID_EXTRA(onGroupConnectFailed)
    EMPTY_ID_EXTRA(onGroupDisconnected)
    EMPTY_ID_EXTRA(onGroupJoined)
    EMPTY_ID_EXTRA(onGroupJoinFailed)
    EMPTY_ID_EXTRA(onGroupLeft)
    EMPTY_ID_EXTRA(onGroupTxStarted)
    EMPTY_ID_EXTRA(onGroupTxEnded)
    EMPTY_ID_EXTRA(onGroupTxFailed)
    EMPTY_ID_EXTRA(onGroupTxUsurpedByPriority)
    EMPTY_ID_EXTRA(onGroupMaxTxTimeExceeded)
    EMPTY_ID_EXTRA(onGroupRxStarted)
    EMPTY_ID_EXTRA(onGroupRxEnded)
    EMPTY_ID_DETAIL_EXTRA(onGroupRxSpeakersChanged)
    EMPTY_ID_EXTRA(onGroupRxMuted)
    EMPTY_ID_EXTRA(onGroupRxUnmuted)
    EMPTY_ID_EXTRA(onGroupTxMuted)
    EMPTY_ID_EXTRA(onGroupTxUnmuted)
    void onGroupMembershipCountChanged(const char*, uint64_t, const char*) override {}
    EMPTY_ID_DETAIL_EXTRA(onGroupNodeDiscovered)
    EMPTY_ID_DETAIL_EXTRA(onGroupNodeRediscovered)
    EMPTY_ID_DETAIL_EXTRA(onGroupNodeUndiscovered)
    EMPTY_ID_DETAIL_EXTRA(onGroupAssetDiscovered)
    EMPTY_ID_DETAIL_EXTRA(onGroupAssetRediscovered)
    EMPTY_ID_DETAIL_EXTRA(onGroupAssetUndiscovered)
    EMPTY_ID_EXTRA(onGroupBlobSent)
    EMPTY_ID_EXTRA(onGroupBlobSendFailed)
    void onGroupBlobReceived(const char*, const char*, const uint8_t*, size_t, const char*) override {}
    EMPTY_ID_EXTRA(onGroupRtpSent)
    EMPTY_ID_EXTRA(onGroupRtpSendFailed)
    void onGroupRtpReceived(const char*, const char*, const uint8_t*, size_t, const char*) override {}
    EMPTY_ID_EXTRA(onGroupRawSent)
    EMPTY_ID_EXTRA(onGroupRawSendFailed)
    void onGroupRawReceived(const char*, const uint8_t*, size_t, const char*) override {}
    EMPTY_ID_DETAIL_EXTRA(onGroupTimelineEventStarted)
    EMPTY_ID_DETAIL_EXTRA(onGroupTimelineEventUpdated)
    EMPTY_ID_DETAIL_EXTRA(onGroupTimelineEventEnded)
    EMPTY_ID_DETAIL_EXTRA(onGroupTimelineReport)
    EMPTY_ID_EXTRA(onGroupTimelineReportFailed)
    EMPTY_ID_DETAIL_EXTRA(onGroupTimelineGroomed)
    EMPTY_ID_DETAIL_EXTRA(onGroupHealthReport)
    EMPTY_ID_EXTRA(onGroupHealthReportFailed)
    EMPTY_ID_DETAIL_EXTRA(onGroupStatsReport)
    EMPTY_ID_EXTRA(onGroupStatsReportFailed)
    void onGroupRxVolumeChanged(const char*, int32_t, int32_t, const char*) override {}
    EMPTY_ID_DETAIL_EXTRA(onGroupRxDtmf)
    EMPTY_ID_EXTRA(onGroupReconfigured)
    EMPTY_ID_EXTRA(onGroupReconfigurationFailed)
#undef EMPTY_ID_EXTRA
#undef EMPTY_ID_DETAIL_EXTRA
};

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
    void drain() { engine.getMainQueue()->submitAndWait("drain", [] {}); }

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
