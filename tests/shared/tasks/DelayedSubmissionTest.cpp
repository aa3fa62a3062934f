#include "shared/tasks/DelayedTaskScheduler.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/SystemClock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace DelayedSubmissionTests {

namespace {

using namespace std::chrono_literals;

// What ran, in order, with the milliseconds of the clock since the recorder was made.
class RunRecorder {
public:
    explicit RunRecorder(IClock& source = SystemClock::instance()) : clock(source), startMs(clock.nowMs()) {}
    void record(int id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back({id, clock.nowMs() - startMs});
    }
    std::vector<int> ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const auto& run : runs)
            out.push_back(run.first);
        return out;
    }
    int64_t atMs(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.at(index).second;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size();
    }
    int64_t startedAtMs() const { return startMs; }

private:
    std::mutex mutex;
    IClock& clock;
    const int64_t startMs;
    std::vector<std::pair<int, int64_t>> runs;
};

TEST(DelayedTaskScheduler, JobsRunInOrderOfDueTime)
{
    constexpr int jobCount = 40;
    // Each job's due time lies between its delay added to the clock read just before add() and
    // the one read just after it (a loaded machine may stop this thread between two adds).
    struct Due {
        int64_t earliestMs;
        int64_t latestMs;
    };
    std::vector<Due> dues;
    RunRecorder recorder; // records each job's index
    std::vector<uint64_t> sequences;
    int cancelledCalls = 0;
    {
        DelayedTaskScheduler scheduler("sched");
        std::mt19937 random(7);
        for (int i = 0; i < jobCount; ++i) {
            const int delay = static_cast<int>(random() % 120);
            const int64_t before = Utils::getMonotonicMs();
            sequences.push_back(scheduler.add(delay, [&, i](bool cancelled) {
                cancelledCalls += cancelled ? 1 : 0;
                recorder.record(i);
            }));
            dues.push_back({before + delay, Utils::getMonotonicMs() + delay});
        }
        // A far-off job does not hold back a nearer one added after it: adding wakes the thread.
        scheduler.add(60000, [&](bool cancelled) { recorder.record(cancelled ? -1 : 60000); });
        scheduler.add(130, [&](bool) { recorder.record(130); });
        ASSERT_TRUE(eventually([&] { return recorder.size() == jobCount + 1; }));
    }
    for (uint64_t i = 0; i < sequences.size(); ++i)
        EXPECT_EQ(sequences[i], i + 1);
    EXPECT_EQ(cancelledCalls, 0);

    // Destroying the scheduler called the far-off job, as cancelled.
    const std::vector<int> ran = recorder.ids();
    ASSERT_EQ(ran.size(), jobCount + 2u);
    EXPECT_EQ(ran[jobCount], 130);
    EXPECT_EQ(ran.back(), -1);
    for (size_t later = 0; later < jobCount; ++later) {
        const Due& laterDue = dues[ran[later]];
        EXPECT_GE(recorder.atMs(later) + 1, laterDue.earliestMs - recorder.startedAtMs()) << "ran before its delay";
        for (size_t earlier = 0; earlier < later; ++earlier)
            EXPECT_GE(laterDue.latestMs, dues[ran[earlier]].earliestMs)
                << "job " << ran[later] << " was due before job " << ran[earlier] << " but ran after it";
    }
}

TEST(DelayedTaskScheduler, DestroyingCancelsWaitingJobsAtOnce)
{
    auto sentinel = std::make_shared<int>(0);
    std::vector<bool> calls;
    // Due in five minutes: a destruction that waited for them fails at the shared limit.
    EXPECT_TRUE(returnsWithin([&] {
        DelayedTaskScheduler scheduler("sched");
        for (int i = 0; i < 3; ++i)
            scheduler.add(300000, [&calls, keep = sentinel](bool cancelled) { calls.push_back(cancelled); });
    }));
    EXPECT_EQ(calls, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(sentinel.use_count(), 1) << "what the jobs captured is released";
}

// Submissions through TaskExecutor::submitDelayed, due by the test's clock.
class SubmitDelayed : public ::testing::Test {
protected:
    void SetUp() override
    {
        executor.setDelayClock(&clock);
        executor.setName("dq");
        executor.start(0);
    }
    void TearDown() override
    {
        gate.notify();
        executor.stop();
    }
    void holdWorker()
    {
        ASSERT_TRUE(executor.submit("hold", [this] {
            holding.notify();
            gate.wait();
        }));
        holding.wait();
    }

    ScopedCapturingLogger log;
    ManualClock clock;
    TaskExecutor executor;
    OstrelSemaphore gate;
    OstrelSemaphore holding;
    RunRecorder recorder{clock};
};

TEST_F(SubmitDelayed, TasksAreSubmittedInOrderOfDueTime)
{
    ASSERT_TRUE(executor.submitDelayed("late", 300, [this] { recorder.record(300); }));
    ASSERT_TRUE(executor.submitDelayed("early", 100, [this] { recorder.record(100); }));
    clock += 99;
    std::this_thread::sleep_for(50ms); // time for a task that would come early
    EXPECT_EQ(recorder.size(), 0u);
    clock += 1;
    ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
    clock += 200;
    ASSERT_TRUE(eventually([&] { return recorder.size() == 2; }));
    EXPECT_EQ(recorder.ids(), (std::vector<int>{100, 300}));
    EXPECT_EQ(recorder.atMs(0), 100);
    EXPECT_EQ(recorder.atMs(1), 300);
    // The scheduler thread carries the executor's name, like its worker.
    EXPECT_EQ(threadsNamed("dq"), 2);
}

TEST_F(SubmitDelayed, TaskPendingAtStopNeverRuns)
{
    auto sentinel = std::make_shared<int>(0);
    ASSERT_TRUE(executor.submitDelayed("pending", 150, [this, keep = sentinel] { recorder.record(1); }));
    executor.stop();
    EXPECT_EQ(sentinel.use_count(), 1) << "the dropped task has been destroyed";
    // Neither the stopped executor nor a restarted one ever sees it.
    executor.start(0);
    ASSERT_TRUE(executor.submitDelayed("after", 250, [this] { recorder.record(2); }));
    clock += 250; // the first one's due time too
    ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.ids(), (std::vector<int>{2}));
}

