// Carries the engine's events to the host: each event is copied into a task named after it on
// "apiNotificationQ", whose thread calls the host's callback for it (the slot of the host's table
// is read when the task runs). The engine's thread never waits for the host, and the host gets
// every event on one thread, in the order they were relayed.
//
// The queue is bounded (Interface::notificationQueueBound): an event it refuses is counted and
// reported by a throttled warning. The engine-started and -stopped events are never refused by the
// bound, since hosts wait for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel.h"

namespace EventRelay {

constexpr int slotCount = 70;
static_assert(sizeof(OstrelEventCallbacks) == slotCount * sizeof(void (*)()),
              "the host's table is exactly one pointer per slot");

// Host slot numbers used by the relay's callers.
enum Slot : uint8_t {
    slotEngineStarted = 0,
    slotEngineStopped = 1,
    slotQsLeafPausingConnectionAttempt = 2,
    slotQsLeafConnecting = 3,
    slotQsLeafConnected = 4,
    slotQsLeafDisconnected = 5,
    slotQsLeafRoundtripReport = 6,
    slotGroupCreated = 7,
    slotGroupCreateFailed = 8,
    slotGroupDeleted = 9,
    slotGroupConnected = 10,
    slotGroupConnectFailed = 11,
    slotGroupDisconnected = 12,
    slotGroupJoined = 13,
    slotGroupJoinFailed = 14,
    slotGroupLeft = 15,
    slotGroupMembershipCountChanged = 16,
    slotGroupNodeDiscovered = 17,
    slotGroupNodeRediscovered = 18,
    slotGroupNodeUndiscovered = 19,
    slotGroupRxStarted = 20,
    slotGroupRxEnded = 21,
    slotGroupRxSpeakersChanged = 22,
    slotGroupRxMuted = 23,
    slotGroupRxUnmuted = 24,
    slotGroupTxStarted = 25,
    slotGroupTxEnded = 26,
    slotGroupTxFailed = 27,
    slotGroupTxUsurpedByPriority = 28,
    slotGroupMaxTxTimeExceeded = 29,
    slotGroupTxMuted = 30,
    slotGroupTxUnmuted = 31,
    slotGroupAssetDiscovered = 32,
    slotGroupAssetRediscovered = 33,
    slotGroupAssetUndiscovered = 34,
    slotGroupBlobSent = 38,
    slotGroupBlobSendFailed = 39,
    slotGroupBlobReceived = 40,
    slotGroupRtpSent = 41,
    slotGroupRtpSendFailed = 42,
    slotGroupRtpReceived = 43,
    slotGroupRawSent = 44,
    slotGroupRawSendFailed = 45,
    slotGroupRawReceived = 46,
    slotGroupTimelineEventStarted = 47,
    slotGroupTimelineEventUpdated = 48,
    slotGroupTimelineEventEnded = 49,
    slotGroupTimelineReport = 50,
    slotGroupTimelineReportFailed = 51,
    slotGroupTimelineGroomed = 52,
    slotGroupHealthReport = 53,
    slotGroupHealthReportFailed = 54,
    slotBridgeCreated = 55,
    slotBridgeCreateFailed = 56,
    slotBridgeDeleted = 57,
    slotGroupStatsReport = 58,
    slotGroupStatsReportFailed = 59,
    slotGroupRxVolumeChanged = 60,
    slotGroupRxDtmf = 61,
    slotEngineAudioDevicesRefreshed = 62,
    slotGroupReconfigured = 63,
    slotGroupReconfigurationFailed = 64,
    slotEngineGroupByGroupPcmPowerLevels = 68,
    slotEngineAudioDeviceEvent = 69,
};

// Copies the whole table; -1 (table kept) for null.
int registerCallbacks(const OstrelEventCallbacks* callbacks);

// The producers. name is the event's name (a constant text: it names the task); null texts are
// relayed as "". The slot decides the arguments the host's callback receives.
void relayPayload(const char* name, Slot slot, const char* payload);
void relayIdExtra(const char* name, Slot slot, const char* id, const char* extra);
void relayIdPayloadExtra(const char* name, Slot slot, const char* id, const char* payload, const char* extra);
void relayIdCountExtra(const char* name, Slot slot, const char* id, uint64_t count, const char* extra);
// With payload for the blob and RTP events, without (null) for the raw event.
void relayIdBytesExtra(const char* name, Slot slot, const char* id, const char* payload, const uint8_t* bytes,
                       size_t size, const char* extra);
// The round-trip report (rtMs, rating) and the volume change (left, right: their low 16 bits).
void relayIdTwoNumbersExtra(const char* name, Slot slot, const char* id, uint32_t first, uint32_t second,
                            const char* extra);

// Events lost because the queue refused them or did not exist.
uint64_t droppedEventCount();

} // namespace EventRelay
