// The engine's inbound packet buffers as a reader sees them: whether there is room for what it is
// about to read, and a wait for buffers to come back. A relay link's reader asks it before each read
// and leaves its connection unread while there is no room, so that a held-up engine holds the
// server back through the connection's flow control instead of losing what the server sent.
#pragma once

#include <cstdint>

class IPacketBufferRoom {
public:
    virtual ~IPacketBufferRoom() = default;
    // Whether pending packets already read but not yet in a buffer, and one more, would find a buffer
    // now with the headroom that other readers take meanwhile left over.
    virtual bool hasPacketRoom(std::uint64_t pending) = 0;
    // Blocks until enough buffers came back for reading to resume with pending packets still to
    // come, or waitMs passed; true when they did. Any thread; woken once when the buffers come back,
    // not per buffer.
    virtual bool waitForPacketRoom(std::uint64_t pending, int waitMs) = 0;
    // A packet read that was dropped for want of a buffer of the reader's own: counted and
    // reported with the engine's own drops, so that the count says every packet lost. Any thread.
    virtual void countDroppedPacket() = 0;
    // Now on the clock the engine stamps arrivals with, which a reader stamps what it reads by;
    // below 0 when the room keeps none (the reader then uses its own). Any thread.
    virtual std::int64_t receiveNowMs() { return -1; }
};
