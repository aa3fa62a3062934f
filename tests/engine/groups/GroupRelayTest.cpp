#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioInput.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/OpenDescriptors.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupRelayTests {

using GroupEngineTesting::StartedEngine;

namespace {

using Lines = std::vector<std::string>;

// Lines of this level and tag whose text contains part (the group's lines begin with its address).
int countContaining(CapturingLogger& logger, int level, const std::string& tag, const std::string& part)
{
    int count = 0;
    for (const std::string& text : logger.texts(level, tag))
        count += text.find(part) != std::string::npos;
    return count;
}

// The calls the engine makes on its links, by link host, shared with the test.
class LinkJournal {
public:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    Lines take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        Lines out;
        out.swap(lines);
        return out;
    }

private:
    std::mutex mutex;
    Lines lines;
};

// A relay link that connects nowhere: the test plays its thread, reporting streams up and down
// and delivering datagrams. Links are equal when their clusters' first servers are.
class FakeRelayLink : public IRelayLink {
public:
    struct Registration {
        IStreamNotifications* notifications = nullptr;
        std::string identifier, groupId, rxAddress, txAddress;
        int32_t rxPort = 0, txPort = 0;
        bool active = false;
        uint32_t securityLevel = 0;
        uint16_t token = 0;
    };

    FakeRelayLink(std::string host, LinkJournal& journal) : host(std::move(host)), journal(journal) {}
    ~FakeRelayLink() override { journal.add("destroy " + host); }

    bool isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const override
    {
        return hostOf(cluster) == host;
    }
    void start() override { journal.add("start " + host); }
    void stop() override { journal.add("stop " + host); }
    void networkConnected(bool up) override { journal.add((up ? "up " : "down ") + host); }
    void performHouseKeeping() override { journal.add("housekeep " + host); }
    void sendRoundtripRequest() override { journal.add("roundtrip " + host); }
    bool isOutboundQueueEmpty() const override { return outboundEmpty.load(); }
    std::string serverAddressText() const override { return host + ":7443"; }
    // Whether what the groups sent so far has left, as the test says.
    std::shared_ptr<RelayOutboundMark> markOutbound() override
    {
        auto mark = std::make_shared<RelayOutboundMark>();
        mark->placed = true;
        return mark;
    }
    bool hasSent(const RelayOutboundMark&) const override { return sentAll.load(); }

    uint16_t registerStream(IStreamNotifications* notifications, const std::string& identifier,
                            const std::string& groupId, const std::string& rxAddress, int32_t rxPort,
                            const std::string& txAddress, int32_t txPort, bool active, uint32_t securityLevel) override
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (refuseRegistrations.load()) {
            journal.add("refuse " + groupId);
            return 0;
        }
        const uint16_t token = ++lastToken;
        streams.push_back(Registration{notifications, identifier, groupId, rxAddress, txAddress, rxPort, txPort, active,
                                       securityLevel, token});
        journal.add("register " + groupId + " " + std::to_string(token));
        return token;
    }
    // Reports the stream gone before it forgets it, as a link tearing it down would; the lock
    // keeps any report running on another thread apart from the unregistration.
    void unregisterStream(uint16_t token) override
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        journal.add("unregister " + std::to_string(token));
        if (reportOnUnregister) {
            if (const Registration* stream = find(token))
                stream->notifications->onStreamDisconnected(this, token, IStreamNotifications::reasonUnregistered);
        }
        streams.erase(std::remove_if(streams.begin(), streams.end(),
                                     [&](const Registration& stream) { return stream.token == token; }),
                      streams.end());
    }
    // Keeps a copy of each datagram sent on a stream.
    void sendStreamBlob(uint16_t token, ReferencedBuffer* buffer, bool isRtp) override
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        sent.push_back(
            SentDatagram{token, isRtp, std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size())});
    }
    struct SentDatagram {
        uint16_t token;
        bool isRtp;
        std::vector<uint8_t> bytes;
    };
    std::vector<SentDatagram> sent;

    // The test as the link's thread, for the stream of a group; false when it has none.
    bool streamUp(const std::string& groupId)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        const Registration* stream = findGroup(groupId);
        if (stream == nullptr)
            return false;
        stream->notifications->onStreamConnected(this, stream->token);
        return true;
    }
    bool streamDown(const std::string& groupId, int reason)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        const Registration* stream = findGroup(groupId);
        if (stream == nullptr)
            return false;
        stream->notifications->onStreamDisconnected(this, stream->token, reason);
        return true;
    }
    bool deliver(const std::string& groupId, const std::vector<unsigned char>& datagram)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        const Registration* stream = findGroup(groupId);
        if (stream == nullptr)
            return false;
        stream->notifications->allocateStreamBuffer(this, stream->token, datagram.data(), datagram.size());
        return true;
    }
    std::vector<Registration> registrations()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return streams;
    }

    static std::string hostOf(const ConfigurationObjects::QuaystoneCluster& cluster)
    {
        return cluster.quaystones.empty() ? std::string() : cluster.quaystones[0].host.address;
    }

    std::atomic<bool> outboundEmpty{true};
    std::atomic<bool> sentAll{true};
    std::atomic<bool> reportOnUnregister{false};
    std::atomic<bool> refuseRegistrations{false}; // registerStream issues no token

