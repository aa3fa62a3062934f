// A group-event subscriber that does nothing, for benchmarks that measure the engine rather than the
// host; a benchmark that counts some events derives from it and overrides those.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/groups/IGroupNotifications.hpp"

class EmptyGroupNotifications : public IGroupNotifications {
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
