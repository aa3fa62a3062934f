#pragma once

#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "shared/memory/IPoolBase.hpp"

// What the buffer pool and the object pools share: one mutex over the limits, the counters and a free
// list of T pointers used as a stack (the most recently returned object is handed out first, so a
// reused object is the one whose memory is most likely still in cache). Interface is IPoolBase or an
// interface derived from it; T needs footprintBytes() and a public destructor.
template <class Interface, class T>
class MutexPool : public Interface {
    static_assert(std::is_base_of_v<IPoolBase, Interface>, "a pool implements IPoolBase");

public:
    MutexPool() = default;
    MutexPool(const MutexPool&) = delete;
    MutexPool& operator=(const MutexPool&) = delete;

    // The owner destroys a pool only after every object it handed out has come back.
    ~MutexPool() override {
        std::lock_guard<std::mutex> lock(mutex_);
        deleteFreeList();
    }

    std::string statsString() override {
        PoolStats stats;
        getStats(stats);
        return IPoolBase::formatStats(stats);
    }
    void setMaxPooledBytes(std::uint64_t bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        IPoolBase::setMaxPooledBytes(bytes);
    }
    void setMaxPooledObjects(std::uint64_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        IPoolBase::setMaxPooledObjects(count);
    }
    void setMaxActiveObjects(std::uint64_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        IPoolBase::setMaxActiveObjects(count);
    }
    void getStats(PoolStats& stats) override {
        std::lock_guard<std::mutex> lock(mutex_);
        IPoolBase::getStats(stats);
    }
    void housekeeping() override {}

protected:
    // The counting part of a get: null when maxActiveObjects objects are out (a denial), else the front
    // of the free list (a hit), else what make() creates with the mutex let go (a miss). The allocation
    // is counted before the mutex is let go, so concurrent misses cannot together pass
    // maxActiveObjects; a make() that yields null takes it back.
    template <class Make>
    T* take(Make&& make) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (this->maxActiveObjects != 0 && this->allocations - this->releases >= this->maxActiveObjects) {
            ++this->allocationDenials;
            return nullptr;
        }
        ++this->allocations;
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
        }
        return object;
    }

    // A put: counts the release, then deletes the object when the free list is full (by the byte limit
    // when one is set, else by the object-count limit) or calls keep(object) and pushes it at the front.
    // Both happen under the mutex.
    template <class Keep>
    void give(T* object, Keep&& keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t footprint = object->footprintBytes();
        ++this->releases;
        const bool full = this->maxPooledBytes != 0
                              ? this->pooledBytes + footprint > this->maxPooledBytes
                              : this->maxPooledObjects != 0 && this->pooledObjects >= this->maxPooledObjects;
        if (full) {
            delete object;
            return;
        }
        keep(object);
        this->pooledBytes += footprint;
        ++this->pooledObjects;
        freeList_.push_front(object);
    }

    // Deletes every object of the free list; the caller holds mutex_. Other counters stay.
    void deleteFreeList() {
        for (T* object : freeList_) {
            delete object;
        }
        freeList_.clear();
        this->pooledBytes = 0;
        this->pooledObjects = 0;
    }

    std::mutex mutex_;
    std::deque<T*> freeList_;  // guarded by mutex_
};