private:
    const Registration* find(uint16_t token) const
    {
        for (const Registration& stream : streams) {
            if (stream.token == token)
                return &stream;
        }
        return nullptr;
    }
    const Registration* findGroup(const std::string& groupId) const
    {
        for (const Registration& stream : streams) {
            if (stream.groupId == groupId)
                return &stream;
        }
        return nullptr;
    }

    const std::string host;
    LinkJournal& journal;
    std::recursive_mutex mutex;
    std::vector<Registration> streams;
    uint16_t lastToken = 0;
};

// Makes fake links (none for hosts listed in refused) and keeps track of the live ones.
class FakeRelayLinkFactory : public IRelayLinkFactory {
public:
    explicit FakeRelayLinkFactory(LinkJournal& journal, std::shared_ptr<std::vector<FakeRelayLink*>> live)
        : journal(journal), live(std::move(live))
    {
    }
    std::unique_ptr<IRelayLink> createLink(const ConfigurationObjects::QuaystoneCluster& cluster,
                                           const RelayLinkSettings& settings) override
    {
        const std::string host = FakeRelayLink::hostOf(cluster);
        journal.add("create " + host + " for " + settings.nodeId);
        lastSettings = settings;
        if (host == "refused.test")
            return nullptr;
        auto link = std::make_unique<FakeRelayLink>(host, journal);
        live->push_back(link.get());
        return link;
    }

    RelayLinkSettings lastSettings;

private:
    LinkJournal& journal;
    std::shared_ptr<std::vector<FakeRelayLink*>> live;
};

nlohmann::json relayGroup(const std::string& id, const std::string& relayHost = "relay.test")
{
    nlohmann::json group = GroupEngineTesting::rawGroup(id);
    group["rx"] = {{"address", "239.7.7.8"}, {"port", 7100}};
    group["tx"] = {{"address", "239.7.7.9"}, {"port", 7200}};
    group["securityLevel"] = 2;
    group["quaystones"] = {{{"host", {{"address", relayHost}, {"port", 7443}}}}};
    return group;
}

// An engine whose relay links are fakes; the clock its housekeeping and idle expiry read is
// the test's.
class RelayEngine {
public:
    explicit RelayEngine(const TemporaryDirectory& dir)
        : clockMs(std::make_shared<ManualClock>(1000000)), links(std::make_shared<std::vector<FakeRelayLink*>>()),
          started(dir, nlohmann::json::object(),
                  [clock = clockMs](Engine& engine) { engine.setMonotonicClockForTesting(clock.get()); })
    {
        auto made = std::make_unique<FakeRelayLinkFactory>(journal, links);
        factory = made.get();
        started.onMainQueue([&] { started.engine->setRelayLinkFactoryForTesting(std::move(made)); });
    }

    Engine& engine() { return *started.engine; }
    // A relay group created and joined; the link calls and events so far are taken. Null (and a
    // failure) when it could not be created.
    RefPtr<Group> createJoined(const nlohmann::json& config)
    {
        RefPtr<Group> group = started.create(config);
        if (!group) {
            ADD_FAILURE() << "group " << config.value("id", std::string()) << " not created";
            return group;
        }
        engine().joinGroup(group->getId().c_str());
        started.drain();
        journal.take();
        takeNames();
        return group;
    }
    // The n-th link made (still alive: the test stops using it once its deletion is expected).
    FakeRelayLink& link(size_t n) { return *links->at(n); }
    RelayLinkList::Counters counters(size_t n)
    {
        RelayLinkList::Counters out;
        started.onMainQueue([&] {
            const RelayLinkList::Counters* counters = engine().getRelayLinks().counters(links->at(n));
            EXPECT_NE(counters, nullptr);
            if (counters != nullptr)
                out = *counters;
        });
        return out;
    }
    size_t linkCount()
    {
        size_t count = 0;
        started.onMainQueue([&] { count = engine().getRelayLinks().size(); });
        return count;
    }
    std::string lastEvent()
    {
        const Lines events = started.subscriber.events();
        return events.empty() ? std::string() : events.back();
    }
    // Events so far as "name|id", then cleared.
    Lines takeNames()
    {
        Lines out;
        for (const std::string& line : started.subscriber.events())
            out.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
        started.subscriber.clear();
        return out;
    }
    // The connection detail of the last event with this name.
    nlohmann::json detailOf(const std::string& name)
    {
        const Lines events = started.subscriber.events();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->rfind(name + "|", 0) == 0) {
                const std::string extra = it->substr(it->find('|', name.size() + 1) + 1);
                return nlohmann::json::parse(extra).at("groupConnectionDetail");
            }
        }
        ADD_FAILURE() << "no " << name;
        return nlohmann::json();
    }
    uint64_t failoverDeadline(const RefPtr<Group>& group)
    {
        uint64_t deadline = 0;
        started.onMainQueue([&] { deadline = group->getConnectionState().failoverDeadlineMs; });
        return deadline;
    }

    std::shared_ptr<ManualClock> clockMs;
    LinkJournal journal;
    FakeRelayLinkFactory* factory = nullptr; // the engine's
    std::shared_ptr<std::vector<FakeRelayLink*>> links;
    StartedEngine started;
};

} // namespace

