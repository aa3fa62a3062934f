#include "shared/tasks/TaskExecutorWatchdog.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/logging/ILogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/IClock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace TaskExecutorWatchdogTests {

namespace {

using namespace std::chrono_literals;
using ConfigurationObjects::WatchdogSettings;

WatchdogSettings makeSettings(int32_t intervalMs, int32_t hangDetectionMs, bool abortOnHang, bool enabled = true)
{
    WatchdogSettings settings;
    settings.enabled = enabled;
    settings.intervalMs = intervalMs;
    settings.hangDetectionMs = hangDetectionMs;
    settings.abortOnHang = abortOnHang;
    return settings;
}

const std::string hyphens(63, '-');

// A queue whose worker can be held in one task until released.
struct HeldQueue {
    explicit HeldQueue(const char* queueName) { executor.setName(queueName); }
    ~HeldQueue()
    {
        release();
        executor.stop();
    }
    // Runs a task named "block" that pushes the labels onto the operation stack and waits.
    void hold(std::vector<const char*> labels = {})
    {
        held = true;
        ASSERT_TRUE(executor.submit("block", [this, labels] {
            for (const char* label : labels)
                TaskExecutor::current()->pushOperation(label);
            running.notify();
            gate.wait();
            for (size_t i = 0; i < labels.size(); ++i)
                TaskExecutor::current()->popOperation();
        }));
        running.wait();
    }
    void release()
    {
        if (held) {
            held = false;
            gate.notify();
        }
    }
    TaskExecutor executor;
    OstrelSemaphore gate;
    OstrelSemaphore running;
    bool held = false;
};

class TaskExecutorWatchdog : public ::testing::Test {
protected:
    void SetUp() override { setLogger(&logger); }
    void TearDown() override { setLogger(nullptr); }
    CapturingLogger logger;
};

struct TimingCase {
    int32_t intervalMs;
    int32_t hangDetectionMs;
    int32_t expectedIntervalMs;
    int32_t expectedHangDetectionMs;
    bool warned;
};

TEST_F(TaskExecutorWatchdog, PoorTimingIsCorrectedWithAWarning)
{
    const TimingCase cases[] = {
        {3000, 500, 4000, 2000, true}, // both below their limits
        {4000, 2000, 4000, 2000, true}, // interval not more than twice the detection
        {5000, 2000, 5000, 2000, false}, // the defaults
        {100000, 100, 100000, 2000, false}, // detection raised, interval already long enough
        {0, 3000, 6000, 3000, true},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.intervalMs) + ", detection " + std::to_string(c.hangDetectionMs));
        CapturingLogger caseLogger;
        setLogger(&caseLogger);
        TaskExecutor executor;
        executor.setName("q");
        executor.start(0);
        const WatchdogSettings settings = makeSettings(c.intervalMs, c.hangDetectionMs, false, /*enabled=*/false);
        executor.startWatchdog(&settings);
        ASSERT_TRUE(executor.isWatchdogRunning());
        const WatchdogSettings used = executor.getWatchdogSettings();
        EXPECT_EQ(used.intervalMs, c.expectedIntervalMs);
        EXPECT_EQ(used.hangDetectionMs, c.expectedHangDetectionMs);
        EXPECT_TRUE(used.enabled) << "a started watchdog is enabled whatever the settings said";
        const std::string warning = "watchdog('q') configured poorly, changing to interval of "
                                    + std::to_string(c.expectedIntervalMs) + "ms with detection of "
                                    + std::to_string(c.expectedHangDetectionMs) + "ms";
        EXPECT_EQ(caseLogger.count(ILogger::levelWarning, "TE", warning), c.warned ? 1 : 0);

        // Stopping does not wait out the interval (the 100 s one shows it past the shared limit;
        // for the shorter ones only a hang fails), and clears enabled.
        EXPECT_TRUE(returnsWithin([&] { executor.stopWatchdog(); }));
        EXPECT_FALSE(executor.isWatchdogRunning());
        EXPECT_FALSE(executor.getWatchdogSettings().enabled);
        executor.stop();
        setLogger(&logger);
    }
}

TEST_F(TaskExecutorWatchdog, RestartWithoutSettingsKeepsTheCorrectedCopy)
{
    TaskExecutor executor;
    executor.setName("q");
    executor.start(0);
    const WatchdogSettings settings = makeSettings(9000, 3000, false);
    executor.startWatchdog(&settings);
    executor.startWatchdog(nullptr); // already running: nothing happens
    executor.stopWatchdog();
    executor.startWatchdog(nullptr);
    EXPECT_TRUE(executor.isWatchdogRunning());
    const WatchdogSettings used = executor.getWatchdogSettings();
    EXPECT_EQ(used.intervalMs, 9000);
    EXPECT_EQ(used.hangDetectionMs, 3000);
    EXPECT_FALSE(used.abortOnHang);
    EXPECT_TRUE(used.enabled);
    executor.stop(); // stops the watchdog first
    EXPECT_FALSE(executor.isWatchdogRunning());
}

