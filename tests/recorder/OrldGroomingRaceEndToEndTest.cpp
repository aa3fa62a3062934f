// orld grooming by count as often as it will ("maxEvents" 1, every second) while groups are added
// one after another and each records: grooming empties and removes group folders all the while, and
// every recording is still saved (grooming's clean-up once removed a folder between a save's mkdir
// and its check, and the recording was lost).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldGroomingRaceEndToEndTests {

namespace {

using namespace OrldHarness;

constexpr int groupCount = 8;
constexpr int transmissionsEach = 4;

std::string groupAddress(int n)
{
    return "239.79.0." + std::to_string(n + 1);
}

uint16_t groupPort(int n)
{
    return static_cast<uint16_t>(32000 + 2 * n);
}

Json groupEntry(int n)
{
    const Json address = {{"address", groupAddress(n)}, {"port", groupPort(n)}};
    return {{"id", "gr-" + std::to_string(n)},
            {"type", 1},
            {"name", "groomed " + std::to_string(n)},
            {"rx", address},
            {"tx", address},
            {"txAudio", {{"encoder", 1}}}};
}

// The groups file replaced whole, as an operator's editor or tool should.
void writeGroups(const TemporaryDirectory& dir, const Json& groups)
{
    const std::string path = dir.path("groups.json");
    std::ofstream(path + ".new") << Json{{"groups", groups}}.dump();
    std::rename((path + ".new").c_str(), path.c_str());
}

bool connected(const TemporaryDirectory& dir, const std::string& id)
{
    const Json detail = field(readJson(dir.path("status.json")), "/groups/detail");
    if (!detail.is_array())
        return false;
    for (const Json& group : detail)
        if (group.value("id", "") == id)
            return group.value("state", -1) == 1;
    return false;
}

size_t occurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(OrldGroomingRace, GroupsAddedAndRecordedWhileGroomingByCountLoseNothing)
{
    IsolatedNetwork::run([] {
        routeMulticastThroughLoopback();
        TemporaryDirectory dir{"ostrel-grooming-race"};
        const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
        Json policy = recorderEnginePolicy(dir, identity);
        policy["timelines"]["maxEvents"] = 1;
        policy["timelines"]["groomingIntervalSecs"] = 1;
        writeRecorderFiles(dir, policy, Json::array(), "test-recorder", 1);
        ChildProcess orld({"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"}, dir.path("orld.log"));
        TailOnFailure tail(orld);

        std::random_device seed;
        std::mt19937 random(seed());
        std::vector<std::thread> talkers;
        std::atomic<int> unsent{0};
        // Each talker's send times: a talker thread left without CPU for the inactivity time pauses
        // its talk, which may then be saved as two recordings.
        std::vector<std::vector<Talker::SendTimes>> times(groupCount,
                                                          std::vector<Talker::SendTimes>(transmissionsEach));
        std::vector<std::vector<Talker::Transmission>> plans(groupCount);
        Json groups = Json::array();
        for (int n = 0; n < groupCount; ++n) {
            groups.push_back(groupEntry(n));
            writeGroups(dir, groups);
            const bool joined = eventually([&] {
                pollPause();
                return connected(dir, "gr-" + std::to_string(n));
            });
            EXPECT_TRUE(joined) << "group " << n;
            if (!joined)
                break;
            for (int k = 0; k < transmissionsEach; ++k) {
                Talker::Transmission t = Talker::randomTransmission(random);
                t.frames = 25;
                plans[n].push_back(t);
            }
            talkers.emplace_back([&unsent, &times, n, plan = plans[n]] {
                Talker::Sender sender("127.0.0.1");
                const sockaddr_in to = Talker::Sender::destination(groupAddress(n).c_str(), groupPort(n));
                for (int k = 0; k < transmissionsEach; ++k)
                    unsent += sender.ok() && sender.transmit(to, plan[k], &times[n][k]) ? 0 : 1;
            });
        }
        for (std::thread& t : talkers)
            t.join();
        ASSERT_EQ(groupCount, int(talkers.size()));
        ASSERT_EQ(0, unsent.load());

        const size_t sent = size_t(groupCount * transmissionsEach);
        SentTalks talks;
        for (int n = 0; n < groupCount; ++n)
            for (int k = 0; k < transmissionsEach; ++k)
                talks[std::to_string(plans[n][k].txId)] = {"gr-" + std::to_string(n),
                                                           Talker::SentAudio(plans[n][k], std::move(times[n][k]))};
        const bool saved = eventually([&] {
            pollPause();
            return occurrences(orld.text(), "saved to disk") >= sent;
        });
        const std::string log = orld.text();
        EXPECT_TRUE(saved) << occurrences(log, "saved to disk") << " of " << sent << " saved";
        // A recording a talk, or one more for each pause of its talker as long as the inactivity
        // time; grooming leaves nothing else to judge them by.
        EXPECT_LE(occurrences(log, "saved to disk"), mostRecordings(talks, inactivityMsOf(dir, "gr-0")))
            << "more recordings than the talkers' own pauses explain";
        EXPECT_GT(occurrences(log, "grooming event "), 0u) << "grooming never ran";
        // Grooming keeps one recording in all, and removes the other groups' folders once empty.
        EXPECT_TRUE(eventually([&] {
            pollPause();
            size_t folders = 0;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path("data/timelines"), error))
                folders += entry.is_directory(error) ? 1 : 0;
            return !error && folders == 1;
        })) << "the empty folders were never removed";
        for (const char* loss : {"cannot create directory", "cannot open event file", "cannot save event"})
            EXPECT_EQ(std::string::npos, log.find(loss)) << loss;
        EXPECT_TRUE(eventually([&] {
            pollPause();
            return field(readJson(dir.path("status.json")), "/failedSaves") == Json(0);
        }));

        kill(orld.pid, SIGTERM);
        const int status = orld.wait(orldStopLimit);
        ASSERT_NE(-1, status) << "no exit within " << orldStopLimit.count() << " ms of SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    });
}

} // namespace OrldGroomingRaceEndToEndTests
