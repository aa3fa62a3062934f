// The connection events of a multicast group, through the exported functions and the real engine:
// the host hears of a connection's end once for each connection, however the group ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace GroupConnectionEventsTests {

namespace {

// Starts the real engine on a loopback policy with audio hardware, the signing of timelines and
// the watchdog switched off, as the test needs only the group's connection events.
class GroupConnectionEventsTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        const nlohmann::json policy = loopbackPolicy({{"timelines", {{"disableSigningAndVerification", true}}},
                                                      {"audio", {{"hardwareEnabled", false}}},
                                                      {"internals", {{"watchdog", {{"enabled", false}}}}}});
        ASSERT_NO_FATAL_FAILURE(start(policy));
    }
};

TEST_F(GroupConnectionEventsTest, LeavingAndDeletingAMulticastGroupEndsEachConnectionOnce)
{
    const std::string id = "multicast";
    // Receives and sends on the same multicast address and port, over the loopback interface.
    const nlohmann::json group = {{"id", id},
                                  {"type", 3},
                                  {"interfaceName", "lo"},
                                  {"rx", {{"address", "239.7.7.7"}, {"port", 40773}}},
                                  {"tx", {{"address", "239.7.7.7"}, {"port", 40773}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    // The log's counts add up over the whole test, so the round number is also the total expected:
    // 1 after the first round, 2 after the second.
    for (size_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
        // The connection must be up before the group is left, or there would be no end to report.
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", id) == round; }, patience));
        ASSERT_EQ(0, ostrelLeaveGroup(id.c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("left", id) == round; }, patience));
        // Waited for separately, so the test sets no order between "left" and "disconnected".
        EXPECT_TRUE(eventually([&] { return HostEventLog::count("disconnected", id) == round; }, patience));
    }
    ASSERT_EQ(0, ostrelDeleteGroup(id.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("deleted", id) == 1; }, patience));
    // Read after "deleted" has been heard: the group was already left, so deleting it must not
    // report a third end.
    EXPECT_EQ(2u, HostEventLog::count("disconnected", id));
}

} // namespace

} // namespace GroupConnectionEventsTests
