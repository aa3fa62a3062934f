/*
 * Drives the SAP side of DiscoveryManager from outside and reads the outcome from three places:
 * the listener's event strings, the captured log and the number of discovered rows. Hand-built
 * datagrams mostly enter through feed, which handles them on the calling thread, so a test can
 * check the result as soon as it returns. The last two tests use real sockets, task queues and a
 * separate decoder socket, and have to poll until traffic arrives. There the queues and the packet
 * allocator are declared outside the block that holds the managers, so that they outlive them.
 */
#include "engine/discovery/DiscoveryManager.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery/DiscoveryState.hpp"
#include "engine/transport/UdpSocketConnection.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/discovery/SapTestSupport.hpp"
#include "tests/engine/transport/TransportTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"

namespace DiscoveryManagerSapTests {

namespace {

// Keeps the group callbacks as "event|id" strings so a test can compare a whole history at once.
// Asset callbacks are left empty because SAP tests look at groups. The mutex is needed in the
// network tests, where callbacks may arrive on a queue's thread while the test thread polls.
class GroupListener : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char*, const char*, const char*) override {}
    void onAssetRediscovered(const char*, const char*, const char*) override {}
    void onAssetUndiscovered(const char*, const char*, const char*) override {}
    void onGroupDiscovered(const char* id, const char* json) override { add("discovered", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { add("rediscovered", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { add("undiscovered", id, json); }

    // Compares the whole string, so "discovered|G1" is matched neither by "discovered|G10" nor by
    // "undiscovered|G1".
    bool has(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // Returns a copy taken under the lock, so a caller can walk the history while further
    // callbacks are being added.
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Gives the document of the newest event, whichever kind it was, or a null JSON value when
    // nothing has been recorded. Text that is not JSON makes parse throw, which fails the test.
    nlohmann::json lastJson()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return json.empty() ? nlohmann::json() : nlohmann::json::parse(json.back());
    }

private:
    // Both vectors grow under one lock, so entry i of events and entry i of json belong to the
    // same callback.
    void add(const char* what, const char* id, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::string(what) + "|" + id);
        json.emplace_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> json;
};

// Owns one reference to a manager together with the state and listener that the manager refers to.
// The manager is created in the constructor body, when both members already exist.
struct Manager {
    explicit Manager(const std::string& nodeId)
    {
        manager = new DiscoveryManager(state);
        manager->addRef();
        manager->setListener(&listener);
        manager->setNodeId(nodeId);
        manager->setTool("Ostrel Engine test");
    }
    // The body runs before the members are destroyed, so anything stop reports still finds a
    // living listener and state. Tests that have already stopped the manager come through stop a
    // second time here.
    ~Manager()
    {
        manager->stop();
        manager->release();
    }
    // Bypasses socket and queue. True means the datagram as a whole was accepted, not that its
    // groups were kept: an oversized group, or one arriving at a full table, still gives true.
    bool feed(const std::vector<unsigned char>& bytes) { return manager->processSapPacket(bytes.data(), bytes.size()); }
    DiscoveryState state;
    GroupListener listener;
    DiscoveryManager* manager = nullptr;
};

// Node {B} announces groups G0, G1, ... (at least count of them), 50 to a datagram.
void announceGroups(Manager& m, size_t count)
{
    // The inner loop advances fed, so the total is rounded up to a multiple of 50: a count of 110
    // gives three datagrams and 150 groups. A failed ASSERT leaves just this helper, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (size_t fed = 0; fed < count;) {
        std::vector<std::string> lines;
        for (int i = 0; i < 50; ++i, ++fed)
            lines.push_back("a=ostrelgroup:G" + std::to_string(fed) + " 1 239.0.0.1 5000");
        lines.push_back("t=0 0");
        lines.push_back("a=ostrelnode:{B}");
        ASSERT_TRUE(m.feed(SapTest::datagram(lines)));
    }
}

// The interval decides how soon an advertised group is due again, and the age timeout how long a
// discovered one lasts without a new announcement. Tests pass 2 ms to get traffic at once and
// 20000 ms where no timed sending is wanted.
ConfigurationObjects::DiscoveryConfiguration sapConfiguration(int intervalMs, int ageTimeoutMs, bool always = false)
{
    ConfigurationObjects::DiscoveryConfiguration c;
    c.sap.enabled = true;
    c.sap.interfaceName = "lo";
    c.sap.address.address = "224.2.127.254";
    c.sap.address.port = 9875;
    c.sap.ageTimeoutMs = ageTimeoutMs;
    c.sap.advertising.enabled = true;
    c.sap.advertising.intervalMs = intervalMs;
    c.sap.advertising.alwaysAdvertise = always;
    return c;
}

// The id is written in lower case on purpose: the expected event is "discovered|G1", since the
// manager reports ids in upper case. The node differs from the receiving {NODE-A}.
const std::vector<std::string> goodLines = {"a=ostrelgroup:g1 1 239.0.0.1 5001", "t=0 0", "a=ostrelnode:{NODE-B}"};

} // namespace

TEST(DiscoveryManagerSap, RefusedDatagramsNameTheirFault)
{
    const auto good = SapTest::datagram(goodLines);
    // Works on a copy, so each case differs from the good datagram in its own bytes and nothing
    // carries over to the next.
    auto with = [&](size_t at, unsigned char value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // The values for byte 0 isolate one check each. 0x40 changes the version, while 0x30, 0x28,
    // 0x24, 0x22 and 0x21 all keep 0x20 and add a single bit, so that one field alone can be the
    // reason for the refusal.
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* warning; // null: no warning at all
        bool accepted;
    } cases[] = {
        {"8 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 8), "inbound sap packet is too small",
         false},
        {"38 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 38),
         "inbound sap packet failed size check #1", false},
        {"version 0x40", with(0, 0x40), "inbound sap packet has an invalid or unsupported version", false},
        {"encrypted 0x30", with(0, 0x30), "inbound sap packet has an invalid or unsupported 'encrypted' field", false},
        {"address type 0x24", with(0, 0x24), "inbound sap packet has an invalid or unsupported address type", false},
        {"message type 0x21", with(0, 0x21), "inbound sap packet has an invalid or unsupported 'messageType' field",
         false},
        {"reserved 0x22", with(0, 0x22), "inbound sap packet has an invalid or unsupported 'reserved' field", false},
        {"compressed 0x28", with(0, 0x28), "inbound sap packet has an invalid or unsupported 'compressed' field",
         false},
        {"auth_len", with(2, 1), "inbound sap packet has an invalid or unsupported 'auth_len' field", false},
        {"hash 0",
         [&] {
             // The hash spans bytes 3 and 4. Both have to be cleared, because a non-zero byte 4
             // would leave the hash valid.
             auto b = with(3, 0);
             b[4] = 0;
             return b;
         }(),
         "inbound sap packet has an invalid or unsupported 'hash' field", false},
        {"payload type", with(20, 'X'), "inbound sap packet has an invalid or unsupported payload mime type", false},
        {"lower-case digest", SapTest::datagram(goodLines, SapTest::Digest::lowerCase), "digest does not check out",
         false},
        {"no digest", SapTest::datagram(goodLines, SapTest::Digest::missing), "digest does not check out", false},
        {"wrong digest", SapTest::datagram(goodLines, SapTest::Digest::wrong), "digest does not check out", false},
        {"no node line", SapTest::datagram({"a=ostrelgroup:g1 1 239.0.0.1 5001", "t=0 0"}), nullptr, false},
        {"byte 1 and the address are ignored",
         [&] {
             // These bytes change after the digest was computed and the datagram is still
             // accepted, so neither the header checks nor the digest depend on them.
             auto b = with(1, 0x77);
             b[5] = 9;
             b[8] = 200;
             return b;
         }(),
         nullptr, true},
    };
    // A fresh logger and manager for each case keep one case's warnings, throttling and discovered
    // groups out of the next.
    for (const auto& c : cases) {
        ScopedCapturingLogger log;
        Manager m("{NODE-A}");
        EXPECT_EQ(m.feed(c.bytes), c.accepted) << c.what;
        const std::vector<std::string> warnings = log.logger.texts(kWarning, "DiscoveryManager");
        // Two cases come here: the accepted datagram, and the one without a node line, which is
        // refused silently.
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty()) << c.what;
        } else {
            // Exactly one warning shows that checking ends at the first fault and does not go on
            // to report others.
            ASSERT_EQ(warnings.size(), 1u) << c.what;
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << c.what << ": " << warnings[0];
        }
        // A refused datagram must leave no trace in the table, even though its group line is well
        // formed in all of these cases.
        EXPECT_EQ(m.listener.has("discovered|G1"), c.accepted) << c.what;
    }
}

