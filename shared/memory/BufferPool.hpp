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

    // Within a BatchScope on this pool (or one not yet bound): takes buffers out of the pool now for
    // this thread's next gets, up to count (at most 32) set aside in all,
    // and returns how many are set aside. A reader that takes its buffers before it reads, and reads
    // no more datagrams than it holds buffers for, never drops one it read, whatever the pool's other
    // users take or give back meanwhile. Without such a scope nothing can be set aside, and count is
    // returned: the caller's own check is all there is.
    std::size_t reserve(std::size_t count);
    // Buffers reserve() set aside on this thread that no get took yet.
    std::size_t reservedOnThisThread() const;

private:
    friend class ReferencedBuffer;
    void put(ReferencedBuffer* buffer);
    ReferencedBuffer* takeOne();
};

// While one lives on a thread, that thread's gets and puts on one pool (the first it touches) go in
// batches: gets take a few free buffers under one lock and hand them out one by one, puts are held
// and given back together. A receive thread that takes a buffer per datagram and a queue that
// returns one per packet then meet on the pool's mutex once per batch, not twice per packet. What
// the scope still holds goes back when it ends, so it must end before the pool does; a scope made
// while another lives on the thread does nothing. Given a pool, the scope batches that one only.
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

    void flushHeld();

    bool active = false;
    BufferPool* pool = nullptr;
    std::size_t takenCount = 0;
    std::size_t takenNext = 0;
    std::size_t reservedLeft = 0; // of the taken ones, those reserve() set aside
    std::size_t heldCount = 0;
    ReferencedBuffer* taken[takenCapacity];
    ReferencedBuffer* held[heldCapacity];
};
