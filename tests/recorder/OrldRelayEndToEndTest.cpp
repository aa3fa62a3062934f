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
#include "tests/recorder/support/RelayPeerProcess.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldRelayEndToEndTests {

namespace {

using namespace OrldHarness;
using Row = std::vector<std::string>;

// The member entry of a relay program: loopback, its transport, its CA.
Json memberOf(const RelayPeerProcess& peer)
{
    const int protocol = peer.transport == "wss" ? 1 : peer.transport == "quic" ? 2 : 0;
    return {{"host", {{"address", "127.0.0.1"}, {"port", peer.port}}},
            {"protocol", protocol},
            {"caCertificates", Json::array({peer.ca})}};
}

class OrldRelayEndToEndTest : public ::testing::Test {
protected:
    // The service configuration and groups file; each group gets its own multicast addresses,
    // which a relay group does not use.
    void writeConfiguration(Json groups)
    {
        identity = CryptoTestSupport::makeIdentity();
        const Json policy = {
            {"dataDirectory", dir.path("data")},
            {"database", {{"type", 2}}},
            {"timelines", {{"storageRoot", dir.path("data/timelines")}}},
            {"networking", {{"defaultNic", "lo"}}},
            {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
        };
        const Json service = {
            {"id", "relay-recorder"},
            {"groupsConfigurationFileName", dir.path("groups.json")},
            {"groupsConfigurationFileCheckSecs", 1},
            {"statusReport",
             {{"enabled", true},
              {"fileName", dir.path("status.json")},
              {"intervalSecs", 1},
              {"includeGroupDetail", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"configurationCheckSignalName", ""},
            {"enginePolicy", policy},
        };
        int n = 0;
        for (Json& group : groups) {
            ++n;
            const Json address = {{"address", "239.77.0." + std::to_string(n)}, {"port", 30000 + n}};
            group["type"] = 1;
            group["name"] = group["id"];
            group["rx"] = address;
            group["tx"] = address;
            group["txAudio"] = {{"encoder", 1}};
        }
        std::filesystem::create_directories(dir.path("data"));
        std::ofstream(dir.path("orld_conf.json")) << service.dump();
        std::ofstream(dir.path("groups.json")) << Json{{"groups", groups}}.dump();
    }

    std::string databasePath() const { return dir.path("data/ostrel-engine.sqlite"); }

    // True once the report lists count groups, all connected.
    bool allConnected(size_t count)
    {
        const Json detail = field(readJson(dir.path("status.json")), "/groups/detail");
        if (!detail.is_array() || detail.size() != count)
            return false;
        for (const Json& group : detail)
            if (group.value("state", -1) != 1)
                return false;
        return true;
    }

    // Waits until the peer answered the stream's registration (at least `times` of them); false
    // after the guard time.
    static bool registered(RelayPeerProcess& peer, const std::string& streamId, size_t times = 1)
    {
        return eventually(
            [&] {
                pollPause();
                return peer.registrationsOf(streamId) >= times;
            },
            60s);
    }

    // The transmission's datagrams as stream data through the peer, in real time (a frame every
    // 20 ms); the numbers of the audio frames the peer delivered. cut, when given, runs before
    // datagram number cutAfter goes out.
    static std::vector<size_t> transmit(RelayPeerProcess& peer, const std::string& streamId,
                                        const Talker::Transmission& t, int cutAfter = -1,
                                        const std::function<void()>& cut = {})
    {
        const std::vector<std::vector<uint8_t>> all = Talker::datagrams(t);
        const uint16_t token = peer.serverToken(streamId);
        std::vector<size_t> numbers;
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < all.size(); ++k) {
            if (static_cast<int>(k) == cutAfter && cut)
                cut();
            std::this_thread::sleep_until(start
                                          + Talker::framePeriod * static_cast<int>(std::min(k, size_t(t.frames))));
            numbers.push_back(peer.sendStream(token, all[k]));
        }
        EXPECT_TRUE(eventually(
            [&] {
                pollPause();
                return peer.settled();
            },
            30s))
            << "the relay program did not answer";
        std::vector<size_t> delivered;
        for (size_t k = 0; k < static_cast<size_t>(t.frames); ++k)
            if (peer.delivered(numbers[k]).value_or(false))
                delivered.push_back(k);
        return delivered;
    }

    // The row (the columns of rowColumns) and its recording: one signed file named after the
    // event, whose audio is the decode of the first `frames` frames of the transmission and whose
    // metadata is the row's.
    void checkRecording(const Row& row, const std::string& groupId, const Talker::Transmission& sent, size_t frames)
    {
        EXPECT_EQ("0", row[1]);
        EXPECT_EQ("1", row[8]) << "type";
        EXPECT_EQ("1", row[9]) << "direction";
        EXPECT_EQ(groupId, row[2]);
        EXPECT_EQ(std::to_string(sent.txId), row[3]);
        EXPECT_EQ(Talker::guidText(sent.nodeId), row[4]);
        EXPECT_EQ("TESTER", row[5]);
        const std::string wavPath = dir.path("data/timelines/" + groupId + "/" + row[0] + ".wav");
        EXPECT_EQ("file://" + wavPath, row[6]);
        const std::string file = readFile(wavPath);
        ASSERT_GE(file.size(), 12u) << wavPath;
        EXPECT_EQ("RIFF", file.substr(0, 4));
        EXPECT_EQ(file.size() - 8, le32(file, 4));
        const std::vector<Chunk> chunks = chunksOf(file);
        std::vector<std::string> ids;
        for (const Chunk& c : chunks)
            ids.push_back(c.id);
        ASSERT_EQ((std::vector<std::string>{"json", "fmt ", "data", "cert", "sig "}), ids);
        const Chunk& json = chunks[0];
        const Chunk& data = chunks[2];
        const Chunk& cert = chunks[3];
        const Chunk& sig = chunks[4];
        const unsigned char pcm8000Mono16[] = {0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                               0x80, 0x3E, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00};
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pcm8000Mono16), sizeof pcm8000Mono16),
                  file.substr(chunks[1].bodyAt, chunks[1].length));

