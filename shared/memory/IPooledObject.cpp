/*
 * Routes a released object to its recorded pool or deletes it, so one without a pool must come
 * from new.
 */
#include "shared/memory/IPooledObject.hpp"

#include "shared/memory/IObjectPool.hpp"

IPooledObject::~IPooledObject() = default;

void IPooledObject::setPool(IObjectPool* owner)
{
    pool = owner;
}

void IPooledObject::releaseToPool()
{
    if (pool != nullptr) {
        pool->put(this);
    } else {
        delete this;
    }
}

IObjectPool::~IObjectPool() = default;
