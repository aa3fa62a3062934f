/*
 * Runs a timer against a callback that notes when it was called, and checks those times from the
 * test thread. The timer's thread appends a time, can block for a set number of milliseconds, then
 * raises a counter; the test thread polls the counter, stops the timer and turns the times into
 * offsets from the first call. The first call sets the grid, so call k is due k periods later
 * however long earlier calls took. A recorder is set up before start() and has to outlive the
 * timer, which holds only a plain pointer to it.
 */
#include "shared/HighResolutionTimer.hpp"

#include "shared/Clock.hpp"
#include "shared/platform/Platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records the time of every call; optional per-call blocking; answers false after `calls` calls.
struct Recorder {
    // The timer's thread appends to the times while the test thread may read them through
    // offsetsMs().
    std::mutex mutex;
    std::vector<int64_t> times;          // guarded by mutex
    // Read by tick() without the lock, like defaultBlockMs and calls, so all three are set before
    // start() and left alone while the timer runs.
    std::vector<int> blockMs;            // per call index; missing = 0
    int defaultBlockMs = 0;
    size_t calls = 1000000;
    // Atomic because waitForCount() polls it from the test thread without taking the mutex.
    std::atomic<int> count{0};
    std::atomic<uint64_t> lastPeriod{0};
    std::string threadName;

    static bool tick(void* user, uint64_t periodNs)
    {
        auto* self = static_cast<Recorder*>(user);
        // Taken before the lock, so that waiting for the mutex does not make the call look late.
        const int64_t now = Utils::getMonotonicNs();
        size_t index;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            index = self->times.size();
            self->times.push_back(now);
            // The name is noted on the first call only; the tests read it after stop().
            if (index == 0) {
                char name[32];
                platformGetThreadName(name, sizeof(name));
                self->threadName = name;
            }
        }
        self->lastPeriod = periodNs;
        const int block = index < self->blockMs.size() ? self->blockMs[index] : self->defaultBlockMs;
        if (block > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(block));
        }
        // Raised after the blocking, so a count of n means that n calls have noted their time and
        // slept out their block.
        ++self->count;
        // With calls = 8 the call of index 7 compares 8 < 8 and answers false, so exactly eight
        // times are expected.
        return index + 1 < self->calls;
    }

    // Milliseconds of call k after call 0.
    std::vector<double> offsetsMs()
    {
        // With no calls noted the loop body never runs, so front() is not reached on an empty
        // vector.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> offsets;
        for (const int64_t t : times) {
            offsets.push_back(static_cast<double>(t - times.front()) / 1e6);
        }
        return offsets;
    }
};

bool waitForCount(const Recorder& recorder, int count, int timeoutMs)
{
    const int64_t giveUp = Utils::getMonotonicMs() + timeoutMs;
    while (recorder.count < count && Utils::getMonotonicMs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reads the count once more, so a call that finishes just as the time runs out still counts.
    return recorder.count >= count;
}

// Generous: a busy machine may wake us late, but never early, and lateness never accumulates.
constexpr double lateToleranceMs = 35;
constexpr double earlyToleranceMs = 1;

} // namespace

// A period of 20000000 ns is 20 ms, so call 7 is due at 140 ms and accepted from 139 to 175 ms.
// Each call blocks for 5 ms; a timer that slept a full period after each return would have slipped
// by at least 35 ms by then.
TEST(HighResolutionTimer, CallsOnAFixedGrid)
{
    Recorder recorder;
    recorder.defaultBlockMs = 5;
    recorder.calls = 8;
    // Declared after the recorder and so destroyed before it: a failed ASSERT returns from the
    // test while the timer may still be calling tick().
    HighResolutionTimer timer;
    timer.start(&Recorder::tick, 20000000, &recorder);
    ASSERT_TRUE(waitForCount(recorder, 8, 5000));
    timer.stop();

    const std::vector<double> offsets = recorder.offsetsMs();
    ASSERT_EQ(8u, offsets.size()) << "the callback answered false on call 8";
    for (size_t k = 1; k < offsets.size(); ++k) {
        EXPECT_GE(offsets[k], 20.0 * k - earlyToleranceMs) << "call " << k;
        EXPECT_LE(offsets[k], 20.0 * k + lateToleranceMs) << "call " << k;
    }
    EXPECT_EQ(20000000u, recorder.lastPeriod.load());
    EXPECT_EQ("HRT", recorder.threadName);
}