TEST_F(SubmitDelayed, ZeroDelayWithFlagAtFrontOvertakesQueuedTasks)
{
    holdWorker();
    ASSERT_TRUE(executor.submit("a", [this] { recorder.record(1); }));
    ASSERT_TRUE(executor.submit("b", [this] { recorder.record(2); }));
    ASSERT_TRUE(executor.submitDelayed(
        "front", 0, [this] { recorder.record(0); }, TaskExecutor::flagAtFront));
    ASSERT_TRUE(eventually([&] { return executor.queuedTaskCount() == 3; }));
    gate.notify();
    ASSERT_TRUE(eventually([&] { return recorder.size() == 3; }));
    EXPECT_EQ(recorder.ids(), (std::vector<int>{0, 1, 2}));
}

TEST_F(SubmitDelayed, RefusedWhenStoppedAndDiscardedWhenNotAccepting)
{
    auto sentinel = std::make_shared<int>(0);
    executor.setAcceptingTasks(false);
    EXPECT_TRUE(executor.submitDelayed("discarded", 0, [this, keep = sentinel] { recorder.record(1); }));
    EXPECT_EQ(sentinel.use_count(), 1);
    executor.setAcceptingTasks(true);
    executor.stop();
    EXPECT_FALSE(executor.submitDelayed("refused", 0, [this, keep = sentinel] { recorder.record(2); }));
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 0u);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recorder.size(), 0u);
}

TEST_F(SubmitDelayed, TaskNameIsCopied)
{
    // The task is queued under the caller's name even though the caller's text is gone by then:
    // the slow-task warning shows it.
    executor.setSlowExecutionThreshold(1);
    char name[32];
    std::strcpy(name, "delayedTaskName");
    ASSERT_TRUE(executor.submitDelayed(name, 10, [this] {
        std::this_thread::sleep_for(5ms);
        recorder.record(1);
    }));
    std::strcpy(name, "overwritten");
    clock += 10;
    // The warning is written after the worker is free again, so it is waited for itself.
    EXPECT_TRUE(eventually([&] {
        for (const std::string& text : log.logger.texts(ILogger::levelWarning, "TE")) {
            if (text.rfind("execution of 'delayedTaskName' for ", 0) == 0)
                return true;
        }
        return false;
    }));
}

TEST_F(SubmitDelayed, CancellingByTagReachesDelayedTasks)
{
    // An owner submits delayed work tagged with itself, cancels by tag and goes away: nothing of it
    // may run afterwards, and what the tasks captured is released.
    int owner = 0;
    auto sentinel = std::make_shared<int>(0);
    ASSERT_TRUE(executor.submitDelayed(
        "later", 60, [this, keep = sentinel] { recorder.record(1); }, 0, &owner));
    ASSERT_TRUE(executor.submitDelayed(
        "other", 60, [this] { recorder.record(2); }, 0, &recorder));
    executor.cancelTasksWithTag(&owner);
    EXPECT_TRUE(eventually([&] { return sentinel.use_count() == 1; })) << "the cancelled task is destroyed";
    clock += 60;
    ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder.ids(), (std::vector<int>{2}));
}

TEST_F(SubmitDelayed, TaskFallingDueWhileItsTagIsCancelledNeverRunsAfterTheCancel)
{
    // Due at once: the job may be handing the task over exactly while the owner cancels.
    std::atomic<bool> cancelled{false};
    std::atomic<int> lateRuns{0};
    for (int round = 0; round < 300; ++round) {
        int owner = 0;
        cancelled = false;
        ASSERT_TRUE(executor.submitDelayed(
            "now", 0,
            [&] {
                if (cancelled.load())
                    ++lateRuns;
            },
            0, &owner));
        if (round % 2 == 1)
            std::this_thread::yield();
        executor.cancelTasksWithTag(&owner);
        // A task already running when the cancel came is allowed to finish: wait for it.
        ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
        cancelled = true;
    }
    // Anything still in flight would show up now.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_EQ(lateRuns.load(), 0);
}

} // namespace

} // namespace DelayedSubmissionTests
