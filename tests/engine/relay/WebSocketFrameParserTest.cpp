/*
 * Feeds hand-built server frames to the WebSocket parser and checks the events it passes to the
 * sink, the outcome and the error text. message() builds a relay message, frame() wraps it with
 * optional defects, and cases() lists inputs with what they should give. One test runs the whole
 * list in several chunk sizes, because a result must not depend on where the reads cut the stream.
 * The others check decoded content, a long run and reset().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/relay/WebSocketFrameParser.hpp"
#include "tests/engine/relay/support/RecordingReadSink.hpp"

namespace WebSocketFrameParserTests {

namespace {

using Bytes = std::vector<unsigned char>;
using Outcome = WebSocketFrameParser::Outcome;
using RelayTestSupport::RecordingReadSink;

// A relay message, header in network order.
Bytes message(std::uint16_t op, const Bytes& payload, std::uint8_t version = 1, int declared = -1)
{
    // A negative declared length means the payload's true size. Any other value goes into the
    // header as it is, which is how a message is made to disagree with its own frame.
    const unsigned length = declared < 0 ? static_cast<unsigned>(payload.size()) : static_cast<unsigned>(declared);
    Bytes out = {version, 0, static_cast<unsigned char>(op >> 8),     static_cast<unsigned char>(op),    0, 0,
                 0,       7, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct FrameOptions {
    bool fin = true;
    unsigned rsv = 0;
    bool masked = false;
    // The declared length when it is not the payload's (only the header is then sent).
    std::uint64_t declared = ~std::uint64_t{0};
};

// A server frame: binary payloads complemented as the relay sends them.
Bytes frame(unsigned opcode, Bytes payload, const FrameOptions& options = {})
{
    // Binary payloads alone are complemented; pings and text go in as given. This happens before
    // masking, so the parser has to undo both for a masked binary frame.
    if (opcode == 2) {
        for (unsigned char& b : payload) {
            b = static_cast<unsigned char>(~b);
        }
    }
    // All ones marks "not set", so that 0 and other small values remain usable as declared
    // lengths.
    const std::uint64_t length = options.declared != ~std::uint64_t{0} ? options.declared : payload.size();
    // The three RSV bits sit between FIN and opcode: rsv = 4 with opcode 2 gives 0x80 | 0x40 |
    // 0x02 = 0xC2.
    Bytes out = {static_cast<unsigned char>((options.fin ? 0x80 : 0) | (options.rsv << 4) | opcode)};
    const unsigned char maskBit = options.masked ? 0x80 : 0;
    // The shortest form that fits is used: a 10-byte message has its length in the second byte,
    // one of 184 bytes gets 126 followed by 00 B8, and anything above 65535 gets eight bytes,
    // highest first.
    if (length <= 125) {
        out.push_back(static_cast<unsigned char>(maskBit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<unsigned char>(maskBit | 126));
        out.push_back(static_cast<unsigned char>(length >> 8));
        out.push_back(static_cast<unsigned char>(length));
    } else {
        out.push_back(static_cast<unsigned char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<unsigned char>(length >> shift));
        }
    }
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (options.masked) {
        out.insert(out.end(), key, key + 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] ^= key[i % 4];
        }
    }
    // With a declared length the payload is left out, so a parser that waited for it would go on
    // reading instead of reporting the error the case expects.
    if (options.declared == ~std::uint64_t{0}) {
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

// Puts frames back to back, so one input can hold several.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The error text is empty for inputs that keep reading and also for a close, which ends the stream
// without being an error.
struct Case {
    const char* name;
    Bytes input;
    Outcome outcome;
    std::vector<std::string> events;
    std::string error;
};

std::vector<Case> cases()
{
    // Sizes in the expected events include the 10-byte header: no payload gives "message 10", 174
    // bytes give 184, and 31744, the largest payload, gives 31754.
    const Bytes hello = message(19, {});
    const Bytes media = message(9, Bytes(174, 0xA5));
    const Bytes largest = message(9, Bytes(31744, 0x11));
    return {
        {"complemented header of op 19 is one 10-byte message", frame(2, hello), Outcome::reading, {"message 10"}, ""},
        {"two frames in order", frame(2, media) + frame(2, hello), Outcome::reading, {"message 184", "message 10"}, ""},
        {"the largest message", frame(2, largest), Outcome::reading, {"message 31754"}, ""},
        {"a masked server frame is accepted", frame(2, media, {.masked = true}), Outcome::reading, {"message 184"}, ""},
        {"the FIN bit of a binary frame is not looked at",
         frame(2, hello, {.fin = false}),
         Outcome::reading,
         {"message 10"},
         ""},
        {"pings with and without payload, a pong",
         frame(9, {1, 2, 3, 4, 5}) + frame(9, {}) + frame(10, {9}),
         Outcome::reading,
         {"ping 5", "ping 0", "pong 1"},
         ""},
        {"a text frame is dropped and reading goes on",
         frame(1, {'h', 'i'}) + frame(2, hello),
         Outcome::reading,
         {"unsupported 0x1 2", "message 10"},
         ""},
        {"reserved opcodes are dropped",
         frame(3, {}) + frame(0xB, {1}) + frame(0, {}),
         Outcome::reading,
         {"unsupported 0x3 0", "unsupported 0xB 1", "unsupported 0x0 0"},
         ""},
        {"close ends, and nothing after it is handed on",
         frame(8, {3, 0xE8}) + frame(2, hello),
         Outcome::closed,
         {},
         ""},
        {"RSV bits", frame(2, hello, {.rsv = 4}), Outcome::protocolError, {}, "WebSocket frame has non-zero RSV bits"},
        {"a fragmented ping",
         frame(9, {1}, {.fin = false}),
         Outcome::protocolError,
         {},
         "fragmented WebSocket control frame (opcode 0x9)"},
        {"a 126-byte ping, judged on its header",
         frame(9, {}, {.declared = 126}),
         Outcome::protocolError,
         {},
         "WebSocket control frame payload length 126 exceeds 125"},
        {"a frame declaring 2^40 bytes, judged on its header",
         frame(2, {}, {.declared = std::uint64_t{1} << 40}),
         Outcome::invalidMessage,
         {},
         "WebSocket frame payload length 1099511627776 exceeds 31754"},
        {"a text frame one byte over a message",
         frame(1, {}, {.declared = 31755}),
         Outcome::invalidMessage,
         {},
         "WebSocket frame payload length 31755 exceeds 31754"},
        {"a 5-byte binary frame",
         frame(2, {1, 2, 3, 4, 5}),
         Outcome::invalidMessage,
         {},
         "WebSocket binary frame of 5 bytes is shorter than a 10-byte header"},
        {"a binary frame shorter than its message",
         frame(2, message(9, {1, 2, 3}, 1, 4)),
         Outcome::invalidMessage,
         {},
         "WebSocket binary frame of 13 bytes carries a message of 10 + 4 bytes"},
        {"a binary frame longer than its message",
         frame(2, message(9, {1, 2, 3}, 1, 2)),
         Outcome::invalidMessage,
         {},
         "WebSocket binary frame of 13 bytes carries a message of 10 + 2 bytes"},
        {"protocol version 2", frame(2, message(19, {}, 2)), Outcome::invalidMessage, {}, "invalid protocol version"},
        {"payload length 31745",
         frame(2, message(19, {}, 1, 31745)),
         Outcome::invalidMessage,
         {},
         "invalid payload size"},
    };
}

TEST(WebSocketFrameParser, FramesGiveTheirEventsWhateverTheChunking)
{
    for (const Case& c : cases()) {
        // Chunks of 1 cut inside each header and length field, while a chunk of the full input
        // puts several frames into one call.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1024}, c.input.size()}) {
            WebSocketFrameParser parser;
            RecordingReadSink sink;
            Outcome outcome = Outcome::reading;
            // Feeding ends with the first outcome other than reading. In the close case the
            // full-size chunk still brings the following frame along in the same call, and it must
            // give no event.
            for (std::size_t at = 0; at < c.input.size() && outcome == Outcome::reading; at += chunk) {
                const std::size_t n = std::min(chunk, c.input.size() - at);
                outcome = parser.feed(c.input.data() + at, n, sink);
            }
            EXPECT_EQ(outcome, c.outcome) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(sink.events, c.events) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(parser.error(), c.error) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(WebSocketFrameParser, MessagesArriveDecodedAndPingPayloadsUnmasked)
{
    WebSocketFrameParser parser;
    RecordingReadSink sink;
    // The payload mixes 0x00, 0xFF and values between, so a missing complement or a wrong mask
    // offset changes the result.
    const Bytes media = message(9, {0, 9, 0x80, 0x08, 0xFF, 0x00});
    const Bytes masked = frame(2, media, {.masked = true});
    ASSERT_EQ(parser.feed(masked.data(), masked.size(), sink), Outcome::reading);
    const Bytes ping = frame(9, {'a', 'b', 'c', 'd', 'e'}, {.masked = true});
    ASSERT_EQ(parser.feed(ping.data(), ping.size(), sink), Outcome::reading);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0], media);
    ASSERT_EQ(sink.pings.size(), 1u);
    EXPECT_EQ(sink.pings[0], (Bytes{'a', 'b', 'c', 'd', 'e'}));
    // Whole frames leave nothing behind in the buffer.
    EXPECT_EQ(parser.buffered(), 0u);
}

TEST(WebSocketFrameParser, AnEndlessRunOfLargestFramesNeverOutgrowsTheBuffer)
{
    WebSocketFrameParser parser;
    RecordingReadSink sink;
    // Odd read sizes leave a frame cut at every position over the run.
    const Bytes stream = frame(2, message(9, Bytes(31744, 0x11))) + frame(2, message(9, Bytes(1000, 0x22)));
    std::size_t fed = 0;
    for (int round = 0; round < 40; ++round) {
        // The two frames take 31758 and 1014 bytes, 32772 together: 32 reads of 1023 bytes and a
        // last one of 36. The end of the large frame and the start of the small one therefore
        // share a read.
        for (std::size_t at = 0; at < stream.size(); at += 1023) {
            const std::size_t n = std::min<std::size_t>(1023, stream.size() - at);
            ASSERT_EQ(parser.feed(stream.data() + at, n, sink), Outcome::reading);
            fed += n;
        }
    }
    // Two messages in each of 40 rounds. A parser that did not free the space of finished frames
    // would have to hold over 1.3 million bytes by now.
    EXPECT_EQ(sink.messages.size(), 80u);
    EXPECT_EQ(parser.buffered(), 0u);
    EXPECT_EQ(fed, 40 * stream.size());
}

TEST(WebSocketFrameParser, ResetForgetsAHalfFrame)
{
    WebSocketFrameParser parser;
    RecordingReadSink sink;
    const Bytes whole = frame(2, message(19, {}));
    // The frame has 12 bytes, so 5 of them are the two header bytes and three of the message.
    ASSERT_EQ(parser.feed(whole.data(), 5, sink), Outcome::reading);
    EXPECT_EQ(parser.buffered(), 5u);
    // Without this the parser would still want 7 bytes and would take them from the start of the
    // next frame, giving a garbled message instead of "message 10".
    parser.reset();
    ASSERT_EQ(parser.feed(whole.data(), whole.size(), sink), Outcome::reading);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"message 10"}));
}

} // namespace

} // namespace WebSocketFrameParserTests
