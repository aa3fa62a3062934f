#include "engine/api/NotificationSinks.hpp"

// Included whatever the check below finds, so that a compiler cache sees a change of the engine's
// header (which comes with the interfaces) and never reuses the object made without them.
#include "engine/core/Engine.hpp"

// The notification interfaces come with the engine's request and notification layer; until it is
// in the tree the engine gets no sinks and the lifecycle events are relayed by the lifecycle alone.
#if __has_include("engine/groups/IGroupNotifications.hpp")
#define OSTREL_HAVE_NOTIFICATION_INTERFACES 1
#endif

#ifdef OSTREL_HAVE_NOTIFICATION_INTERFACES

#include <cstddef>
#include <cstdint>

#include "engine/api/EventRelay.hpp"
#include "engine/core/IBridgeNotifications.hpp"
#include "engine/core/IEngineNotifications.hpp"
#include "engine/core/IQuaystoneNotifications.hpp"
#include "engine/groups/IGroupNotifications.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// The sinks are constant data: made before any code runs and never destroyed, so an engine thread
// still relaying while the process ends never meets a dead object.
template <class T>
union Permanent {
    T sink;
    constexpr explicit Permanent(const char* name) : sink(name) {}
    ~Permanent() {}
};

class MyEngineNotifications final : public IEngineNotifications {
public:
    constexpr explicit MyEngineNotifications(const char* name) : tag(name) {}
    // The lifecycle exports relay these two themselves (ostrelStart, notifyEngineStopped).
    void onEngineStarted(const char* extra) override
    {
        getLogger()->d(tag, "onEngineStarted");
        EventRelay::relayPayload("onEngineStarted", EventRelay::slotEngineStarted, extra);
    }
    void onEngineStopped(const char* extra) override
    {
        getLogger()->d(tag, "onEngineStopped");
        EventRelay::relayPayload("onEngineStopped", EventRelay::slotEngineStopped, extra);
    }
    void onEngineAudioDevicesRefreshed(const char* json) override
    {
        getLogger()->d(tag, "onEngineAudioDevicesRefreshed");
        EventRelay::relayPayload("onEngineAudioDevicesRefreshed", EventRelay::slotEngineAudioDevicesRefreshed, json);
    }
    void onEngineGroupByGroupPcmPowerLevels(const char* json) override
    {
        getLogger()->d(tag, "onEngineGroupByGroupPcmPowerLevels");
        EventRelay::relayPayload("onEngineGroupByGroupPcmPowerLevels",
                                 EventRelay::slotEngineGroupByGroupPcmPowerLevels, json);
    }
    void onEngineAudioDeviceEvent(const char* json) override
    {
        getLogger()->d(tag, "onEngineAudioDeviceEvent");
        EventRelay::relayPayload("onEngineAudioDeviceEvent", EventRelay::slotEngineAudioDeviceEvent, json);
    }

private:
    const char* const tag;
};

