#pragma once

#include <cstddef>
#include <string>

#include "shared/memory/MutexPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

// The pool of ReferencedBuffers. A buffer goes back through its last release; a kept buffer is not
// reset, its content stays until the next get overwrites it.
class BufferPool : public MutexPool<IPoolBase, ReferencedBuffer> {
public:
    class BatchScope;

    BufferPool() = default;
    ~BufferPool() override;

    // A buffer holding a copy of the source (or, for a null source, length bytes of undefined
    // content), attachment emptied, tag 0, count 1 for the caller; null when maxActiveObjects
    // buffers are out.
    ReferencedBuffer* get(const void* source, std::size_t length);

    // Within a BatchScope that batches this pool: takes buffers out of the pool now for this
    // thread's next gets, up to count (at most 32) set aside in all, and returns how many are set
    // aside, never more. A reader that takes its buffers before it reads, and reads no more
    // datagrams than it holds buffers for, never drops one it read, whatever the pool's other
    // users take or give back meanwhile. A scope batches each pool its thread touches apart (up to
    // a few pools), so the buffers of another pool taken first in a round bind nothing; a scope
    // that cannot batch this pool (made for another, or full) sets nothing aside and returns 0.
    // Without any scope on the thread nothing can be set aside either, and count is returned: the
    // caller's own check is all there is (reservedOnThisThread() says 0).
    std::size_t reserve(std::size_t count);
    // Buffers reserve() set aside on this thread that no get took yet.
    std::size_t reservedOnThisThread() const;

private:
    friend class ReferencedBuffer;
    void put(ReferencedBuffer* buffer);
    ReferencedBuffer* takeOne();
};

// While one lives on a thread, that thread's gets and puts on a pool go in batches: gets take a few
// free buffers under one lock and hand them out one by one, puts are held and given back together.
// A receive thread that takes a buffer per datagram and a queue that returns one per packet then
// meet on the pool's mutex once per batch, not twice per packet. Each pool the thread touches has
// a lane of its own in the scope (the first few pools; later ones go unbatched), so a round that
// reads a discovery socket, whose buffers come from its own pool, and then a group's socket keeps
// both batched and each pool's reservations its own. What the scope still holds goes back when it
// ends, so it must end before its pools do; a scope made while another lives on the thread does
// nothing. Given a pool, the scope batches that one only.
class BufferPool::BatchScope {
public:
    explicit BatchScope(BufferPool* only = nullptr);
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

private:
    friend class BufferPool;
    // A get takes this many at a time; reserve() sets aside up to a reader's batch.
    static constexpr std::size_t takenAtOnce = 16;
    static constexpr std::size_t takenCapacity = 32;
    static constexpr std::size_t heldCapacity = 64;
    // Pools batched at once: a poller's round touches the inbound pool and a discovery or host
    // device's own, a queue the one it returns to.
    static constexpr std::size_t lanes = 4;

    struct Lane {
        BufferPool* pool = nullptr;
        std::size_t takenCount = 0;
        std::size_t takenNext = 0;
        std::size_t reservedLeft = 0; // of the taken ones, those reserve() set aside
        std::size_t heldCount = 0;
        ReferencedBuffer* taken[takenCapacity];
        ReferencedBuffer* held[heldCapacity];

        void flushHeld();
        void giveBack();
    };

    // The lane of pool, made on its first use; null when the scope does not batch it.
    Lane* laneFor(BufferPool* pool);
    const Lane* findLane(const BufferPool* pool) const;

    bool active = false;
    BufferPool* only = nullptr;
    std::size_t lanesUsed = 0;
    Lane lane[lanes];
};
