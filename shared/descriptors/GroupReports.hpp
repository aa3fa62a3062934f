#pragma once

// What the engine tells its host about a group or bridge request and about a group's state: result
// details, the connection detail, the health report, traffic statistics and the current talkers.
// They are only ever written; the wrapped texts (build*Json) travel as the JSON argument of a group
// or bridge event, e.g. {"groupTxDetail":{"id":"g1","localPriority":0,"status":1,"txId":7}}.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// The id and status that every request result carries; the result types differ only in their
// status vocabulary and wrapper key. id is that of the group or bridge concerned, empty when the
// request failed before the id was read from its configuration.
template <class Derived> class RequestResultDetail : public ConfigurationObject<Derived> {
public:
    std::string id;
    int32_t status = 0;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("status", status);
    }
    bool operator==(const RequestResultDetail& other) const { return id == other.id && status == other.status; }
};

// Result of a group creation: 1 created, otherwise why it failed (0 configure step, -1 empty
// configuration, -2 both "quaystones" and "quaystoneCluster", -3 duplicate id, -5 unreadable,
// -6 media encryption, -7/-8 audio input/output instance, -9 encoder not supported, -11 bad
// application transport id, -12/-13 audio input/output device not registered).
class GroupCreationDetail : public RequestResultDetail<GroupCreationDetail> {
public:
    static constexpr const char* namedKey = "groupCreationDetail";
};

// Result of a bridge creation: 1 created; -1 empty configuration, -3 duplicate id, -5 unreadable,
// -6 fewer than 2 groups, -7 more than 128, -8 a group named twice, -9 would close a loop, 0 set-up.
class BridgeCreationDetail : public RequestResultDetail<BridgeCreationDetail> {
public:
    static constexpr const char* namedKey = "bridgeCreationDetail";
};

// Result of a group reconfiguration: 1 reconfigured; -3 unreadable, -4 new input instance, -5 new
// output device, -6 no such group, -7 input change while transmitting, -8 audio enablement forbids
// the change, -9 not an audio group.
class GroupReconfigurationDetail : public RequestResultDetail<GroupReconfigurationDetail> {
public:
    static constexpr const char* namedKey = "groupReconfigurationDetail";
};

// A local transmission's outcome. "remotePriority" is written only with status -6 (out-prioritised
// or taken over) and "nonFdxMsHangRemaining" only with status -7 (others talking / hang time).
class GroupTxDetail : public ConfigurationObject<GroupTxDetail> {
public:
    static constexpr const char* namedKey = "groupTxDetail";

    static constexpr int32_t statusPriorityTooLow = -6;
    static constexpr int32_t statusOthersActive = -7;

    std::string id;
    int32_t status = 0;
    int32_t localPriority = 0;
    uint32_t txId = 0;
    int32_t remotePriority = 0;
    int32_t nonFdxMsHangRemaining = 0;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("status", status);
        v("localPriority", localPriority);
        v("txId", txId);
        v.writeIf(status == statusPriorityTooLow, "remotePriority", remotePriority);
        v.writeIf(status == statusOthersActive, "nonFdxMsHangRemaining", nonFdxMsHangRemaining);
    }
    bool operator==(const GroupTxDetail&) const = default;
};

// Which transport a group's connection event concerns. connectionType: 0 none, 1 the direct
// datagram transport, 2 a relay-server stream; reason only on relay disconnections.
class GroupConnectionDetail : public ConfigurationObject<GroupConnectionDetail> {
public:
    static constexpr const char* namedKey = "groupConnectionDetail";

    static constexpr int32_t connectionNone = 0;
    static constexpr int32_t connectionDirect = 1;
    static constexpr int32_t connectionRelay = 2;

    std::string id;
    int32_t connectionType = 0;
    std::string peer;
    bool asFailover = false;
    std::string reason;

    // The relay link's disconnect reason code as text: 0 "NoReason", 1 "NoLink", 2 "Unregistered",
    // 3 "NotAllowed", 4 "GeneralDenial"; any other code gives the empty text.
    static const char* reasonText(int code);

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("connectionType", connectionType);
        v("peer", peer);
        v("asFailover", asFailover);
        v("reason", reason);
    }
    bool operator==(const GroupConnectionDetail&) const = default;
};

// A group's error counters. lastErrorTs is the monotonic millisecond at which the latest error was
// counted (0 when none); the engine sets the id just before each report.
class GroupHealthReport : public ConfigurationObject<GroupHealthReport> {
public:
    static constexpr const char* namedKey = "groupHealthReport";