TEST(RelayGroups, EqualClustersShareOneLinkUntilTheLastGroupIsDeleted)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    std::string nodeId;
    t.started.onMainQueue([&] { nodeId = t.engine().getIdentity().nodeId; });

    ASSERT_TRUE(t.started.create(relayGroup("R1")));
    ASSERT_TRUE(t.started.create(relayGroup("R2")));
    ASSERT_TRUE(t.started.create(relayGroup("O1", "other.test")));
    // Made once per cluster, never started before a join.
    EXPECT_EQ(t.journal.take(), (Lines{"create relay.test for " + nodeId, "create other.test for " + nodeId}));
    EXPECT_EQ(t.linkCount(), 2u);
    EXPECT_EQ(t.counters(0).useCount, 2);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "Engine", "createGroup/incrementing use count for unicast leaf"),
              1);
    // A link is built with the engine as its owner and the policy's settings, and sees the host's
    // network notices through the engine.
    const RelayLinkSettings& settings = t.factory->lastSettings;
    EXPECT_EQ(settings.owner, static_cast<ILeafNotifications*>(&t.engine()));
    EXPECT_EQ(settings.addressResolutionPolicy, 64);
    EXPECT_EQ(settings.udpStreaming.keepaliveIntervalSecs, 15);
    // Without any notice the network counts as online.
    ASSERT_TRUE(settings.networkAvailable);
    EXPECT_TRUE(settings.networkAvailable());
    t.engine().platformNotifyChanges(R"(["OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE"])");
    t.started.drain();
    EXPECT_FALSE(settings.networkAvailable());
    t.engine().platformNotifyChanges(R"(["OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])");
    t.started.drain();
    EXPECT_TRUE(settings.networkAvailable());
    t.journal.take();

    t.engine().deleteGroup("R1");
    t.started.drain();
    EXPECT_TRUE(t.journal.take().empty());
    EXPECT_EQ(t.counters(0).useCount, 1);

    t.engine().deleteGroup("R2");
    t.started.drain();
    // The rest of a link's stop runs off the main queue, the link kept alive until it has.
    t.engine().drainCloses();
    EXPECT_EQ(t.journal.take(), (Lines{"stop relay.test", "destroy relay.test"}));
    EXPECT_EQ(t.linkCount(), 1u);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "Engine", "deleteGroup/deleting unicast leaf"), 1);
}

TEST(RelayGroups, CreationFailsWithoutTraceWhenNoLinkCanBeMade)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    {
        // The engine's own factory makes no link for a member it cannot use: here one without host.
        StartedEngine plain(dir);
        plain.engine->createGroup(relayGroup("R1", "tcp://").dump().c_str());
        plain.drain();
        const Lines events = plain.subscriber.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), R"(onGroupCreateFailed|R1|{"groupCreationDetail":{"id":"R1","status":0}})");
        plain.onMainQueue([&] {
            EXPECT_EQ(plain.engine->getGroup("R1"), nullptr);
            EXPECT_TRUE(plain.engine->getRelayLinks().empty());
        });
    }
    EXPECT_EQ(log.logger.count(ILogger::levelError, "Engine",
                               "createGroup/failed configuration: no relay link can be made for the group's relay "
                               "servers"),
              1);

    // A factory refusing one cluster: nothing counted for it, and the next group still gets its link.
    RelayEngine t(dir);
    t.engine().createGroup(relayGroup("R1", "refused.test").dump().c_str());
    t.started.drain();
    EXPECT_EQ(t.lastEvent(), R"(onGroupCreateFailed|R1|{"groupCreationDetail":{"id":"R1","status":0}})");
    EXPECT_EQ(t.linkCount(), 0u);
    ASSERT_TRUE(t.started.create(relayGroup("R1")));
    EXPECT_EQ(t.linkCount(), 1u);
    EXPECT_EQ(t.counters(0).useCount, 1);
}

TEST(RelayGroups, JoinsRegisterStreamsAndTheLastLeaveLetsTheLinkIdle)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    t.engine().setMissionId("{11111111-2222-3333-4444-555555555555}");
    RefPtr<Group> r1 = t.started.create(relayGroup("R1"));
    RefPtr<Group> r2 = t.started.create(relayGroup("R2"));
    ASSERT_TRUE(r1 && r2);
    t.journal.take();

    t.engine().joinGroup("R1");
    t.engine().joinGroup("R2");
    t.started.drain();
    EXPECT_EQ(t.journal.take(), (Lines{"start relay.test", "register R1 1", "register R2 2"}));
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupJoined|R1", "onGroupJoined|R2"}));
    EXPECT_EQ(t.counters(0).joinedCount, 2);
    const auto registrations = t.link(0).registrations();
    ASSERT_EQ(registrations.size(), 2u);
    const FakeRelayLink::Registration& stream = registrations[0];
    EXPECT_EQ(stream.notifications, static_cast<IStreamNotifications*>(r1.get()));
    EXPECT_EQ(stream.identifier, "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(stream.groupId, "R1");
    EXPECT_EQ(stream.rxAddress, "239.7.7.8");
    EXPECT_EQ(stream.rxPort, 7100);
    EXPECT_EQ(stream.txAddress, "239.7.7.9");
    EXPECT_EQ(stream.txPort, 7200);
    EXPECT_TRUE(stream.active);
    EXPECT_EQ(stream.securityLevel, 2u);

    // A pass while the link is in use keeps it alive; the first one also asks for a round trip.
    ASSERT_TRUE(t.engine().runHousekeepingPassForTesting());
    EXPECT_EQ(t.journal.take(), (Lines{"housekeep relay.test", "roundtrip relay.test"}));

    t.engine().leaveGroup("R1");
    t.started.drain();
    EXPECT_EQ(t.journal.take(), (Lines{"unregister 1"}));
    EXPECT_EQ(t.counters(0).idleExpiryMs, 0u);
    t.clockMs->store(2000000);
    t.engine().leaveGroup("R2");
    t.started.drain();
    EXPECT_EQ(t.journal.take(), (Lines{"unregister 2"}));
    EXPECT_EQ(t.counters(0).joinedCount, 0);
    EXPECT_EQ(t.counters(0).idleExpiryMs, 2005000u);
    EXPECT_TRUE(t.link(0).registrations().empty());

    // Within the delay a pass leaves the idle link alone, and a join clears the expiry.
    t.clockMs->store(2004999);
    ASSERT_TRUE(t.engine().runHousekeepingPassForTesting());
    EXPECT_TRUE(t.journal.take().empty());
    t.engine().joinGroup("R1");
    t.started.drain();
    EXPECT_EQ(t.journal.take(), (Lines{"start relay.test", "register R1 3"}));
    EXPECT_EQ(t.counters(0).idleExpiryMs, 0u);

    // Past the delay the housekeeper stops it; it stays listed for the next join.
    t.engine().leaveGroup("R1");
    t.started.drain();
    t.journal.take();
    t.clockMs->store(2010000);
    ASSERT_TRUE(t.engine().runHousekeepingPassForTesting());
    EXPECT_EQ(t.journal.take(), (Lines{"stop relay.test"}));
    EXPECT_EQ(t.counters(0).idleExpiryMs, 0u);
    EXPECT_EQ(t.linkCount(), 1u);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "Engine", "housekeeper stopping unicast link"), 1);

    // The host's network notices reach the links.
    t.engine().platformNotifyChanges(R"(["OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])");
    t.started.drain();
    const Lines network = t.journal.take();
    EXPECT_NE(std::find(network.begin(), network.end(), "up relay.test"), network.end());
}

