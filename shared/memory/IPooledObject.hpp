#pragma once

#include <cstdint>

class IObjectPool;

// An object that a pool hands out and takes back. The pool records itself with setPool when it
// creates the object, resets it when it is handed out and when it goes back, and accounts for its
// footprint while it sits in the free list.
class IPooledObject {
public:
    virtual ~IPooledObject();
    virtual void reset() = 0;
    virtual void setPool(IObjectPool* owner);
    // Back to the pool; an object without a pool is deleted.
    virtual void releaseToPool();
    virtual std::uint64_t footprintBytes() const = 0;

    IObjectPool* pool = nullptr;
};
