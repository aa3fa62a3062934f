/*
 * Feeds connection events by hand into a GroupConnectionState and checks which effects it asks of
 * its host, and in what order. Each test builds its own RecordingHost, which turns calls into text
 * lines; take() hands over the lines and empties the record, so a comparison covers only what
 * happened since the last one. A test first joins, directly or on the relay, and then reports
 * paths coming up, failing or going down. No clock is read: times are plain millisecond arguments,
 * so failover deadlines can be checked to the millisecond.
 */
#include "engine/groups/GroupConnectionState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace GroupConnectionStateTests {

using ConfigurationObjects::GroupConnectionDetail;

namespace {

// Records every effect as one line, so a scenario reads as the sequence the host would see.
class RecordingHost : public IGroupConnectionHost {
public:
    void reportConnected(const GroupConnectionDetail& d) override { add("connected", d); }
    void reportConnectFailed(const GroupConnectionDetail& d) override { add("connectFailed", d); }
    void reportDisconnected(const GroupConnectionDetail& d) override { add("disconnected", d); }
    void openDirectConnections() override
    {
        directOpen = true;
        effects.push_back("open");
    }
    void closeDirectConnections() override
    {
        directOpen = false;
        effects.push_back("close");
    }
    // There is a peer only while the direct path is open. If the state asked for it after closing,
    // the peer would come back empty and the comparison with failoverDown would fail.
    std::string directPeer() const override { return directOpen ? "239.7.7.7:7000/239.7.7.7:7000" : ""; }
    void refreshPresence() override { effects.push_back("presence"); }
    void announcePresence() override { effects.push_back("announce"); }
    void resetPresenceTiming() override { effects.push_back("presenceReset"); }

    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(effects);
        return out;
    }

    // Public so that a test can mark the path open without recording an "open" line.
    bool directOpen = false;

private:
    void add(const char* what, const GroupConnectionDetail& d)
    {
        effects.push_back(std::string(what) + " " + ConfigurationObjects::buildGroupConnectionDetailJson(d));
    }
    std::vector<std::string> effects;
};

using Lines = std::vector<std::string>;

// Lines are compared as whole strings, so key order and spacing count as much as the values. Type
// 1 is the direct path and its peer comes from directPeer().
const std::string directUp =
    R"(connected {"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"G1","peer":"239.7.7.7:7000/239.7.7.7:7000","reason":""}})";
const std::string failoverUp =
    R"(connected {"groupConnectionDetail":{"asFailover":true,"connectionType":1,"id":"G1","peer":"239.7.7.7:7000/239.7.7.7:7000","reason":""}})";
const std::string failoverDown =
    R"(disconnected {"groupConnectionDetail":{"asFailover":true,"connectionType":1,"id":"G1","peer":"239.7.7.7:7000/239.7.7.7:7000","reason":""}})";
// Type 2 is the relay; its peer is the text passed to onStreamConnected, not the host's
// directPeer().
const std::string relayUp =
    R"(connected {"groupConnectionDetail":{"asFailover":false,"connectionType":2,"id":"G1","peer":"relay.example:7443","reason":""}})";

} // namespace

TEST(GroupConnectionState, DirectPathUpDownAndFailed)
{
    RecordingHost host;
    GroupConnectionState state(host, "G1", &host);
    state.resetForJoin();
    host.openDirectConnections();
    state.joinedDirect();
    // Drops the "open" line the test itself caused, so that the next comparison starts with the
    // connect.
    host.take();
    EXPECT_FALSE(state.isConnected());

    state.onDirectConnected(false);
    EXPECT_EQ(host.take(), (Lines{directUp, "presence", "announce"}));
    EXPECT_TRUE(state.isConnected());

    state.onDirectDisconnected();
    // No "close" is expected: the direct path stays open after going down, which is why the
    // failures below still carry its peer.
    EXPECT_EQ(
        host.take(),
        (Lines{
            R"(disconnected {"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"G1","peer":"239.7.7.7:7000/239.7.7.7:7000","reason":""}})",
            "presence", "presenceReset"}));
    EXPECT_FALSE(state.isConnected());

    // Failing to connect is reported every time it happens, and leaves the group unconnected.
    for (int i = 0; i < 2; ++i) {
        state.onDirectConnectFailed();
        EXPECT_EQ(
            host.take(),
            (Lines{
                R"(connectFailed {"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"G1","peer":"239.7.7.7:7000/239.7.7.7:7000","reason":""}})",
                "presence"}));
    }
    EXPECT_FALSE(state.isConnected());
}

