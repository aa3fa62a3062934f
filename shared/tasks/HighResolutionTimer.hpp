// A thread ("HRT") that calls one callback on fixed grids of deadlines (start + k x period), one
// grid per period it is given, so no period drifts however long each call takes. A late call is
// followed by the missed ones back to back until its grid is met again; no deadline is skipped.
//
// The thread is made once, by start or startThread, and periods come and go on it afterwards:
// an owner on a queue that must not create or join a thread (the engine's main queue adding a
// transmission's pacing) only adds and removes periods, which takes the timer's lock for a moment
// and never waits for its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class HighResolutionTimer {
public:
    // Returns true to go on ticking that period, false to stop it.
    using Callback = bool (*)(void* user, uint64_t periodNs);

    HighResolutionTimer() = default;
    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;
    virtual ~HighResolutionTimer();

    // Stops a running timer first, then calls callback(user, periodNs) at once and then every
    // periodNs nanoseconds on the thread "HRT". Not from the callback (logged and ignored).
    void start(Callback callback, uint64_t periodNs, void* user);
    // Stops a running timer first, then starts the thread with no period: it calls
    // callback(user, period) for the periods added from then on. Not from the callback (logged and
    // ignored). Creates a thread: never from a queue that must not wait on the C library's thread
    // lock.
    void startThread(Callback callback, void* user);
    // A grid for the period from now on: the first call at once. Nothing when the period is ticking
    // already or the timer is not running. Any thread, the callback included; never waits for the
    // timer's thread.
    void addPeriod(uint64_t periodNs);
    // No more calls for the period (a call under way, or one the thread has just begun, may still
    // come). Any thread, the callback included; never waits for the timer's thread.
    void removePeriod(uint64_t periodNs);
    // Ends the ticking and joins the thread. A callback that answered false ended its period's
    // ticking already; the timer counts as running until stopped. Called from the callback it only
    // ends the ticking (after that call); the thread is joined by the next stop from another thread.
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
    // Tests: every start of a timer thread waits before the thread is made, until released, as a
    // thread creation waits while another thread holds the C library's thread lock.
    static void holdThreadStartsForTesting(bool held);

private:
    struct Grid {
        uint64_t periodNs;
        int64_t startNs; // the first deadline; 0 until the thread has seen the grid
        uint64_t calls; // deadlines passed: the next is startNs + calls x periodNs
    };

    void threadProc();
    // The ticking, until stopped.
    void tick();
    bool onTimerThread() const;

    Callback callback = nullptr;
    void* user = nullptr;
    std::atomic<bool> running{false};
    std::thread thread; // started by start(), joined by stop()
    // Written by the thread itself first thing (the std::thread object is still being assigned
    // then), so that a call from the callback can be told apart; cleared after the join.
    std::atomic<std::thread::id> workerId{};
    // Guards the grids; lets stop() and a new period end a sleep at once.
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
    std::vector<Grid> grids; // guarded by sleepMutex
};
