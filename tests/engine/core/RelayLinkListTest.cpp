#include "engine/core/RelayLinkList.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/net/CloseBound.hpp"
#include "tests/shared/support/HeldCloseClock.hpp"

namespace RelayLinkListTests {

namespace {

// Set by a test whose links' stops wait for their writers as long as the close's bound allows:
// each stop then moves this clock to its deadline and logs how long it held its caller.
HeldCloseClock* stopWaitClock = nullptr;

// Links are equal when their clusters' first member hosts are; every start and stop is logged.
class FakeLink : public IRelayLink {
public:
    FakeLink(std::string host, std::vector<std::string>& log) : host(std::move(host)), log(log) {}
    ~FakeLink() override { log.push_back("destroy " + host); }
    bool isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const override
    {
        return hostOf(cluster) == host;
    }
    void start() override { log.push_back("start " + host); }
    void stop() override
    {
        log.push_back("stop " + host);
        if (stopWaitClock != nullptr) {
            const int64_t deadline = CloseBound::holdDeadline().at();
            log.push_back("held " + std::to_string(deadline - stopWaitClock->load()));
            stopWaitClock->store(deadline);
        }
    }
    void networkConnected(bool up) override { log.push_back((up ? "up " : "down ") + host); }
    void performHouseKeeping() override { log.push_back("housekeep " + host); }
    void sendRoundtripRequest() override { log.push_back("roundtrip " + host); }
    bool isOutboundQueueEmpty() const override { return true; }
    std::string serverAddressText() const override { return host + ":7443"; }
    uint16_t registerStream(IStreamNotifications*, const std::string&, const std::string&, const std::string&, int32_t,
                            const std::string&, int32_t, bool, uint32_t) override
    {
        return 0;
    }
    void unregisterStream(uint16_t) override {}
    void sendStreamBlob(uint16_t, ReferencedBuffer*, bool) override {}
    void noteGroup(const std::string& groupId, bool inUse) override
    {
        if (!groupId.empty())
            log.push_back((inUse ? "note " : "forget ") + groupId + " " + host);
    }

    static std::string hostOf(const ConfigurationObjects::QuaystoneCluster& cluster)
    {
        return cluster.quaystones.empty() ? std::string() : cluster.quaystones[0].host.address;
    }

private:
    const std::string host;
    std::vector<std::string>& log;
};

class FakeFactory : public IRelayLinkFactory {
public:
    std::unique_ptr<IRelayLink> createLink(const ConfigurationObjects::QuaystoneCluster& cluster,
                                           const RelayLinkSettings&) override
    {
        log.push_back("create " + FakeLink::hostOf(cluster));
        return std::make_unique<FakeLink>(FakeLink::hostOf(cluster), log);
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    std::vector<std::string> log;
};

ConfigurationObjects::QuaystoneCluster clusterOf(const std::string& host)
{
    ConfigurationObjects::QuaystoneCluster cluster;
    cluster.quaystones.resize(1);
    cluster.quaystones[0].host.address = host;
    cluster.quaystones[0].host.port = 7443;
    return cluster;
}

using Lines = std::vector<std::string>;

} // namespace

TEST(RelayLinkList, EqualClustersShareOneLinkUntilTheLastGroupIsDeleted)
{
    FakeFactory factory;
    RelayLinkList list(factory);
    IRelayLink* a = list.obtain(clusterOf("relay-a"), {}, "g1");
    IRelayLink* b = list.obtain(clusterOf("relay-a"), {}, "g2");
    IRelayLink* c = list.obtain(clusterOf("relay-c"), {}, "g3");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.counters(a)->useCount, 2);
    EXPECT_EQ(list.counters(a)->joinedCount, 0);
    // Made, never started before a join; each link knows the groups it serves, for its lines.
    EXPECT_EQ(factory.take(),
              (Lines{"create relay-a", "note g1 relay-a", "note g2 relay-a", "create relay-c", "note g3 relay-c"}));

    list.giveBack(a, "g1");
    EXPECT_EQ(factory.take(), (Lines{"forget g1 relay-a"}));
    EXPECT_EQ(list.counters(a)->useCount, 1);
    list.giveBack(a, "g2");
    EXPECT_EQ(factory.take(), (Lines{"forget g2 relay-a", "stop relay-a", "destroy relay-a"}));
    EXPECT_EQ(list.counters(a), nullptr);
    EXPECT_EQ(list.size(), 1u);

