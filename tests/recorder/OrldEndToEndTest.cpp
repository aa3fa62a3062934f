// The real orld, on the real engine library, recording one multicast G.711 transmission inside a
// network namespace of the test's own: the signed file, its row, the status report, the
// health-check port and a clean stop, all checked from outside, through the files orld leaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "recorder/OrlStopGuard.hpp"
#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tests/recorder/support/WireTap.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldEndToEndTests {

namespace {

using namespace OrldHarness;

class OrldEndToEndTest : public ::testing::Test {
protected:
    // The service configuration and groups file of one recorder on loopback; the identity's key
    // goes into the policy as PEM text. timelines adds to (or replaces) the policy's settings.
    void writeConfiguration(const std::string& multicastAddress, uint16_t mediaPort,
                            const Json& externalCodecs = Json::array(), const Json& timelines = Json::object())
    {
        identity = CryptoTestSupport::makeIdentity();
        Json policy = recorderEnginePolicy(dir, identity);
        if (!externalCodecs.empty())
            policy["externalCodecs"] = externalCodecs;
        policy["timelines"].update(timelines);
        const Json service = {
            {"id", "e2e-recorder"},
            {"groupsConfigurationFileName", dir.path("groups.json")},
            {"groupsConfigurationFileCheckSecs", 1},
            {"statusReport",
             {{"enabled", true}, {"fileName", reportPath()}, {"intervalSecs", 1}, {"includeGroupDetail", true}}},
            {"externalHealthCheckResponder", {{"listenPort", healthPort}, {"immediateClose", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"configurationCheckSignalName", ""},
            {"enginePolicy", policy},
        };
        const Json groups = {{"groups",
                              {{{"id", groupId},
                                {"type", 1},
                                {"name", "End to end"},
                                {"rx", {{"address", multicastAddress}, {"port", mediaPort}}},
                                {"tx", {{"address", multicastAddress}, {"port", mediaPort}}},
                                {"txAudio", {{"encoder", 1}}}}}}};
        std::filesystem::create_directories(dir.path("data"));
        std::ofstream(dir.path("orld_conf.json")) << service.dump();
        std::ofstream(dir.path("groups.json")) << groups.dump();
    }

    std::string reportPath() const { return dir.path("status.json"); }
    std::string databasePath() const { return dir.path("data/ostrel-engine.sqlite"); }

    // The group's entry state in the report, -1 while there is none.
    int reportedGroupState()
    {
        const Json state = field(readJson(reportPath()), "/groups/detail/0/state");
        return state.is_number_integer() ? state.get<int>() : -1;
    }

    // A multicast address and a media port picked at random for each run.
    static std::string randomMulticast(std::mt19937& random)
    {
        return "239." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250) + "."
               + std::to_string(random() % 250 + 1);
    }
    static uint16_t randomMediaPort(std::mt19937& random) { return static_cast<uint16_t>(20000 + random() % 20000); }

    // orld's command line on the folder's configuration.
    std::vector<std::string> orldArguments() const { return {"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"}; }

    // Waits until the report shows the recorded group joined and connected.
    bool groupConnected()
    {
        return eventually([&] {
            pollPause();
            return reportedGroupState() == connected;
        });
    }

    void session(bool record, int stopSignal);
    void checkRecordedRow(const std::vector<std::string>& row, const Talker::Transmission& sent, bool whole,
                          int64_t inactivityMs);
    enum class Refusal { lockedByAnotherProcess, fullFileSystem };
    void groomingWhileTheIndexRefusesSession(Refusal how);
    void runningStateRefusedSession(Refusal how);
    // The configuration of a session whose index is to refuse: recordings under "recordings"
    // (elsewhere than the index) on a channel of its own, with these timeline settings too.
    void configureForRefusal(Refusal how, const Json& timelines);
    std::string recordingsFolder() const { return dir.path("recordings/" + groupId); }
    // Waits until count recordings are stored and the index names exactly them (and no
    // recording in progress, unless finishedOnly).
    bool rowsMatchFiles(size_t count, bool finishedOnly = true);
    // SIGTERM, and exit status 0 within the give-up.
    void cleanStop(ChildProcess& orld);
    // In the test's namespace: picks the run's multicast address and media port (channel) and,
    // with a full file system to come, puts the data folder (the index) alone on a small one.
    void pickChannel(Refusal how)
    {
        channel.multicast = randomMulticast(random);
        channel.mediaPort = randomMediaPort(random);
        if (how == Refusal::fullFileSystem) {
            std::filesystem::create_directories(dir.path("data"));
            ASSERT_EQ(0, mount("tmpfs", dir.path("data").c_str(), "tmpfs", 0, "size=16m")) << std::strerror(errno);
        }
    }
    // The usual configuration, on a channel picked for the run.
    void configureOnAChannel()
    {
        pickChannel(Refusal::lockedByAnotherProcess);
        writeConfiguration(channel.multicast, channel.mediaPort);
    }
    // Transmissions on the channel, one after the other, each kept in talks with its send times.
    void transmit(int count) { transmitTalks(talks, groupId, channel.multicast, channel.mediaPort, count, random); }
    // Every talk sent on the channel is in the folder's recordings, and the index names exactly
    // them (finished ones only, unless not finishedOnly).
    bool talksMatchRows(bool finishedOnly = true);
    // Every talk sent on the channel is kept as sent (one recording, or split only where the sender
    // paused) in the folder's recordings, and nothing else is.
    void expectTalksKept(const std::string& folder)
    {
        expectKeptAsSent(talks, keptInFiles(folder), inactivityMsOf(dir, groupId));
    }
    SentTalks talks;
    std::mt19937 random{std::random_device{}()};
    struct {
        std::string multicast;
        uint16_t mediaPort = 0;
    } channel;
    void moduleSession();
    void fileSession();
    void refusedGroupSession();

    // The groups file: the recorded group (on the given address, by the given name) after more
    // groups given as JSON.
    void writeGroups(const std::string& multicastAddress, uint16_t mediaPort, const Json& others,
                     const std::string& name = "End to end")
    {
        Json list = others;
        list.push_back({{"id", groupId},
                        {"type", 1},
                        {"name", name},
                        {"rx", {{"address", multicastAddress}, {"port", mediaPort}}},
                        {"tx", {{"address", multicastAddress}, {"port", mediaPort}}},
                        {"txAudio", {{"encoder", 1}}}});
        std::ofstream(dir.path("groups.json")) << Json{{"groups", list}}.dump();
    }
    // The state of each group of the report, by id.
    std::map<std::string, int> reportedStates()
    {
        std::map<std::string, int> states;
        const Json detail = field(readJson(reportPath()), "/groups/detail");
        if (detail.is_array())
            for (const Json& group : detail)
                if (group.contains("id") && group.contains("state") && group["state"].is_number_integer())
                    states[group["id"].get<std::string>()] = group["state"].get<int>();
        return states;
    }

    TemporaryDirectory dir{"ostrel-e2e"};
    CryptoTestSupport::Identity identity;
    const std::string groupId = "e2e-group";
    const uint16_t healthPort = 18081;
    static constexpr int connected = 1; // the recorder's entry state of a connected group
};

// One life of orld: start, join, (one transmission,) two health checks, the stop signal; every
// check made in the namespace's process. Without the transmission, no row may appear.
void OrldEndToEndTest::session(bool record, int stopSignal)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        std::random_device seed;
        std::mt19937 random(seed());
        const std::string multicast = randomMulticast(random);
        const uint16_t mediaPort = randomMediaPort(random);
        writeConfiguration(multicast, mediaPort);
        if (::testing::Test::HasFatalFailure())
            return;

        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        // The engine reports the join at once and the connection after it, so a group that joined
        // and is connected shows the connected state last.
        ASSERT_TRUE(groupConnected()) << "the group never joined and connected";
        EXPECT_EQ("0", shutdownOk(databasePath())) << "while running";