        std::vector<int16_t> samples = Talker::expectedSamples(sent);
        samples.resize(frames * static_cast<size_t>(sent.frameBytes));
        ASSERT_EQ(samples.size() * 2, data.length) << "samples = delivered frames x " << sent.frameBytes;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2),
                  file.substr(data.bodyAt, data.length))
            << "the recorded audio is not the decode of the frames delivered";

        const std::string metadata = file.substr(json.bodyAt, file.find('\0', json.bodyAt) - json.bodyAt);
        EXPECT_EQ(metadata, row[7]);
        EXPECT_EQ(Json(samples.size()), field(Json::parse(metadata, nullptr, false), "/ostrelEvent/audio/samples"));

        const std::string sigBody = file.substr(sig.bodyAt, sig.length);
        EXPECT_TRUE(signatureVerifies(identity.certificatePem, file.substr(8, cert.bodyAt + cert.length - 8),
                                      sigBody.substr(0, sigBody.find('\0'))));
    }

    // The recordings on disk: one per row, none besides.
    size_t recordingFiles()
    {
        size_t n = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path("data/timelines")))
            n += entry.path().extension() == ".wav" ? 1 : 0;
        return n;
    }

    // What a relay server saw of one link: one hello with the six capabilities, and one
    // registration of twelve keys per group, each named after its group.
    static void checkRegistrations(RelayPeerProcess& peer, const std::vector<std::string>& groupIds)
    {
        const std::vector<Json> hellos = peer.hellos();
        ASSERT_EQ(1u, hellos.size());
        EXPECT_EQ(Json::array({"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                               "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv", "noMessageSigning"}),
                  field(hellos[0], "/capabilities"));
        const std::vector<Json> registrations = peer.registrations();
        ASSERT_EQ(groupIds.size(), registrations.size());
        for (const std::string& id : groupIds) {
            EXPECT_EQ(1u, peer.registrationsOf(id)) << id;
        }
        for (const Json& r : registrations)
            EXPECT_EQ(12u, r.size()) << r.dump();
    }

    void recordThroughEachGroup(bool overrideFile);

    TemporaryDirectory dir{"ostrel-relay-e2e"};
    CryptoTestSupport::Identity identity;
    const std::string rowColumns = "SELECT event_id, in_progress, group_id, tx_id, node_id, alias, file_uri, metadata, "
                                   "type, direction FROM timeline_events ORDER BY ts_started";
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
        std::map<std::string, Talker::Transmission> sent;
        for (size_t g = 0; g < groupIds.size(); ++g) {
            sent[groupIds[g]] = Talker::randomTransmission(random);
            const std::vector<size_t> delivered = transmit(peerOf(g), groupIds[g], sent[groupIds[g]]);
            ASSERT_EQ(static_cast<size_t>(sent[groupIds[g]].frames), delivered.size()) << groupIds[g];
        }

        std::vector<Row> rows;
        ASSERT_NO_FATAL_FAILURE(finishedRowsThenStop(orld, databasePath(), rowColumns, rows, groupIds.size()));
        EXPECT_EQ("1", shutdownOk(databasePath()));
        ASSERT_EQ(groupIds.size(), rows.size());
        EXPECT_EQ(rows.size(), recordingFiles());
        for (const Row& row : rows) {
            SCOPED_TRACE(row[2]);
            ASSERT_EQ(1u, sent.count(row[2]));
            const Talker::Transmission& t = sent[row[2]];
            checkRecording(row, row[2], t, static_cast<size_t>(t.frames));
        }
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
// exactly one saved recording, and nothing else is.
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
        const Talker::Transmission first = Talker::randomTransmission(random);
        const std::vector<size_t> throughA = transmit(a, groupId, first, 20, [&] { a.refuse(); });
        ASSERT_FALSE(throughA.empty());
        ASSERT_LT(throughA.size(), static_cast<size_t>(first.frames)) << "A delivered after it closed";

        ASSERT_TRUE(registered(b, groupId)) << "the link never moved to B";
        const Talker::Transmission second = Talker::randomTransmission(random);
        ASSERT_EQ(static_cast<size_t>(second.frames), transmit(b, groupId, second).size());

        a.listen();
        ASSERT_TRUE(registered(a, groupId, 2)) << "the link never went back to A";
        const Talker::Transmission third = Talker::randomTransmission(random);
        ASSERT_EQ(static_cast<size_t>(third.frames), transmit(a, groupId, third).size());

        std::vector<Row> rows;
        ASSERT_NO_FATAL_FAILURE(finishedRowsThenStop(orld, databasePath(), rowColumns, rows, 3, 1, 60s));
        EXPECT_EQ("1", shutdownOk(databasePath()));
        ASSERT_EQ(3u, rows.size());
        EXPECT_EQ(3u, recordingFiles());
        // The first transmission's frames went out in order until A closed: the recording holds
        // exactly those.
        for (size_t k = 0; k < throughA.size(); ++k)
            ASSERT_EQ(k, throughA[k]);
        const std::pair<const Talker::Transmission*, size_t> expected[] = {
            {&first, throughA.size()},
            {&second, static_cast<size_t>(second.frames)},
            {&third, static_cast<size_t>(third.frames)}};
        for (size_t n = 0; n < 3; ++n) {
            SCOPED_TRACE("transmission " + std::to_string(n + 1));
            checkRecording(rows[n], groupId, *expected[n].first, expected[n].second);
        }
    });
}

} // namespace

} // namespace OrldRelayEndToEndTests
