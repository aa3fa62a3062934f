#pragma once

// One talk group's configuration, and the recorder's groups configuration that lists them.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/config/GroupMembers.hpp"
#include "shared/config/NetworkAddress.hpp"
#include "shared/config/Quaystone.hpp"
#include "shared/config/TxAudio.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// "type" (a number) and "id" (a text) are required; every other key is optional. The base member
// `attached` travels as "_attached".
class Group : public ConfigurationObject<Group> {
public:
    int32_t type = 0; // enumeration: 1 audio, 2 presence, 3 raw
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    std::string id;
    std::string name;
    std::string spokenName;
    std::string interfaceName;
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    std::string cryptoPassword; // hexadecimal
    bool lbCrypto = false;
    std::vector<Quaystone> quaystones;
    QuaystoneCluster quaystoneCluster;
    Audio audio;
    GroupTimeline timeline;
    std::string alias;
    bool blockAdvertising = false;
    std::string source;
    int32_t maxRxSecs = 0;
    bool enableMulticastFailover = false;
    int32_t multicastFailoverSecs = 10;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    bool disablePacketEvents = false;
    int32_t rfc4733RtpPayloadId = 0;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    int32_t stickyTidHangSecs = 10;
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    bool allowLoopback = false;
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    // Whether the text read held "rtpProfile": only then is the profile written back, so a group
    // without one keeps taking the engine's.
    bool rtpProfilePresent = false;
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    std::vector<uint16_t> specializerAffinities;
    uint32_t securityLevel = 0;
    std::vector<Source> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    uint16_t blobRtpPayloadType = 66;
    int32_t inboundAliasGenerationPolicy = 0; // enumeration: 0 anonymousAlias, 1 "SSRC%012X"
    AudioGate gateIn;
    bool ignoreAudioTraffic = false;

    template <class V> void fields(V& v)
    {
        // A failing required key stops the read where it is, so this order is part of the contract.
        v.requiredEnumeration("type", type);
        v("bridgeTargetOutputDetail", bridgeTargetOutputDetail);
        v.required("id", id);
        v("name", name);
        v("spokenName", spokenName);
        v("interfaceName", interfaceName);
        v("rx", rx);
        v("tx", tx);
        v("txOptions", txOptions);
        v("cryptoPassword", cryptoPassword);
        v("alias", alias);
        v("txAudio", txAudio);
        v("presence", presence);
        // A cluster with members wins over the plain list: only one of the two is written.
        v.writeIf(isExampleFilled() || (quaystoneCluster.quaystones.empty() && !quaystones.empty()), "quaystones",
                  quaystones);
        v.writeIf(isExampleFilled() || !quaystoneCluster.quaystones.empty(), "quaystoneCluster", quaystoneCluster);
        v("audio", audio);
        v("timeline", timeline);
        v("blockAdvertising", blockAdvertising);
        v("source", source);
        v("maxRxSecs", maxRxSecs);
        v("enableMulticastFailover", enableMulticastFailover);
        v("multicastFailoverSecs", multicastFailoverSecs);
        v("rtcpPresenceRx", rtcpPresenceRx);
        v("presenceGroupAffinities", presenceGroupAffinities);
        v("disablePacketEvents", disablePacketEvents);
        v("rfc4733RtpPayloadId", rfc4733RtpPayloadId);
        v("inboundRtpPayloadTypeTranslations", inboundRtpPayloadTypeTranslations);
        v("priorityTranslation", priorityTranslation);
        v("defaultAudioPriority", defaultAudioPriority);
        v("stickyTidHangSecs", stickyTidHangSecs);
        v("anonymousAlias", anonymousAlias);
        v("lbCrypto", lbCrypto);
        v("appTransport", appTransport);
        v("allowLoopback", allowLoopback);
        if constexpr (V::reading) {
            rtpProfilePresent = v.has("rtpProfile");
        }
        v.writeIf(rtpProfilePresent || isExampleFilled(), "rtpProfile", rtpProfile);
        v("rangerPackets", rangerPackets);
        v("txImpairment", txImpairment);
        v("rxImpairment", rxImpairment);
        v("specializerAffinities", specializerAffinities);
        v("securityLevel", securityLevel);
        v("ignoreSources", ignoreSources);
        v("languageCode", languageCode);
        v("synVoice", synVoice);
        v("rxCapture", rxCapture);
        v("txCapture", txCapture);
        v("blobRtpPayloadType", blobRtpPayloadType);
        v.enumeration("inboundAliasGenerationPolicy", inboundAliasGenerationPolicy);
        v("gateIn", gateIn);
        v("ignoreAudioTraffic", ignoreAudioTraffic);
        v.optionalRaw("_attached", attached);
    }
    bool operator==(const Group&) const = default;
};

// The recorder's groups configuration: {"groups": [group, ...]}.
class OrlGroupsConfiguration : public ConfigurationObjectBase {
public:
    std::vector<Group> groups;

    void clear() { groups.clear(); }

    // All or nothing: true only when the text is an object whose "groups" is an array and every
    // element reads as a group ("groups": [] reads as no groups). On false `groups` keeps what it
    // held and, when `error` is given, it receives a text naming the problem (the bad element by
    // index and, when it has one, by id) for the caller to log. The recorder deletes every running
    // group that the list does not name, so one typo must not read as an empty list.
    bool deserialize(const char* text, std::string* error = nullptr);
    bool deserialize(const std::string& text, std::string* error = nullptr) { return deserialize(text.c_str(), error); }
};

} // namespace ConfigurationObjects