class MyGroupNotifications final : public IGroupNotifications {
public:
    constexpr explicit MyGroupNotifications(const char* name) : tag(name) {}
    void onGroupCreated(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupCreated '%s'", id);
        EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, id, extra);
    }
    void onGroupCreateFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupCreateFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupCreateFailed", EventRelay::slotGroupCreateFailed, id, extra);
    }
    void onGroupDeleted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupDeleted '%s'", id);
        EventRelay::relayIdExtra("onGroupDeleted", EventRelay::slotGroupDeleted, id, extra);
    }
    void onGroupConnected(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupConnected '%s', [%s]", id, extra != nullptr ? extra : "(null)");
        EventRelay::relayIdExtra("onGroupConnected", EventRelay::slotGroupConnected, id, extra);
    }
    void onGroupConnectFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupConnectFailed '%s', [%s]", id, extra != nullptr ? extra : "(null)");
        EventRelay::relayIdExtra("onGroupConnectFailed", EventRelay::slotGroupConnectFailed, id, extra);
    }
    void onGroupDisconnected(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupDisconnected '%s', [%s]", id, extra != nullptr ? extra : "(null)");
        EventRelay::relayIdExtra("onGroupDisconnected", EventRelay::slotGroupDisconnected, id, extra);
    }
    void onGroupJoined(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupJoined '%s'", id);
        EventRelay::relayIdExtra("onGroupJoined", EventRelay::slotGroupJoined, id, extra);
    }
    void onGroupJoinFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupJoinFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupJoinFailed", EventRelay::slotGroupJoinFailed, id, extra);
    }
    void onGroupLeft(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupLeft '%s'", id);
        EventRelay::relayIdExtra("onGroupLeft", EventRelay::slotGroupLeft, id, extra);
    }
    void onGroupTxStarted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTxStarted '%s'", id);
        EventRelay::relayIdExtra("onGroupTxStarted", EventRelay::slotGroupTxStarted, id, extra);
    }
    void onGroupTxEnded(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTxEnded '%s'", id);
        EventRelay::relayIdExtra("onGroupTxEnded", EventRelay::slotGroupTxEnded, id, extra);
    }
    void onGroupTxFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTxFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupTxFailed", EventRelay::slotGroupTxFailed, id, extra);
    }
    void onGroupTxUsurpedByPriority(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTxUsurpedByPriority '%s'", id);
        EventRelay::relayIdExtra("onGroupTxUsurpedByPriority", EventRelay::slotGroupTxUsurpedByPriority, id, extra);
    }
    void onGroupMaxTxTimeExceeded(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupMaxTxTimeExceeded '%s'", id);
        EventRelay::relayIdExtra("onGroupMaxTxTimeExceeded", EventRelay::slotGroupMaxTxTimeExceeded, id, extra);
    }
    void onGroupRxStarted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxStarted '%s'", id);
        EventRelay::relayIdExtra("onGroupRxStarted", EventRelay::slotGroupRxStarted, id, extra);
    }
    void onGroupRxEnded(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxEnded '%s'", id);
        EventRelay::relayIdExtra("onGroupRxEnded", EventRelay::slotGroupRxEnded, id, extra);
    }
    void onGroupRxSpeakersChanged(const char* id, const char* speakersJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxSpeakersChanged '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupRxSpeakersChanged", EventRelay::slotGroupRxSpeakersChanged, id, speakersJson, extra);
    }
    void onGroupRxMuted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxMuted '%s'", id);
        EventRelay::relayIdExtra("onGroupRxMuted", EventRelay::slotGroupRxMuted, id, extra);
    }
    void onGroupRxUnmuted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxUnmuted '%s'", id);
        EventRelay::relayIdExtra("onGroupRxUnmuted", EventRelay::slotGroupRxUnmuted, id, extra);
    }
    void onGroupTxMuted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTxMuted '%s'", id);
        EventRelay::relayIdExtra("onGroupTxMuted", EventRelay::slotGroupTxMuted, id, extra);
    }
    void onGroupTxUnmuted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTxUnmuted '%s'", id);
        EventRelay::relayIdExtra("onGroupTxUnmuted", EventRelay::slotGroupTxUnmuted, id, extra);
    }
    void onGroupMembershipCountChanged(const char* id, uint64_t count, const char* extra) override
    {
        getLogger()->d(tag, "onGroupMembershipCountChanged '%s', count=%zu", id, static_cast<size_t>(count));
        EventRelay::relayIdCountExtra("onGroupMembershipCountChanged", EventRelay::slotGroupMembershipCountChanged, id, count, extra);
    }
    void onGroupNodeDiscovered(const char* id, const char* presenceJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupNodeDiscovered '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupNodeDiscovered", EventRelay::slotGroupNodeDiscovered, id, presenceJson, extra);
    }
    void onGroupNodeRediscovered(const char* id, const char* presenceJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupNodeRediscovered '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupNodeRediscovered", EventRelay::slotGroupNodeRediscovered, id, presenceJson, extra);
    }
    void onGroupNodeUndiscovered(const char* id, const char* presenceJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupNodeUndiscovered '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupNodeUndiscovered", EventRelay::slotGroupNodeUndiscovered, id, presenceJson, extra);
    }
    void onGroupAssetDiscovered(const char* id, const char* assetJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupAssetDiscovered '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupAssetDiscovered", EventRelay::slotGroupAssetDiscovered, id, assetJson, extra);
    }
    void onGroupAssetRediscovered(const char* id, const char* assetJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupAssetRediscovered '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupAssetRediscovered", EventRelay::slotGroupAssetRediscovered, id, assetJson, extra);
    }
    void onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupAssetUndiscovered '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupAssetUndiscovered", EventRelay::slotGroupAssetUndiscovered, id, assetJson, extra);
    }
    void onGroupBlobSent(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupBlobSent '%s'", id);
        EventRelay::relayIdExtra("onGroupBlobSent", EventRelay::slotGroupBlobSent, id, extra);
    }
    void onGroupBlobSendFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupBlobSendFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupBlobSendFailed", EventRelay::slotGroupBlobSendFailed, id, extra);
    }
    void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes, size_t size, const char* extra) override
    {
        getLogger()->d(tag, "onGroupBlobReceived '%s', %zu bytes", id, size);
        EventRelay::relayIdBytesExtra("onGroupBlobReceived", EventRelay::slotGroupBlobReceived, id, blobInfoJson != nullptr ? blobInfoJson : "", bytes, size, extra);
    }
    void onGroupRtpSent(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRtpSent '%s'", id);
        EventRelay::relayIdExtra("onGroupRtpSent", EventRelay::slotGroupRtpSent, id, extra);
    }
    void onGroupRtpSendFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRtpSendFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupRtpSendFailed", EventRelay::slotGroupRtpSendFailed, id, extra);
    }
    void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRtpReceived '%s', %zu bytes", id, size);
        EventRelay::relayIdBytesExtra("onGroupRtpReceived", EventRelay::slotGroupRtpReceived, id, rtpHeaderJson != nullptr ? rtpHeaderJson : "", bytes, size, extra);
    }
    void onGroupRawSent(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRawSent '%s'", id);
        EventRelay::relayIdExtra("onGroupRawSent", EventRelay::slotGroupRawSent, id, extra);
    }
    void onGroupRawSendFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRawSendFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupRawSendFailed", EventRelay::slotGroupRawSendFailed, id, extra);
    }
    void onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRawReceived '%s', %zu bytes", id, size);
        EventRelay::relayIdBytesExtra("onGroupRawReceived", EventRelay::slotGroupRawReceived, id, nullptr, bytes, size, extra);
    }
    void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTimelineEventStarted '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupTimelineEventStarted", EventRelay::slotGroupTimelineEventStarted, id, eventJson, extra);
    }
    void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTimelineEventUpdated '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupTimelineEventUpdated", EventRelay::slotGroupTimelineEventUpdated, id, eventJson, extra);
    }
    void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTimelineEventEnded '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupTimelineEventEnded", EventRelay::slotGroupTimelineEventEnded, id, eventJson, extra);
    }
    void onGroupTimelineReport(const char* id, const char* reportJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTimelineReport '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupTimelineReport", EventRelay::slotGroupTimelineReport, id, reportJson, extra);
    }
    void onGroupTimelineReportFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTimelineReportFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupTimelineReportFailed", EventRelay::slotGroupTimelineReportFailed, id, extra);
    }
    void onGroupTimelineGroomed(const char* id, const char* groomingJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupTimelineGroomed '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupTimelineGroomed", EventRelay::slotGroupTimelineGroomed, id, groomingJson, extra);
    }
    void onGroupHealthReport(const char* id, const char* reportJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupHealthReport '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupHealthReport", EventRelay::slotGroupHealthReport, id, reportJson, extra);
    }
    void onGroupHealthReportFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupHealthReportFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupHealthReportFailed", EventRelay::slotGroupHealthReportFailed, id, extra);
    }
    void onGroupStatsReport(const char* id, const char* reportJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupStatsReport '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupStatsReport", EventRelay::slotGroupStatsReport, id, reportJson, extra);
    }
    void onGroupStatsReportFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupStatsReportFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupStatsReportFailed", EventRelay::slotGroupStatsReportFailed, id, extra);
    }
    void onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxVolumeChanged '%s'", id);
        EventRelay::relayIdTwoNumbersExtra("onGroupRxVolumeChanged", EventRelay::slotGroupRxVolumeChanged, id, static_cast<uint32_t>(left), static_cast<uint32_t>(right), extra);
    }
    void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* extra) override
    {
        getLogger()->d(tag, "onGroupRxDtmf '%s'", id);
        EventRelay::relayIdPayloadExtra("onGroupRxDtmf", EventRelay::slotGroupRxDtmf, id, dtmfJson, extra);
    }
    void onGroupReconfigured(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupReconfigured '%s'", id);
        EventRelay::relayIdExtra("onGroupReconfigured", EventRelay::slotGroupReconfigured, id, extra);
    }
    void onGroupReconfigurationFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onGroupReconfigurationFailed '%s'", id);
        EventRelay::relayIdExtra("onGroupReconfigurationFailed", EventRelay::slotGroupReconfigurationFailed, id, extra);
    }

