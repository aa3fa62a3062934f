// Every event the engine tells its host, named once. The notification interfaces
// (IGroupNotifications, IEngineNotifications, IBridgeNotifications, IQuaystoneNotifications), the
// Engine's relay of them, the interface layer's sinks, the relay's slot numbers and the compile-time
// checks against the host's callback table (OstrelEventCallbacks in ostrel.h) are all written from
// these lists. Adding an event is one line here plus its slot in ostrel.h; a special relay is
// written out by hand where the entry says "own".
//
// It lives beside IGroupNotifications, the lowest of its users; core and the interface layer
// include it from above.
//
// Each entry is X(Name, slot, kind, relay):
//   Name   the event: on<Name> is the interface's operation and the host's callback, slot<Name> the
//          relay's slot constant (EventRelay.hpp)
//   slot   its pointer's place in OstrelEventCallbacks
//   kind   its arguments, one of the kinds below
//   relay  how the Engine passes it on (EngineNotifications.cpp):
//            live       on "engineMainQ" while the group is registered
//            traced     as live, and handed to the logger's trace hook
//            joined, left, txStarted, txEnded, rxStarted, rxEnded
//                       as traced or live, kept strictly alternating per group (joins with leaves,
//                       transmission and reception starts with their ends); a deletion reports
//                       the end a start is owed before the group goes
//            disconnected
//                       as live, at most once after each connection (a leave and then a deletion
//                       both end the group's connection)
//            always     passed even when the group has gone meanwhile (a recording that ends while
//                       its group is being deleted must still reach the host); the detail is
//                       logged on the producer's thread
//            posted     an engine event posted to "engineMainQ" and passed to the engine sink
//            direct     the Engine's code calls the sink itself, on "engineMainQ"
//            own        written out by hand, next to the generated ones, saying why
//          For the relay-link events it names instead the relay client's event (ILeafNotifications)
//          the Engine turns into it.
//
// Each list keeps its interface's order of operations (new ones go at the end); the slots keep the
// host's order, which never changes.
#pragma once

#include <cstddef>
#include <cstdint>

// The argument kinds: the operations' parameters. Texts and byte blocks live only for the call;
// extra is the producer's detail (e.g. {"groupTxDetail":{...}} on transmit events) and may be null.
#define OSTREL_EVENT_PARAMETERS(kind) OSTREL_EVENT_PARAMETERS_##kind
#define OSTREL_EVENT_PARAMETERS_payload (const char* payload)
#define OSTREL_EVENT_PARAMETERS_idExtra (const char* id, const char* extra)
#define OSTREL_EVENT_PARAMETERS_idPayloadExtra (const char* id, const char* payload, const char* extra)
#define OSTREL_EVENT_PARAMETERS_idCountExtra (const char* id, uint64_t count, const char* extra)
#define OSTREL_EVENT_PARAMETERS_idPayloadBytesExtra \
    (const char* id, const char* payload, const uint8_t* bytes, size_t size, const char* extra)
#define OSTREL_EVENT_PARAMETERS_idBytesExtra (const char* id, const uint8_t* bytes, size_t size, const char* extra)
// Two numbers the host receives as uint32_t (idTwo32Extra) or as their low 16 bits (idTwo16Extra).
#define OSTREL_EVENT_PARAMETERS_idTwo32Extra (const char* id, int32_t first, int32_t second, const char* extra)
#define OSTREL_EVENT_PARAMETERS_idTwo16Extra (const char* id, int32_t first, int32_t second, const char* extra)

// The same parameters as arguments, for a generated body that passes them on.
#define OSTREL_EVENT_ARGUMENTS(kind) OSTREL_EVENT_ARGUMENTS_##kind
#define OSTREL_EVENT_ARGUMENTS_payload payload
#define OSTREL_EVENT_ARGUMENTS_idExtra id, extra
#define OSTREL_EVENT_ARGUMENTS_idPayloadExtra id, payload, extra
#define OSTREL_EVENT_ARGUMENTS_idCountExtra id, count, extra
#define OSTREL_EVENT_ARGUMENTS_idPayloadBytesExtra id, payload, bytes, size, extra
#define OSTREL_EVENT_ARGUMENTS_idBytesExtra id, bytes, size, extra
#define OSTREL_EVENT_ARGUMENTS_idTwo32Extra id, first, second, extra
#define OSTREL_EVENT_ARGUMENTS_idTwo16Extra id, first, second, extra

// The engine itself; payload may be null.
#define OSTREL_ENGINE_EVENTS(X)                                                                  \
    X(EngineStarted, 0, payload, own) /* the interface layer relays the start and stop itself */ \
    X(EngineStopped, 1, payload, own)                                                            \
    X(EngineAudioDevicesRefreshed, 62, payload, posted)                                          \
    X(EngineGroupByGroupPcmPowerLevels, 68, payload, posted)                                     \
    X(EngineAudioDeviceEvent, 69, payload, posted)

// Relay links: id is the host name of the relay server the link uses, extra the link's detail as
// compact JSON; the round-trip report's numbers are its milliseconds and rating.
#define OSTREL_QUAYSTONE_EVENTS(X)                                                \
    X(QsLeafConnecting, 3, idExtra, onLeafConnecting)                             \
    X(QsLeafPausingConnectionAttempt, 2, idExtra, onLeafPausingConnectionAttempt) \
    X(QsLeafConnected, 4, idExtra, onLeafConnected)                               \
    X(QsLeafDisconnected, 5, idExtra, onLeafDisconnected)                         \
    X(QsLeafRoundtripReport, 6, idTwo32Extra, onLeafRoundtripReport)

