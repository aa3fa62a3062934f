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
    static constexpr std::size_t takenCapacity = 16;
    static constexpr std::size_t heldCapacity = 64;

    void flushHeld();

    bool active = false;
    BufferPool* pool = nullptr;
    std::size_t takenCount = 0;
    std::size_t takenNext = 0;
    std::size_t heldCount = 0;
    ReferencedBuffer* taken[takenCapacity];
    ReferencedBuffer* held[heldCapacity];
};
