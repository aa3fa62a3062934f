/*
 * Checks how packets are built, parsed, decoded and transformed, with a fake decoder and a fake
 * cipher whose output is predictable. Outgoing packets go through setPayload and then buildHeader,
 * which needs the room setPayload made. Incoming ones go through setFromWire, or assign without
 * its checks, and then decode, which needs a lent scratch area and leaves the samples in the
 * packet's own pcm buffer. The last tests cover footprints, locked buffers and how BlobPacket
 * differs from RtpPacket.
 */
#include "shared/packets/RtpPacket.hpp"
#include "shared/crypto/ITransformer.hpp"
#include "shared/packets/BlobPacket.hpp"
#include "shared/packets/IDecoder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace RtpPacketTests {

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a copy, so a result taken earlier still holds the old bytes after the packet is changed.
// The cast serves reading alone; nothing is written through it.
Bytes contentOf(const IBuffer& b)
{
    auto& buffer = const_cast<IBuffer&>(b);
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// Records what it was handed and writes a fixed number of samples (or returns an error).
class FakeDecoder : public IDecoder {
public:
    explicit FakeDecoder(std::int32_t result) : result_(result) {}
    std::int32_t decode(const unsigned char* payload, std::size_t payloadLength, std::int16_t* output,
                        std::size_t maxSamples) override
    {
        ++calls;
        seenPayload.assign(payload, payload + payloadLength);
        seenMax = maxSamples;
        // Writing stops at the caller's limit while the return value stays uncapped, so a test can
        // claim more samples than were written. A negative result skips the loop and is returned
        // as the error.
        const std::int32_t toWrite = std::min<std::int32_t>(result_, static_cast<std::int32_t>(maxSamples));
        for (std::int32_t i = 0; i < toWrite; ++i) {
            // Each sample holds its own index, which lets a test see where readPosition points:
            // after 100 discarded samples it must read 100.
            output[i] = static_cast<std::int16_t>(i);
        }
        return result_;
    }
    int calls = 0;
    Bytes seenPayload;
    std::size_t seenMax = 0;

private:
    std::int32_t result_;
};

// XORs every byte and appends a 4-byte trailer, like a cipher that adds an IV.
class FakeTransformer : public Crypto::ITransformer {
public:
    explicit FakeTransformer(bool fail = false) : fail_(fail) {}
    std::size_t process(const unsigned char* input, std::size_t length, std::size_t clearPrefix,
                        unsigned char* output) override
    {
        // Expects the packet to be transformed from its first byte, RTP header included, with no
        // clear prefix.
        EXPECT_EQ(clearPrefix, 0u);
        if (fail_) {
            // A length of 0 is how a transformer reports failure; transform must then return false
            // and keep the packet's bytes.
            return 0;
        }
        for (std::size_t i = 0; i < length; ++i) {
            output[i] = input[i] ^ 0x5a;
        }
        // The trailer goes past the input length, so the output buffer must have at least 4 bytes
        // more than the input.
        for (std::size_t i = 0; i < 4; ++i) {
            output[length + i] = 0xee;
        }
        return length + 4;
    }

private:
    bool fail_;
};

// A packet with its decode area lent, as the allocator hands it out.
struct LentPacket {
    LentPacket() : area(new std::int16_t[RtpPacket::kDecodeAreaSamples]) { packet.decodeArea = area.get(); }
    // Owns the memory that packet.decodeArea merely points to. Being declared before packet, it is
    // created first and destroyed last, so the pointer stays valid for the packet's lifetime.
    std::unique_ptr<std::int16_t[]> area;
    RtpPacket packet;
};

TEST(RtpPacket, BuildsExactHeaderWithoutExtension)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    Bytes payload(160);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The product wraps at 256, yet all 160 values differ, so a shifted or misplaced payload
        // byte shows in the comparison.
        payload[i] = static_cast<unsigned char>(i * 3);
    }
    // The first argument is the extension body size, 0 here, so the packet is sized for 12 header
    // bytes plus 160 payload bytes, 172 in all.
    ASSERT_TRUE(packet.setPayload(0, payload.data(), payload.size()));
    ASSERT_TRUE(packet.buildHeader(0, false, 0x11223344, 7, 160, nullptr, 0, 0));
    const Bytes out = contentOf(packet);
    ASSERT_EQ(out.size(), 172u);
    // 0x80 is version 2 with no extension and no CSRCs. Multi-byte fields are big-endian: sequence
    // 7, timestamp 160 (0xa0), then the SSRC.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
              (Bytes{0x80, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xa0, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), payload);

    RtpHeaderInfo info;
    ASSERT_TRUE(packet.parseHeader(info));
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.sequence, 7);
    EXPECT_EQ(info.timestamp, 160u);
    EXPECT_EQ(info.ssrc, 0x11223344u);
    EXPECT_EQ(info.headerLength, 12u);
}

