// A read sink that keeps what the relay read loops hand on, as text a test can compare.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/relay/IRelayReadSink.hpp"

namespace RelayTestSupport {

// Appends one line to events in every callback, so events alone keeps the order across kinds;
// message and ping bytes are also copied into their own lists.
class RecordingReadSink : public IRelayReadSink {
public:
    void onRelayMessage(const unsigned char* bytes, std::size_t length) override
    {
        // Copied, so the caller may reuse its buffer afterwards; a zero length still adds an empty
        // entry.
        messages.emplace_back(bytes, bytes + length);
        events.push_back("message " + std::to_string(length));
    }
    void onPing(const unsigned char* payload, std::size_t length) override
    {
        pings.emplace_back(payload, payload + length);
        events.push_back("ping " + std::to_string(length));
    }
    void onPong(std::size_t length) override { events.push_back("pong " + std::to_string(length)); }
    void onUnsupportedFrame(unsigned opcode, std::size_t length) override
    {
        // Fits the longest text: 14 characters, 8 hex digits, a space, 20 digits and the
        // terminator make 44.
        char text[48];
        std::snprintf(text, sizeof text, "unsupported 0x%X %zu", opcode, length);
        events.push_back(text);
    }

    std::vector<std::string> events;
    std::vector<std::vector<unsigned char>> messages;
    std::vector<std::vector<unsigned char>> pings;
};

} // namespace RelayTestSupport
