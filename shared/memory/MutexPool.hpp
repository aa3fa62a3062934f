#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "shared/platform/AdaptiveMutex.hpp"
#include <new>
#include <string>
#include <type_traits>

#include "shared/memory/IPoolBase.hpp"

// What the buffer pool and the object pools share: one mutex over the limits, the counters and a free
// list of T pointers used as a stack (the most recently returned object is handed out first, so a
// reused object is the one whose memory is most likely still in cache). Interface is IPoolBase or an
// interface derived from it; T needs footprintBytes() and a public destructor.
template <class Interface, class T> class MutexPool : public Interface {
    static_assert(std::is_base_of_v<IPoolBase, Interface>, "a pool implements IPoolBase");

public:
    MutexPool() = default;
    MutexPool(const MutexPool&) = delete;
    MutexPool& operator=(const MutexPool&) = delete;

    // The owner destroys a pool only after every object it handed out has come back.
    ~MutexPool() override
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        deleteFreeList();
    }

    std::string statsString() override
    {
        PoolStats stats;
        getStats(stats);
        return IPoolBase::formatStats(stats);
    }
    void setMaxPooledBytes(std::uint64_t bytes) override
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        IPoolBase::setMaxPooledBytes(bytes);
    }
    void setMaxPooledObjects(std::uint64_t count) override
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        IPoolBase::setMaxPooledObjects(count);
    }
    void setMaxActiveObjects(std::uint64_t count) override
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        IPoolBase::setMaxActiveObjects(count);
        activeLimit_.store(this->maxActiveObjects, std::memory_order_relaxed);
    }
    // Without the mutex: whether count more objects could be taken now. Only a hint, as other
    // threads may take them first; a reader asks it to leave datagrams in the kernel's buffers
    // rather than read what it would find no buffer for.
    // Objects out now, without the mutex.
    std::uint64_t outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
    bool hasRoomFor(std::uint64_t count) const
    {
        const std::uint64_t limit = activeLimit_.load(std::memory_order_relaxed);
        return limit == 0 || outstanding_.load(std::memory_order_seq_cst) + count <= limit;
    }
    // Without the mutex: how many more objects could be taken now (a hint, as hasRoomFor);
    // UINT64_MAX without a limit.
    std::uint64_t roomLeft() const
    {
        const std::uint64_t limit = activeLimit_.load(std::memory_order_relaxed);
        const std::uint64_t out = outstanding_.load(std::memory_order_seq_cst);
        return limit == 0 ? UINT64_MAX : limit > out ? limit - out : 0;
    }
    // Blocks until count more objects could be taken, or waitMs passed; true when they could. One
    // put wakes the waiters when it brings the pool down to that mark, not every put after it, so a
    // reader waiting for a held-up consumer to catch up costs a wake-up per wait, not per object.
    // Every waiter of a pool waits for the same count.
    bool waitForRoom(std::uint64_t count, int waitMs)
    {
        std::unique_lock<std::mutex> lock(roomMutex_);
        roomCount_.store(count, std::memory_order_relaxed);
        roomWatched_.store(true, std::memory_order_seq_cst);
        return roomCondition_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return hasRoomFor(count); });
    }
    void getStats(PoolStats& stats) override
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        IPoolBase::getStats(stats);
    }
    void housekeeping() override {}