TEST(GroupConnectionState, RelayGroupFailsOverAndBack)
{
    RecordingHost host;
    GroupConnectionState state(host, "G1", &host);
    state.resetForJoin();
    state.joinedOnRelay(true, 10, 1000);
    // The delay is in seconds and the time in milliseconds: 1000 + 10 * 1000 = 11000.
    EXPECT_EQ(state.failoverDeadlineMs, 11000u);

    // The deadline itself counts as due: 10999 does nothing, 11000 opens the direct path.
    EXPECT_FALSE(state.checkFailover(10999));
    EXPECT_TRUE(host.take().empty());
    EXPECT_TRUE(state.checkFailover(11000));
    EXPECT_EQ(host.take(), (Lines{"open"}));
    // Zero means no failover is scheduled, so the much later check at 50000 does not open the path
    // a second time.
    EXPECT_EQ(state.failoverDeadlineMs, 0u);
    EXPECT_FALSE(state.checkFailover(50000));

    state.onDirectConnected(true);
    EXPECT_EQ(host.take(), (Lines{failoverUp, "presence", "announce"}));

    // The stream comes back: the failover path is reported down first, then the relay up.
    state.onStreamConnected("relay.example:7443");
    // Presence is refreshed and announced once, after the relay is up, and not for the failover
    // path going down.
    EXPECT_EQ(host.take(), (Lines{failoverDown, "close", relayUp, "presence", "announce"}));
    EXPECT_TRUE(state.isConnected());
    EXPECT_EQ(state.directState, 0);
    EXPECT_EQ(state.connectedVia, GroupConnectionState::modeRelay);
}

TEST(GroupConnectionState, DirectPathArrivingAfterTheStreamIsClosedUnreported)
{
    RecordingHost host;
    GroupConnectionState state(host, "G1", &host);
    state.joinedOnRelay(true, 1, 0);
    // One second from time 0 is due at 1000, so the direct path is being opened when the stream
    // connects.
    state.checkFailover(1000);
    state.onStreamConnected("relay.example:7443");
    host.directOpen = true; // the late connection of the failover path
    host.take();
    state.onDirectConnected(true);
    // Only "close" is allowed here: a "connected" line or a presence effect would mean the late
    // path had displaced the relay.
    EXPECT_EQ(host.take(), (Lines{"close"}));
    EXPECT_EQ(state.connectedVia, GroupConnectionState::modeRelay);
}

TEST(GroupConnectionState, StreamDisconnectReasonsAndFailoverScheduling)
{
    struct Case {
        int reason;
        bool failover;
        bool joined;
        bool leaving;
        const char* reasonText;
        // The expected failoverDeadlineMs after the disconnect, zero when none may be scheduled.
        uint64_t deadline;
    };
    // Failover is scheduled only when it is allowed, the group is joined and it is not leaving:
    // 5000 + 2 * 1000 = 7000. Each of the last three rows breaks one of these conditions. Reason 9
    // has no text and is reported with an empty reason.
    const Case cases[] = {
        {3, true, true, false, "NotAllowed", 5000 + 2000},
        {9, true, true, false, "", 5000 + 2000},
        {0, true, true, false, "NoReason", 5000 + 2000},
        {4, false, true, false, "GeneralDenial", 0},
        {1, true, true, true, "NoLink", 0}, // leaving: no failover
        {2, true, false, false, "Unregistered", 0},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        GroupConnectionState state(host, "G1", &host);
        // Joined without failover, so a deadline found later can only come from the disconnect.
        state.joinedOnRelay(false, 0, 0);
        state.onStreamConnected("relay.example:7443");
        host.take();
        state.onStreamDisconnected("relay.example:7443", c.reason, c.failover, 2, c.joined, c.leaving, 5000);
        const std::string down =
            std::string(
                R"(disconnected {"groupConnectionDetail":{"asFailover":false,"connectionType":2,"id":"G1","peer":"relay.example:7443","reason":")")
            + c.reasonText + "\"}}";
        EXPECT_EQ(host.take(), (Lines{down, "presence", "presenceReset"})) << c.reason;
        EXPECT_EQ(state.failoverDeadlineMs, c.deadline) << c.reason;
        EXPECT_FALSE(state.isConnected());
    }
}

TEST(GroupConnectionState, StreamDownBeforeItWasUpReportsNothing)
{
    RecordingHost host;
    GroupConnectionState state(host, "G1", &host);
    state.joinedOnRelay(false, 0, 0);
    state.onStreamDisconnected("relay.example:7443", 1, false, 0, true, false, 0);
    // The stream never came up, so there is no "disconnected" line, but presence is still
    // refreshed and its timing reset.
    EXPECT_EQ(host.take(), (Lines{"presence", "presenceReset"}));
}

} // namespace GroupConnectionStateTests
