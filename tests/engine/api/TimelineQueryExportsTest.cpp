// A host's timeline queries through the exported functions and the real engine: a query that runs
// long is answered with an error, and meanwhile the engine's main queue stays free and its watchdog
// quiet, a shutdown included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "shared/logging/ILogger.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace TimelineQueryExportsTests {

namespace {

// Counts to a billion before it gives its one row: far past the time any query may take.
constexpr const char* endlessQuery =
    R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000000) SELECT count(*) FROM c"})";

class TimelineQueryExportsTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        capture.setLevel(ILogger::levelDebug);
        // The watchdog watches with its usual budget but only reports: a hang fails the test
        // instead of ending the run. The same budget marks any task that held the queue as long.
        const nlohmann::json watchdog = {{"enabled", true},
                                         {"abortOnHang", false},
                                         {"hangDetectionMs", 2000},
                                         {"intervalMs", 4000},
                                         {"slowExecutionThresholdMs", 2000}};
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"database", {{"type", 2}, {"fixedFileName", "index.sqlite"}}},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"audio", {{"hardwareEnabled", false}}},
            {"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", watchdog}}}};
        ASSERT_NO_FATAL_FAILURE(start(policy));
        ASSERT_NO_FATAL_FAILURE(joinedGroup("notes", true));
    }
    // The next timeline report of the group, once it has come.
    nlohmann::json nextReport()
    {
        const size_t before = HostEventLog::count("timelineReport", "notes");
        EXPECT_TRUE(eventually([&] { return HostEventLog::count("timelineReport", "notes") > before; }, patience));
        const auto reports = HostEventLog::named("timelineReport", "notes");
        return reports.size() > before ? nlohmann::json::parse(reports[before].json) : nlohmann::json::object();
    }

    // The watchdog's report of a stuck main queue, and the slow-execution lines of these tasks on it.
    std::vector<std::string> mainQueueHolds(std::initializer_list<const char*> tasks)
    {
        std::vector<std::string> holds;
        for (const std::string& line : capture.texts(ILogger::levelFatal, "TE")) {
            if (line.find("watchdog('engineMainQ') detected hang") != std::string::npos)
                holds.push_back(line);
        }
        for (const std::string& line : capture.texts(ILogger::levelWarning, "TE", "engineMainQ")) {
            for (const char* task : tasks) {
                if (line.rfind(std::string("execution of '") + task + "'", 0) == 0)
                    holds.push_back(line);
            }
        }
        return holds;
    }
};

TEST_F(TimelineQueryExportsTest, QueryThatRunsTooLongIsAnsweredWithAnErrorAndTheEngineGoesOn)
{
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("notes", R"({"type":3})", nullptr, 0));
    ASSERT_EQ(0, ostrelQueryGroupTimeline("notes", endlessQuery));
    const nlohmann::json report = nextReport();
    EXPECT_FALSE(report.value("success", true)) << report.dump();
    EXPECT_EQ("statement ran longer than 5000 ms [dberror=9]", report.value("errorMessage", std::string()));

    // The engine still answers, and the next query lists the added event (its row is written by the
    // saver: ask until it is there).
    ASSERT_EQ(0, ostrelQueryGroupStats("notes"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("statsReport", "notes") == 1; }, patience));
    nlohmann::json listed;
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(0, ostrelQueryGroupTimeline("notes", "{}"));
            listed = nextReport();
            return listed.value("count", 0) == 1;
        },
        patience))
        << listed.dump();
    EXPECT_EQ(std::vector<std::string>{}, mainQueueHolds({"requestGroupTimelineReport"}));
}

TEST_F(TimelineQueryExportsTest, ShutdownDuringALongQueryDoesNotHoldTheMainQueue)
{
    ASSERT_EQ(0, ostrelQueryGroupTimeline("notes", endlessQuery));
    // Once the stats report is back, the main queue has handed the query on.
    ASSERT_EQ(0, ostrelQueryGroupStats("notes"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("statsReport", "notes") == 1; }, patience));
    EXPECT_EQ(0, ostrelShutdown());
    EXPECT_EQ(std::vector<std::string>{}, mainQueueHolds({"requestGroupTimelineReport", "stop"}));
}

} // namespace

} // namespace TimelineQueryExportsTests
