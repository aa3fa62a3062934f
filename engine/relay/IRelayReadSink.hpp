// Where the connection's read loops hand what they cut out of the byte stream: the link in the
// reader, a recorder in tests. Called on the reading thread, in arrival order; nothing here may
// keep a pointer it is given past the call.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

#include <cstddef>

class IRelayReadSink {
public:
    virtual ~IRelayReadSink() = default;

    // One whole relay message whose header passed the check and whose length is exactly the header
    // plus the payload length it declares; the header is still in network order.
    virtual void onRelayMessage(const unsigned char* bytes, std::size_t length) = 0;
    // WebSocket control frames the server sent: a ping (to be answered with the same payload, at
    // most 125 bytes) and a pong.
    virtual void onPing(const unsigned char* payload, std::size_t length) = 0;
    virtual void onPong(std::size_t length) = 0;
    // A data or control frame of an opcode the relay protocol does not use; it is dropped.
    virtual void onUnsupportedFrame(unsigned opcode, std::size_t length) = 0;
};
