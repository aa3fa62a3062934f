#pragma once

#include "shared/memory/IPoolBase.hpp"
#include "shared/memory/IPooledObject.hpp"

// A pool of IPooledObjects: get hands out the most recently returned object first, or a new one,
// or null when maxActiveObjects objects are out.
class IObjectPool : public IPoolBase {
public:
    ~IObjectPool() override;
    virtual void clear() = 0;
    virtual IPooledObject* get() = 0;
    virtual void put(IPooledObject* object) = 0;
};
