// Many groups on one relay link through orld, over TLS and over QUIC, inside a network namespace of
// the test's own: the test relay program plays a plan of talkers and spoofs on its streams in real
// time. A main queue held up while thousands of talkers start must cost no frame (the link leaves
// the connection unread and the transport holds the relay back), and two-packet spoofs over the
// other groups must cost a clean group's talkers nothing.
//
// The sizes are CI's unless the environment names others (tools/flood/run-relay-flood.sh runs
// them at full size on a release build): OSTREL_RELAY_FLOOD_GROUPS, OSTREL_RELAY_FLOOD_HOLD_MS,
// OSTREL_RELAY_FLOOD_BUFFERS (orld's "maxActiveBufferObjects"; 0 for orld's own),
// OSTREL_RELAY_SPOOF_GROUPS, OSTREL_RELAY_SPOOF_RATE, OSTREL_RELAY_SPOOF_SECS, OSTREL_RELAY_CLEAN_TALKS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/relay/support/StreamPlan.hpp"
#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tests/recorder/support/OrldRelayFixture.hpp"
#include "tests/recorder/support/RelayPeerProcess.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldRelayFloodTests {

namespace {

using namespace OrldRelaySupport;

int sizeFromEnvironment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

std::string groupIdOf(int g)
{
    return "RELAY-" + std::to_string(g);
}

// The last "N in all" of orld's lines on datagrams dropped for want of a buffer: 0 without one.
unsigned long long droppedInAll(const std::string& log)
{
    const std::string line = "datagram(s) dropped since the last report, ";
    unsigned long long all = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        all = std::strtoull(log.c_str() + at + line.size(), nullptr, 10);
    return all;
}

// Ends orld when the run inside the namespace ends, however it ends: the namespace's process
// leaves without the fixture's destructor.
struct OrldEnd {
    explicit OrldEnd(std::unique_ptr<ChildProcess>& process) : orld(process) {}
    ~OrldEnd() { orld.reset(); }
    std::unique_ptr<ChildProcess>& orld;
};

class OrldRelayFloodTest : public OrldRelayFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // orld (the one with a test hold of its main queue) on `groups` relay groups over one link to
    // the peer, each group registered and connected.
    void startOrld(RelayPeerProcess& peer, int groups, const Json& policyPatch)
    {
        Json list = Json::array();
        for (int g = 0; g < groups; ++g)
            list.push_back({{"id", groupIdOf(g)}, {"quaystones", Json::array({memberOf(peer)})}});
        writeConfiguration(list, policyPatch);
        ::setenv("ORLD_TEST_HOLD_FILE", dir.path("hold").c_str(), 1);
        orld = std::make_unique<ChildProcess>(std::vector<std::string>{"-cfg:" + dir.path("orld_conf.json")},
                                              dir.path("orld.log"), ORLD_HELD_UP);
        // Thousands of streams register one after the other, each in a few moments; a loaded
        // machine stretches that to many minutes, so only a pause in them ends the wait.
        ASSERT_TRUE(eventuallyWhileProgressing(
            [&] {
                pollPause();
                return peer.registrations().size() >= static_cast<size_t>(groups);
            },
            [&] { return peer.registrations().size(); }, 300s))
            << peer.registrations().size() << " of " << groups << " streams registered";
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                return allConnected(static_cast<size_t>(groups));
            },
            120s))
            << "the groups never all connected";
    }

    // In a network namespace of the test's own: the peer over the test's transport and orld started
    // on `groups` relay groups to it, then body(peer). orld ends however the run ends.
    template <class Body> void runOverLink(int groups, const Json& policyPatch, Body body)
    {
        IsolatedNetwork::run([&] {
            ASSERT_TRUE(LoopbackSetup::bringUp(true));
            RelayPeerProcess peer(GetParam());
            ASSERT_TRUE(peer.ok());
            const OrldEnd end(orld);
            ASSERT_NO_FATAL_FAILURE(startOrld(peer, groups, policyPatch));
            TailOnFailure tail(*orld);
            body(peer);
        });
    }

    // Plays the plan and waits until the peer sent it all; the datagrams it sent, and in times when
    // the peer put each entry's datagrams on the connection.
    static size_t play(RelayPeerProcess& peer, const std::string& path, const std::vector<StreamPlan::Entry>& plan,
                       std::vector<Talker::SendTimes>& times)
    {
        EXPECT_TRUE(StreamPlan::write(path, plan));
        peer.play(path);
        EXPECT_TRUE(eventually(
            [&] {
                pollPause();
                return peer.playDone();
            },
            600s))
            << "the relay program never finished its plan";
        EXPECT_TRUE(StreamPlan::readTimes(path + ".times", times));
        EXPECT_EQ(plan.size(), times.size()) << "send times of every entry";
        return peer.played();
    }

    // The talks of the plan's entries `talks` (by entry), each to its group, with their send times.
    static SentTalks talksOf(const std::vector<StreamPlan::Entry>& plan, const std::map<size_t, std::string>& talks,
                             std::vector<Talker::SendTimes>& times)
    {
        SentTalks sent;
        for (const auto& [entry, groupId] : talks) {
            const Talker::Transmission t = StreamPlan::transmissionOf(plan[entry].seed);
            sent[std::to_string(t.txId)] = {
                groupId, Talker::SentAudio(t, entry < times.size() ? std::move(times[entry]) : Talker::SendTimes())};
        }
        return sent;
    }

    // The samples of each talk sent that its rows (keptTalksQuery) lack; every sample when they hold
    // more.
    static size_t framesLost(const SentTalks& sent, const std::vector<Row>& rows)
    {
        std::map<std::string, uint64_t> kept;
        for (const Row& row : rows)
            kept[row[keptTxId]] += samplesOf(row);
        size_t lost = 0;
        for (const auto& [txId, talk] : sent) {
            const uint64_t all = talk.audio.samples.size();
            lost += (kept[txId] > all ? all : all - kept[txId]) / talk.audio.frameSamples;
        }
        return lost;
    }

    std::unique_ptr<ChildProcess> orld;
};

