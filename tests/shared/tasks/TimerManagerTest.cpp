#include "shared/tasks/TimerManager.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/platform/Platform.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace TimerManagerTests {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-time gate a callback can block on until the test opens it.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        condition.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

// Records the order in which timers fired.
struct FireLog {
    void add(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(id);
    }
    std::vector<uint64_t> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    std::mutex mutex;
    std::vector<uint64_t> ids;
};

} // namespace

TEST(TimerManager, IdsCountFromOneAndAreNeverReused)
{
    TimerManager manager;
    manager.start();
    auto nothing = [](uint64_t, void*) {};
    const uint64_t first = manager.setTimer(nothing, nullptr, 60000, false);
    const uint64_t second = manager.setTimer(nothing, nullptr, 60000, false);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    manager.cancelTimer(second);
    EXPECT_EQ(manager.setTimer(nothing, nullptr, 60000, false), 3u);
    manager.stop();
    manager.start();
    EXPECT_EQ(manager.setTimer(nothing, nullptr, 60000, false), 4u);
}

TEST(TimerManager, OneShotFiresOnceOnTimerThreadWithItsArguments)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> calls{0};
    std::atomic<uint64_t> seenId{0};
    std::atomic<void*> seenUser{nullptr};
    std::string threadName;
    int user = 0;
    const uint64_t id = manager.setTimer(
        [&](uint64_t timerId, void* userData) {
            char name[64];
            platformGetThreadName(name, sizeof(name));
            threadName = name;
            seenId = timerId;
            seenUser = userData;
            ++calls;
        },
        &user, 20, false);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seenId.load(), id);
    EXPECT_EQ(seenUser.load(), &user);
    EXPECT_EQ(threadName, "timerManager");
    manager.cancelTimer(id); // no effect any more
    EXPECT_EQ(manager.currentWaitMs(), TimerManager::idleWaitMs);
}

TEST(TimerManager, TimersDueInOnePassFireInAscendingIdOrder)
{
    ManualClock clock;
    TimerManager manager(&clock);
    manager.start();
    FireLog log;
    Gate release;
    std::atomic<bool> blocking{false};
    // Holds the timer thread so that the next two become due together.
    manager.setTimer(
        [&](uint64_t id, void*) {
            blocking = true;
            release.pass();
            log.add(id);
        },
        nullptr, 0, false);
    ASSERT_TRUE(eventually([&] { return blocking.load(); }));
    const uint64_t later = manager.setTimer([&](uint64_t id, void*) { log.add(id); }, nullptr, 30, false);
    const uint64_t sooner = manager.setTimer([&](uint64_t id, void*) { log.add(id); }, nullptr, 5, false);
    clock += 100; // both due while the thread is held
    release.open();
    ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 3; }));
    EXPECT_EQ(log.snapshot(), (std::vector<uint64_t>{1, later, sooner}));
}

// A timer with slack fires early in a pass the thread makes for an earlier timer, once its slack
// reaches that pass; one without never fires early.
TEST(TimerManager, ATimerWithSlackFiresEarlyWithAnEarlierOne)
{
    TimerManager manager;
    manager.start();
    FireLog log;
    // Due in ten minutes, but may come along from 100 ms on.
    const uint64_t slack = manager.setTimer([&](uint64_t id, void*) { log.add(id); }, nullptr, 600000, false, 599900);
    const uint64_t strict = manager.setTimer([&](uint64_t id, void*) { log.add(id); }, nullptr, 600000, false);
    const uint64_t first = manager.setTimer([&](uint64_t id, void*) { log.add(id); }, nullptr, 200, false);
    ASSERT_TRUE(eventually([&] { return log.snapshot().size() >= 2; }));
    std::vector<uint64_t> fired = log.snapshot();
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<uint64_t>{slack, first}));
    manager.cancelTimer(strict);
    manager.stop();
    EXPECT_EQ(log.snapshot().size(), 2u);
}

// Each call moves the clock on, as a test does once it has seen the call: the next one is still due
// one period after the call began, not after whatever the clock read when the callback returned.
TEST(TimerManager, RecurringPeriodCountsFromWhenItsCallBegan)
{
    ManualClock clock;
    TimerManager manager(&clock);
    manager.start();
    std::mutex mutex;
    std::vector<int64_t> starts;
    const auto calls = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return starts.size();
    };
    // Each call takes 30 ms of the clock before the test can see it.
    manager.setTimer(
        [&](uint64_t, void*) {
            const int64_t start = clock.load();
            clock += 30;
            std::lock_guard<std::mutex> lock(mutex);
            starts.push_back(start);
        },
        nullptr, 100, true);
    clock += 100;
    ASSERT_TRUE(eventually([&] { return calls() == 1; }));
    for (size_t n = 1; n < 4; ++n) {
        clock = starts[n - 1] + 99;
        std::this_thread::sleep_for(50ms); // time for a call that would come early
        EXPECT_EQ(calls(), n);
        clock = starts[n - 1] + 100;
        ASSERT_TRUE(eventually([&] { return calls() == n + 1; }));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(starts[n] - starts[n - 1], 100);
    }
    manager.stop();
}