TEST(RelayGroups, StreamEventsReportTheRelayConnection)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    RefPtr<Group> group = t.createJoined(relayGroup("R1"));
    ASSERT_TRUE(group);

    ASSERT_TRUE(t.link(0).streamUp("R1"));
    t.started.drain();
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupConnected|R1"}));
    t.started.onMainQueue([&] { EXPECT_TRUE(group->isConnected()); });

    struct Case {
        int reason;
        const char* name;
    };
    const Case cases[] = {{0, "NoReason"},   {1, "NoLink"},        {2, "Unregistered"},
                          {3, "NotAllowed"}, {4, "GeneralDenial"}, {9, ""}};
    for (const Case& c : cases) {
        ASSERT_TRUE(t.link(0).streamDown("R1", c.reason));
        t.started.drain();
        const nlohmann::json down = t.detailOf("onGroupDisconnected");
        EXPECT_EQ(down, (nlohmann::json{{"asFailover", false},
                                        {"connectionType", 2},
                                        {"id", "R1"},
                                        {"peer", "relay.test:7443"},
                                        {"reason", c.name}}))
            << c.reason;
        t.started.onMainQueue([&] { EXPECT_FALSE(group->isConnected()); });
        t.started.subscriber.clear();

        ASSERT_TRUE(t.link(0).streamUp("R1"));
        t.started.drain();
        EXPECT_EQ(t.detailOf("onGroupConnected"), (nlohmann::json{{"asFailover", false},
                                                                  {"connectionType", 2},
                                                                  {"id", "R1"},
                                                                  {"peer", "relay.test:7443"},
                                                                  {"reason", ""}}));
        t.started.subscriber.clear();
    }

    // A stream of an earlier join reporting late changes nothing: only the current token counts.
    t.started.onMainQueue(
        [&] { static_cast<IStreamNotifications*>(group.get())->onStreamDisconnected(&t.link(0), 77, 1); });
    t.started.drain();
    EXPECT_TRUE(t.takeNames().empty());
    t.started.onMainQueue([&] { EXPECT_TRUE(group->isConnected()); });

    // After the leave nothing counts as up, and a stream's late report is dropped.
    t.engine().leaveGroup("R1");
    t.started.drain();
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupLeft|R1", "onGroupDisconnected|R1"}));
    t.started.onMainQueue([&] {
        EXPECT_FALSE(group->isConnected());
        static_cast<IStreamNotifications*>(group.get())->onStreamConnected(&t.link(0), 1);
    });
    t.started.drain();
    EXPECT_TRUE(t.takeNames().empty());
}

TEST(RelayGroups, StreamDatagramTakesThePathOfAMainConnectionDatagram)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    RefPtr<Group> group = t.createJoined(relayGroup("R1"));
    ASSERT_TRUE(group);
    ASSERT_TRUE(t.link(0).streamUp("R1"));
    t.started.drain();

    // An RTP header with no payload the group has a decoder for: counted as received all the same.
    const std::vector<unsigned char> datagram = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 1, 2};
    ASSERT_TRUE(t.link(0).deliver("R1", datagram));
    ASSERT_TRUE(t.link(0).deliver("R1", datagram));
    // An empty datagram is dropped with a warning before it reaches the queue.
    ASSERT_TRUE(t.link(0).deliver("R1", {}));
    t.started.drain();
    t.started.onMainQueue([&] {
        EXPECT_EQ(group->getRxTraffic().packets, 2u);
        EXPECT_EQ(group->getRxTraffic().bytes, 2 * datagram.size());
    });

    // On an audio group the datagram is classified as one of the main connection (not RTCP):
    // a payload type the host registered reaches it whole.
    nlohmann::json audio = relayGroup("A1");
    audio["type"] = 1;
    audio["audio"] = {{"enabled", false}};
    audio["txAudio"] = {{"enabled", false}};
    ASSERT_TRUE(t.started.create(audio));
    t.engine().registerGroupRtpHandler("A1", 96);
    t.engine().joinGroup("A1");
    t.started.drain();
    ASSERT_TRUE(t.link(0).streamUp("A1"));
    t.started.drain();
    t.started.subscriber.clear();
    const std::vector<unsigned char> rtp = {0x80, 96, 0x00, 0x07, 0, 0, 0, 9, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd};
    ASSERT_TRUE(t.link(0).deliver("A1", rtp));
    ASSERT_TRUE(eventually([&] {
        t.started.drain();
        return !t.started.subscriber.events().empty();
    }));
    const std::string received = t.started.subscriber.events().front();
    EXPECT_EQ(received.rfind("onGroupRtpReceived|A1|", 0), 0u) << received;
    EXPECT_NE(received.find("\"ssrc\":305419896"), std::string::npos) << received;
}

