#include "shared/tasks/TaskExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/logging/ILogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/Stopwatch.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace TaskExecutorTests {

namespace executor_tests {

using namespace std::chrono_literals;
using Executor = ::TaskExecutor;

// The fixture carries the name of the class under test, so the suite reads TaskExecutor.*.
class TaskExecutor : public ::testing::Test {
protected:
    void SetUp() override
    {
        setLogger(&logger);
        executor.setName("testQ");
    }
    void TearDown() override
    {
        releaseWorker();
        executor.stop();
        setLogger(nullptr);
    }

    // Occupies the worker until releaseWorker(), so that what is submitted meanwhile queues up.
    // The blocker is taken from the low-priority queue, so the worker's count towards the next
    // low-priority turn starts afresh, as if everything queued after it had been there first.
    void blockWorker()
    {
        blocked = true;
        ASSERT_TRUE(executor.submit(
            "blocker",
            [this] {
                blockerRunning.notify();
                gate.wait();
            },
            Executor::flagLowPriority));
        blockerRunning.wait();
    }
    void releaseWorker()
    {
        if (blocked) {
            blocked = false;
            gate.notify();
        }
    }
    // Waits until every task submitted so far has run: a waited task returns once everything ahead
    // of it in its own queue has run, so both queues are waited on.
    void drain()
    {
        ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
        ASSERT_TRUE(executor.submitAndWait(
            "drainLow", [] {}, Executor::flagLowPriority));
    }

    CapturingLogger logger;
    Executor executor;
    OstrelSemaphore gate;
    OstrelSemaphore blockerRunning;
    bool blocked = false;
};

// Which queue a task ran from and the position it had there, in the order the worker ran them.
struct OrderCase {
    const char* description;
    std::vector<unsigned> submissions; // flags of each submission, submitted in this order
    std::vector<std::string> expected; // "N<i>" / "L<i>": i-th submission to that queue
};

TEST_F(TaskExecutor, QueuedTasksRunInSpecifiedOrder)
{
    std::vector<std::string> expectedFairness;
    for (int i = 0; i < 120; ++i) {
        expectedFairness.push_back("N" + std::to_string(i));
        if (i == 49 || i == 99 || i == 119)
            expectedFairness.push_back("L" + std::to_string(i == 49 ? 0 : i == 99 ? 1 : 2));
    }
    std::vector<unsigned> fairnessSubmissions(120, 0);
    fairnessSubmissions.insert(fairnessSubmissions.end(), 3, Executor::flagLowPriority);

    const OrderCase cases[] = {
        {"a low-priority task after every 50 normal ones and when the normal queue is empty", fairnessSubmissions,
         expectedFairness},
        {"low-priority tasks alone run one after another", {1, 1, 1}, {"L0", "L1", "L2"}},
        {"front of the queue runs before everything already queued in it",
         {0, 0, Executor::flagAtFront, 1 | Executor::flagAtFront},
         {"N2", "N0", "N1", "L0"}},
    };
    executor.start(0);
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<std::string> ran; // touched only on the worker until drain() returns
        blockWorker();
        int normal = 0;
        int low = 0;
        for (unsigned flags : c.submissions) {
            const bool isLow = (flags & Executor::flagLowPriority) != 0;
            std::string label = (isLow ? "L" : "N") + std::to_string(isLow ? low++ : normal++);
            ASSERT_TRUE(executor.submit(
                "ordered", [&ran, label] { ran.push_back(label); }, flags));
        }
        releaseWorker();
        drain();
        EXPECT_EQ(ran, c.expected);
    }
}

