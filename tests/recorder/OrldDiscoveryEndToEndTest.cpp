// The real orld with Mirolan discovery on, inside a network namespace of the test's own, beside a
// device on the segment (an SSDP announcer and an HTTP server in the test) whose configuration lists
// talk groups with the ids of orld's configured groups at addresses of its own, announced from the
// moment orld starts. orld must record its configured groups as configured, and never the device's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/discovery/DiscoveryTestSupport.hpp"
#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldDiscoveryEndToEndTests {

namespace {

using namespace OrldHarness;

struct ConfiguredGroup {
    std::string id;
    std::string address; // where the configuration says it is
    std::string deviceAddress; // where the device says a group of that id is
};

const std::vector<ConfiguredGroup> configured = {{"cfg-a", "239.44.0.1", "239.44.1.1"},
                                                 {"cfg-b", "239.44.0.2", "239.44.1.2"}};
constexpr uint16_t mediaPort = 46000;
constexpr int connected = 1;

// Announces the device every 20 ms (the same version, so it is fetched once) until destroyed.
class SsdpAnnouncer {
public:
    explicit SsdpAnnouncer(int httpPort)
        : datagram(DiscoveryTest::notify("X-MIROLAN-ID: rogue-device\r\nX-MIROLAN-CV: 1\r\nLOCATION: http://127.0.0.1:"
                                         + std::to_string(httpPort) + "/cfg\r\nCACHE-CONTROL: max-age=1800\r\n")),
          thread([this] { run(); })
    {
    }
    ~SsdpAnnouncer()
    {
        stopping = true;
        thread.join();
    }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        while (!stopping) {
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    }

    std::string datagram;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

class OrldDiscoveryEndToEndTest : public ::testing::TestWithParam<bool> {
protected:
    void writeConfiguration()
    {
        identity = CryptoTestSupport::makeIdentity();
        Json groups = Json::array();
        for (const ConfiguredGroup& g : configured)
            groups.push_back({{"id", g.id},
                              {"type", 1},
                              {"name", "configured " + g.id},
                              {"rx", {{"address", g.address}, {"port", mediaPort}}},
                              {"tx", {{"address", g.address}, {"port", mediaPort}}},
                              {"txAudio", {{"encoder", 1}}}});
        writeRecorderConfiguration(dir, identity, groups, {{"discovery", {{"mirolan", {{"enabled", true}}}}}});
    }

    // The device's configuration: groups of the configured ids at its own addresses. With audio
    // off the engine can make them; with it on (the default) their creation fails in orld's engine.
    static std::string deviceConfiguration(bool audioOff)
    {
        Json talkGroups = Json::array();
        for (const ConfiguredGroup& g : configured) {
            Json group = {{"id", g.id},
                          {"type", 1},
                          {"name", "device's " + g.id},
                          {"rx", {{"address", g.deviceAddress}, {"port", mediaPort}}},
                          {"tx", {{"address", g.deviceAddress}, {"port", mediaPort}}},
                          {"txAudio", {{"encoder", 1}}},
                          {"timeline", {{"enabled", true}}}};
            if (audioOff)
                group["audio"] = {{"enabled", false}};
            talkGroups.push_back(group);
        }
        return Json{{"thingInfo", {{"id", "rogue-device"}}}, {"talkGroups", talkGroups}}.dump();
    }

    bool allConnected()
    {
        const Json detail = field(readJson(dir.path("status.json")), "/groups/detail");
        if (!detail.is_array() || detail.size() != configured.size())
            return false;
        for (const Json& group : detail)
            if (field(group, "/state") != Json(connected))
                return false;
        return true;
    }

    TemporaryDirectory dir{"ostrel-discovery-e2e"};
    CryptoTestSupport::Identity identity;
};

// Whichever comes first, the device's assets or orld's creations, orld's groups are built from its
// configuration: audio sent to the configured addresses is recorded under the configured ids,
// audio sent to the device's addresses is not recorded at all.
TEST_P(OrldDiscoveryEndToEndTest, ADeviceListingTheConfiguredIdsNeverTakesTheGroupsOver)
{
    const bool audioOff = GetParam();
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        writeConfiguration();
        const std::string body = deviceConfiguration(audioOff);
        std::atomic<int> fetched{0};
        DiscoveryTest::HttpServer device("127.0.0.1", 0, [&](const std::string&) {
            ++fetched;
            return DiscoveryTest::ok(body);
        });
        ASSERT_TRUE(device.bound);
        SsdpAnnouncer announcer(device.port);

        ChildProcess orld({"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"}, dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(eventually([&] {
            pollPause();
            return fetched.load() > 0 && allConnected();
        })) << "fetched "
            << fetched.load() << "; report " << readFile(dir.path("status.json"));
        // The device's groups reached the engine: refused, or made and then replaced.
        EXPECT_TRUE(eventually([&] {
            pollPause();
            const std::string log = orld.text();
            return log.find("asset 'cfg-a' refused - the host's group holds its id") != std::string::npos
                   || log.find("group 'cfg-a' of a discovered asset gives way") != std::string::npos
                   || log.find("group of asset 'cfg-a' not made") != std::string::npos;
        }));

        std::random_device seed;
        std::mt19937 random(seed());
        Talker::Sender sender("127.0.0.1");
        ASSERT_TRUE(sender.ok());
        // The device's talk first: were it recorded, its row would be there with the others.
        for (const ConfiguredGroup& g : configured)
            ASSERT_TRUE(sender.transmit(Talker::Sender::destination(g.deviceAddress.c_str(), mediaPort),
                                        Talker::randomTransmission(random)));
        // The configured addresses' talks: each recorded under its configured id, as one recording
        // or split only where the sender itself paused; and no other row.
        SentTalks sent;
        for (const ConfiguredGroup& g : configured) {
            const Talker::Transmission t = Talker::randomTransmission(random);
            Talker::SendTimes times;
            ASSERT_TRUE(sender.transmit(Talker::Sender::destination(g.address.c_str(), mediaPort), t, &times));
            sent[std::to_string(t.txId)] = {g.id, Talker::SentAudio(t, std::move(times))};
        }
        std::vector<std::vector<std::string>> rows;
        keptTalksThenStop(orld, dir.path("data/ostrel-engine.sqlite"), sent, rows);
        expectKeptAsSent(sent, rows, inactivityMsOf(dir, configured[0].id));
    });
}

INSTANTIATE_TEST_SUITE_P(DeviceGroups, OrldDiscoveryEndToEndTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("MadeByTheEngine") : std::string("FailingInTheEngine");
                         });

} // namespace

} // namespace OrldDiscoveryEndToEndTests