TEST(RelayGroups, FailoverOpensTheDirectPathAndTheReturningStreamTakesOver)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        // The direct path's receive socket is the one bound to the group's port.
        const auto directSockets = [] { return udpSocketsOnPort(7100); };
        const size_t socketsBefore = openSocketCount();
        {
            RelayEngine t(dir);
            nlohmann::json config = relayGroup("R1");
            config["enableMulticastFailover"] = true;
            config["multicastFailoverSecs"] = 10;
            RefPtr<Group> group = t.started.create(config);
            ASSERT_TRUE(group);

            const int64_t joinedAt = Utils::getMonotonicMs();
            t.engine().joinGroup("R1");
            t.started.drain();
            EXPECT_EQ(t.takeNames(), (Lines{"onGroupJoined|R1"}));
            const uint64_t deadline = t.failoverDeadline(group);
            EXPECT_GE(deadline, static_cast<uint64_t>(joinedAt) + 10000);
            EXPECT_LE(deadline, static_cast<uint64_t>(Utils::getMonotonicMs()) + 10000);
            EXPECT_EQ(countContaining(log.logger, ILogger::levelDebug, "Group",
                                      "join - multicast failover scheduled in 10000 ms"),
                      1);
            // The relay path opens no socket.
            EXPECT_EQ(directSockets(), 0u);

            // Only a pass at or after the deadline fails over.
            t.started.onMainQueue([&] { group->performHousekeepingAt(static_cast<int64_t>(deadline) - 1); });
            t.started.drain();
            EXPECT_TRUE(t.takeNames().empty());
            t.started.onMainQueue([&] { group->performHousekeepingAt(static_cast<int64_t>(deadline)); });
            ASSERT_TRUE(eventually([&] {
                t.started.drain();
                return !t.started.subscriber.events().empty();
            }));
            EXPECT_EQ(t.detailOf("onGroupConnected"), (nlohmann::json{{"asFailover", true},
                                                                      {"connectionType", 1},
                                                                      {"id", "R1"},
                                                                      {"peer", "239.7.7.8:7100/239.7.7.9:7200"},
                                                                      {"reason", ""}}));
            EXPECT_EQ(t.takeNames(), (Lines{"onGroupConnected|R1"}));
            EXPECT_EQ(directSockets(), 1u);

            // The stream returns: the failover path is reported gone, then the relay connection.
            ASSERT_TRUE(t.link(0).streamUp("R1"));
            t.started.drain();
            const Lines events = t.started.subscriber.events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].rfind("onGroupDisconnected|R1|", 0), 0u);
            EXPECT_EQ(nlohmann::json::parse(events[0].substr(events[0].find('{')))
                          .at("groupConnectionDetail")
                          .at("connectionType"),
                      1);
            EXPECT_EQ(t.detailOf("onGroupConnected"), (nlohmann::json{{"asFailover", false},
                                                                      {"connectionType", 2},
                                                                      {"id", "R1"},
                                                                      {"peer", "relay.test:7443"},
                                                                      {"reason", ""}}));
            t.started.subscriber.clear();
            EXPECT_TRUE(eventually([&] { return directSockets() == 0; }));

            // Down again: a new deadline, and a second failover opens the direct path once more.
            ASSERT_TRUE(t.link(0).streamDown("R1", 1));
            t.started.drain();
            const uint64_t second = t.failoverDeadline(group);
            EXPECT_NE(second, 0u);
            // A repeated report re-arms the deadline; the path opened by the first failover stays
            // the only one.
            t.started.onMainQueue([&] { group->performHousekeepingAt(static_cast<int64_t>(second)); });
            ASSERT_TRUE(eventually([&] {
                t.started.drain();
                const Lines now = t.started.subscriber.events();
                return std::count_if(now.begin(), now.end(),
                                     [](const std::string& line) { return line.rfind("onGroupConnected|", 0) == 0; })
                       == 1;
            }));
            EXPECT_EQ(directSockets(), 1u);
            ASSERT_TRUE(t.link(0).streamDown("R1", 1));
            t.started.drain();
            const uint64_t third = t.failoverDeadline(group);
            EXPECT_NE(third, 0u);
            t.started.onMainQueue([&] { group->performHousekeepingAt(static_cast<int64_t>(third)); });
            t.started.drain();
            EXPECT_EQ(directSockets(), 1u);

            t.engine().deleteGroup("R1");
            t.started.drain();
            group.reset();
        }
        EXPECT_TRUE(eventually([&] { return openSocketCount() == socketsBefore; }));
    });
}

