/*
 * Exercises a server's periodic status report at three levels: the rate arithmetic fed by hand
 * with times and counts, the JSON text and the file write called directly, and a running OrlServer
 * observed from outside. The server tests work against a stub engine and a temporary folder, then
 * poll the report file and the captured log lines, because reports are written while the test goes
 * on. Two tests swap in their own write function, one that blocks and one that counts. That
 * function is set for the whole process, so it goes in before the server starts and is taken out
 * after the server stops.
 */
#include "recorder/OrlStatusReport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "recorder/OrlServer.hpp"
#include "tests/recorder/OstrelStub.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace OrlStatusReportTests {

namespace {

// The default nlohmann object keeps its keys sorted, so the lists these keys are compared with
// must be in alphabetical order, whatever order the report was built in.
std::vector<std::string> keysOf(const nlohmann::json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A file that is missing or cannot be opened gives an empty string rather than an error, which
// lets the tests poll for a report that has not been written yet.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OrlStatusFiguresTest, TenChecksOverTenSecondsAtTheSecondReport)
{
    OrlStatusFigures figures;
    // The first report has nothing to compare with, so it only sets the base: time 5000 ms, 0
    // checks, 100 operations. Its rate stays 0.
    figures.update(5000, 0, 100);
    EXPECT_EQ(0, figures.healthCheckRate);
    // Ten seconds after the base: 10 checks more make 1 a second, and 120 - 100 = 20 operations
    // make 2 a second. Both averages are expected at twice the plain rate at this second report.
    figures.update(15000, 10, 120);
    EXPECT_DOUBLE_EQ(1, figures.healthCheckRate);
    EXPECT_DOUBLE_EQ(2, figures.healthCheckRateEma);
    EXPECT_DOUBLE_EQ(2, figures.operationRate);
    EXPECT_DOUBLE_EQ(4, figures.operationRateEma);
    EXPECT_EQ(10u, figures.periods);
}

TEST(OrlStatusFiguresTest, UnderASecondOrARestartedCountNeverGivesNanOrAHugeRate)
{
    OrlStatusFigures figures;
    figures.update(5000, 0, 100);
    figures.update(15000, 10, 120);
    // A copy taken before the early call, so that the figures can be compared with what they were.
    OrlStatusFigures before = figures;
    figures.update(15400, 30, 130); // less than a whole second later: nothing moves
    EXPECT_EQ(before.healthCheckRate, figures.healthCheckRate);
    EXPECT_EQ(before.operationRateEma, figures.operationRateEma);
    EXPECT_EQ(before.periods, figures.periods);

    // The count fell from 120 to 5, so the 5 are taken as the operations since the restart: 5 over
    // 5 s is 1 a second. The 5 s run from 15000, which also shows that the ignored call at 15400
    // did not move the base.
    figures.update(20000, 30, 5); // the queue was restarted: its count began again at 0
    EXPECT_DOUBLE_EQ(1, figures.operationRate);
    EXPECT_TRUE(std::isfinite(figures.operationRateEma));
    EXPECT_LT(figures.operationRateEma, 10);
}

TEST(OrlStatusFiguresTest, RatesRoundUpToThousandths)
{
    // Any part of a thousandth counts as a whole one, so 2.0001 gives 2.001 and a tiny rate never
    // shows as 0, while 0.3 stays as it is. NaN and infinity become 0, as JSON has no way to write
    // them.
    const struct {
        double in, out;
    } table[] = {{0, 0}, {0.0004, 0.001}, {0.3, 0.3}, {1, 1}, {2.0001, 2.001}, {NAN, 0}, {INFINITY, 0}};
    for (const auto& row : table) {
        EXPECT_DOUBLE_EQ(row.out, roundUpToThousandths(row.in)) << row.in;
        // A zero rate is written "0.0", never "-0.0".
        EXPECT_FALSE(std::signbit(roundUpToThousandths(row.in))) << row.in;
    }
}

TEST(OrlStatusReportTest, KeysAreExactAndDetailOnlyWhenAsked)
{
    OrlStatusReportInputs inputs;
    inputs.id = "node1";
    inputs.version = "1.2.3";
    inputs.groups = {{"a", "A", 5}, {"b", "B", -1}};
    OrlStatusFigures figures;
    // Below a thousandth on purpose: the report must show it rounded up to 0.001, which proves
    // that the rounding is applied when the text is built.
    figures.healthCheckRate = 0.0004;

    std::string text = buildStatusReport(inputs, figures);
    // The report is one line of text, with no line break even at its end.
    EXPECT_EQ(std::string::npos, text.find('\n'));
    nlohmann::json report = nlohmann::json::parse(text);
    EXPECT_EQ((std::vector<std::string>{"failedSaves", "groomedRowsWaiting", "groups", "healthChecks", "hostName", "id",
                                        "queue", "rebuildWaiting", "systemCpuLoad", "ts", "unwrittenRows", "uptime",
                                        "version"}),
              keysOf(report));
    EXPECT_EQ((std::vector<std::string>{"avgExecNanos", "lowPriorityQueueDepth", "lowPriorityQueueFailures",
                                        "lowPriorityQueueMaxDepth", "maxExecNanos", "minExecNanos",
                                        "normalPriorityQueueDepth", "normalPriorityQueueFailures",
                                        "normalPriorityQueueMaxDepth", "ops", "spuriousWakeups", "wakeUps"}),
              keysOf(report["queue"]));
    EXPECT_EQ((std::vector<std::string>{"count", "rate", "rateEma"}), keysOf(report["queue"]["ops"]));
    EXPECT_EQ((std::vector<std::string>{"count", "rate", "rateEma"}), keysOf(report["healthChecks"]));
    // The whole object is compared, so a detail list that appeared without being asked for would
    // fail here.
    EXPECT_EQ(nlohmann::json({{"count", 2}}), report["groups"]);
    EXPECT_DOUBLE_EQ(0.001, report["healthChecks"]["rate"].get<double>());
    // Must be written with a decimal point even when the load is a whole number, so that readers
    // see one type throughout.
    EXPECT_TRUE(report["systemCpuLoad"].is_number_float());

    inputs.includeGroupDetail = true;
    report = nlohmann::json::parse(buildStatusReport(inputs, figures));
    EXPECT_EQ(nlohmann::json::parse(R"([{"id":"a","name":"A","state":5},{"id":"b","name":"B","state":-1}])"),
              report["groups"]["detail"]);
    // With detail asked for but no groups, the list is still there and empty, not null or left
    // out.
    inputs.groups.clear();
    report = nlohmann::json::parse(buildStatusReport(inputs, figures));
    EXPECT_EQ(nlohmann::json::array(), report["groups"]["detail"]);
}

TEST(OrlStatusReportTest, WriteReplacesTheFileWhole)
{
    TemporaryDirectory directory;
    std::string file = directory.path() + "/status.json";
    // A long report followed by a two-byte one: had the second been written over the first in
    // place, the rest of the x's would still follow it.
    ASSERT_TRUE(writeStatusReportFile(file, std::string(100000, 'x')));
    ASSERT_TRUE(writeStatusReportFile(file, "{}"));
    EXPECT_EQ("{}", readAll(file));
    // The folder is not created for the report; a missing one makes the write fail, as does an
    // empty file name.
    EXPECT_FALSE(writeStatusReportFile(directory.path() + "/missing/status.json", "{}"));
    EXPECT_FALSE(writeStatusReportFile("", "{}"));
}

// A write cut short (the process killed between the temporary file and the rename) leaves its
// temporary file; the next start removes exactly those, never a link, a folder or another name.
TEST(OrlStatusReportTest, StartRemovesOnlyTheReportsOwnUnfinishedWrites)
{
    // Declared before the server, like the stub and the folders, so that they are destroyed after
    // it and outlive whatever it still logs or writes.
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    TemporaryDirectory elsewhere;
    const std::string file = directory.path("status.json");
    const std::string target = elsewhere.path("precious");
    std::ofstream(target) << "keep";
    // The form that is removed: the report's own name, a dot, then exactly six letters or digits.
    const std::vector<std::string> leftovers = {"status.json.aB3xYz", "status.json.000000"};
    // Near misses, one reason each: five characters, seven, a hyphen among the six, no dot before
    // them, another report's name, and the report itself. The last two have a fitting name and are
    // spared only for being a link and a folder.
    const std::vector<std::string> kept = {"status.json.aB3xY",  "status.json.aB3xYz7", "status.json.aB-xYz",
                                           "status.jsonXaB3xYz", "other.json.aB3xYz",   "status.json",
                                           "status.json.link01", "status.json.dir001"};
    for (const std::string& name : leftovers)
        std::ofstream(directory.path(name)) << "{";
    // The link and the folder are left out here because they are made below as what they are; a
    // plain file of that name would rightly be removed.
    for (const std::string& name : kept)
        if (name.find("link") == std::string::npos && name.find("dir") == std::string::npos)
            std::ofstream(directory.path(name)) << "x";
    ASSERT_EQ(0, symlink(target.c_str(), directory.path("status.json.link01").c_str()));
    ASSERT_EQ(0, mkdir(directory.path("status.json.dir001").c_str(), 0700));

    ConfigurationObjects::OrlServerConfiguration configuration;
    configuration.id = "node1";
    configuration.configurationCheckSignalName.clear();
    configuration.statusReport.enabled = true;
    configuration.statusReport.fileName = file;
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    server.stop();

    for (const std::string& name : leftovers)
        EXPECT_NE(0, access(directory.path(name).c_str(), F_OK)) << name;
    // lstat looks at the entry itself, so the link counts as kept only if the link is still there,
    // not merely the file it points to.
    for (const std::string& name : kept) {
        struct stat status;
        EXPECT_EQ(0, lstat(directory.path(name).c_str(), &status)) << name;
    }
    // The link's target lies in another folder and must be untouched, which shows that the link
    // was not followed either.
    EXPECT_EQ("keep", readAll(target));
    EXPECT_EQ(1, log.logger.count(ILogger::levelInformation, "OrlServer",
                                  "removed 2 unfinished status report file(s) beside '" + file + "'"));
}

ConfigurationObjects::OrlServerConfiguration reportingConfiguration(const std::string& fileName)
{
    ConfigurationObjects::OrlServerConfiguration configuration;
    configuration.id = "node1";
    configuration.configurationCheckSignalName.clear();
    configuration.statusReport.enabled = true;
    // One second, the shortest interval the server takes, keeps the polling tests brief.
    configuration.statusReport.intervalSecs = 1;
    configuration.statusReport.fileName = fileName;
    // Off: on a starved machine the main queue can miss the watchdog's probe and the watchdog would
    // end the test binary; a held queue shows in the tests' own waits.
    configuration.internals.watchdog.enabled = false;
    return configuration;
}

// A run that lost recordings must not look clean: the engine's count of failed saves is in every
// report and each rise of it is an error line (also one that comes while the engine stops).
TEST(OrlStatusReportTest, RecordingsTheEngineCouldNotSaveAreReportedAndLogged)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    const std::string file = directory.path("status.json");
    OrlServer server(reportingConfiguration(file));
    ASSERT_TRUE(server.start());
    // Parsing with exceptions off turns a missing or empty file into a value that is no object,
    // and the answer is then -1. A real count of 0 can thus be told from no report yet.
    const auto reported = [&] {
        const nlohmann::json report = nlohmann::json::parse(readAll(file), nullptr, false);
        return report.is_object() && report.contains("failedSaves") ? report["failedSaves"].get<int>() : -1;
    };
    // Waits for a report from before any loss, so that the error line checked below can only come
    // from the rise to 480.
    ASSERT_TRUE(eventually([&] { return reported() == 0; }));
    EXPECT_EQ(0u, log.logger.texts(ILogger::levelError, "OrlServer").size());

    stub.saveFailures = 480;
    EXPECT_TRUE(eventually([&] { return reported() == 480; }));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "OrlServer",
                                  "480 recording(s) could not be saved - 480 lost since the start"));
    // What the index lacks or still holds while the database refuses (held by another process, a
    // full disk): rows of saved recordings, rows of groomed files, a rebuild's files. Each is
    // reported as the engine counts it, going down again once done.
    const struct {
        // The count is a reference, so setting it through a row of this constant table changes the
        // stub's own counter, the one the engine's figures come from.
        const char* key;
        std::atomic<uint64_t>& count;
    } waits[] = {
        {"unwrittenRows", stub.rowsUnwritten},
        {"groomedRowsWaiting", stub.groomedRowsWaiting},
        {"rebuildWaiting", stub.rebuildWaiting},
    };
    for (const auto& wait : waits) {
        const auto reportedWait = [&] {
            const nlohmann::json report = nlohmann::json::parse(readAll(file), nullptr, false);
            return report.is_object() && report.contains(wait.key) ? report[wait.key].get<int>() : -1;
        };
        // Read without polling: a report is already there from the steps above, and since the file
        // is replaced whole, it is never seen half written.
        EXPECT_EQ(0, reportedWait()) << wait.key;
        wait.count = 58;
        EXPECT_TRUE(eventually([&] { return reportedWait() == 58; })) << wait.key;
        wait.count = 0;
        EXPECT_TRUE(eventually([&] { return reportedWait() == 0; })) << wait.key;
    }
    // Raised just before the stop. The line gives the rise and the total apart: 482 - 480 = 2 new
    // losses, 482 in all.
    stub.saveFailures = 482;
    server.stop();
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "OrlServer",
                                  "2 recording(s) could not be saved - 482 lost since the start"));
}