        const Talker::Transmission sent = Talker::randomTransmission(random);
        SentTalks talks;
        if (record) {
            Talker::Sender sender("127.0.0.1");
            ASSERT_TRUE(sender.ok());
            Talker::SendTimes times;
            ASSERT_TRUE(sender.transmit(Talker::Sender::destination(multicast.c_str(), mediaPort), sent, &times));
            talks[std::to_string(sent.txId)] = {groupId, Talker::SentAudio(sent, std::move(times))};
        }
        EXPECT_TRUE(healthCheckClosedSilently(healthPort));
        EXPECT_TRUE(healthCheckClosedSilently(healthPort));

        const std::string columns = "event_id, type, direction, in_progress, archived, alias, rxtx_flags, node_id, "
                                    "tx_id, file_uri, metadata, ts_ended - ts_started, group_id";
        std::vector<std::vector<std::string>> kept;
        const bool recorded = record
                              && finishedRows(databasePath(), keptTalksQuery(), kept,
                                              [&](const std::vector<std::vector<std::string>>& rows) {
                                                  return talksComplete(rows, talks);
                                              });
        const bool counted = eventually([&] {
            pollPause();
            const Json count = field(readJson(reportPath()), "/healthChecks/count");
            return count.is_number_unsigned() && count.get<unsigned>() >= 2;
        });
        const Json report = readJson(reportPath());

        kill(orld.pid, stopSignal);
        const auto signalled = std::chrono::steady_clock::now();
        const int status = orld.wait(orldStopLimit);
        ASSERT_NE(-1, status) << "no exit within " << orldStopLimit.count() << " ms of signal " << stopSignal;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(OrlStopGuard::maxStopMs));
        EXPECT_EQ("1", shutdownOk(databasePath())) << "after the stop";

        // The report: exactly its keys, the joined group, the two checks.
        EXPECT_TRUE(counted) << report.dump();
        EXPECT_EQ((std::vector<std::string>{"failedSaves", "groomedRowsWaiting", "groups", "healthChecks", "hostName",
                                            "id", "queue", "rebuildWaiting", "systemCpuLoad", "ts", "unwrittenRows",
                                            "uptime", "version"}),
                  keysOf(report));
        EXPECT_EQ(Json(0), field(report, "/failedSaves"));
        EXPECT_EQ(Json(0), field(report, "/unwrittenRows"));
        EXPECT_EQ((std::vector<std::string>{"count", "detail"}), keysOf(field(report, "/groups")));
        EXPECT_EQ(Json(1), field(report, "/groups/count"));
        EXPECT_EQ(Json(connected), field(report, "/groups/detail/0/state"));
        EXPECT_EQ((std::vector<std::string>{"count", "rate", "rateEma"}), keysOf(field(report, "/healthChecks")));
        EXPECT_EQ((std::vector<std::string>{"avgExecNanos", "lowPriorityQueueDepth", "lowPriorityQueueFailures",
                                            "lowPriorityQueueMaxDepth", "maxExecNanos", "minExecNanos",
                                            "normalPriorityQueueDepth", "normalPriorityQueueFailures",
                                            "normalPriorityQueueMaxDepth", "ops", "spuriousWakeups", "wakeUps"}),
                  keysOf(field(report, "/queue")));
        EXPECT_EQ((std::vector<std::string>{"count", "rate", "rateEma"}), keysOf(field(report, "/queue/ops")));
        EXPECT_EQ(Json("e2e-recorder"), field(report, "/id"));

        // The log never shows the key, nor takes the one stop signal for a second one.
        const std::string log = orld.text();
        EXPECT_EQ(std::string::npos, log.find("received while stopping"));
        std::istringstream keyLines(identity.keyPem);
        for (std::string line; std::getline(keyLines, line);) {
            if (!line.empty()) {
                EXPECT_EQ(std::string::npos, log.find(line)) << "key line in the log: " << line;
            }
        }

        if (!record) {
            EXPECT_TRUE(Database(databasePath()).rows("SELECT event_id FROM timeline_events").empty());
            return;
        }

        // The talk: one recording, or split only where the sender itself paused.
        ASSERT_TRUE(recorded) << "no finished row";
        const int64_t inactivityMs = inactivityMsOf(dir, groupId);
        expectKeptAsSent(talks, kept, inactivityMs);
        const std::vector<std::vector<std::string>> rows =
            Database(databasePath()).rows("SELECT " + columns + " FROM timeline_events ORDER BY ts_started");
        ASSERT_EQ(kept.size(), rows.size());

        // One file for each, named after its event, in the group's folder.
        std::vector<std::string> wavs, named;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path("data/timelines")))
            if (entry.path().extension() == ".wav")
                wavs.push_back(entry.path().string());
        for (const std::vector<std::string>& row : rows)
            named.push_back(dir.path("data/timelines/" + groupId + "/" + row[0] + ".wav"));
        std::sort(wavs.begin(), wavs.end());
        std::sort(named.begin(), named.end());
        ASSERT_EQ(named, wavs);
        for (const std::vector<std::string>& row : rows) {
            SCOPED_TRACE(row[0]);
            checkRecordedRow(row, sent, rows.size() == 1, inactivityMs);
        }
    });
}

