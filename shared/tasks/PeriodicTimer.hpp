// A thread that calls one callback every interval until it is stopped or the callback answers
// false. The first call comes one interval after start; stop ends the wait between calls at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/text/IClock.hpp"

class PeriodicTimer {
public:
    // Called with the owner given to start; false ends the timer.
    using Callback = std::function<bool(void* owner)>;

    // clock: what the interval is measured by (null: the process's monotonic clock).
    explicit PeriodicTimer(IClock* clock = nullptr);
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    virtual ~PeriodicTimer();

    // Starts the thread under threadName ("periodicTimer" when null or empty) and returns once it
    // runs. Nothing when already running.
    void start(const char* threadName, Callback callback, void* owner, uint32_t intervalMs);
    // Ends and joins the thread, also when the callback already ended it. Not from the callback.
    void stop();

    // False once stopped or once the callback answered false.
    bool isRunning() const { return running.load(); }

private:
    void run();
    bool onTimerThread() const;

    Callback callback;
    void* owner = nullptr;
    uint32_t intervalMs = 0;
    std::atomic<bool> running{false};
    std::thread thread;
    // Written by the thread itself first thing (the std::thread object may still be being
    // assigned then), so that a call from the callback can be told apart; cleared after the join.
    std::atomic<std::thread::id> workerId{};
    OstrelSemaphore startedSignal;
    OstrelSemaphore stopSignal;
    IClock& clock;
    std::string threadName = "periodicTimer";
};
