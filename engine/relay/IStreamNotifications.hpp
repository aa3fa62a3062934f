// What a relay link reports about one registered stream. Called on the link's own threads; the
// receiver only logs, copies and posts, so the link is never held up by the engine's work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/transport/ReceiveBacklog.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

class IRelayLink;

class IStreamNotifications {
public:
    // The disconnect reasons a link gives; other values are passed on but have no name.
    static constexpr int reasonNone = 0;
    static constexpr int reasonNoLink = 1;
    static constexpr int reasonUnregistered = 2;
    static constexpr int reasonNotAllowed = 3;
    static constexpr int reasonGeneralDenial = 4;

    virtual ~IStreamNotifications() = default;
    virtual void onStreamConnected(IRelayLink* link, std::uint16_t token) = 0;
    virtual void onStreamDisconnected(IRelayLink* link, std::uint16_t token, int reason) = 0;
    // One datagram of the stream; the bytes are the link's and only read during the call.
    virtual void allocateStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                      std::size_t length) = 0;
    // The same, with the datagram's place in the link's backlog since its reader read it: a
    // receiver that queues the datagram carries it on until the datagram is handled. reserved, when
    // not null, is the packet buffer the reader took for the datagram before it read it (its
    // reference passes to the receiver): filled with the bytes, it is the datagram's buffer, so
    // the room it was read for is its own whatever other readers took since.
    virtual void allocateArrivedStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                             std::size_t length, ReceiveBacklog::Waiting& arrival,
                                             ReferencedBuffer* reserved)
    {
        (void)arrival;
        if (reserved != nullptr) {
            reserved->release();
        }
        allocateStreamBuffer(link, token, bytes, length);
    }
};
