/*
 * Checks the clock readings and the process and thread queries in Utils against the operating
 * system's own answers, such as system_clock, getpid, geteuid and getpriority. The clock tests
 * compare readings taken before and after one another, so they need no exact timing. Tests that
 * drop privileges do so in a forked child that answers through its exit status, and tests that
 * raise a priority do so on a thread of their own. Either way the main thread keeps its user and
 * nice value for the tests that follow.
 */
#include "shared/text/Clock.hpp"
#include "shared/system/SystemInfo.hpp"

#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ClockTests {

namespace {

TEST(Clock, MonotonicNeverGoesBackwardsAndFollowsSleeps)
{
    int64_t previous = Utils::getMonotonicNs();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = Utils::getMonotonicNs();
        // Equal readings pass, since two calls may fall within one clock tick.
        ASSERT_GE(now, previous);
        previous = now;
    }
    const int64_t startNs = Utils::getMonotonicNs();
    const int64_t startMs = Utils::getMonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t elapsedNs = Utils::getMonotonicNs() - startNs;
    const int64_t elapsedMs = Utils::getMonotonicMs() - startMs;
    EXPECT_GE(elapsedNs, 30000000);
    // Ten seconds leaves room for a busy machine, yet a reading scaled a thousand times too large
    // would show at least 30 seconds and fail.
    EXPECT_LT(elapsedNs, 10000000000LL);
    EXPECT_GE(elapsedMs, 29);
    EXPECT_LT(elapsedMs, 10000);
}

TEST(Clock, MillisecondsAreTruncatedNanoseconds)
{
    const int64_t before = Utils::getMonotonicNs();
    const int64_t ms = Utils::getMonotonicMs();
    const int64_t after = Utils::getMonotonicNs();
    // With before at 5999999 and after at 6000001, both 5 and 6 pass; with both at 5.9 million
    // only 5 does, so rounding up would fail.
    EXPECT_GE(ms, before / 1000000);
    EXPECT_LE(ms, after / 1000000);
}

TEST(Clock, EpochMsIsTheWallClock)
{
    const int64_t system =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t ours = Utils::getEpochMs();
    EXPECT_LT(std::llabs(ours - system), 5000);
    EXPECT_GT(ours, 1577836800000LL); // after 2020-01-01
}

TEST(SystemInfo, FixedAndProcessValues)
{
    // Starting at -1 makes the zeros below prove that each argument was written.
    int a = -1, b = -1, c = -1;
    Utils::getOsVersion(a, b, c);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(Utils::getMaxFileDescriptors(), 1024);
    EXPECT_GE(Utils::hardwareConcurrency(), 1);
    EXPECT_EQ(Utils::getProcessId(), static_cast<int>(getpid()));
    EXPECT_EQ(Utils::isProcessElevated(), geteuid() == 0);
    EXPECT_FALSE(Utils::isBeingDebugged()) << "run this test without a debugger";
}

TEST(SystemInfo, ElevationFollowsTheEffectiveUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop privileges in a child";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, setuid replaces the real, effective and saved ids for good, which is why a
        // child does it. Status 2 tells failed setup from a wrong answer.
        if (setuid(65534) != 0)
            _exit(2);
        _exit(Utils::isProcessElevated() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal stops
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

int threadNice()
{
    return getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(SystemInfo, TimeCriticalRaisesOnlyTheCallingThread)
{
    const int mainBefore = threadNice();
    bool raised = false;
    int before = 0;
    int after = 0;
    std::thread t([&] {
        before = threadNice();
        raised = Utils::setThreadTimeCritical();
        after = threadNice();
    });
    t.join();
    if (geteuid() == 0) {
        EXPECT_TRUE(raised);
    }
    // Without root the outcome depends on the process limits, so both are accepted, but the return
    // value must match what happened to the nice value. Lower means stronger.
    if (raised)
        EXPECT_LT(after, before);
    else
        EXPECT_EQ(after, before);
    EXPECT_EQ(threadNice(), mainBefore);
}

TEST(SystemInfo, TimeCriticalSucceedsForAThreadAlreadyAtTheTop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set the strongest nice value";
    bool raised = false;
    int after = 0;
    std::thread t([&] {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -20) != 0)
            return;
        raised = Utils::setThreadTimeCritical();
        after = threadNice();
    });
    t.join();
    EXPECT_TRUE(raised);
    EXPECT_EQ(after, -20);
}

TEST(SystemInfo, TimeCriticalReportsFailureWithoutPrivilege)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop privileges in a child";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A limit of 0 puts the nice ceiling at 20 - 0 = 20, so no raise is allowed. Root ignores
        // the limit, hence the setuid as well.
        rlimit noRaise{0, 0};
        if (setrlimit(RLIMIT_NICE, &noRaise) != 0 || setuid(65534) != 0)
            _exit(2);
        const int before = threadNice();
        const bool raised = Utils::setThreadTimeCritical();
        _exit(!raised && threadNice() == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

} // namespace ClockTests
