// Watches how long one task holds a queue's worker, as the queue's watchdog does: every few
// milliseconds a probe goes to the front of the queue, and the longest any probe waited to run is
// the longest the worker was held (on an idle queue a probe runs at once). Its figure only ever
// grows with the machine's load: a test compares it with a bound far above what load adds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "shared/tasks/TaskExecutor.hpp"

class QueueHoldProbe {
public:
    explicit QueueHoldProbe(TaskExecutor& queue) : queue(queue)
    {
        thread = std::thread([this] { run(); });
    }
    ~QueueHoldProbe() { stop(); }
    QueueHoldProbe(const QueueHoldProbe&) = delete;
    QueueHoldProbe& operator=(const QueueHoldProbe&) = delete;

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    // The longest wait of a probe so far, one still waiting included.
    int64_t longestMs() const { return std::max(longest.load(), waitingForMs()); }

private:
    using Clock = std::chrono::steady_clock;

    int64_t waitingForMs() const
    {
        const int64_t since = waitingSince.load();
        return since == 0 ? 0 : msSinceEpoch() - since;
    }
    static int64_t msSinceEpoch()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() + 1;
    }
    void run()
    {
        while (running) {
            auto ran = std::make_shared<std::atomic<bool>>(false);
            const int64_t began = msSinceEpoch();
            if (queue.submitWithNameCopy(
                    "holdProbe", [ran] { ran->store(true); }, TaskExecutor::flagAtFront)
                == TaskExecutor::SubmitOutcome::queued) {
                waitingSince = began;
                while (running && !ran->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                waitingSince = 0;
                if (ran->load())
                    longest = std::max(longest.load(), msSinceEpoch() - began);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    TaskExecutor& queue;
    std::atomic<bool> running{true};
    std::atomic<int64_t> longest{0};
    std::atomic<int64_t> waitingSince{0};
    std::thread thread;
};
