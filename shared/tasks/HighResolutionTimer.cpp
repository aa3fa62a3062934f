#include "shared/tasks/HighResolutionTimer.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"

#include <chrono>

HighResolutionTimer::~HighResolutionTimer()
{
    stop();
}

void HighResolutionTimer::start(Callback callback, uint64_t periodNs, void* user)
{
    if (onTimerThread()) {
        // The thread running this call cannot be replaced while it runs.
        getLogger()->e("HRT", "{%p} start() called from the timer's own callback", static_cast<void*>(this));
        return;
    }
    stop();
    this->callback = callback;
    this->periodNs = periodNs;
    this->user = user;
    running = true;
    goOn = true;
    thread = std::thread(&HighResolutionTimer::threadProc, this);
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

namespace {

// Tests: every timer thread stops before its next call and before it ends, as a busy machine may
// leave it unscheduled.
std::atomic<bool> threadsHeld{false};
std::mutex threadsHeldMutex;
std::condition_variable threadsHeldChanged;

void waitWhileHeldForTesting()
{
    if (!threadsHeld.load(std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> lock(threadsHeldMutex);
    threadsHeldChanged.wait(lock, [] { return !threadsHeld.load(); });
}

} // namespace

void HighResolutionTimer::holdThreadsForTesting(bool held)
{
    {
        std::lock_guard<std::mutex> lock(threadsHeldMutex);
        threadsHeld.store(held);
    }
    threadsHeldChanged.notify_all();
}

void HighResolutionTimer::threadProc()
{
    workerId = std::this_thread::get_id();
    platformSetThreadName("HRT");
    getLogger()->d("HRT", "using unoptimized sleep loop");
    tick();
    waitWhileHeldForTesting();
}

void HighResolutionTimer::tick()
{
    if (!running) {
        return;
    }
    // The grid is measured on the same monotonic clock as getMonotonicNs (steady_clock is
    // CLOCK_MONOTONIC here), and the condition waits on absolute steady_clock deadlines.
    uint64_t k = 0;
    int64_t t0 = 0;
    bool first = true;
    while (goOn) {
        const int64_t now = Utils::getMonotonicNs();
        if (first) {
            t0 = now;
            first = false;
        } else {
            ++k;
        }
        const int64_t deadline = t0 + static_cast<int64_t>(k * periodNs);
        if (now < deadline) {
            const auto wakeAt = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - now);
            std::unique_lock<std::mutex> lock(sleepMutex);
            sleepCondition.wait_until(lock, wakeAt, [this] { return !running; });
        }
        waitWhileHeldForTesting();
        if (!running) {
            return;
        }
        if (goOn) {
            goOn = callback != nullptr && callback(user, periodNs);
        }
        if (!running) {
            return;
        }
    }
}
