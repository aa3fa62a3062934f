/*
 * Checks how relay messages are built, validated and read, byte by byte. Outbound messages take
 * their buffers from a real pool and go to a queue that copies what it is handed, so a test can
 * compare the size returned by send with the bytes captured. Inbound tests write a host-order
 * header and a payload into a pool buffer, parse it, read values and then release it. The claimed
 * length is set apart from the real one, which lets the tests probe both sides of each bound. The
 * fixture swaps the global logger for a capturing one while a test runs, so refusals can be
 * counted as error entries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/relay/IReferencedBufferQueue.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace ProtocolUtilsTests {

namespace {

using Bytes = std::vector<unsigned char>;

// Keeps a copy of every buffer it is offered, as the writer would send it.
class CopyingQueue : public IReferencedBufferQueue {
public:
    void enqueue(ReferencedBuffer* buffer) override
    {
        // The bytes are copied during the call, so later checks on sent do not depend on how long
        // the pool buffer lives or what it holds next.
        sent.emplace_back(buffer->data(), buffer->data() + buffer->size());
    }
    bool isQueueEmpty() override { return true; }
    std::vector<Bytes> sent;
};

// The message is taken by value because toNetworkOrder rewrites the header in place; the captured
// bytes in the queue keep their order and can be compared again. The argument must hold at least a
// whole header.
Bytes onTheWire(Bytes message)
{
    ProtocolUtils::MessageHeader::toNetworkOrder(message.data());
    return message;
}

// n must not exceed the size of bytes, or the end iterator would lie outside the vector.
Bytes head(const Bytes& bytes, std::size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// A received message: the header in host order, then the payload (the claimed length may lie).
ReferencedBuffer* received(BufferPool& pool, std::uint16_t claimedLength, const std::string& payload)
{
    // The header is written over the first headerSize bytes and the payload is appended behind it.
    // claimedLength goes in without being compared to payload.size(), and the caller has to
    // release the returned buffer.
    Bytes bytes(ProtocolUtils::headerSize);
    ProtocolUtils::MessageHeader header;
    header.op = 2;
    header.payloadLength = claimedLength;
    header.write(bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return pool.get(bytes.data(), bytes.size());
}

class ProtocolUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old logger must be fetched before it is replaced. The new one is a member of the
        // fixture, so TearDown has to put the old one back before log is destroyed.
        previous = getLogger();
        setLogger(&log);
    }
    void TearDown() override { setLogger(previous); }

    CapturingLogger log;
    ILogger* previous = nullptr;
    BufferPool pool;
    CopyingQueue queue;
};

TEST_F(ProtocolUtilsTest, MessagesLeaveWithTheExactBytes)
{
    ProtocolUtils::OutboundMessage enable(&pool, &queue, ProtocolUtils::Op::enableUdpStreaming);
    // With no payload the message is just the ten header bytes, and the length field stays zero.
    EXPECT_EQ(enable.send(0), 10u);
    ASSERT_EQ(queue.sent.size(), 1u);
    EXPECT_EQ(onTheWire(queue.sent[0]), (Bytes{0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // Stream data: the header little-endian as built (how the UDP side path sends it), big-endian
    // once the writer has turned it; the token is big-endian either way.
    const Bytes packet(100, 0xAB);
    ProtocolUtils::OutboundMessage data(&pool, &queue, ProtocolUtils::Op::forwardStreamMessage);
    // 10 header bytes, 2 token bytes and 100 data bytes make 112. The header's length field counts
    // token and data, 102 or 0x66.
    EXPECT_EQ(data.send(0, packet.data(), packet.size(), 7), 112u);
    ASSERT_EQ(queue.sent.size(), 2u);
    const Bytes datagram = queue.sent[1];
    // Bytes 8 and 9 hold the length with its low byte first, 0x66 0x00, while the token in bytes
    // 10 and 11 is already 0x00 0x07. Turning the header must therefore leave the token alone.
    EXPECT_EQ(head(datagram, 12), (Bytes{0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x07}));
    EXPECT_EQ(Bytes(datagram.begin() + 12, datagram.end()), packet);
    EXPECT_EQ(head(onTheWire(datagram), 12),
              (Bytes{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x00, 0x07}));

    ProtocolUtils::OutboundMessage hello(&pool, &queue, ProtocolUtils::Op::hello);
    hello.set("capabilities", ProtocolUtils::helloPayload()["capabilities"]);
    // The JSON text is 150 bytes long, 0x96 in the length field, and the header adds 10.
    EXPECT_EQ(hello.send(0), 160u);
    ASSERT_EQ(queue.sent.size(), 3u);
    const Bytes wire = onTheWire(queue.sent[2]);
    EXPECT_EQ(head(wire, 10), (Bytes{0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96}));
    EXPECT_EQ(std::string(wire.begin() + 10, wire.end()),
              "{\"capabilities\":[\"udpStreaming\",\"sharedKeyAes256FullIv\",\"sharedKeyAes256IdxIv\","
              "\"sharedKeyChaCha20FullIv\",\"sharedKeyChaCha20IdxIv\",\"noMessageSigning\"]}");

    // A transaction id travels in its four bytes; non-ASCII text as UTF-8, not escaped.
    ProtocolUtils::OutboundMessage request(&pool, &queue, ProtocolUtils::Op::unregisterStreamRequest);
    // These two bytes are one character in UTF-8. The length counts bytes, so {"streamId":"..."}
    // comes to 15 + 2 = 17, or 0x11, and 27 with the header.
    request.set("streamId", "\xC3\xA9");
    EXPECT_EQ(request.send(0x01020304), 27u);
    EXPECT_EQ(onTheWire(queue.sent[3]),
              (Bytes{0x01, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x00, 0x11, '{',  '"', 's', 't',
                     'r',  'e',  'a',  'm',  'I',  'd',  '"',  ':',  '"',  0xC3, 0xA9, '"', '}'}));
}

TEST_F(ProtocolUtilsTest, SendRefusesWhatCannotBeSentAndQueuesNothing)
{
    // As long as the largest payload, so even the longest streamBytes below, one less than that,
    // reads inside the vector.
    const Bytes big(ProtocolUtils::maxPayloadLength, 0x01);
    struct Case {
        const char* name;
        std::size_t streamBytes; // with token 7; 0: a JSON text member of jsonLength characters
        std::size_t jsonLength;
        std::size_t expected;
    };
    // {"k":"..."} adds 8 characters around the text.
    const Case cases[] = {
        {"stream data at the limit", ProtocolUtils::maxPayloadLength - 2, 0, 10 + ProtocolUtils::maxPayloadLength},
        {"stream data one over", ProtocolUtils::maxPayloadLength - 1, 0, 0},
        {"JSON at the limit", 0, ProtocolUtils::maxPayloadLength - 8, 10 + ProtocolUtils::maxPayloadLength},
        {"JSON one over", 0, ProtocolUtils::maxPayloadLength - 7, 0},
    };
    // The token takes two payload bytes, so maxPayloadLength - 2 data bytes fill the payload
    // exactly and one more is refused. For JSON the same edge lies at maxPayloadLength - 8
    // characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case, so the size afterwards tells whether this one message was queued.
        queue.sent.clear();
        ProtocolUtils::OutboundMessage message(&pool, &queue, 1);
        std::size_t result = 0;
        if (c.streamBytes != 0) {
            result = message.send(0, big.data(), c.streamBytes, 7);
        } else {
            message.set("k", std::string(c.jsonLength, 'x'));
            result = message.send(0);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(queue.sent.size(), c.expected != 0 ? 1u : 0u);
    }
    // The two cases over the limit account for these entries. The log is not cleared, so the count
    // of 3 further down means one new error.
    EXPECT_EQ(log.texts(ILogger::levelError, "ProtocolUtils").size(), 2u);

    queue.sent.clear();
    ProtocolUtils::OutboundMessage invalidText(&pool, &queue, 1);
    // 0xFF and 0xFE never occur in UTF-8. set takes the text without complaint, and the refusal
    // comes from send, which returns 0.
    invalidText.set("streamId", std::string("\xFF\xFE"));
    EXPECT_EQ(invalidText.send(0), 0u);
    EXPECT_EQ(log.texts(ILogger::levelError, "ProtocolUtils").size(), 3u);

    // With one active buffer allowed and that one held here, send finds no buffer for its message
    // and returns 0. The buffer is released after the checks, since giving it back earlier would
    // free the slot.
    pool.setMaxActiveObjects(1);
    ReferencedBuffer* held = pool.get(nullptr, 1);
    ProtocolUtils::OutboundMessage refused(&pool, &queue, ProtocolUtils::Op::disableUdpStreaming);
    EXPECT_EQ(refused.send(0), 0u);
    EXPECT_TRUE(queue.sent.empty());
    held->release();
}

TEST_F(ProtocolUtilsTest, ValidateChecksVersionThenSizeAndNeverReadsPastTheBytes)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t length; // what the caller says it holds
        bool valid;
        const char* error;
        bool validDatagram;
        const char* datagramError;
    };
    // 0x7C00 is 31744, the largest length accepted; overLimit differs in its last byte and claims
    // one more.
    const Bytes limit = {0x01, 0xFF, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x00}; // 31744, flags ignored
    const Bytes overLimit = {0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x01};
    // Wrong in both version and length, so the error text reveals which check runs first.
    const Bytes version2 = {0x02, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x01};
    // Claims three payload bytes but holds four. Cut to 14, 13 and 12 bytes it has one to spare,
    // fits exactly (10 + 3), or is one short.
    const Bytes claimsThree = {0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 'd'};
    // validate judges the header alone, so a claim of 31744 passes with just ten bytes held.
    // validateDatagram also requires the claimed payload to be present, and refuses the same
    // bytes.
    const Case cases[] = {
        {"31744 bytes claimed", limit, 10, true, "", false, "payload shorter than its header claims"},
        {"31745 bytes claimed", overLimit, 10, false, "invalid payload size", false, "invalid payload size"},
        {"version 2 first", version2, 10, false, "invalid protocol version", false, "invalid protocol version"},
        {"empty", {}, 0, false, "message shorter than its header", false, "message shorter than its header"},
        {"nine bytes", limit, 9, false, "message shorter than its header", false, "message shorter than its header"},
        {"payload held, one more byte", claimsThree, 14, true, "", true, ""},
        {"payload held exactly", claimsThree, 13, true, "", true, ""},
        {"payload cut short", claimsThree, 12, true, "", false, "payload shorter than its header claims"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the given length, so reading past it is caught by the sanitizer.
        const Bytes held(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
        std::string error;
        EXPECT_EQ(ProtocolUtils::MessageHeader::validate(held.data(), held.size(), error), c.valid);
        EXPECT_EQ(error, c.error);
        // Without this, text left by validate could satisfy the second comparison even if
        // validateDatagram set no error.
        error.clear();
        EXPECT_EQ(ProtocolUtils::MessageHeader::validateDatagram(held.data(), held.size(), error), c.validDatagram);
        EXPECT_EQ(error, c.datagramError);
    }
}

TEST_F(ProtocolUtilsTest, ReceivedHeaderTurnsToHostOrder)
{
    Bytes bytes = {0x01, 0x05, 0x00, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x00, 0x22};
    // read takes the fields in host order, so the turn has to come first. Version and flags are
    // single bytes and keep their values, while 0x00 0x0B becomes 11.
    ProtocolUtils::MessageHeader::toHostOrder(bytes.data());
    const ProtocolUtils::MessageHeader header = ProtocolUtils::MessageHeader::read(bytes.data());
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.flags, 5);
    EXPECT_EQ(header.op, 11);
    EXPECT_EQ(header.transactionId, 0x01020304u);
    EXPECT_EQ(header.payloadLength, 0x22);
}

TEST_F(ProtocolUtilsTest, ParseTakesExactlyTheClaimedPayload)
{
    struct Case {
        const char* name;
        std::uint16_t claimed;
        std::string payload;
        bool parses;
    };
    // {"result":1} is 12 characters long, so a claim of 12 hides the trailing garbage, 13 exceeds
    // what is held, and 6 leaves {"resu. In the nested case the claim equals the 64000 bytes held
    // and the brackets balance, so it is the depth that makes it fail.
    const Case cases[] = {
        {"empty payload", 0, "", false},
        {"whole object", 12, "{\"result\":1}", true},
        {"trailing bytes after the claim ignored", 12, "{\"result\":1}garbage", true},
        {"claims more than held", 13, "{\"result\":1}", false},
        {"claims part of the object", 6, "{\"result\":1}", false},
        {"not JSON", 3, "{{{", false},
        {"nested past the limit", 64000, std::string(32000, '[') + std::string(32000, ']'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferencedBuffer* buffer = received(pool, c.claimed, c.payload);
        ProtocolUtils::InboundMessage message(buffer);
        EXPECT_EQ(message.parse(), c.parses);
        std::uint16_t result = 0;
        // Readers may be called after a failed parse and then return false. One flag serves both
        // checks because each text that parses contains "result".
        EXPECT_EQ(message.getU16("result", result), c.parses);
        buffer->release();
    }
    // A buffer shorter than a header has no header to read.
    ReferencedBuffer* stub = pool.get("\x01\x00\x02", 3);
    ProtocolUtils::InboundMessage cut(stub);
    ProtocolUtils::MessageHeader header;
    EXPECT_FALSE(cut.header(header));
    EXPECT_FALSE(cut.parse());
    stub->release();
}

TEST_F(ProtocolUtilsTest, ReadersCutNumbersToTheirLowBits)
{
    const std::string text = "{\"big\":70000,\"huge\":1e300,\"yes\":true,\"minus\":-1,\"frac\":-1.75,"
                             "\"over32\":4294967297,\"text\":\"7\",\"null\":null,\"max\":18446744073709551615}";
    ReferencedBuffer* buffer = received(pool, static_cast<std::uint16_t>(text.size()), text);
    ProtocolUtils::InboundMessage message(buffer);
    ASSERT_TRUE(message.parse());

    struct Case {
        const char* key;
        bool u16;
        std::uint16_t u16Value;
        bool i32;
        std::int32_t i32Value;
        bool u64;
        std::uint64_t u64Value;
    };
    // 70000 - 65536 leaves 4464, and 4294967297 is 2^32 + 1, so its low 16 or 32 bits are 1. 1e300
    // is a multiple of 2^64, which leaves 0. -1.75 first loses its fraction, then wraps like -1 to
    // 65535 or UINT64_MAX. true counts as 1 for getU16 and getInt, but getU64 refuses it.
    const Case cases[] = {
        {"big", true, 4464, true, 70000, true, 70000},
        {"huge", true, 0, true, 0, true, 0},
        {"yes", true, 1, true, 1, false, 99},
        {"minus", true, 65535, true, -1, true, UINT64_MAX},
        {"frac", true, 65535, true, -1, true, UINT64_MAX},
        {"over32", true, 1, true, 1, true, 4294967297ull},
        {"max", true, 65535, true, -1, true, UINT64_MAX},
        {"text", false, 99, false, 99, false, 99},
        {"null", false, 99, false, 99, false, 99},
        {"missing", false, 99, false, 99, false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Set to 99 before each read, so rows that expect false and 99 show that a refused read
        // leaves the caller's variable untouched.
        std::uint16_t u16 = 99;
        std::int32_t i32 = 99;
        std::uint64_t u64 = 99;
        EXPECT_EQ(message.getU16(c.key, u16), c.u16);
        EXPECT_EQ(u16, c.u16Value);
        EXPECT_EQ(message.getInt(c.key, i32), c.i32);
        EXPECT_EQ(i32, c.i32Value);
        EXPECT_EQ(message.getU64(c.key, u64), c.u64);
        EXPECT_EQ(u64, c.u64Value);
    }
    std::string text7 = "unchanged";
    EXPECT_TRUE(message.getString("text", text7));
    EXPECT_EQ(text7, "7");
    // Numbers are not turned into text: the read is refused and the string keeps its old value.
    std::string number = "unchanged";
    EXPECT_FALSE(message.getString("big", number));
    EXPECT_EQ(number, "unchanged");
    buffer->release();
}

TEST_F(ProtocolUtilsTest, StreamDataStaysWithinTheBuffer)
{
    struct Case {
        const char* name;
        std::uint16_t claimed;
        std::string payload;
        bool ok;
        std::size_t length;
    };
    // The literals are split after \x07 because a, b and c are hex digits and would be swallowed
    // by the escape. The explicit lengths keep the leading zero byte. A claim of 5 is the token's
    // 2 bytes plus 3 of data, and a bare token is valid with length 0.
    const Case cases[] = {
        {"token and bytes", 5,
         std::string("\x00\x07"
                     "abc",
                     5),
         true, 3},
        {"token alone", 2, std::string("\x00\x07", 2), true, 0},
        {"one byte", 1, "\x07", false, 0},
        {"claims more than held", 6,
         std::string("\x00\x07"
                     "abc",
                     5),
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferencedBuffer* buffer = received(pool, c.claimed, c.payload);
        ProtocolUtils::InboundMessage message(buffer);
        std::uint16_t token = 0;
        const unsigned char* bytes = nullptr;
        // Starts at a value no case expects, so the zero for a bare token must have been written
        // by streamData.
        std::size_t length = 99;
        EXPECT_EQ(message.streamData(token, bytes, length), c.ok);
        if (c.ok) {
            EXPECT_EQ(token, 7);
            EXPECT_EQ(length, c.length);
            // The pointer leads into the buffer itself, after 10 header and 2 token bytes, so it
            // must not be used once the buffer is released.
            EXPECT_EQ(bytes, buffer->data() + 12);
        }
        buffer->release();
    }
}

} // namespace

} // namespace ProtocolUtilsTests
