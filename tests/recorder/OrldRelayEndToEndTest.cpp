// orld recording through relay servers, inside a network namespace of the test's own: the test
// relay program stands in for each relay server, answers the stream registrations and forwards a
// talker's datagrams as stream data; orld must keep each transmission as a signed file and a row,
// whichever transport or member of a cluster carried it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tests/recorder/support/OrldRelayFixture.hpp"
#include "tests/recorder/support/RelayPeerProcess.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldRelayEndToEndTests {

namespace {

using namespace OrldRelaySupport;

class OrldRelayEndToEndTest : public OrldRelaySupport::OrldRelayFixture {
protected:
    void recordThroughEachGroup(bool overrideFile);
};

// Without the override file, one group per transport, each with its own relay program; with it,
// two groups without relay servers of their own, which the override gives one: the tls program.
void OrldRelayEndToEndTest::recordThroughEachGroup(bool overrideFile)
{
    IsolatedNetwork::run([&] {
        ASSERT_TRUE(LoopbackSetup::bringUp(true));
        std::vector<std::unique_ptr<RelayPeerProcess>> peers;
        std::vector<std::string> groupIds;
        Json groups = Json::array();
        std::vector<std::string> arguments = {"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"};
        if (overrideFile) {
            peers.push_back(std::make_unique<RelayPeerProcess>("tls"));
            ASSERT_TRUE(peers[0]->ok());
            std::ofstream(dir.path("qs.json")) << memberOf(*peers[0]).dump();
            arguments.push_back("-qs:" + dir.path("qs.json"));
            for (const char* id : {"OVERRIDDEN-1", "OVERRIDDEN-2"}) {
                groupIds.push_back(id);
                groups.push_back({{"id", id}});
            }
        } else {
            for (const char* transport : {"tls", "wss", "quic"}) {
                peers.push_back(std::make_unique<RelayPeerProcess>(transport));
                ASSERT_TRUE(peers.back()->ok()) << transport;
                groupIds.push_back(std::string("RELAY-") + transport);
                groups.push_back({{"id", groupIds.back()}, {"quaystones", Json::array({memberOf(*peers.back())})}});
            }
        }
        writeConfiguration(groups);
        ChildProcess orld(arguments, dir.path("orld.log"));
        TailOnFailure tail(orld);
        const auto peerOf = [&](size_t group) -> RelayPeerProcess& { return *peers[overrideFile ? 0 : group]; };

        for (size_t g = 0; g < groupIds.size(); ++g)
            ASSERT_TRUE(registered(peerOf(g), groupIds[g])) << groupIds[g] << " was never registered";
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                return allConnected(groupIds.size());
            },
            30s))
            << "the groups never connected";

        std::mt19937 random(std::random_device{}());
        SentTalks sent;
        for (size_t g = 0; g < groupIds.size(); ++g) {
            const Talker::Transmission t = Talker::randomTransmission(random);
            Talker::SendTimes times;
            const std::vector<size_t> delivered = transmit(peerOf(g), groupIds[g], t, times);
            ASSERT_EQ(static_cast<size_t>(t.frames), delivered.size()) << groupIds[g];
            keep(sent, groupIds[g], t, std::move(times), delivered.size());
        }

        std::vector<Row> kept;
        ASSERT_NO_FATAL_FAILURE(keptTalksThenStop(orld, databasePath(), sent, kept));
        EXPECT_EQ("1", shutdownOk(databasePath()));
        checkKeptTalks(sent, kept);
        if (overrideFile) {
            checkRegistrations(*peers[0], groupIds);
        } else {
            for (size_t g = 0; g < groupIds.size(); ++g) {
                SCOPED_TRACE(peers[g]->transport);
                checkRegistrations(*peers[g], {groupIds[g]});
            }
        }
    });
}

TEST_F(OrldRelayEndToEndTest, RecordsATransmissionThroughARelayOfEachTransport)
{
    recordThroughEachGroup(false);
}

TEST_F(OrldRelayEndToEndTest, OverrideFileGivesEveryGroupItsRelayServer)
{
    recordThroughEachGroup(true);
}

// Cluster A, B with failback: A closes in the middle of a transmission and refuses, the link
// moves to B, A listens again and the link goes back to it. Every frame a relay delivered is in
// exactly one saved recording, and nothing else is; a talk is one recording, or split only where
// the relay itself paused for the inactivity time.
TEST_F(OrldRelayEndToEndTest, FailoverAndFailbackKeepEveryDeliveredFrameOnce)
{
    IsolatedNetwork::run([&] {
        ASSERT_TRUE(LoopbackSetup::bringUp(true));
        RelayPeerProcess a("tls");
        RelayPeerProcess b("tls");
        ASSERT_TRUE(a.ok() && b.ok());
        const std::string groupId = "FAILOVER";
        writeConfiguration(Json::array({{{"id", groupId},
                                         {"quaystoneCluster",
                                          {{"connectionStrategy", 1},
                                           {"rolloverSecs", 1},
                                           {"quaystones", Json::array({memberOf(a), memberOf(b)})}}}}}));
        ChildProcess orld({"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"}, dir.path("orld.log"));
        TailOnFailure tail(orld);
        std::mt19937 random(std::random_device{}());

        ASSERT_TRUE(registered(a, groupId)) << "never registered at A";
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                return allConnected(1);
            },
            30s))
            << "the group never connected";
        SentTalks sent;
        const Talker::Transmission first = Talker::randomTransmission(random);
        Talker::SendTimes firstTimes;
        const std::vector<size_t> throughA = transmit(a, groupId, first, firstTimes, 20, [&] { a.refuse(); });
        ASSERT_FALSE(throughA.empty());
        ASSERT_LT(throughA.size(), static_cast<size_t>(first.frames)) << "A delivered after it closed";
        // The first transmission's frames went out in order until A closed: its recordings hold
        // exactly those.
        for (size_t k = 0; k < throughA.size(); ++k)
            ASSERT_EQ(k, throughA[k]);
        keep(sent, groupId, first, std::move(firstTimes), throughA.size());

        ASSERT_TRUE(registered(b, groupId)) << "the link never moved to B";
        const Talker::Transmission second = Talker::randomTransmission(random);
        Talker::SendTimes secondTimes;
        ASSERT_EQ(static_cast<size_t>(second.frames), transmit(b, groupId, second, secondTimes).size());
        keep(sent, groupId, second, std::move(secondTimes), static_cast<size_t>(second.frames));

        a.listen();
        ASSERT_TRUE(registered(a, groupId, 2)) << "the link never went back to A";
        const Talker::Transmission third = Talker::randomTransmission(random);
        Talker::SendTimes thirdTimes;
        ASSERT_EQ(static_cast<size_t>(third.frames), transmit(a, groupId, third, thirdTimes).size());
        keep(sent, groupId, third, std::move(thirdTimes), static_cast<size_t>(third.frames));

        std::vector<Row> kept;
        ASSERT_NO_FATAL_FAILURE(keptTalksThenStop(orld, databasePath(), sent, kept, 60s));
        EXPECT_EQ("1", shutdownOk(databasePath()));
        checkKeptTalks(sent, kept);
        // The three talks in the order they were sent.
        std::vector<std::string> order;
        for (const Row& row : kept)
            if (order.empty() || order.back() != row[keptTxId])
                order.push_back(row[keptTxId]);
        EXPECT_EQ((std::vector<std::string>{std::to_string(first.txId), std::to_string(second.txId),
                                            std::to_string(third.txId)}),
                  order);
    });
}

} // namespace

} // namespace OrldRelayEndToEndTests