TEST_F(TaskExecutor, BoundedSubmissionsAreRefusedAndCounted)
{
    struct Case {
        const char* description;
        size_t maxDepth;
        unsigned flags;
        int accepted; // submissions expected to succeed before the first refusal (-1: none refused of 600)
    };
    const Case cases[] = {
        {"normal queue bounded at 2", 2, Executor::flagBounded, 2},
        {"low-priority queue bounded at 2", 2, Executor::flagBounded | Executor::flagLowPriority, 2},
        {"default bound 512", 512, Executor::flagBounded, 512},
        {"bound 0 means unbounded", 0, Executor::flagBounded, -1},
        {"unbounded submissions ignore the bound", 2, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        executor.setMaxQueueDepth(c.maxDepth);
        executor.start(0);
        blockWorker();
        std::atomic<int> ran{0};
        int accepted = 0;
        for (int i = 0; i < 600; ++i) {
            if (!executor.submit(
                    "bounded", [&ran] { ++ran; }, c.flags))
                break;
            ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted < 0 ? 600 : c.accepted);
        const auto stats = executor.getStatistics();
        const bool low = (c.flags & Executor::flagLowPriority) != 0;
        EXPECT_EQ(low ? stats.lowPriorityQueueFailures : stats.normalPriorityQueueFailures, c.accepted < 0 ? 0u : 1u);
        EXPECT_EQ(low ? stats.normalPriorityQueueFailures : stats.lowPriorityQueueFailures, 0u);
        releaseWorker();
        drain();
        EXPECT_EQ(ran.load(), accepted);
        executor.stop();
    }
}

TEST_F(TaskExecutor, BoundedSubmitAndWaitNeedsRoomForItsMarker)
{
    executor.setMaxQueueDepth(2);
    executor.start(0);
    blockWorker();
    ASSERT_TRUE(executor.submit("queued", [] {}));
    bool ran = false;
    EXPECT_FALSE(executor.submitAndWait(
        "waited", [&ran] { ran = true; }, Executor::flagBounded));
    EXPECT_FALSE(ran);
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 1u);
    releaseWorker();
}

TEST_F(TaskExecutor, RefusedOrDiscardedTasksNeverRunAndReleaseWhatTheyCaptured)
{
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    std::atomic<bool> ran{false};

    // Not started: refused and counted.
    EXPECT_FALSE(executor.submit("early", [owned, &ran] { ran = true; }));
    EXPECT_FALSE(executor.submit(
        "earlyLow", [owned, &ran] { ran = true; }, Executor::flagLowPriority));
    EXPECT_FALSE(executor.submitAndWait("earlyWait", [owned, &ran] { ran = true; }));
    auto stats = executor.getStatistics();
    EXPECT_EQ(stats.normalPriorityQueueFailures, 2u);
    EXPECT_EQ(stats.lowPriorityQueueFailures, 1u);

    // Not accepting: submit reports success, submitAndWait does not; neither task runs.
    executor.start(0);
    executor.setAcceptingTasks(false);
    EXPECT_TRUE(executor.submit("discarded", [owned, &ran] { ran = true; }));
    EXPECT_FALSE(executor.submitAndWait("discardedWait", [owned, &ran] { ran = true; }));
    executor.setAcceptingTasks(true);
    drain();

    // An empty callable is never queued.
    EXPECT_FALSE(executor.submit("empty", std::function<void()>()));

    owned.reset();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(watch.expired());
}

// Left behind, an executor returns at once while its task is still running: it takes no more
// tasks, drops those queued, and its worker ends with that task; the stop that follows joins it.
TEST_F(TaskExecutor, LeftBehindItReturnsWhileItsTaskRunsAndEndsWithIt)
{
    EXPECT_TRUE(executor.workerEnded());
    executor.start(0);
    EXPECT_FALSE(executor.workerEnded());
    blockWorker();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(executor.submit("queued", [&ran] { ran = true; }));
    executor.leaveBehind();
    EXPECT_FALSE(executor.isRunning());
    EXPECT_FALSE(executor.workerEnded());
    EXPECT_FALSE(executor.submit("late", [&ran] { ran = true; }));
    releaseWorker();
    ASSERT_TRUE(eventually([&] { return executor.workerEnded(); }));
    executor.stop();
    EXPECT_FALSE(ran.load());
    // Started again afterwards, it works as before.
    executor.start(0);
    EXPECT_TRUE(executor.submitAndWait("again", [&ran] { ran = true; }));
    EXPECT_TRUE(ran.load());
}