// Groups: id is the group's id. The speakers and DTMF payloads may be null; the timeline, grooming,
// health and statistics events carry their report as payload, the node and asset events the
// presence descriptor or the asset's group, the received blob and RTP events the blob's info or the
// RTP header; the volume change carries left and right.
#define OSTREL_GROUP_EVENTS(X)                               \
    X(GroupCreated, 7, idExtra, live)                        \
    X(GroupCreateFailed, 8, idExtra, live)                   \
    X(GroupDeleted, 9, idExtra, live)                        \
    X(GroupConnected, 10, idExtra, own)                      \
    X(GroupConnectFailed, 11, idExtra, live)                 \
    X(GroupDisconnected, 12, idExtra, disconnected)          \
    X(GroupJoined, 13, idExtra, joined)                      \
    X(GroupJoinFailed, 14, idExtra, live)                    \
    X(GroupLeft, 15, idExtra, left)                          \
    X(GroupTxStarted, 25, idExtra, txStarted)                \
    X(GroupTxEnded, 26, idExtra, txEnded)                    \
    X(GroupTxFailed, 27, idExtra, live)                      \
    X(GroupTxUsurpedByPriority, 28, idExtra, live)           \
    X(GroupMaxTxTimeExceeded, 29, idExtra, live)             \
    X(GroupRxStarted, 20, idExtra, rxStarted)                \
    X(GroupRxEnded, 21, idExtra, rxEnded)                    \
    X(GroupRxSpeakersChanged, 22, idPayloadExtra, live)      \
    X(GroupRxMuted, 23, idExtra, traced)                     \
    X(GroupRxUnmuted, 24, idExtra, traced)                   \
    X(GroupTxMuted, 30, idExtra, traced)                     \
    X(GroupTxUnmuted, 31, idExtra, traced)                   \
    X(GroupMembershipCountChanged, 16, idCountExtra, live)   \
    X(GroupNodeDiscovered, 17, idPayloadExtra, own)          \
    X(GroupNodeRediscovered, 18, idPayloadExtra, own)        \
    X(GroupNodeUndiscovered, 19, idPayloadExtra, own)        \
    X(GroupAssetDiscovered, 32, idPayloadExtra, own)         \
    X(GroupAssetRediscovered, 33, idPayloadExtra, own)       \
    X(GroupAssetUndiscovered, 34, idPayloadExtra, own)       \
    X(GroupBlobSent, 38, idExtra, live)                      \
    X(GroupBlobSendFailed, 39, idExtra, live)                \
    X(GroupBlobReceived, 40, idPayloadBytesExtra, own)       \
    X(GroupRtpSent, 41, idExtra, live)                       \
    X(GroupRtpSendFailed, 42, idExtra, live)                 \
    X(GroupRtpReceived, 43, idPayloadBytesExtra, own)        \
    X(GroupRawSent, 44, idExtra, live)                       \
    X(GroupRawSendFailed, 45, idExtra, live)                 \
    X(GroupRawReceived, 46, idBytesExtra, own)               \
    X(GroupTimelineEventStarted, 47, idPayloadExtra, always) \
    X(GroupTimelineEventUpdated, 48, idPayloadExtra, always) \
    X(GroupTimelineEventEnded, 49, idPayloadExtra, always)   \
    X(GroupTimelineReport, 50, idPayloadExtra, own)          \
    X(GroupTimelineReportFailed, 51, idExtra, live)          \
    X(GroupTimelineGroomed, 52, idPayloadExtra, always)      \
    X(GroupHealthReport, 53, idPayloadExtra, always)         \
    X(GroupHealthReportFailed, 54, idExtra, live)            \
    X(GroupStatsReport, 58, idPayloadExtra, always)          \
    X(GroupStatsReportFailed, 59, idExtra, live)             \
    X(GroupRxVolumeChanged, 60, idTwo16Extra, live)          \
    X(GroupRxDtmf, 61, idPayloadExtra, live)                 \
    X(GroupReconfigured, 63, idExtra, live)                  \
    X(GroupReconfigurationFailed, 64, idExtra, live)

// Bridges: id is the bridge's id.
#define OSTREL_BRIDGE_EVENTS(X)                \
    X(BridgeCreated, 55, idExtra, direct)      \
    X(BridgeCreateFailed, 56, idExtra, direct) \
    X(BridgeDeleted, 57, idExtra, direct)

// All of them, for what walks every slot.
#define OSTREL_HOST_EVENTS(X)  \
    OSTREL_ENGINE_EVENTS(X)    \
    OSTREL_QUAYSTONE_EVENTS(X) \
    OSTREL_GROUP_EVENTS(X)     \
    OSTREL_BRIDGE_EVENTS(X)

// Declares each operation of a list as pure virtual, for the interfaces.
#define OSTREL_DECLARE_EVENT(Name, slot, kind, relay) virtual void on##Name OSTREL_EVENT_PARAMETERS(kind) = 0;
// Declares each operation of a list as an override, for their implementations.
#define OSTREL_OVERRIDE_EVENT(Name, slot, kind, relay) void on##Name OSTREL_EVENT_PARAMETERS(kind) override;
