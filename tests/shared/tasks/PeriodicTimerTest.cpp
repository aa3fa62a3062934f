/*
 * Checks PeriodicTimer by counting the callbacks made on its thread. Most tests pass a Counter as
 * the owner pointer of countCall, wait until the expected state appears, then sleep a little
 * longer so that an unwanted call would show. Where exact timing matters the timer gets a
 * ManualClock, which moves only when the test adds to it; the other tests use short real
 * intervals. The timer's thread writes into objects on the test's stack, so a timer that is still
 * running has to be stopped before they go.
 */
#include "shared/tasks/PeriodicTimer.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

#include "shared/platform/Platform.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace PeriodicTimerTests {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first callback writes the name before calls goes up, so a test that has seen a count above
// zero can read threadName without the mutex.
struct Counter {
    std::atomic<int> calls{0};
    int stopAfter = 0; // 0: never stop on its own
    std::mutex mutex;
    std::string threadName;
    Clock::time_point firstCall;
};

bool countCall(void* owner)
{
    auto* counter = static_cast<Counter*>(owner);
    {
        std::lock_guard<std::mutex> lock(counter->mutex);
        if (counter->calls.load() == 0) {
            counter->firstCall = Clock::now();
            char name[64];
            platformGetThreadName(name, sizeof(name));
            counter->threadName = name;
        }
    }
    // n is the number of this call. With stopAfter 3, calls 1 and 2 return true and call 3 returns
    // false, since 3 < 3 fails.
    const int n = ++counter->calls;
    return counter->stopAfter == 0 || n < counter->stopAfter;
}

} // namespace

TEST(PeriodicTimer, CallbackReturningFalseEndsTimerAfterThatCall)
{
    PeriodicTimer timer;
    Counter counter;
    counter.stopAfter = 3;
    timer.start("mainTimer", countCall, &counter, 20);
    EXPECT_TRUE(eventually([&] { return !timer.isRunning(); }));
    // Five intervals long, enough for a fourth call to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counter.calls.load(), 3);
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(counter.threadName, "mainTimer");
    timer.stop();

    // Once stopped it can run again.
    Counter again;
    // A null name is accepted; the thread then gets the default name checked below.
    timer.start(nullptr, countCall, &again, 20);
    EXPECT_TRUE(timer.isRunning());
    EXPECT_TRUE(eventually([&] { return again.calls.load() >= 2; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(again.threadName, "periodicTimer");
}

TEST(PeriodicTimer, FirstCallComesOneIntervalAfterStart)
{
    ManualClock clock;
    PeriodicTimer timer(&clock);
    Counter counter;
    timer.start("first", countCall, &counter, 200);
    clock += 199;
    std::this_thread::sleep_for(50ms); // time for a call that would come early
    EXPECT_EQ(counter.calls.load(), 0);
    clock += 1;
    // The clock is manual but the callback still runs on another thread, so its effect has to be
    // waited for.
    EXPECT_TRUE(eventually([&] { return counter.calls.load() == 1; }));
    // Now 399 past the start, one short of the second call due at 400.
    clock += 199;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.calls.load(), 1) << "the next one interval after the first";
    clock += 1;
    EXPECT_TRUE(eventually([&] { return counter.calls.load() == 2; }));
    timer.stop();
}

// A stop ends the wait between calls at once, not after the rest of the interval.
TEST(PeriodicTimer, StopDoesNotWaitOutTheInterval)
{
    ManualClock clock; // never moves: only the stop can end the wait
    PeriodicTimer timer(&clock);
    Counter counter;
    timer.start("long", countCall, &counter, 600000);
    std::atomic<bool> stopped{false};
    // Stopping on a second thread leaves this one free to notice a stop that blocks.
    std::thread stopper([&] {
        timer.stop();
        stopped = true;
    });
    const bool ended = eventually([&] { return stopped.load(); }, 10000ms);
    if (!ended)
        clock += 600000; // lets the stop return, so the test can fail instead of hanging
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(counter.calls.load(), 0);
}

TEST(PeriodicTimer, StopEndsCallsAndStartWhileRunningDoesNothing)
{
    PeriodicTimer timer;
    Counter counter, other;
    timer.start("t", countCall, &counter, 10);
    timer.start("t", countCall, &other, 10); // already running: ignored
    ASSERT_TRUE(eventually([&] { return counter.calls.load() >= 3; }));
    timer.stop();
    // Read only after the stop, because more calls may have come since the third was seen.
    const int atStop = counter.calls.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(counter.calls.load(), atStop);
    EXPECT_EQ(other.calls.load(), 0);
}

TEST(PeriodicTimer, RestartAfterCallbackEndedWithoutStop)
{
    PeriodicTimer timer;
    Counter first;
    // The first call already returns false, so the timer ends with no stop() before the next
    // start.
    first.stopAfter = 1;
    timer.start("t", countCall, &first, 10);
    ASSERT_TRUE(eventually([&] { return !timer.isRunning(); }));
    Counter second;
    timer.start("t", countCall, &second, 10); // joins the finished thread first
    EXPECT_TRUE(eventually([&] { return second.calls.load() >= 1; }));
    timer.stop();
}

TEST(PeriodicTimer, StopFromTheCallbackEndsTheTimer)
{
    struct Context {
        PeriodicTimer timer;
        std::atomic<int> calls{0};
    };
    Context context;
    context.timer.start(
        "t",
        [](void* owner) {
            auto* self = static_cast<Context*>(owner);
            if (++self->calls == 2)
                self->timer.stop(); // only ends the loop; the join is left to the owner
            // Returning true means that only the stop() above can have ended the timer, not the
            // return value.
            return true;
        },
        &context, 10);
    ASSERT_TRUE(eventually([&] { return !context.timer.isRunning(); }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(context.calls.load(), 2);
    context.timer.stop();
}

} // namespace PeriodicTimerTests
