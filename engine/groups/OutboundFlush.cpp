/*
 * Polls the caller's condition on the calling thread against a steady clock, which changes to the
 * system time don't disturb.
 */
#include "engine/groups/OutboundFlush.hpp"

#include <chrono>
#include <thread>

bool OutboundFlush::waitUntilDrained(const std::function<bool()>& drained, int64_t limitMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(limitMs);
    for (;;) {
        // Tested before the clock, so even a limit of 0 gets one check.
        if (drained())
            return true;
        if (std::chrono::steady_clock::now() - start >= limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