// A timer thread that only gets round to waiting after the test has moved the clock past the due
// time still fires: its wait ends at a time read when the timer was set, not a length counted from
// whenever the thread looked. (Late threads are rare; on one busy core they come often enough.)
TEST(TimerManager, ATimerFiresOnceTheClockPassesItsDueTimeHoweverLateTheThreadWaits)
{
    ManualClock clock;
    TimerManager manager(&clock);
    manager.start();
    std::atomic<int> fired{0};
    for (int round = 1; round <= 200; ++round) {
        manager.setTimer([&](uint64_t, void*) { fired.fetch_add(1); }, nullptr, 100, false);
        clock += 100;
        ASSERT_TRUE(eventually([&] { return fired.load() == round; })) << "round " << round;
    }
    manager.stop();
}

TEST(TimerManager, CancelFromInsideRecurringCallbackStopsIt)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> calls{0};
    manager.setTimer(
        [&](uint64_t id, void*) {
            if (++calls == 3)
                manager.cancelTimer(id);
        },
        nullptr, 10, true);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(manager.currentWaitMs(), TimerManager::idleWaitMs);
}

TEST(TimerManager, CallbacksMaySetNewTimers)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> chained{0};
    manager.setTimer(
        [&](uint64_t, void*) { manager.setTimer([&](uint64_t, void*) { ++chained; }, nullptr, 10, false); }, nullptr,
        10, false);
    EXPECT_TRUE(eventually([&] { return chained.load() == 1; }));
}

TEST(TimerManager, WaitIsQuarterOfTimeToNextDueTimer)
{
    TimerManager manager; // not started, so no thread changes the wait meanwhile
    EXPECT_EQ(manager.currentWaitMs(), 600000);
    // Time passing between a set and the read only shortens the wait: the bounds below leave a loaded
    // machine a few hundred milliseconds.
    const uint64_t far = manager.setTimer([](uint64_t, void*) {}, nullptr, 1000, false);
    EXPECT_GE(manager.currentWaitMs(), 200);
    EXPECT_LE(manager.currentWaitMs(), 250);
    const uint64_t near = manager.setTimer([](uint64_t, void*) {}, nullptr, 400, false);
    EXPECT_LE(manager.currentWaitMs(), 100);
    manager.cancelTimer(near);
    EXPECT_GE(manager.currentWaitMs(), 200);
    // A timer that is already due is served without waiting for the later one's quarter.
    manager.setTimer([](uint64_t, void*) {}, nullptr, 0, false);
    EXPECT_EQ(manager.currentWaitMs(), 0);
    manager.cancelTimer(far);
}

TEST(TimerManager, TimerSetBeforeStartNeverFires)
{
    TimerManager manager;
    std::atomic<int> calls{0};
    manager.setTimer([&](uint64_t, void*) { ++calls; }, nullptr, 0, false);
    manager.start();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(TimerManager, StopDiscardsTimers)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> calls{0};
    manager.setTimer([&](uint64_t, void*) { ++calls; }, nullptr, 100, false);
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
    manager.start();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(calls.load(), 0);
}

// The owner cancels its timer and frees what the callback uses right after: cancel must not
// return while the callback still runs.
TEST(TimerManager, CancelWaitsForRunningCallbackOfThatTimer)
{
    struct Owner {
        std::atomic<bool> inCallback{false};
        std::atomic<int> value{0};
    };
    TimerManager manager;
    manager.start();
    auto* owner = new Owner;
    const uint64_t id = manager.setTimer(
        [](uint64_t, void* user) {
            auto* self = static_cast<Owner*>(user);
            self->inCallback = true;
            std::this_thread::sleep_for(200ms);
            self->value = 42; // touches the owner after a long step
            self->inCallback = false;
        },
        owner, 0, false);
    ASSERT_TRUE(eventually([&] { return owner->inCallback.load(); }));
    const auto start = Clock::now();
    manager.cancelTimer(id);
    EXPECT_FALSE(owner->inCallback.load());
    EXPECT_EQ(owner->value.load(), 42);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 50);
    delete owner;
}

TEST(TimerManager, CancelledTimerCollectedInCurrentPassIsNotCalled)
{
    for (const bool recurring : {false, true}) {
        SCOPED_TRACE(recurring ? "recurring" : "one-shot");
        TimerManager manager;
        manager.start();
        Gate holdFirst, holdSecond;
        std::atomic<bool> firstBlocking{false}, secondRunning{false};
        std::atomic<int> cancelledCalls{0};
        manager.setTimer(
            [&](uint64_t, void*) {
                firstBlocking = true;
                holdFirst.pass();
            },
            nullptr, 0, false);
        ASSERT_TRUE(eventually([&] { return firstBlocking.load(); }));
        // Both due in the next pass; the second blocks while the test cancels the third.
        manager.setTimer(
            [&](uint64_t, void*) {
                secondRunning = true;
                holdSecond.pass();
            },
            nullptr, 0, false);
        const uint64_t victim = manager.setTimer([&](uint64_t, void*) { ++cancelledCalls; }, nullptr, 0, recurring);
        holdFirst.open();
        ASSERT_TRUE(eventually([&] { return secondRunning.load(); }));
        manager.cancelTimer(victim); // does not wait: that timer is not running
        holdSecond.open();
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(cancelledCalls.load(), 0);
    }
}

