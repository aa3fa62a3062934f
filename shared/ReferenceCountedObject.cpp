#include "shared/ReferenceCountedObject.hpp"

#include "shared/Logger.hpp"

ReferenceCountedObject::~ReferenceCountedObject() = default;

std::int32_t ReferenceCountedObject::addRef() {
    return refCount_.fetch_add(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::release() {
    // acq_rel: every holder's writes happen-before the destroy that the last release runs.
    const std::int32_t before = refCount_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        destroy();
    } else if (before <= 0) {
        // An extra release would otherwise destroy an object that others still hold.
        getLogger()->e("RCO", "{%p} release without a reference (count was %d)", static_cast<void*>(this), before);
    }
}

void ReferenceCountedObject::destroy() {
    delete this;
}

std::int32_t ReferenceCountedObject::count() const {
    return refCount_.load(std::memory_order_acquire);
}

void ReferenceCountedObject::onReferenceHook() {}
