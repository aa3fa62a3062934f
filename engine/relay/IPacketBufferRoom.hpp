// The engine's inbound packet buffers as a reader sees them: buffers taken for what it is about to
// read, and a wait for buffers to come back. A relay link's readers take them before each read and
// leave their connection (or side path socket) unread while they get none, so that a held-up engine
// holds the server back through the connection's flow control instead of losing what the server
// sent; what they read carries its buffer to its group, so no other reader takes the room between
// the read and the hand-on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/memory/ReferencedBuffer.hpp"

class IPacketBufferRoom {
public:
    virtual ~IPacketBufferRoom() = default;
    // Whether pending packets already read but not yet in a buffer, and one more, would find a buffer
    // now with the headroom that other readers take meanwhile left over.
    virtual bool hasPacketRoom(std::uint64_t pending) = 0;
    // Takes up to wanted packet buffers for stream datagrams about to be read, leaving the headroom
    // other readers take meanwhile: into[0..n) each a buffer (one reference, the caller's) that
    // one datagram read takes to its group. n is 0 while there is no room: the reader leaves its
    // connection unread. A room that keeps no buffers of its own (tests) sets into[0..n) to null
    // and says only whether there is room now, pending (datagrams queued that still need a buffer)
    // and one more; the datagrams then take their buffers when handed on. Any thread.
    virtual std::size_t reservePacketBuffers(ReferencedBuffer** into, std::size_t wanted, std::uint64_t pending)
    {
        if (!hasPacketRoom(pending)) {
            return 0;
        }
        for (std::size_t i = 0; i < wanted; ++i) {
            into[i] = nullptr;
        }
        return wanted;
    }
    // Whether count more buffers are free beside the headroom, so that a reader may keep the few it
    // took across a wait without short-changing anyone; no count, no report. Any thread.
    virtual bool hasRoomToSpare(std::uint64_t count)
    {
        (void)count;
        return false;
    }
    // Blocks until enough buffers came back for reading to resume with pending packets still to
    // come, or waitMs passed; true when they did. Any thread; woken once when the buffers come back,
    // not per buffer.
    virtual bool waitForPacketRoom(std::uint64_t pending, int waitMs) = 0;
    // A packet read that was dropped for want of a buffer of the reader's own: counted and
    // reported with the engine's own drops, so that the count says every packet lost. Any thread.
    virtual void countDroppedPacket() = 0;
    // Datagrams the system dropped in a reader's socket before they were read (its receive buffer
    // was full), reader naming it: counted and reported with the engine's own drops. Any thread.
    virtual void countDatagramsLostUnread(const std::string& reader, std::uint32_t count)
    {
        (void)reader;
        (void)count;
    }
    // Now on the clock the engine stamps arrivals with, which a reader stamps what it reads by;
    // below 0 when the room keeps none (the reader then uses its own). Any thread.
    virtual std::int64_t receiveNowMs() { return -1; }
};