private:
    const char* const tag;
};

class MyBridgeNotifications final : public IBridgeNotifications {
public:
    constexpr explicit MyBridgeNotifications(const char* name) : tag(name) {}
    void onBridgeCreated(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onBridgeCreated '%s'", id);
        EventRelay::relayIdExtra("onBridgeCreated", EventRelay::slotBridgeCreated, id, extra);
    }
    void onBridgeCreateFailed(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onBridgeCreateFailed '%s'", id);
        EventRelay::relayIdExtra("onBridgeCreateFailed", EventRelay::slotBridgeCreateFailed, id, extra);
    }
    void onBridgeDeleted(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onBridgeDeleted '%s'", id);
        EventRelay::relayIdExtra("onBridgeDeleted", EventRelay::slotBridgeDeleted, id, extra);
    }

private:
    const char* const tag;
};

class MyQuaystoneNotifications final : public IQuaystoneNotifications {
public:
    constexpr explicit MyQuaystoneNotifications(const char* name) : tag(name) {}
    void onQsLeafConnecting(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onQsLeafConnecting '%s'", id);
        EventRelay::relayIdExtra("onQsLeafConnecting", EventRelay::slotQsLeafConnecting, id, extra);
    }
    void onQsLeafPausingConnectionAttempt(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onQsLeafPausingConnectionAttempt '%s'", id);
        EventRelay::relayIdExtra("onQsLeafPausingConnectionAttempt", EventRelay::slotQsLeafPausingConnectionAttempt,
                                 id, extra);
    }
    void onQsLeafConnected(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onQsLeafConnected '%s'", id);
        EventRelay::relayIdExtra("onQsLeafConnected", EventRelay::slotQsLeafConnected, id, extra);
    }
    void onQsLeafDisconnected(const char* id, const char* extra) override
    {
        getLogger()->d(tag, "onQsLeafDisconnected '%s'", id);
        EventRelay::relayIdExtra("onQsLeafDisconnected", EventRelay::slotQsLeafDisconnected, id, extra);
    }
    void onQsLeafRoundtripReport(const char* id, int32_t roundtripMs, int32_t rating, const char* extra) override
    {
        getLogger()->d(tag, "onQsLeafRoundtripReport '%s'", id);
        EventRelay::relayIdTwoNumbersExtra("onQsLeafRoundtripReport", EventRelay::slotQsLeafRoundtripReport, id,
                                           static_cast<uint32_t>(roundtripMs), static_cast<uint32_t>(rating), extra);
    }

private:
    const char* const tag;
};

