/*
 * Drives an engine's housekeeping by hand and checks how often its steps run, when held-back log
 * counts come out, and what its status report holds. The fixture starts a real engine on a
 * temporary data directory, points it at a manual clock and captures its log. A test then sets the
 * clock, runs a pass and reads counters, log lines or report files, so the periods are checked to
 * the millisecond without waiting for them. The clock and the logger belong to the fixture and are
 * shared with the engine, which each test stops and cleans up before it ends. The last tests need
 * no engine: they call the static helpers that write the report, build its command line and round
 * percentages.
 */
#include "engine/core/Engine.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/platform/ProcessSpawn.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineHousekeepingTests {

namespace {

// Clock reading at which a test's engine starts; expected times are written as offsets from it.
constexpr int64_t startMs = 1000000;

// Gives an empty string for a file that can't be opened, so a caller that polls a file sees a
// mismatch rather than an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Comparing the result with an expected set fails on a missing key as well as on an extra one,
// whatever their order in the object.
std::set<std::string> keysOf(const nlohmann::json& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.insert(it.key());
    return keys;
}

bool isTaskQueueLine(const std::string& text)
{
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test
    // that doesn't search the rest of the line.
    return text.rfind("task queue depth=", 0) == 0;
}

// Engines are locals of the test bodies, so they are destroyed before the members here, whose
// clock they point to.
class EngineHousekeepingTest : public ::testing::Test {
protected:
    // The timer's own interval is an hour, so only the passes a test runs happen; they read the
    // test's clock.
    nlohmann::json basePolicy() const
    {
        // Each test gets its own copy to extend before the start. The data directory lies in the
        // fixture's temporary directory, so no state carries over from one test to another.
        return {{"dataDirectory", dir.path("data")},
                {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
                {"timelines", {{"disableSigningAndVerification", true}}},
                {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}}},
                {"database", {{"type", 2}}}};
    }

    // The steps are in the order the engine is brought up: initialise, identity, policy, clock,
    // start. Failures are noted with EXPECT because ASSERT can't be used in a function that
    // returns a value, so the caller gets the engine even if a step failed.
    std::unique_ptr<Engine> startEngine(const nlohmann::json& policy)
    {
        auto engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        // Set before the start, so that the times taken from the start on come from the manual
        // clock. The engine gets the address: a later assignment to now is what it reads next.
        engine->setMonotonicClockForTesting(&now);
        EXPECT_TRUE(engine->start());
        return engine;
    }

    // Tests that look at the stop itself call the two steps separately, to check the log between
    // them.
    static void shutDown(Engine& engine)
    {
        engine.stop();
        engine.performCleanup();
    }

    // The engine's lines of the level that begin with the prefix, in order.
    std::vector<std::string> engineLines(int level, const std::string& prefix)
    {
        // Reads the log anew on each call, so a test can call it before and after a step and
        // compare the counts.
        std::vector<std::string> out;
        for (const std::string& text : log.logger.texts(level, "Engine")) {
            if (text.rfind(prefix, 0) == 0)
                out.push_back(text);
        }
        return out;
    }

    // The text is built on the engine's main queue, as engine state is used there. Waiting for the
    // task makes it sound to capture the local string by reference.
    std::string reportText(Engine& engine)
    {
        std::string text;
        engine.getMainQueue()->submitAndWait("report", [&] { text = engine.buildStatusReportText(); });
        return text;
    }

    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ManualClock now{startMs};
};