TEST(DiscoveryManagerSap, GroupLinesGiveIdTypeAndAddresses)
{
    const struct {
        const char* line;
        const char* id;
        int type;
        const char* rx;
        int rxPort;
        const char* tx;
        int txPort;
        // Only the line with surplus text after the second port warns, and its group is kept all
        // the same. Bad ports and types are replaced without a word.
        size_t warnings;
    } cases[] = {
        {"a=ostrelgroup:abc 2, 239.1.1.1 5000 239.2.2.2 6000", "ABC", 2, "239.1.1.1", 5000, "239.2.2.2", 6000, 0},
        {"a=ostrelgroup:abc 1 239.1.1.1 5000", "ABC", 1, "239.1.1.1", 5000, "239.1.1.1", 5000, 0},
        {"a=ostrelgroup:abc 1 239.1.1.1 70000", "ABC", 1, "239.1.1.1", 0, "239.1.1.1", 0, 0},
        {"a=ostrelgroup:abc 1 239.1.1.1 5000 239.2.2.2 x", "ABC", 1, "239.1.1.1", 5000, "239.1.1.1", 5000, 0},
        {"a=ostrelgroup:abc 1 239.1.1.1  5000", "ABC", 1, "239.1.1.1", 0, "239.1.1.1", 0, 0},
        {"a=ostrelgroup:abc 1 239.1.1.1 5000 239.2.2.2 6000 extra", "ABC", 1, "239.1.1.1", 5000, "239.2.2.2", 6000, 1},
        {"a=ostrelgroup:abc x2 239.1.1.1 5000", "ABC", 0, "239.1.1.1", 5000, "239.1.1.1", 5000, 0},
    };
    for (const auto& c : cases) {
        ScopedCapturingLogger log;
        Manager m("{NODE-A}");
        ASSERT_TRUE(m.feed(SapTest::datagram({c.line, "t=0 0", "a=ostrelnode:{NODE-B}"}))) << c.line;
        // Comparing the full history also proves that one line yields one event, with the id in
        // upper case.
        ASSERT_EQ(m.listener.all(), std::vector<std::string>{std::string("discovered|") + c.id}) << c.line;
        const nlohmann::json j = m.listener.lastJson();
        EXPECT_EQ(j["id"], c.id) << c.line;
        EXPECT_EQ(j["type"], c.type) << c.line;
        EXPECT_EQ(j["rx"]["address"], c.rx) << c.line;
        EXPECT_EQ(j["rx"]["port"], c.rxPort) << c.line;
        EXPECT_EQ(j["tx"]["address"], c.tx) << c.line;
        EXPECT_EQ(j["tx"]["port"], c.txPort) << c.line;
        EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager").size(), c.warnings) << c.line;
    }
}

