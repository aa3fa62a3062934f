/*
 * Reads monotonic time and performs real waits, where a zero or negative length returns at once;
 * waitFor then leaves the lock held throughout and lets no notifier in.
 */
#include "shared/text/SystemClock.hpp"

#include <chrono>
#include <thread>

#include "shared/text/Clock.hpp"

int64_t SystemClock::nowNs()
{
    return Utils::getMonotonicNs();
}

void SystemClock::waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t ns)
{
    if (ns > 0)
        condition.wait_for(lock, std::chrono::nanoseconds(ns));
}

void SystemClock::sleepMs(int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SystemClock& SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}