// Every group's talker starts within one second while the main queue is held up: the link must
// leave the connection unread while the packet buffers are low, so every recording is whole, and
// orld's count of dropped datagrams is what the recordings miss (nothing).
TEST_P(OrldRelayFloodTest, TalkersStartingWhileTheMainQueueIsHeldUpLoseNoFrame)
{
    const int groups = sizeFromEnvironment("OSTREL_RELAY_FLOOD_GROUPS", 150);
    const int holdMs = sizeFromEnvironment("OSTREL_RELAY_FLOOD_HOLD_MS", 4000);
    // CI's groups fill a pool this small within the hold, as orld's 65,536 fill at thousands.
    const int buffers = sizeFromEnvironment("OSTREL_RELAY_FLOOD_BUFFERS", 1000);
    const Json patch =
        buffers > 0 ? Json{{"internals", {{"tuning", {{"maxActiveBufferObjects", buffers}}}}}} : Json::object();
    const char* transport = GetParam();
    runOverLink(groups, patch, [&](RelayPeerProcess& peer) {
        std::vector<StreamPlan::Entry> plan;
        std::map<size_t, std::string> talks; // by entry
        for (int g = 0; g < groups; ++g) {
            const auto seed = static_cast<uint32_t>(1000 + g);
            talks[plan.size()] = groupIdOf(g);
            plan.push_back({100 + 1000LL * g / groups, peer.serverToken(groupIdOf(g)), seed, 0});
        }
        std::ofstream(dir.path("hold")) << holdMs << "\n";
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                return std::filesystem::exists(dir.path("hold.holding"));
            },
            30s))
            << "the main queue was never held";
        std::vector<Talker::SendTimes> times;
        const size_t datagrams = play(peer, dir.path("plan.txt"), plan, times);
        EXPECT_EQ(static_cast<size_t>(groups) * Talker::datagramCount(StreamPlan::transmissionOf(1000)), datagrams);

        // One recording a talker, or splits only where the relay itself paused for the inactivity
        // time (its writes held up by orld's unread connection are no pause of its own).
        const SentTalks sent = talksOf(plan, talks, times);
        std::vector<Row> rows;
        keptTalksThenStop(*orld, databasePath(), sent, rows, 300s);
        EXPECT_EQ("1", shutdownOk(databasePath()));
        expectKeptAsSent(sent, rows, inactivityMsOf(dir, groupIdOf(0)));
        const size_t lost = framesLost(sent, rows);
        const std::string log = orld->text();
        const unsigned long long dropped = droppedInAll(log);
        std::printf("%s: %zu groups, main queue held %d ms: %zu recordings of %zu talks, %zu frames lost, %llu "
                    "datagrams counted dropped; the relay's largest gap of its own %.1f ms\n",
                    transport, static_cast<size_t>(groups), holdMs, rows.size(), sent.size(), lost, dropped,
                    largestSendGapMs(sent));
        EXPECT_EQ(0u, dropped);
        EXPECT_NE(std::string::npos, log.find("leaving the connection unread until they come back"))
            << "the hold never ran the packet buffers low: the run shows nothing";
    });
}

