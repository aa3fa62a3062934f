// The node's own announcements on a presence group: their schedule (random parts fixed), what
// they carry, the items that describe the node's audio groups, and a flood of requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/engine/groups/LoopbackWire.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupPresenceTests {

using GroupEngineTesting::StartedEngine;

namespace {

constexpr int wirePort = 7302;

// A presence group sending to 127.0.0.1:wirePort.
nlohmann::json presenceGroup(const std::string& id, const nlohmann::json& presence = nlohmann::json::object())
{
    nlohmann::json group = GroupEngineTesting::rawGroup(id, 2);
    group["rx"] = {{"address", "127.0.0.1"}, {"port", 7301}};
    group["tx"] = {{"address", "127.0.0.1"}, {"port", wirePort}};
    group["presence"] = presence;
    return group;
}

// The descriptors the group sends, each a JSON text and a zero byte.
class Wire : public LoopbackWire {
public:
    Wire() : LoopbackWire(wirePort) {}
    // The next descriptor; null after the time limit.
    nlohmann::json next()
    {
        const std::vector<uint8_t> bytes = LoopbackWire::next();
        if (bytes.empty())
            return nlohmann::json();
        EXPECT_EQ(bytes.back(), '\0');
        return nlohmann::json::parse(std::string(bytes.begin(), bytes.end() - 1), nullptr, false);
    }
};

// A started engine with one presence group, joined and connected, on a clock and random source
// of the test's (the clock starts at the engine's, so the housekeeping schedule compares).
struct PresenceFixture {
    explicit PresenceFixture(const TemporaryDirectory& dir, const nlohmann::json& presence = nlohmann::json::object())
        : t(dir)
    {
        clock = Utils::getMonotonicMs();
        group = t.create(presenceGroup("P1", presence));
        t.onMainQueue([&] {
            group->setClockForTesting(&clock);
            group->setPresenceRandomForTesting([this] { return random; });
        });
        t.engine->joinGroup("P1");
        EXPECT_TRUE(eventually([&] {
            t.drain();
            return !eventsNamed("onGroupConnected").empty();
        }));
    }
    std::vector<std::string> eventsNamed(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : t.subscriber.events())
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }
    void housekeep()
    {
        t.onMainQueue([&] { group->performHousekeepingAt(clock); });
    }
    int64_t nextDue()
    {
        int64_t due = 0;
        t.onMainQueue([&] { due = group->getNextPresenceDueMs(); });
        return due;
    }
    // Other nodes' descriptors arriving on the group, one per node id, in one task.
    void hear(const std::vector<std::string>& nodeIds, bool announceOnReceive, uint32_t nextUpdateAfter = 60)
    {
        const uint32_t ts = static_cast<uint32_t>(Utils::getEpochMs() / 1000);
        t.onMainQueue([&] {
            for (const std::string& nodeId : nodeIds) {
                const std::string text = nlohmann::json{
                    {"ts", ts},
                    {"nextUpdate", ts + nextUpdateAfter},
                    {"identity", {{"nodeId", nodeId}}},
                    {"announceOnReceive",
                     announceOnReceive}}.dump();
                RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(
                    t.engine->allocatePacketBuffer(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1));
                group->processInboundPacket(0, buffer.get());
            }
        });
    }
    // Datagrams the group has sent (every one an announcement).
    uint64_t sent()
    {
        uint64_t packets = 0;
        t.onMainQueue([&] { packets = group->getTxTraffic().packets; });
        return packets;
    }

    // Declared first, so that the group's clock and random source outlive the engine and the tasks
    // it still runs while the fixture goes away.
    ManualClock clock{0};
    uint64_t random = 0;
    StartedEngine t;
    RefPtr<Group> group;
};

std::string nodeText(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-0000-4000-8000-000000000000}", n);
    return text;
}

} // namespace

// The schedule: the connection announces at once (asking the others to answer), the period and
// its margin give nextUpdate, housekeeping sends when due, and the leave says the node is going.
TEST(GroupPresence, ScheduleAndContentOfAnnouncements)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Wire wire;
        PresenceFixture p(dir);
        const nlohmann::json first = wire.next();
        ASSERT_TRUE(first.is_object());
        EXPECT_EQ(first["nextUpdate"].get<uint32_t>() - first["ts"].get<uint32_t>(), 48u) << first.dump();
        EXPECT_EQ(first["announceOnReceive"], true);
        EXPECT_FALSE(first.contains("self"));
        // The own node is among the group's nodes, marked.
        const std::vector<std::string> discovered = p.eventsNamed("onGroupNodeDiscovered|P1|");
        ASSERT_EQ(discovered.size(), 1u);
        EXPECT_NE(discovered[0].find("\"self\":true"), std::string::npos) << discovered[0];

        // The group's own item changes as it connects: that goes out early, but not within five
        // seconds of the last announcement.
        const int64_t firstAt = p.clock;
        ASSERT_EQ(p.sent(), 1u);
        for (int step = 0; step < 40 && p.sent() == 1; ++step) {
            p.clock += 1000;
            p.housekeep();
        }
        const nlohmann::json second = wire.next();
        ASSERT_FALSE(second.is_null());
        EXPECT_GE(p.clock - firstAt, 5000);
        EXPECT_EQ(second["announceOnReceive"], false);
        EXPECT_EQ(p.nextDue(), p.clock + 30000);
        p.clock += 29999;
        p.housekeep();
        EXPECT_EQ(p.sent(), 2u);
        p.clock += 1;
        p.housekeep();
        EXPECT_EQ(p.sent(), 3u);

        // 120 known nodes (the own one among them) widen the period by two seconds.
        std::vector<std::string> nodes;
        for (int n = 0; n < 119; ++n)
            nodes.push_back(nodeText(n));
        p.hear(nodes, false);
        p.random = 999;
        p.clock += 30000;
        p.housekeep();
        EXPECT_EQ(p.sent(), 4u);
        EXPECT_EQ(p.nextDue() - p.clock, 32999);

        p.t.engine->leaveGroup("P1");
        p.t.drain();
        EXPECT_EQ(p.sent(), 5u);
        nlohmann::json last;
        for (int n = 3; n <= 5; ++n) // the third, fourth and the leaving one
            last = wire.next();
        EXPECT_EQ(last["nextUpdate"], 0) << last.dump();
    });
}

