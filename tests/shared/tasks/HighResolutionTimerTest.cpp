#include "shared/tasks/HighResolutionTimer.hpp"

#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HighResolutionTimerTests {

namespace {

// Records the time of every call; optional per-call blocking; answers false after `calls` calls.
struct Recorder {
    std::mutex mutex;
    std::vector<int64_t> times; // guarded by mutex
    std::vector<int> blockMs; // per call index; missing = 0
    int defaultBlockMs = 0;
    size_t calls = 1000000;
    std::atomic<int> count{0};
    std::atomic<uint64_t> lastPeriod{0};
    std::string threadName;

    static bool tick(void* user, uint64_t periodNs)
    {
        auto* self = static_cast<Recorder*>(user);
        const int64_t now = Utils::getMonotonicNs();
        size_t index;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            index = self->times.size();
            self->times.push_back(now);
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
        ++self->count;
        return index + 1 < self->calls;
    }

    // Milliseconds of call k after call 0.
    std::vector<double> offsetsMs()
    {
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
    return eventually([&] { return recorder.count >= count; }, std::chrono::milliseconds(timeoutMs));
}

// A call never comes before its deadline. How late it comes depends on the machine: a busy one
// may wake the thread tens of milliseconds late, but lateness never accumulates on the grid.
constexpr double lateToleranceMs = 50;
constexpr double earlyToleranceMs = 1;

// Runs a timing scenario up to three times and fails only when every run broke a lateness bound:
// one run on a loaded machine may be delayed beyond any sensible bound, while a timer that drifts
// or waits when it should catch up breaks them in every run. The scenario returns what it found
// late (empty when nothing); deterministic properties it checks with EXPECT directly.
template <typename Scenario> void expectOnTimeInOneOfThreeRuns(Scenario scenario)
{
    std::string late;
    for (int run = 0; run < 3; ++run) {
        late = scenario();
        if (late.empty() || ::testing::Test::HasFailure()) {
            return;
        }
    }
    ADD_FAILURE() << "late in every run; last run: " << late;
}

std::string lateIf(bool isLate, const char* what, double valueMs, double boundMs)
{
    if (!isLate) {
        return {};
    }
    return std::string(what) + " at " + std::to_string(valueMs) + " ms (bound " + std::to_string(boundMs) + "); ";
}

} // namespace

TEST(HighResolutionTimer, CallsOnAFixedGrid)
{
    // 16 calls: a timer that slept one period after each 5 ms call would be 75 ms behind by the
    // last, beyond the lateness bound.
    expectOnTimeInOneOfThreeRuns([] {
        Recorder recorder;
        recorder.defaultBlockMs = 5;
        recorder.calls = 16;
        HighResolutionTimer timer;
        timer.start(&Recorder::tick, 20000000, &recorder);
        EXPECT_TRUE(waitForCount(recorder, 16, 5000));
        timer.stop();

        const std::vector<double> offsets = recorder.offsetsMs();
        EXPECT_EQ(16u, offsets.size()) << "the callback answered false on call 16";
        EXPECT_EQ(20000000u, recorder.lastPeriod.load());
        EXPECT_EQ("HRT", recorder.threadName);
        std::string late;
        for (size_t k = 1; k < offsets.size(); ++k) {
            EXPECT_GE(offsets[k], 20.0 * k - earlyToleranceMs) << "call " << k;
            late += lateIf(offsets[k] > 20.0 * k + lateToleranceMs, ("call " + std::to_string(k)).c_str(), offsets[k],
                           20.0 * k + lateToleranceMs);
        }
        return late;
    });
}

TEST(HighResolutionTimer, CatchesUpAfterABlockedCall)
{
    expectOnTimeInOneOfThreeRuns([] {
        Recorder recorder;
        recorder.blockMs = {0, 55};
        recorder.calls = 7;
        HighResolutionTimer timer;
        timer.start(&Recorder::tick, 20000000, &recorder);
        EXPECT_TRUE(waitForCount(recorder, 7, 5000));
        timer.stop();

        const std::vector<double> t = recorder.offsetsMs();
        EXPECT_EQ(7u, t.size());
        if (t.size() < 7) {
            return std::string();
        }
        // Call 1 at 20 ms blocks until about 75 ms; the deadlines of 40 and 60 ms are already past, so
        // calls 2 and 3 follow at once, and call 4 waits for its own deadline at 80 ms.
        EXPECT_GE(t[2], 75.0 - earlyToleranceMs);
        EXPECT_GE(t[4], 80.0 - earlyToleranceMs) << "no call before its deadline";
        EXPECT_GE(t[5], 100.0 - earlyToleranceMs);
        EXPECT_GE(t[6], 120.0 - earlyToleranceMs);
        return lateIf(t[3] - t[2] >= 20.0, "call 3 after call 2", t[3] - t[2], 20.0)
               + lateIf(t[3] > 75.0 + lateToleranceMs, "call 3", t[3], 75.0 + lateToleranceMs)
               + lateIf(t[4] > 80.0 + lateToleranceMs, "call 4", t[4], 80.0 + lateToleranceMs)
               + lateIf(t[6] > 120.0 + lateToleranceMs, "call 6", t[6], 120.0 + lateToleranceMs);
    });
}

TEST(HighResolutionTimer, FalseOnTheFirstCallEndsTheTicking)
{
    Recorder recorder;
    recorder.calls = 1;
    HighResolutionTimer timer;
    timer.start(&Recorder::tick, 5000000, &recorder);
    ASSERT_TRUE(waitForCount(recorder, 1, 2000));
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
    const int firstCalls = first.count;
    ASSERT_TRUE(waitForCount(second, 3, 2000));
    timer.stop();
    EXPECT_EQ(firstCalls, first.count.load()) << "the old callback is not called after the restart";
    EXPECT_EQ(15000000u, second.lastPeriod.load());
    const std::vector<double> t = second.offsetsMs();
    EXPECT_GE(t[2], 30.0 - earlyToleranceMs) << "a new grid with the new period";
}

TEST(HighResolutionTimer, StopDoesNotWaitForTheNextDeadline)
{
    Recorder recorder;
    HighResolutionTimer timer;
    timer.start(&Recorder::tick, 600000000000ULL, &recorder);
    ASSERT_TRUE(waitForCount(recorder, 1, 10000));
    // Ten minutes to the next deadline: a stop that waited for it fails at the shared limit.
    EXPECT_TRUE(returnsWithin([&] { timer.stop(); }));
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

// Periods come and go on the one thread: nothing is called before one is added, each is ticked on
// its own, and a removed one is called no more (beyond one call the
// thread had begun).
TEST(HighResolutionTimer, PeriodsComeAndGoOnTheOneThread)
{
    struct Counts {
        std::atomic<int> fiveMs{0};
        std::atomic<int> sevenMs{0};
        std::atomic<int> others{0};
        static bool tick(void* user, uint64_t periodNs)
        {
            auto* self = static_cast<Counts*>(user);
            ++(periodNs == 5000000 ? self->fiveMs : periodNs == 7000000 ? self->sevenMs : self->others);
            return true;
        }
    };
    Counts counts;
    HighResolutionTimer timer;
    timer.startThread(&Counts::tick, &counts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, counts.fiveMs + counts.sevenMs + counts.others);
    timer.addPeriod(5000000);
    timer.addPeriod(7000000);
    timer.addPeriod(5000000);
    ASSERT_TRUE(eventually([&] { return counts.fiveMs >= 5 && counts.sevenMs >= 5; }));
    timer.removePeriod(7000000);
    const int seven = counts.sevenMs;
    const int five = counts.fiveMs;
    ASSERT_TRUE(eventually([&] { return counts.fiveMs >= five + 10; }));
    EXPECT_LE(counts.sevenMs.load(), seven + 1);
    EXPECT_EQ(0, counts.others.load());
    timer.stop();
    timer.addPeriod(7000000); // a stopped timer takes none
    EXPECT_FALSE(timer.isRunning());
}

TEST(HighResolutionTimer, StopFromTheCallbackEndsTheTicking)
{
    struct Context {
        HighResolutionTimer timer;
        std::atomic<int> calls{0};
    };
    ScopedCapturingLogger capture;
    Context context;
    context.timer.start(
        [](void* user, uint64_t) {
            auto* self = static_cast<Context*>(user);
            if (++self->calls == 2) {
                self->timer.stop();
            }
            return true;
        },
        2000000, &context);
    ASSERT_TRUE(eventually([&] { return !context.timer.isRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(2, context.calls.load());
    context.timer.stop(); // joins the ended thread
    char self[32];
    std::snprintf(self, sizeof(self), "{%p} ", static_cast<void*>(&context.timer));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelError, "HRT",
                                      self + std::string("stop() called from the timer's own callback")));
}

} // namespace HighResolutionTimerTests