// The gate a stalled write waits at, as a slow disk would hold it.
struct StalledWrite {
    // All state is static because the server is handed a plain function, which has no object to
    // keep it in.
    static inline std::mutex mutex;
    static inline std::condition_variable released;
    // Once open the gate stays open, so writes after the release pass straight through.
    static inline bool open = false;
    static inline std::atomic<int> waiting{0};

    static bool write(const std::string& fileName, const std::string& text)
    {
        // Counted before the lock is taken, so the test sees the write as soon as it has been
        // called. The wait checks the flag first, so a release that comes before it is not missed.
        ++waiting;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [] { return open; });
        --waiting;
        return writeStatusReportFile(fileName, text);
    }
    static void release()
    {
        // The flag changes under the mutex; otherwise a writer that had just found the gate shut
        // could miss the wake-up and sleep on.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        released.notify_all();
    }
};

// A status report write that stalls must not hold "orlSrvMainQ": its watchdog would end the
// process, and groups and housekeeping would wait meanwhile. Later reports are skipped while it
// is stuck, and reports go on once it is released.
TEST(OrlStatusReportTest, StalledReportWriteNeverHoldsTheMainQueue)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    const std::string file = directory.path("status.json");
    setStatusReportWriterForTesting(&StalledWrite::write);
    OrlServer server(reportingConfiguration(file));
    ASSERT_TRUE(server.start());
    // The checks below mean something only once a write is really held at the gate.
    ASSERT_TRUE(eventually([] { return StalledWrite::waiting.load() == 1; }));

    // While the write is stuck, the queue still runs tasks and housekeeping goes on.
    auto ran = std::async(std::launch::async, [&] { return server.runOnMainQueue([] {}); });
    // The task is handed over from another thread, so a blocked queue shows as a wait that runs
    // out here.
    EXPECT_EQ(std::future_status::ready, ran.wait_for(eventuallyDefaultLimit));
    const std::string skipped = "status report to '" + file + "' skipped: the previous one is still being written";
    EXPECT_TRUE(eventually([&] { return log.logger.count(ILogger::levelWarning, "OrlServer", skipped) >= 1; }));
    // Still one: a skipped report never reaches the writer. Had a second write been begun beside
    // the stuck one, the count would be 2.
    EXPECT_EQ(1, StalledWrite::waiting.load());

    StalledWrite::release();
    // The gate comes before the real write, so the file stays missing until the release; text in
    // it shows that the held write was finished.
    EXPECT_TRUE(eventually([&] { return !readAll(file).empty(); }));
    server.stop();
    setStatusReportWriterForTesting(nullptr);
}