// Runs the same 121 passes with queue statistics off and on; the counts of the other steps must
// not depend on that setting.
TEST_F(EngineHousekeepingTest, PeriodicStepsAndQueueStatisticsFollowTheirPeriods)
{
    struct Case {
        int statsIntervalMs;
        size_t statsLines; // over 121 passes one second apart
    };
    // A line when more than the interval has passed: every fourth pass for 3000 ms.
    for (const Case& c : {Case{0, 0}, Case{3000, 31}}) {
        SCOPED_TRACE(c.statsIntervalMs);
        nlohmann::json policy = basePolicy();
        policy["internals"]["logTaskQueueStatsIntervalMs"] = c.statsIntervalMs;
        auto engine = startEngine(policy);
        // The grooming and discovery counts below are meant for an engine that has both managers,
        // so their presence is checked first.
        ASSERT_TRUE(engine->hasTimelineManager());
        ASSERT_TRUE(engine->hasDiscoveryManager());

        // The first case leaves the clock at startMs + 120000, so the second has to set it back
        // before its passes.
        now = startMs;
        // The next time is one interval (3600000 ms) after the clock's reading, here before any
        // pass and below after the last one.
        EXPECT_EQ(startMs + 3600000, engine->getNextHousekeepingTimeMs());
        for (int pass = 0; pass <= 120; ++pass) {
            // Pass 0 runs at the start time itself and pass 120 two minutes later, which makes 121
            // passes.
            now = startMs + pass * 1000;
            ASSERT_TRUE(engine->runHousekeepingPassForTesting());
        }
        EXPECT_EQ(startMs + 120000 + 3600000, engine->getNextHousekeepingTimeMs());

        // Each periodic step runs on pass 0 too, hence one more than the plain quotient: 120 / 5 +
        // 1 = 25, 120 / 10 + 1 = 13 and 120 / 60 + 1 = 3.
        const Engine::HousekeepingCounters counts = engine->getHousekeepingCounters();
        EXPECT_EQ(121u, counts.passes);
        EXPECT_EQ(25u, counts.groomingOffers); // the first pass, then every fifth
        EXPECT_EQ(13u, counts.discoveryPasses); // every tenth
        EXPECT_EQ(3u, counts.compactionChecks); // every sixtieth
        EXPECT_EQ(3u, counts.roundtripTests); // the default round-trip interval is a minute
        EXPECT_EQ(0u, counts.statusReports); // reports are off by default

        size_t lines = 0;
        for (const std::string& text : log.logger.texts(ILogger::levelInformation, "Engine"))
            lines += isTaskQueueLine(text) ? 1 : 0;
        // At pass 3 exactly 3000 ms have gone by, which is not yet more than the interval, so the
        // line after pass 0 comes at pass 4. Passes 0, 4, 8 and so on up to 120 give 31 lines; an
        // interval of 0 gives none.
        EXPECT_EQ(c.statsLines, lines);
        shutDown(*engine);
        // The logger outlives the engine of this round; without clearing it the next case would
        // count these lines as well.
        log.logger.clear();
    }
}

// Drops for want of a packet buffer: the first is logged at once, the rest of the burst by the first
// housekeeping pass after the interval, though no datagram is dropped by then; a quiet pass says
// nothing.
TEST_F(EngineHousekeepingTest, PacketBufferDropsHeldBackAreReportedOnceTheIntervalPassed)
{
    nlohmann::json policy = basePolicy();
    // Two buffers are enough to exhaust the pool, so the third allocation is already a drop.
    policy["internals"]["tuning"] = {{"maxActiveBufferObjects", 2}};
    auto engine = startEngine(policy);
    const auto reports = [&] { return engineLines(ILogger::levelError, "no free inbound packet buffer"); };

    const uint8_t datagram[3] = {1, 2, 3};
    ReferencedBuffer* first = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ReferencedBuffer* second = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ASSERT_NE(nullptr, second);
    // Both buffers are still held, so all five attempts fail: the first writes the line at once
    // and the other four are held back for a pass.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(nullptr, engine->allocatePacketBuffer(datagram, sizeof(datagram)));
    ASSERT_EQ(1u, reports().size());
    // Returned before the passes, so that the number in use has fallen by the time the held-back
    // line is written.
    first->release();
    second->release();

    // One millisecond short of the 10000 ms that must lie between two lines; the pass at exactly
    // 10000 ms may write.
    now = startMs + 9999;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(1u, reports().size());
    now = startMs + 10000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    ASSERT_EQ(2u, reports().size());
    // The count in use is the one that dropped them, not what is in use by the pass.
    EXPECT_EQ("no free inbound packet buffer (2 in use) - 4 datagram(s) dropped since the last report, 5 in all",
              reports()[1]);
    // Another 20 seconds on, the interval has passed again, but nothing was dropped since the last
    // line and so none is written.
    now = startMs + 30000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(2u, reports().size());
    shutDown(*engine);
}

