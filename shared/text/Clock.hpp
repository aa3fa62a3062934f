// The program's clocks: a monotonic one for every interval, time-out and deadline, and the wall
// clock for timestamps that are stored or reported.
#pragma once

#include <cstdint>

namespace Utils {

// Nanoseconds from an arbitrary origin; never goes backwards, ignores wall-clock changes.
int64_t getMonotonicNs();
// getMonotonicNs() / 1,000,000, truncated.
int64_t getMonotonicMs();
// Milliseconds since 1970-01-01 00:00:00 UTC.
int64_t getEpochMs();

} // namespace Utils
