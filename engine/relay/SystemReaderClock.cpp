/*
 * Supplies the process's monotonic milliseconds and a sleep that blocks the calling thread,
 * through one shared instance created on first use.
 */
#include "engine/relay/SystemReaderClock.hpp"

#include <chrono>
#include <thread>

#include "shared/text/Clock.hpp"

std::int64_t SystemReaderClock::nowMs()
{
    return static_cast<std::int64_t>(Utils::getMonotonicMs());
}

void SystemReaderClock::sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SystemReaderClock& SystemReaderClock::instance()
{
    static SystemReaderClock clock;
    return clock;
}