protected:
    // The counting part of a get: null when maxActiveObjects objects are out (a denial), else the front
    // of the free list (a hit), else what make() creates with the mutex let go (a miss). The allocation
    // is counted before the mutex is let go, so concurrent misses cannot together pass
    // maxActiveObjects; a make() that yields null takes it back.
    template <class Make> T* take(Make&& make)
    {
        std::unique_lock<AdaptiveMutex> lock(mutex_);
        if (this->maxActiveObjects != 0 && this->allocations - this->releases >= this->maxActiveObjects) {
            ++this->allocationDenials;
            return nullptr;
        }
        ++this->allocations;
        publishOutstanding();
        if (!freeList_.empty()) {
            ++this->cacheHits;
            T* object = freeList_.front();
            freeList_.pop_front();
            this->pooledBytes -= object->footprintBytes();
            --this->pooledObjects;
            return object;
        }
        ++this->cacheMisses;
        lock.unlock();
        T* object = make();
        if (object == nullptr) {
            lock.lock();
            --this->allocations;
            --this->cacheMisses;
            publishOutstanding();
        }
        return object;
    }

    // A put: counts the release, then deletes the object when the free list is full (by the byte limit
    // when one is set, else by the object-count limit) or calls keep(object) and pushes it at the front.
    // Both happen under the mutex, except the delete: freeing takes the allocator's own locks, and
    // holding the pool's mutex meanwhile would make every other thread's get and put wait on them.
    template <class Keep> void give(T* object, Keep&& keep) { giveMany(&object, 1, keep); }

    // Up to count objects from the free list into out, under one lock, counted as count gets that
    // hit; fewer when the free list runs short or maxActiveObjects would be passed (nothing is
    // counted as a denial: the caller falls back to take() for the next one). Returns how many.
    std::size_t takeMany(T** out, std::size_t count)
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        std::size_t n = std::min<std::size_t>(count, freeList_.size());
        if (this->maxActiveObjects != 0) {
            const std::uint64_t active = this->allocations - this->releases;
            n = active >= this->maxActiveObjects
                    ? 0
                    : static_cast<std::size_t>(std::min<std::uint64_t>(n, this->maxActiveObjects - active));
        }
        for (std::size_t i = 0; i < n; ++i) {
            T* object = freeList_.front();
            freeList_.pop_front();
            this->pooledBytes -= object->footprintBytes();
            out[i] = object;
        }
        this->pooledObjects -= n;
        this->allocations += n;
        this->cacheHits += n;
        publishOutstanding();
        return n;
    }

    // Objects that takeMany handed out and nobody used: back to the front of the free list in their
    // order, and their gets taken back, so the counters read as if they had never left.
    void untake(T* const* objects, std::size_t count)
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        for (std::size_t i = count; i > 0; --i) {
            T* object = objects[i - 1];
            this->pooledBytes += object->footprintBytes();
            freeList_.push_front(object);
        }
        this->pooledObjects += count;
        this->allocations -= count;
        // Some may have been made rather than found (a reservation): the hits count no lower than 0.
        this->cacheHits -= std::min<std::uint64_t>(this->cacheHits, count);
        publishOutstanding();
    }

    // count puts under one lock; what the full free list cannot keep is deleted after it.
    template <class Keep> void giveMany(T* const* objects, std::size_t count, Keep&& keep)
    {
        constexpr std::size_t kept = 64;
        T* surplus[kept];
        for (std::size_t done = 0; done < count;) {
            const std::size_t chunk = std::min(kept, count - done);
            std::size_t dropped = 0;
            {
                std::lock_guard<AdaptiveMutex> lock(mutex_);
                for (std::size_t i = done; i < done + chunk; ++i) {
                    T* object = objects[i];
                    const std::uint64_t footprint = object->footprintBytes();
                    ++this->releases;
                    const bool full = this->maxPooledBytes != 0 ? this->pooledBytes + footprint > this->maxPooledBytes
                                                                : this->maxPooledObjects != 0
                                                                      && this->pooledObjects >= this->maxPooledObjects;
                    if (full) {
                        surplus[dropped++] = object;
                        continue;
                    }
                    keep(object);
                    this->pooledBytes += footprint;
                    ++this->pooledObjects;
                    freeList_.push_front(object);
                }
                publishOutstanding();
            }
            for (std::size_t i = 0; i < dropped; ++i) {
                delete surplus[i];
            }
            done += chunk;
        }
    }

    // The caller holds mutex_ and has just changed allocations or releases. Both this store and the
    // waiter's mark are sequentially consistent, so a waiter that found no room is always seen here.
    void publishOutstanding()
    {
        outstanding_.store(this->allocations - this->releases, std::memory_order_seq_cst);
        if (roomWatched_.load(std::memory_order_seq_cst) && hasRoomFor(roomCount_.load(std::memory_order_relaxed))
            && roomWatched_.exchange(false)) {
            std::lock_guard<std::mutex> lock(roomMutex_);
            roomCondition_.notify_all();
        }
    }

    // Deletes every object of the free list; the caller holds mutex_. Other counters stay.
    void deleteFreeList()
    {
        for (T* object : freeList_) {
            delete object;
        }
        freeList_.clear();
        this->pooledBytes = 0;
        this->pooledObjects = 0;
    }

    AdaptiveMutex mutex_;
    std::deque<T*> freeList_; // guarded by mutex_
    // Copies of allocations - releases and of maxActiveObjects, written under mutex_, read without.
    std::atomic<std::uint64_t> outstanding_{0};
    std::atomic<std::uint64_t> activeLimit_{0};
    // waitForRoom's waiters: roomWatched_ is set while one waits and cleared by the put that wakes them.
    std::mutex roomMutex_;
    std::condition_variable roomCondition_;
    std::atomic<bool> roomWatched_{false};
    std::atomic<std::uint64_t> roomCount_{0};
};
