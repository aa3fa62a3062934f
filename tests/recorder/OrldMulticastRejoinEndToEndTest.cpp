// orld renewing every group's multicast membership every second for a minute, under a steady talker
// on each group: every datagram is recorded. orld itself renews a membership only after a quiet of
// at least 5 s, so a test program of orld over the engine forces the renewals. A leave and a join on
// one socket lost the datagrams that arrived in between. Each talk is one recording, or split only
// where its talker thread itself paused for the inactivity time (a loaded machine's doing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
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
        std::vector<std::vector<Talker::Transmission>> plans(groupCount);
        std::set<uint32_t> ids;
        for (int n = 0; n < groupCount; ++n) {
            for (int k = 0; k < transmissionsEach; ++k) {
                Talker::Transmission t = Talker::randomTransmission(random);
                t.frames = framesEach;
                plans[n].push_back(t);
                ids.insert(t.txId);
            }
        }
        ASSERT_EQ(ids.size(), static_cast<size_t>(groupCount * transmissionsEach)) << "transmission ids repeat";
        // Each talker thread keeps when it sent each datagram: a thread the machine leaves without
        // CPU for the inactivity time pauses its talk, and that alone may split it.
        std::vector<std::vector<Talker::SendTimes>> times(groupCount,
                                                          std::vector<Talker::SendTimes>(transmissionsEach));
        std::vector<std::thread> talkers;
        std::atomic<int> unsent{0};
        for (int n = 0; n < groupCount; ++n) {
            talkers.emplace_back([&, n] {
                Talker::Sender sender("127.0.0.1");
                const sockaddr_in to = Talker::Sender::destination(groupAddress(n).c_str(), groupPort(n));
                for (int k = 0; k < transmissionsEach; ++k)
                    unsent += sender.ok() && sender.transmit(to, plans[n][k], &times[n][k]) ? 0 : 1;
            });
        }
        for (std::thread& t : talkers)
            t.join();
        talking.store(false);
        watcher.join();
        ASSERT_EQ(0, unsent.load());
        SentTalks sent;
        for (int n = 0; n < groupCount; ++n)
            for (int k = 0; k < transmissionsEach; ++k)
                sent[std::to_string(plans[n][k].txId)] = {"rj-" + std::to_string(n),
                                                          Talker::SentAudio(plans[n][k], std::move(times[n][k]))};

        std::vector<std::vector<std::string>> rows;
        keptTalksThenStop(orld, dir.path("data/ostrel-engine.sqlite"), sent, rows, 120s);
        expectKeptAsSent(sent, rows, inactivityMsOf(dir, "rj-0"));
        std::printf("%zu recordings of %zu talks; the talkers' largest gap between two sends %.1f ms\n", rows.size(),
                    sent.size(), largestSendGapMs(sent));
        // About 60 renewals a group; a loaded machine may make fewer, never none.
        for (const auto& [port, seen] : inodes)
            EXPECT_GE(seen.size(), 20u) << "sockets seen on port " << port;
    });
}

} // namespace OrldMulticastRejoinEndToEndTests
