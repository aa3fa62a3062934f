// What the engine tells its host about groups. The interface layer implements it and the Engine
// calls it on "engineMainQ", one event at a time. Every event has the group id first and an extra
// JSON text last (the producer's result detail, e.g. {"groupTxDetail":{...}} on transmit events);
// the Engine's relay passes a missing extra as "". Texts and byte blocks live only for the call:
// an implementation copies what it keeps and returns quickly.
//
// The operations keep a fixed order (the host-facing layer relies on it); new ones go at the end.
#pragma once

#include <cstddef>
#include <cstdint>

class IGroupNotifications {
public:
    virtual ~IGroupNotifications() = default;

    virtual void onGroupCreated(const char* id, const char* extra) = 0;
    virtual void onGroupCreateFailed(const char* id, const char* extra) = 0;
    virtual void onGroupDeleted(const char* id, const char* extra) = 0;
    virtual void onGroupConnected(const char* id, const char* extra) = 0;
    virtual void onGroupConnectFailed(const char* id, const char* extra) = 0;
    virtual void onGroupDisconnected(const char* id, const char* extra) = 0;
    virtual void onGroupJoined(const char* id, const char* extra) = 0;
    virtual void onGroupJoinFailed(const char* id, const char* extra) = 0;
    virtual void onGroupLeft(const char* id, const char* extra) = 0;
    virtual void onGroupTxStarted(const char* id, const char* extra) = 0;
    virtual void onGroupTxEnded(const char* id, const char* extra) = 0;
    virtual void onGroupTxFailed(const char* id, const char* extra) = 0;
    virtual void onGroupTxUsurpedByPriority(const char* id, const char* extra) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* id, const char* extra) = 0;
    virtual void onGroupRxStarted(const char* id, const char* extra) = 0;
    virtual void onGroupRxEnded(const char* id, const char* extra) = 0;
    // speakersJson may be null (no talker left).
    virtual void onGroupRxSpeakersChanged(const char* id, const char* speakersJson, const char* extra) = 0;
    virtual void onGroupRxMuted(const char* id, const char* extra) = 0;
    virtual void onGroupRxUnmuted(const char* id, const char* extra) = 0;
    virtual void onGroupTxMuted(const char* id, const char* extra) = 0;
    virtual void onGroupTxUnmuted(const char* id, const char* extra) = 0;
    virtual void onGroupMembershipCountChanged(const char* id, uint64_t count, const char* extra) = 0;
    virtual void onGroupNodeDiscovered(const char* id, const char* presenceJson, const char* extra) = 0;
    virtual void onGroupNodeRediscovered(const char* id, const char* presenceJson, const char* extra) = 0;
    virtual void onGroupNodeUndiscovered(const char* id, const char* presenceJson, const char* extra) = 0;
    virtual void onGroupAssetDiscovered(const char* id, const char* assetJson, const char* extra) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* assetJson, const char* extra) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* extra) = 0;
    virtual void onGroupBlobSent(const char* id, const char* extra) = 0;
    virtual void onGroupBlobSendFailed(const char* id, const char* extra) = 0;
    virtual void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                                     const char* extra) = 0;
    virtual void onGroupRtpSent(const char* id, const char* extra) = 0;
    virtual void onGroupRtpSendFailed(const char* id, const char* extra) = 0;
    virtual void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                    const char* extra) = 0;
    virtual void onGroupRawSent(const char* id, const char* extra) = 0;
    virtual void onGroupRawSendFailed(const char* id, const char* extra) = 0;
    virtual void onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* extra) = 0;
    virtual void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineReport(const char* id, const char* reportJson, const char* extra) = 0;
    virtual void onGroupTimelineReportFailed(const char* id, const char* extra) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* groomingJson, const char* extra) = 0;
    virtual void onGroupHealthReport(const char* id, const char* reportJson, const char* extra) = 0;
    virtual void onGroupHealthReportFailed(const char* id, const char* extra) = 0;
    virtual void onGroupStatsReport(const char* id, const char* reportJson, const char* extra) = 0;
    virtual void onGroupStatsReportFailed(const char* id, const char* extra) = 0;
    virtual void onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* extra) = 0;
    // dtmfJson may be null.
    virtual void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* extra) = 0;
    virtual void onGroupReconfigured(const char* id, const char* extra) = 0;
    virtual void onGroupReconfigurationFailed(const char* id, const char* extra) = 0;
};
