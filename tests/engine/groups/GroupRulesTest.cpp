/*
 * Drives receive rules, receive controls and reports of a group through a started engine and
 * compares the outcome as plain text. Rule sets go in as JSON on the engine's main queue, while
 * lookups run on the calling thread with the raw alias, node id and SSRC of a made-up talker.
 * Notifications to the host are collected by the engine's subscriber, so tests drain the engine
 * before they read them. The last test runs lookups and replacements at the same time from two
 * threads.
 */
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/groups/Group.hpp"
#include "engine/groups/RxRuleSet.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupRulesTests {

namespace {

using GroupEngineTesting::StartedEngine;
using Rule = IInboundRtpProcessorHost::RxRule;

constexpr const char* kNode = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

// Holds the three lookup keys in the fixed-size form findRxRule takes. The alias is padded with
// spaces and has no terminating zero, so it must not be used as a C string.
struct Talker {
    char alias[HeaderExtensions::aliasLength];
    unsigned char nodeId[HeaderExtensions::nodeIdLength] = {};
    uint32_t ssrc = 0;
};

Talker talker(const std::string& alias, uint32_t ssrc = 7, const char* node = nullptr)
{
    // The alias has no initializer, so its bytes are indeterminate until the memset below. The
    // padding has to come before the copy, or it would wipe the name: "BOB" ends up as those three
    // letters followed by spaces.
    Talker t;
    std::memset(t.alias, ' ', sizeof t.alias);
    std::memcpy(t.alias, alias.data(), std::min(alias.size(), sizeof t.alias));
    if (node != nullptr)
        Utils::uuidFromString(node, t.nodeId);
    t.ssrc = ssrc;
    return t;
}

// Flattens a rule to left/right/gain plus the mute state, so one string comparison covers all four
// fields and a failure prints them together. A missing rule gives "none", which keeps it distinct
// from a rule with default values, "100/100/0 unmuted".
std::string shown(const std::optional<Rule>& rule)
{
    if (!rule)
        return "none";
    return std::to_string(rule->leftPercent) + "/" + std::to_string(rule->rightPercent) + "/"
           + std::to_string(rule->gainPercent) + (rule->muted ? " muted" : " unmuted");
}

class GroupRulesTest : public ::testing::Test {
protected:
    std::optional<Rule> find(Group& group, const Talker& t) { return group.findRxRule(t.alias, t.nodeId, t.ssrc); }