// Counts the server's writes; they fail as the real one does when the report's folder is missing.
struct CountedWrite {
    static inline std::atomic<int> count{0};

    static bool write(const std::string& fileName, const std::string& text)
    {
        const bool written = writeStatusReportFile(fileName, text);
        // Raised after the real write has returned, but before the server gets the result: a count
        // of n means n attempts made, with the nth perhaps not logged yet.
        ++count;
        return written;
    }
};

TEST(OrlStatusReportTest, AReportThatKeepsFailingIsLoggedOnceAnIntervalWithTheCountHeldBack)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    // Time moves only when the test moves it, so reports and the holding back of log lines follow
    // exact steps, however slow the machine.
    ManualClock clock;
    const std::string file = directory.path() + "/missing/status.json";
    const std::string line = "failed to write status report to '" + file + "'";
    // Matches the start of the line only, because a later line carries the number of those held
    // back at its end.
    const auto failures = [&] {
        std::vector<std::string> lines;
        for (const std::string& text : log.logger.texts(ILogger::levelError, "OrlServer"))
            if (text.rfind(line, 0) == 0)
                lines.push_back(text);
        return lines;
    };
    // Writes run one at a time, in turn: once a write has begun, the one before it has been logged.
    const auto reportAt = [&](int64_t advanceMs, int writes) {
        clock += advanceMs;
        return eventually([&] { return CountedWrite::count.load() >= writes; });
    };
    CountedWrite::count = 0;
    setStatusReportWriterForTesting(&CountedWrite::write);
    OrlServer server(reportingConfiguration(file));
    // Set before the start, so that no report is timed by the real clock.
    server.setClockForTesting(&clock);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return failures().size() == 1; }));
    EXPECT_EQ(line, failures()[0]);
    ASSERT_TRUE(reportAt(1000, 2));
    ASSERT_TRUE(reportAt(1000, 3));
    ASSERT_TRUE(reportAt(1000, 4));
    // Writes 2 to 4 failed as well, yet within the interval only the first failure has a line.
    EXPECT_EQ(1u, failures().size());

    clock += LogThrottle::defaultIntervalMs;
    ASSERT_TRUE(eventually([&] { return failures().size() == 2; }));
    // The three held back are writes 2, 3 and 4; the failure that brings this line is not counted
    // among them.
    EXPECT_EQ(line + " (3 similar lines held back)", failures()[1]);
    server.stop();
    setStatusReportWriterForTesting(nullptr);
}