constinit Permanent<MyEngineNotifications> engineSink{"MyEngineNotifications"};
constinit Permanent<MyGroupNotifications> groupSink{"MyGroupNotifications"};
constinit Permanent<MyBridgeNotifications> bridgeSink{"MyBridgeNotifications"};
constinit Permanent<MyQuaystoneNotifications> quaystoneSink{"MyQuaystoneNotifications"};

} // namespace

namespace NotificationSinks {

bool subscribe(Engine& engine)
{
    return engine.setEngineNotificationSubscriber(&engineSink.sink)
           && engine.setGroupNotificationSubscriber(&groupSink.sink)
           && engine.setBridgeNotificationSubscriber(&bridgeSink.sink)
           && engine.setQuaystoneNotificationSubscriber(&quaystoneSink.sink);
}

IEngineNotifications& engineNotifications() { return engineSink.sink; }
IGroupNotifications& groupNotifications() { return groupSink.sink; }
IBridgeNotifications& bridgeNotifications() { return bridgeSink.sink; }
IQuaystoneNotifications& quaystoneNotifications() { return quaystoneSink.sink; }

} // namespace NotificationSinks

#else

namespace NotificationSinks {

bool subscribe(Engine&)
{
    return true;
}

} // namespace NotificationSinks

#endif