// Reads put off while the readers' buffers were nearly all out: the rest of the burst is reported by
// the first pass after the interval with the count that put them off, though all are back by then.
TEST_F(EngineHousekeepingTest, ReadsPutOffAreReportedWithTheCountThatPutThemOff)
{
    nlohmann::json policy = basePolicy();
    policy["internals"]["tuning"] = {{"maxActiveBufferObjects", 32}};
    auto engine = startEngine(policy);
    const auto reports = [&] { return engineLines(ILogger::levelWarning, "inbound packet buffers nearly all in use"); };
    const uint8_t datagram[3] = {1, 2, 3};
    std::vector<ReferencedBuffer*> out;
    // The call that ends the loop is itself the first read put off, and it writes the immediate
    // line. The two calls below are held back, which gives the 2 since the last report and 3 in
    // all.
    while (engine->reserveInboundPacketBuffers(1) > 0)
        out.push_back(engine->allocatePacketBuffer(datagram, sizeof(datagram)));
    // A quarter of so small a pool is kept back for the readers' headroom: they are put off at 24.
    EXPECT_EQ(24u, out.size());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0u, engine->reserveInboundPacketBuffers(1));
    // With every buffer back, a count taken during the pass would not be 24; the line must carry
    // the one remembered from the last read put off.
    for (ReferencedBuffer* buffer : out)
        buffer->release();
    ASSERT_EQ(1u, reports().size());
    now = startMs + 10000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    ASSERT_EQ(2u, reports().size());
    EXPECT_EQ("inbound packet buffers nearly all in use (24 of 32) - 2 read(s) put off since the last report, 3 in "
              "all; datagrams wait in their sockets",
              reports()[1]);
    shutDown(*engine);
}

// Datagrams the system dropped in sockets before they were read, as the readers count them: the
// first drops are logged at once with the group of the last, the rest of the burst by the first pass
// after the interval, though no reader counts any by then; a quiet pass says nothing.
TEST_F(EngineHousekeepingTest, DatagramsLostUnreadHeldBackAreReportedOnceTheIntervalPassed)
{
    auto engine = startEngine(basePolicy());
    const auto reports = [&] { return engineLines(ILogger::levelError, "socket receive buffer full"); };
    // The first call writes its line at once and starts the interval. The 4 for the second group
    // are held back, and the call with 0 must neither write a line nor change a count.
    engine->countDatagramsLostUnread("G1", 3);
    engine->countDatagramsLostUnread("G2", 4);
    engine->countDatagramsLostUnread("G2", 0);
    ASSERT_EQ(1u, reports().size());
    EXPECT_EQ("socket receive buffer full - 3 datagram(s) dropped by the system before they were read since the last "
              "report (the last for 'G1'), 3 in all",
              reports()[0]);
    now = startMs + 9999;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(1u, reports().size());
    now = startMs + 10000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    ASSERT_EQ(2u, reports().size());
    // 3 + 4 = 7 in all. Unlike the immediate line, the one written by the pass is expected to name
    // no group.
    EXPECT_EQ("socket receive buffer full - 4 datagram(s) dropped by the system before they were read since the last "
              "report, 7 in all",
              reports()[1]);
    now = startMs + 30000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(2u, reports().size());
    // The total is kept apart from the throttled lines: reporting the held-back count doesn't
    // reset it.
    EXPECT_EQ(7u, engine->getDatagramsLostUnread());
    shutDown(*engine);
}

