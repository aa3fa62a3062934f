// The process's monotonic clock (Utils::getMonotonicNs) and real waits: every IClock outside tests.
#pragma once

#include "shared/text/IClock.hpp"

class SystemClock : public IClock {
public:
    int64_t nowNs() override;
    void waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t ns) override;
    void sleepMs(int64_t ms) override;

    // The one instance; it holds no state.
    static SystemClock& instance();
};
