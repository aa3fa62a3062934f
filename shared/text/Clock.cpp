/*
 * Reads the POSIX clocks and folds seconds and nanoseconds into one 64-bit count.
 */
#include "shared/text/Clock.hpp"

#include <ctime>

namespace Utils {

int64_t getMonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t getMonotonicMs()
{
    return getMonotonicNs() / 1000000LL;
}

int64_t getEpochMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Truncates: 2 s and 1999999 ns give 2001.
    return static_cast<int64_t>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000LL;
}

} // namespace Utils
