/*
 * Keeps one RTP packet as contiguous wire bytes, together with the samples decoded from it. A
 * received datagram enters through setFromWire, which checks the header before copying. An
 * outgoing packet is made by setPayload, which leaves a gap in front of the payload, and then
 * buildHeader, which fills that gap and must be given the same extension length. Decoding runs
 * from bytes through the borrowed decodeArea into pcm, after which readPosition and
 * remainingSamples track what a consumer has yet to take.
 */
#include "shared/packets/RtpPacket.hpp"

#include <algorithm>
#include <cstring>

#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/packets/IDecoder.hpp"

namespace {

// For example 5 gives 8 & ~3 = 8, and 8 gives 11 & ~3 = 8, so a multiple of 4 is kept.
std::size_t roundUp4(std::size_t n)
{
    return (n + 3) & ~static_cast<std::size_t>(3);
}

// The 16 is the fixed 12 bytes plus the 4 bytes of profile and word count that precede an
// extension. A 5-byte extension, rounded to 8, puts the payload at 24.
std::size_t headerLengthFor(std::size_t roundedExtension)
{
    return roundedExtension == 0 ? RtpPacket::kFixedHeaderLength : 16 + roundedExtension;
}

} // namespace

RtpPacket::RtpPacket()
{
    reset();
}

RtpPacket::~RtpPacket() = default;

void RtpPacket::assign(const unsigned char* source, std::size_t length)
{
    bytes.assign(source, length);
}

// The decode area is dropped as well, so a reused packet cannot decode until it is lent one again.
void RtpPacket::reset()
{
    decodedCount = 0;
    decodeArea = nullptr;
    readPosition = nullptr;
    remainingSamples = 0;
    bytes.clear();
    pcm.clear();
}

std::uint64_t RtpPacket::footprintBytes() const
{
    // The pcm capacity is in samples of two bytes each, hence the factor.
    return bytes.capacity() + 2 * pcm.capacity() + kObjectFootprint;
}

bool RtpPacket::parseHeader(const unsigned char* datagram, std::size_t length, RtpHeaderInfo& info)
{
    if (datagram == nullptr || length < kFixedHeaderLength) {
        return false;
    }
    // Fields are gathered in a local copy, so info stays untouched when a later check fails.
    RtpHeaderInfo h;
    h.version = static_cast<std::uint8_t>(datagram[0] >> 6);
    h.padding = (datagram[0] & 0x20) != 0;
    h.hasExtension = (datagram[0] & 0x10) != 0;
    h.csrcCount = static_cast<std::uint8_t>(datagram[0] & 0x0f);
    h.marker = (datagram[1] & 0x80) != 0;
    h.payloadType = static_cast<std::uint8_t>(datagram[1] & 0x7f);
    h.sequence = Utils::readBigEndian16(datagram + 2);
    h.timestamp = Utils::readBigEndian32(datagram + 4);
    h.ssrc = Utils::readBigEndian32(datagram + 8);
    // Each contributing source takes 4 bytes: a count of 2 moves the offset from 12 to 20.
    std::size_t offset = kFixedHeaderLength + 4u * h.csrcCount;
    if (offset > length) {
        return false;
    }
    if (h.hasExtension) {
        if (offset + 4 > length) {
            return false;
        }
        h.extensionProfile = Utils::readBigEndian16(datagram + offset);
        h.extensionLength = 4u * Utils::readBigEndian16(datagram + offset + 2);
        offset += 4;
        // offset is at most length here, so the subtraction cannot wrap.
        if (h.extensionLength > length - offset) {
            return false;
        }
        h.extensionBody = datagram + offset;
        offset += h.extensionLength;
    }
    h.headerLength = offset;
    info = h;
    return true;
}

bool RtpPacket::setFromWire(const unsigned char* datagram, std::size_t length)
{
    RtpHeaderInfo info;
    if (!parseHeader(datagram, length, info)) {
        return false;
    }
    assign(datagram, length);
    return true;
}