// A row of session()'s transmission (its columns) and its file: signed, indexed, its metadata the
// row's. Alone, it holds the whole talk of a second; a part of a split talk holds its own share.
void OrldEndToEndTest::checkRecordedRow(const std::vector<std::string>& row, const Talker::Transmission& sent,
                                        bool whole, int64_t inactivityMs)
{
    EXPECT_EQ("1", row[1]);
    EXPECT_EQ("1", row[2]);
    EXPECT_EQ("0", row[3]);
    EXPECT_EQ("0", row[4]);
    EXPECT_EQ("TESTER", row[5]);
    EXPECT_EQ("0", row[6]);
    EXPECT_EQ(Talker::guidText(sent.nodeId), row[7]);
    EXPECT_EQ(std::to_string(sent.txId), row[8]);
    EXPECT_EQ(groupId, row[12]);

    const std::string eventId = row[0];
    const std::string wavPath = dir.path("data/timelines/" + groupId + "/" + eventId + ".wav");
    EXPECT_EQ("file://" + wavPath, row[9]);

    const std::string file = readFile(wavPath);
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ("RIFF", file.substr(0, 4));
    EXPECT_EQ(file.size() - 8, le32(file, 4));
    EXPECT_EQ("WAVE", file.substr(8, 4));
    const std::vector<Chunk> chunks = chunksOf(file);
    for (const Chunk& c : chunks)
        EXPECT_EQ(0u, c.length % 2) << c.id;
    ASSERT_EQ(signedRecordingChunkIds, chunkIds(chunks));
    const Chunk& json = chunks[0];
    const Chunk& fmt = chunks[1];
    const Chunk& data = chunks[2];
    const Chunk& cert = chunks[3];
    const Chunk& sig = chunks[4];
    EXPECT_EQ(file.size(), sig.bodyAt + sig.length);

    const unsigned char expectedFormat[] = {0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                            0x80, 0x3E, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(expectedFormat), sizeof expectedFormat),
              file.substr(fmt.bodyAt, fmt.length));
    const uint32_t samples = data.length / 2;
    // Its audio is the judge's (expectKeptAsSent): whole, or a share of the talk.
    if (whole)
        ASSERT_EQ(16000u, data.length);
    const long duration = std::stol(row[11]);
    if (whole) {
        EXPECT_GE(duration, 500);
        EXPECT_LE(duration, 3000);
    } else {
        // A part ends on its end signal, or its inactivity time after its last frame.
        EXPECT_GE(duration, 0);
        EXPECT_LE(duration, long(samples / 8) + inactivityMs + 1000);
    }

    // "json": the metadata and a NUL, the same text as the row's.
    const std::string jsonBody = file.substr(json.bodyAt, json.length);
    const size_t nul = jsonBody.find('\0');
    ASSERT_NE(std::string::npos, nul);
    const std::string metadata = jsonBody.substr(0, nul);
    EXPECT_EQ(metadata, row[10]);
    const Json wrapped = Json::parse(metadata, nullptr, false);
    ASSERT_TRUE(wrapped.is_object()) << metadata;
    EXPECT_EQ(std::vector<std::string>{"ostrelEvent"}, keysOf(wrapped));
    EXPECT_TRUE(keysAscending(wrapped)) << metadata;
    const Json& event = wrapped["ostrelEvent"];
    ASSERT_TRUE(event.is_object()) << metadata;
    EXPECT_EQ("TESTER", event.value("alias", ""));
    EXPECT_EQ(Json(samples / 8), field(event, "/audio/ms")) << metadata;
    EXPECT_EQ(Json(samples), field(event, "/audio/samples")) << metadata;
    if (whole) {
        EXPECT_EQ(Json(1000), field(event, "/audio/ms")) << metadata;
        EXPECT_EQ(Json(8000), field(event, "/audio/samples")) << metadata;
    }
    EXPECT_EQ(1, event.value("direction", 0));
    EXPECT_EQ(1, event.value("type", 0));
    EXPECT_EQ(groupId, event.value("groupId", ""));
    EXPECT_EQ(Talker::guidText(sent.nodeId), event.value("nodeId", ""));
    EXPECT_EQ(sent.txId, event.value("txId", 0u));
    EXPECT_FALSE(event.contains("inProgress"));
    EXPECT_EQ("file://" + wavPath, event.value("uri", ""));
    EXPECT_EQ(eventId, event.value("id", ""));

    // "cert" is ours; "sig " covers bytes 8 to the end of "cert" and no longer does once one
    // sample changes.
    const std::string certificate = file.substr(cert.bodyAt, cert.length);
    EXPECT_EQ(identity.certificatePem, certificate.substr(0, certificate.find('\0')));
    const std::string sigBody = file.substr(sig.bodyAt, sig.length);
    const std::string signature = sigBody.substr(0, sigBody.find('\0'));
    std::string signedRange = file.substr(8, cert.bodyAt + cert.length - 8);
    EXPECT_TRUE(signatureVerifies(identity.certificatePem, signedRange, signature));
    if (data.length > 0) {
        signedRange[data.bodyAt - 8 + std::min<size_t>(100, data.length - 1)] ^= 0x01;
        EXPECT_FALSE(signatureVerifies(identity.certificatePem, signedRange, signature));
    }
}

// A transmission in the payload type of a codec module that orld loads: received, decoded by the
// module and recorded.
void OrldEndToEndTest::moduleSession()
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        std::random_device seed;
        std::mt19937 random(seed());
        const std::string multicast = randomMulticast(random);
        const uint16_t mediaPort = randomMediaPort(random);
        const std::string module = std::string(OSTREL_CODEC_MODULE_DIR) + "/ostrel_test_codec_module.so";
        writeConfiguration(multicast, mediaPort,
                           Json::array({{{"name", "testCodec"}, {"file", module}, {"configuration", "pt=101"}}}));
        if (::testing::Test::HasFatalFailure())
            return;

        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(groupConnected()) << "the group never joined and connected";
        EXPECT_NE(std::string::npos, orld.text().find("loaded module '" + module + "'"));

        // The module's codec is 16 kHz stereo, one sample per byte: 20 ms is 640 bytes.
        Talker::Transmission sent = Talker::randomTransmission(random);
        sent.payloadType = 101;
        sent.frameBytes = 640;
        Talker::Sender sender("127.0.0.1");
        ASSERT_TRUE(sender.ok());
        Talker::SendTimes times;
        ASSERT_TRUE(sender.transmit(Talker::Sender::destination(multicast.c_str(), mediaPort), sent, &times));

        std::vector<std::vector<std::string>> rows;
        ASSERT_NO_FATAL_FAILURE(finishedRowsThenStop(
            orld, databasePath(), "SELECT event_id, in_progress, tx_id, file_uri FROM timeline_events", rows));

        // One recording, or one more for each pause of the sender itself as long as the inactivity
        // time (the module's decode is not known sample for sample: counted, not judged).
        const size_t most = Talker::mostRecordings(times, inactivityMsOf(dir, groupId));
        ASSERT_LE(1u, rows.size());
        ASSERT_GE(most, rows.size()) << "recordings of one transmission whose sender paused " << most - 1
                                     << " time(s) for the inactivity time";
        for (const std::vector<std::string>& row : rows) {
            SCOPED_TRACE(row[0]);
            EXPECT_EQ(std::to_string(sent.txId), row[2]);
            const std::string wavPath = dir.path("data/timelines/" + groupId + "/" + row[0] + ".wav");
            EXPECT_EQ("file://" + wavPath, row[3]);
            const std::string file = readFile(wavPath);
            ASSERT_GE(file.size(), 12u);
            const std::vector<Chunk> chunks = chunksOf(file);
            ASSERT_EQ(signedRecordingChunkIds, chunkIds(chunks));
            const Chunk& data = chunks[2];
            // Every recorded sample is the module's decode of a byte sent (the byte x 256), and the
            // recording is not silence.
            std::set<int16_t> decodes;
            for (size_t i = 0; i < Talker::codeCycle.size(); ++i)
                decodes.insert(static_cast<int16_t>(Talker::codeCycle[i] * 256));
            size_t audible = 0;
            for (size_t at = data.bodyAt; at + 1 < data.bodyAt + data.length; at += 2) {
                const auto sample =
                    static_cast<int16_t>(static_cast<uint8_t>(file[at]) | static_cast<uint8_t>(file[at + 1]) << 8);
                audible += sample != 0 ? 1 : 0;
                if (decodes.count(sample) == 0 && sample != 0) {
                    ADD_FAILURE() << "sample " << sample << " at byte " << at - data.bodyAt
                                  << " is no decode of the module";
                    break;
                }
            }
            EXPECT_GT(audible, data.length / 4);
        }
    });
}

