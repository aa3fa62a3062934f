// Feeds arbitrary bytes, in arbitrary read sizes, to the two ways a relay connection is read: the
// WebSocket frame parser and the framed message reader of TLS and QUIC connections. Whatever comes
// in, every message handed on is exactly its header plus the payload length it declares, every
// ping fits a pong, and the parser never holds more than its fixed buffer.
//
// Input: one selector byte (bit 0: WebSocket), one byte for the read size (1 + its value), then the
// bytes as read from the connection. A connection that ends is started again on the same reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/relay/FramedMessageReader.hpp"
#include "engine/relay/WebSocketFrameParser.hpp"

namespace {

class CheckingSink : public IRelayReadSink {
public:
    void onRelayMessage(const unsigned char* bytes, std::size_t length) override
    {
        const std::size_t declared = (std::size_t{bytes[8]} << 8) | bytes[9];
        if (length < 10 || length != 10 + declared || length > 10 + 31744 || bytes[0] != 1) {
            std::abort();
        }
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < length; ++i) {
            sum = sum + bytes[i];
        }
    }
    void onPing(const unsigned char* payload, std::size_t length) override
    {
        if (length > 125) {
            std::abort();
        }
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < length; ++i) {
            sum = sum + payload[i];
        }
    }
    void onPong(std::size_t length) override
    {
        if (length > 125) {
            std::abort();
        }
    }
    void onUnsupportedFrame(unsigned opcode, std::size_t length) override
    {
        if (opcode > 15 || (opcode >= 8 && length > 125) || length > 10 + 31744) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    static WebSocketFrameParser parser;
    static FramedMessageReader reader;
    CheckingSink sink;
    const bool webSocket = (data[0] & 1) != 0;
    const std::size_t readSize = std::size_t{data[1]} + 1;
    data += 2;
    size -= 2;
    parser.reset();
    reader.reset();
    while (size > 0) {
        if (webSocket) {
            const std::size_t n = size < readSize ? size : readSize;
            if (parser.feed(data, n, sink) != WebSocketFrameParser::Outcome::reading) {
                parser.reset();
            }
            if (parser.buffered() > WebSocketFrameParser::capacity) {
                std::abort();
            }
            data += n;
            size -= n;
        } else {
            std::size_t n = size < readSize ? size : readSize;
            n = n < reader.missing() ? n : reader.missing();
            for (std::size_t i = 0; i < n; ++i) {
                reader.readPosition()[i] = data[i];
            }
            if (reader.commit(n, sink) != FramedMessageReader::Outcome::reading) {
                reader.reset();
            }
            data += n;
            size -= n;
        }
    }
    return 0;
}
