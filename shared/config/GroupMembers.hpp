#pragma once

// The smaller objects a group configuration holds: audio devices and levels, receive gate, presence,
// recording, application transport, bridge output, priorities, ignored talkers, payload-type
// translations, ranging packets, test impairments and packet captures.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/NetworkAddress.hpp"
#include "shared/config/TxAudio.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The group's audio devices and receive levels.
class Audio : public ConfigurationObject<Audio> {
public:
    bool enabled = true;
    int32_t inputId = 0; // below 0: no microphone
    std::string inputHardwareId;
    int32_t inputGain = 0;
    int32_t outputId = 0; // below 0: no speaker
    std::string outputHardwareId;
    int32_t outputGain = 0; // read, never written
    int32_t outputLevelLeft = 100;
    int32_t outputLevelRight = 100;
    bool outputMuted = false;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, true);
        v("inputId", inputId, 0);
        v("inputHardwareId", inputHardwareId, std::string());
        v("inputGain", inputGain, 0);
        v("outputId", outputId, 0);
        v("outputHardwareId", outputHardwareId, std::string());
        v.readOnly("outputGain", outputGain, 0);
        v("outputLevelLeft", outputLevelLeft, 100);
        v("outputLevelRight", outputLevelRight, 100);
        v("outputMuted", outputMuted, false);
    }
    bool operator==(const Audio&) const = default;
};

// Receive audio gate settings, carried with the group.
class AudioGate : public ConfigurationObject<AudioGate> {
public:
    bool enabled = false;
    bool useVad = false;
    uint32_t hangMs = 1500;
    uint32_t windowMin = 25;
    uint32_t windowMax = 125;
    double coefficient = 1.75;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("useVad", useVad, false);
        v("hangMs", hangMs, 1500u);
        v("windowMin", windowMin, 25u);
        v("windowMax", windowMax, 125u);
        v("coefficient", coefficient, 1.75);
    }
    bool operator==(const AudioGate&) const = default;
};

class Presence : public ConfigurationObject<Presence> {
public:
    // Descriptor format: 0 for a group without "presence", 1 for a "presence" without "format".
    int32_t format = 0; // enumeration
    int32_t intervalSecs = 30;
    bool listenOnly = false;
    int32_t minIntervalSecs = 5;
    bool reduceImmediacy = false;

    template <class V> void fields(V& v)
    {
        v.enumeration("format", format, 1);
        v("intervalSecs", intervalSecs, 30);
        v("listenOnly", listenOnly, false);
        v("minIntervalSecs", minIntervalSecs, 5);
        v("reduceImmediacy", reduceImmediacy, false);
    }
    bool operator==(const Presence&) const = default;
};

class GroupTimeline : public ConfigurationObject<GroupTimeline> {
public:
    bool enabled = true;
    int32_t maxAudioTimeMs = 30000; // above 0: fixed size of an event's recording buffer
    bool recordAudio = true;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, true);
        v("maxAudioTimeMs", maxAudioTimeMs, 30000);
        v("recordAudio", recordAudio, true);
    }
    bool operator==(const GroupTimeline&) const = default;
};

// Carries the group over a network device registered by the host instead of its own sockets.
class GroupAppTransport : public ConfigurationObject<GroupAppTransport> {
public:
    bool enabled = false;
    std::string id;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("id", id, std::string());
    }
    bool operator==(const GroupAppTransport&) const = default;
};

// How audio that bridges feed into the group leaves it: 0 bomRaw, 1 bomMultistream, 2 bomMixedStream.
class GroupBridgeTargetOutputDetail : public ConfigurationObject<GroupBridgeTargetOutputDetail> {
public:
    int32_t mode = 0; // enumeration
    AdvancedTxParams mixedStreamTxParams;

    // Resets to mode 0 and empty parameters; never enters example mode.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v.enumeration("mode", mode, 0);
        v("mixedStreamTxParams", mixedStreamTxParams);
    }
    bool operator==(const GroupBridgeTargetOutputDetail&) const = default;
};

class GroupDefaultAudioPriority : public ConfigurationObject<GroupDefaultAudioPriority> {
public:
    uint8_t tx = 0; // for a transmission that gives no priority of its own
    uint8_t rx = 0; // when not 0, given to every talker on the normal receive address

    // Resets both priorities; never enters example mode.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("tx", tx, uint8_t{0});
        v("rx", rx, uint8_t{0});
    }
    bool operator==(const GroupDefaultAudioPriority&) const = default;
};

// A second address pair for traffic of a translated priority. "rx" and "tx" are required: a section
// without one stops reading there (the group's reader goes on).
class GroupPriorityTranslation : public ConfigurationObject<GroupPriorityTranslation> {
public:
    NetworkAddress rx;
    NetworkAddress tx;
    int32_t priority = 0;

    template <class V> void fields(V& v)
    {
        v.required("rx", rx);
        v.required("tx", tx);
        v("priority", priority, 0);
    }
    bool operator==(const GroupPriorityTranslation&) const = default;
};

// A talker whose traffic the group ignores, by node id or else by alias.
class Source : public ConfigurationObject<Source> {
public:
    std::string nodeId;
    // Filled by the running group in its own copy: nodeId as a UUID (zero when empty or not a UUID).
    std::array<uint8_t, 16> nodeIdUuid{};
    std::string alias;
    // Filled by the running group: the alias in the blank-padded 16-byte header-extension form.
    std::array<uint8_t, 16> aliasPadded{};

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("nodeId", nodeId);
        v("alias", alias);
    }
    bool operator==(const Source&) const = default;
};

// Maps a received RTP payload type to the codec table's own.
class RtpPayloadTypeTranslation : public ConfigurationObject<RtpPayloadTypeTranslation> {
public:
    uint16_t external = 0;
    uint16_t ostrel = 0;

    template <class V> void fields(V& v)
    {
        v("external", external);
        v("ostrel", ostrel);
    }
    bool operator==(const RtpPayloadTypeTranslation&) const = default;
};

// Ranging packets sent before the first RTP packet after a quiet spell. A group without
// "rangerPackets" sends none (-1); a present section without "hangTimerSecs" means 11 seconds.
class RangerPackets : public ConfigurationObject<RangerPackets> {
public:
    int32_t hangTimerSecs = -1;
    int32_t count = 5;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("hangTimerSecs", hangTimerSecs, 11);
        v("count", count, 5);
    }
    bool operator==(const RangerPackets&) const = default;
};

// Test impairment of a group's sent or received packets.
class TransportImpairment : public ConfigurationObject<TransportImpairment> {
public:
    int32_t jitterMs = 0;
    int32_t lossPercentage = 0;
    int32_t errorPercentage = 0;

    template <class V> void fields(V& v)
    {
        v("jitterMs", jitterMs, 0);
        v("lossPercentage", lossPercentage, 0);
        v("errorPercentage", errorPercentage, 0);
    }
    bool operator==(const TransportImpairment&) const = default;
};

// Capture of a group's received or sent packets into a pcap file.
class PacketCapturer : public ConfigurationObject<PacketCapturer> {
public:
    bool enabled = false;
    uint32_t maxMb = 10;
    std::string filePrefix; // put before "rx.pcap" / "tx.pcap"

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("maxMb", maxMb, 10u);
        v("filePrefix", filePrefix, std::string());
    }
    bool operator==(const PacketCapturer&) const = default;
};

} // namespace ConfigurationObjects
