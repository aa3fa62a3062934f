#include "recorder/OrlStatusReport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "recorder/OrlServer.hpp"
#include "tests/recorder/OstrelStub.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace {

std::vector<std::string> keysOf(const nlohmann::json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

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
    figures.update(5000, 0, 100);
    EXPECT_EQ(0, figures.healthCheckRate);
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
    OrlStatusFigures before = figures;
    figures.update(15400, 30, 130);  // less than a whole second later: nothing moves
    EXPECT_EQ(before.healthCheckRate, figures.healthCheckRate);
    EXPECT_EQ(before.operationRateEma, figures.operationRateEma);
    EXPECT_EQ(before.periods, figures.periods);

    figures.update(20000, 30, 5);  // the queue was restarted: its count began again at 0
    EXPECT_DOUBLE_EQ(1, figures.operationRate);
    EXPECT_TRUE(std::isfinite(figures.operationRateEma));
    EXPECT_LT(figures.operationRateEma, 10);
}

TEST(OrlStatusFiguresTest, RatesRoundUpToThousandths)
{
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
    figures.healthCheckRate = 0.0004;

    std::string text = buildStatusReport(inputs, figures);
    EXPECT_EQ(std::string::npos, text.find('\n'));
    nlohmann::json report = nlohmann::json::parse(text);
    EXPECT_EQ((std::vector<std::string>{"groups", "healthChecks", "hostName", "id", "queue", "systemCpuLoad", "ts",
                                        "uptime", "version"}),
              keysOf(report));
    EXPECT_EQ((std::vector<std::string>{"avgExecNanos", "lowPriorityQueueDepth", "lowPriorityQueueFailures",
                                        "lowPriorityQueueMaxDepth", "maxExecNanos", "minExecNanos",
                                        "normalPriorityQueueDepth", "normalPriorityQueueFailures",
                                        "normalPriorityQueueMaxDepth", "ops", "spuriousWakeups", "wakeUps"}),
              keysOf(report["queue"]));
    EXPECT_EQ((std::vector<std::string>{"count", "rate", "rateEma"}), keysOf(report["queue"]["ops"]));
    EXPECT_EQ((std::vector<std::string>{"count", "rate", "rateEma"}), keysOf(report["healthChecks"]));
    EXPECT_EQ(nlohmann::json({{"count", 2}}), report["groups"]);
    EXPECT_DOUBLE_EQ(0.001, report["healthChecks"]["rate"].get<double>());
    EXPECT_TRUE(report["systemCpuLoad"].is_number_float());

    inputs.includeGroupDetail = true;
    report = nlohmann::json::parse(buildStatusReport(inputs, figures));
    EXPECT_EQ(nlohmann::json::parse(R"([{"id":"a","name":"A","state":5},{"id":"b","name":"B","state":-1}])"),
              report["groups"]["detail"]);
    inputs.groups.clear();
    report = nlohmann::json::parse(buildStatusReport(inputs, figures));
    EXPECT_EQ(nlohmann::json::array(), report["groups"]["detail"]);
}

TEST(OrlStatusReportTest, WriteReplacesTheFileWhole)
{
    TemporaryDirectory directory;
    std::string file = directory.path() + "/status.json";
    ASSERT_TRUE(writeStatusReportFile(file, std::string(100000, 'x')));
    ASSERT_TRUE(writeStatusReportFile(file, "{}"));
    EXPECT_EQ("{}", readAll(file));
    EXPECT_FALSE(writeStatusReportFile(directory.path() + "/missing/status.json", "{}"));
    EXPECT_FALSE(writeStatusReportFile("", "{}"));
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
    configuration.statusReport.intervalSecs = 0;  // forced to 1
    configuration.statusReport.includeGroupDetail = true;
    configuration.statusReport.fileName = directory.path() + "/status.json";
    configuration.statusReport.runCmd = "/bin/cp ${fn} " + directory.path() + "/copy.json";
    {
        OrlServer server(configuration);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(eventually([&] { return !readAll(directory.path() + "/copy.json").empty(); }));
        nlohmann::json report = nlohmann::json::parse(readAll(configuration.statusReport.fileName));
        EXPECT_EQ("node1", report["id"]);
        EXPECT_EQ(nlohmann::json::array(), report["groups"]["detail"]);
    }
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "OrlServer", "status reporting intervalSecs forced to 1 seconds"));

    log.logger.clear();
    configuration.statusReport.fileName = directory.path() + "/missing/status.json";
    configuration.statusReport.runCmd = "/bin/touch " + directory.path() + "/ran";
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    std::string line = "failed to write status report to '" + configuration.statusReport.fileName + "'";
    ASSERT_TRUE(eventually([&] { return log.logger.count(ILogger::levelError, "OrlServer", line) >= 1; }));
    server.stop();
    EXPECT_NE(0, access((directory.path() + "/ran").c_str(), F_OK));
}

} // namespace
