// Feeds arbitrary datagrams to the RTP wire parser and the decode path, the way a group's receive
// path does with whatever arrives on its socket.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/packets/IDecoder.hpp"
#include "shared/packets/RtpPacket.hpp"

namespace {

// Reads every payload byte it is given (so an out-of-bounds payload shows up under ASan) and
// writes as many samples as the payload's first bytes ask for, within the limit it was handed.
class TouchingDecoder : public IDecoder {
public:
    std::int32_t decode(const unsigned char* payload, std::size_t payloadLength, std::int16_t* output,
                        std::size_t maxSamples) override
    {
        unsigned sum = 0;
        for (std::size_t i = 0; i < payloadLength; ++i) {
            sum += payload[i];
        }
        if (payloadLength == 0) {
            return -1;
        }
        std::size_t count = (payloadLength >= 2 ? (payload[0] << 8 | payload[1]) : payload[0]) * 4u;
        if (count > maxSamples) {
            count = maxSamples;
        }
        for (std::size_t i = 0; i < count; ++i) {
            output[i] = static_cast<std::int16_t>(sum + i);
        }
        return static_cast<std::int32_t>(count);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::unique_ptr<std::int16_t[]> area(new std::int16_t[RtpPacket::kDecodeAreaSamples]);
    TouchingDecoder decoder;

    RtpPacket packet;
    packet.decodeArea = area.get();
    const bool accepted = packet.setFromWire(data, size);
    RtpHeaderInfo info;
    if (accepted != packet.parseHeader(info)) {
        __builtin_trap();
    }
    if (accepted && info.hasExtension && info.extensionLength != 0) {
        volatile unsigned char last = info.extensionBody[info.extensionLength - 1];
        (void)last;
    }

    // Bytes that bypass setFromWire must be just as safe.
    packet.assign(data, size);
    const std::size_t n = packet.decode(&decoder);
    if (n > RtpPacket::kDecodeAreaSamples || n != packet.remainingSamples) {
        __builtin_trap();
    }
    std::size_t consumed = 0;
    while (packet.remainingSamples != 0) {
        volatile std::int16_t sample = *packet.readPosition;
        (void)sample;
        consumed += packet.discardDecodedSamples(size % 97 + 1);
    }
    if (consumed != n) {
        __builtin_trap();
    }

    // The send side: rebuild a header around the received payload with its extension body.
    if (accepted) {
        const std::size_t payloadLength = size - info.headerLength;
        RtpPacket out;
        if (out.setPayload(info.extensionLength, data + info.headerLength, payloadLength)
            && out.buildHeader(info.payloadType, info.marker, info.ssrc, info.sequence, info.timestamp,
                               info.extensionBody, info.extensionLength, info.extensionProfile)) {
            RtpHeaderInfo again;
            if (!out.parseHeader(again) || again.headerLength + payloadLength != out.size()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
