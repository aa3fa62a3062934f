// One thread ("timerManager") that serves any number of millisecond timers, one-shot or
// recurring, identified by 64-bit ids counted from 1 and never reused.
//
// Callbacks run on the timer thread with the manager's lock released, so a callback may set and
// cancel timers. A recurring timer's period counts from when its call began; a late timer fires
// once, not once per missed period. Every due time and wake-up time is read from the clock before
// anyone can see what it follows (the setTimer call, the callback), never later on the timer
// thread: a thread that runs late must not move a timer by the time it lost.
//
// Once cancelTimer returns, the timer's callback is neither running nor will it be called again:
// a cancel from another thread waits for a call of that timer in progress, and a timer collected
// for the current pass but not called yet is skipped. An owner can therefore cancel its timer and
// then free what the user pointer refers to. (Cancelling from inside the timer's own callback
// does not wait, the call in progress being the caller itself.) A cancelling thread must not hold
// a lock that the timer's callback takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/text/IClock.hpp"

class TimerManager {
public:
    // Called with the timer's id and the user pointer given to setTimer; any result is ignored.
    using TimerCallback = std::function<void(uint64_t timerId, void* userData)>;

    static constexpr int64_t idleWaitMs = 600000;

    // clock: what timers are due by (null: the process's monotonic clock).
    explicit TimerManager(IClock* clock = nullptr);
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    virtual ~TimerManager();

    // Discards every timer set so far and starts the thread; nothing when already running. Not
    // from a callback (logged and ignored).
    void start();
    // Ends the thread and discards every timer; may be started again. Not from a callback.
    void stop();

    // Adds a timer due intervalMs from now; returns its id. Any thread, callbacks included.
    // With slackMs, the timer may fire up to that much early when the thread is awake for others
    // anyway: thousands of coarse recurring timers (one per group) then share wake-ups instead of
    // waking the thread one by one. Without, a timer never fires early.
    uint64_t setTimer(TimerCallback callback, void* userData, uint64_t intervalMs, bool recurring,
                      uint64_t slackMs = 0);
    // Removes the timer; an unknown id is ignored. Any thread, callbacks included (see above).
    void cancelTimer(uint64_t timerId);

    bool isRunning() const { return running.load(); }
    // The thread's next wait in milliseconds as last computed (0: timers are due now).
    int64_t currentWaitMs();

private:
    static constexpr size_t notInHeap = static_cast<size_t>(-1);

    struct TimerEntry {
        uint64_t id = 0;
        TimerCallback callback;
        void* userData = nullptr;
        uint64_t intervalMs = 0;
        uint64_t dueMs = 0;
        uint64_t slackMs = 0;
        bool recurring = false;
        bool cancelled = false; // guarded by mutex
        size_t heapIndex = notInHeap; // guarded by mutex: place in dueHeap, or notInHeap
    };
    using EntryPointer = std::shared_ptr<TimerEntry>;

    void run();
    void runPass();
    uint64_t nowMs();
    // Discards every timer. Caller holds mutex.
    void clearTimers();
    // Caller holds mutex.
    void recalculateWait();
    bool onTimerThread() const;

    // The due-time heap (earliest due, then lowest id, on top). Caller holds mutex.
    static bool firesBefore(const TimerEntry& a, const TimerEntry& b)
    {
        return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.id < b.id;
    }
    void heapPush(const EntryPointer& entry);
    void heapRemove(TimerEntry& entry);
    void heapSiftUp(size_t index);
    void heapSiftDown(size_t index);
    void heapPlace(size_t index, EntryPointer entry);

    IClock& clock;
    std::atomic<bool> running{false};
    std::thread thread;
    std::thread::id threadId; // written before the thread starts, cleared after it is joined

    std::mutex mutex;
    // Every live timer by id, and the waiting ones (all but those collected by the pass now
    // running) in a heap by due time, so setting and cancelling cost a logarithm of the number of
    // timers and a pass touches only what is due. Records are shared with the pass that collected
    // them, so a cancelled record stays valid until that pass is done.
    std::unordered_map<uint64_t, EntryPointer> timers; // guarded by mutex
    std::vector<EntryPointer> dueHeap; // guarded by mutex
    uint64_t lastTimerId = 0; // guarded by mutex
    int64_t waitMs = idleWaitMs; // guarded by mutex
    int64_t wakeAtNs = 0; // guarded by mutex: when the thread's next wait ends, by clock
    uint64_t firingId = 0; // guarded by mutex: callback running now
    std::condition_variable callbackEnded; // signalled when firingId is cleared

    OstrelSemaphore wakeSignal;
};