TEST(RtpPacket, BuildsTalkerExtensionPaddedToWords)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    const Bytes body{1, 2, 3, 4, 5};
    const Bytes payload{9, 8, 7};
    // The body size is needed already here to place the payload: 12 fixed bytes, 4 of extension
    // header, 5 body bytes padded to 8, then 3 of payload make 27.
    ASSERT_TRUE(packet.setPayload(body.size(), payload.data(), payload.size()));
    ASSERT_TRUE(packet.buildHeader(96, true, 1, 2, 3, body.data(), body.size(), RtpPacket::kTalkerExtensionProfile));
    const Bytes out = contentOf(packet);
    ASSERT_EQ(out.size(), 27u);
    EXPECT_EQ(out[0], 0x90);
    EXPECT_EQ(out[1], 0xe0); // marker with payload type 96
    // The profile comes first, then the length in 32-bit words without the extension header
    // itself: 5 bytes round up to 2 words.
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), (Bytes{0x07, 0x78, 0x00, 0x02}));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 21), body);
    EXPECT_EQ(Bytes(out.begin() + 21, out.begin() + 24), (Bytes{0, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 24, out.end()), payload);

    RtpHeaderInfo info;
    ASSERT_TRUE(packet.parseHeader(info));
    EXPECT_TRUE(info.hasExtension);
    EXPECT_EQ(info.extensionProfile, 0x0778);
    // Parsing reports the padded size, 8 rather than 5, so the body's true length can't be learned
    // from this field.
    EXPECT_EQ(info.extensionLength, 8u);
    EXPECT_EQ(info.headerLength, 24u);
}

TEST(RtpPacket, BuildHeaderRefusesAHeaderThePacketWasNotSizedFor)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    const Bytes body(12, 0xab);
    ASSERT_TRUE(packet.setPayload(0, nullptr, 2)); // 14 bytes: no room for a 28-byte header
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, body.data(), body.size(), 0x0779));
    // A packet that never had setPayload has no room even for the plain 12-byte header.
    RtpPacket fresh;
    EXPECT_FALSE(fresh.buildHeader(0, false, 1, 1, 1, nullptr, 0, 0));
    // A locked buffer may not grow, so the larger payload is refused and the earlier 14 bytes
    // stay. The refusal must come before any copying, as body holds just 12 bytes.
    packet.bytes.lock();
    EXPECT_FALSE(packet.setPayload(0, body.data(), 500));
    EXPECT_EQ(packet.size(), 14u);
}

struct DecodeCase {
    const char* name;
    Bytes datagram;
    std::size_t payloadOffset; // 0: invalid, the decoder must not run
};

