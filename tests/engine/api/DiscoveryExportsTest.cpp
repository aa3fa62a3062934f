// Discovery through the exported functions and the real engine, with the engine's default watchdog
// (which ends the process when "engineMainQ" is held past its hang detection time): what a device
// on the network answers costs the main queue no long task.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/engine/discovery/DiscoveryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace DiscoveryExportsTests {

namespace {

class DiscoveryExportsTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        // Trellisware discovery opens no socket but starts the manager, which then interrogates
        // the services the host reports. The watchdog keeps its defaults.
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"database", {{"type", 2}}},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"audio", {{"hardwareEnabled", false}}},
            {"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}},
            {"discovery", {{"trellisware", {{"enabled", true}, {"security", {{"certificate", "unused"}}}}}}}};
        ASSERT_NO_FATAL_FAILURE(start(policy)) << lines();
    }

    std::string lines()
    {
        std::string all;
        for (const CapturedLine& line : capture.lines())
            all += line.tag + ": " + line.text + "\n";
        return all;
    }

    // Groups the host heard made or refused, of the ids the description lists.
    static size_t groupsSettled()
    {
        std::lock_guard<std::mutex> hold(HostEventLog::lock());
        size_t settled = 0;
        for (const HostEventLog::Event& event : HostEventLog::events()) {
            if ((event.name == "created" || event.name == "createFailed") && event.id.rfind("G0x", 0) == 0)
                ++settled;
        }
        return settled;
    }
};

} // namespace

// One device's description of 4.05 MB listing 150,000 talk groups: the engine takes the first
// 4,096 (the room of its assets table) and lives on.
TEST_F(DiscoveryExportsTest, ADescriptionOfThousandsOfTalkGroupsLeavesTheMainQueueFree)
{
    const std::string body = DiscoveryTest::manyTalkGroups("dev-1", 150000);
    DiscoveryTest::HttpServer server("127.0.0.1", 0, [&](const std::string&) { return DiscoveryTest::ok(body); });
    ASSERT_TRUE(server.bound);
    const std::string service = nlohmann::json{
        {"type", "_vtqmirolancore._tcp"},
        {"uri", "http://127.0.0.1:" + std::to_string(server.port)
                    + "/cfg"}}.dump();
    ASSERT_EQ(0, ostrelPlatformServiceDiscovered("dev-1", service.c_str()));
    ASSERT_TRUE(eventuallyWhileProgressing([&] { return groupsSettled() >= 4096; }, groupsSettled)) << groupsSettled();
    EXPECT_EQ(groupsSettled(), 4096u);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(capture.count(ILogger::levelWarning, "DiscoveryManager",
                            "description of device dev-1: 4096 of 150000 talk group(s) taken - 145904 past the assets "
                            "table's room (4096 rows, 16777216 bytes), 0 with an id over 256 bytes, 0 whose group is "
                            "over 65536 bytes"),
              1);
    for (const std::string& line : capture.texts(ILogger::levelFatal, "TE"))
        ADD_FAILURE() << line;
}

} // namespace DiscoveryExportsTests
