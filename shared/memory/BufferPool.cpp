/*
 * Hands out reference-counted buffers and takes them back, batching both so that one lock of the
 * pool's mutex serves several buffers. get and put look up the thread's current scope and work on
 * its lane for this pool; without such a lane they go to the shared free list one buffer at a
 * time. A lane keeps taken buffers not yet handed out and returned ones not yet given back, and
 * the pool counts both as out until the lane passes them on.
 */
#include "shared/memory/BufferPool.hpp"

#include <algorithm>
#include <new>

namespace {

// The outermost scope living on this thread, or null; as it is thread-local, the lanes behind it
// need no lock.
thread_local BufferPool::BatchScope* currentScope = nullptr;

} // namespace

BufferPool::~BufferPool() = default;

ReferencedBuffer* BufferPool::get(const void* source, std::size_t length)
{
    ReferencedBuffer* buffer = takeOne();
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->attachment.clear();
    buffer->assign(source, length);
    buffer->addRef();
    return buffer;
}

ReferencedBuffer* BufferPool::takeOne()
{
    BatchScope* scope = currentScope;
    if (BatchScope::Lane* lane = scope != nullptr ? scope->laneFor(this) : nullptr) {
        if (lane->takenNext == lane->takenCount) {
            // Held returns still count as out: give them back first, so the limit sees them.
            if (lane->heldCount > 0) {
                lane->flushHeld();
            }
            // With no free buffer or no room under the limit this yields 0, and the take() below
            // makes a buffer or counts the denial.
            lane->takenCount = takeMany(lane->taken, BatchScope::takenAtOnce);
            lane->takenNext = 0;
        }
        if (lane->takenNext < lane->takenCount) {
            if (lane->reservedLeft > 0) {
                --lane->reservedLeft;
            }
            return lane->taken[lane->takenNext++];
        }
    }
    return take([this] { return new (std::nothrow) ReferencedBuffer(this); });
}

// Tops up the lane's unused buffers to count. With 2 of 16 left and a count of 8, the 2 move to
// the front, takeMany adds up to 6 free ones and the loop makes what is still lacking, stopping
// early at the active limit or a failed allocation.
std::size_t BufferPool::reserve(std::size_t count)
{
    BatchScope* scope = currentScope;
    if (scope == nullptr) {
        return count;
    }
    BatchScope::Lane* lane = scope->laneFor(this);
    if (lane == nullptr) {
        // Nothing can be set aside here: saying otherwise would have the reader read datagrams
        // that find no buffer once others took the room.
        return 0;
    }
    // Keeps the writes below inside taken, which has 32 entries.
    count = std::min(count, BatchScope::takenCapacity);
    std::size_t left = lane->takenCount - lane->takenNext;
    if (left < count) {
        // What is left moves to the front, so that the rest fits behind it.
        if (lane->takenNext > 0) {
            std::copy(lane->taken + lane->takenNext, lane->taken + lane->takenCount, lane->taken);
            lane->takenNext = 0;
        }
        lane->takenCount = left;
        // Held returns still count as out: given back first, they are room for this.
        if (lane->heldCount > 0) {
            lane->flushHeld();
        }
        left += takeMany(lane->taken + left, count - left);
        while (left < count) {
            ReferencedBuffer* buffer = take([this] { return new (std::nothrow) ReferencedBuffer(this); });
            if (buffer == nullptr) {
                break;
            }
            lane->taken[left++] = buffer;
        }
        lane->takenCount = left;
    }
    // An earlier refill may have left more: with 10 unused and a count of 8, only 8 are reserved.
    lane->reservedLeft = std::min(left, count);
    return lane->reservedLeft;
}

std::size_t BufferPool::reservedOnThisThread() const
{
    const BatchScope* scope = currentScope;
    const BatchScope::Lane* lane = scope != nullptr ? scope->findLane(this) : nullptr;
    return lane != nullptr ? lane->reservedLeft : 0;
}

void BufferPool::put(ReferencedBuffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    BatchScope* scope = currentScope;
    if (BatchScope::Lane* lane = scope != nullptr ? scope->laneFor(this) : nullptr) {
        lane->held[lane->heldCount++] = buffer;
        // Flushing at the 64th buffer leaves a free entry for the next put.
        if (lane->heldCount == BatchScope::heldCapacity) {
            lane->flushHeld();
        }
        return;
    }
    give(buffer, [](ReferencedBuffer*) {});
}

BufferPool::BatchScope::BatchScope(BufferPool* pool) : only(pool)
{
    if (currentScope == nullptr) {
        currentScope = this;
        active = true;
    }
}

BufferPool::BatchScope::~BatchScope()
{
    if (!active) {
        return;
    }
    // Cleared first, so that a put on this thread during the give-back goes to its pool and not
    // into a lane being emptied.
    currentScope = nullptr;
    for (std::size_t i = 0; i < lanesUsed; ++i) {
        lane[i].giveBack();
    }
}

BufferPool::BatchScope::Lane* BufferPool::BatchScope::laneFor(BufferPool* pool)
{
    // A round touches one or two pools: the lanes are few, and looked through in the order made.
    for (std::size_t i = 0; i < lanesUsed; ++i) {
        if (lane[i].pool == pool) {
            return &lane[i];
        }
    }
    if ((only != nullptr && only != pool) || lanesUsed == lanes) {
        return nullptr;
    }
    Lane& made = lane[lanesUsed++];
    made.pool = pool;
    return &made;
}

const BufferPool::BatchScope::Lane* BufferPool::BatchScope::findLane(const BufferPool* pool) const
{
    for (std::size_t i = 0; i < lanesUsed; ++i) {
        if (lane[i].pool == pool) {
            return &lane[i];
        }
    }
    return nullptr;
}

void BufferPool::BatchScope::Lane::flushHeld()
{
    pool->giveMany(held, heldCount, [](ReferencedBuffer*) {});
    heldCount = 0;
}

void BufferPool::BatchScope::Lane::giveBack()
{
    if (heldCount > 0) {
        flushHeld();
    }
    if (takenNext < takenCount) {
        // Takes the unused gets back instead of counting releases: of 16 taken and 5 used, 11
        // return and allocations drops by 11.
        pool->untake(taken + takenNext, takenCount - takenNext);
    }
    takenNext = takenCount = reservedLeft = 0;
}
