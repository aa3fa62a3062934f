// An auto-reset wake-up event: any number of notify() calls before a wait release one wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "shared/text/IClock.hpp"

class OstrelSemaphore {
public:
    OstrelSemaphore() = default;
    OstrelSemaphore(const OstrelSemaphore&) = delete;
    OstrelSemaphore& operator=(const OstrelSemaphore&) = delete;
    virtual ~OstrelSemaphore();

    // Sets the flag and wakes one waiter.
    void notify();
    // Blocks until the flag is set, then clears it.
    void wait();
    // Blocks until the flag is set or milliseconds have passed (0 or less: no waiting); the flag
    // is cleared either way and the caller is not told which happened.
    void waitFor(int milliseconds);
    // The same, with the milliseconds of the given clock.
    void waitFor(int64_t milliseconds, IClock& clock);
    // Blocks until the flag is set or the clock reads deadlineNs; the flag is cleared either way.
    // The deadline is the caller's, read before this thread could be late to get here: a waiter
    // that counts its wait from when it arrived would wait past a time the clock already showed.
    void waitUntil(int64_t deadlineNs, IClock& clock);
    // Clears the flag without waiting.
    void reset();

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false; // guarded by mutex
};