// Three queues stuck at once for one hang-detection period: "q" and "ops" are watched and reported
// (the second with labels on its operation stack), "off" has its watchdog disabled and is only
// warned about.
TEST_F(TaskExecutorWatchdog, StuckWorkerIsReportedOnlyWhileEnabled)
{
    // A pause after each report far longer than a loaded machine takes over any step here: each
    // queue is reported once, and a stop held up by the pause would show past any doubt.
    constexpr auto reportPause = 300s;
    ::TaskExecutorWatchdog::setReportPauseForTesting(static_cast<int>(std::chrono::milliseconds(reportPause).count()));
    struct DefaultPauseAgain {
        ~DefaultPauseAgain() { ::TaskExecutorWatchdog::setReportPauseForTesting(0); }
    } defaultPauseAgain;
    HeldQueue q("q");
    HeldQueue ops("ops");
    HeldQueue off("off");
    for (HeldQueue* held : {&q, &ops, &off})
        held->executor.start(0);
    q.hold();
    ops.hold({"Group.cpp:10", nullptr, "Engine.cpp:200"});
    off.hold();

    const WatchdogSettings settings = makeSettings(4000, 2000, /*abortOnHang=*/false);
    for (HeldQueue* held : {&q, &ops, &off})
        held->executor.startWatchdog(&settings);
    off.executor.setWatchdogEnabled(false);
    EXPECT_TRUE(eventually([] { return 0 < threadsNamed("q-WD") && 0 < threadsNamed("ops-WD"); }));

    // The first probe goes out after one interval and is overdue one detection period later. The
    // depth counts the queue as the worker saw it when it picked "block", that task included.
    ASSERT_TRUE(eventually([&] {
        return logger.texts(ILogger::levelFatal, "TE", "ops-WD").size() >= 5
               && logger.texts(ILogger::levelFatal, "TE", "q-WD").size() >= 3;
    }));
    EXPECT_EQ(logger.texts(ILogger::levelFatal, "TE", "q-WD"),
              (std::vector<std::string>{"watchdog('q') detected hang - depth=1, ops=1, activeOpName='block'!",
                                        "    No operations on the stack", hyphens}));
    EXPECT_EQ(logger.texts(ILogger::levelFatal, "TE", "ops-WD"),
              (std::vector<std::string>{"watchdog('ops') detected hang - depth=1, ops=1, activeOpName='block'!",
                                        " --->:Engine.cpp:200", " --->:?", " --->:Group.cpp:10", hyphens}));
    EXPECT_TRUE(logger.texts(ILogger::levelFatal, "TE", "off-WD").empty());
    EXPECT_GE(logger.texts(ILogger::levelWarning, "TE", "off-WD").size(), 1u);
    for (const std::string& text : logger.texts(ILogger::levelWarning, "TE", "off-WD"))
        EXPECT_EQ(text, "watchdog('off') is currently disabled");
    EXPECT_EQ(logger.texts(ILogger::levelDebug, "TE", "q-WD").front(), "starting watchdog('q')");

    // The probe waiting at the front runs as soon as the worker is free.
    q.release();
    EXPECT_TRUE(eventually([&] { return q.executor.isIdle(); }));
    EXPECT_EQ(q.executor.getStatistics().opsExecuted, 2u);

    // Stopping is not held up by the pause after a report.
    const auto before = std::chrono::steady_clock::now();
    for (HeldQueue* held : {&q, &ops, &off})
        held->executor.stopWatchdog();
    EXPECT_LT(std::chrono::steady_clock::now() - before, reportPause / 2);
    EXPECT_EQ(logger.texts(ILogger::levelDebug, "TE", "q-WD").back(), "watchdog('q') stopped");
}

// The worker runs the probe late, while the watchdog's own thread waits for the CPU between its
// look at the probe and its look at the time: by the time it reports, the queue is idle and the
// probe has run. The clock makes that order certain: the watchdog's first look at the time once the
// probe waits lets the worker run it 2400 ms after it was posted, and then reads 2500 ms.
TEST_F(TaskExecutorWatchdog, AProbeThatRanLateIsAWarningNotAHang)
{
    struct LateLookClock : IClock {
        std::atomic<int64_t> nowMs{1000000};
        std::atomic<bool> armed{false};
        HeldQueue* queue = nullptr;
        int64_t nowNs() override
        {
            if (armed.exchange(false)) {
                const int64_t posted = nowMs.load();
                nowMs = posted + 2400;
                queue->release();
                EXPECT_TRUE(eventually([&] { return queue->executor.isIdle(); }));
                nowMs = posted + 2500;
            }
            return nowMs.load() * 1000000;
        }
        void waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t) override {}
        void sleepMs(int64_t) override {}
    } clock;
    HeldQueue q("q");
    clock.queue = &q;
    q.executor.start(0);
    q.executor.setWatchdogClockForTesting(&clock);
    q.hold();
    const WatchdogSettings settings = makeSettings(4000, 2000, /*abortOnHang=*/false);
    q.executor.startWatchdog(&settings);
    ASSERT_TRUE(eventually([&] { return q.executor.queuedTaskCount() == 1; })) << "the probe is posted";
    clock.armed = true;
    ASSERT_TRUE(eventually([&] {
        return !logger.texts(ILogger::levelWarning, "TE", "q-WD").empty()
               || !logger.texts(ILogger::levelFatal, "TE", "q-WD").empty();
    }));
    q.executor.stopWatchdog();
    EXPECT_EQ(
        logger.texts(ILogger::levelWarning, "TE", "q-WD"),
        (std::vector<std::string>{
            "watchdog('q') probe ran 2400 ms after it was posted - the queue was slow to be scheduled, not stuck"}));
    EXPECT_TRUE(logger.texts(ILogger::levelFatal, "TE", "q-WD").empty());
    q.executor.stop();
}

TEST_F(TaskExecutorWatchdog, HangAbortsTheProcessWhenConfigured)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The process logger writes to standard output; the death test reads standard error.
            setLogger(nullptr);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            HeldQueue q("q");
            q.executor.start(0);
            q.hold();
            const WatchdogSettings settings = makeSettings(4000, 2000, /*abortOnHang=*/true);
            q.executor.startWatchdog(&settings);
            // Reported and ended some 8 s on; only a watchdog that failed to abort waits this out.
            std::this_thread::sleep_for(eventuallyDefaultLimit);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "detected hang");
}

} // namespace

} // namespace TaskExecutorWatchdogTests
