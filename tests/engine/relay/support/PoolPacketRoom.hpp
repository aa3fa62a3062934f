// The engine's packet buffers over a test's own pool, as a relay reader sees them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/relay/IPacketBufferRoom.hpp"
#include "shared/memory/BufferPool.hpp"

namespace RelayTestSupport {

// Room while the headroom is free, buffers taken out of the pool before a read as the engine takes
// them, and a wait that the pool's puts end. A wait asks for its own margin above what is pending, so
// a test can have the reader wait for more than it needs to read again.
class PoolPacketRoom : public IPacketBufferRoom {
public:
    PoolPacketRoom(BufferPool& buffers, std::uint64_t headroom, std::uint64_t waitMargin)
        : pool(buffers), headroom(headroom), waitMargin(waitMargin)
    {
    }
    bool hasPacketRoom(std::uint64_t pending) override { return pool.hasRoomFor(headroom + pending + 1); }
    std::size_t reservePacketBuffers(ReferencedBuffer** into, std::size_t wanted, std::uint64_t) override
    {
        const std::uint64_t left = pool.roomLeft();
        std::size_t got = 0;
        while (left > headroom && got < std::min<std::uint64_t>(wanted, left - headroom)) {
            ReferencedBuffer* buffer = pool.get(nullptr, 0);
            if (buffer == nullptr) {
                break;
            }
            into[got++] = buffer;
        }
        return got;
    }
    bool waitForPacketRoom(std::uint64_t pending, int waitMs) override
    {
        waits.fetch_add(1);
        return pool.waitForRoom(waitMargin + pending + 1, waitMs);
    }
    void countDroppedPacket() override { dropped.fetch_add(1); }

    BufferPool& pool;
    const std::uint64_t headroom;
    const std::uint64_t waitMargin;
    std::atomic<int> waits{0};
    std::atomic<int> dropped{0};
};

} // namespace RelayTestSupport
