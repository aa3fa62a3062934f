/*
 * Feeds byte streams to FramedMessageReader and checks which messages reach the sink, in what
 * order, and when reading stops with an error. Bytes go in either through feed, in chunks of any
 * size, or through the missing, readPosition and commit cycle, where the caller fills the reader's
 * own buffer. Both must cut the stream at the same message boundaries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/relay/FramedMessageReader.hpp"
#include "tests/engine/relay/support/RecordingReadSink.hpp"

namespace FramedMessageReaderTests {

namespace {

using Bytes = std::vector<unsigned char>;
using Outcome = FramedMessageReader::Outcome;
using RelayTestSupport::RecordingReadSink;

// Ten header bytes, with op and payload length high byte first, then the payload. A non-negative
// declared value replaces the length in the header only, so a case can claim 31745 bytes without
// supplying them.
Bytes message(std::uint16_t op, std::size_t payload, std::uint8_t version = 1, int declared = -1)
{
    const unsigned length = declared < 0 ? static_cast<unsigned>(payload) : static_cast<unsigned>(declared);
    Bytes out = {version, 0, static_cast<unsigned char>(op >> 8),     static_cast<unsigned char>(op),    0, 0,
                 0,       7, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    for (std::size_t i = 0; i < payload; ++i) {
        out.push_back(static_cast<unsigned char>(i));
    }
    return out;
}

Bytes firstBytes(Bytes bytes, std::size_t count)
{
    bytes.resize(count);
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each event text holds the whole message size, header included: a payload of 174 gives "message
// 184". The received flag turns true once a valid header is complete, even if its payload is still
// short.
struct Case {
    const char* name;
    Bytes input;
    Outcome outcome;
    std::vector<std::string> events;
    std::string error;
    bool received;
};

TEST(FramedMessageReader, MessagesAreCutOutWhateverTheChunking)
{
    const Case cases[] = {
        {"two messages in one read come as two in order",
         message(9, 174) + message(19, 0),
         Outcome::reading,
         {"message 184", "message 10"},
         "",
         true},
        {"a message without payload is whole with its header",
         message(19, 0),
         Outcome::reading,
         {"message 10"},
         "",
         true},
        {"the largest message", message(9, 31744), Outcome::reading, {"message 31754"}, "", true},
        {"half a message waits", firstBytes(message(9, 100), 60), Outcome::reading, {}, "", true},
        {"a header cut short waits, and is no message yet", Bytes{1, 0, 0, 9}, Outcome::reading, {}, "", false},
        {"payload length 31745", message(19, 0, 1, 31745), Outcome::invalidMessage, {}, "invalid payload size", false},
        {"protocol version 2 after a good message",
         message(19, 0) + message(19, 0, 2),
         Outcome::invalidMessage,
         {"message 10"},
         "invalid protocol version",
         true},
    };
    for (const Case& c : cases) {
        // One byte at a time splits every field, 3 does not divide the ten-byte header, and 4096
        // puts several small messages into one read while the largest message still needs eight.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            FramedMessageReader reader;
            RecordingReadSink sink;
            Outcome outcome = Outcome::reading;
            // Feeding stops at the first outcome other than reading, so the error checked below is
            // the one that ended the stream.
            for (std::size_t at = 0; at < c.input.size() && outcome == Outcome::reading; at += chunk) {
                outcome = reader.feed(c.input.data() + at, std::min(chunk, c.input.size() - at), sink);
            }
            EXPECT_EQ(outcome, c.outcome) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(sink.events, c.events) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(reader.error(), c.error) << c.name;
            EXPECT_EQ(reader.messageReceived(), c.received) << c.name;
        }
    }
}

TEST(FramedMessageReader, EachReadAsksForExactlyTheMissingBytes)
{
    FramedMessageReader reader;
    RecordingReadSink sink;
    const Bytes input = message(9, 20) + message(19, 0);
    std::vector<std::size_t> asked;
    std::size_t at = 0;
    while (at < input.size()) {
        asked.push_back(reader.missing());
        // Reads come back short: 4 bytes at most.
        const std::size_t n = std::min<std::size_t>({reader.missing(), 4, input.size() - at});
        // The write position moves with every commit, so it is fetched anew for each read.
        std::copy(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n),
                  reader.readPosition());
        ASSERT_EQ(reader.commit(n, sink), Outcome::reading);
        at += n;
    }
    // The header counts down 10, 6, 2, then the payload 20 to 4 in steps of 4. The second message
    // has no payload, so only its header is asked for.
    EXPECT_EQ(asked, (std::vector<std::size_t>{10, 6, 2, 20, 16, 12, 8, 4, 10, 6, 2}));
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0], message(9, 20));
    EXPECT_EQ(sink.messages[1], message(19, 0));
    EXPECT_EQ(reader.missing(), 10u);
}

TEST(FramedMessageReader, ResetStartsANewConnection)
{
    FramedMessageReader reader;
    RecordingReadSink sink;
    const Bytes input = message(9, 20);
    // Ten header bytes and five of payload: the header counts as received, but no message is
    // delivered yet.
    ASSERT_EQ(reader.feed(input.data(), 15, sink), Outcome::reading);
    EXPECT_TRUE(reader.messageReceived());
    reader.reset();
    EXPECT_FALSE(reader.messageReceived());
    EXPECT_EQ(reader.missing(), 10u);
    // Without the reset, these bytes would be taken as the remaining 15 payload bytes of the old
    // message.
    ASSERT_EQ(reader.feed(input.data(), input.size(), sink), Outcome::reading);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"message 30"}));
}

} // namespace

} // namespace FramedMessageReaderTests