TEST(RelayGroups, LeavingSchedulesNoFailover)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    nlohmann::json config = relayGroup("R1");
    config["enableMulticastFailover"] = true;
    config["multicastFailoverSecs"] = 1;
    RefPtr<Group> group = t.started.create(config);
    ASSERT_TRUE(group);

    // The stream is up, then goes down as the leave unregisters it.
    t.engine().joinGroup("R1");
    t.started.drain();
    ASSERT_TRUE(t.link(0).streamUp("R1"));
    t.started.drain();
    t.link(0).reportOnUnregister = true;
    t.started.subscriber.clear();
    t.engine().leaveGroup("R1");
    t.started.drain();
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupLeft|R1", "onGroupDisconnected|R1"}));
    EXPECT_EQ(t.failoverDeadline(group), 0u);
    EXPECT_EQ(countContaining(log.logger, ILogger::levelDebug, "Group",
                              "onStreamDisconnected - multicast failover scheduled"),
              0);

    // A deadline armed by a join whose stream never came up dies with the leave.
    t.engine().joinGroup("R1");
    t.engine().leaveGroup("R1");
    t.started.drain();
    t.started.onMainQueue([&] { group->performHousekeepingAt(Utils::getMonotonicMs() + 60000); });
    t.started.drain();
    EXPECT_EQ(countContaining(log.logger, ILogger::levelDebug, "Group", "failing over to multicast operation"), 0);
    t.started.subscriber.clear();
    EXPECT_TRUE(t.takeNames().empty());
}

TEST(RelayGroups, PresenceLeaveWaitsForTheLinksOutboundQueue)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    nlohmann::json config = relayGroup("P1");
    config["type"] = 2;
    RefPtr<Group> group = t.started.create(config);
    ASSERT_TRUE(group);
    for (const bool empty : {true, false}) {
        t.link(0).outboundEmpty = empty;
        t.engine().joinGroup("P1");
        t.started.drain();
        const auto began = std::chrono::steady_clock::now();
        t.engine().leaveGroup("P1");
        t.started.drain();
        const auto waited = std::chrono::steady_clock::now() - began;
        const int warnings =
            countContaining(log.logger, ILogger::levelWarning, "Group", "leave exceeded wait time of 50");
        if (empty) {
            EXPECT_EQ(warnings, 0);
        } else {
            // A queue that never drains holds the leave for the bounded wait only.
            EXPECT_EQ(warnings, 1);
            EXPECT_GE(waited, std::chrono::milliseconds(50));
            EXPECT_LT(waited, std::chrono::seconds(5));
        }
    }
}

TEST(RelayGroups, DeletedGroupHeldByAPostedStreamTaskDiesAfterIt)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    ASSERT_TRUE(t.createJoined(relayGroup("R1")));

    // The stream reports while the deletion waits in the queue behind a busy task: its task holds
    // the group past the deletion, and must neither report nor touch the destroyed link.
    std::atomic<bool> release{false};
    t.engine().getMainQueue()->submit("busy", [&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    t.engine().deleteGroup("R1");
    ASSERT_TRUE(t.link(0).streamUp("R1"));
    ASSERT_TRUE(t.link(0).deliver("R1", {0x80, 0x60, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}));
    release = true;
    t.started.drain();
    t.engine().drainCloses();
    EXPECT_EQ(t.journal.take(), (Lines{"unregister 1", "stop relay.test", "destroy relay.test"}));
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupLeft|R1", "onGroupDisconnected|R1", "onGroupDeleted|R1"}));
    EXPECT_EQ(t.linkCount(), 0u);
}

TEST(RelayGroups, EngineStopUnregistersEveryStreamBeforeItsLinkGoes)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    ASSERT_TRUE(t.started.create(relayGroup("R1")));
    ASSERT_TRUE(t.started.create(relayGroup("O1", "other.test")));
    t.engine().joinGroup("R1");
    t.engine().joinGroup("O1");
    t.started.drain();
    t.journal.take();

    t.engine().stop();
    // Both streams go before either link stops; each link stops before it is destroyed (the stops
    // come first, within one bound; the rest of each follows off the main queue, and the stop
    // returns once that is done). The groups are taken down in registry order, which is not
    // creation order.
    const Lines lines = t.journal.take();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"unregister 1", "unregister 1"}));
    for (const std::string host : {"relay.test", "other.test"}) {
        const auto stopped = std::find(lines.begin(), lines.end(), "stop " + host);
        const auto destroyed = std::find(lines.begin(), lines.end(), "destroy " + host);
        EXPECT_NE(destroyed, lines.end()) << host;
        EXPECT_LT(stopped, destroyed) << host;
    }
}

TEST(RelayGroups, CleanupWithoutStopDeletesJoinedGroupsBeforeTheirLinksGo)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    // Held like a task still queued would hold it: the group outlives the engine's clean-up.
    RefPtr<Group> group = t.createJoined(relayGroup("R1"));
    ASSERT_TRUE(group);

    t.engine().performCleanup();
    // Each group is deleted as by deleteGroup: its stream goes before its link is stopped and
    // destroyed, and the host hears of it.
    EXPECT_EQ(t.journal.take(), (Lines{"unregister 1", "stop relay.test", "destroy relay.test"}));
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupLeft|R1", "onGroupDisconnected|R1", "onGroupDeleted|R1"}));
    // The last reference goes after the link: the group must not call it.
    group.reset();
    EXPECT_TRUE(t.journal.take().empty());
}

