#include "shared/memory/ReferenceCountedObject.hpp"

#include "shared/logging/Logger.hpp"

ReferenceCountedObject::~ReferenceCountedObject() = default;

std::int32_t ReferenceCountedObject::addRef()
{
    return refCount_.fetch_add(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::release()
{
    // acq_rel: every holder's writes happen-before the destroy that the last release runs.
    const std::int32_t before = refCount_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        destroy();
    } else if (before <= 0) {
        // A release without a reference is the caller's fault. Destroying here would free an object
        // that is not ours to free; leaving the count below 0 would make the next holder's last
        // release miss the destroy (a pooled buffer would never come back). So undo it and say so.
        refCount_.fetch_add(1, std::memory_order_relaxed);
        getLogger()->e("RCO", "{%p} release without a reference (count was %d)", static_cast<void*>(this), before);
    }
}

void ReferenceCountedObject::destroy()
{
    delete this;
}

std::int32_t ReferenceCountedObject::count() const
{
    return refCount_.load(std::memory_order_acquire);
}

void ReferenceCountedObject::onReferenceHook() {}