TEST(RtpPacket, DecodeFindsThePayloadOrRefusesABadHeader)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    // Only the first byte varies: 0x80 is version 2, 0x10 flags an extension, and the low four
    // bits count CSRCs of 4 bytes each.
    auto header = [](unsigned char b0) { return Bytes{b0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}; };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes payload{0xaa, 0xbb, 0xcc};
    // Offsets add up as 12 + 4 per CSRC + 4 for an extension header + 4 per extension word. "csrc
    // and extension" gives 12 + 8 + 4 + 0 = 24, as its extension has zero words. In the refused
    // cases the sum passes the end: 0x8f claims 15 CSRCs, so 72 bytes in a 15-byte datagram.
    const DecodeCase cases[] = {
        {"plain", join(header(0x80), payload), 12},
        {"one csrc", join(join(header(0x81), Bytes(4, 0)), payload), 16},
        {"extension of two words", join(join(header(0x90), Bytes{0x07, 0x78, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}), payload),
         24},
        {"csrc and extension", join(join(header(0x92), Bytes(8, 0)), join(Bytes{0, 1, 0, 0}, payload)), 24},
        {"csrc count past the end", join(header(0x8f), payload), 0},
        {"extension header cut", join(header(0x90), Bytes{0x07, 0x78}), 0},
        {"extension length past the end", join(header(0x90), Bytes{0x07, 0x78, 0xff, 0xff, 1, 2, 3, 4}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDecoder decoder(320);
        const bool accepted = packet.setFromWire(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(accepted, c.payloadOffset != 0);
        // Bytes that bypass setFromWire are checked again by decode.
        packet.assign(c.datagram.data(), c.datagram.size());
        const std::size_t n = packet.decode(&decoder);
        if (c.payloadOffset == 0) {
            EXPECT_EQ(decoder.calls, 0);
            EXPECT_EQ(n, 0u);
            // The same packet serves every case and the good ones come first, so this also shows
            // that a refused decode drops the samples of the one before.
            EXPECT_EQ(packet.readPosition, nullptr);
        } else {
            EXPECT_EQ(decoder.seenPayload, Bytes(c.datagram.begin() + c.payloadOffset, c.datagram.end()));
            EXPECT_EQ(decoder.seenMax, RtpPacket::kDecodeAreaSamples);
            EXPECT_EQ(n, 320u);
        }
    }
}

TEST(RtpPacket, ShortDatagramIsRefused)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    // One byte less than the fixed 12-byte RTP header.
    const Bytes eleven(11, 0x80);
    EXPECT_FALSE(packet.setFromWire(eleven.data(), eleven.size()));
    EXPECT_EQ(packet.size(), 0u);
    EXPECT_FALSE(packet.setFromWire(nullptr, 100));
}

TEST(RtpPacket, DecodedSamplesAreConsumedFromTheFront)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    Bytes datagram{0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x42};
    ASSERT_TRUE(packet.setFromWire(datagram.data(), datagram.size()));
    FakeDecoder decoder(320);
    EXPECT_EQ(packet.decode(&decoder), 320u);
    EXPECT_EQ(packet.decodedCount, 320u);
    EXPECT_EQ(packet.remainingSamples, 320u);
    ASSERT_EQ(packet.readPosition, packet.pcm.data());
    EXPECT_NE(packet.pcm.data(), lent.area.get()); // the samples are the packet's own, not the shared area's
    // Returns how many samples were really dropped, which is capped at what remains: asking for
    // 500 with 220 left gives 220, and then 0.
    EXPECT_EQ(packet.discardDecodedSamples(100), 100u);
    EXPECT_EQ(packet.remainingSamples, 220u);
    EXPECT_EQ(*packet.readPosition, 100);
    EXPECT_EQ(packet.discardDecodedSamples(500), 220u);
    EXPECT_EQ(packet.remainingSamples, 0u);
    EXPECT_EQ(packet.discardDecodedSamples(1), 0u);
    // Consuming moves readPosition and remainingSamples but leaves decodedCount at the total of
    // the last decode.
    EXPECT_EQ(packet.decodedCount, 320u);
}

TEST(RtpPacket, FailedDecodesLeaveNoSamples)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    Bytes datagram{0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x42};
    ASSERT_TRUE(packet.setFromWire(datagram.data(), datagram.size()));
    FakeDecoder good(10);
    // Succeeds first, so that the failing decode below has old samples to clear.
    ASSERT_EQ(packet.decode(&good), 10u);

    FakeDecoder failing(-4);
    EXPECT_EQ(packet.decode(&failing), 0u);
    EXPECT_EQ(packet.remainingSamples, 0u);
    EXPECT_EQ(packet.pcm.length(), 0u);
    EXPECT_EQ(packet.readPosition, nullptr);

    EXPECT_EQ(packet.decode(nullptr), 0u);

    FakeDecoder boastful(RtpPacket::kDecodeAreaSamples * 2); // claims more than it may write
    // The returned count is clamped to the area size, whatever the decoder claims; trusting the
    // claim would read past the area's end.
    EXPECT_EQ(packet.decode(&boastful), RtpPacket::kDecodeAreaSamples);

    packet.decodeArea = nullptr;
    FakeDecoder unused(10);
    // Without a lent area there is nowhere to write, so decode must give up before calling the
    // decoder.
    EXPECT_EQ(packet.decode(&unused), 0u);
    EXPECT_EQ(unused.calls, 0);
}