// A groups file whose first group has an id the engine refuses: that group alone fails (state -1
// in the report), the other is created and records; an edit that adds another such group leaves
// the running one as it is.
void OrldEndToEndTest::refusedGroupSession()
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        std::random_device seed;
        std::mt19937 random(seed());
        const std::string multicast = randomMulticast(random);
        const uint16_t mediaPort = randomMediaPort(random);
        writeConfiguration(multicast, mediaPort);
        if (::testing::Test::HasFatalFailure())
            return;
        const Json refused = Json::array({{{"id", "../x"}, {"type", 1}, {"name", "Refused"}}});
        writeGroups(multicast, mediaPort, refused);

        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        const std::map<std::string, int> started = {{"../x", -1}, {groupId, connected}};
        ASSERT_TRUE(eventually([&] {
            pollPause();
            return reportedStates() == started;
        })) << readFile(reportPath());
        EXPECT_NE(std::string::npos,
                  orld.text().find("group 0 ('../x') would be refused by the engine: id begins with '.' - the group "
                                   "is not created"));

        Json more = refused;
        more.push_back({{"id", "a/b"}, {"type", 1}});
        writeGroups(multicast, mediaPort, more);
        const std::map<std::string, int> edited = {{"../x", -1}, {"a/b", -1}, {groupId, connected}};
        ASSERT_TRUE(eventually([&] {
            pollPause();
            return reportedStates() == edited;
        })) << readFile(reportPath());
        const std::string log = orld.text();
        EXPECT_EQ(std::string::npos, log.find("deleting recreatable group " + groupId));
        EXPECT_EQ(std::string::npos, log.find("onGroupDeleted : '" + groupId + "'"));

        const Talker::Transmission sent = Talker::randomTransmission(random);
        Talker::Sender sender("127.0.0.1");
        ASSERT_TRUE(sender.ok());
        Talker::SendTimes times;
        ASSERT_TRUE(sender.transmit(Talker::Sender::destination(multicast.c_str(), mediaPort), sent, &times));
        SentTalks talks;
        talks[std::to_string(sent.txId)] = {groupId, Talker::SentAudio(sent, std::move(times))};
        // Recorded in the group that was made: one recording, or split only where the sender paused.
        std::vector<std::vector<std::string>> rows;
        ASSERT_NO_FATAL_FAILURE(keptTalksThenStop(orld, databasePath(), talks, rows));
        expectKeptAsSent(talks, rows, inactivityMsOf(dir, groupId));
        EXPECT_EQ("1", shutdownOk(databasePath()));
    });
}

// The status report names a group as the groups file names it now: after a rename, and after an
// edit that names the group twice (the later entry is the one used).
TEST_F(OrldEndToEndTest, TheStatusReportShowsTheNameTheGroupsFileGivesNow)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configureOnAChannel();
        if (::testing::Test::HasFatalFailure())
            return;
        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(groupConnected());
        const auto reportedName = [&] {
            const Json name = field(readJson(reportPath()), "/groups/detail/0/name");
            return name.is_string() ? name.get<std::string>() : std::string();
        };
        EXPECT_EQ("End to end", reportedName());
        const struct {
            const char* what;
            Json before; // entries of the group's id ahead of the one used
            const char* name;
        } edits[] = {
            {"renamed", Json::array(), "Renamed"},
            {"named twice", Json::array({{{"id", groupId}, {"type", 1}, {"name", "Ignored"}}}), "Used"},
        };
        for (const auto& edit : edits) {
            writeGroups(channel.multicast, channel.mediaPort, edit.before, edit.name);
            EXPECT_TRUE(eventually([&] {
                pollPause();
                return reportedName() == edit.name && reportedGroupState() == connected;
            })) << edit.what
                << ": " << readFile(reportPath());
        }
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
    });
}

// A 16-bit PCM RIFF/WAVE file, 8000 Hz mono.
void writeWave(const std::string& path, const std::vector<int16_t>& samples)
{
    const auto le = [](std::string& out, uint32_t value, int bytes) {
        for (int n = 0; n < bytes; ++n)
            out.push_back(static_cast<char>(value >> (8 * n)));
    };
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::string file = "RIFF";
    le(file, 36 + dataBytes, 4);
    file += "WAVEfmt ";
    // The "fmt " chunk: 16 bytes of PCM, one channel, 8000 Hz, 16000 bytes a second, 2-byte frames of 16 bits.
    const std::pair<uint32_t, int> format[] = {{16, 4}, {1, 2}, {1, 2}, {8000, 4}, {16000, 4}, {2, 2}, {16, 2}};
    for (const auto& [value, bytes] : format)
        le(file, value, bytes);
    file += "data";
    le(file, dataBytes, 4);
    file.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    std::ofstream(path, std::ios::binary) << file;
}

