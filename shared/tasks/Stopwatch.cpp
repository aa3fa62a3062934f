/*
 * Times one span as the difference of two monotonic clock readings; a new start() discards the
 * previous span.
 */
#include "shared/tasks/Stopwatch.hpp"

#include "shared/text/Clock.hpp"

namespace Utils {

Stopwatch::~Stopwatch() = default;

void Stopwatch::start()
{
    startNs = static_cast<uint64_t>(getMonotonicNs());
    endNs = 0;
    running = true;
}

void Stopwatch::stop()
{
    endNs = static_cast<uint64_t>(getMonotonicNs());
    running = false;
}

double Stopwatch::elapsedNs() const
{
    // start() zeroes endNs, so a running watch must read the clock here; one never started gives 0
    // - 0 = 0.
    const uint64_t end = running ? static_cast<uint64_t>(getMonotonicNs()) : endNs;
    return static_cast<double>(end) - static_cast<double>(startNs);
}

} // namespace Utils