// Two-packet spoofs over every group but a few clean ones, at a steady rate, while talkers take
// turns on the clean groups: each clean talker is recorded whole, first frames included.
TEST_P(OrldRelayFloodTest, TwoPacketSpoofsOverOtherGroupsLeaveTheCleanGroupsTalkersWhole)
{
    const int flooded = sizeFromEnvironment("OSTREL_RELAY_SPOOF_GROUPS", 400);
    const int rate = sizeFromEnvironment("OSTREL_RELAY_SPOOF_RATE", 400);
    const int secs = sizeFromEnvironment("OSTREL_RELAY_SPOOF_SECS", 8);
    const int talks = sizeFromEnvironment("OSTREL_RELAY_CLEAN_TALKS", 9);
    constexpr int clean = 3;
    const char* transport = GetParam();
    runOverLink(flooded + clean, Json::object(), [&](RelayPeerProcess& peer) {
        // Spoofs go to the flooded groups in turn; a clean group's talks (1 s each) take turns
        // over the flood, never two at once on a group.
        std::vector<StreamPlan::Entry> plan;
        const long long spoofs = static_cast<long long>(rate) * secs;
        for (long long n = 0; n < spoofs; ++n) {
            const int g = clean + static_cast<int>(n % flooded);
            plan.push_back({n * 1000 / rate, peer.serverToken(groupIdOf(g)), static_cast<uint32_t>(100000 + n), 2});
        }
        std::map<size_t, std::string> cleanTalks; // by entry
        const long long spacing = std::max<long long>(1000LL * secs / talks, 1200 / clean + 1);
        for (int t = 0; t < talks; ++t) {
            const auto seed = static_cast<uint32_t>(7000 + t);
            const std::string group = groupIdOf(t % clean);
            cleanTalks[plan.size()] = group;
            plan.push_back({t * spacing, peer.serverToken(group), seed, 0});
        }
        std::vector<Talker::SendTimes> times;
        play(peer, dir.path("plan.txt"), plan, times);

        // The spoofs' rows come and go with their own pace; the clean groups' rows are awaited. Each
        // clean talk is one recording, or split only where the relay itself paused.
        const SentTalks sent = talksOf(plan, cleanTalks, times);
        std::vector<Row> rows;
        keptTalksThenStop(*orld, databasePath(), sent, rows, 120s, "group_id IN ('RELAY-0', 'RELAY-1', 'RELAY-2')");
        expectKeptAsSent(sent, rows, inactivityMsOf(dir, groupIdOf(0)));
        std::printf("%s: two-packet spoofs over %d groups at %d a second for %d s: %zu recordings of %d clean talks, "
                    "%zu frames lost; the relay's largest gap of its own %.1f ms\n",
                    transport, flooded, rate, secs, rows.size(), talks, framesLost(sent, rows), largestSendGapMs(sent));
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, OrldRelayFloodTest, ::testing::Values("tls", "quic"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace

} // namespace OrldRelayFloodTests