// The engine library's own transmit path, end to end: a host of the library plays a file as
// "BOB" on the group orld records, and orld keeps one recording of every sample of it.
void OrldEndToEndTest::fileSession()
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        std::random_device seed;
        std::mt19937 random(seed());
        const std::string multicast = randomMulticast(random);
        const uint16_t mediaPort = randomMediaPort(random);
        writeConfiguration(multicast, mediaPort);
        if (::testing::Test::HasFatalFailure())
            return;

        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(groupConnected()) << "the group never joined and connected";

        // 1.2 s of samples whose mu-law code decodes back to the same value, so the recording must
        // hold the file itself; silence never lasts a whole frame.
        std::vector<int16_t> source(9600);
        for (size_t n = 0; n < source.size(); ++n)
            source[n] = Talker::decodedCycle[(n / 5) % Talker::decodedCycle.size()];
        writeWave(dir.path("speech.wav"), source);
        std::filesystem::create_directories(dir.path("talker-data"));
        // The engine sends in another process: its send times are what the wire shows.
        WireTap tap(multicast, mediaPort);
        ASSERT_TRUE(tap.ok()) << std::strerror(errno);
        ChildProcess talker({multicast, std::to_string(mediaPort), dir.path("speech.wav"), dir.path("talker-data")},
                            dir.path("talker.log"), OSTREL_FILE_TALKER);
        const int talkerStatus = talker.wait(180s);
        ASSERT_TRUE(WIFEXITED(talkerStatus) && WEXITSTATUS(talkerStatus) == 0)
            << "talker status " << talkerStatus << "\n"
            << talker.tail();
        Talker::SentAudio sent;
        sent.samples = source;
        sent.frameSamples = 160;
        sent.frames = source.size() / sent.frameSamples;
        sent.times = tap.times();

        // Every sample's row (a split talk's later part too), then the stop.
        std::vector<std::vector<std::string>> rows;
        const auto number = [](const Json& value) { return value.is_number() ? value.get<int64_t>() : int64_t{0}; };
        EXPECT_TRUE(finishedRows(
            databasePath(),
            "SELECT event_id, in_progress, alias, file_uri, metadata FROM timeline_events ORDER BY "
            "ts_started",
            rows,
            [&](const std::vector<std::vector<std::string>>& now) {
                int64_t samples = 0;
                for (const std::vector<std::string>& row : now)
                    samples += number(field(Json::parse(row[4], nullptr, false), "/ostrelEvent/audio/samples"));
                return samples >= int64_t(source.size());
            }))
            << rows.size() << " rows";
        ASSERT_NO_FATAL_FAILURE(stopCleanly(orld));

        // One recording of every sample, or split only where the engine's transmit paused for the
        // inactivity time (a process a loaded machine left without CPU).
        std::vector<Talker::KeptRecording> kept;
        for (const std::vector<std::string>& row : rows) {
            SCOPED_TRACE(row[0]);
            EXPECT_EQ("BOB", row[2]);
            const std::string wavPath = dir.path("data/timelines/" + groupId + "/" + row[0] + ".wav");
            EXPECT_EQ("file://" + wavPath, row[3]);
            const std::string file = readFile(wavPath);
            ASSERT_GE(file.size(), 12u);
            const std::vector<Chunk> chunks = chunksOf(file);
            ASSERT_EQ(5u, chunks.size());
            const Chunk& json = chunks[0];
            const Chunk& data = chunks[2];
            ASSERT_EQ("data", data.id);
            if (rows.size() == 1)
                ASSERT_EQ(source.size() * 2, data.length);
            const Json metadata =
                Json::parse(file.substr(json.bodyAt, file.find('\0', json.bodyAt) - json.bodyAt), nullptr, false);
            EXPECT_EQ(Json("BOB"), field(metadata, "/ostrelEvent/alias")) << metadata.dump();
            EXPECT_EQ(Json(data.length / 2), field(metadata, "/ostrelEvent/audio/samples")) << metadata.dump();
            kept.push_back(Talker::KeptRecording::withAudio(row[0], audioOfFile(file),
                                                            number(field(metadata, "/ostrelEvent/started")),
                                                            number(field(metadata, "/ostrelEvent/ended"))));
        }
        const Talker::SplitVerdict verdict = Talker::judgeSplits(sent, kept, inactivityMsOf(dir, groupId));
        EXPECT_TRUE(verdict.accepted) << verdict.explanation;
    });
}

// Stopped by SIGHUP, as when the terminal it runs in is closed: a clean stop all the same.
TEST_F(OrldEndToEndTest, StartsJoinsReportsAnswersHealthChecksAndStopsCleanly)
{
    session(false, SIGHUP);
}

TEST_F(OrldEndToEndTest, RecordsOneMulticastTransmissionSignedAndIndexed)
{
    session(true, SIGTERM);
}

TEST_F(OrldEndToEndTest, AGroupTheEngineWouldRefuseFailsAloneAndTheOthersRecord)
{
    refusedGroupSession();
}

TEST_F(OrldEndToEndTest, RecordsATransmissionInTheCodecModulesPayloadType)
{
    moduleSession();
}

TEST_F(OrldEndToEndTest, RecordsAFileTransmissionOfTheEngineWhole)
{
    fileSession();
}

// A talker that pauses in the middle of its talk for longer than the inactivity time, on purpose:
// orld keeps the talk as two recordings, split where the pause lay, and the judge of split talks
// accepts them for that pause. Judged against the talker's times without the pause, the same
// recordings are refused, the split named: a split the sender did not make is caught.
TEST_F(OrldEndToEndTest, ATalkersOwnPauseExplainsItsSplitAndNothingElseDoes)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configureOnAChannel();
        if (::testing::Test::HasFatalFailure())
            return;
        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(groupConnected());
        const int64_t inactivityMs = inactivityMsOf(dir, groupId);
        EXPECT_EQ(2000, inactivityMs) << "the signalled time, four times the inbound one";

        const Talker::Transmission t = Talker::randomTransmission(random);
        const std::vector<std::vector<uint8_t>> datagrams = Talker::datagrams(t);
        constexpr size_t pausedBefore = 25;
        const auto pause = std::chrono::milliseconds(inactivityMs + 1000);
        Talker::Sender sender("127.0.0.1");
        ASSERT_TRUE(sender.ok());
        const sockaddr_in to = Talker::Sender::destination(channel.multicast.c_str(), channel.mediaPort);
        Talker::SendTimes times(datagrams.size());
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < datagrams.size(); ++k) {
            const size_t slot = std::min(k, static_cast<size_t>(t.frames));
            std::this_thread::sleep_until(start + Talker::framePeriod * static_cast<int>(slot)
                                          + (k >= pausedBefore ? pause : std::chrono::milliseconds(0)));
            if (k == 0)
                times.begin();
            ASSERT_TRUE(sender.send(to, datagrams[k]));
            times.sent();
        }
        SentTalks sent;
        sent[std::to_string(t.txId)] = {groupId, Talker::SentAudio(t, times)};
        std::vector<std::vector<std::string>> rows;
        ASSERT_NO_FATAL_FAILURE(keptTalksThenStop(orld, databasePath(), sent, rows));

        std::vector<Talker::KeptRecording> recordings;
        for (const KeptFile& k : keptOfRows(rows))
            recordings.push_back(Talker::KeptRecording::withAudio(k.eventId, k.audio, k.startedMs, k.endedMs));
        const Talker::SplitVerdict verdict = Talker::judgeSplits(sent.begin()->second.audio, recordings, inactivityMs);
        EXPECT_TRUE(verdict.accepted) << verdict.explanation;
        EXPECT_NE(verdict.splitsBefore.end(),
                  std::find(verdict.splitsBefore.begin(), verdict.splitsBefore.end(), pausedBefore))
            << "the pause did not end the talk: " << verdict.explanation;

        Talker::SendTimes unpaused(times.size());
        const int64_t pauseNs = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
        for (size_t k = 0; k < times.size(); ++k)
            unpaused.sentAt(1, times.at(k) - (k >= pausedBefore ? pauseNs : 0));
        const Talker::SplitVerdict refused =
            Talker::judgeSplits(Talker::SentAudio(t, unpaused), recordings, inactivityMs);
        EXPECT_FALSE(refused.accepted);
        EXPECT_NE(std::string::npos, refused.explanation.find("split between datagrams 24 and 25"))
            << refused.explanation;
    });
}

