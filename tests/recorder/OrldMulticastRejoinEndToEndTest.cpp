// orld renewing every group's multicast membership every second for a minute, under a steady talker
// on each group: every datagram is recorded. orld itself renews a membership only after a quiet of
// at least 5 s, so a test program of orld over the engine forces the renewals. A leave and a join on
// one socket lost the datagrams that arrived in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldMulticastRejoinEndToEndTests {

namespace {

using namespace OrldHarness;

constexpr int groupCount = 16;
constexpr int transmissionsEach = 6;
constexpr int framesEach = 500; // 10 s: six back to back make a minute

std::string groupAddress(int n)
{
    return "239.78.0." + std::to_string(n + 1);
}

uint16_t groupPort(int n)
{
    return static_cast<uint16_t>(31000 + 2 * n);
}

// The inodes of the UDP sockets bound to each of the ports, added to what the sets hold: a renewed
// membership is a fresh socket on the group's port.
void noteSockets(std::map<uint16_t, std::set<std::string>>& inodes)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        if (f.size() < 10 || f[1].size() < 5)
            continue;
        const auto port = static_cast<uint16_t>(std::stoul(f[1].substr(f[1].size() - 4), nullptr, 16));
        if (auto it = inodes.find(port); it != inodes.end())
            it->second.insert(f[9]);
    }
}

bool allConnected(const TemporaryDirectory& dir)
{
    const Json detail = field(readJson(dir.path("status.json")), "/groups/detail");
    if (!detail.is_array() || detail.size() != static_cast<size_t>(groupCount))
        return false;
    for (const Json& group : detail)
        if (group.value("state", -1) != 1)
            return false;
    return true;
}

} // namespace

TEST(OrldMulticastRejoin, MembershipsRenewedEverySecondUnderSteadyTalkersLoseNoFrame)
{
    IsolatedNetwork::run([] {
        routeMulticastThroughLoopback();
        TemporaryDirectory dir{"ostrel-rejoin-e2e"};
        const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
        Json groups = Json::array();
        std::map<uint16_t, std::set<std::string>> inodes;
        for (int n = 0; n < groupCount; ++n) {
            const Json address = {{"address", groupAddress(n)}, {"port", groupPort(n)}};
            groups.push_back({{"id", "rj-" + std::to_string(n)},
                              {"type", 1},
                              {"name", "rejoin " + std::to_string(n)},
                              {"rx", address},
                              {"tx", address},
                              {"txAudio", {{"encoder", 1}}}});
            inodes[groupPort(n)];
        }
        writeRecorderConfiguration(dir, identity, groups);
        ChildProcess orld({"-cfg:" + dir.path("orld_conf.json")}, dir.path("orld.log"), ORLD_REJOINING_HOST);
        TailOnFailure tail(orld);
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                return allConnected(dir);
            },
            180s))
            << readFile(dir.path("status.json"));

        std::atomic<bool> talking{true};
        std::thread watcher([&] {
            while (talking.load()) {
                noteSockets(inodes);
                std::this_thread::sleep_for(50ms);
            }
        });
        std::random_device seed;
        std::mt19937 random(seed());
        std::map<std::string, std::pair<int, Talker::Transmission>> sent; // by transmission id
        std::vector<std::vector<Talker::Transmission>> plans(groupCount);
        for (int n = 0; n < groupCount; ++n) {
            for (int k = 0; k < transmissionsEach; ++k) {
                Talker::Transmission t = Talker::randomTransmission(random);
                t.frames = framesEach;
                plans[n].push_back(t);
                sent[std::to_string(t.txId)] = {n, t};
            }
        }
        ASSERT_EQ(sent.size(), static_cast<size_t>(groupCount * transmissionsEach)) << "transmission ids repeat";
        std::vector<std::thread> talkers;
        std::atomic<int> unsent{0};
        for (int n = 0; n < groupCount; ++n) {
            talkers.emplace_back([&, n] {
                Talker::Sender sender("127.0.0.1");
                const sockaddr_in to = Talker::Sender::destination(groupAddress(n).c_str(), groupPort(n));
                for (const Talker::Transmission& t : plans[n])
                    unsent += sender.ok() && sender.transmit(to, t) ? 0 : 1;
            });
        }
        for (std::thread& t : talkers)
            t.join();
        talking.store(false);
        watcher.join();
        ASSERT_EQ(0, unsent.load());

        std::vector<std::vector<std::string>> rows;
        finishedRowsThenStop(orld, dir.path("data/ostrel-engine.sqlite"),
                             "SELECT event_id, in_progress, group_id, tx_id FROM timeline_events", rows, sent.size(), 1,
                             120s);
        EXPECT_EQ(rows.size(), sent.size());
        for (const std::vector<std::string>& row : rows) {
            const auto found = sent.find(row[3]);
            ASSERT_NE(found, sent.end()) << "a row of no transmission: " << row[3];
            const int n = found->second.first;
            EXPECT_EQ(row[2], "rj-" + std::to_string(n));
            const std::string file = readFile(dir.path("data/timelines/" + row[2] + "/" + row[0] + ".wav"));
            const std::vector<int16_t> samples = Talker::expectedSamples(found->second.second);
            const std::string expected(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
            std::string recorded;
            for (const Chunk& c : chunksOf(file))
                if (c.id == "data")
                    recorded = file.substr(c.bodyAt, c.length);
            EXPECT_EQ(recorded.size(), expected.size()) << row[2] << " transmission " << row[3] << " lost frames";
            EXPECT_TRUE(recorded == expected) << row[2] << " transmission " << row[3] << " is not what was sent";
        }
        // About 60 renewals a group; a loaded machine may make fewer, never none.
        for (const auto& [port, seen] : inodes)
            EXPECT_GE(seen.size(), 20u) << "sockets seen on port " << port;
    });
}

} // namespace OrldMulticastRejoinEndToEndTests
