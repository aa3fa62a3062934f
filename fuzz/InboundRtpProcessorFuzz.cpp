// Feeds a run of arbitrary datagrams from one source to an inbound processor, with and without
// its jitter queue, interleaved with playout polls, expiry checks, zombie transitions and
// resurrections, as a group's receive path and a speaker would.
//
// Input: one settings byte (bit 0 queueing, bit 1 bridged, bit 2 a concealing decoder, bits 3-4
// alias policy), then records of [operation byte, 2-byte big-endian length, datagram].
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/FakeInboundRtpProcessorHost.hpp"

namespace {

// Conceals and decodes whatever it is given (one sample per payload byte).
class ConcealingDecoder : public IDecoder {
public:
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* output,
                        std::size_t maxSamples) override
    {
        const std::size_t n = length < maxSamples ? length : maxSamples;
        for (std::size_t i = 0; i < n; ++i) {
            output[i] = static_cast<std::int16_t>(payload[i] << 4);
        }
        return static_cast<std::int32_t>(n);
    }
    bool supportsConcealment() override { return true; }
    std::int32_t conceal(std::int16_t* output, std::size_t maxSamples) override
    {
        const std::size_t n = maxSamples < 160 ? maxSamples : 160;
        std::memset(output, 0, n * sizeof *output);
        return static_cast<std::int32_t>(n);
    }
};

// Touches every byte it is handed, so a length past the datagram or the block shows.
class Host : public FakeInboundRtpProcessorHost {
public:
    Host() : FakeInboundRtpProcessorHost("fuzz", "fuzz", 1000000) { ignoredAlias = "IGNORED"; }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor&, const unsigned char* bytes, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) {
            checksum += bytes[i];
        }
    }
    void onAudioPolled(InboundRtpProcessor&, const std::int16_t* samples, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i) {
            checksum += static_cast<unsigned>(samples[i]);
        }
    }

    unsigned checksum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static NullLogger logger;
    static bool installed = [] {
        setLogger(&logger);
        return true;
    }();
    (void)installed;
    static Host host;

    if (size < 1) {
        return 0;
    }
    const std::uint8_t settings = data[0];
    if ((settings & 0x04) != 0) {
        host.useDecoder<ConcealingDecoder>();
    } else {
        host.useCodecTable();
    }
    {
        InboundRtpProcessor processor(host, 0x1234, ConfigurationObjects::RtpProfile{});
        processor.setQueueingEnabled((settings & 0x01) != 0);
        processor.setBridged((settings & 0x02) != 0);
        processor.setAliasGenerationPolicy((settings >> 3) & 0x03);
        std::int16_t pcm[960];
        std::size_t at = 1;
        while (at + 3 <= size) {
            const std::uint8_t operation = data[at];
            const std::size_t length = (static_cast<std::size_t>(data[at + 1]) << 8) | data[at + 2];
            at += 3;
            const std::size_t n = length < size - at ? length : size - at;
            host.now += operation & 0x3f;
            switch (operation >> 6) {
            case 0: {
                // An exact-size copy so reads past the datagram land outside the allocation.
                std::vector<unsigned char> datagram(data + at, data + at + n);
                InboundRtpProcessor::Outputs out;
                processor.process(datagram.empty() ? nullptr : datagram.data(), datagram.size(), out);
                break;
            }
            case 1:
                processor.pollSourceAudio(pcm, (n % 960) + 1, (operation & 1) != 0);
                break;
            case 2:
                if (processor.isExpired(host.now)) {
                    processor.onTransitionedToZombieState();
                }
                break;
            default:
                processor.resurrect();
                break;
            }
            at += n;
        }
    }
    return 0;
}
