/*
 * Drives a DiscoveryManager through its packet, platform-service and configuration entry points
 * and checks three results: the rows it keeps, the reports its listener gets and the lines it
 * logs. Announcements of devices become service rows with a deadline, while Cistech packets and
 * fetched descriptions become assets that the listener hears of as discovered, rediscovered or
 * undiscovered. Most tests use a bare manager over its own state; the last one goes through a
 * started engine to see which assets turn into groups. The later tests push counts and sizes past
 * the limits of the tables and of the log.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "shared/crypto/Md5.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/discovery/DiscoveryTestSupport.hpp"
#include "tests/engine/discovery/RecordingDiscoveryListener.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace DiscoveryManagerGatewaysTests {

namespace {

using DiscoveryTest::cistech;
using DiscoveryTest::ipv4Sender;
using DiscoveryTest::notify;

// Records reports as "operation|id" with their JSON; the two forwarders record their texts.
using RecordingListener = DiscoveryTest::RecordingDiscoveryListener;

// Holds a manager together with the state and the listener it refers to. The two are plain
// members, destroyed after the destructor's body has run, so they outlive the fixture's use of the
// manager.
struct Fixture {
    Fixture()
    {
        manager = new DiscoveryManager(state);
        // The fixture's own reference, given back by release() in the destructor; the manager is
        // not deleted directly.
        manager->addRef();
        manager->setListener(&listener);
    }
    ~Fixture()
    {
        // Stopping comes first, while the listener is still attached, because a stop reports the
        // remaining assets as undiscovered. Only then is the listener detached and the reference
        // dropped. This also runs for managers that were not started and for one that a test has
        // already stopped.
        manager->stop();
        manager->setListener(nullptr);
        manager->release();
    }
    void ssdp(const std::string& datagram, const char* from = "127.0.0.1")
    {
        // A named local, because the manager is handed raw pointers into it for the length of the
        // call.
        const auto sender = ipv4Sender(from);
        manager->processSsdpPacket(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(),
                                   sender.data(), sender.size());
    }
    // Takes the address as bytes, not as text like ssdp(), so that tests can pass a shortened or
    // an IPv6 sender.
    void gv1(const std::string& datagram, const std::vector<unsigned char>& sender = ipv4Sender("10.0.0.7"))
    {
        manager->processCistechPacket(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(),
                                      sender.data(), sender.size());
    }
    // The manager's lines begin with its address, which differs from run to run, so expected texts
    // are formatted with it. The format needs exactly one %p and no other conversion, and a result
    // over 255 characters would be cut.
    std::string withManager(const char* format) const
    {
        char line[256];
        std::snprintf(line, sizeof(line), format, static_cast<void*>(manager));
        return line;
    }
    // Shared with the manager, so tests can read its counters of fetches and built groups
    // directly.
    DiscoveryState state;
    RecordingListener listener;
    DiscoveryManager* manager = nullptr;
};

// Builds an announcement with the three headers a device needs. Text passed as extra must bring
// its own line end, since it is appended as it stands.
std::string device(const char* id, int64_t version, const std::string& location = "http://127.0.0.1:8080/cfg",
                   const std::string& extra = "")
{
    return notify(std::string("X-MIROLAN-ID: ") + id + "\r\nX-MIROLAN-CV: " + std::to_string(version)
                  + "\r\nLOCATION: " + location + "\r\n" + extra);
}

// The asset and its group carry the same id, so a report can be recognised by the id given here.
ConfigurationObjects::TalkgroupAsset hostedAsset(const std::string& id)
{
    ConfigurationObjects::TalkgroupAsset a;
    a.assetId = id;
    a.group.id = id;
    return a;
}

// The smallest description the tests need: a device id and a list of talk groups. The device named
// inside is separate from the device name passed to the manager, and tests may let them differ.
std::string mirolanConfiguration(const std::string& deviceId, const std::vector<nlohmann::json>& groups)
{
    return nlohmann::json{{"thingInfo", {{"id", deviceId}}}, {"talkGroups", groups}}.dump();
}

const char* const trelliswareRadio =
    R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha","comsec_key":"K1"}]})";
// One entry for the radio's one channel, enabled both ways with equal address and port, which
// makes it usable. Tests further down break this by disabling both directions or by giving the two
// directions different ports.
const char* const trelliswareGateway =
    R"([{"ingress":{"enable":true,"address":"239.10.0.1","port":5004},"egress":{"enable":true,"address":"239.10.0.1","port":5004}}])";

} // namespace

TEST(DiscoveryManagerGateways, SsdpDevicesAreRecordedOnceAndReplacedByANewerVersion)
{
    // Declared before the fixture and therefore destroyed after it, so lines logged while the
    // manager is torn down still land here and not in the test's output.
    ScopedCapturingLogger log;
    Fixture f;
    const int64_t before = Utils::getMonotonicMs();
    f.ssdp(device("dev-1", 3, "http://127.0.0.1:8080/cfg", "CACHE-CONTROL: max-age=1800\r\n"));
    const std::string line =
        f.withManager("{%p} ssdp mirolan device dev-1, cv=3, location=http://127.0.0.1:8080/cfg, validAgeSecs=1800");
    EXPECT_EQ(log.logger.count(kDebug, "DiscoveryManager", line), 1);
    const int64_t first = f.manager->serviceDeadline("dev-1");
    // The clock was read before the packet was processed, so the deadline cannot be earlier than
    // that moment plus 1800 * 1000 ms. No upper bound is checked, since the run may be slow.
    EXPECT_GE(first, before + 1800 * 1000);

    // A repeat, also with a lower version, only moves the deadline.
    f.manager->addAssetForTesting("T1", hostedAsset("T1"), UINT64_MAX, "DEV-1");
    log.logger.clear();
    f.ssdp(device("dev-1", 3, "http://127.0.0.1:8080/cfg", "CACHE-CONTROL: max-age=3600\r\n"));
    EXPECT_GT(f.manager->serviceDeadline("dev-1"), first);
    // The lower version is not taken over, yet its lifetime is. This packet has no max-age and so
    // counts 900 s, which pulls the deadline back below the first one of 1800 s: the latest
    // announcement sets the deadline, not the longest.
    f.ssdp(device("dev-1", 2));
    EXPECT_LT(f.manager->serviceDeadline("dev-1"), first) << "now plus 900 s";
    EXPECT_TRUE(log.logger.texts(kDebug, "DiscoveryManager").empty());
    EXPECT_TRUE(f.listener.events().empty());

    // A newer version takes the device's assets away before it is recorded again.
    f.ssdp(device("dev-1", 4));
    EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager"),
              std::vector<std::string>{"asset 'T1' has removed due to it's hosting service being removed"});
    // T1 was filed under "DEV-1" and the device announces itself as "dev-1", so its removal also
    // shows that host ids are matched without regard to case.
    EXPECT_EQ(f.listener.events(), std::vector<std::string>{"assetUndiscovered|T1"});
    EXPECT_EQ(log.logger.count(kDebug, "DiscoveryManager",
                               f.withManager("{%p} ssdp mirolan device dev-1, cv=4, location=http://127.0.0.1:8080/"
                                             "cfg, validAgeSecs=900")),
              1);
    EXPECT_EQ(f.manager->assetCount(), 0u);

    // Versions past 32 bits compare whole: a repeat is still a repeat.
    log.logger.clear();
    // Cut to 32 bits, 5000000000 would be 705032704. If that were stored and compared with the
    // whole number, the second packet would look newer and be logged again.
    f.ssdp(device("dev-2", 5000000000));
    f.ssdp(device("dev-2", 5000000000));
    EXPECT_EQ(log.logger.texts(kDebug, "DiscoveryManager").size(), 1u);

    // A huge max-age saturates instead of wrapping into the past.
    f.ssdp(device("dev-3", 1, "http://127.0.0.1/", "CACHE-CONTROL: max-age=99999999999999999\r\n"));
    // The value fits 64 bits as seconds, but times 1000 it passes 9223372036854775807. A wrapped
    // product could lie before the first deadline and let the row expire at once.
    EXPECT_GT(f.manager->serviceDeadline("dev-3"), first);

    // A location elsewhere than the sender: no row.
    f.ssdp(device("dev-4", 1, "http://10.1.2.3/cfg"));
    f.ssdp(device("dev-5", 1), "127.0.0.2");
    EXPECT_FALSE(f.manager->hasService("dev-4"));
    EXPECT_FALSE(f.manager->hasService("dev-5"));
    // dev-1, dev-2 and dev-3; neither refused device left a row.
    EXPECT_EQ(f.manager->serviceCount(), 3u);
}

TEST(DiscoveryManagerGateways, CistechChannelsBecomeAssetsPerSenderAndAgeOut)
{
    ScopedCapturingLogger log;
    Fixture f;
    ConfigurationObjects::DiscoveryConfiguration configuration;
    // An hour, far longer than the test runs, so that nothing ages out before the timeout is set
    // to 0 at the end.
    configuration.cistech.ageTimeoutMs = 3600000;
    f.manager->configure(&configuration);

    const std::string alpha = Crypto::md5Hex("Alpha|239.5.5.5|5000@10.0.0.7");
    f.gv1(cistech("Alpha-239.5.5.5-5000\""));
    ASSERT_EQ(f.listener.events(), std::vector<std::string>{"assetDiscovered|" + alpha});
    const nlohmann::json group = nlohmann::json::parse(f.listener.jsons()[0]);
    // Parsing and dumping again gives the same text only if it had no white space and its keys
    // were in sorted order.
    EXPECT_EQ(f.listener.jsons()[0], group.dump()) << "compact JSON";
    EXPECT_EQ(group["id"], alpha);
    EXPECT_EQ(group["type"], 1);
    EXPECT_EQ(group["name"], "Alpha");
    EXPECT_EQ(group["source"], "com.vellumar.ostrel.mirolan.cistech");
    for (const char* key : {"rx", "tx"}) {
        EXPECT_EQ(group[key]["address"], "239.5.5.5") << key;
        EXPECT_EQ(group[key]["port"], 5000) << key;
    }
    EXPECT_EQ(group["txAudio"]["encoder"], 1);
    EXPECT_EQ(group["txAudio"]["framingMs"], 20);
    EXPECT_EQ(group["rtcpPresenceRx"]["address"], "239.5.5.5");
    // The presence port is the one after the media port, here 5000 + 1.
    EXPECT_EQ(group["rtcpPresenceRx"]["port"], 5001);

    // The two edges of that rule: 65535 + 1 is no port and gives 0, and 70000 is itself read as 0,
    // in which case the presence port stays 0 instead of becoming 1.
    const struct {
        const char* text;
        int port;
        int rtcpPort;
    } ports[] = {{"B-239.5.5.6-65535", 65535, 0}, {"C-239.5.5.7-70000", 0, 0}};
    for (const auto& p : ports) {
        // Cleared each round, so that the first JSON is the one this packet caused.
        f.listener.clear();
        f.gv1(cistech(p.text));
        ASSERT_EQ(f.listener.jsons().size(), 1u) << p.text;
        const nlohmann::json g = nlohmann::json::parse(f.listener.jsons()[0]);
        EXPECT_EQ(g["rx"]["port"], p.port) << p.text;
        EXPECT_EQ(g["tx"]["port"], p.port) << p.text;
        EXPECT_EQ(g["rtcpPresenceRx"]["port"], p.rtcpPort) << p.text;
    }

    // A repeat is a rediscovery; another sender another asset.
    f.listener.clear();
    f.gv1(cistech("Alpha-239.5.5.5-5000\""));
    f.gv1(cistech("Alpha-239.5.5.5-5000\""), ipv4Sender("10.0.0.8"));
    EXPECT_EQ(f.listener.events(),
              (std::vector<std::string>{"assetRediscovered|" + alpha,
                                        "assetDiscovered|" + Crypto::md5Hex("Alpha|239.5.5.5|5000@10.0.0.8")}));
    // Alpha from two senders, B and C. The repeated Alpha added no row.
    EXPECT_EQ(f.manager->assetCount(), 4u);

    // What is not an announcement, or has no usable sender.
    log.logger.clear();
    f.gv1(cistech("Alpha-239.5.5.5-5000").substr(0, 33));
    std::vector<unsigned char> shortSender = ipv4Sender("10.0.0.7");
    shortSender.resize(16);
    f.gv1(cistech("Alpha-239.5.5.5-5000"), shortSender);
    f.gv1(cistech("Alpha-239.5.5.5-5000"), DiscoveryTest::ipv6Sender());
    EXPECT_EQ(log.logger.count(kDebug, "DiscoveryManager",
                               f.withManager("{%p} packet does not contain cistech gv1 signature")),
              1);
    // Compared as a whole list, which also fixes the order: the shortened address is reported as
    // missing, the IPv6 one as undeterminable. The packet without a signature is logged at debug
    // level and so is not among these.
    EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager"),
              (std::vector<std::string>{f.withManager("{%p} no source ip address information"),
                                        f.withManager("{%p} source ip address could not be determined")}));
    EXPECT_EQ(f.manager->assetCount(), 4u);

    // Kept within their age, gone after it.
    f.manager->performHousekeeping();
    EXPECT_EQ(f.manager->assetCount(), 4u);
    configuration.cistech.ageTimeoutMs = 0;
    f.manager->configure(&configuration);
    // A row's deadline is set when it is announced. Only this Alpha is announced under the new
    // timeout of 0 and expires; the other three keep the hour they were given, although the
    // configuration has changed since.
    f.gv1(cistech("Alpha-239.5.5.5-5000\""));
    f.listener.clear();
    f.manager->performHousekeeping();
    EXPECT_EQ(f.listener.events(), std::vector<std::string>{"assetUndiscovered|" + alpha});
    EXPECT_EQ(f.manager->assetCount(), 3u);
}

TEST(DiscoveryManagerGateways, PlatformServicesAreIgnoredUntilStartedAndCheckedAfter)
{
    ScopedCapturingLogger log;
    Fixture f;
    // T1's host differs in case from the "DEV-9" used below, and T2 belongs to another host, so
    // the later removal has to match the one and spare the other.
    f.manager->addAssetForTesting("T1", hostedAsset("T1"), UINT64_MAX, "Dev-9");
    f.manager->addAssetForTesting("T2", hostedAsset("T2"), UINT64_MAX, "other");
    f.manager->platformServiceDiscovered("S1", "not json");
    f.manager->platformServiceRediscovered("S1", "not json");
    f.manager->platformServiceUndiscovered("DEV-9");
    // Not even a parse error for the text that is no JSON: before the start, notifications are
    // dropped unread. The datagram entry points work without a start, as the tests above rely on.
    EXPECT_TRUE(log.logger.lines().empty());
    EXPECT_EQ(f.manager->assetCount(), 2u);

    ASSERT_TRUE(f.manager->start()); // nothing enabled: no connection
    f.ssdp(device("dev-9", 1));
    f.manager->platformServiceRediscovered("S1", "not json");
    f.manager->platformServiceDiscovered("S2", R"({"type":"_other._tcp"})");
    f.manager->platformServiceDiscovered("S3", R"({"type":"_VTQMIROLANCORE._tcp"})");
    EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager"),
              std::vector<std::string>{f.withManager("{%p} platformServiceRediscovered failed to parse notification "
                                                     "information")});
    // S2 and S3 were passed as discoveries, yet the lines name the rediscovery, so both kinds
    // share one path. The service type is compared with regard to case, unlike host ids: the same
    // type in lower case is taken in the tests below.
    EXPECT_EQ(
        log.logger.texts(kWarning, "DiscoveryManager"),
        (std::vector<std::string>{f.withManager("{%p} platformServiceRediscovered does not support '_other._tcp'"),
                                  f.withManager("{%p} platformServiceRediscovered does not support "
                                                "'_VTQMIROLANCORE._tcp'")}));
    log.logger.clear();
    f.manager->platformServiceUndiscovered("DEV-9");
    EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager"),
              std::vector<std::string>{f.withManager("{%p} TODO platformServiceUndiscovered DEV-9")});
    // T2 is hosted by another service and gets no report.
    EXPECT_EQ(f.listener.events(), std::vector<std::string>{"assetUndiscovered|T1"});
    EXPECT_TRUE(f.manager->hasService("dev-9")) << "the row ages out on its own";
}

TEST(DiscoveryManagerGateways, FetchedConfigurationsBecomeAssets)
{
    ScopedCapturingLogger log;
    Fixture f;
    const std::string mirolan =
        mirolanConfiguration("dev-1", {GroupEngineTesting::rawGroup("G1"), GroupEngineTesting::rawGroup("G2")});
    // The same description twice: the first pass creates both assets, the second finds them by id.
    // Reports follow the order of the talk groups in the text.
    f.manager->processMirolanConfiguration(mirolan, "dev-1");
    f.manager->processMirolanConfiguration(mirolan, "dev-1");
    EXPECT_EQ(f.listener.events(), (std::vector<std::string>{"assetDiscovered|G1", "assetDiscovered|G2",
                                                             "assetRediscovered|G1", "assetRediscovered|G2"}));
    EXPECT_EQ(log.logger.count(kDebug, "DiscoveryManager", f.withManager("{%p} discovered asset [G1]")), 1);
    EXPECT_EQ(log.logger.count(kDebug, "DiscoveryManager", f.withManager("{%p} rediscovered asset [G2]")), 1);
    ConfigurationObjects::Group expected;
    // The listener gets the group as Group itself writes it, so the expected text takes the same
    // way through deserialize and serialize; the raw element would not have to match.
    ASSERT_TRUE(expected.deserialize(GroupEngineTesting::rawGroup("G1").dump()));
    EXPECT_EQ(f.listener.jsons()[0], expected.serialize(-1));

    // One line a fetch, with the parser's reason; each from a device of its own (a device's
    // repeats are throttled).
    const struct {
        const char* device;
        const char* text;
        const char* why;
    } bad[] = {{"bad-1", "", "Cannot parse Mirolan configurations"},
               {"bad-2", "not json", "Cannot parse Mirolan configurations"},
               {"bad-3", R"({"thingInfo":{"id":"d"},"talkGroups":[]})", "no talk group elements found"},
               // Whether the bad element would be built or not.
               {"bad-4", R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":1,"id":"G1"},{"id":"G2"}]})",
                "a talk group cannot be read as a group"},
               {"bad-5", R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":"audio","id":"G1"}]})",
                "a talk group cannot be read as a group"}};
    for (const auto& b : bad) {
        log.logger.clear();
        f.manager->processMirolanConfiguration(b.text, b.device);
        EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager"),
                  std::vector<std::string>{"failed to parse mirolan configuration of device " + std::string(b.device)
                                           + ": " + b.why})
            << b.text;
        // The parser hands its reason to the manager and logs nothing itself. A line of its own
        // would escape the per-device throttle.
        EXPECT_TRUE(log.logger.texts(kError, "MirolanParser").empty());
    }

    // Trellisware: assets that never age; no usable channel is as bad as no text.
    f.listener.clear();
    f.manager->processTrelliswareConfiguration(trelliswareRadio, trelliswareGateway);
    ASSERT_EQ(f.listener.events().size(), 1u);
    // The asset's id is not foretold here, so only the start of the report is compared; rfind from
    // position 0 matches at the beginning or not at all.
    EXPECT_EQ(f.listener.events()[0].rfind("assetDiscovered|", 0), 0u);
    const std::string disabled =
        R"([{"ingress":{"enable":false,"address":"239.10.0.1","port":5004},"egress":{"enable":false,"address":"239.10.0.1","port":5004}}])";
    // Empty texts, and then a well-formed pair whose single channel has both directions disabled.
    // Both end in the same line, and the asset taken before stays.
    for (const std::pair<std::string, std::string>& bad :
         std::vector<std::pair<std::string, std::string>>{{"", ""}, {trelliswareRadio, disabled}}) {
        log.logger.clear();
        f.manager->processTrelliswareConfiguration(bad.first, bad.second);
        EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager"),
                  std::vector<std::string>{"failed to parse trellisware configuration"});
    }
    f.listener.clear();
    f.manager->performHousekeeping();
    EXPECT_TRUE(f.listener.events().empty());
    // G1, G2 and the one Trellisware channel.
    EXPECT_EQ(f.manager->assetCount(), 3u);
}

// The engine throttles what a device makes it log per device: every report names it.
TEST(DiscoveryManagerGateways, AssetReportsNameTheDeviceThatMadeThem)
{
    ScopedCapturingLogger log;
    Fixture f;
    f.manager->processMirolanConfiguration(mirolanConfiguration("dev-1", {GroupEngineTesting::rawGroup("G1")}),
                                           "dev-1");
    // Another device listing the same group shares the row but is named for its own report.
    f.manager->processMirolanConfiguration(mirolanConfiguration("dev-2", {GroupEngineTesting::rawGroup("G1")}),
                                           "dev-2");
    // A Cistech packet carries no device id, so the sender's address stands in for the name.
    // Trellisware descriptions go under one fixed name.
    f.gv1(cistech("Ch-239.1.1.1-5004\""), ipv4Sender("10.0.0.9"));
    f.manager->processTrelliswareConfiguration(trelliswareRadio, trelliswareGateway);
    EXPECT_EQ(f.listener.devices(), (std::vector<std::string>{"dev-1", "dev-2", "10.0.0.9", "trellisware"}));
    // At stop, each row goes with the device that reported it first.
    f.listener.clear();
    f.manager->stop();
    std::vector<std::string> atStop = f.listener.devices();
    // Sorted because the order in which a stop clears the rows is not part of what is tested.
    std::sort(atStop.begin(), atStop.end());
    // Four reports but three rows: G1 was reported last by dev-2, yet leaves under dev-1.
    EXPECT_EQ(atStop, (std::vector<std::string>{"10.0.0.9", "dev-1", "trellisware"}));
}

// Any host on the segment can announce device after device whose configuration is junk, or whose
// location answers nothing: the lines each fetch makes are throttled per device, and thousands of
// devices share the overflow's line.
TEST(DiscoveryManagerGateways, JunkFromManyDevicesCostsAFewLines)
{
    ScopedCapturingLogger log;
    Fixture f;
    constexpr int devices = 200;
    constexpr int fetchesEach = 3;
    for (int round = 0; round < fetchesEach; ++round) {
        // All devices take a turn before any repeats, so a throttle that remembered just the
        // latest device would let through all 600 lines.
        for (int d = 0; d < devices; ++d)
            f.manager->processMirolanConfiguration("x", "junk-" + std::to_string(d));
    }
    const std::vector<std::string> lines = log.logger.texts(kError, "DiscoveryManager");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "failed to parse mirolan configuration of device junk-0: Cannot parse Mirolan configurations");
    // A line per device throttle and the overflow's, twice over should an interval end meanwhile.
    EXPECT_LE(lines.size(), 2 * (DiscoveryManager::maxThrottledDevices + 1));
    EXPECT_TRUE(log.logger.texts(kError, "MirolanParser").empty());

    // Fetches that fail (here: they cannot start), again and again from one device.
    log.logger.clear();
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.mirolan.security.certificate = "-----BEGIN CERTIFICATE-----\nno\n-----END CERTIFICATE-----\n";
    configuration.mirolan.security.key = "no key";
    // The unreadable certificate is accepted here and when starting; it fails only when a fetch
    // needs it. That makes the failure immediate and keeps the test off the network.
    ASSERT_TRUE(f.manager->configure(&configuration));
    ASSERT_TRUE(f.manager->start());
    for (int i = 0; i < 50; ++i)
        f.manager->platformServiceDiscovered("M1",
                                             R"({"type":"_vtqmirolancore._tcp","uri":"https://127.0.0.1:1/cfg"})");
    // Fifty announcements made fifty failed attempts, and the throttle let one line through.
    EXPECT_EQ(log.logger.count(kError, "DiscoveryManager", "mirolan interrogation failed"), 1);
}

TEST(DiscoveryManagerGateways, AFetchThatCannotStartEndsItsInterrogation)
{
    // Certificates that do not load: no retriever starts. Leak checking at exit sees any context
    // or retriever left behind.
    ScopedCapturingLogger log;
    Fixture f;
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.mirolan.security.certificate = "-----BEGIN CERTIFICATE-----\nno\n-----END CERTIFICATE-----\n";
    configuration.mirolan.security.key = "no key";
    // Both kinds of gateway get the same unusable certificate, so one start covers both failure
    // paths.
    configuration.trellisware.security = configuration.mirolan.security;
    ASSERT_TRUE(f.manager->configure(&configuration));
    ASSERT_TRUE(f.manager->start());
    f.manager->platformServiceDiscovered("M1", R"({"type":"_vtqmirolancore._tcp","uri":"https://127.0.0.1:1/cfg"})");
    f.manager->platformServiceDiscovered("T1", R"({"type":"_cheetahs._tcp","address":{"address":"127.0.0.1"}})");
    EXPECT_EQ(log.logger.count(kError, "DiscoveryManager", "mirolan interrogation failed"), 1);
    EXPECT_EQ(log.logger.count(kError, "DiscoveryManager", "trellisware interrogation failed"), 1);
    // The failed start has to take back what it registered. An entry left in flight would stand
    // for a fetch whose end is not coming, and one left as finished would still wait to be
    // collected.
    EXPECT_EQ(f.state.inFlightCount(), 0u);
    EXPECT_EQ(f.state.finishedCount(), 0u);
    EXPECT_TRUE(f.listener.events().empty());
}

// What a device picks (its id, its location, a talk group's id, a group as a whole) is refused
// past its limit, never kept: the peer's bytes do not become rows.
TEST(DiscoveryManagerGateways, PeerChosenFieldsOverTheirLimitAreRefused)
{
    // Over both limits it is used against: 256 bytes for an id, and the length allowed for a
    // location.
    const std::string longText(3000, 'x');
    nlohmann::json bigGroup = GroupEngineTesting::rawGroup("BIG");
    // The id stays short while the name alone exceeds the 65536 bytes allowed for a group, so this
    // row tests the size of the whole.
    bigGroup["name"] = std::string(100000, 'n');
    const struct {
        const char* what;
        // An empty text here selects the description instead, so each row fills exactly one of the
        // two.
        std::string notify; // an SSDP NOTIFY, or
        std::string description; // a Mirolan description
    } cases[] = {
        {"device id of a NOTIFY", device(longText.c_str(), 1), ""},
        {"location of a NOTIFY", device("dev-1", 1, "http://127.0.0.1:8080/" + longText), ""},
        {"talk group id", "", mirolanConfiguration("dev-1", {GroupEngineTesting::rawGroup(longText)})},
        {"device id of a description", "", mirolanConfiguration(longText, {GroupEngineTesting::rawGroup("G1")})},
        {"group over its limit", "", mirolanConfiguration("dev-1", {bigGroup})},
    };
    for (const auto& c : cases) {
        // A new logger and manager for each row, so the throttle starts afresh and one row's line
        // cannot hold back the next one's.
        ScopedCapturingLogger log;
        Fixture f;
        for (int i = 0; i < 3; ++i) {
            if (!c.notify.empty())
                f.ssdp(c.notify);
            else
                f.manager->processMirolanConfiguration(c.description, "dev-1");
        }
        EXPECT_EQ(f.manager->serviceCount(), 0u) << c.what;
        EXPECT_EQ(f.manager->assetCount(), 0u) << c.what;
        EXPECT_TRUE(f.listener.events().empty()) << c.what;
        size_t lines = 0;
        for (const CapturedLine& line : log.logger.lines()) {
            // A line that quoted the 3000-character text in full would fail here, so refused input
            // has to be shortened or left out when it is logged.
            EXPECT_LT(line.text.size(), 1000u) << c.what << ": " << line.text.substr(0, 80);
            // Levels grow with detail, so this counts warnings and anything more severe and leaves
            // out debug lines.
            lines += line.level <= kWarning ? 1 : 0;
        }
        EXPECT_EQ(lines, 1u) << c.what << ": one line, the repeats held back";
    }
}

// Rows of tens of kilobytes each, from device after device: what the table keeps stays under a
// fixed number of bytes, and past it a gateway's new channel is refused as in a full table.
TEST(DiscoveryManagerGateways, WhatTheAssetsTableKeepsIsBoundedInBytes)
{
    ScopedCapturingLogger log;
    Fixture f;
    constexpr int devices = 8;
    constexpr int groupsEach = 100;
    for (int d = 0; d < devices; ++d) {
        std::vector<nlohmann::json> groups;
        for (int g = 0; g < groupsEach; ++g) {
            nlohmann::json group = GroupEngineTesting::rawGroup("D" + std::to_string(d) + "-G" + std::to_string(g));
            // 16777216 bytes hold at most 559 names of 30000 bytes, fewer than the 800 groups
            // sent, while the row limit of 4096 is not reached. So it is the byte limit that stops
            // the growth.
            group["name"] = std::string(30000, 'n');
            groups.push_back(group);
        }
        f.manager->processMirolanConfiguration(mirolanConfiguration("dev-" + std::to_string(d), groups),
                                               "dev-" + std::to_string(d));
    }
    const size_t kept = f.manager->assetCount();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, static_cast<size_t>(devices * groupsEach));
    EXPECT_LE(f.manager->assetBytes(), DiscoveryManager::maxAssetBytes);
    // A row takes less than 64 KiB here, so less room than that left over means that the table was
    // filled and not cut off early.
    EXPECT_GT(f.manager->assetBytes(), DiscoveryManager::maxAssetBytes - 64 * 1024) << "filled to the last row";
    // A refused group is not reported: one event for each row kept and none besides.
    EXPECT_EQ(f.listener.events().size(), kept);
    // Each device's refusals in one line; the first devices fitted whole.
    const std::vector<std::string> lines = log.logger.texts(kWarning, "DiscoveryManager");
    ASSERT_FALSE(lines.empty());
    // dev-0 to dev-4 bring 500 rows, which fit. The bound of 559 falls among the hundred of dev-5,
    // so that is the first device to be cut.
    EXPECT_EQ(lines[0].rfind("description of device dev-5: ", 0), 0u) << lines[0];
    f.listener.clear();
    f.gv1(cistech("Alpha-239.5.5.5-5000\""));
    EXPECT_EQ(f.manager->assetCount(), kept);
    EXPECT_TRUE(f.listener.events().empty());
}

// A radio listing thousands of channels: its assets are cut to the table's room, and the channels
// it cannot use cost a line per reason, not one each.
TEST(DiscoveryManagerGateways, ARadioOfThousandsOfChannelsIsCutToTheTablesRoom)
{
    ScopedCapturingLogger log;
    Fixture f;
    constexpr int channels = 10000;
    nlohmann::json voiceChannels = nlohmann::json::array();
    nlohmann::json gateway = nlohmann::json::array();
    for (int i = 0; i < channels; ++i) {
        voiceChannels.push_back({{"name", "C" + std::to_string(i)}, {"comsec_key", "K"}});
        // Half of the channels, 5000, get differing ports and are unusable; the other 5000 are
        // still more than the 4096 rows.
        const int egressPort = i % 2 == 0 ? 5004 : 5006; // every second one unusable
        gateway.push_back({{"ingress", {{"enable", true}, {"address", "239.10.0.1"}, {"port", 5004}}},
                           {"egress", {{"enable", true}, {"address", "239.10.0.1"}, {"port", egressPort}}}});
    }
    const std::string radio = nlohmann::json{{"voice_codec", "GSM-AMR 5.9"}, {"voice_channels", voiceChannels}}.dump();
    f.manager->processTrelliswareConfiguration(radio, gateway.dump());
    EXPECT_EQ(f.manager->assetCount(), DiscoveryManager::maxTableRows);
    // Counts the groups made, not the rows kept. Equality means that none of the 904 surplus
    // channels was built and then thrown away.
    EXPECT_EQ(f.state.groupsBuilt(), DiscoveryManager::maxTableRows) << "cut before it was built";
    EXPECT_EQ(f.listener.events().size(), DiscoveryManager::maxTableRows);
    EXPECT_EQ(log.logger.texts(kError, "TrelliswareParser"),
              std::vector<std::string>{"internalParse ingress and egress ports do not match (5000 channels)"});
    // The numbers add up as 5000 - 904 = 4096. The unusable channels were dropped earlier by the
    // parser and do not appear in this count.
    EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager"),
              std::vector<std::string>{"description of device trellisware: 4096 of 5000 talk group(s) taken - 904 "
                                       "past the assets table's room (4096 rows, 16777216 bytes), 0 with an id over "
                                       "256 bytes, 0 whose group is over 65536 bytes"});
    // Debug lines are taken off first, because a discovered asset logs one each and they grow with
    // the table.
    EXPECT_LE(log.logger.lines().size() - log.logger.texts(kDebug, "DiscoveryManager").size(), 4u)
        << "a line or two, whatever the count";
}

TEST(DiscoveryManagerGateways, AssetsThatReferToLocalFilesOrStoredIdentitiesMakeNoGroup)
{
    ScopedCapturingLogger log;
    // Declared before the engine that uses it, so the directory is removed after the engine has
    // gone.
    TemporaryDirectory dir;
    GroupEngineTesting::StartedEngine started(dir);
    DiscoveryManager* manager = started.engine->getDiscoveryManager();
    ASSERT_NE(manager, nullptr);
    nlohmann::json withReference = GroupEngineTesting::rawGroup("R1");
    // Both certificate texts begin with '@', which marks a reference to be resolved on this
    // machine. P1 is the same kind of group without one, to show that the refusal concerns the
    // single asset and not the whole description.
    withReference["quaystones"] = {{{"host", {{"address", "relay.test"}, {"port", 7443}}},
                                    {"certificate", "@file:///etc/shadow"},
                                    {"certificateKey", "@certstore://identity"}}};
    const std::string text = mirolanConfiguration("dev-1", {withReference, GroupEngineTesting::rawGroup("P1")});
    // The engine owns this manager, so the test calls it on the main queue. The lambda captures
    // locals by reference, which works because the call returns after the lambda has run.
    started.onMainQueue([&] { manager->processMirolanConfiguration(text, "dev-1"); });
    started.drain();
    // Both start with the opposite of the expected value, so the test fails if the lookup below
    // does not run.
    bool r1 = true;
    bool p1 = false;
    started.onMainQueue([&] {
        r1 = started.engine->getGroup("R1") != nullptr;
        p1 = started.engine->getGroup("P1") != nullptr;
    });
    EXPECT_FALSE(r1);
    EXPECT_TRUE(p1);
    EXPECT_EQ(log.logger.count(kError, "Engine",
                               "onGroupAssetDiscovered: asset refused - configuration holds a reference (a text "
                               "beginning with '@') [device 'dev-1']"),
              1);
    // Not only is there no group: no event that a subscriber received mentions the refused id.
    for (const std::string& event : started.subscriber.events())
        EXPECT_EQ(event.find("R1"), std::string::npos) << event;
}

} // namespace DiscoveryManagerGatewaysTests