// A peer chooses its group ids: the lines that name one show its beginning and its length.
TEST(DiscoveryManagerSap, APeersLongGroupIdIsCutInTheLog)
{
    ScopedCapturingLogger log;
    Manager m("{NODE-A}");
    const auto configuration = sapConfiguration(20000, 0); // a group ages out at the next housekeeping
    ASSERT_TRUE(m.manager->configure(&configuration));
    // The longest id a row keeps (a longer one is refused, see below).
    const std::string id(DiscoveryManager::maxPeerFieldBytes, 'G');
    // The same announcement twice: the first creates the row, the second finds it and counts as a
    // rediscovery. Housekeeping then removes it, which gives the three events expected below.
    ASSERT_TRUE(m.feed(SapTest::datagram({"a=ostrelgroup:" + id + " 1 239.0.0.1 5000", "t=0 0", "a=ostrelnode:{B}"})));
    ASSERT_TRUE(m.feed(SapTest::datagram({"a=ostrelgroup:" + id + " 1 239.0.0.1 5000", "t=0 0", "a=ostrelnode:{B}"})));
    m.manager->performHousekeeping();
    EXPECT_EQ(m.listener.all(),
              (std::vector<std::string>{"discovered|" + id, "rediscovered|" + id, "undiscovered|" + id}));

    // The limit is 256 bytes. The log shows the first 200 of them and then the full length, so a
    // reader can tell that the id was cut.
    const std::string excerpt = std::string(200, 'G') + "... (256 bytes)";
    size_t naming = 0;
    for (const CapturedLine& line : log.logger.lines()) {
        // The excerpt takes 215 characters, 200 of the id and 15 of suffix, which leaves 84 for
        // the rest of the line. A full 256-byte id with its surrounding text would come close to
        // or over the bound.
        EXPECT_LT(line.text.size(), 300u) << line.text.substr(0, 80);
        naming += line.text.find(excerpt) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(naming, 3u) << "discovered, rediscovered, disappeared";
    const std::vector<std::string> warnings = log.logger.texts(kWarning, "DiscoveryManager");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix. The text after "diff=" depends on timing and is
    // left out of the comparison.
    EXPECT_EQ(warnings[0].rfind("group '" + excerpt + "' has disappeared (diff=", 0), 0u) << warnings[0].substr(0, 80);
}

// Every announcement of a peer names a group whose id, or an address of it, fills its datagram:
// none is kept, and their refusals cost one line with a count.
TEST(DiscoveryManagerSap, GroupsWithFieldsOverTheirLimitAreRefusedWithACount)
{
    ScopedCapturingLogger log;
    Manager m("{NODE-A}");
    constexpr int announcements = 200;
    // Even rounds carry an id of more than 3900 bytes, odd rounds a short id with a 3900-byte send
    // address. Both kinds of refusal therefore go through the same throttle.
    for (int i = 0; i < announcements; ++i) {
        std::string id(3900, 'G');
        id += std::to_string(i);
        const std::string line = i % 2 == 0 ? "a=ostrelgroup:" + id + " 1 239.0.0.1 5000"
                                            : "a=ostrelgroup:G" + std::to_string(i) + " 1, 239.0.0.1 5000 "
                                                  + std::string(3900, 'a') + " 5002";
        // An oversized field costs the group, not the datagram, so feed still answers true.
        ASSERT_TRUE(m.feed(SapTest::datagram({line, "t=0 0", "a=ostrelnode:{B}"})));
    }
    EXPECT_EQ(m.manager->discoveredGroupCount(), 0u);
    EXPECT_TRUE(m.listener.all().empty());
    const std::vector<std::string> warnings = log.logger.texts(kWarning, "DiscoveryManager");
    // The first refusal is logged at once and so reports a count of 1. The other 199 follow within
    // the throttle's interval and produce no line of their own here.
    ASSERT_EQ(warnings.size(), 1u) << "throttled";
    EXPECT_NE(warnings[0].find("sap group advert: 1 group(s) refused, with an id or an address over 256 bytes"),
              std::string::npos)
        << warnings[0];
    // Covers lines of all levels, so a 3900-byte field cannot slip into a debug or information
    // line either.
    for (const CapturedLine& line : log.logger.lines())
        EXPECT_LT(line.text.size(), 400u) << line.text.substr(0, 80);

    // At the limit a group is kept; past it, the datagram's other groups still are.
    const std::string longest(DiscoveryManager::maxPeerFieldBytes, 'K');
    // An id of 256 bytes passes and one of 257 is refused. SHORT comes after the refused line and
    // shows that reading goes on past it.
    ASSERT_TRUE(m.feed(SapTest::datagram({"a=ostrelgroup:" + longest + " 1 239.0.0.1 5000",
                                          "a=ostrelgroup:" + longest + "X 1 239.0.0.1 5000",
                                          "a=ostrelgroup:SHORT 1 239.0.0.1 5000", "t=0 0", "a=ostrelnode:{B}"})));
    EXPECT_EQ(m.listener.all(), (std::vector<std::string>{"discovered|" + longest, "discovered|SHORT"}));
}

TEST(DiscoveryManagerSap, AnotherNodesAnnouncementPostponesOurOwnIgnoringCase)
{
    // With alwaysAdvertise set, another node announcing the same group must not postpone our own
    // announcement. The rest of the behaviour is the same in both rounds.
    for (bool always : {false, true}) {
        ScopedCapturingLogger log;
        Manager m("{NODE-A}");
        const auto configuration = sapConfiguration(20000, 30000, always);
        m.manager->configure(&configuration);
        // Advertised as "abc" while the peer writes "ABC" and then "aBc". The log keeps our own
        // spelling, the events use upper case.
        m.manager->advertiseGroup("abc", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        m.manager->advertiseGroup("other", 1, "239.1.1.2", 5000, "239.1.1.2", 5000);
        ASSERT_TRUE(m.feed(SapTest::datagram({"a=ostrelgroup:ABC 1 239.1.1.1 5000", "t=0 0", "a=ostrelnode:{B}"})));
        size_t postponed = 0;
        for (const std::string& line : log.logger.texts(ILogger::levelDebug, "DiscoveryManager"))
            postponed += line.find("advertised group abc is advertised by another") != std::string::npos ? 1 : 0;
        EXPECT_EQ(postponed, always ? 0u : 1u) << always;
        // Known on the second announcement, however the sender wrote it.
        ASSERT_TRUE(m.feed(SapTest::datagram({"a=ostrelgroup:aBc 1 239.1.1.1 5000", "t=0 0", "a=ostrelnode:{B}"})));
        // Advertising a group ourselves does not hide the peer's copy: it is still reported as
        // discovered, and the third spelling lands on the same row.
        EXPECT_EQ(m.listener.all(), (std::vector<std::string>{"discovered|ABC", "rediscovered|ABC"}));
    }
}

TEST(DiscoveryManagerSap, TheDiscoveredTableIsBounded)
{
    ScopedCapturingLogger log;
    Manager m("{NODE-A}");
    // At least ten groups find the table full. Feeding still succeeds, because a full table
    // refuses rows and not datagrams.
    ASSERT_NO_FATAL_FAILURE(announceGroups(m, DiscoveryManager::maxTableRows + 10));
    EXPECT_EQ(m.manager->discoveredGroupCount(), DiscoveryManager::maxTableRows);
    EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager").size(), 1u) << "the refusals are throttled";
}

// An announcer names as many groups as it likes, and they age out in one pass: a line for the first,
// and for the rest one line with their count once the throttle's interval has passed.
TEST(DiscoveryManagerSap, GroupsThatDisappearTogetherCostAFewLines)
{
    ScopedCapturingLogger log;
    Manager m("{NODE-A}");
    const auto configuration = sapConfiguration(20000, 0); // a group ages out at the next housekeeping
    ASSERT_TRUE(m.manager->configure(&configuration));
    ASSERT_NO_FATAL_FAILURE(announceGroups(m, 4400));
    // Read back instead of assumed, since the table's limit may keep fewer than the 4400
    // announced. The check below makes sure enough rows are left for throttling to matter.
    const size_t groups = m.manager->discoveredGroupCount();
    ASSERT_GT(groups, 1000u);
    // Filters by text because the log may also hold a warning about groups refused by a full
    // table.
    const auto gone = [&] {
        std::vector<std::string> out;
        for (const std::string& w : log.logger.texts(kWarning, "DiscoveryManager")) {
            if (w.find("disappeared") != std::string::npos)
                out.push_back(w);
        }
        return out;
    };

    // The time is passed in from here on, so the throttle's interval can be crossed by arithmetic
    // instead of by sleeping.
    const int64_t now = Utils::getMonotonicMs();
    m.manager->performHousekeeping(now);
    EXPECT_EQ(m.manager->discoveredGroupCount(), 0u);
    const std::vector<std::string> events = m.listener.all();
    // The throttle applies to the log alone: the listener still gets one event for each row that
    // went.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("undiscovered|", 0) == 0; }),
              static_cast<long>(groups));
    ASSERT_EQ(gone().size(), 1u);
    EXPECT_EQ(gone()[0].rfind("group 'G", 0), 0u) << gone()[0];

    m.manager->performHousekeeping(now + 5000);
    EXPECT_EQ(gone().size(), 1u) << "within the interval";
    // At 10000 ms the interval has passed and the held-back count is written. The first group had
    // its own line, so 4400 rows would give "4399 more".
    m.manager->performHousekeeping(now + 10000);
    ASSERT_EQ(gone().size(), 2u);
    EXPECT_EQ(gone()[1], std::to_string(groups - 1) + " more group(s) have disappeared");
    // The summary resets the count, so a later pass with nothing new stays silent.
    m.manager->performHousekeeping(now + 30000);
    EXPECT_EQ(gone().size(), 2u) << "nothing more to say";
}

TEST(DiscoveryManagerSap, NodesOnTheNetworkDiscoverEachOthersGroupsAndAgeThemOut)
{
    // The body is a lambda, so a failed ASSERT inside it returns from the lambda and not from the
    // test function.
    IsolatedNetwork::run([] {
        PacketAllocator packets;
        TaskExecutor queueA;
        TaskExecutor queueB;
        queueA.setName("engineMainQ");
        queueB.setName("engineMainQ");
        queueA.start(1);
        queueB.start(1);
        TransportTest::RecordingReceiver decoder;
        UdpSocketConnection listening("decoder", 0, &decoder, 9);
        listening.setNicName("lo");
        listening.setRxAddress("224.2.127.254");
        listening.setRxPort(9875);
        ASSERT_TRUE(listening.start());
        // Multicast is not repeated for late listeners, so the decoder has to be connected before
        // the managers start sending.
        ASSERT_TRUE(eventually([&] { return decoder.connected.load() > 0; }));
        {
            Manager a("{NODE-A}");
            Manager b("{NODE-B}");
            // Announcing about every 2 ms against an age of 300 ms means that a row survives many
            // lost or late datagrams, yet goes soon after announcements end.
            const auto configuration = sapConfiguration(2, 300);
            for (Manager* m : {&a, &b}) {
                // Executor and allocator are in place before start, as sockets opened there can
                // deliver events straight away.
                m->manager->setExecutor(m == &a ? &queueA : &queueB);
                m->manager->setPacketAllocator(&packets);
                ASSERT_TRUE(m->manager->configure(&configuration));
                ASSERT_TRUE(m->manager->start());
            }
            a.manager->advertiseGroup("short", 1, "239.9.9.1", 6001, "239.9.9.1", 6001);
            a.manager->advertiseGroup("long", 2, "239.9.9.2", 6002, "239.9.9.3", 6003);
            b.manager->advertiseGroup("fromb", 1, "239.9.9.4", 6004, "239.9.9.4", 6004);
            // The test drives housekeeping itself on each poll. That pass sends what is due, and
            // received datagrams reach the listeners through the queues.
            ASSERT_TRUE(eventually([&] {
                a.manager->performHousekeeping();
                b.manager->performHousekeeping();
                return a.listener.has("discovered|FROMB") && b.listener.has("discovered|SHORT")
                       && b.listener.has("discovered|LONG");
            }));

            // What went out, read by the test's own decoder.
            bool sawShort = false;
            bool sawLong = false;
            for (const auto& datagram : decoder.datagrams()) {
                const SapTest::Decoded d = SapTest::decode(datagram.bytes);
                ASSERT_TRUE(d.valid) << d.problem;
                EXPECT_EQ(d.address, "224.2.127.254");
                for (const std::string& line : d.groupLines) {
                    // Equal receive and send addresses go out in the short form, without a comma
                    // after the type. The next line expects the long form, with the comma and both
                    // pairs. The parser accepts either.
                    sawShort |= line == "a=ostrelgroup:short 1 239.9.9.1 6001";
                    sawLong |= line == "a=ostrelgroup:long 2, 239.9.9.2 6002 239.9.9.3 6003";
                }
                EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), "t=0 0"), d.lines.end());
                EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), "a=tool:Ostrel Engine test"), d.lines.end());
            }
            EXPECT_TRUE(sawShort);
            EXPECT_TRUE(sawLong);

            // Nobody announces any more: the rows go after their age.
            a.manager->unadvertiseGroup("short");
            a.manager->unadvertiseGroup("long");
            b.manager->unadvertiseGroup("fromb");
            // The last announcement received has to become older than 300 ms before a row may go.
            // The generous limit of ten seconds allows for a slow machine.
            ASSERT_TRUE(eventually(
                [&] {
                    a.manager->performHousekeeping();
                    b.manager->performHousekeeping();
                    return a.listener.has("undiscovered|FROMB") && b.listener.has("undiscovered|SHORT")
                           && b.listener.has("undiscovered|LONG");
                },
                std::chrono::milliseconds(10000)));
            EXPECT_EQ(a.manager->discoveredGroupCount(), 0u);
            EXPECT_EQ(b.manager->discoveredGroupCount(), 0u);
            // A connection event still queued holds its manager: it runs (and lets go) while the
            // discovery state the manager uses is still there.
            a.manager->stop();
            b.manager->stop();
            // An empty task that is waited for: once it has run, the events queued before it have
            // run as well.
            queueA.submitAndWait("drain", [] {});
            queueB.submitAndWait("drain", [] {});
        }
        listening.stop();
        queueA.stop();
        queueB.stop();
    });
}