// Counts a throttled line held back in the last seconds before a stop are said at the stop, whether
// their interval passed or not (no pass comes after it): the system's drops, probation's, those for
// want of a buffer. Once: the clean-up after the stop says nothing more.
TEST_F(EngineHousekeepingTest, CountsHeldBackAreSaidAtTheStopOnce)
{
    nlohmann::json policy = basePolicy();
    policy["internals"]["tuning"] = {{"maxActiveBufferObjects", 2}};
    auto engine = startEngine(policy);
    // The note is made on the main queue and waited for, so its line, if there is one, is in the
    // log when the helper returns.
    const auto noteProbationDrops = [&](uint64_t count, const std::string& group) {
        engine->getMainQueue()->submitAndWait("probation",
                                              [&] { engine->getGroupLines().noteProbationDrops(count, group); });
    };
    // Picks the lines by a word anywhere in them, because the test fixes only parts of this line's
    // wording and not its beginning.
    const auto probationLines = [&] {
        std::vector<std::string> out;
        for (const std::string& text : engineLines(ILogger::levelWarning, ""))
            if (text.find("probation") != std::string::npos)
                out.push_back(text);
        return out;
    };
    const auto dropLines = [&] { return engineLines(ILogger::levelError, "socket receive buffer full"); };
    const auto bufferLines = [&] { return engineLines(ILogger::levelError, "no free inbound packet buffer"); };

    engine->countDatagramsLostUnread("G1", 3);
    noteProbationDrops(5, "G1");
    const uint8_t datagram[3] = {1, 2, 3};
    ReferencedBuffer* first = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ReferencedBuffer* second = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(nullptr, engine->allocatePacketBuffer(datagram, sizeof(datagram)));
    // Each of the three sources has written its immediate line and holds nothing back, so a pass
    // at the same clock reading must leave one line of each.
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    ASSERT_EQ(1u, dropLines().size());
    ASSERT_EQ(1u, probationLines().size());
    ASSERT_EQ(1u, bufferLines().size());
    // The last seconds: a burst of each, held back.
    now = startMs + 5000;
    // Only 5000 ms after the first lines, half the interval, so none of these bursts may be logged
    // yet.
    engine->countDatagramsLostUnread("G2", 29700);
    noteProbationDrops(7, "G2");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(nullptr, engine->allocatePacketBuffer(datagram, sizeof(datagram)));
    first->release();
    second->release();
    EXPECT_EQ(1u, dropLines().size());
    EXPECT_EQ(1u, probationLines().size());
    EXPECT_EQ(1u, bufferLines().size());

    // The clock still stands at startMs + 5000, so the lines found below come from the stop and
    // not from an interval that ran out.
    engine->stop();
    ASSERT_EQ(2u, dropLines().size());
    EXPECT_EQ("socket receive buffer full - 29700 datagram(s) dropped by the system before they were read since the "
              "last report, 29703 in all",
              dropLines()[1]);
    // Of the probation line only the counts and the group are checked: 7 held back, 5 + 7 = 12 in
    // all. The whole line is printed if one of them is absent.
    ASSERT_EQ(2u, probationLines().size());
    EXPECT_NE(std::string::npos, probationLines()[1].find("7 datagram(s)")) << probationLines()[1];
    EXPECT_NE(std::string::npos, probationLines()[1].find("12 in all")) << probationLines()[1];
    EXPECT_NE(std::string::npos, probationLines()[1].find("(the last for 'G2')")) << probationLines()[1];
    ASSERT_EQ(2u, bufferLines().size());
    EXPECT_EQ("no free inbound packet buffer (2 in use) - 4 datagram(s) dropped since the last report, 5 in all",
              bufferLines()[1]);
    // The counts were used up by the stop, so the clean-up must find nothing left to say.
    engine->performCleanup();
    EXPECT_EQ(2u, dropLines().size());
    EXPECT_EQ(2u, probationLines().size());
    EXPECT_EQ(2u, bufferLines().size());
}

// Covers a pass that reaches the main queue when the engine is no longer started: the task runs
// but must return before it counts itself.
TEST_F(EngineHousekeepingTest, PassQueuedAfterStopDoesNothing)
{
    auto engine = startEngine(basePolicy());
    engine->stop();
    // Lets the queue take the pass after the stop. The zero count then shows that the pass itself
    // did nothing, not that it was turned away at the queue.
    engine->getMainQueue()->setAcceptingTasks(true);
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(0u, engine->getHousekeepingCounters().passes);
    engine->performCleanup();
}

