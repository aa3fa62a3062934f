// What a high-resolution timer calls: the engine keeps one timer per period, and each of its ticks
// calls every registrant's onTickPrepare, then every onTick, then every onTickComplete.
#pragma once

#include <cstdint>

class IHighResTimerTicks {
public:
    virtual ~IHighResTimerTicks() = default;
    virtual void onTickPrepare(uint64_t periodNs, uint64_t value) = 0;
    virtual void onTick(uint64_t periodNs, uint64_t value) = 0;
    virtual void onTickComplete(uint64_t periodNs, uint64_t value) = 0;
};
