// The state of one RTP stream a group sends: the group's own transmissions, its mixed bridge
// output, and one stream per bridged source. Belongs to "engineMainQ" like the group that owns it.
//
// Every audio group carries at least two of these while idle, so everything that only a running
// stream needs (the PCM ring, the sample converter, queued talker headers) is made on first use
// and the entry itself stays a few hundred bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/IEncoder.hpp"
#include "engine/dsp/Resampler.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/config/TxAudio.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/memory/SafeRingBuffer.hpp"

class TransmissionEntry {
public:
    // Room for the largest talker header body with its padding; builders zero-fill it first.
    static constexpr std::size_t headerCapacity = 84;

    TransmissionEntry() = default;
    // Lets go of the queued headers.
    ~TransmissionEntry();
    TransmissionEntry(const TransmissionEntry&) = delete;
    TransmissionEntry& operator=(const TransmissionEntry&) = delete;

    // A new stream's RTP state from drawn random values. Receivers take timestamps and sequence
    // numbers a little behind the last ones they saw as late packets of the old stream, so a
    // restarted stream begins past that window: timestamp + 8 x late range in ms + 1, sequence +
    // late sequence range + 1, both wrapping. The first packet carries the marker.
    void resetRtpState(std::uint32_t randomSsrc, std::uint32_t randomTimestamp, std::uint16_t randomSequence,
                       const ConfigurationObjects::RtpProfile& profile);

    // The talker header every packet of a mixed bridge stream may carry, from the target group's
    // mixed-stream parameters; the node id goes in only when the parameters ask for it.
    void prepareMixedStreamHeader(const ConfigurationObjects::AdvancedTxParams& mixedParams,
                                  const unsigned char engineNodeId[HeaderExtensions::nodeIdLength]);

    // RTP state.
    std::uint32_t ssrc = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint16_t sequence = 0;
    std::uint16_t firstPacketMark = 0; // the next packet is the first of a talk spurt

    // The talker header body the stream sends and what it was built from.
    unsigned char headerBody[headerCapacity] = {};
    std::size_t headerLength = 0;
    ConfigurationObjects::AdvancedTxParams params;
    std::uint8_t extensionFlags = 0;
    unsigned char alias[HeaderExtensions::aliasLength] = {};
    unsigned char nodeId[HeaderExtensions::nodeIdLength] = {};

    // The stream's encoder; none until a codec is chosen for it. The mixing encoder of an idle
    // group is kept stopped (see Group::configure): start it before it encodes.
    std::unique_ptr<IEncoder> encoder;

    // Pacing of the stream's headers and its last sign of life.
    std::int32_t headerCountdown = 0;
    std::int64_t lastActivityMs = 0;

    // ---- as a bridge transmitter (one per bridged source) ----
    // Talker header bodies waiting for a packet to ride on, oldest first.
    std::vector<RefPtr<ReferencedBuffer>> headerQueue;
    // The source's audio as 8 kHz mono, written on "engineMainQ" and by the source's decoding path.
    std::unique_ptr<SafeRingBuffer> pcmRing;
    // From the engine's internal format to 8 kHz mono, when the two differ, and its output.
    std::unique_ptr<AudioUtils::Resampler> resampler;
    std::vector<std::int16_t> converted;
    // Under pcmRing's lock: the ring is being drained a frame per tick.
    bool releasing = false;
    bool closed = false;
    bool endPending = false; // an end header arrived or was made up
    bool active = false; // audio has flowed since the last opening
    bool startHeadersQueued = false;
    bool endSeen = false; // the source itself signalled its end
    std::int64_t lastPcmWrittenMs = 0;
    std::int64_t lastPcmReadMs = 0;
    // Releases every queued header.
    void dropQueuedHeaders();
};

// How the group's audio is cut and stamped on the wire. The capture chain of the group's own
// transmissions reports its encoder's values once (txInfoProvided); until then the bridge mixing
// encoder's stand in, so a group that only re-sends bridged audio still has them.
struct TransmitTiming {
    std::uint16_t txPayloadType = 0;
    std::uint16_t txFramingSize = 0;
    std::uint16_t txTsMultiplier = 0;
    std::uint16_t txBlockCount = 0;
    bool txInfoProvided = false;
    // Period of the transmit timer and the 8 kHz samples one bridged frame takes, fixed by the
    // first bridge encoder that starts.
    double smoothingTxMs = 0;
    std::size_t bridgePcmSamplesNeeded = 0;
    bool bridgeTimingInitialised = false;
};
