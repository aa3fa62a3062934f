#include "shared/tasks/TimerManager.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/SystemClock.hpp"

namespace {

constexpr const char* logTag = "TimerManager";

} // namespace

TimerManager::TimerManager(IClock* source) : clock(source != nullptr ? *source : SystemClock::instance()) {}

uint64_t TimerManager::nowMs()
{
    const int64_t now = clock.nowMs();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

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

uint64_t TimerManager::setTimer(TimerCallback callback, void* userData, uint64_t intervalMs, bool recurring,
                                uint64_t slackMs)
{
    auto entry = std::make_shared<TimerEntry>();
    entry->callback = std::move(callback);
    entry->userData = userData;
    entry->intervalMs = intervalMs;
    entry->slackMs = slackMs;
    entry->recurring = recurring;

    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = ++lastTimerId;
        entry->id = id;
        entry->dueMs = nowMs() + intervalMs;
        heapPush(entry);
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
        heapRemove(*it->second);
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
    for (auto& [id, entry] : timers) {
        entry->cancelled = true;
        entry->heapIndex = notInHeap;
    }
    timers.clear();
    dueHeap.clear();
}

void TimerManager::recalculateWait()
{
    const uint64_t now = nowMs();
    // The wait ends at a time, not after a length counted when the thread gets round to it: so it
    // never ends past the earliest due time, however late the thread starts waiting.
    const auto waitUntil = [&](int64_t ms) {
        waitMs = ms;
        wakeAtNs = static_cast<int64_t>(now + static_cast<uint64_t>(ms)) * 1000000;
    };
    if (dueHeap.empty()) {
        waitUntil(idleWaitMs);
        return;
    }
    const uint64_t due = dueHeap.front()->dueMs;
    if (due <= now) {
        // Something is due already: serve it without waiting for a later timer's quarter.
        waitUntil(0);
        return;
    }
    // A quarter of the distance keeps the timer thread's lateness small without a precise wait.
    const uint64_t quarter = (due - now) / 4;
    waitUntil(quarter == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(quarter, idleWaitMs)));
}

void TimerManager::heapPlace(size_t index, EntryPointer entry)
{
    entry->heapIndex = index;
    dueHeap[index] = std::move(entry);
}

void TimerManager::heapSiftUp(size_t index)
{
    EntryPointer moving = std::move(dueHeap[index]);
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!firesBefore(*moving, *dueHeap[parent]))
            break;
        heapPlace(index, std::move(dueHeap[parent]));
        index = parent;
    }
    heapPlace(index, std::move(moving));
}

void TimerManager::heapSiftDown(size_t index)
{
    EntryPointer moving = std::move(dueHeap[index]);
    const size_t size = dueHeap.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size)
            break;
        if (child + 1 < size && firesBefore(*dueHeap[child + 1], *dueHeap[child]))
            ++child;
        if (!firesBefore(*dueHeap[child], *moving))
            break;
        heapPlace(index, std::move(dueHeap[child]));
        index = child;
    }
    heapPlace(index, std::move(moving));
}

void TimerManager::heapPush(const EntryPointer& entry)
{
    dueHeap.push_back(entry);
    heapSiftUp(dueHeap.size() - 1);
}

void TimerManager::heapRemove(TimerEntry& entry)
{
    const size_t index = entry.heapIndex;
    if (index == notInHeap)
        return;
    entry.heapIndex = notInHeap;
    const size_t last = dueHeap.size() - 1;
    if (index != last) {
        heapPlace(index, std::move(dueHeap[last]));
        dueHeap.pop_back();
        // The record moved into the hole may belong above or below it.
        if (index > 0 && firesBefore(*dueHeap[index], *dueHeap[(index - 1) / 2]))
            heapSiftUp(index);
        else
            heapSiftDown(index);
    } else {
        dueHeap.pop_back();
    }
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
        int64_t wakeAt;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wait = waitMs;
            wakeAt = wakeAtNs;
        }
        if (wait > 0)
            wakeSignal.waitUntil(wakeAt, clock);
        else
            wakeSignal.reset();
        if (!running.load())
            break;
        runPass();
    }
}

void TimerManager::runPass()
{
    std::vector<EntryPointer> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t now = nowMs();
        // Only what is due, or within its slack of due, is touched, earliest first. Collected
        // records leave the heap; a recurring one goes back in after its call.
        while (!dueHeap.empty() && dueHeap.front()->dueMs <= now + dueHeap.front()->slackMs) {
            EntryPointer entry = dueHeap.front();
            heapRemove(*entry);
            due.push_back(std::move(entry));
        }
        recalculateWait();
    }
    if (due.empty())
        return;
    // Timers due in one pass fire in ascending id order.
    std::sort(due.begin(), due.end(), [](const EntryPointer& a, const EntryPointer& b) { return a->id < b->id; });

    for (const EntryPointer& entry : due) {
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
        // The next period counts from here, read before the callback can show anyone that it ran.
        const uint64_t called = nowMs();
        entry->callback(entry->id, entry->userData);
        {
            std::lock_guard<std::mutex> lock(mutex);
            firingId = 0;
            // A late timer fires once: a call that began a period or more late is due again at once.
            if (entry->recurring && !entry->cancelled) {
                entry->dueMs = called + entry->intervalMs;
                heapPush(entry);
            }
        }
        callbackEnded.notify_all();
    }

    std::lock_guard<std::mutex> lock(mutex);
    recalculateWait();
}
