// A thread ("HRT") that calls one callback on a fixed grid of deadlines (start + k x period), so
// the period does not drift however long each call takes. A late call is followed by the missed
// ones back to back until the grid is met again; no deadline is skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class HighResolutionTimer {
public:
    // Returns true to go on ticking, false to stop.
    using Callback = bool (*)(void* user, uint64_t periodNs);

    HighResolutionTimer() = default;
    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;
    virtual ~HighResolutionTimer();

    // Stops a running timer first, then calls callback(user, periodNs) at once and then every
    // periodNs nanoseconds on the thread "HRT". Not from the callback (logged and ignored).
    void start(Callback callback, uint64_t periodNs, void* user);
    // Ends the ticking and joins the thread. A callback that answered false ended the ticking
    // already; the timer counts as running until stopped. Called from the callback it only ends
    // the ticking (after that call); the thread is joined by the next stop from another thread.
    void stop();
    // Ends the ticking without waiting for the thread, which ends by itself as soon as it runs (a
    // call under way finishes first, and may still come after this returns): for an owner that
    // must not wait on another thread. The next stop() or start(), or the destructor, joins it;
    // callback and user must stay valid until then.
    void requestStop();
    bool isRunning() const { return running; }
    // Tests: every timer thread of the process stops before its next call and before it ends,
    // until released, as a busy machine may leave it unscheduled.
    static void holdThreadsForTesting(bool held);

private:
    void threadProc();
    // The ticking, until stopped.
    void tick();
    bool onTimerThread() const;

    Callback callback = nullptr;
    void* user = nullptr;
    uint64_t periodNs = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> goOn{false};
    std::thread thread; // started by start(), joined by stop()
    // Written by the thread itself first thing (the std::thread object is still being assigned
    // then), so that a call from the callback can be told apart; cleared after the join.
    std::atomic<std::thread::id> workerId{};
    // Lets stop() end a sleep at once instead of after up to one period.
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
};
