// The registrant that stands for the host application's own high-resolution timer: every tick
// operation is forwarded to a plain dispatch function together with a phase code, and the
// interface layer's dispatch function calls the host's native callback.
#pragma once

#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/tasks/IHighResTimerNotification.hpp"

#include <cstdint>

class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject {
public:
    // Phase codes passed to dispatch.
    static constexpr int kindTickPrepare = 1;
    static constexpr int kindTick = 2;
    static constexpr int kindTickComplete = 3;

    using Dispatch = void (*)(int kind, uint64_t periodNs, uint64_t value);

    // Count, period, dispatch and host callback all start at 0 / null; the creator fills them in.
    ApplicationHighResTimerNotification() = default;
    ~ApplicationHighResTimerNotification() override;

    void onTickPrepare(uint64_t periodNs, uint64_t value) override;
    void onTick(uint64_t periodNs, uint64_t value) override;
    void onTickComplete(uint64_t periodNs, uint64_t value) override;
    // Both forward to the reference count; the last release deletes the registrant.
    std::int32_t addRef() override;
    void release() override;

    uint64_t periodNs = 0;
    Dispatch dispatch = nullptr;
    void* hostCallback = nullptr; // the host's native callback; only the dispatch target uses it

private:
    void forward(int kind, uint64_t periodNs, uint64_t value);
};