// A listen-only group never announces, not even when it leaves.
TEST(GroupPresence, ListenOnlySendsNothing)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        PresenceFixture p(dir, {{"listenOnly", true}});
        p.clock += 60000;
        p.housekeep();
        p.t.engine->leaveGroup("P1");
        p.t.drain();
        EXPECT_EQ(p.sent(), 0u);
    });
}

// An audio group's state reaches the presence group's descriptor as an item, and its deletion
// takes the item out.
TEST(GroupPresence, AudioGroupItems)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        PresenceFixture p(dir);
        nlohmann::json audio = GroupEngineTesting::recorderGroup("G1");
        audio["rx"] = {{"address", "127.0.0.1"}, {"port", 7303}};
        audio["tx"] = {{"address", "127.0.0.1"}, {"port", 7304}};
        audio["alias"] = "ALPHA";
        audio["txAudio"] = {{"encoder", 1}};
        p.t.create(audio);
        // G1's item in the descriptor as the own node's entry holds it; null when there is none.
        const auto itemOfG1 = [&] {
            p.t.drain();
            nlohmann::json found;
            p.t.onMainQueue([&] {
                const PresenceNodeTable::Node* own = p.group->getPresenceNodes().find(p.t.engine->getIdentity().nodeId);
                ASSERT_NE(own, nullptr);
                const nlohmann::json descriptor = nlohmann::json::parse(own->presenceJson);
                for (const nlohmann::json& item : descriptor["groupAliases"])
                    if (item["groupId"] == "G1")
                        found = item;
            });
            return found;
        };
        p.t.engine->joinGroup("G1");
        const nlohmann::json connected = {{"alias", "ALPHA"}, {"groupId", "G1"}, {"status", 3}};
        ASSERT_TRUE(eventually([&] { return itemOfG1() == connected; })) << itemOfG1().dump();
        p.t.engine->muteGroupTx("G1");
        EXPECT_EQ(itemOfG1(), (nlohmann::json{{"alias", "ALPHA"}, {"groupId", "G1"}, {"status", 7}}));
        p.t.engine->deleteGroup("G1");
        EXPECT_TRUE(itemOfG1().is_null());
    });
}

// A node that keeps asking for announcements gets one every five seconds (minIntervalSecs), no
// more often and no less: a request inside the distance is served at its end.
TEST(GroupPresence, RepeatedRequestsKeepTheMinimumDistance)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        PresenceFixture p(dir);
        const uint64_t before = p.sent(); // the one at connection
        for (int step = 0; step < 600; ++step) { // a minute
            p.clock += 100;
            p.hear({nodeText(1)}, true);
            p.housekeep();
        }
        const uint64_t announcements = p.sent() - before;
        EXPECT_GE(announcements, 11u);
        EXPECT_LE(announcements, 12u);
    });
}

// 100,000 descriptors of ever new nodes (and known ones again), each asking for announcements:
// the table stays at its cap with the own node in it, and the announcements stay few.
TEST(GroupPresence, FloodOfNodesIsBounded)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        PresenceFixture p(dir);
        const uint64_t before = p.sent();
        std::vector<std::string> batch;
        for (int n = 0; n < 100000; ++n) {
            batch.push_back(nodeText(n % 3000 == 0 ? n : n % 3000));
            if (batch.size() == 100) {
                p.hear(batch, true, 3600);
                batch.clear();
                p.clock += 50; // 50 s in all
                p.housekeep();
            }
        }
        EXPECT_LE(p.sent() - before, 50u / 5 + 1);
        p.t.onMainQueue([&] {
            EXPECT_EQ(p.group->getPresenceNodes().size(), Group::maxPresenceNodes);
            EXPECT_NE(p.group->getPresenceNodes().find(p.t.engine->getIdentity().nodeId), nullptr);
        });
    });
}

} // namespace GroupPresenceTests
