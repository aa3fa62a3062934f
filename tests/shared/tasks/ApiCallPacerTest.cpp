/*
 * Drives the pacer against a real executor whose delayed work is timed by a clock the tests move
 * by hand, so an interval passes when a test adds to that clock and not while it sleeps. Submitted
 * calls record their id and clock time under a mutex when the executor's worker runs them, and the
 * tests read those records back to check order and spacing. Blocking the worker with a held task
 * freezes the first drain, which makes queue depths and refusals predictable; the worker must then
 * be released before calls can run. Shared pointer counts show whether a dropped or refused call
 * was destroyed without running.
 */
#include "shared/tasks/ApiCallPacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace ApiCallPacerTests {

namespace {

using namespace std::chrono_literals;
using ConfigurationObjects::ApiCallPacingSettings;

// Paces the topology lane only.
void paceTopology(::ApiCallPacer& pacer, int32_t intervalMs, uint32_t maxQueueDepth)
{
    ApiCallPacingSettings settings;
    settings.topology.intervalMs = intervalMs;
    settings.topology.maxQueueDepth = maxQueueDepth;
    pacer.configure(&settings);
}

// The pacer's intervals are delayed submissions of its target, due by the test's clock.
class ApiCallPacer : public ::testing::Test {
protected:
    void SetUp() override
    {
        target.setDelayClock(&clock);
        target.setName("apiCallQ");
        target.start(0);
        pacer.setTargetExecutor(&target);
    }
    void TearDown() override
    {
        // A test that stopped at a failed assertion may still hold the worker, so the gate is
        // opened before the executor is stopped.
        release();
        target.stop(); // before the pacer goes: drains point at it
    }

    // A call that records the clock's milliseconds since the test began when it runs.
    TaskExecutor::Task call(int id)
    {
        // Runs on the executor's worker while the test thread polls, hence the lock. Both vectors
        // grow under the same lock, so index n in one belongs to index n in the other.
        return [this, id] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(id);
            ranAtMs.push_back(clock.load() - startMs);
        };
    }
    std::vector<int> ranIds()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
    int64_t ranAt(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // at() throws when the call has not run yet, so wait for ranCount() to reach the index
        // plus one first.
        return ranAtMs.at(index);
    }
    size_t ranCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size();
    }
    // Occupies the target's worker, so that drains and forwarded calls queue up behind it.
    void hold()
    {
        held = true;
        ASSERT_TRUE(target.submit("hold", [this] {
            holding.notify();
            gate.wait();
        }));
        // Returns once the worker is inside the task. From then on the task is running rather than
        // queued, and whatever is submitted next stays behind it until release().
        holding.wait();
    }
    void release()
    {
        // The flag makes a second release() do nothing, so TearDown can call it after a test has
        // already released the worker.
        if (held) {
            held = false;
            gate.notify();
        }
    }
    std::vector<std::string> pacerLines(int level)
    {
        std::vector<std::string> out;
        for (const CapturedLine& line : log.logger.lines()) {
            if (line.level == level && line.tag == "ApiCallPacer")
                out.push_back(line.text);
        }
        return out;
    }

    ScopedCapturingLogger log;
    ManualClock clock;
    ::ApiCallPacer pacer;
    TaskExecutor target;
    OstrelSemaphore gate;
    OstrelSemaphore holding;
    bool held = false;
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<int64_t> ranAtMs;
    // Has to stay declared below clock: members are initialised in declaration order, and this
    // reads the clock's starting value.
    const int64_t startMs = clock.load();
};

