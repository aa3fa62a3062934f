#include "shared/tasks/TimerManager.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "shared/text/Clock.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"

namespace {

constexpr const char* logTag = "TimerManager";

uint64_t nowMs()
{
    return static_cast<uint64_t>(Utils::getMonotonicMs());
}

} // namespace

TimerManager::~TimerManager()
{
    stop();
}

void TimerManager::start()
{
    if (running.load())
        return;
    if (onTimerThread()) {
        // After a stop from a callback the calling thread is the one still to be joined.
        getLogger()->e(logTag, "{%p} start() called from a timer callback", static_cast<void*>(this));
        return;
    }
    // A thread told to end from one of its own callbacks is still to be joined.
    if (thread.joinable())
        thread.join();
    running.store(true);
    std::lock_guard<std::mutex> lock(mutex);
    clearTimers();
    recalculateWait();
    wakeSignal.reset();
    thread = std::thread(&TimerManager::run, this);
    // Set before the thread can take the mutex, so before any callback runs.
    threadId = thread.get_id();
}

void TimerManager::stop()
{
    if (onTimerThread()) {
        // Joining would wait for the calling thread itself; let it end after this pass instead.
        getLogger()->e(logTag, "{%p} stop() called from a timer callback", static_cast<void*>(this));
        running.store(false);
        wakeSignal.notify();
        return;
    }
    running.store(false);
    wakeSignal.notify();
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    threadId = std::thread::id();
    clearTimers();
    recalculateWait();
}

uint64_t TimerManager::setTimer(TimerCallback callback, void* userData, uint64_t intervalMs, bool recurring)
{
    auto entry = std::make_shared<TimerEntry>();
    entry->callback = std::move(callback);
    entry->userData = userData;
    entry->intervalMs = intervalMs;
    entry->recurring = recurring;

    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = ++lastTimerId;
        entry->id = id;
        entry->dueMs = nowMs() + intervalMs;
        timers.emplace(id, std::move(entry));
        recalculateWait();
    }
    wakeSignal.notify();
    return id;
}

void TimerManager::cancelTimer(uint64_t timerId)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto it = timers.find(timerId);
    if (it != timers.end()) {
        // A pass that already collected the record sees the mark and skips the call.
        it->second->cancelled = true;
        timers.erase(it);
    }
    recalculateWait();
    wakeSignal.notify();
    // The caller may free what the callback uses as soon as we return, so a call of this timer
    // in progress on the timer thread has to end first.
    if (timerId != 0 && !onTimerThread())
        callbackEnded.wait(lock, [&] { return firingId != timerId; });
}

int64_t TimerManager::currentWaitMs()
{
    std::lock_guard<std::mutex> lock(mutex);
    return waitMs;
}

void TimerManager::clearTimers()
{
    for (auto& [id, entry] : timers)
        entry->cancelled = true;
    timers.clear();
}

void TimerManager::recalculateWait()
{
    if (timers.empty()) {
        waitMs = idleWaitMs;
        return;
    }
    const uint64_t now = nowMs();
    uint64_t nearest = std::numeric_limits<uint64_t>::max();
    for (const auto& [id, entry] : timers) {
        if (entry->dueMs <= now) {
            // Something is due already: serve it without waiting for a later timer's quarter.
            waitMs = 0;
            return;
        }
        nearest = std::min(nearest, entry->dueMs - now);
    }
    // A quarter of the distance keeps the timer thread's lateness small without a precise wait.
    const uint64_t quarter = nearest / 4;
    waitMs = quarter == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(quarter, idleWaitMs));
}

bool TimerManager::onTimerThread() const
{
    return threadId != std::thread::id() && std::this_thread::get_id() == threadId;
}

void TimerManager::run()
{
    platformSetThreadName("timerManager");
    while (running.load()) {
        int64_t wait;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wait = waitMs;
        }
        if (wait > 0)
            wakeSignal.waitFor(static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max())));
        else
            wakeSignal.reset();
        if (!running.load())
            break;
        runPass();
    }
}

void TimerManager::runPass()
{
    std::vector<std::shared_ptr<TimerEntry>> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t now = nowMs();
        for (const auto& [id, entry] : timers) {
            if (entry->dueMs <= now)
                due.push_back(entry);
        }
        recalculateWait();
    }
    if (due.empty())
        return;

    for (const std::shared_ptr<TimerEntry>& entry : due) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cancelled by an earlier callback of this pass or by another thread meanwhile.
            if (entry->cancelled)
                continue;
            // A one-shot timer leaves the table before its call, so it fires exactly once.
            if (!entry->recurring)
                timers.erase(entry->id);
            firingId = entry->id;
        }
        entry->callback(entry->id, entry->userData);
        {
            std::lock_guard<std::mutex> lock(mutex);
            firingId = 0;
            // The period counts from the end of the callback; a late timer fires once.
            if (entry->recurring && !entry->cancelled)
                entry->dueMs = nowMs() + entry->intervalMs;
        }
        callbackEnded.notify_all();
    }

    std::lock_guard<std::mutex> lock(mutex);
    recalculateWait();
}