TEST_F(TaskExecutor, CapturedStateIsReleasedWhenTheTaskHasRun)
{
    executor.start(0);
    auto owned = std::make_unique<int>(7);
    int seen = 0;
    auto shared = std::make_shared<int>(3);
    std::weak_ptr<int> watch = shared;
    ASSERT_TRUE(
        executor.submitAndWait("moveOnly", [p = std::move(owned), s = std::move(shared), &seen] { seen = *p + *s; }));
    EXPECT_EQ(seen, 10);
    EXPECT_TRUE(watch.expired()); // not kept alive by a recycled record
}

TEST_F(TaskExecutor, CancelTasksWithTagReleasesBlockedWaiter)
{
    executor.start(0);
    blockWorker();
    int tagA = 0;
    int tagB = 0;
    std::atomic<int> ranA{0};
    std::atomic<int> ranB{0};
    ASSERT_TRUE(executor.submit(
        "a1", [&ranA] { ++ranA; }, 0, &tagA));
    ASSERT_TRUE(executor.submit(
        "b1", [&ranB] { ++ranB; }, Executor::flagLowPriority, &tagB));
    ASSERT_TRUE(executor.submit(
        "a2", [&ranA] { ++ranA; }, Executor::flagLowPriority, &tagA));

    std::atomic<int> waitResult{-1};
    std::thread waiter([&] {
        waitResult = executor.submitAndWait(
                         "waitedA", [&ranA] { ++ranA; }, 0, &tagA)
                         ? 1
                         : 0;
    });
    ASSERT_TRUE(eventually([&] { return executor.queuedTaskCount() == 5; }));

    executor.cancelTasksWithTag(&tagA);
    waiter.join();
    EXPECT_EQ(waitResult.load(), 0) << "a task that never ran must not be reported as done";
    EXPECT_EQ(executor.queuedTaskCount(), 1u);

    releaseWorker();
    drain();
    EXPECT_EQ(ranA.load(), 0);
    EXPECT_EQ(ranB.load(), 1);
}

// A caller of submitAndWait may hand its task references to its own stack: it must not resume
// while the task runs, and it learns that the task ran even when its marker is cancelled later.
TEST_F(TaskExecutor, CancellingAWaitedTaskThatAlreadyStartedKeepsItsCallerUntilItEnds)
{
    executor.start(0);
    for (const bool cancelWhileRunning : {true, false}) {
        SCOPED_TRACE(cancelWhileRunning ? "cancelled while the task runs" : "cancelled after it ran, marker queued");
        int tag = 0;
        OstrelSemaphore taskRunning;
        OstrelSemaphore taskGate;
        std::atomic<bool> taskEnded{false};
        std::atomic<int> result{-1};
        std::thread caller([&] {
            const bool ok = executor.submitAndWait(
                "waited",
                [&] {
                    taskRunning.notify();
                    taskGate.wait();
                    taskEnded = true;
                },
                0, &tag);
            EXPECT_TRUE(taskEnded.load()) << "caller resumed while its task was still running";
            result = ok ? 1 : 0;
        });
        taskRunning.wait();
        if (cancelWhileRunning) {
            executor.cancelTasksWithTag(&tag);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(result.load(), -1);
            taskGate.notify();
        } else {
            // Put a blocker between the task and its marker, then cancel once the task has ended.
            ASSERT_TRUE(executor.submit(
                "blocker",
                [this] {
                    blockerRunning.notify();
                    gate.wait();
                },
                Executor::flagAtFront));
            blocked = true;
            taskGate.notify();
            blockerRunning.wait();
            executor.cancelTasksWithTag(&tag);
            releaseWorker();
        }
        caller.join();
        EXPECT_EQ(result.load(), 1);
    }
}

