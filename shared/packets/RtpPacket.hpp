#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/IPooledObject.hpp"
#include "shared/memory/SmartBuffer.hpp"
#include "shared/packets/IPooledPacket.hpp"

class IDecoder;

// The fields of an RTP header as found in a datagram. Pointers point into the datagram.
struct RtpHeaderInfo {
    std::uint8_t version = 0;
    bool padding = false;
    bool hasExtension = false;
    std::uint8_t csrcCount = 0;
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t extensionProfile = 0;
    const unsigned char* extensionBody = nullptr;
    std::size_t extensionLength = 0; // bytes (the header carries it in 32-bit words)
    std::size_t headerLength = 0; // offset of the payload
};

// One whole RTP packet in wire order (12-byte header, at most one header extension, payload) with
// room for the PCM decoded from it. Pooled: handed out by the engine's packet allocator, returned
// with releaseToPool, reused with its grown storage.
class RtpPacket : public IPooledPacket, public IPooledObject {
public:
    static constexpr std::size_t kDecodeAreaSamples = 40000;
    static constexpr std::size_t kFixedHeaderLength = 12;
    static constexpr std::uint64_t kObjectFootprint = 184;
    static constexpr std::uint16_t kTalkerExtensionProfile = 0x0778;
    static constexpr std::uint16_t kBlobExtensionProfile = 0x0779;

    RtpPacket();
    ~RtpPacket() override;

    unsigned char* data() override { return bytes.data(); }
    std::size_t size() const override { return bytes.length(); }
    void assign(const unsigned char* source, std::size_t length) override;

    void reset() override;
    std::uint64_t footprintBytes() const override;

    // Reads the header of a datagram. False when the fixed header, the contributing sources or the
    // extension do not fit in length bytes: nothing past the datagram is ever read.
    static bool parseHeader(const unsigned char* datagram, std::size_t length, RtpHeaderInfo& info);
    bool parseHeader(RtpHeaderInfo& info) const { return parseHeader(bytes.data(), bytes.length(), info); }

    // Takes a received datagram; false (packet unchanged) when it is not a whole RTP header.
    bool setFromWire(const unsigned char* datagram, std::size_t length);
    // Sizes the packet for its header (12, or 16 + extension length rounded up to 4) plus the payload
    // and copies the payload (when given) behind the header. False when the buffer is locked.
    bool setPayload(std::size_t extensionLength, const unsigned char* payload, std::size_t payloadLength);
    // Writes the header in front of the payload placed by setPayload with the same extension length.
    // False when the packet has no room for that header or the extension is too long to describe.
    bool buildHeader(std::uint8_t payloadType, bool marker, std::uint32_t ssrc, std::uint16_t sequence,
                     std::uint32_t timestamp, const unsigned char* extension, std::size_t extensionLength,
                     std::uint16_t extensionProfile);

    // Decodes the payload into pcm through decodeArea; returns the number of samples (0 when the
    // header does not fit, there is no decoder or decode area, or the decoder fails).
    std::size_t decode(IDecoder* decoder);
    // Stores samples made elsewhere (loss concealment) as if decoded.
    void setDecodedSamples(const std::int16_t* samples, std::size_t count);
    // Consumes up to count samples from the front; returns how many.
    std::size_t discardDecodedSamples(std::size_t count);

    SmartBuffer<unsigned char> bytes;
    SmartBuffer<std::int16_t> pcm;
    std::uint64_t decodedCount = 0;
    // At least kDecodeAreaSamples samples lent by the allocator (shared; used on "engineMainQ" only).
    std::int16_t* decodeArea = nullptr;
    const std::int16_t* readPosition = nullptr;
    std::uint64_t remainingSamples = 0;

private:
    void storeDecoded(const std::int16_t* samples, std::size_t count);
};
