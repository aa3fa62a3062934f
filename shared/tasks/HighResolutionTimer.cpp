#include "shared/tasks/HighResolutionTimer.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/text/Clock.hpp"

#include <algorithm>
#include <chrono>

namespace {

// Tests: every timer thread stops before its next call and before it ends, as a busy machine may
// leave it unscheduled; every start of one waits before the thread is made.
std::atomic<bool> threadsHeld{false};
std::atomic<bool> threadStartsHeld{false};
std::mutex threadsHeldMutex;
std::condition_variable threadsHeldChanged;

void waitWhileHeldForTesting(const std::atomic<bool>& held)
{
    if (!held.load(std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> lock(threadsHeldMutex);
    threadsHeldChanged.wait(lock, [&held] { return !held.load(); });
}

void setHeldForTesting(std::atomic<bool>& flag, bool held)
{
    {
        std::lock_guard<std::mutex> lock(threadsHeldMutex);
        flag.store(held);
    }
    threadsHeldChanged.notify_all();
}

} // namespace

HighResolutionTimer::~HighResolutionTimer()
{
    stop();
}

void HighResolutionTimer::start(Callback callback, uint64_t periodNs, void* user)
{
    startThread(callback, user);
    if (running)
        addPeriod(periodNs);
}

void HighResolutionTimer::startThread(Callback callback, void* user)
{
    if (onTimerThread()) {
        // The thread running this call cannot be replaced while it runs.
        getLogger()->e("HRT", "{%p} start() called from the timer's own callback", static_cast<void*>(this));
        return;
    }
    stop();
    waitWhileHeldForTesting(threadStartsHeld);
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        grids.clear();
    }
    this->callback = callback;
    this->user = user;
    running = true;
    thread = std::thread(&HighResolutionTimer::threadProc, this);
}

void HighResolutionTimer::addPeriod(uint64_t periodNs)
{
    if (periodNs == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        if (!running)
            return;
        const bool listed =
            std::any_of(grids.begin(), grids.end(), [periodNs](const Grid& grid) { return grid.periodNs == periodNs; });
        if (listed)
            return;
        grids.push_back({periodNs, 0, 0});
    }
    sleepCondition.notify_all();
}

void HighResolutionTimer::removePeriod(uint64_t periodNs)
{
    std::lock_guard<std::mutex> lock(sleepMutex);
    grids.erase(
        std::remove_if(grids.begin(), grids.end(), [periodNs](const Grid& grid) { return grid.periodNs == periodNs; }),
        grids.end());
    // A sleep towards the removed deadline ends there and finds nothing due: not worth a wake-up.
}

void HighResolutionTimer::stop()
{
    if (onTimerThread()) {
        // Joining would wait for the calling thread itself: end the ticking after this call and
        // leave the join to a stop from another thread (or the destructor).
        getLogger()->e("HRT", "{%p} stop() called from the timer's own callback", static_cast<void*>(this));
        running = false;
        return;
    }
    requestStop();
    if (thread.joinable()) {
        thread.join();
    }
    // Thread ids are reused once a thread has been joined.
    workerId = std::thread::id();
}

void HighResolutionTimer::requestStop()
{
    if (running) {
        {
            std::lock_guard<std::mutex> lock(sleepMutex);
            running = false;
        }
        sleepCondition.notify_all();
    }
}

bool HighResolutionTimer::onTimerThread() const
{
    return workerId.load() == std::this_thread::get_id();
}

void HighResolutionTimer::holdThreadsForTesting(bool held)
{
    setHeldForTesting(threadsHeld, held);
}

void HighResolutionTimer::holdThreadStartsForTesting(bool held)
{
    setHeldForTesting(threadStartsHeld, held);
}

void HighResolutionTimer::threadProc()
{
    workerId = std::this_thread::get_id();
    platformSetThreadName("HRT");
    // The owner's queue, time-critical itself, takes the grids' lock: never behind a holder the
    // machine puts after it. The thread only posts, so its priority costs nothing.
    (void)Utils::setThreadTimeCritical();
    getLogger()->d("HRT", "using unoptimized sleep loop");
    tick();
    waitWhileHeldForTesting(threadsHeld);
}

void HighResolutionTimer::tick()
{
    // The grids are measured on the same monotonic clock as getMonotonicNs (steady_clock is
    // CLOCK_MONOTONIC here), and the condition waits on absolute steady_clock deadlines. The lock
    // is held only to look at the grids, never over a call.
    std::unique_lock<std::mutex> lock(sleepMutex);
    while (running) {
        if (grids.empty()) {
            sleepCondition.wait(lock, [this] { return !running || !grids.empty(); });
            continue;
        }
        // A new grid is fixed by the thread's first look at it, as a thread just made fixes its
        // first: its first call comes at once, the next a period after it.
        const int64_t now = Utils::getMonotonicNs();
        for (Grid& grid : grids)
            if (grid.startNs == 0)
                grid.startNs = now;
        const auto next = std::min_element(grids.begin(), grids.end(), [](const Grid& a, const Grid& b) {
            return a.startNs + static_cast<int64_t>(a.calls * a.periodNs)
                   < b.startNs + static_cast<int64_t>(b.calls * b.periodNs);
        });
        const int64_t deadline = next->startNs + static_cast<int64_t>(next->calls * next->periodNs);
        if (now < deadline) {
            // A new period, a stop or a spurious wake-up: the grids are looked at again.
            sleepCondition.wait_until(lock,
                                      std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - now));
            continue;
        }
        ++next->calls;
        const uint64_t periodNs = next->periodNs;
        lock.unlock();
        waitWhileHeldForTesting(threadsHeld);
        const bool goOn = running && callback != nullptr && callback(user, periodNs);
        lock.lock();
        if (!goOn)
            grids.erase(std::remove_if(grids.begin(), grids.end(),
                                       [periodNs](const Grid& grid) { return grid.periodNs == periodNs; }),
                        grids.end());
    }
}
