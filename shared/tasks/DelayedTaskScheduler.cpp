#include "shared/tasks/DelayedTaskScheduler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/SystemClock.hpp"

namespace {

constexpr int64_t nanosPerMs = 1000000;
// A single wait never asks for more than this: a far-off due time would otherwise overflow the
// clock arithmetic of the condition variable. The thread simply looks again.
constexpr int64_t longestWaitNs = int64_t{3600} * 1000 * nanosPerMs;

} // namespace

DelayedTaskScheduler::DelayedTaskScheduler(std::string schedulerName, IClock* source)
    : name(std::move(schedulerName)), clock(source != nullptr ? *source : SystemClock::instance())
{
    thread = std::thread(&DelayedTaskScheduler::schedulerThread, this);
}

DelayedTaskScheduler::~DelayedTaskScheduler()
{
    {
        // Every waiting job becomes due at once and cancelled: it runs first and submits nothing.
        std::lock_guard<std::mutex> lock(jobsMutex);
        for (Entry& entry : jobs) {
            entry.due = 0;
            entry.sequence = 0;
        }
        std::make_heap(jobs.begin(), jobs.end(), RunsLater{});
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakeCount;
    }
    wakeCondition.notify_one();
    // Due now, after the cancelled jobs (their due time is 0): ends the thread once they have run.
    add(0, [this](bool) { stopRequested.store(true, std::memory_order_release); });
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(jobsMutex);
    jobs.clear();
}

uint64_t DelayedTaskScheduler::add(uint64_t delayMs, Job job)
{
    const int64_t now = clock.nowNs();
    // A delay too long to express is as good as never: it waits until the scheduler is destroyed.
    const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now) / nanosPerMs;
    const int64_t due =
        delayMs >= room ? std::numeric_limits<int64_t>::max() : now + static_cast<int64_t>(delayMs) * nanosPerMs;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        sequence = ++lastSequence;
        jobs.push_back(Entry{due, sequence, std::move(job)});
        std::push_heap(jobs.begin(), jobs.end(), RunsLater{});
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakeCount;
    }
    wakeCondition.notify_one();
    return sequence;
}

void DelayedTaskScheduler::cancel(uint64_t sequence)
{
    if (sequence == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        const auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Entry& e) { return e.sequence == sequence; });
        if (it == jobs.end())
            return;
        it->due = 0;
        it->sequence = 0;
        std::make_heap(jobs.begin(), jobs.end(), RunsLater{});
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakeCount;
    }
    wakeCondition.notify_one();
}

void DelayedTaskScheduler::schedulerThread()
{
    platformSetThreadName(name.c_str());
    while (!stopRequested.load(std::memory_order_acquire)) {
        bool haveJob = false;
        int64_t due = 0;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            while (!jobs.empty() && !jobs.front().job) {
                std::pop_heap(jobs.begin(), jobs.end(), RunsLater{});
                jobs.pop_back();
            }
            if (!jobs.empty()) {
                haveJob = true;
                due = jobs.front().due;
            }
        }
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            const auto woken = [this] { return wakeCount > 0; };
            if (!haveJob) {
                wakeCondition.wait(lock, woken);
                --wakeCount;
            } else {
                const int64_t remaining = due - clock.nowNs();
                if (remaining > 0 && !woken())
                    clock.waitFor(wakeCondition, lock, std::min(remaining, longestWaitNs));
                if (woken())
                    --wakeCount;
            }
        }
        runDueJobs();
    }
    platformForgetThreadName();
}

void DelayedTaskScheduler::runDueJobs()
{
    std::unique_lock<std::mutex> lock(jobsMutex);
    while (!jobs.empty() && jobs.front().due <= clock.nowNs() && !stopRequested.load(std::memory_order_acquire)) {
        std::pop_heap(jobs.begin(), jobs.end(), RunsLater{});
        Entry entry = std::move(jobs.back());
        jobs.pop_back();
        lock.unlock();
        // Jobs run without our locks: they take their executor's queue mutex, which may be held
        // around add().
        if (entry.job) {
            try {
                entry.job(entry.sequence == 0);
            } catch (const std::exception& ex) {
                getLogger()->e("TE", "{%p} delayed job on '%s' failed: %s", this, name.c_str(), ex.what());
            } catch (...) {
                getLogger()->e("TE", "{%p} delayed job on '%s' failed", this, name.c_str());
            }
        }
        entry.job.reset(); // what the job captured is released before the lock is taken again
        lock.lock();
    }
}
