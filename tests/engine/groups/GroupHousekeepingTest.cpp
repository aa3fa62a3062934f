#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/groups/Group.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupHousekeepingTests {

using GroupEngineTesting::StartedEngine;

namespace {

constexpr int64_t baseMs = 5000000;

TEST(GroupHousekeeping, RtcpAliasesExpireAtTheTimeoutOnAudioGroupsOnly)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    nlohmann::json shortTimeout = GroupEngineTesting::recorderGroup("S1");
    shortTimeout["rtpProfile"] = {{"rtcpPresenceTimeoutMs", 1000}};
    struct Case {
        nlohmann::json config;
        int64_t keptAtMs; // age at which the entry is still there
        int64_t removedAtMs; // age at which a pass removes it (0: never)
    };
    const Case cases[] = {
        {GroupEngineTesting::recorderGroup("A1"), 44999, 45000},
        {shortTimeout, 999, 1000},
        {GroupEngineTesting::rawGroup("R1"), 90000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.dump());
        RefPtr<Group> group = t.create(c.config);
        ASSERT_TRUE(group);
        t.onMainQueue([&] {
            RtcpCnameTable& cnames = group->getRtcpCnames();
            cnames.record(7, "alice@site", baseMs);
            cnames.record(9, "bob@site", baseMs + 1);
            cnames.record(11, "carol@site", baseMs); // no processor for this one
            InboundRtpProcessor* processor = group->isAudioGroup() ? group->createInboundRtpProcessor(7) : nullptr;
            if (processor != nullptr)
                processor->setAliasFromCname("alice@site", 10);
            group->performHousekeepingAt(baseMs + c.keptAtMs);
            EXPECT_NE(cnames.find(7), nullptr);
            if (processor != nullptr) {
                EXPECT_EQ(std::string(processor->getAlias(), 16), "alice@site      ");
            }
            if (c.removedAtMs == 0)
                return;
            ASSERT_NE(processor, nullptr);
            group->performHousekeepingAt(baseMs + c.removedAtMs);
            EXPECT_EQ(cnames.find(7), nullptr);
            EXPECT_EQ(cnames.find(11), nullptr);
            EXPECT_NE(cnames.find(9), nullptr); // seen a millisecond later
            EXPECT_EQ(std::string(processor->getAlias(), 16), std::string(16, ' '));
        });
    }
    // An expired CNAME without an inbound processor goes without any other effect.
    t.drain();
    EXPECT_TRUE(t.subscriber.events().empty());
    EXPECT_TRUE(log.logger.texts(ILogger::levelWarning, "Group").empty());
}

TEST(GroupHousekeeping, QuietPresenceNodesAreReportedGoneExceptTheOwnNode)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    RefPtr<Group> group = t.create(GroupEngineTesting::rawGroup("P1", 2));
    ASSERT_TRUE(group);
    t.onMainQueue([&] {
        PresenceNodeTable& nodes = group->getPresenceNodes();
        nodes.set("self", {true, baseMs - 100, R"({"self":true})"});
        nodes.set("n1", {false, baseMs, R"({"n":1})"});
        nodes.set("n2", {false, baseMs - 5, R"({"n":2})"});
        nodes.set("n3", {false, baseMs + 1, R"({"n":3})"});
        group->performHousekeepingAt(baseMs);
        EXPECT_EQ(nodes.size(), 2u);
        EXPECT_NE(nodes.find("self"), nullptr);
        EXPECT_NE(nodes.find("n3"), nullptr);
    });
    t.drain();
    EXPECT_EQ(t.subscriber.events(), (std::vector<std::string>{
                                         R"(onGroupNodeUndiscovered|P1|{"n":1}|)",
                                         R"(onGroupNodeUndiscovered|P1|{"n":2}|)",
                                     }));
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, "Group"),
              (std::vector<std::string>{"node 'n1' has disappeared (diff=0)", "node 'n2' has disappeared (diff=-5)"}));
}