    std::string id;
    uint64_t lastErrorTs = 0;
    uint64_t decryptionErrors = 0;
    uint64_t encryptionErrors = 0;
    uint64_t unsupportDecoderErrors = 0;
    uint64_t decoderFailures = 0;
    uint64_t decoderStartFailures = 0;
    uint64_t inboundRtpPacketAllocationFailures = 0;
    uint64_t inboundRtpPacketLoadFailures = 0;
    uint64_t latePacketsDiscarded = 0;
    uint64_t jitterBufferInsertionFailures = 0;
    uint64_t presenceDeserializationFailures = 0;
    uint64_t notRtpErrors = 0;
    uint64_t generalErrors = 0;
    uint64_t inboundRtpProcessorAllocationFailures = 0;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("lastErrorTs", lastErrorTs);
        v("decryptionErrors", decryptionErrors);
        v("encryptionErrors", encryptionErrors);
        v("unsupportDecoderErrors", unsupportDecoderErrors);
        v("decoderFailures", decoderFailures);
        v("decoderStartFailures", decoderStartFailures);
        v("inboundRtpPacketAllocationFailures", inboundRtpPacketAllocationFailures);
        v("inboundRtpPacketLoadFailures", inboundRtpPacketLoadFailures);
        v("latePacketsDiscarded", latePacketsDiscarded);
        v("jitterBufferInsertionFailures", jitterBufferInsertionFailures);
        v("presenceDeserializationFailures", presenceDeserializationFailures);
        v("notRtpErrors", notRtpErrors);
        v("generalErrors", generalErrors);
        v("inboundRtpProcessorAllocationFailures", inboundRtpProcessorAllocationFailures);
    }
    bool operator==(const GroupHealthReport&) const = default;
};

// Packets, bytes and errors of one direction.
class TrafficCounter : public ConfigurationObject<TrafficCounter> {
public:
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0;

    template <class V> void fields(V& v)
    {
        v("packets", packets);
        v("bytes", bytes);
        v("errors", errors);
    }
    bool operator==(const TrafficCounter&) const = default;
};

// A group's traffic. The transmit side counts no errors, so txTraffic.errors stays 0.
class GroupStats : public ConfigurationObject<GroupStats> {
public:
    static constexpr const char* namedKey = "groupStats";

    std::string id;
    TrafficCounter rxTraffic;
    TrafficCounter txTraffic;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("rxTraffic", rxTraffic);
        v("txTraffic", txTraffic);
    }
    bool operator==(const GroupStats&) const = default;
};

// One active source of a group. manufacturedAliasType: 0 the talker's own alias, 1 the group's
// anonymousAlias, 2 generated from the SSRC.
class TalkerInformation : public ConfigurationObject<TalkerInformation> {
public:
    std::string alias;
    std::string nodeId; // UUID text; empty when none was sent
    uint16_t rxFlags = 0;
    int32_t txPriority = 0;
    uint32_t txId = 0;
    int32_t duplicateCount = 0;
    uint16_t aliasSpecializer = 0;
    bool rxMuted = false;
    int32_t manufacturedAliasType = 0;
    uint32_t ssrc = 0;

    // Equal as a talker: every field but duplicateCount and manufacturedAliasType.
    bool sameTalker(const TalkerInformation& other) const;

    template <class V> void fields(V& v)
    {
        v("alias", alias);
        v("nodeId", nodeId);
        v("rxFlags", rxFlags);
        v("txPriority", txPriority);
        v("txId", txId);
        v("duplicateCount", duplicateCount);
        v("aliasSpecializer", aliasSpecializer);
        v("rxMuted", rxMuted);
        v("manufacturedAliasType", manufacturedAliasType);
        v("ssrc", ssrc);
    }
    bool operator==(const TalkerInformation&) const = default;
};

// The talkers of a group, written without a wrapper as {"list":[...]}.
class GroupTalkers : public ConfigurationObject<GroupTalkers> {
public:
    std::vector<TalkerInformation> list;

    // Appends the talker, or raises the duplicateCount of an entry that is the same talker. The
    // SSRC takes part in the comparison, so distinct sources always get entries of their own.
    void addTalker(const TalkerInformation& talker);

    template <class V> void fields(V& v) { v("list", list); }
    bool operator==(const GroupTalkers&) const = default;
};

// {"<type name with a lower-case first letter>":<the object's JSON>} with the object dumped at the
// given indent (-1 compact) and nothing added around it; exactly "{}" on any failure (a text that is
// not valid UTF-8 among them).
std::string buildGroupCreationDetailJson(const GroupCreationDetail& detail, int indent = -1);
std::string buildBridgeCreationDetailJson(const BridgeCreationDetail& detail, int indent = -1);
std::string buildGroupReconfigurationDetailJson(const GroupReconfigurationDetail& detail, int indent = -1);
std::string buildGroupTxDetailJson(const GroupTxDetail& detail, int indent = -1);
std::string buildGroupConnectionDetailJson(const GroupConnectionDetail& detail, int indent = -1);
std::string buildGroupHealthReportJson(const GroupHealthReport& report, int indent = -1);
std::string buildGroupStatsJson(const GroupStats& stats, int indent = -1);

} // namespace ConfigurationObjects