bool RtpPacket::setPayload(std::size_t extensionLength, const unsigned char* payload, std::size_t payloadLength)
{
    if (bytes.isLocked()) {
        return false;
    }
    const std::size_t total = headerLengthFor(roundUp4(extensionLength)) + payloadLength;
    bytes.ensureCapacity(total);
    if (payload != nullptr && payloadLength != 0) {
        // Placing the payload from the end leaves exactly the header's room in front: a 5-byte
        // extension and 160 payload bytes make total 184, and the copy starts at 24. memmove
        // permits a source that overlaps the destination.
        std::memmove(bytes.data() + (total - payloadLength), payload, payloadLength);
    }
    bytes.setLength(total);
    return true;
}

bool RtpPacket::buildHeader(std::uint8_t payloadType, bool marker, std::uint32_t ssrc, std::uint16_t sequence,
                            std::uint32_t timestamp, const unsigned char* extension, std::size_t extensionLength,
                            std::uint16_t extensionProfile)
{
    const std::size_t rounded = roundUp4(extensionLength);
    const std::size_t header = headerLengthFor(rounded);
    // The header must lie inside what setPayload sized, and the length field holds 16 bits of words.
    if (rounded / 4 > 0xffff || bytes.length() < header || (extensionLength != 0 && extension == nullptr)) {
        return false;
    }
    unsigned char* p = bytes.data();
    // Zeroing the whole header also sets the filler bytes behind an extension whose length is not
    // a multiple of 4.
    std::memset(p, 0, header);
    // Version 2 in the top two bits, with no padding, no extension and no contributing sources;
    // the extension bit is added below when needed.
    p[0] = 0x80;
    p[1] = static_cast<unsigned char>((marker ? 0x80 : 0x00) | (payloadType & 0x7f));
    Utils::writeBigEndian16(p + 2, sequence);
    Utils::writeBigEndian32(p + 4, timestamp);
    Utils::writeBigEndian32(p + 8, ssrc);
    if (rounded != 0) {
        p[0] |= 0x10;
        Utils::writeBigEndian16(p + 12, extensionProfile);
        // The count is in 32-bit words and leaves out these 4 bytes themselves, as parseHeader
        // expects: 8 extension bytes are written as 2.
        Utils::writeBigEndian16(p + 14, static_cast<std::uint16_t>(rounded / 4));
        std::memcpy(p + 16, extension, extensionLength);
    }
    return true;
}

std::size_t RtpPacket::decode(IDecoder* decoder)
{
    std::int32_t n = 0;
    RtpHeaderInfo info;
    if (decodeArea == nullptr) {
        getLogger()->e("RtpPacket", "{%p} decode without a decode area", static_cast<void*>(this));
    } else if (decoder != nullptr && parseHeader(info)) {
        n = decoder->decode(bytes.data() + info.headerLength, bytes.length() - info.headerLength, decodeArea,
                            kDecodeAreaSamples);
        // A decoder that claims more than it was allowed to write must not make us read past the area.
        n = std::min<std::int32_t>(n, static_cast<std::int32_t>(kDecodeAreaSamples));
    }
    // A failed decode goes through storeDecoded too, so samples left from an earlier call are
    // dropped instead of being read again.
    if (n > 0) {
        storeDecoded(decodeArea, static_cast<std::size_t>(n));
    } else {
        storeDecoded(nullptr, 0);
    }
    // Returned instead of n, because a locked pcm may hold fewer samples than the decoder
    // produced.
    return static_cast<std::size_t>(remainingSamples);
}

void RtpPacket::setDecodedSamples(const std::int16_t* samples, std::size_t count)
{
    storeDecoded(samples, count);
}

void RtpPacket::storeDecoded(const std::int16_t* samples, std::size_t count)
{
    if (samples == nullptr || count == 0) {
        pcm.clear();
        readPosition = nullptr;
        count = 0;
    } else {
        if (!pcm.isLocked()) {
            pcm.clear();
            pcm.append(samples, count);
        }
        // A frozen pcm keeps its content; never promise more samples than it holds.
        count = std::min(count, pcm.length());
        // Points into pcm's own storage, so it is taken only after the append, which may have
        // moved that storage.
        readPosition = count != 0 ? pcm.data() : nullptr;
    }
    decodedCount = count;
    remainingSamples = count;
}

std::size_t RtpPacket::discardDecodedSamples(std::size_t count)
{
    // The request is capped at what is left: asking for 200 with 160 remaining consumes 160.
    // decodedCount keeps the original total.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(count, remainingSamples));
    remainingSamples -= k;
    if (readPosition != nullptr) {
        readPosition += k;
    }
    return k;
}