    // Members are built in this order and destroyed in reverse. The engine takes the directory, so
    // the directory must be declared before it and outlives it.
    ScopedCapturingLogger logger;
    TemporaryDirectory dir;
    StartedEngine started{dir};
};

TEST_F(GroupRulesTest, RulesAreFoundByAliasThenNodeIdThenSsrc)
{
    RefPtr<Group> group = started.create(GroupEngineTesting::recorderGroup("G1"));
    struct Row {
        const char* rules;
        Talker who;
        const char* expected;
    };
    // Kept in a named string because the row below stores only its c_str() pointer, which has to
    // stay valid until the loop ends.
    const std::string nodeRules = std::string(R"({"rxAudio":[{"nodeId":")") + kNode + R"(","leftPerc":5}]})";
    // Fields left out of an element show up as 100/100/0 unmuted, so leftPerc 5 alone gives
    // 5/100/0. An alias must match in full: a rule for BOB does not apply to BOBBY.
    const std::vector<Row> rows = {
        {R"({"rxAudio":[{"alias":"BOB","gainPerc":20}]})", talker("BOB"), "100/100/20 unmuted"},
        {R"({"rxAudio":[{"alias":"BOB","gainPerc":20}]})", talker("BOBBY"), "none"},
        // Filed under the alias only: the SSRC alone does not match.
        {R"({"rxAudio":[{"alias":"ANN","ssrc":9,"muted":true}]})", talker("ANN", 1), "100/100/0 muted"},
        {R"({"rxAudio":[{"alias":"ANN","ssrc":9,"muted":true}]})", talker("X", 9), "none"},
        // An unreadable node id without an alias drops the element, SSRC and all.
        {R"({"rxAudio":[{"nodeId":"not-a-uuid","ssrc":9}]})", talker("X", 9), "none"},
        {nodeRules.c_str(), talker("X", 3, kNode), "5/100/0 unmuted"},
        {R"({"rxAudio":[{"ssrc":9,"rightPerc":0},{"alias":"A","leftPerc":1}]})", talker("X", 9), "100/0/0 unmuted"},
        // The alias takes the first 16 characters.
        {R"({"rxAudio":[{"alias":"ABCDEFGHIJKLMNOPQRS"}]})", talker("ABCDEFGHIJKLMNOP"), "100/100/0 unmuted"},
        {"not json", talker("BOB"), "none"},
        {R"({"rxAudio":[{"alias":"BOB","gainPerc":"loud"}]})", talker("BOB"), "none"},
        {R"({"rxAudio":[{"alias":"BOB","ssrc":-1}]})", talker("BOB"), "none"},
        {R"([1,2])", talker("BOB"), "none"},
    };
    for (const Row& row : rows) {
        // A set is replaced whole: the rules of the row before never linger.
        started.onMainQueue([&] {
            // This muted BOB rule is bait. If unusable input such as "not json" left the old set
            // in place, the lookup would show "100/100/0 muted" instead of "none". setRules is
            // expected to return true even for such input.
            EXPECT_TRUE(group->setRules(R"({"rxAudio":[{"alias":"BOB","muted":true}]})"));
            EXPECT_TRUE(group->setRules(row.rules));
        });
        EXPECT_EQ(shown(find(*group, row.who)), row.expected) << row.rules;
    }
}

TEST_F(GroupRulesTest, MuteAndHalfDuplexTransmissionMuteEveryRule)
{
    RefPtr<Group> group = started.create(GroupEngineTesting::recorderGroup("G1"));
    started.onMainQueue([&] { group->setRules(R"({"rxAudio":[{"alias":"BOB","gainPerc":20}]})"); });
    // The mute is laid over the stored rule at lookup: the gain of 20 stays visible, and the rule
    // reads unmuted again once the transmission ends, without setting the rules anew.
    group->setOwnTransmissionActive(true);
    EXPECT_EQ(shown(find(*group, talker("BOB"))), "100/100/20 muted");
    group->setOwnTransmissionActive(false);
    EXPECT_EQ(shown(find(*group, talker("BOB"))), "100/100/20 unmuted");

    started.onMainQueue([&] { EXPECT_TRUE(group->muteRx()); });
    EXPECT_EQ(shown(find(*group, talker("BOB"))), "100/100/20 muted");
    EXPECT_TRUE(group->isRxMuted());
    EXPECT_TRUE(group->isOutputMuted());
    started.onMainQueue([&] {
        EXPECT_TRUE(group->unmuteRx());
        EXPECT_TRUE(group->setRxVolume(30, 40));
        EXPECT_TRUE(group->setRxTag(77));
    });
    started.drain();
    EXPECT_FALSE(group->isOutputMuted());
    EXPECT_EQ(group->outputLevelLeft(), 30);
    EXPECT_EQ(group->outputLevelRight(), 40);
    EXPECT_EQ(group->getRxTag(), 77);
    // The list is exact, so it also shows that neither the transmission changes nor setRxTag
    // produce an event here.
    EXPECT_EQ(started.subscriber.events(), (std::vector<std::string>{"onGroupRxMuted|G1|", "onGroupRxUnmuted|G1|",
                                                                     "onGroupRxVolumeChanged|G1|30,40|"}));
}

TEST_F(GroupRulesTest, ReceiveControlsRefuseGroupsWithoutAudio)
{
    RefPtr<Group> presence = started.create(GroupEngineTesting::rawGroup("P1", Group::typePresence));
    started.onMainQueue([&] {
        EXPECT_FALSE(presence->muteRx());
        EXPECT_FALSE(presence->unmuteRx());
        EXPECT_FALSE(presence->setRxVolume(1, 2));
        EXPECT_FALSE(presence->setRxTag(3));
    });
    started.drain();
    EXPECT_TRUE(started.subscriber.events().empty());
    // One warning per refused call, in call order; the empty event list above shows that the host
    // hears nothing of the refusals.
    EXPECT_EQ(logger.logger.texts(ILogger::levelWarning, "Group"),
              (std::vector<std::string>{
                  "failed to mute rx - not an audio group", "failed to unmute rx - not an audio group",
                  "failed to set rx volume - not an audio group", "failed to set rx tag - not an audio group"}));
}

TEST_F(GroupRulesTest, ReportsCarryTheGroupIdAndATimelineReportFailsWithoutRecording)
{
    RefPtr<Group> group = started.create(GroupEngineTesting::recorderGroup("G1"));
    started.onMainQueue([&] {
        group->requestHealthReport();
        group->requestStatsReport();
        group->requestTimelineReport("{}");
    });
    started.drain();
    const std::vector<std::string> events = started.subscriber.events();
    // Must be an ASSERT, since the lines below index three elements and would read past the end of
    // a shorter list.
    ASSERT_EQ(events.size(), 3u);
    // rfind with position 0 can match only at the start, which makes it a prefix test; the JSON
    // after the prefix is checked by a single fragment.
    EXPECT_EQ(events[0].rfind("onGroupHealthReport|G1|", 0), 0u) << events[0];
    EXPECT_NE(events[0].find(R"("id":"G1")"), std::string::npos) << events[0];
    EXPECT_EQ(events[1].rfind("onGroupStatsReport|G1|", 0), 0u) << events[1];
    EXPECT_NE(events[1].find(R"("rxTraffic")"), std::string::npos) << events[1];
    EXPECT_EQ(events[2], "onGroupTimelineReportFailed|G1|");
}

// A speaker's thread looks talkers up while the host replaces the rules over and over: each
// lookup sees one whole set or the other (ThreadSanitizer checks the rest).
TEST_F(GroupRulesTest, LookupsDuringRuleChangesSeeWholeSets)
{
    RefPtr<Group> group = started.create(GroupEngineTesting::recorderGroup("G1"));
    std::atomic<bool> done{false};
    // The poller only counts mismatches, and the test thread checks the total once after the join.
    std::atomic<int> bad{0};
    std::thread poller([&] {
        const Talker bob = talker("BOB", 5);
        while (!done.load()) {
            const std::string seen = shown(group->findRxRule(bob.alias, bob.nodeId, bob.ssrc));
            // "none" is valid before the first set arrives and whenever "{}" is in force. A blend
            // of two sets, such as 1/2/20, would be counted as bad.
            if (seen != "none" && seen != "100/100/20 unmuted" && seen != "1/2/3 unmuted")
                ++bad;
        }
    });
    started.onMainQueue([&] {
        for (int i = 0; i < 1000; ++i) {
            // Three sets take turns: i = 0 matches by alias, i = 1 holds no BOB and so falls
            // through to SSRC 5, and i = 2 clears everything.
            group->setRules(i % 3 == 0 ? R"({"rxAudio":[{"alias":"BOB","gainPerc":20}]})"
                            : i % 3 == 1
                                ? R"({"rxAudio":[{"ssrc":5,"leftPerc":1,"rightPerc":2,"gainPerc":3},{"alias":"X"}]})"
                                : "{}");
        }
    });
    // The flag must be set before the join, or the poller would loop forever. The join in turn
    // must come before the locals it captured by reference go out of scope.
    done = true;
    poller.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace

} // namespace GroupRulesTests