TEST_F(TaskExecutor, DeepQueuesKeepTheirOrderAcrossGrowthAndWrapAround)
{
    executor.setMaxQueueDepth(0);
    executor.start(0);
    std::vector<int> order;
    std::vector<int> expected;
    // Several rounds, so the buffers are reused after a wrap-around and after giving storage back.
    for (int round = 0; round < 3; ++round) {
        order.clear();
        blockWorker();
        std::deque<int> queue;
        const int count = 3000 + round * 700;
        for (int i = 0; i < count; ++i) {
            const int id = round * 100000 + i;
            const bool atFront = i % 7 == 3;
            ASSERT_TRUE(executor.submit(
                "deep", [&order, id] { order.push_back(id); }, atFront ? Executor::flagAtFront : 0));
            if (atFront)
                queue.push_front(id);
            else
                queue.push_back(id);
        }
        EXPECT_EQ(executor.queuedTaskCount(), static_cast<size_t>(count));
        releaseWorker();
        drain();
        EXPECT_EQ(order, std::vector<int>(queue.begin(), queue.end()));
    }
    const auto statistics = executor.getStatistics();
    EXPECT_GE(statistics.normalPriorityQueueMaxDepth, 4000u);
}

TEST_F(TaskExecutor, OwnerMayDestroyTheExecutorAsSoonAsASubmittedTaskHasRun)
{
    // The producer's submit must be done with the executor before the task it queued can let the
    // owner stop and free it. Run under the sanitizers, a wake-up after the queue lock is released
    // shows up here as a use after free.
    for (int round = 0; round < 400; ++round) {
        auto owned = std::make_unique<Executor>();
        owned->setName("shortLivedQ");
        owned->start(0);
        OstrelSemaphore taskRan;
        std::thread producer([&] {
            // Keeps the worker awake, so the next task can run while the producer is still in
            // submit.
            owned->submit("busy", [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
            owned->submit("last", [&taskRan] { taskRan.notify(); });
        });
        taskRan.wait();
        owned.reset();
        producer.join();
    }
}

TEST_F(TaskExecutor, StopFinishesRunningTaskAndDiscardsQueued)
{
    executor.start(0);
    blockWorker();
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(executor.submit(
            "queued", [&ran] { ++ran; }, i % 2));
    std::atomic<int> waitResult{-1};
    std::thread waiter([&] { waitResult = executor.submitAndWait("waited", [&ran] { ++ran; }) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return executor.queuedTaskCount() == 7; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        executor.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load()) << "stop must wait for the running task";
    releaseWorker();
    stopper.join();
    waiter.join();

    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(waitResult.load(), 0);
    EXPECT_FALSE(executor.isRunning());
    EXPECT_EQ(executor.queuedTaskCount(), 0u);
    EXPECT_FALSE(executor.submit("afterStop", [] {}));

    // A restart begins with fresh statistics.
    executor.start(0);
    EXPECT_EQ(executor.getStatistics().opsExecuted, 0u);
    drain();
    EXPECT_EQ(executor.getStatistics().opsExecuted, 4u); // two waited tasks and their markers
}

TEST_F(TaskExecutor, ThrowingTaskIsReportedAndWorkerCarriesOn)
{
    executor.start(0);
    EXPECT_TRUE(executor.submit("throwsStd", [] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(executor.submit("throwsInt", [] { throw 42; }));
    EXPECT_TRUE(executor.submitAndWait("throwsWaited", [] { throw std::logic_error("bad"); }));
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("after", [&ran] { ran = true; }));
    EXPECT_TRUE(ran);

    const std::vector<std::string> errors = logger.texts(ILogger::levelError, "TE");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("'throwsStd'"), std::string::npos);
    EXPECT_NE(errors[0].find("boom"), std::string::npos);
    EXPECT_NE(errors[1].find("'throwsInt'"), std::string::npos);
    EXPECT_NE(errors[2].find("'throwsWaited'"), std::string::npos);
}

TEST_F(TaskExecutor, SlowTaskIsReportedOnlyAboveThreshold)
{
    executor.start(0);
    ASSERT_TRUE(executor.submitAndWait("quick", [] {}));
    executor.setSlowExecutionThreshold(20);
    ASSERT_TRUE(executor.submitAndWait("slowTask", [] { std::this_thread::sleep_for(60ms); }));
    executor.setSlowExecutionThreshold(0);
    ASSERT_TRUE(executor.submitAndWait("slowUnwatched", [] { std::this_thread::sleep_for(30ms); }));

    // Only the named tasks are looked at: on a loaded machine a marker may be preempted past 20 ms.
    std::vector<std::string> slowWarnings;
    for (const std::string& text : logger.texts(ILogger::levelWarning, "TE")) {
        EXPECT_EQ(text.find("'quick'"), std::string::npos) << text;
        EXPECT_EQ(text.find("'slowUnwatched'"), std::string::npos) << text;
        if (text.find("'slowTask'") != std::string::npos)
            slowWarnings.push_back(text);
    }
    ASSERT_EQ(slowWarnings.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(slowWarnings[0], m,
                                 std::regex("execution of 'slowTask' for (\\d+)ms exceeded slow execution threshold of "
                                            "20ms by (\\d+)ms")))
        << slowWarnings[0];
    EXPECT_GE(std::stoi(m[1]), 60);
    EXPECT_EQ(std::stoi(m[1]) - 20, std::stoi(m[2]));
}

TEST_F(TaskExecutor, StatisticsCountWhatTheWorkerDid)
{
    EXPECT_EQ(executor.getStatistics().minExecNanos, 0u);
    executor.start(0);
    EXPECT_EQ(executor.getStatistics().minExecNanos, 0u);
    blockWorker();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(executor.submit("n", [] {}));
    ASSERT_TRUE(executor.submit(
        "l", [] {}, Executor::flagLowPriority));
    ASSERT_TRUE(executor.submit("sleeper", [] { std::this_thread::sleep_for(5ms); }));
    OstrelSemaphore finished;
    ASSERT_TRUE(executor.submit(
        "finished", [&finished] { finished.notify(); }, Executor::flagLowPriority));
    releaseWorker();
    finished.wait();

    const auto s = executor.getStatistics();
    EXPECT_EQ(s.opsExecuted, 8u); // blocker and 7 tasks
    EXPECT_GT(s.minExecNanos, 0u);
    EXPECT_GE(s.maxExecNanos, 5'000'000u);
    EXPECT_LE(s.minExecNanos, s.avgExecNanos);
    EXPECT_LE(s.avgExecNanos, s.maxExecNanos);
    // Sampled when the worker took the first task after the blocker.
    EXPECT_EQ(s.normalPriorityQueueMaxDepth, 5u);
    EXPECT_EQ(s.lowPriorityQueueMaxDepth, 2u);
    EXPECT_GE(s.wakeUps, 1u);
    EXPECT_EQ(s.normalPriorityQueueFailures + s.lowPriorityQueueFailures, 0u);
}

TEST_F(TaskExecutor, WorkerThreadKnowsItsExecutorAndName)
{
    EXPECT_EQ(Executor::current(), nullptr);
    executor.start(0);
    Executor* seen = nullptr;
    char name[64] = {};
    unsigned threadId = 0;
    ASSERT_TRUE(executor.submitAndWait("who", [&] {
        seen = Executor::current();
        platformGetThreadName(name, sizeof(name));
        threadId = platformGetThreadId();
    }));
    EXPECT_EQ(seen, &executor);
    EXPECT_STREQ(name, "testQ");

    // A second start changes nothing: same worker, statistics kept.
    const auto before = executor.getStatistics().opsExecuted;
    executor.start(3);
    unsigned laterId = 0;
    ASSERT_TRUE(executor.submitAndWait("again", [&] { laterId = platformGetThreadId(); }));
    EXPECT_EQ(laterId, threadId);
    EXPECT_EQ(executor.getStatistics().opsExecuted, before + 2);
}

TEST_F(TaskExecutor, CallsFromItsOwnWorkerThatCouldNeverFinishFail)
{
    executor.start(0);
    bool stopThrew = false;
    bool nestedWaitResult = true;
    ASSERT_TRUE(executor.submitAndWait("selfCalls", [&] {
        try {
            executor.stop();
        } catch (const std::system_error& e) {
            stopThrew = e.code() == std::errc::resource_deadlock_would_occur;
        }
        nestedWaitResult = executor.submitAndWait("nested", [] {});
    }));
    EXPECT_TRUE(stopThrew);
    EXPECT_FALSE(nestedWaitResult);
    EXPECT_TRUE(executor.isRunning());
}

TEST_F(TaskExecutor, OperationStackIsMostRecentFirst)
{
    executor.pushOperation("a.cpp:1");
    executor.pushOperation("b.cpp:2");
    EXPECT_EQ(executor.getOperationStack(), (std::vector<const char*>{"b.cpp:2", "a.cpp:1"}));
    executor.popOperation();
    executor.popOperation();
    executor.popOperation(); // nothing left: no effect
    EXPECT_TRUE(executor.getOperationStack().empty());
}

TEST_F(TaskExecutor, TrackedOperationsAreLabelledOnlyWhileTrackingIsOn)
{
    executor.start(0);
    for (bool tracking : {false, true}) {
        SCOPED_TRACE(tracking);
        Executor::setOperationTracking(tracking);
        std::vector<const char*> inside;
        ASSERT_TRUE(executor.submitAndWait("tracked", [&] {
            OSTREL_TRACK_OPERATION();
            inside = executor.getOperationStack();
        }));
        EXPECT_TRUE(executor.getOperationStack().empty());
        if (tracking) {
            ASSERT_EQ(inside.size(), 1u);
            EXPECT_TRUE(std::regex_match(inside[0], std::regex(".*TaskExecutorTest\\.cpp:[0-9]+"))) << inside[0];
        } else {
            EXPECT_TRUE(inside.empty());
        }
    }
    Executor::setOperationTracking(false);
    {
        OSTREL_TRACK_OPERATION(); // not on a worker: nothing to label
    }
}

TEST_F(TaskExecutor, CurrentTaskNameShowsRunningTask)
{
    executor.start(0);
    EXPECT_EQ(executor.getCurrentTaskName(), "");
    blockWorker();
    EXPECT_EQ(executor.getCurrentTaskName(), "blocker");
    releaseWorker();
    // The waited task's marker may still be finishing when drain() returns.
    EXPECT_TRUE(eventually([this] { return executor.getCurrentTaskName().empty(); }));
}

TEST_F(TaskExecutor, ManyThreadsSubmitAndEveryTaskRunsOnce)
{
    executor.start(0);
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                ASSERT_TRUE(executor.submit(
                    "many", [&ran] { ++ran; }, (i + t) % 2));
        });
    }
    for (auto& t : submitters)
        t.join();
    drain();
    EXPECT_EQ(ran.load(), 8000);
}

} // namespace executor_tests

