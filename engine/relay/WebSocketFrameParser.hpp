// Cuts the server-to-client WebSocket frames of a relay connection out of the bytes read, unmasks
// them and hands on what they carry: every binary frame is one relay message with every byte
// complemented.
//
// The frame buffer has a fixed size: every frame's header is judged before any of its payload is
// kept, so no declared length can make it grow, and a frame that cannot be a relay message or a
// control frame ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/relay/IRelayReadSink.hpp"

class WebSocketFrameParser {
public:
    // Bytes taken per read of the connection.
    static constexpr std::size_t readSize = 1024;
    static constexpr std::size_t maxControlPayload = 125;
    // One relay message: its header and the largest payload.
    static constexpr std::size_t maxDataPayload = 10 + 31744;
    // The longest frame header: 2 bytes, a 64-bit length and the masking key.
    static constexpr std::size_t maxFrameHeader = 14;

    enum class Outcome {
        reading, // go on reading
        closed, // the server closed: end the connection without a close of our own
        protocolError, // a frame breaks WebSocket framing: end the connection
        invalidMessage // a frame cannot carry a relay message: end the connection, security pause
    };

    WebSocketFrameParser();
    WebSocketFrameParser(const WebSocketFrameParser&) = delete;
    WebSocketFrameParser& operator=(const WebSocketFrameParser&) = delete;

    // A new connection: nothing buffered.
    void reset();
    // Where the next read goes; at least readSize bytes fit there.
    unsigned char* readPosition() { return buffer.get() + end; }
    // n bytes (at most readSize) were read at readPosition: hands every complete frame to sink.
    // After any outcome but reading the connection is over: reset before the next one.
    Outcome commit(std::size_t n, IRelayReadSink& sink);
    // commit for bytes read elsewhere (the upgrade's leftovers, tests), readSize at a time.
    Outcome feed(const unsigned char* bytes, std::size_t n, IRelayReadSink& sink);
    // Why the last outcome ended the connection, for the log line.
    const std::string& error() const { return errorText; }
    // Bytes held that are not a whole frame yet.
    std::size_t buffered() const { return end - start; }

    static constexpr std::size_t capacity = maxFrameHeader + maxDataPayload + readSize;

private:
    Outcome parse(IRelayReadSink& sink);
    Outcome fail(Outcome outcome, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::unique_ptr<unsigned char[]> buffer;
    std::size_t start = 0; // first byte of the frame being parsed
    std::size_t end = 0; // one past the last byte read
    std::string errorText;
};