TEST(TimerManager, ManyThreadsSettingAndCancelling)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const uint64_t id = manager.setTimer([&](uint64_t, void*) { ++fired; }, nullptr, i % 3, i % 2 == 0);
                if (i % 4 == 0)
                    std::this_thread::sleep_for(1ms);
                manager.cancelTimer(id);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const int afterCancel = fired.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), afterCancel); // every timer was cancelled: nothing fires later
    EXPECT_EQ(manager.currentWaitMs(), TimerManager::idleWaitMs);
}

// Stopping from a callback ends the thread after that pass; starting again from the same callback
// must not replace the thread that is running it.
TEST(TimerManager, StopAndStartFromACallback)
{
    ScopedCapturingLogger log;
    TimerManager manager;
    manager.start();
    std::atomic<bool> done{false};
    manager.setTimer(
        [&](uint64_t, void*) {
            manager.stop();
            manager.start();
            done = true;
        },
        nullptr, 0, false);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_FALSE(manager.isRunning());
    char self[32];
    std::snprintf(self, sizeof(self), "{%p} ", static_cast<void*>(&manager));
    EXPECT_EQ(log.logger.count(ILogger::levelError, "TimerManager",
                               self + std::string("stop() called from a timer callback")),
              1);
    EXPECT_EQ(log.logger.count(ILogger::levelError, "TimerManager",
                               self + std::string("start() called from a timer callback")),
              1);

    // From the owner's thread it joins the old thread and runs again.
    manager.stop();
    manager.start();
    std::atomic<int> calls{0};
    manager.setTimer([&](uint64_t, void*) { ++calls; }, nullptr, 0, false);
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

TEST(TimerManager, StartAndStopLeaveNoThreadNameBehind)
{
    const size_t before = platformThreadNameCount();
    for (int i = 0; i < 5; ++i) {
        TimerManager timers;
        timers.start();
        timers.stop();
    }
    EXPECT_EQ(platformThreadNameCount(), before);
}

TEST(TimerManager, ManyTimersFireOnceEachNeverEarlyAndCancelledOnesNever)
{
    TimerManager manager;
    manager.start();
    struct Expectation {
        uint64_t delayMs;
        bool cancel;
    };
    std::vector<Expectation> plan;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int i = 0; i < 600; ++i)
        plan.push_back({next() % 300, next() % 3 == 0});

    std::mutex mutex;
    std::map<uint64_t, int> fired; // id -> times called
    std::map<uint64_t, bool> early; // id -> called before its delay had passed
    std::vector<uint64_t> ids;
    std::vector<Clock::time_point> setAt;
    for (const Expectation& e : plan) {
        setAt.push_back(Clock::now());
        const auto dueAt = setAt.back() + std::chrono::milliseconds(e.delayMs);
        ids.push_back(manager.setTimer(
            [&, dueAt](uint64_t id, void*) {
                std::lock_guard<std::mutex> lock(mutex);
                ++fired[id];
                if (Clock::now() + 1ms < dueAt)
                    early[id] = true;
            },
            nullptr, e.delayMs, false));
    }
    // Cancel in an order unrelated to the heap's, some of them probably after they fired.
    for (size_t i = plan.size(); i-- > 0;) {
        if (plan[i].cancel)
            manager.cancelTimer(ids[i]);
    }
    const auto cancelledAt = Clock::now();
    size_t kept = 0;
    for (const Expectation& e : plan)
        kept += e.cancel ? 0 : 1;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        size_t firedKept = 0;
        for (size_t i = 0; i < plan.size(); ++i)
            firedKept += !plan[i].cancel && fired.count(ids[i]) != 0 ? 1 : 0;
        return firedKept == kept;
    }));
    // Time for a wrongly kept or repeated timer to show up.
    std::this_thread::sleep_for(100ms);
    manager.stop();

    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(i);
        const int calls = fired.count(ids[i]) != 0 ? fired[ids[i]] : 0;
        EXPECT_LE(calls, 1);
        EXPECT_FALSE(early.count(ids[i]) != 0);
        if (!plan[i].cancel) {
            EXPECT_EQ(calls, 1);
        } else if (setAt[i] + std::chrono::milliseconds(plan[i].delayMs) > cancelledAt + 5ms) {
            EXPECT_EQ(calls, 0) << "cancelled before it was due";
        }
    }
}

} // namespace TimerManagerTests