// The index held by another process (BEGIN EXCLUSIVE) for longer than the busy time-out while a
// transmission is recorded: the file is saved, the status report counts the rows not yet written,
// and once the database answers the rows are written while orld runs, the count goes back to 0 and
// the stop is clean (no rebuild needed).
TEST_F(OrldEndToEndTest, RowsHeldBackByALockedIndexAreReportedAndWrittenOnceItAnswers)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        std::random_device seed;
        std::mt19937 random(seed());
        const std::string multicast = randomMulticast(random);
        const uint16_t mediaPort = randomMediaPort(random);
        writeConfiguration(multicast, mediaPort);
        if (::testing::Test::HasFatalFailure())
            return;
        ChildProcess orld(orldArguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(groupConnected());
        const auto unwrittenRows = [&] {
            const Json rows = field(readJson(reportPath()), "/unwrittenRows");
            return rows.is_number_unsigned() ? rows.get<int>() : -1;
        };

        sqlite3* other = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(databasePath().c_str(), &other));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
        transmitTalks(talks, groupId, multicast, mediaPort, 1, random);
        const std::string folder = dir.path("data/timelines/" + groupId);
        const auto wavs = [&] { return storedIds(folder).size(); };
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return talksComplete(keptInFiles(folder), talks);
        })) << "the file waited for its row";
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return unwrittenRows() >= 1;
        })) << readJson(reportPath()).dump();
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr));
        sqlite3_close(other);

        EXPECT_TRUE(eventually([&] {
            pollPause();
            return Database(databasePath()).rows("SELECT event_id FROM timeline_events WHERE in_progress = 0").size()
                   == wavs();
        })) << "the row came only with a rebuild";
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return unwrittenRows() == 0;
        }));

        kill(orld.pid, SIGTERM);
        ASSERT_NE(-1, orld.wait(orldStopLimit)) << "no exit within " << orldStopLimit.count() << " ms of SIGTERM";
        EXPECT_EQ("1", shutdownOk(databasePath())) << "the index was complete at the stop";
        expectTalksKept(folder);
    });
}

namespace {

// Makes the index refuse writes until ended: another process holds it (past orld's busy
// time-out), or the file system it is on alone is full.
class IndexRefusal {
public:
    IndexRefusal(bool lock, std::string databasePath, std::string fillerPath)
        : locking(lock), database(std::move(databasePath)), filler(std::move(fillerPath))
    {
    }
    ~IndexRefusal() { end(); }
    void begin()
    {
        if (locking) {
            ASSERT_EQ(SQLITE_OK, sqlite3_open(database.c_str(), &other));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
            return;
        }
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        while (write(fd, block.data(), block.size()) > 0) {}
        const int error = errno;
        close(fd);
        ASSERT_EQ(ENOSPC, error);
    }
    void end()
    {
        if (other != nullptr) {
            sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            other = nullptr;
        }
        if (!locking)
            unlink(filler.c_str());
    }

private:
    bool locking;
    std::string database;
    std::string filler;
    sqlite3* other = nullptr;
};

// The ids of the rows of the index; rows of recordings in progress too unless finishedOnly.
std::set<std::string> indexedIds(const std::string& databasePath, bool finishedOnly = true)
{
    std::set<std::string> ids;
    for (const auto& row : Database(databasePath)
                               .rows(finishedOnly ? "SELECT event_id FROM timeline_events WHERE in_progress = 0"
                                                  : "SELECT event_id FROM timeline_events"))
        ids.insert(row[0]);
    return ids;
}

} // namespace

void OrldEndToEndTest::configureForRefusal(Refusal how, const Json& timelines)
{
    pickChannel(how);
    if (::testing::Test::HasFatalFailure())
        return;
    Json settings = timelines;
    settings["storageRoot"] = dir.path("recordings");
    writeConfiguration(channel.multicast, channel.mediaPort, Json::array(), settings);
}

bool OrldEndToEndTest::rowsMatchFiles(size_t count, bool finishedOnly)
{
    return eventually([&] {
        pollPause();
        const std::set<std::string> stored = storedIds(recordingsFolder());
        return stored.size() == count && indexedIds(databasePath(), finishedOnly) == stored;
    });
}

bool OrldEndToEndTest::talksMatchRows(bool finishedOnly)
{
    return eventually([&] {
        pollPause();
        const std::set<std::string> stored = storedIds(recordingsFolder());
        return talksComplete(keptInFiles(recordingsFolder()), talks)
               && indexedIds(databasePath(), finishedOnly) == stored;
    });
}