TEST_F(ApiCallPacer, ConfigureLogsPacedLanesAndTakesDefaultsForZeroAndNegative)
{
    // The three-element arrays are in the order topology, transmission, configuration, matching
    // the lanes array in the loop. The expected lines follow that order too, because the vectors
    // are compared element by element.
    struct Case {
        const char* description;
        bool withSettings;
        int32_t intervals[3];
        uint32_t depths[3];
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no settings", false, {0, 0, 0}, {512, 512, 512}, {}},
        {"defaults", true, {0, 0, 0}, {512, 512, 512}, {}},
        {"topology paced, depth 0 means 512",
         true,
         {250, 0, 0},
         {0, 512, 512},
         {"topology lane pacing enabled: intervalMs=250 maxQueueDepth=512"}},
        {"negative interval turns a lane off",
         true,
         {-5, 40, 100},
         {7, 1, 3},
         {"transmission lane pacing enabled: intervalMs=40 maxQueueDepth=1",
          "configuration lane pacing enabled: intervalMs=100 maxQueueDepth=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // A logger for each case keeps the lines of earlier configurations out of the comparison.
        ScopedCapturingLogger caseLog;
        ApiCallPacingSettings settings;
        ConfigurationObjects::ApiCallPacingLaneSettings* lanes[] = {&settings.topology, &settings.transmission,
                                                                    &settings.configuration};
        for (int i = 0; i < 3; ++i) {
            lanes[i]->intervalMs = c.intervals[i];
            lanes[i]->maxQueueDepth = c.depths[i];
        }
        pacer.configure(c.withSettings ? &settings : nullptr);
        std::vector<std::string> lines;
        for (const CapturedLine& line : caseLog.logger.lines()) {
            if (line.tag == "ApiCallPacer" && line.level == ILogger::levelInformation)
                lines.push_back(line.text);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ApiCallPacer, BurstBeyondTheDepthIsRefusedAndTheRestForwardedOnePerInterval)
{
    // With a depth of 2, calls 0 and 1 are accepted and calls 2, 3 and 4 refused. The held worker
    // matters: a drain running between submissions would take a call out and make room for
    // another.
    paceTopology(pacer, 1000, 2);
    hold(); // the five calls are all made before the first drain runs
    auto sentinel = std::make_shared<int>(0);
    std::vector<bool> accepted;
    for (int i = 0; i < 5; ++i) {
        TaskExecutor::Task task = [this, i, keep = sentinel] { call(i)(); };
        accepted.push_back(pacer.submit("ostrelCreateGroup", ::ApiCallPacer::laneTopology, std::move(task), 0));
    }
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(pacer.pendingCallCount(::ApiCallPacer::laneTopology), 2u);
    // One reference here plus one in each of the two waiting tasks makes 3; a refused task that
    // was kept somewhere would raise the count.
    EXPECT_EQ(sentinel.use_count(), 3) << "refused tasks are destroyed at once";
    release();

    ASSERT_TRUE(eventually([&] { return ranCount() == 1; }));
    // Stops one millisecond short of the 1000 ms interval, so the following single step tests the
    // exact boundary. The sleep is real time and leaves the test's clock where it is.
    clock += 999;
    std::this_thread::sleep_for(50ms); // time for a call that would come early
    EXPECT_EQ(ranCount(), 1u);
    clock += 1;
    ASSERT_TRUE(eventually([&] { return ranCount() == 2; }));
    EXPECT_EQ(ranIds(), (std::vector<int>{0, 1}));
    EXPECT_EQ(ranAt(1) - ranAt(0), 1000);
}

TEST_F(ApiCallPacer, CallWithinAnIntervalOfThePreviousIsStillPacedThenTheLaneIdles)
{
    paceTopology(pacer, 300, 0);
    ASSERT_TRUE(pacer.submit("ostrelJoinGroup", ::ApiCallPacer::laneTopology, call(1), 0));
    ASSERT_TRUE(eventually([&] { return ranCount() == 1; }));
    // The second call arrives at 100 ms, inside the interval opened by the first. It has to wait
    // until 300 ms, not until 400 ms, since the interval counts from the previous forwarding and
    // not from the submission.
    clock += 100;
    ASSERT_TRUE(pacer.submit("ostrelJoinGroup", ::ApiCallPacer::laneTopology, call(2), 0));
    std::this_thread::sleep_for(50ms); // time for a call that would go through at once
    EXPECT_EQ(ranCount(), 1u);
    clock += 200;
    ASSERT_TRUE(eventually([&] { return ranCount() == 2; }));
    EXPECT_EQ(ranAt(1) - ranAt(0), 300) << "forwarded an interval after the first, not at once";

    // One more drain, an interval later, finds the lane empty; after that a call goes through
    // without the clock moving on.
    clock += 300;
    // The clock now stands at 100 + 200 + 300 = 600 ms. The third call must be recorded at 600
    // whether or not the drain due at that moment has already run.
    const int64_t submittedAt = clock.load() - startMs;
    ASSERT_TRUE(pacer.submit("ostrelJoinGroup", ::ApiCallPacer::laneTopology, call(3), 0));
    ASSERT_TRUE(eventually([&] { return ranCount() == 3; }));
    EXPECT_EQ(ranAt(2), submittedAt);
}

TEST_F(ApiCallPacer, UnpacedAndUnknownLanesGoStraightToTheTarget)
{
    // The interval is long and the clock is never advanced, so call 101 stays in its lane for the
    // whole test.
    paceTopology(pacer, 10000, 4);
    ASSERT_TRUE(pacer.submit("first", ::ApiCallPacer::laneTopology, call(100), 0));
    ASSERT_TRUE(eventually([&] { return ranCount() == 1; }));
    ASSERT_TRUE(pacer.submit("second", ::ApiCallPacer::laneTopology, call(101), 0)); // waits 10 s
    // Each lane number doubles as the id of its call, so the expected ids show which lanes were
    // forwarded and in what order. Lane 1 is left out because it is the paced one.
    const uint8_t lanes[] = {0, ::ApiCallPacer::laneTransmission, ::ApiCallPacer::laneConfiguration, 4, 255};
    for (uint8_t lane : lanes)
        ASSERT_TRUE(pacer.submit("direct", lane, call(lane), 0));
    // Six is the first paced call plus the five direct ones; call 101 is not among them.
    ASSERT_TRUE(eventually([&] { return ranCount() == 6; }));
    EXPECT_EQ(ranIds(), (std::vector<int>{100, 0, 2, 3, 4, 255}));
    EXPECT_EQ(pacer.pendingCallCount(::ApiCallPacer::laneTopology), 1u);
}

TEST_F(ApiCallPacer, WithoutTargetEveryCallIsRefused)
{
    ::ApiCallPacer fresh;
    auto sentinel = std::make_shared<int>(0);
    EXPECT_FALSE(fresh.submit(
        "ostrelCreateGroup", 0, [keep = sentinel] {}, 0));
    // The first refusal was on an unpaced lane; pacing topology, which is lane 1, checks that a
    // paced lane does not accept calls it could not forward either.
    paceTopology(fresh, 100, 2);
    EXPECT_FALSE(fresh.submit(
        "ostrelCreateGroup", 1, [keep = sentinel] {}, 0));
    EXPECT_EQ(sentinel.use_count(), 1);
}

TEST_F(ApiCallPacer, ShutdownRefusesPacedCallsDropsWaitingOnesAndStillForwardsUnpaced)
{
    paceTopology(pacer, 50, 10);
    // Keeps the first drain queued in the executor, so all three calls are still waiting when the
    // shutdown comes and the old drain is still there afterwards.
    hold();
    auto sentinel = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pacer.submit(
            "ostrelLeaveGroup", 1, [this, i, keep = sentinel] { call(i)(); }, 0));
    pacer.shutdown();
    EXPECT_EQ(pacer.pendingCallCount(1), 0u);
    EXPECT_EQ(sentinel.use_count(), 1) << "dropped calls are destroyed unrun";
    // Configuring the lane logged an information line as well, so the drop message is looked for
    // at the end.
    EXPECT_EQ(pacerLines(ILogger::levelInformation).back(), "topology lane: 3 waiting calls dropped at shutdown");

    EXPECT_FALSE(pacer.submit("ostrelLeaveGroup", 1, call(10), 0));
    EXPECT_TRUE(pacer.submit("ostrelGetVersion", 0, call(20), 0));

    // Configured again on the same executor while the drain from before the shutdown still waits
    // there: that drain does nothing, so the lane keeps a single drain and its calls stay one
    // interval apart.
    paceTopology(pacer, 150, 10);
    // The executor's queue now holds the old drain, call 20 and the new drain, in that order.
    // After the release, 20 and 30 run at once and 31 waits for the next interval.
    ASSERT_TRUE(pacer.submit("ostrelLeaveGroup", 1, call(30), 0));
    ASSERT_TRUE(pacer.submit("ostrelLeaveGroup", 1, call(31), 0));
    release();
    ASSERT_TRUE(eventually([&] { return ranCount() == 2; }));
    // 149 ms is well past the 50 ms interval used before the shutdown, so a lane still keeping the
    // old interval would forward call 31 here.
    clock += 149;
    std::this_thread::sleep_for(50ms); // time for a second drain, or a short interval, to forward early
    EXPECT_EQ(ranCount(), 2u);
    clock += 1;
    ASSERT_TRUE(eventually([&] { return ranCount() == 3; }));
    EXPECT_EQ(ranIds(), (std::vector<int>{20, 30, 31}));
    EXPECT_EQ(ranAt(2) - ranAt(1), 150);
}

TEST_F(ApiCallPacer, ZeroDepthHolds512Calls)
{
    paceTopology(pacer, 100, 0);
    // A drain that ran during the loop would free a place and let the 513th call in.
    hold();
    int accepted = 0;
    for (int i = 0; i < 513; ++i)
        accepted += pacer.submit(
                        "ostrelCreateGroup", 1, [] {}, 0)
                        ? 1
                        : 0;
    EXPECT_EQ(accepted, 512);
    // Empties the lane while the worker is still held, so the drain let go in TearDown finds no
    // calls to forward.
    pacer.shutdown();
}

TEST_F(ApiCallPacer, ForwardedCallThatTheTargetRefusesIsReportedAsAnError)
{
    struct Case {
        const char* description;
        // Has to run after the paced call is submitted, so that its drain is already queued, and
        // before the release, so that the drain meets the refusing target.
        std::function<void(TaskExecutor&)> refuse; // run while the drain waits in the target
        unsigned flags;
        std::string error;
    };
    const Case cases[] = {
        {"bounded queue full",
         [](TaskExecutor& t) {
             t.setMaxQueueDepth(1);
             // Submitted without the bounded flag, so it is accepted although the waiting drain
             // already fills the depth of 1. Once the drain is taken out to run, the filler alone
             // fills the queue and the bounded call is refused.
             ASSERT_TRUE(t.submit("filler", [] {}));
         },
         TaskExecutor::flagBounded,
         "topology lane: call 'ostrelJoinGroup' was refused by its target executor after it had been accepted; it is "
         "lost"},
        {"target discards its tasks", [](TaskExecutor& t) { t.setAcceptingTasks(false); }, 0,
         "topology lane: call 'ostrelJoinGroup' was discarded by its target executor after it had been accepted; it is "
         "lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Restarting and restoring the depth and acceptance undo what the previous case did to the
        // shared executor.
        target.stop();
        target.start(0);
        target.setMaxQueueDepth(512);
        target.setAcceptingTasks(true);
        paceTopology(pacer, 50, 10);
        hold();
        // The caller is told true here, before the target refuses, so the error line is what
        // reveals the loss.
        ASSERT_TRUE(pacer.submit("ostrelJoinGroup", 1, call(1), c.flags));
        c.refuse(target);
        release();
        EXPECT_TRUE(eventually([&] {
            // The drain logs from the worker thread, hence the polling. The fixture's log still
            // holds the previous case's error, so the newest line is compared.
            const std::vector<std::string> errors = pacerLines(ILogger::levelError);
            return !errors.empty() && errors.back() == c.error;
        }));
        pacer.shutdown();
    }
    EXPECT_EQ(ranCount(), 0u);
}

} // namespace

namespace {

TEST_F(ApiCallPacer, DirectCallThatTheTargetDoesNotQueueIsReportedAsFailed)
{
    struct Case {
        const char* description;
        std::function<void(TaskExecutor&)> refuse;
        uint8_t lane;
        unsigned flags;
    };
    const Case cases[] = {
        {"discarding target, unpaced lane", [](TaskExecutor& t) { t.setAcceptingTasks(false); }, 0, 0},
        {"discarding target, topology lane without an interval", [](TaskExecutor& t) { t.setAcceptingTasks(false); },
         ::ApiCallPacer::laneTopology, 0},
        {"full bounded queue",
         [](TaskExecutor& t) {
             t.setMaxQueueDepth(1);
             ASSERT_TRUE(t.submit("filler", [] {}));
         },
         0, TaskExecutor::flagBounded},
    };
    // Without settings no lane is paced, so the topology case also goes straight to the target and
    // gets its answer from submit() itself.
    pacer.configure(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        target.setMaxQueueDepth(512);
        target.setAcceptingTasks(true);
        // Comes after acceptance is restored, because holding needs the target to take a task, and
        // before the refusal is set up, so that the filler stays queued and keeps the queue full.
        hold();
        c.refuse(target);
        auto sentinel = std::make_shared<int>(0);
        EXPECT_FALSE(pacer.submit(
            "ostrelCreateGroup", c.lane, [this, keep = sentinel] { call(1)(); }, c.flags));
        EXPECT_EQ(sentinel.use_count(), 1) << "the refused call is destroyed unrun";
        release();
        target.setAcceptingTasks(true);
        // Waits until the worker has passed everything queued before it. The filler is then gone
        // before the next case, and a call that was queued despite the refusal would have run and
        // shown up in the final count.
        ASSERT_TRUE(target.submitAndWait("flush", [] {}));
    }
    EXPECT_EQ(ranCount(), 0u);
    EXPECT_TRUE(pacer.submit("ostrelCreateGroup", 0, call(2), 0)) << "an accepting target queues it again";
    EXPECT_TRUE(eventually([&] { return ranCount() == 1; }));
}

} // namespace

} // namespace ApiCallPacerTests
