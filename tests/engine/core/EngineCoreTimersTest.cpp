/*
 * Tests the engine's shared periodic timers and the PCM power reports built on them. Registrants
 * write each callback, with its thread name, into a common log, and the tests compare that log
 * with the expected order of passes while reference counts show who is still registered. The power
 * tests instead watch the reports that reach a recording subscriber. Since ticks arrive on the
 * main queue while the test runs on its own thread, results are polled for, and registrations that
 * must fall before the same tick are made in one main queue task.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineCoreTimersTests {

namespace {

using GroupEngineTesting::StartedEngine;

constexpr uint64_t kFastNs = 5000000; // 5 ms

// Waits (without a deadline that load could miss) for a condition, up to a minute.
bool eventually(const std::function<bool()>& condition)
{
    // Each round sleeps at least a millisecond, so 60000 rounds take a minute or more. The
    // condition is tested once more after the last sleep, so a change during that sleep still
    // counts.
    for (int i = 0; i < 60000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Shared by the registrants of a test: one line per call, with the thread it came on.
struct CallLog {
    // Guards both vectors, which grow together: entry i of one belongs to entry i of the other.
    // Tests that read the vectors directly take this lock themselves.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> threads;
    void add(const std::string& line)
    {
        // Must be asked for here, on the calling thread, since that is the thread being recorded.
        std::string thread = EngineEventTesting::currentThreadName();
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        threads.push_back(thread);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
};

// A timer client that logs each callback before running its optional hook, so the line is present
// even when the hook changes the registrations. The hooks are plain functions without a lock and
// are set before the object is registered.
class Registrant : public IHighResTimerNotification {
public:
    Registrant(std::string registrantName, CallLog& callLog) : name(std::move(registrantName)), log(callLog) {}
    void onTickPrepare(uint64_t, uint64_t value) override
    {
        log.add("prepare " + name + " " + std::to_string(value));
        if (onPrepare)
            onPrepare();
    }
    void onTick(uint64_t, uint64_t value) override
    {
        log.add("tick " + name + " " + std::to_string(value));
        if (onTickDo)
            onTickDo();
    }
    void onTickComplete(uint64_t, uint64_t value) override
    {
        log.add("complete " + name + " " + std::to_string(value));
    }
    // Only counts and never deletes, because the registrants live on the test's stack. A count of
    // zero therefore means that the engine has given back every reference it took.
    std::int32_t addRef() override { return ++references; }
    void release() override { --references; }

    std::string name;
    CallLog& log;
    std::atomic<int> references{0};
    std::function<void()> onPrepare;
    std::function<void()> onTickDo;
};

class EngineCoreTimersTest : public ::testing::Test {
protected:
    std::vector<std::string> debugLines() { return logger.logger.texts(ILogger::levelDebug, "Engine"); }
    size_t countLines(const std::string& text)
    {
        size_t n = 0;
        for (const auto& line : debugLines())
            n += line == text ? 1 : 0;
        return n;
    }

    ScopedCapturingLogger logger;
    TemporaryDirectory dir;
    CallLog calls;
};

TEST_F(EngineCoreTimersTest, RegistrantsOfOnePeriodShareATimerAndAreCalledInPasses)
{
    // Declared outside the inner block so that they outlive the engine that calls them.
    Registrant a("A", calls), b("B", calls);
    {
        StartedEngine started(dir);
        Engine& engine = *started.engine;
        // From one task on the main queue, so that no tick falls between the registrations.
        started.onMainQueue([&] {
            engine.registerHighResTimerNotification(&a, kFastNs);
            engine.registerHighResTimerNotification(&b, kFastNs);
            // A repeat of the first registration. It adds neither a registrant nor a reference,
            // hence the counts of 2 and 1 below.
            engine.registerHighResTimerNotification(&a, kFastNs);
        });
        EXPECT_EQ(engine.coreTimerRegistrantCount(kFastNs), 2u);
        EXPECT_EQ(a.references.load(), 1);
        // Two registrants with three callbacks each give 6 lines per tick, so 12 lines cover two
        // full ticks.
        ASSERT_TRUE(eventually([&] { return calls.size() >= 12; }));
        engine.unregisterHighResTimerNotification(&a, kFastNs);
        engine.unregisterHighResTimerNotification(&b, kFastNs);
        EXPECT_EQ(engine.coreTimerRegistrantCount(kFastNs), 0u);
        EXPECT_EQ(a.references.load(), 0);
        EXPECT_EQ(b.references.load(), 0);
    }
    std::lock_guard<std::mutex> lock(calls.mutex);
    const std::vector<std::string> tick = {"prepare A 1", "prepare B 1",  "tick A 0",
                                           "tick B 0",    "complete A 1", "complete B 1"};
    ASSERT_GE(calls.lines.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(calls.lines[i], tick[i % 6]) << i;
        EXPECT_EQ(calls.threads[i], Engine::mainQueueName) << i;
    }
    // Three registrations and two removals still mean one start and one stop of the timer.
    EXPECT_EQ(countLines("starting core timer for 5000000 nanos"), 1u);
    EXPECT_EQ(countLines("stopping core timer for 5000000 nanos"), 1u);
}

// A registrant may change the registrations from its own tick: removing another takes effect at
// once (the removed one is not called again in that tick), adding from the next tick; nothing
// deadlocks, and the timer that loses its last registrant inside its own tick is stopped.
TEST_F(EngineCoreTimersTest, RegistrationsChangeFromInsideATick)
{
    Registrant a("A", calls), b("B", calls), c("C", calls);
    StartedEngine started(dir);
    Engine& engine = *started.engine;
    std::atomic<bool> done{false};
    // Set by the test thread and read in ticks on the main queue, hence atomic. Until it is set,
    // the hooks leave the registrations alone.
    std::atomic<bool> leave{false};
    a.onTickDo = [&] {
        if (leave.load())
            engine.unregisterHighResTimerNotification(&a, kFastNs);
    };
    c.onTickDo = [&] {
        if (leave.load())
            engine.unregisterHighResTimerNotification(&c, kFastNs);
    };
    // Runs in the first pass of the first tick, before B has had its turn, so B never appears in
    // the log. The flag limits the change to that one tick.
    a.onPrepare = [&] {
        if (done.exchange(true))
            return;
        engine.unregisterHighResTimerNotification(&b, kFastNs);
        engine.registerHighResTimerNotification(&c, kFastNs);
    };
    started.onMainQueue([&] {
        engine.registerHighResTimerNotification(&a, kFastNs);
        engine.registerHighResTimerNotification(&b, kFastNs);
    });
    // The first tick gives 3 lines, from A alone. The second gives "prepare A", "prepare C", "tick
    // A" and "tick C", which makes 7 and proves that C joined.
    ASSERT_TRUE(eventually([&] { return calls.size() >= 7; }));
    leave = true;
    ASSERT_TRUE(eventually([&] { return engine.coreTimerRegistrantCount(kFastNs) == 0; }));
    // The count can reach zero while the tick that emptied it is still running, so the queue is
    // drained before the references and the log are checked.
    started.drain();
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        const std::vector<std::string> first = {"prepare A 1", "tick A 0", "complete A 1", "prepare A 1",
                                                "prepare C 1", "tick A 0", "tick C 0"};
        ASSERT_GE(calls.lines.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(calls.lines[i], first[i]) << i;
    }
    EXPECT_EQ(a.references.load(), 0);
    EXPECT_EQ(b.references.load(), 0);
    EXPECT_EQ(c.references.load(), 0);
    EXPECT_EQ(countLines("stopping core timer for 5000000 nanos"), 1u);
}

TEST_F(EngineCoreTimersTest, StopGivesEveryReferenceBackAndLaterRegistrationsAreIgnored)
{
    Registrant a("A", calls), b("B", calls);
    StartedEngine started(dir);
    Engine& engine = *started.engine;
    engine.registerHighResTimerNotification(&a, kFastNs);
    engine.registerHighResTimerNotification(&a, 2 * kFastNs);
    engine.registerHighResTimerNotification(&b, kFastNs);
    // Registrations are kept per period: the same object under two periods holds two references,
    // unlike a repeat under one period.
    EXPECT_EQ(a.references.load(), 2);
    engine.stop();
    EXPECT_EQ(a.references.load(), 0);
    EXPECT_EQ(b.references.load(), 0);
    // After the stop, a registration is dropped without taking a reference, so nothing would be
    // left to give back.
    engine.registerHighResTimerNotification(&a, kFastNs);
    EXPECT_EQ(engine.coreTimerRegistrantCount(kFastNs), 0u);
    EXPECT_EQ(a.references.load(), 0);
}

// ---- PCM power ----

class EnginePcmPowerTest : public EngineCoreTimersTest {
protected:
    void SetUp() override
    {
        started = std::make_unique<StartedEngine>(
            dir, nlohmann::json::object(), [this](Engine& engine) { engine.setEngineNotificationSubscriber(&sink); });
        g1 = started->create(GroupEngineTesting::recorderGroup("G1"));
        g2 = started->create(GroupEngineTesting::recorderGroup("G2"));
    }
    // Lets go of the groups before the engine that created them is destroyed.
    void TearDown() override
    {
        g1 = RefPtr<Group>();
        g2 = RefPtr<Group>();
        started.reset();
    }
    size_t timerRegistrants() { return started->engine->coreTimerRegistrantCount(Engine::pcmPowerPeriodNs); }
    // Returns the power reports with the event name cut off, leaving only the JSON text. The
    // search from position 0 is a starts-with test.
    std::vector<std::string> reports()
    {
        std::vector<std::string> found;
        for (const auto& line : sink.events()) {
            if (line.rfind("onEngineGroupByGroupPcmPowerLevels|", 0) == 0)
                found.push_back(line.substr(std::strlen("onEngineGroupByGroupPcmPowerLevels|")));
        }
        return found;
    }
    // Looks through every report since the sink was last cleared, so an old report can satisfy it.
    bool reported(const std::string& text)
    {
        for (const auto& report : reports()) {
            if (report == text)
                return true;
        }
        return false;
    }

    // Declared before the engine so that it outlives it, as the engine is given its address.
    EngineEventTesting::RecordingSubscriber sink;
    std::unique_ptr<StartedEngine> started;
    RefPtr<Group> g1, g2;
};

TEST_F(EnginePcmPowerTest, TrackingRegistersOnceAndReportsLevels)
{
    Engine& engine = *started->engine;
    engine.beginGroupPcmPowerTracking("G1");
    engine.beginGroupPcmPowerTracking("G2");
    engine.beginGroupPcmPowerTracking("nope");
    started->drain();
    // The engine registers itself once however many groups are tracked. The unknown group leads to
    // a warning and nothing more.
    EXPECT_EQ(timerRegistrants(), 1u);
    EXPECT_EQ(logger.logger.texts(ILogger::levelWarning, "Engine"),
              std::vector<std::string>{"beginGroupPcmPowerTracking/group 'nope' not found"});
    engine.endGroupPcmPowerTracking("G2");
    started->drain();
    // G1 is still tracked, so ending G2 must not release the timer.
    EXPECT_EQ(timerRegistrants(), 1u);
    ASSERT_TRUE(eventually([&] { return reported(R"([{"id":"G1","in":0.0,"out":0.0}])"); }));

    // Decoded audio of magnitude 1000 reads 1000 while it keeps coming, 0 once it stopped.
    const std::vector<int16_t> block(160, -1000);
    // The block is fed again on every poll, because the level falls back to 0 once audio stops
    // coming. The samples are negative and the expected level is positive, so the report carries
    // the magnitude.
    ASSERT_TRUE(eventually([&] {
        g1->onAudioDecoded(block.data(), block.size());
        return reported(R"([{"id":"G1","in":1000.0,"out":0.0}])");
    }));
    // The same zero report already arrived before the audio did. Without clearing the sink, the
    // wait below would succeed at once and prove nothing.
    sink.clear();
    ASSERT_TRUE(eventually([&] { return reported(R"([{"id":"G1","in":0.0,"out":0.0}])"); }));

    engine.endGroupPcmPowerTracking("G1");
    started->drain();
    EXPECT_EQ(timerRegistrants(), 0u);
    EXPECT_EQ(countLines("endGroupPcmPowerTracking/no more pcm power tracking, stopping timer"), 1u);
}

// A tracking group deleted without ending its tracking: the next tick finds nothing to report and
// gives the timer up instead of reporting "[]" for ever.
TEST_F(EnginePcmPowerTest, DeletedTrackingGroupReleasesTheTimer)
{
    Engine& engine = *started->engine;
    engine.beginGroupPcmPowerTracking("G1");
    started->drain();
    ASSERT_EQ(timerRegistrants(), 1u);
    engine.deleteGroup("G1");
    // Drops the test's own reference too, so that it does not keep the deleted group alive.
    g1 = RefPtr<Group>();
    ASSERT_TRUE(eventually([&] { return timerRegistrants() == 0; }));
    started->drain();
    EXPECT_FALSE(reported("[]"));
    // Tracking again takes the timer up again.
    engine.beginGroupPcmPowerTracking("G2");
    started->drain();
    EXPECT_EQ(timerRegistrants(), 1u);
}

} // namespace

} // namespace EngineCoreTimersTests