    list.stopAll();
    EXPECT_EQ(factory.take(), (Lines{"stop relay-c", "destroy relay-c"}));
}

TEST(RelayLinkList, LastLeaveMakesTheLinkIdleAndAJoinInTimeKeepsItRunning)
{
    FakeFactory factory;
    RelayLinkList list(factory);
    IRelayLink* link = list.obtain(clusterOf("relay-a"));
    list.obtain(clusterOf("relay-a"));
    factory.take();

    list.acquire(link);
    list.acquire(link);
    EXPECT_EQ(factory.take(), (Lines{"start relay-a"}));
    EXPECT_EQ(list.counters(link)->joinedCount, 2);

    list.release(link, 1000);
    EXPECT_EQ(list.counters(link)->idleExpiryMs, 0u);
    list.release(link, 2000);
    EXPECT_EQ(list.counters(link)->joinedCount, 0);
    EXPECT_EQ(list.counters(link)->idleExpiryMs, 7000u);
    list.performHousekeeping(6999, false);
    EXPECT_TRUE(factory.take().empty());

    // A join within the delay clears the expiry; as the first joiner it starts the link again,
    // which a running link takes as a no-op.
    list.acquire(link);
    EXPECT_EQ(list.counters(link)->idleExpiryMs, 0u);
    EXPECT_EQ(factory.take(), (Lines{"start relay-a"}));
    list.performHousekeeping(100000, false);
    EXPECT_EQ(factory.take(), (Lines{"housekeep relay-a"}));

    // An extra release never drives the count below zero.
    list.release(link, 10000);
    list.release(link, 10000);
    EXPECT_EQ(list.counters(link)->joinedCount, 0);
    list.performHousekeeping(15000, false);
    EXPECT_EQ(factory.take(), (Lines{"stop relay-a"}));
    EXPECT_EQ(list.counters(link)->idleExpiryMs, 0u);
    EXPECT_EQ(list.size(), 1u); // stopped for idleness, still listed

    list.acquire(link);
    EXPECT_EQ(factory.take(), (Lines{"start relay-a"}));
}

TEST(RelayLinkList, HousekeepingKeepsLinksInUseAliveAndStopsOnlyExpiredIdleOnes)
{
    FakeFactory factory;
    RelayLinkList list(factory);
    IRelayLink* used = list.obtain(clusterOf("relay-a"));
    IRelayLink* idle = list.obtain(clusterOf("relay-b"));
    IRelayLink* later = list.obtain(clusterOf("relay-c"));
    for (IRelayLink* link : {used, idle, later})
        list.acquire(link);
    list.release(idle, 1000); // expires at 6000
    list.release(later, 4000); // expires at 9000
    factory.take();

    // In list order: upkeep (and the round-trip request when due) for the link in use, a stop
    // for the expired one, nothing for the one still within its delay.
    list.performHousekeeping(6000, true);
    EXPECT_EQ(factory.take(), (Lines{"housekeep relay-a", "roundtrip relay-a", "stop relay-b"}));
    EXPECT_EQ(list.counters(idle)->idleExpiryMs, 0u);
    // A stopped idle link has no expiry any more, so it is looked after like one in use.
    list.performHousekeeping(7000, false);
    EXPECT_EQ(factory.take(), (Lines{"housekeep relay-a", "housekeep relay-b"}));

    list.networkConnected(true);
    EXPECT_EQ(factory.take(), (Lines{"up relay-a", "up relay-b", "up relay-c"}));
    list.networkConnected(false);
    EXPECT_EQ(factory.take(), (Lines{"down relay-a", "down relay-b", "down relay-c"}));
}

TEST(RelayLinkList, FactoryWithoutALinkLeavesNothingCounted)
{
    FakeFactory factory;
    RelayLinkList list(factory);
    NoRelayLinkFactory none;
    list.setFactory(none);
    EXPECT_EQ(list.obtain(clusterOf("relay-a")), nullptr);
    EXPECT_TRUE(list.empty());
    list.setFactory(factory);
    EXPECT_NE(list.obtain(clusterOf("relay-a")), nullptr);
    EXPECT_EQ(list.size(), 1u);
}

// Idle links stopped by one round of housekeeping hold the main queue one close's bound in all,
// however many expire together, as a stop of every link does.
TEST(RelayLinkList, IdleLinksStoppedTogetherShareOneBound)
{
    HeldCloseClock clock;
    FakeFactory factory;
    RelayLinkList list(factory);
    IRelayLink* a = list.obtain(clusterOf("relay-a"));
    IRelayLink* b = list.obtain(clusterOf("relay-b"));
    for (IRelayLink* link : {a, b}) {
        list.acquire(link);
        list.release(link, 1000);
    }
    factory.take();
    stopWaitClock = &clock;
    list.performHousekeeping(6000, false);
    stopWaitClock = nullptr;
    EXPECT_EQ(factory.take(), (Lines{"stop relay-a", "held 100", "stop relay-b", "held 0"}));
}

} // namespace RelayLinkListTests