TEST(OrlStatusReportTest, ServerWritesTheReportAndRunsTheCommandOnlyAfterAWrite)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    ConfigurationObjects::OrlServerConfiguration configuration;
    configuration.id = "node1";
    configuration.configurationCheckSignalName.clear();
    configuration.statusReport.enabled = true;
    configuration.statusReport.intervalSecs = 0; // forced to 1
    configuration.statusReport.includeGroupDetail = true;
    configuration.statusReport.fileName = directory.path() + "/status.json";
    // The server puts the report's file name in place of ${fn}, so the copy appears only if the
    // command ran with the right name.
    configuration.statusReport.runCmd = "/bin/cp ${fn} " + directory.path() + "/copy.json";
    {
        OrlServer server(configuration);
        ASSERT_TRUE(server.start());
        // The copy serves only as the sign that the command ran after a write. The content is then
        // read from the report itself, which is replaced whole, while cp may still be filling the
        // copy.
        ASSERT_TRUE(eventually([&] { return !readAll(directory.path() + "/copy.json").empty(); }));
        nlohmann::json report = nlohmann::json::parse(readAll(configuration.statusReport.fileName));
        EXPECT_EQ("node1", report["id"]);
        EXPECT_EQ(nlohmann::json::array(), report["groups"]["detail"]);
    }
    EXPECT_EQ(
        1, log.logger.count(ILogger::levelWarning, "OrlServer", "status reporting intervalSecs forced to 1 seconds"));

    // Emptied so that the lines looked for below come from the second server alone.
    log.logger.clear();
    configuration.statusReport.fileName = directory.path() + "/missing/status.json";
    // Leaves a trace if it runs at all; the folder for that trace exists, so its absence cannot be
    // put down to the command failing.
    configuration.statusReport.runCmd = "/bin/touch " + directory.path() + "/ran";
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    std::string line = "failed to write status report to '" + configuration.statusReport.fileName + "'";
    ASSERT_TRUE(eventually([&] { return log.logger.count(ILogger::levelError, "OrlServer", line) >= 1; }));
    server.stop();
    // Looked for after a failure has been logged and the server stopped, so that a command started
    // by the failed write would have had its chance.
    EXPECT_NE(0, access((directory.path() + "/ran").c_str(), F_OK));
}

} // namespace

} // namespace OrlStatusReportTests