void OrldEndToEndTest::cleanStop(ChildProcess& orld)
{
    kill(orld.pid, SIGTERM);
    const int status = orld.wait(60s);
    ASSERT_NE(-1, status) << "no exit within 60 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Grooming ("maxEvents" 2, every second) deletes files while the index refuses to delete their rows:
// the rows wait, and the status report counts them. A stop before the index answers does not wait
// for it (a clean exit within the hung-stop guard's 10 s) and leaves no clean-stop mark, and the
// next start's rebuild makes rows and files match; once the index answers while orld runs, the
// waiting rows go without a restart and the stop is clean.
void OrldEndToEndTest::groomingWhileTheIndexRefusesSession(Refusal how)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        const bool full = how == Refusal::fullFileSystem;
        configureForRefusal(how, {{"maxEvents", 2}, {"groomingIntervalSecs", 1}});
        if (::testing::Test::HasFatalFailure())
            return;
        IndexRefusal refusal(!full, databasePath(), dir.path("data/filler"));
        const auto files = [&] { return storedIds(recordingsFolder()); };
        // Files recorded while the index refused, and the rows of the files that were there before
        // waiting for it.
        const auto groomedRowsWaiting = [&] {
            const Json rows = field(readJson(reportPath()), "/groomedRowsWaiting");
            return rows.is_number_unsigned() ? rows.get<int>() : -1;
        };
        const auto refusedWhileRecording = [&](const ChildProcess& orld) {
            const std::set<std::string> before = files();
            const size_t logBefore = orld.text().size();
            refusal.begin();
            SentTalks these;
            transmitTalks(these, groupId, channel.multicast, channel.mediaPort, 3, random);
            size_t saved = 0;
            const bool settled = eventually([&] {
                pollPause();
                // All three saved, and groomed down to two: a look between the second's save
                // and the third's would see two files that are not the last state.
                const std::string log = orld.text().substr(logBefore);
                saved = 0;
                for (size_t at = log.find("saved to disk"); at != std::string::npos;
                     at = log.find("saved to disk", at + 1))
                    ++saved;
                const std::set<std::string> stored = files();
                return orld.text().find("the database does not delete the rows of groomed files") != std::string::npos
                       && saved >= 3 && stored.size() == 2
                       && std::none_of(stored.begin(), stored.end(),
                                       [&](const std::string& id) { return before.count(id) != 0; });
            });
            // A save a talk, or one more for each pause of its sender as long as the inactivity time
            // (grooming leaves nothing else to judge them by).
            EXPECT_LE(saved, mostRecordings(these, inactivityMsOf(dir, groupId)));
            return settled;
        };
        const auto startOrld = [&](const char* log) {
            // The last life's report said connected too: transmissions sent on its word would
            // reach an orld still starting, and fewer recordings than transmissions leave files
            // of before for grooming to keep.
            std::filesystem::remove(reportPath());
            auto orld = std::make_unique<ChildProcess>(orldArguments(), dir.path(log));
            EXPECT_TRUE(groupConnected());
            return orld;
        };

        {
            auto orld = startOrld("orld.log");
            TailOnFailure tail(*orld);
            transmit(2);
            ASSERT_TRUE(rowsMatchFiles(2, false)) << "the index answers";
            ASSERT_TRUE(refusedWhileRecording(*orld));
            EXPECT_TRUE(eventually([&] {
                pollPause();
                return groomedRowsWaiting() >= 1;
            })) << readJson(reportPath()).dump();
            // The figures count what the index and the disk hold: the rows of the two files of
            // before, and the two files recorded since. The third recorded since was groomed before
            // its row could be written: it is neither.
            const std::set<std::string> stored = files();
            const std::set<std::string> indexed = indexedIds(databasePath(), false);
            const auto outside = [](const std::set<std::string>& these, const std::set<std::string>& those) {
                return int(std::count_if(these.begin(), these.end(),
                                         [&](const std::string& id) { return those.count(id) == 0; }));
            };
            ASSERT_EQ(2, outside(indexed, stored));
            ASSERT_EQ(2, outside(stored, indexed));
            // The figures follow the row writer, whose tries each wait the database's busy time-out
            // while the lock is held: on a loaded machine they come late, not wrong.
            EXPECT_TRUE(eventually([&] {
                pollPause();
                const Json report = readJson(reportPath());
                return field(report, "/groomedRowsWaiting") == Json(2) && field(report, "/unwrittenRows") == Json(2);
            })) << readJson(reportPath()).dump();
            ASSERT_NO_FATAL_FAILURE(cleanStop(*orld));
            // The stop's lines count them the same way.
            EXPECT_NE(std::string::npos, orld->text().find("2 rows of groomed files left in the index"));
            EXPECT_NE(std::string::npos, orld->text().find("2 rows of saved events not written"));
            // Within the guide's 10 s as orld's own guard counts them: neither ended nor let run
            // on (no save was under way). The wall clock here would count the sanitizers' exit
            // too, which takes seconds on a loaded machine.
            const std::string log = orld->text();
            EXPECT_EQ(std::string::npos, log.find("killing process due to hung shutdown"));
            EXPECT_EQ(std::string::npos, log.find("stop still saving recordings"));
            refusal.end();
            EXPECT_NE("1", shutdownOk(databasePath())) << "a clean stop with rows of deleted files in the index";
        }
        auto orld = startOrld("orld-again.log");
        TailOnFailure tail(*orld);
        EXPECT_TRUE(rowsMatchFiles(2, false)) << "rebuilt at the start";
        ASSERT_TRUE(refusedWhileRecording(*orld));
        refusal.end();
        EXPECT_TRUE(rowsMatchFiles(2, false)) << "the waiting rows were deleted once the index answered";
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return groomedRowsWaiting() == 0;
        }));
        ASSERT_NO_FATAL_FAILURE(cleanStop(*orld));
        EXPECT_EQ("1", shutdownOk(databasePath())) << "the index was complete at the stop";
    });
}

TEST_F(OrldEndToEndTest, GroomingWhileAnotherProcessHoldsTheIndexLeavesNoRowOfADeletedFile)
{
    groomingWhileTheIndexRefusesSession(Refusal::lockedByAnotherProcess);
}

TEST_F(OrldEndToEndTest, GroomingWhileTheIndexsFileSystemIsFullLeavesNoRowOfADeletedFile)
{
    groomingWhileTheIndexRefusesSession(Refusal::fullFileSystem);
}

// The index refuses to record the running state at start (another process holds it, or its file
// system is full), and a recording is saved while its row waits; then orld is killed. The last
// clean stop's mark is still in the index, yet the next start must rebuild it: rows = files.
void OrldEndToEndTest::runningStateRefusedSession(Refusal how)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        const bool full = how == Refusal::fullFileSystem;
        configureForRefusal(how, Json::object());
        if (::testing::Test::HasFatalFailure())
            return;
        IndexRefusal refusal(!full, databasePath(), dir.path("data/filler"));
        const std::string folder = recordingsFolder();

        {
            ChildProcess orld(orldArguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(groupConnected());
            transmit(1);
            ASSERT_TRUE(talksMatchRows());
            ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
            ASSERT_EQ("1", shutdownOk(databasePath()));
        }
        {
            refusal.begin();
            // The last life's report said connected too.
            std::filesystem::remove(reportPath());
            ChildProcess orld(orldArguments(), dir.path("orld-refused.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(eventually([&] {
                pollPause();
                return reportedGroupState() == connected;
            }));
            transmit(1);
            EXPECT_TRUE(eventually([&] {
                pollPause();
                return talksComplete(keptInFiles(folder), talks);
            }));
            if (!full) {
                EXPECT_TRUE(eventually([&] {
                    pollPause();
                    const Json rows = field(readJson(reportPath()), "/unwrittenRows");
                    return rows.is_number_unsigned() && rows.get<int>() >= 1;
                })) << "the row did not wait";
            }
            kill(orld.pid, SIGKILL);
            orld.wait(20s);
            refusal.end();
        }
        std::filesystem::remove(reportPath());
        ChildProcess orld(orldArguments(), dir.path("orld-again.log"));
        TailOnFailure tail(orld);
        EXPECT_TRUE(groupConnected());
        EXPECT_TRUE(talksMatchRows()) << "the next start did not rebuild the index";
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        EXPECT_EQ("1", shutdownOk(databasePath()));
        expectTalksKept(folder);
    });
}

