// The monotonic clock a component reads and waits through. A component holds one (SystemClock
// unless a test hands in its own, tests/shared/support/ManualClock.hpp), so that a test drives
// time instead of waiting it out, and a timing verdict never hangs on how fast the machine is.
// Reading it where the code read Utils::getMonotonicNs() before costs one virtual call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class IClock {
public:
    virtual ~IClock() = default;

    // Nanoseconds from an arbitrary origin; never goes backwards.
    virtual int64_t nowNs() = 0;
    int64_t nowMs() { return nowNs() / 1000000; }

    // Waits on condition (lock held, as for condition_variable::wait_for) until notified or ns of
    // this clock's time have passed. May return early: callers check their state and the time again.
    virtual void waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t ns) = 0;
    // Lets ms of this clock's time pass.
    virtual void sleepMs(int64_t ms) = 0;
    // The caller is about to block in the system (poll, a read with a time-out) for up to ms: how
    // long it really blocks. A test clock blocks less and may count the whole ms as passed.
    virtual int blockingWaitMs(int ms) { return ms; }
};
