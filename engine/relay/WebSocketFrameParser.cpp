/*
 * Collects the bytes of a connection in one fixed buffer and takes complete frames out of it in
 * place. Bytes arrive at end, either read straight to readPosition and announced with commit, or
 * copied in by feed; parse then walks from start, frame by frame, and calls the sink for each. The
 * payload pointer a sink receives points into that buffer, so it holds only during the call: later
 * reads and moves overwrite it.
 */
#include "engine/relay/WebSocketFrameParser.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/relay/ProtocolUtils.hpp"

namespace {

constexpr unsigned opcodeBinary = 0x2;
constexpr unsigned opcodeClose = 0x8;
constexpr unsigned opcodePing = 0x9;
constexpr unsigned opcodePong = 0xA;

} // namespace

WebSocketFrameParser::WebSocketFrameParser() : buffer(new unsigned char[capacity]) {}

void WebSocketFrameParser::reset()
{
    start = 0;
    end = 0;
    errorText.clear();
}

WebSocketFrameParser::Outcome WebSocketFrameParser::feed(const unsigned char* bytes, std::size_t n,
                                                         IRelayReadSink& sink)
{
    while (n > 0) {
        // Input of any length passes through, since each commit makes room for the next chunk.
        // When a chunk ends the connection, the bytes after it are dropped.
        const std::size_t chunk = n < readSize ? n : readSize;
        std::memcpy(readPosition(), bytes, chunk);
        const Outcome outcome = commit(chunk, sink);
        if (outcome != Outcome::reading) {
            return outcome;
        }
        bytes += chunk;
        n -= chunk;
    }
    return Outcome::reading;
}

WebSocketFrameParser::Outcome WebSocketFrameParser::commit(std::size_t n, IRelayReadSink& sink)
{
    end += n < readSize ? n : readSize;
    const Outcome outcome = parse(sink);
    if (outcome != Outcome::reading) {
        return outcome;
    }
    // What is left is less than one frame, so moving it to the front always leaves room for a read.
    if (start == end) {
        start = end = 0;
    } else if (capacity - end < readSize) {
        // Only done when less than a read's room is left, which saves moving bytes on every
        // commit. The longest incomplete frame is 14 + 31754 - 1 = 31767 bytes, and 32792 - 31767
        // leaves 1025, enough for a read of 1024.
        std::memmove(buffer.get(), buffer.get() + start, end - start);
        end -= start;
        start = 0;
    }
    return Outcome::reading;
}

WebSocketFrameParser::Outcome WebSocketFrameParser::fail(Outcome outcome, const char* format, ...)
{
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    errorText = text;
    return outcome;
}

WebSocketFrameParser::Outcome WebSocketFrameParser::parse(IRelayReadSink& sink)
{
    for (;;) {
        unsigned char* frame = buffer.get() + start;
        const std::size_t available = end - start;
        if (available < 2) {
            return Outcome::reading;
        }
        const bool fin = (frame[0] & 0x80) != 0;
        const unsigned rsv = frame[0] & 0x70;
        const unsigned opcode = frame[0] & 0x0F;
        const bool masked = (frame[1] & 0x80) != 0;
        const unsigned code = frame[1] & 0x7F;
        // The 7-bit code is the length itself up to 125; 126 and 127 announce a 2-byte or 8-byte
        // big-endian length instead. The bytes 82 7E 01 00 give opcode 2, code 126, a header of 4
        // and a length of 1 * 256 + 0 = 256.
        std::size_t header = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0);
        if (available < header) {
            return Outcome::reading;
        }
        std::uint64_t length = code;
        if (code == 126) {
            length = (std::uint64_t{frame[2]} << 8) | frame[3];
        } else if (code == 127) {
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) {
                length = (length << 8) | frame[i];
            }
        }
        const unsigned char* mask = frame + header;
        header += masked ? 4 : 0;
        if (available < header) {
            return Outcome::reading;
        }

        // Judged on the header alone, before a byte of the payload is waited for.
        if (rsv != 0) {
            return fail(Outcome::protocolError, "WebSocket frame has non-zero RSV bits");
        }
        const bool control = opcode >= 8;
        if (control && !fin) {
            return fail(Outcome::protocolError, "fragmented WebSocket control frame (opcode 0x%X)", opcode);
        }
        if (control && length > maxControlPayload) {
            return fail(Outcome::protocolError, "WebSocket control frame payload length %llu exceeds 125",
                        static_cast<unsigned long long>(length));
        }
        // This bound also keeps the later cast to size_t lossless and makes sure that a whole
        // frame fits the buffer.
        if (!control && length > maxDataPayload) {
            return fail(Outcome::invalidMessage, "WebSocket frame payload length %llu exceeds %zu",
                        static_cast<unsigned long long>(length), maxDataPayload);
        }
        // available is at least header here, so the subtraction cannot wrap. start has not moved,
        // so the next commit reads the same header again; unmasking has to wait until the frame is
        // whole, because a second XOR would undo the first.
        if (available - header < length) {
            return Outcome::reading;
        }

        unsigned char* payload = frame + header;
        const std::size_t size = static_cast<std::size_t>(length);
        if (masked) {
            for (std::size_t i = 0; i < size; ++i) {
                payload[i] ^= mask[i % 4];
            }
        }
        start += header + size;

        switch (opcode) {
        case opcodeBinary: {
            for (std::size_t i = 0; i < size; ++i) {
                payload[i] = static_cast<unsigned char>(~payload[i]);
            }
            // Checked before validate and before bytes 8 and 9 are read, which a shorter frame
            // would not have.
            if (size < ProtocolUtils::headerSize) {
                return fail(Outcome::invalidMessage,
                            "WebSocket binary frame of %zu bytes is shorter than a %zu-byte header", size,
                            ProtocolUtils::headerSize);
            }
            std::string check;
            if (!ProtocolUtils::MessageHeader::validate(payload, size, check)) {
                errorText = check;
                return Outcome::invalidMessage;
            }
            // Big-endian: bytes 01 2C declare 300, so the frame must hold exactly 300 bytes after
            // the message header.
            const std::size_t declared = (std::size_t{payload[8]} << 8) | payload[9];
            // A frame is exactly one message: anything else would be read past or left unread.
            if (size != ProtocolUtils::headerSize + declared) {
                return fail(Outcome::invalidMessage,
                            "WebSocket binary frame of %zu bytes carries a message of %zu + %zu bytes", size,
                            ProtocolUtils::headerSize, declared);
            }
            sink.onRelayMessage(payload, size);
            break;
        }
        case opcodePing:
            sink.onPing(payload, size);
            break;
        case opcodePong:
            sink.onPong(size);
            break;
        case opcodeClose:
            // The sink is not told, and frames buffered behind the close stay unparsed.
            return Outcome::closed;
        default:
            // Text and continuation frames land here too; they are reported and skipped, and
            // parsing goes on.
            sink.onUnsupportedFrame(opcode, size);
            break;
        }
    }
}
