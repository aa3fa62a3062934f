#include "shared/TaskExecutorWatchdog.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/ILogger.hpp"
#include "shared/Logger.hpp"
#include "shared/OstrelSemaphore.hpp"
#include "shared/TaskExecutor.hpp"
#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/platform/Platform.hpp"

namespace {

using namespace std::chrono_literals;
using ConfigurationObjects::WatchdogSettings;

// Keeps every line together with the name of the thread that wrote it, so that a report can be
// told apart from another watchdog's report written at the same moment.
class ThreadTaggingLogger : public ILogger {
public:
    struct Line {
        int level;
        std::string thread;
        std::string text;
    };
    void d(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelDebug, tag, fmt, a); va_end(a); }
    void i(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelInformation, tag, fmt, a); va_end(a); }
    void w(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelWarning, tag, fmt, a); va_end(a); }
    void e(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelError, tag, fmt, a); va_end(a); }
    void f(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelFatal, tag, fmt, a); va_end(a); }

    // Texts of the lines of this level written by this thread, in order.
    std::vector<std::string> texts(int lineLevel, const std::string& thread)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const Line& line : lines) {
            if (line.level == lineLevel && line.thread == thread)
                out.push_back(line.text);
        }
        return out;
    }
    int count(int lineLevel, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Line& line : lines)
            n += line.level == lineLevel && line.text == text ? 1 : 0;
        return n;
    }

private:
    void add(int lineLevel, const char* tag, const char* fmt, va_list args) __attribute__((format(printf, 4, 0)))
    {
        char text[1024];
        std::vsnprintf(text, sizeof(text), fmt, args);
        char thread[64];
        platformGetThreadName(thread, sizeof(thread));
        std::lock_guard<std::mutex> lock(mutex);
        if (std::string(tag) == "TE")
            lines.push_back({lineLevel, thread, text});
    }
    std::mutex mutex;
    std::vector<Line> lines;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Names the kernel shows for this process's threads (the first 15 characters of each).
std::vector<std::string> kernelThreadNames()
{
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool hasThreadNamed(const std::string& name)
{
    for (const std::string& n : kernelThreadNames()) {
        if (n == name)
            return true;
    }
    return false;
}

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
    ThreadTaggingLogger logger;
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
        {3000, 500, 4000, 2000, true},       // both below their limits
        {4000, 2000, 4000, 2000, true},      // interval not more than twice the detection
        {5000, 2000, 5000, 2000, false},     // the defaults
        {100000, 100, 100000, 2000, false},  // detection raised, interval already long enough
        {0, 3000, 6000, 3000, true},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.intervalMs) + ", detection " + std::to_string(c.hangDetectionMs));
        ThreadTaggingLogger caseLogger;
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
        const std::string warning = "watchdog('q') configured poorly, changing to interval of " +
                                    std::to_string(c.expectedIntervalMs) + "ms with detection of " +
                                    std::to_string(c.expectedHangDetectionMs) + "ms";
        EXPECT_EQ(caseLogger.count(ILogger::levelWarning, warning), c.warned ? 1 : 0);

        // Stopping does not wait out the interval, and clears enabled.
        const auto before = std::chrono::steady_clock::now();
        executor.stopWatchdog();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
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
    EXPECT_TRUE(waitUntil([] { return hasThreadNamed("q-WD") && hasThreadNamed("ops-WD"); }, 2s));

    // The first probe goes out after one interval and is overdue one detection period later. The
    // depth counts the queue as the worker saw it when it picked "block", that task included.
    ASSERT_TRUE(waitUntil([&] { return logger.texts(ILogger::levelFatal, "ops-WD").size() >= 5 &&
                                       logger.texts(ILogger::levelFatal, "q-WD").size() >= 3; },
                          12s));
    EXPECT_EQ(logger.texts(ILogger::levelFatal, "q-WD"),
              (std::vector<std::string>{"watchdog('q') detected hang - depth=1, ops=1, activeOpName='block'!",
                                        "    No operations on the stack", hyphens}));
    EXPECT_EQ(logger.texts(ILogger::levelFatal, "ops-WD"),
              (std::vector<std::string>{"watchdog('ops') detected hang - depth=1, ops=1, activeOpName='block'!",
                                        " --->:Engine.cpp:200", " --->:?", " --->:Group.cpp:10", hyphens}));
    EXPECT_TRUE(logger.texts(ILogger::levelFatal, "off-WD").empty());
    EXPECT_GE(logger.texts(ILogger::levelWarning, "off-WD").size(), 1u);
    for (const std::string& text : logger.texts(ILogger::levelWarning, "off-WD"))
        EXPECT_EQ(text, "watchdog('off') is currently disabled");
    EXPECT_EQ(logger.texts(ILogger::levelDebug, "q-WD").front(), "starting watchdog('q')");

    // The probe waiting at the front runs as soon as the worker is free.
    q.release();
    EXPECT_TRUE(waitUntil([&] { return q.executor.isIdle(); }, 2s));
    EXPECT_EQ(q.executor.getStatistics().opsExecuted, 2u);

    // Stopping is not held up by the pause after a report.
    const auto before = std::chrono::steady_clock::now();
    for (HeldQueue* held : {&q, &ops, &off})
        held->executor.stopWatchdog();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(logger.texts(ILogger::levelDebug, "q-WD").back(), "watchdog('q') stopped");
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
            std::this_thread::sleep_for(20s);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "detected hang");
}

} // namespace
