// What a high-resolution timer drives: the engine keeps one timer per period, and each of its
// ticks calls every registrant's onTickPrepare, then every onTick, then every onTickComplete.
#pragma once

#include <cstdint>

class IHighResTimerNotification {
public:
    virtual ~IHighResTimerNotification() = default;
    virtual void onTickPrepare(uint64_t periodNs, uint64_t value) = 0;
    virtual void onTick(uint64_t periodNs, uint64_t value) = 0;
    virtual void onTickComplete(uint64_t periodNs, uint64_t value) = 0;
    // The engine holds a reference on each registrant while it is registered. The shapes match
    // ReferenceCountedObject's, so a reference-counted registrant overrides both with one function.
    virtual std::int32_t addRef() = 0;
    virtual void release() = 0;
};
