// The reader's clock outside tests: the process's monotonic clock and real waits.
#pragma once

#include "engine/relay/IReaderClock.hpp"

class SystemReaderClock : public IReaderClock {
public:
    std::int64_t nowMs() override;
    void sleepMs(int ms) override;
    int readWaitMs(int ms) override { return ms; }

    static SystemReaderClock& instance();
};
