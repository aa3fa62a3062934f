// What orld's tests through relay servers share: the test relay program's member entry, orld's
// service configuration and groups file for relay groups, the status report's connected groups,
// and the check of one recording against the transmission it was made of.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tests/recorder/support/RelayPeerProcess.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldRelaySupport {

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

class OrldRelayFixture : public ::testing::Test {
protected:
    // The service configuration and groups file; each group gets its own multicast addresses,
    // which a relay group does not use. policyPatch is merged into the engine policy.
    void writeConfiguration(Json groups, const Json& policyPatch = Json::object())
    {
        identity = CryptoTestSupport::makeIdentity();
        Json policy = recorderEnginePolicy(dir, identity);
        policy.merge_patch(policyPatch);
        int n = 0;
        for (Json& group : groups) {
            ++n;
            const Json address = {{"address", "239.77." + std::to_string(n / 256) + "." + std::to_string(n % 256)},
                                  {"port", 30000 + n % 30000}};
            group["type"] = 1;
            group["name"] = group["id"];
            group["rx"] = address;
            group["tx"] = address;
            group["txAudio"] = {{"encoder", 1}};
        }
        writeRecorderFiles(dir, policy, groups, "relay-recorder", 1);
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
    // 20 ms); the numbers of the audio frames the peer delivered, and in times when the peer put
    // each datagram on the connection. cut, when given, runs before datagram number cutAfter goes
    // out.
    static std::vector<size_t> transmit(RelayPeerProcess& peer, const std::string& streamId,
                                        const Talker::Transmission& t, Talker::SendTimes& times, int cutAfter = -1,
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
        times.reserve(numbers.size());
        for (size_t n : numbers)
            times.sentAt(1, peer.sentAt(n));
        return delivered;
    }

    // The row (the columns of rowColumns) and its recording: one signed file named after the
    // event, of the transmission sent, whose metadata is the row's and counts the samples of its
    // audio. Whether the audio is what was sent, in this recording or in several, is the judge's
    // (expectKeptAsSent).
    void checkRecording(const Row& row, const std::string& groupId, const Talker::Transmission& sent)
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
        ASSERT_EQ(signedRecordingChunkIds, chunkIds(chunks));
        const Chunk& json = chunks[0];
        const Chunk& data = chunks[2];
        const Chunk& cert = chunks[3];
        const Chunk& sig = chunks[4];
        const unsigned char pcm8000Mono16[] = {0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                               0x80, 0x3E, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00};
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pcm8000Mono16), sizeof pcm8000Mono16),
                  file.substr(chunks[1].bodyAt, chunks[1].length));
        EXPECT_EQ(0u, data.length % (2 * static_cast<size_t>(sent.frameBytes))) << "whole frames";

        const std::string metadata = file.substr(json.bodyAt, file.find('\0', json.bodyAt) - json.bodyAt);
        EXPECT_EQ(metadata, row[7]);
        EXPECT_EQ(Json(data.length / 2), field(Json::parse(metadata, nullptr, false), "/ostrelEvent/audio/samples"));

        const std::string sigBody = file.substr(sig.bodyAt, sig.length);
        EXPECT_TRUE(signatureVerifies(identity.certificatePem, file.substr(8, cert.bodyAt + cert.length - 8),
                                      sigBody.substr(0, sigBody.find('\0'))));
    }

    // The talks sent are kept as sent (OrldKeptTalks.hpp), and every row and its file is of the
    // talk it names (checkRecording); orld has stopped.
    void checkKeptTalks(const SentTalks& sent, const std::vector<Row>& kept)
    {
        expectKeptAsSent(sent, kept, inactivityMsOf(dir, sent.begin()->second.groupId));
        const std::vector<Row> rows = Database(databasePath()).rows(rowColumns);
        EXPECT_EQ(rows.size(), recordingFiles());
        for (const Row& row : rows) {
            SCOPED_TRACE(row[2] + " tx " + row[3]);
            const auto talk = sent.find(row[3]);
            ASSERT_NE(sent.end(), talk) << "a row of no talk sent";
            checkRecording(row, talk->second.groupId, talkOf.at(row[3]));
        }
    }

    // A talk sent through a relay: its times and the frames delivered, kept in sent; the talk
    // itself in talkOf.
    void keep(SentTalks& sent, const std::string& groupId, const Talker::Transmission& t, Talker::SendTimes times,
              size_t delivered)
    {
        sent[std::to_string(t.txId)] = {groupId, Talker::SentAudio(t, std::move(times), delivered)};
        talkOf[std::to_string(t.txId)] = t;
    }
    std::map<std::string, Talker::Transmission> talkOf;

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

    TemporaryDirectory dir{"ostrel-relay-e2e"};
    CryptoTestSupport::Identity identity;
    const std::string rowColumns = "SELECT event_id, in_progress, group_id, tx_id, node_id, alias, file_uri, metadata, "
                                   "type, direction FROM timeline_events ORDER BY ts_started";
};

} // namespace OrldRelaySupport
