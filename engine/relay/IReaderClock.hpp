// The time a relay link's reader sees and waits through: the pauses between attempts, the network
// waits and the read waits while probing. Tests put their own in, so a 15-45 s pause or a
// 600000 ms probe back-off passes without being waited out.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

#include <cstdint>

class IReaderClock {
public:
    virtual ~IReaderClock() = default;
    // Monotonic milliseconds.
    virtual std::int64_t nowMs() = 0;
    // One step of a wait (at most 100 ms).
    virtual void sleepMs(int ms) = 0;
    // The reader is about to wait up to ms for data: how long it really waits. A test clock may
    // wait less and count the whole ms as passed.
    virtual int readWaitMs(int ms) = 0;
};