TEST_F(OrldEndToEndTest, RunningStateRefusedByAnotherProcessAtStartStillRebuildsAfterAKill)
{
    runningStateRefusedSession(Refusal::lockedByAnotherProcess);
}

TEST_F(OrldEndToEndTest, RunningStateRefusedByAFullFileSystemAtStartStillRebuildsAfterAKill)
{
    runningStateRefusedSession(Refusal::fullFileSystem);
}

// After a kill the start must rebuild the index, but another process holds it past the busy
// time-out: the rebuild waits instead of turning the index off for the run. The status report
// counts what waits; recordings go on; once the lock goes, rows = files without a restart, and the
// stop is clean.
TEST_F(OrldEndToEndTest, RebuildRefusedAtStartIsDoneOnceTheIndexAnswersWithoutARestart)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configureOnAChannel();
        if (::testing::Test::HasFatalFailure())
            return;
        const std::string folder = dir.path("data/timelines/" + groupId);
        const auto reported = [&](const char* pointer) {
            const Json value = field(readJson(reportPath()), pointer);
            return value.is_number_unsigned() ? value.get<int>() : -1;
        };
        {
            ChildProcess orld(orldArguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(groupConnected());
            transmit(1);
            ASSERT_TRUE(eventually([&] {
                pollPause();
                return talksComplete(keptInFiles(folder), talks) && indexedIds(databasePath()) == storedIds(folder);
            }));
            kill(orld.pid, SIGKILL);
            orld.wait(20s);
        }
        IndexRefusal lock(true, databasePath(), std::string());
        lock.begin();
        std::filesystem::remove(reportPath());
        ChildProcess orld(orldArguments(), dir.path("orld-again.log"));
        TailOnFailure tail(orld);
        // Held until the start has given up waiting for it, and two more recordings meanwhile.
        ASSERT_TRUE(eventually([&] {
            pollPause();
            const std::string log = orld.text();
            const bool refused =
                log.find("rebuild failed (database is locked") != std::string::npos
                || log.find("rebuild of the index waits for the database (database is locked") != std::string::npos;
            return refused && reportedGroupState() == connected;
        }));
        transmit(2);
        EXPECT_TRUE(eventually([&] {
            pollPause();
            // The rebuild's count takes in the recordings made since it was refused.
            return talksComplete(keptInFiles(folder), talks)
                   && reported("/rebuildWaiting") == static_cast<int>(storedIds(folder).size());
        })) << readJson(reportPath()).dump();
        lock.end();
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return indexedIds(databasePath()) == storedIds(folder);
        })) << "rows and files differ after the lock went";
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return reported("/rebuildWaiting") == 0 && reported("/unwrittenRows") == 0;
        })) << readJson(reportPath()).dump();
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        EXPECT_EQ("1", shutdownOk(databasePath())) << "the index was complete at the stop";
        expectTalksKept(folder);
    });
}

// Starts while another process holds the index: the start neither waits for the lock to learn that
// no transmission id needs converting nor says its configuration's lines twice; and a stop asked
// for while the start waits for that lock is answered within the guide's 10 s, with exit status 0.
TEST_F(OrldEndToEndTest, AStartUnderAnotherProcesssLockWaitsForNoConversionAndAnswersAStop)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configureForRefusal(Refusal::lockedByAnotherProcess, {{"maxEventAgeSecs", 0}});
        if (::testing::Test::HasFatalFailure())
            return;
        const std::string belowOne = "enginePolicy timelines maxEventAgeSecs of 0 is below 1";
        const auto occurrences = [](const std::string& text, const std::string& line) {
            size_t n = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++n;
            return n;
        };
        {
            ChildProcess orld(orldArguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(groupConnected());
            ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        }
        IndexRefusal lock(true, databasePath(), std::string());
        lock.begin();
        {
            std::filesystem::remove(reportPath());
            ChildProcess orld(orldArguments(), dir.path("orld-locked.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(groupConnected());
            ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
            const std::string log = orld.text();
            EXPECT_EQ(std::string::npos, log.find("cannot convert negative tx_id values"));
            EXPECT_EQ(1u, occurrences(log, belowOne));
        }
        ChildProcess orld(orldArguments(), dir.path("orld-stopped.log"));
        TailOnFailure tail(orld);
        // The engine has begun to open the index that the lock holds.
        ASSERT_TRUE(eventually([&] {
            pollPause();
            return orld.text().find("opening database") != std::string::npos;
        }));
        kill(orld.pid, SIGTERM);
        const int status = orld.wait(orldStopLimit);
        ASSERT_NE(-1, status) << "no exit within " << orldStopLimit.count() << " ms of SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // Within the guard's first 10 s: a stop that waited for the lock would have been ended by
        // the guard, or let run on only with a line saying so.
        EXPECT_EQ(std::string::npos, orld.text().find("stop still saving recordings")) << orld.text();
    });
}

// The README's demo: its configuration, prepared by its own script with the project's OpenSSL,
// runs orld for three seconds and stops cleanly.
TEST(OrldDemoTest, DemoConfigurationRunsAndStopsWithExitZero)
{
    TemporaryDirectory dir{"ostrel-demo"};
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        const std::string run = dir.path("run");
        const std::string prepare = std::string("OPENSSL=") + OSTREL_OPENSSL_PROGRAM
                                    + " bash " OSTREL_SOURCE_DIR "/tools/demo/prepare.sh " + run + " >/dev/null";
        ASSERT_EQ(0, std::system(prepare.c_str()));
        struct stat key {};
        ASSERT_EQ(0, stat((run + "/identity.key").c_str(), &key));
        EXPECT_EQ(0600u, key.st_mode & 0777u);

        ChildProcess orld({"-cfg:" + run + "/orld_conf.json", "-mrs:3"}, dir.path("orld.log"));
        TailOnFailure tail(orld);
        const int status = orld.wait(60s);
        ASSERT_NE(-1, status) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const Json report = readJson(run + "/status.json");
        EXPECT_EQ(Json(1), field(report, "/groups/count")) << "the demo groups file was not read: " << report.dump();
    });
}

} // namespace

} // namespace OrldEndToEndTests
