#pragma once

#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "shared/IObjectPool.hpp"

// Mutex-guarded object pool for one pooled type. The free list is a stack (most recently returned
// first) so a reused object is the one whose memory is most likely still in cache. New objects are
// constructed and handed-out objects reset outside the lock; an object that does not fit the free
// list is deleted inside it.
template <class T>
class ThreadsafeObjectPool : public IObjectPool {
    static_assert(std::is_base_of_v<IPooledObject, T>, "pooled types are IPooledObjects");

public:
    ThreadsafeObjectPool() = default;
    ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
    ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;

    // The owner destroys a pool only after every object it handed out has come back.
    ~ThreadsafeObjectPool() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (T* object : freeList_) {
            delete object;
        }
        freeList_.clear();
    }

    std::string statsString() override {
        PoolStats stats;
        getStats(stats);
        return formatStats(stats);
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

    void clear() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (T* object : freeList_) {
            delete object;
        }
        freeList_.clear();
        pooledBytes = 0;
        pooledObjects = 0;
    }

    IPooledObject* get() override { return getObject(); }

    // The typed form of get.
    T* getObject() {
        T* object = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (maxActiveObjects != 0 && allocations - releases >= maxActiveObjects) {
                ++allocationDenials;
                return nullptr;
            }
            // The allocation is counted before the lock is let go, so concurrent misses cannot
            // together pass maxActiveObjects.
            ++allocations;
            if (freeList_.empty()) {
                ++cacheMisses;
                lock.unlock();
                object = new (std::nothrow) T();
                lock.lock();
                if (object == nullptr) {
                    --allocations;
                    --cacheMisses;
                    return nullptr;
                }
                object->setPool(this);
            } else {
                ++cacheHits;
                object = freeList_.front();
                freeList_.pop_front();
                pooledBytes -= object->footprintBytes();
                --pooledObjects;
            }
        }
        object->reset();
        return object;
    }

    void put(IPooledObject* object) override {
        if (object == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t footprint = object->footprintBytes();
        ++releases;
        if (isFull(footprint)) {
            delete object;
            return;
        }
        object->reset();
        pooledBytes += footprint;
        ++pooledObjects;
        freeList_.push_front(static_cast<T*>(object));
    }

private:
    bool isFull(std::uint64_t footprint) const {
        if (maxPooledBytes != 0) {
            return pooledBytes + footprint > maxPooledBytes;
        }
        return maxPooledObjects != 0 && pooledObjects >= maxPooledObjects;
    }

    std::mutex mutex_;
    std::deque<T*> freeList_;
};
