/*
 * Keeps one flag under a mutex: notify() sets it and each wait clears it before returning, so
 * signals do not add up. The waits on an IClock test the flag again after each wake-up.
 */
#include "shared/tasks/OstrelSemaphore.hpp"

#include <chrono>

OstrelSemaphore::~OstrelSemaphore() = default;

void OstrelSemaphore::notify()
{
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
    condition.notify_one();
}

void OstrelSemaphore::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return signalled; });
    signalled = false;
}

void OstrelSemaphore::waitFor(int milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (milliseconds > 0)
        condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled; });
    signalled = false;
}

void OstrelSemaphore::waitFor(int64_t milliseconds, IClock& clock)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (milliseconds > 0) {
        const int64_t deadline = clock.nowNs() + milliseconds * 1000000;
        // The time left is measured against the fixed deadline, so early wake-ups do not lengthen
        // the wait: of 5 ms, waking after 2 leaves 3000000 ns.
        for (int64_t left = milliseconds * 1000000; !signalled && left > 0; left = deadline - clock.nowNs())
            clock.waitFor(condition, lock, left);
    }
    signalled = false;
}

void OstrelSemaphore::waitUntil(int64_t deadlineNs, IClock& clock)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A deadline already reached skips the loop, but a pending signal is still consumed below.
    for (int64_t left = deadlineNs - clock.nowNs(); !signalled && left > 0; left = deadlineNs - clock.nowNs())
        clock.waitFor(condition, lock, left);
    signalled = false;
}

void OstrelSemaphore::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    signalled = false;
}
