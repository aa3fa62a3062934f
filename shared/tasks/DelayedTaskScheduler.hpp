// Runs jobs once their delay has passed, on one thread of its own that sleeps until the earliest due
// time or a new job (it never polls). Each TaskExecutor makes one on its first delayed submission;
// its jobs submit the delayed task to the executor. Destroying the scheduler calls every job that is
// still waiting with cancelled = true, so nothing scheduled runs after its owner stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/text/IClock.hpp"

class DelayedTaskScheduler {
public:
    // A move-only callable taking one bool (cancelled), called exactly once: with false when its
    // due time has come, with true when the scheduler is destroyed first.
    class Job {
    public:
        Job() noexcept = default;
        template <typename F, typename D = std::decay_t<F>,
                  typename = std::enable_if_t<!std::is_same_v<D, Job> && std::is_invocable_v<D&, bool>>>
        Job(F&& callable) : body(std::make_unique<Holder<D>>(std::forward<F>(callable)))
        {
        }
        explicit operator bool() const noexcept { return body != nullptr; }
        void operator()(bool cancelled) { body->run(cancelled); }
        void reset() noexcept { body.reset(); }

    private:
        struct Body {
            virtual ~Body() = default;
            virtual void run(bool cancelled) = 0;
        };
        template <typename D> struct Holder final : Body {
            template <typename F> explicit Holder(F&& f) : callable(std::forward<F>(f)) {}
            void run(bool cancelled) override { callable(cancelled); }
            D callable;
        };
        std::unique_ptr<Body> body;
    };

    // Starts the thread, named schedulerName (its executor's name), with jobs due by clock (null:
    // the process's monotonic clock). Throws std::system_error when no thread can be made.
    explicit DelayedTaskScheduler(std::string schedulerName, IClock* clock = nullptr);
    DelayedTaskScheduler(const DelayedTaskScheduler&) = delete;
    DelayedTaskScheduler& operator=(const DelayedTaskScheduler&) = delete;
    // Cancels every waiting job (each is called with true, in the scheduler thread), then joins it.
    ~DelayedTaskScheduler();

    // Schedules job to be called delayMs from now. Returns its sequence number (1, 2, ...).
    uint64_t add(uint64_t delayMs, Job job);
    // Makes the waiting job with this sequence number due at once as cancelled (called with true,
    // in the scheduler thread). Nothing when it is not waiting any more.
    void cancel(uint64_t sequence);

    const std::string& getName() const { return name; }

private:
    struct Entry {
        int64_t due = 0; // monotonic nanoseconds
        uint64_t sequence = 0; // 0: cancelled
        Job job;
    };
    // Heap order: the earliest due time on top; the same due time in the order of adding.
    struct RunsLater {
        bool operator()(const Entry& a, const Entry& b) const
        {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    void schedulerThread();
    void runDueJobs();

    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    int wakeCount = 0; // guarded by wakeMutex; pending wake-ups, counted

    std::thread thread;
    std::atomic<bool> stopRequested{false}; // set by the stop job, on the scheduler thread
    uint64_t lastSequence = 0; // guarded by jobsMutex

    const std::string name;
    IClock& clock;

    // Lock order: jobsMutex and wakeMutex are never held together; an executor's queue mutex may be
    // held around add().
    std::mutex jobsMutex;
    std::vector<Entry> jobs; // guarded by jobsMutex; a heap ordered by RunsLater
};
