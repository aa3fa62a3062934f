#pragma once

#include <new>
#include <type_traits>

#include "shared/memory/IObjectPool.hpp"
#include "shared/memory/MutexPool.hpp"

// Mutex-guarded object pool for one pooled type. New objects are constructed and handed-out objects
// reset outside the lock; a returned object is reset and kept, or deleted when it does not fit the
// free list, inside it.
template <class T> class ThreadsafeObjectPool : public MutexPool<IObjectPool, T> {
    static_assert(std::is_base_of_v<IPooledObject, T>, "pooled types are IPooledObjects");

public:
    void clear() override
    {
        std::lock_guard<AdaptiveMutex> lock(this->mutex_);
        this->deleteFreeList();
    }

    IPooledObject* get() override { return getObject(); }

    // The typed form of get.
    T* getObject()
    {
        T* object = this->take([this]() -> T* {
            T* created = new (std::nothrow) T();
            if (created != nullptr) {
                created->setPool(this);
            }
            return created;
        });
        if (object != nullptr) {
            object->reset();
        }
        return object;
    }

    // Only objects this pool handed out (their `pool` is this pool) come back here.
    void put(IPooledObject* object) override
    {
        if (object == nullptr) {
            return;
        }
        this->give(static_cast<T*>(object), [](T* kept) { kept->reset(); });
    }
};