TEST(RelayGroups, StreamReportsFromTheLinkThreadRaceJoinsLeavesAndDeletions)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    // Keeps the shared link alive while R1 comes and goes.
    ASSERT_TRUE(t.started.create(relayGroup("K1")));
    FakeRelayLink& link = t.link(0);

    std::atomic<bool> done{false};
    std::thread linkThread([&] {
        const std::vector<unsigned char> datagram = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5};
        std::vector<unsigned char> largest(65536, 0xab);
        largest[0] = 0x80;
        int round = 0;
        while (!done.load()) {
            link.streamUp("R1");
            link.deliver("R1", datagram);
            if (round % 5 == 0) {
                link.deliver("R1", {});
                link.deliver("R1", largest);
            }
            if (++round % 3 == 0)
                link.streamDown("R1", IStreamNotifications::reasonNoLink);
        }
    });
    for (int round = 0; round < 40; ++round) {
        t.engine().createGroup(relayGroup("R1").dump().c_str());
        t.engine().joinGroup("R1");
        // Long enough for the link to report on the stream now and then.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        t.engine().leaveGroup("R1");
        t.engine().joinGroup("R1");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (round % 2 == 0)
            t.engine().leaveGroup("R1");
        t.engine().deleteGroup("R1");
        if (round % 8 == 0)
            t.started.drain();
    }
    done = true;
    linkThread.join();
    t.started.drain();

    // Every stream the joins registered was unregistered again, and the counts came back.
    EXPECT_TRUE(link.registrations().empty());
    const RelayLinkList::Counters counters = t.counters(0);
    EXPECT_EQ(counters.useCount, 1);
    EXPECT_EQ(counters.joinedCount, 0);
}

TEST(RelayGroups, AStreamTheLinkDoesNotIssueIsReportedAsAFailedConnection)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    RefPtr<Group> group = t.started.create(relayGroup("R1"));
    ASSERT_TRUE(group);
    t.journal.take();

    t.link(0).refuseRegistrations = true;
    t.engine().joinGroup("R1");
    t.started.drain();
    EXPECT_EQ(t.journal.take(), (Lines{"start relay.test", "refuse R1"}));
    EXPECT_EQ(
        t.detailOf("onGroupConnectFailed"),
        (nlohmann::json{
            {"asFailover", false}, {"connectionType", 2}, {"id", "R1"}, {"peer", "relay.test:7443"}, {"reason", ""}}));
    EXPECT_EQ(t.takeNames(), (Lines{"onGroupJoined|R1", "onGroupConnectFailed|R1"}));
    EXPECT_EQ(countContaining(log.logger, ILogger::levelError, "Group", "issued no stream for group 'R1'"), 1);

    // The leave has no stream to unregister but still lets the link go idle.
    t.engine().leaveGroup("R1");
    t.started.drain();
    EXPECT_TRUE(t.journal.take().empty());
    EXPECT_EQ(t.counters(0).joinedCount, 0);
    EXPECT_NE(t.counters(0).idleExpiryMs, 0u);

    // A refused join whose report is still queued when the group leaves and joins again, this
    // time with a stream: the report belongs to the join that ended and is dropped.
    t.started.subscriber.clear();
    std::atomic<bool> release{false};
    t.engine().getMainQueue()->submit("busy", [&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    t.engine().joinGroup("R1");
    t.engine().leaveGroup("R1");
    t.engine().getMainQueue()->submit("accept", [&] { t.link(0).refuseRegistrations = false; });
    t.engine().joinGroup("R1");
    release = true;
    t.started.drain();
    EXPECT_EQ(t.journal.take(), (Lines{"start relay.test", "refuse R1", "start relay.test", "register R1 1"}));
    const Lines names = t.takeNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "onGroupConnectFailed|R1"), 0);
}

// Sends of a relayed group go to its stream, RTP marked as such, up to the relay's message limit
// (above the direct path's); a group whose stream has no token has no path and reports the send
// failed.
TEST(RelayGroups, SendsGoToTheStreamWithinTheRelayLimit)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    RefPtr<Group> raw = t.createJoined(relayGroup("R1"));
    nlohmann::json audioConfig = relayGroup("A1");
    audioConfig["type"] = 1;
    audioConfig["audio"] = {{"enabled", false}};
    audioConfig["txAudio"] = {{"encoder", 1}};
    RefPtr<Group> audio = t.createJoined(audioConfig);
    t.link(0).refuseRegistrations = true;
    RefPtr<Group> pathless = t.createJoined(relayGroup("N1"));
    ASSERT_TRUE(raw && audio && pathless);
    const auto bytes = [](size_t size) {
        Group::Bytes block(new uint8_t[size]);
        std::memset(block.get(), 'r', size);
        return block;
    };

    struct Row {
        const char* what;
        std::function<bool()> send;
        const char* event;
        const char* line; // the error, or null when the send goes
    };
    const std::vector<Row> rows = {
        {"raw", [&] { return raw->sendRaw(bytes(3), 3, ""); }, "onGroupRawSent", nullptr},
        {"rtp", [&] { return audio->sendRtp(bytes(1), 1, R"({"pt":96})"); }, "onGroupRtpSent", nullptr},
        {"largest relay message", [&] { return raw->sendRaw(bytes(31744), 31744, ""); }, "onGroupRawSent", nullptr},
        {"above the relay limit", [&] { return raw->sendRaw(bytes(31745), 31745, ""); }, "onGroupRawSendFailed",
         "datagram of 31745 bytes is too large to send"},
        {"no token", [&] { return pathless->sendRaw(bytes(3), 3, ""); }, "onGroupRawSendFailed",
         "failed to send raw - no network path"},
    };
    std::vector<std::pair<bool, size_t>> sent; // is-RTP and size of each datagram the link got
    for (const Row& row : rows) {
        log.logger.clear();
        t.started.subscriber.clear();
        t.started.onMainQueue([&] { EXPECT_TRUE(row.send()) << row.what; });
        t.started.drain();
        const Lines names = t.takeNames();
        ASSERT_EQ(names.size(), 1u) << row.what;
        EXPECT_EQ(names[0].substr(0, names[0].find('|')), row.event) << row.what;
        if (row.line != nullptr) {
            EXPECT_EQ(log.logger.count(ILogger::levelError, "Group", row.line), 1) << row.what;
        }
    }
    t.started.onMainQueue([&] {
        for (const FakeRelayLink::SentDatagram& datagram : t.link(0).sent)
            sent.emplace_back(datagram.isRtp, datagram.bytes.size());
    });
    EXPECT_EQ(sent, (std::vector<std::pair<bool, size_t>>{{false, 3}, {true, 13}, {false, 31744}}));
}