TEST(HighResolutionTimer, CatchesUpAfterABlockedCall)
{
    Recorder recorder;
    recorder.blockMs = {0, 55};
    recorder.calls = 7;
    HighResolutionTimer timer;
    timer.start(&Recorder::tick, 20000000, &recorder);
    ASSERT_TRUE(waitForCount(recorder, 7, 5000));
    timer.stop();

    const std::vector<double> t = recorder.offsetsMs();
    ASSERT_EQ(7u, t.size());
    // Call 1 at 20 ms blocks until about 75 ms; the deadlines of 40 and 60 ms are already past, so
    // calls 2 and 3 follow at once, and call 4 waits for its own deadline at 80 ms.
    EXPECT_GE(t[2], 75.0 - earlyToleranceMs);
    // The limit lies below the 20 ms period, which tells a catch-up call from one that waited for
    // a deadline.
    EXPECT_LT(t[3] - t[2], 15.0) << "calls 2 and 3 come back to back";
    EXPECT_LE(t[3], 75.0 + lateToleranceMs);
    EXPECT_GE(t[4], 80.0 - earlyToleranceMs) << "no call before its deadline";
    EXPECT_LE(t[4], 80.0 + lateToleranceMs);
    EXPECT_GE(t[5], 100.0 - earlyToleranceMs);
    EXPECT_GE(t[6], 120.0 - earlyToleranceMs);
    EXPECT_LE(t[6], 120.0 + lateToleranceMs);
}

TEST(HighResolutionTimer, FalseOnTheFirstCallEndsTheTicking)
{
    Recorder recorder;
    recorder.calls = 1;
    HighResolutionTimer timer;
    timer.start(&Recorder::tick, 5000000, &recorder);
    ASSERT_TRUE(waitForCount(recorder, 1, 2000));
    // Twelve periods of 5 ms, time enough for a further call to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(1, recorder.count.load());
    EXPECT_TRUE(timer.isRunning()) << "counts as running until stopped";
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(1, recorder.count.load());
}

TEST(HighResolutionTimer, StartWhileRunningReplacesEverything)
{
    Recorder first;
    Recorder second;
    HighResolutionTimer timer;
    timer.start(&Recorder::tick, 10000000, &first);
    ASSERT_TRUE(waitForCount(first, 2, 2000));
    timer.start(&Recorder::tick, 15000000, &second);
    // Read once the second start() has returned: from then on the first recorder's count must
    // stand still.
    const int firstCalls = first.count;
    ASSERT_TRUE(waitForCount(second, 3, 2000));
    timer.stop();
    EXPECT_EQ(firstCalls, first.count.load()) << "the old callback is not called after the restart";
    EXPECT_EQ(15000000u, second.lastPeriod.load());
    const std::vector<double> t = second.offsetsMs();
    // Call 2 is due at 2 * 15 = 30 ms; on the old 10 ms period it would come at 20 ms.
    EXPECT_GE(t[2], 30.0 - earlyToleranceMs) << "a new grid with the new period";
}

TEST(HighResolutionTimer, StopDoesNotWaitForTheNextDeadline)
{
    Recorder recorder;
    HighResolutionTimer timer;
    // The period is 3 s but the wait below is 2 s, so the first call has to come without waiting a
    // period. stop() then finds the timer's thread with most of its sleep ahead.
    timer.start(&Recorder::tick, 3000000000ULL, &recorder);
    ASSERT_TRUE(waitForCount(recorder, 1, 2000));
    const int64_t started = Utils::getMonotonicMs();
    timer.stop();
    EXPECT_LT(Utils::getMonotonicMs() - started, 1000);
    EXPECT_EQ(1, recorder.count.load());
}

TEST(HighResolutionTimer, StopAndDestroyWithoutStart)
{
    HighResolutionTimer timer;
    timer.stop();
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    {
        Recorder recorder;
        HighResolutionTimer scoped;
        scoped.start(&Recorder::tick, 1000000, &recorder);
        ASSERT_TRUE(waitForCount(recorder, 3, 2000));
    } // the destructor stops and joins before the recorder goes
}