// A peer chooses its node id: the warning shows its beginning and its length.
TEST(GroupHousekeeping, AGoneNodesLongIdIsCutInTheWarning)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    RefPtr<Group> group = t.create(GroupEngineTesting::rawGroup("P1", 2));
    ASSERT_TRUE(group);
    const std::string id(5000, 'n');
    t.onMainQueue([&] {
        group->getPresenceNodes().set(id, {false, baseMs, R"({"n":1})"});
        group->performHousekeepingAt(baseMs);
    });
    t.drain();
    EXPECT_EQ(
        log.logger.texts(kWarning, "Group"),
        std::vector<std::string>{"node '" + std::string(200, 'n') + "... (5000 bytes)' has disappeared (diff=0)"});
}

// A leaving presence group reports every node it knew, its own too, and forgets them; with no
// connection to flush the leave does not wait.
TEST(GroupHousekeeping, LeavingPresenceGroupReportsEveryNodeGone)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    nlohmann::json config = GroupEngineTesting::rawGroup("P1", 2);
    config["appTransport"] = {{"enabled", true}, {"id", "blackhole"}};
    RefPtr<Group> group = t.create(config);
    ASSERT_TRUE(group);
    t.engine->joinGroup("P1");
    t.drain();
    t.onMainQueue([&] {
        // The own node's entry is under the engine's node id (joining recorded it already).
        group->getPresenceNodes().set(t.engine->getIdentity().nodeId, {true, baseMs, R"({"self":true})"});
        group->getPresenceNodes().set("n1", {false, baseMs, R"({"n":1})"});
    });
    t.subscriber.clear();
    t.engine->leaveGroup("P1");
    t.drain();
    EXPECT_EQ(t.subscriber.events(), (std::vector<std::string>{
                                         "onGroupLeft|P1|<null>",
                                         R"(onGroupNodeUndiscovered|P1|{"n":1}|)",
                                         R"(onGroupNodeUndiscovered|P1|{"self":true}|)",
                                         "onGroupDisconnected|P1|",
                                     }));
    t.onMainQueue([&] { EXPECT_TRUE(group->getPresenceNodes().empty()); });
    // A leave that waited for a flush would have given up after its limit and said so.
    for (const std::string& warning : log.logger.texts(ILogger::levelWarning, "Group"))
        EXPECT_EQ(warning.find("leave exceeded wait time"), std::string::npos) << warning;
}

// Stopped processors stay for their lifetime and go at the first pass at or after it.
TEST(GroupHousekeeping, ZombieProcessorsGoOnceTheirLifetimeIsOver)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    RefPtr<Group> group = t.create(GroupEngineTesting::recorderGroup("A1"));
    ASSERT_TRUE(group);
    t.onMainQueue([&] {
        InboundRtpProcessor* processor = group->createInboundRtpProcessor(5);
        ASSERT_NE(processor, nullptr);
        group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
        const int64_t expiry = processor->getZombieExpiryMs();
        ASSERT_EQ(group->zombieInboundCount(), 1u);
        group->performHousekeepingAt(expiry - 1);
        EXPECT_EQ(group->zombieInboundCount(), 1u);
        group->performHousekeepingAt(expiry);
        EXPECT_EQ(group->zombieInboundCount(), 0u);
    });
}

// The engine's pass gives every registered group its step, on the group's own clock.
TEST(GroupHousekeeping, EnginePassRunsEveryGroupsStep)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    std::vector<RefPtr<Group>> groups;
    for (const char* id : {"A1", "A2", "A3"})
        groups.push_back(t.create(GroupEngineTesting::recorderGroup(id)));
    t.onMainQueue([&] {
        const int64_t now = Utils::getMonotonicMs();
        for (size_t i = 0; i < groups.size(); ++i) {
            ASSERT_TRUE(groups[i]);
            // The first two are past the 45 s timeout, the third is fresh.
            groups[i]->getRtcpCnames().record(1, "x", static_cast<uint64_t>(i < 2 ? now - 45000 : now));
        }
    });
    ASSERT_TRUE(t.engine->runHousekeepingPassForTesting());
    t.onMainQueue([&] {
        EXPECT_EQ(groups[0]->getRtcpCnames().size(), 0u);
        EXPECT_EQ(groups[1]->getRtcpCnames().size(), 0u);
        EXPECT_EQ(groups[2]->getRtcpCnames().size(), 1u);
    });
}

} // namespace

} // namespace GroupHousekeepingTests