TEST(RtpPacket, SetDecodedSamples)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    const std::int16_t samples[3] = {5, 6, 7};
    packet.setDecodedSamples(samples, 3);
    EXPECT_EQ(packet.remainingSamples, 3u);
    EXPECT_EQ(packet.readPosition[2], 7);
    // A null source clears the samples even though the count says 3.
    packet.setDecodedSamples(nullptr, 3);
    EXPECT_EQ(packet.remainingSamples, 0u);
    EXPECT_EQ(packet.readPosition, nullptr);
}

TEST(RtpPacket, TransformReplacesBytesOnlyOnSuccess)
{
    LentPacket lent;
    RtpPacket& packet = lent.packet;
    const Bytes wire{0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x42};
    ASSERT_TRUE(packet.setFromWire(wire.data(), wire.size()));
    SmartBuffer<unsigned char> out;
    FakeTransformer failing(true);
    EXPECT_FALSE(packet.transform(&failing, out));
    EXPECT_FALSE(packet.transform(nullptr, out));
    EXPECT_EQ(contentOf(packet), wire);

    FakeTransformer cipher;
    ASSERT_TRUE(packet.transform(&cipher, out));
    // The trailer's size is known only once the transformer returns, so the output is given spare
    // room: at least 13 + 32 = 45 bytes here, of which 17 are used.
    EXPECT_GE(out.capacity(), wire.size() + 32);
    const Bytes result = contentOf(packet);
    ASSERT_EQ(result.size(), wire.size() + 4);
    // The header byte is changed too, so the result no longer parses as plain RTP.
    EXPECT_EQ(result[0], 0x80 ^ 0x5a);
    EXPECT_EQ(result.back(), 0xee);

    SmartBuffer<unsigned char> frozen;
    frozen.lock();
    EXPECT_FALSE(packet.transform(&cipher, frozen)); // no room and may not grow
}

TEST(RtpPacket, ResetKeepsCapacityAndFootprintCountsIt)
{
    RtpPacket fresh;
    EXPECT_EQ(fresh.footprintBytes(), 184u);
    const Bytes wire(200, 0x80);
    Bytes valid = wire;
    valid[0] = 0x80;
    ASSERT_TRUE(fresh.setFromWire(valid.data(), valid.size()));
    // The 200 bytes take 201, as the buffer's capacity counts one spare element. The same holds
    // for samples below: 10 take 11 slots of 2 bytes each.
    EXPECT_EQ(fresh.footprintBytes(), 184u + 201u);
    fresh.setDecodedSamples(reinterpret_cast<const std::int16_t*>(valid.data()), 10);
    EXPECT_EQ(fresh.footprintBytes(), 184u + 201u + 2 * 11u);
    fresh.reset();
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(fresh.remainingSamples, 0u);
    // Same figure as before reset: the contents are gone but both buffers keep their storage for
    // the next use.
    EXPECT_EQ(fresh.footprintBytes(), 184u + 201u + 2 * 11u);

    // A locked byte buffer is left alone by assign.
    fresh.setFromWire(valid.data(), 20);
    fresh.bytes.lock();
    fresh.assign(nullptr, 0);
    EXPECT_EQ(fresh.size(), 20u);
}

TEST(BlobPacket, AssignAndFootprint)
{
    BlobPacket blob;
    EXPECT_EQ(blob.footprintBytes(), 80u);
    const Bytes data{1, 2, 3};
    blob.assign(data.data(), data.size());
    EXPECT_EQ(contentOf(blob), data);
    // 80 for the empty blob, 3 bytes of data and one spare element.
    EXPECT_EQ(blob.footprintBytes(), 84u);
    blob.reset();
    EXPECT_EQ(contentOf(blob), data); // a reused blob keeps its bytes until assigned

    blob.bytes.lock();
    // Unlike RtpPacket, whose locked bytes survive an empty assign, a blob assigned length 0 gives
    // up its storage and its lock.
    blob.assign(data.data(), 0); // frees even while locked
    EXPECT_EQ(blob.bytes.data(), nullptr);
    EXPECT_EQ(blob.bytes.capacity(), 0u);
    EXPECT_FALSE(blob.bytes.isLocked());

    // Works again because the empty assign cleared the lock, so the buffer may allocate anew.
    blob.assign(data.data(), data.size());
    SmartBuffer<unsigned char> out;
    FakeTransformer cipher;
    ASSERT_TRUE(blob.transform(&cipher, out));
    EXPECT_EQ(blob.size(), 7u);
    EXPECT_EQ(blob.data()[0], 1 ^ 0x5a);
}

} // namespace

} // namespace RtpPacketTests
