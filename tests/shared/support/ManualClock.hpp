// A clock that moves only when the test moves it, read and set in milliseconds like the counter it
// replaces (clock += 1000; clock = start; int64_t now = clock). A thread waiting on it looks at it
// again every millisecond of real time, so a test moves the time and then waits for the state it
// expects (Eventually.hpp): how fast the machine is changes how soon that state comes, never
// whether it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "shared/text/IClock.hpp"

class ManualClock : public IClock {
public:
    explicit ManualClock(int64_t startMs = 1000000) : nowMs_(startMs) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    int64_t nowNs() override { return nowMs_.load() * 1000000; }
    void waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t ns) override
    {
        if (ns > 0)
            condition.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Returns once the test has moved the time on by ms.
    void sleepMs(int64_t ms) override
    {
        const int64_t end = nowMs_.load() + ms;
        while (nowMs_.load() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int blockingWaitMs(int ms) override { return ms < 1 ? ms : 1; }

    int64_t load() const { return nowMs_.load(); }
    void store(int64_t ms) { nowMs_.store(ms); }
    int64_t fetch_add(int64_t ms) { return nowMs_.fetch_add(ms); }
    operator int64_t() const { return nowMs_.load(); }
    ManualClock& operator=(int64_t ms)
    {
        nowMs_.store(ms);
        return *this;
    }
    ManualClock& operator+=(int64_t ms)
    {
        nowMs_.fetch_add(ms);
        return *this;
    }

private:
    std::atomic<int64_t> nowMs_;
};