// A transmission over a relay stream reports its end once the link has sent its datagrams; a leave
// meanwhile waits for them a bounded time and then reports the end, saying they had not left yet.
TEST(RelayGroups, TransmissionEndWaitsForTheLinkToSendItsDatagrams)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RelayEngine t(dir);
    nlohmann::json config = relayGroup("A1");
    config["type"] = 1;
    config["audio"] = {{"enabled", false}};
    config["txAudio"] = {{"encoder", 1}};
    RefPtr<Group> group = t.createJoined(config);
    ASSERT_TRUE(group);
    ASSERT_TRUE(t.link(0).streamUp("A1"));
    t.started.drain();
    RefPtr<AudioInput> microphone(new AudioInput());
    microphone->setEngine(t.started.engine.get());
    t.started.onMainQueue([&] { group->setAudioInputForTesting(microphone.get()); });
    const auto named = [](const Lines& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name + "|A1") - names.begin();
    };
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "leave" : "sent");
        t.link(0).sentAll = false;
        t.engine().beginGroupTx("A1", 3, 0);
        t.started.drain();
        t.takeNames();
        t.engine().endGroupTx("A1");
        t.started.drain();
        Lines names = t.takeNames();
        EXPECT_EQ(named(names, "onGroupTxEnded"), static_cast<std::ptrdiff_t>(names.size()));
        if (!leave) {
            t.link(0).sentAll = true;
            ASSERT_TRUE(eventually([&] {
                t.started.drain();
                return !t.started.subscriber.events().empty();
            }));
            EXPECT_EQ(t.takeNames(), (Lines{"onGroupTxEnded|A1"}));
            continue;
        }
        t.engine().leaveGroup("A1");
        t.started.drain();
        names = t.takeNames();
        EXPECT_LT(named(names, "onGroupTxEnded"), static_cast<std::ptrdiff_t>(names.size()));
        EXPECT_LT(named(names, "onGroupLeft"), static_cast<std::ptrdiff_t>(names.size()));
        EXPECT_EQ(countContaining(log.logger, ILogger::levelWarning, "Group",
                                  "the transmission's end is reported while its datagrams still wait (the group left)"),
                  1);
    }
    t.started.onMainQueue([&] { group->setAudioInputForTesting(nullptr); });
}

// A transmission on the failover path that has just ended, its datagrams held in the direct
// connection's sender: the returning stream closes that connection, which sends them first, and
// the end is reported then, with nothing left waiting.
TEST(RelayGroups, AReturningStreamSendsAFailoverTransmissionsLastDatagramsBeforeItsEnd)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        HeldSenders held;
        RelayEngine t(dir);
        nlohmann::json config = relayGroup("A1");
        config["type"] = 1;
        config["interfaceName"] = "lo";
        config["audio"] = {{"enabled", false}};
        config["txAudio"] = {{"encoder", 1}};
        config["enableMulticastFailover"] = true;
        config["multicastFailoverSecs"] = 1;
        RefPtr<Group> group = t.createJoined(config);
        ASSERT_TRUE(group);
        const int64_t deadline = static_cast<int64_t>(t.failoverDeadline(group));
        t.started.onMainQueue([&] { group->performHousekeepingAt(deadline); });
        ASSERT_TRUE(eventually([&] {
            t.started.drain();
            return !t.started.subscriber.events().empty();
        }));
        ASSERT_EQ(t.takeNames(), (Lines{"onGroupConnected|A1"}));
        RefPtr<AudioInput> microphone(new AudioInput());
        microphone->setEngine(t.started.engine.get());
        t.started.onMainQueue([&] { group->setAudioInputForTesting(microphone.get()); });
        t.engine().beginGroupTx("A1", 3, 0);
        t.started.drain();
        t.engine().endGroupTx("A1");
        t.started.drain();
        ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
        Lines names = t.takeNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "onGroupTxEnded|A1"), 0);

        std::thread returning([&] {
            ASSERT_TRUE(t.link(0).streamUp("A1"));
            t.started.drain();
        });
        held.open();
        returning.join();
        ASSERT_TRUE(eventually([&] {
            t.started.drain();
            const Lines now = t.started.subscriber.events();
            return std::any_of(now.begin(), now.end(),
                               [](const std::string& e) { return e.rfind("onGroupTxEnded|A1|", 0) == 0; });
        }));
        EXPECT_EQ(countContaining(log.logger, ILogger::levelWarning, "Group", "still wait"), 0);
        EXPECT_TRUE(log.logger.texts(ILogger::levelWarning, "udp.GRP:A1").empty());
        t.started.onMainQueue([&] { group->setAudioInputForTesting(nullptr); });
    });
}

} // namespace GroupRelayTests