TEST_F(EngineHousekeepingTest, ReportIsWrittenAtStartThenOncePerIntervalAndHandedToTheCommand)
{
    // The blank in the name is deliberate: the command gets the right file only if the name put in
    // for ${fn} stays one argument.
    const std::string fileName = dir.path("status report.json");
    const std::string copy = dir.path("copy");
    nlohmann::json policy = basePolicy();
    policy["statusReport"] = {
        {"enabled", true}, {"intervalSecs", 60}, {"fileName", fileName}, {"runCmd", "cp ${fn} " + copy}};
    auto engine = startEngine(policy);

    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    // The command runs outside the pass, so its result is polled for, with a generous limit for a
    // slow machine.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(copy); }, std::chrono::milliseconds(20000)));
    // The command is handed a finished report, so once the copy exists the original can be read
    // whole. No further pass runs here that could replace it.
    const std::string text = readFile(fileName);
    // The command creates the copy before it fills it: seen too early, the copy is still short.
    EXPECT_TRUE(eventually([&] { return readFile(copy) == text; }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(text, readFile(copy));

    const nlohmann::json report = nlohmann::json::parse(text);
    EXPECT_EQ((std::set<std::string>{"nodeId", "ts", "tsNext", "uptime", "systemCpuLoad", "version"}), keysOf(report));
    // tsNext lies one report interval after ts, both in seconds: the 60 of intervalSecs.
    EXPECT_EQ(60u, report["tsNext"].get<uint64_t>() - report["ts"].get<uint64_t>());
    EXPECT_EQ(engine->getIdentity().nodeId, report["nodeId"].get<std::string>());
    EXPECT_TRUE(report["systemCpuLoad"].is_number());

    // The report is due as soon as the full interval has passed: not at 59999 ms, but at exactly
    // 60000 ms. The queue statistics differ in this, as they need more than their interval.
    now = startMs + 59999;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(1u, engine->getHousekeepingCounters().statusReports);
    now = startMs + 60000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_EQ(2u, engine->getHousekeepingCounters().statusReports);
    shutDown(*engine);
    EXPECT_EQ(0,
              log.logger.count(ILogger::levelError, "Engine", "failed to write status report to '" + fileName + "'"));
}

// Pins the key names that readers of the report rely on; a renamed, added or dropped key fails
// here.
TEST_F(EngineHousekeepingTest, ReportDetailsHoldTheirExactKeys)
{
    nlohmann::json policy = basePolicy();
    // Writing reports is left off: the text is built directly, so the detail switches are seen to
    // work without a file or a pass.
    policy["statusReport"] = {{"includeMemoryDetail", true}, {"includeTaskQueueDetail", true}};
    auto engine = startEngine(policy);
    const nlohmann::json report = nlohmann::json::parse(reportText(*engine));

    EXPECT_EQ(
        (std::set<std::string>{"nodeId", "ts", "tsNext", "uptime", "systemCpuLoad", "version", "taskQueues", "memory"}),
        keysOf(report));
    EXPECT_EQ((std::set<std::string>{"main"}), keysOf(report["taskQueues"]));
    EXPECT_EQ(
        (std::set<std::string>{"lowPriorityQueueDepth", "lowPriorityQueueMaxDepth", "lowPriorityQueueFailures",
                               "normalPriorityQueueDepth", "normalPriorityQueueMaxDepth", "normalPriorityQueueFailures",
                               "wakeUps", "spuriousWakeups", "minExecNanos", "maxExecNanos", "avgExecNanos"}),
        keysOf(report["taskQueues"]["main"]));

    const nlohmann::json& memory = report["memory"];
    EXPECT_EQ((std::set<std::string>{"rtpProcessors", "rtpPacketPool", "inboundPacketBufferPool", "blobPacketPool",
                                     "inputAudioBufferPool"}),
              keysOf(memory));
    EXPECT_EQ((std::set<std::string>{"maxActiveObjects", "activeObjects", "allocationsAllowed", "allocationsDenied"}),
              keysOf(memory["rtpProcessors"]));
    // The four pools share one layout, while rtpProcessors above has a shorter one of its own.
    const std::set<std::string> poolKeys{"maxPooledBytes",  "maxActiveObjects", "allocations",       "releases",
                                         "cacheHits",       "cacheMisses",      "allocationDenials", "pooledObjects",
                                         "pooledBytes",     "activeObjects",    "hitPercentage",     "missPercentage",
                                         "denialPercentage"};
    for (const char* pool : {"rtpPacketPool", "inboundPacketBufferPool", "blobPacketPool", "inputAudioBufferPool"})
        EXPECT_EQ(poolKeys, keysOf(memory[pool])) << pool;
    shutDown(*engine);
}

TEST_F(EngineHousekeepingTest, UnwritableReportIsLoggedAndTheEngineRunsOn)
{
    // The directory "missing" is not created, so the file can't be opened for writing.
    const std::string fileName = dir.path("missing/report.json");
    nlohmann::json policy = basePolicy();
    policy["statusReport"] = {{"enabled", true}, {"fileName", fileName}};
    auto engine = startEngine(policy);
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    const std::string error = "failed to write status report to '" + fileName + "'";
    // Polled for, since the write need not be finished when the pass returns. Waiting for the
    // first error also keeps it apart from the second.
    EXPECT_TRUE(eventually([&] { return log.logger.count(ILogger::levelError, "Engine", error) == 1; }));
    // A failed write must not end the reports: a minute later the next one is tried and fails with
    // a second error, while the engine stays started.
    now = startMs + 60000;
    ASSERT_TRUE(engine->runHousekeepingPassForTesting());
    EXPECT_TRUE(engine->isStarted());
    EXPECT_TRUE(eventually([&] { return log.logger.count(ILogger::levelError, "Engine", error) == 2; }));
    shutDown(*engine);
}

TEST(EngineStatusReportWriterTest, ReplacesTheWholeFileAndLeavesNothingBeside)
{
    TemporaryDirectory dir;
    const std::string fileName = dir.path("report.json");
    {
        // The inner block closes the stream, so the old content is on disk before the report
        // replaces it. It is far longer than the new text, so leftovers of a partial overwrite
        // would show in the comparison.
        std::ofstream old(fileName);
        old << std::string(4096, 'x');
    }
    ASSERT_TRUE(Engine::writeStatusReport("{\"a\":1}", fileName, ""));
    EXPECT_EQ("{\"a\":1}", readFile(fileName));
    size_t entries = 0;
    // Counts what is in the directory: a helper file left behind by the replacement would make it
    // two.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(1u, entries);

    ScopedCapturingLogger log;
    EXPECT_FALSE(Engine::writeStatusReport("{}", "", ""));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Engine", "failed to write status report to ''"));
}

// Builds the command and splits it again with the platform's own rules, so quoting and splitting
// are checked against each other. The names hold what breaks simple quoting: blanks, quotes and
// backslashes before a quote or at the end.
TEST(EngineStatusReportWriterTest, FileNameStaysOneArgumentOfTheCommand)
{
    for (const std::string name : {"plain.json", "with blank.json", "quote\"d.json", "trailing\\", "a\\\"b", ""}) {
        SCOPED_TRACE(name);
        // ${fn} stands twice, once inside an argument and once alone. Both must be replaced, and
        // each must come back unchanged after the split.
        const std::vector<std::string> arguments =
            platformSplitCommandLine(Engine::statusReportCommandLine("prog --in=${fn} ${fn}", name));
        EXPECT_EQ((std::vector<std::string>{"prog", "--in=" + name, name}), arguments);
    }
}

TEST(EngineStatusReportWriterTest, PercentagesAreRaisedToTheNextThousandth)
{
    struct Case {
        float value;
        double expected;
    };
    // 33.3333 lies between 33.333 and 33.334 and goes up. The float nearest to 0.1 is slightly
    // above it, yet must stay 0.1 rather than become 0.101. 250 shows that values over 100 are not
    // cut off.
    for (const Case& c : {Case{33.3333f, 33.334}, Case{0.1f, 0.1}, Case{50.0f, 50.0}, Case{0.0f, 0.0},
                          Case{66.6667f, 66.667}, Case{12.3451f, 12.346}, Case{250.0f, 250.0}}) {
        SCOPED_TRACE(c.value);
        // The tolerance is finer than a float can resolve at 33.334, so the result has to be
        // rounded and returned as a double.
        EXPECT_NEAR(c.expected, Engine::roundPercentageUp(c.value), 1e-9);
    }
}

} // namespace

} // namespace EngineHousekeepingTests
