// Marks the calling thread as running the host's code for the length of a scope: an event
// callback, the log hook, an audio or network device, the timer. Every place where the library
// calls the host opens one, whatever thread it is on, so that the lifecycle exports can tell that
// they were called from inside the host's code, where waiting for the library's threads would
// mean waiting for the very thread they run on.
#pragma once

#include <cstdint>

class HostCallScope {
public:
    HostCallScope() { ++depth(); }
    ~HostCallScope() { --depth(); }
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;

    // True while the calling thread is inside the host's code called by the library (calls nest:
    // a callback may call an export that calls the host again).
    static bool active() { return depth() > 0; }

private:
    static uint32_t& depth()
    {
        static thread_local uint32_t value = 0;
        return value;
    }
};