using namespace std::chrono_literals;

TEST(OstrelSemaphore, IsAnAutoResetEventNotACounter)
{
    OstrelSemaphore semaphore;
    semaphore.notify();
    semaphore.notify();
    semaphore.notify();
    // Returns at once; a wait that blocked is let go after the shared limit.
    EXPECT_TRUE(returnsWithin([&] { semaphore.wait(); }, eventuallyDefaultLimit, [&] { semaphore.notify(); }));

    Utils::Stopwatch watch;
    watch.start();
    semaphore.waitFor(60); // nothing left: times out
    watch.stop();
    EXPECT_GE(watch.elapsedNs(), 50e6);

    semaphore.notify();
    // No waiting, but the flag is cleared.
    EXPECT_TRUE(returnsWithin(
        [&] {
            semaphore.waitFor(0);
            semaphore.waitFor(0);
        },
        eventuallyDefaultLimit, [&] { semaphore.notify(); }));
    watch.start();
    semaphore.waitFor(30);
    EXPECT_GE(watch.elapsedNs(), 25e6);
}

TEST(OstrelSemaphore, WakesAWaiterOnAnotherThread)
{
    OstrelSemaphore semaphore;
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        semaphore.wait();
        woke = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke.load());
    semaphore.notify();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(Stopwatch, MeasuresUntilStoppedThenHolds)
{
    Utils::Stopwatch watch;
    EXPECT_FALSE(watch.isRunning());
    watch.start();
    std::this_thread::sleep_for(20ms);
    const double running = watch.elapsedNs();
    EXPECT_GE(running, 15e6);
    watch.stop();
    const double stopped = watch.elapsedNs();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.elapsedNs(), stopped);
    EXPECT_GE(stopped, running);
}

} // namespace TaskExecutorTests