TEST(DiscoveryManagerSap, ManyDueGroupsAreSpreadOverCompleteDatagrams)
{
    IsolatedNetwork::run([] {
        PacketAllocator packets;
        TaskExecutor queue;
        queue.setName("engineMainQ");
        queue.start(1);
        TransportTest::RecordingReceiver decoder;
        UdpSocketConnection listening("decoder", 0, &decoder, 9);
        listening.setNicName("lo");
        listening.setRxAddress("224.2.127.254");
        listening.setRxPort(9875);
        ASSERT_TRUE(listening.start());
        ASSERT_TRUE(eventually([&] { return decoder.connected.load() > 0; }));
        {
            Manager a("{NODE-A}");
            a.manager->setExecutor(&queue);
            a.manager->setPacketAllocator(&packets);
            const auto configuration = sapConfiguration(2, 30000);
            ASSERT_TRUE(a.manager->configure(&configuration));
            ASSERT_TRUE(a.manager->start());
            constexpr int groups = 2000;
            for (int i = 0; i < groups; ++i)
                a.manager->advertiseGroup("G" + std::to_string(i), 1, "239.7.7.7", 7000, "239.7.7.7", 7000);
            // Waits longer than the 2 ms interval, so that all groups are due in the one
            // housekeeping pass that follows.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            a.manager->performHousekeeping();
            size_t lines = 0;
            ASSERT_TRUE(eventually([&] {
                // Each poll decodes everything received so far, so the sum has to start again from
                // zero. It is declared outside the lambda to appear in the failure message.
                lines = 0;
                for (const auto& datagram : decoder.datagrams())
                    lines += SapTest::decode(datagram.bytes).groupLines.size();
                return lines >= static_cast<size_t>(groups);
            })) << lines;
            const auto datagrams = decoder.datagrams();
            EXPECT_GT(datagrams.size(), 1u);
            for (const auto& datagram : datagrams) {
                EXPECT_LE(datagram.bytes.size(), DiscoveryManager::maxSapDatagramBytes);
                const SapTest::Decoded d = SapTest::decode(datagram.bytes);
                EXPECT_TRUE(d.valid) << d.problem;
                // A receiver refuses a datagram without a node line, so each part of the split has
                // to carry its own.
                EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), "a=ostrelnode:{NODE-A}"), d.lines.end());
            }
            // A connection event still queued holds the manager: it runs (and lets go) while the
            // discovery state the manager uses is still there.
            a.manager->stop();
            queue.submitAndWait("drain", [] {});
        }
        listening.stop();
        queue.stop();
    });
}

} // namespace DiscoveryManagerSapTests
