/*
 * Hands out reference-counted buffers and keeps returned ones for reuse, within limits on buffers
 * out and on idle storage. One mutex guards the free list and the counters, and the overrides take
 * it around the base class's versions. It is not recursive, so code holding it must not call them.
 */
#include "shared/BufferPool.hpp"

#include <new>

BufferPool::~BufferPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ReferencedBuffer* buffer : freeList_) {
        delete buffer;
    }
    freeList_.clear();
}

ReferencedBuffer* BufferPool::get(const void* source, std::size_t length) {
    ReferencedBuffer* buffer = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Buffers out are allocations minus releases: 10 and 7 mean 3 are out. A limit of 0 means
        // none.
        if (maxActiveObjects != 0 && allocations - releases >= maxActiveObjects) {
            ++allocationDenials;
            return nullptr;
        }
        // Counted before the lock is let go so concurrent misses cannot pass maxActiveObjects.
        ++allocations;
        if (freeList_.empty()) {
            ++cacheMisses;
            lock.unlock();
            buffer = new (std::nothrow) ReferencedBuffer(this);
            if (buffer == nullptr) {
                // The allocation ran unlocked, so the lock is taken again to undo both counts.
                lock.lock();
                --allocations;
                --cacheMisses;
                return nullptr;
            }
        } else {
            ++cacheHits;
            buffer = freeList_.front();
            freeList_.pop_front();
            // Takes off what put added, which relies on an idle buffer's footprint not changing.
            pooledBytes -= buffer->footprintBytes();
            --pooledObjects;
        }
    }
    buffer->attachment.clear();
    buffer->assign(source, length);
    buffer->addRef();
    return buffer;
}

void BufferPool::put(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t footprint = buffer->footprintBytes();
    ++releases;
    // A byte limit, when set, decides alone; the object limit counts only without one. With 900
    // bytes pooled and a limit of 1000, a 200-byte buffer is deleted.
    const bool full = maxPooledBytes != 0 ? pooledBytes + footprint > maxPooledBytes
                                          : maxPooledObjects != 0 && pooledObjects >= maxPooledObjects;
    if (full) {
        delete buffer;
        return;
    }
    pooledBytes += footprint;
    ++pooledObjects;
    // get also takes from the front, so the buffer returned last is reused first.
    freeList_.push_front(buffer);
}

std::string BufferPool::statsString() {
    PoolStats stats;
    getStats(stats);
    return formatStats(stats);
}

void BufferPool::setMaxPooledBytes(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    IPoolBase::setMaxPooledBytes(bytes);
}

void BufferPool::setMaxPooledObjects(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    IPoolBase::setMaxPooledObjects(count);
}

void BufferPool::setMaxActiveObjects(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    IPoolBase::setMaxActiveObjects(count);
}

void BufferPool::getStats(PoolStats& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    IPoolBase::getStats(stats);
}

void BufferPool::housekeeping() {}
