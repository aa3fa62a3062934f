#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/engine/groups/LoopbackWire.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/NetStatistics.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupSendTests {

using GroupEngineTesting::StartedEngine;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int wirePort = 7202;
const char* const targetText = "{00112233-4455-6677-8899-aabbccddeeff}";
const Bytes targetBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A group of the type sending to 127.0.0.1:wirePort.
nlohmann::json unicastGroup(const std::string& id, int type, int rxPort)
{
    nlohmann::json group = GroupEngineTesting::rawGroup(id, type);
    group["rx"] = {{"address", "127.0.0.1"}, {"port", rxPort}};
    group["tx"] = {{"address", "127.0.0.1"}, {"port", wirePort}};
    if (type == 1) {
        group["audio"] = {{"enabled", false}};
        group["txAudio"] = {{"encoder", 1}, {"framingMs", 20}};
    }
    return group;
}

class Wire : public LoopbackWire {
public:
    Wire() : LoopbackWire(wirePort) {}
};

Group::Bytes block(const std::string& text)
{
    Group::Bytes bytes(new uint8_t[text.size() == 0 ? 1 : text.size()]);
    std::memcpy(bytes.get(), text.data(), text.size());
    return bytes;
}

struct Senders {
    explicit Senders(const TemporaryDirectory& dir) : t(dir)
    {
        audio = t.create(unicastGroup("A1", 1, 7201));
        // Listen-only: its own announcements would reach the wire between the sends.
        nlohmann::json listening = unicastGroup("P1", 2, 7203);
        listening["presence"] = {{"listenOnly", true}};
        presence = t.create(listening);
        raw = t.create(unicastGroup("R1", 3, 7204));
        nlohmann::json quiet = unicastGroup("Q1", 3, 7205);
        quiet["disablePacketEvents"] = true;
        quietRaw = t.create(quiet);
        idle = t.create(unicastGroup("I1", 1, 7206));
        nlohmann::json quietA = unicastGroup("QA", 1, 7207);
        quietA["disablePacketEvents"] = true;
        quietAudio = t.create(quietA);
        for (const char* id : {"A1", "P1", "R1", "Q1"})
            t.engine->joinGroup(id);
        EXPECT_TRUE(eventually([&] {
            t.drain();
            return t.subscriber.events().size() >= 8;
        }));
        t.subscriber.clear();
    }
    std::vector<std::string> sendEvents()
    {
        std::vector<std::string> found;
        for (const std::string& line : t.subscriber.events())
            if (line.find("Sent|") != std::string::npos || line.find("SendFailed|") != std::string::npos)
                found.push_back(line);
        return found;
    }

    StartedEngine t;
    RefPtr<Group> audio, presence, raw, quietRaw, idle, quietAudio;
};

// The lines of a level and tag that contain text.
int linesWith(CapturingLogger& logger, int level, const std::string& tag, const std::string& text)
{
    int n = 0;
    for (const std::string& line : logger.texts(level, tag))
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Lines a throttle of the default interval lets through while a test ran for elapsed: the first,
// and one more for every interval begun after it.
int throttledLines(std::chrono::steady_clock::duration elapsed)
{
    return 1
           + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                              / LogThrottle::defaultIntervalMs);
}

} // namespace

// The bytes each kind of send puts on the wire, and the event the host gets for it.
TEST(GroupSend, BytesOnTheWire)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Wire wire;
        Senders s(dir);
        Bytes source(s.t.engine->getNodeIdBytes(), s.t.engine->getNodeIdBytes() + 16);
        const std::string blobInfo = std::string(R"({"payloadType":5,"target":")") + targetText
                                     + R"(","rtpHeader":{"pt":100,"marker":true,"seq":7,"ssrc":9,"ts":11}})";
        bool result = false;

        s.t.onMainQueue([&] { result = s.audio->sendBlob(block("hi"), 2, blobInfo, true); });
        EXPECT_TRUE(result);
        Bytes expected = {0x90, 0x80 | 100, 0, 7, 0, 0, 0, 11, 0, 0, 0, 9, 0x07, 0x79, 0, 9, 1, 0, 5};
        expected.insert(expected.end(), source.begin(), source.end());
        expected.insert(expected.end(), targetBytes.begin(), targetBytes.end());
        expected.insert(expected.end(), {0, 'h', 'i'});
        EXPECT_EQ(wire.next(), expected);

        s.t.onMainQueue([&] { result = s.presence->sendBlob(block("hi"), 2, R"({"payloadType":6})", true); });
        EXPECT_TRUE(result);
        expected = {1, 0, 6};
        expected.insert(expected.end(), source.begin(), source.end());
        expected.insert(expected.end(), 16, 0); // no target: every node
        expected.insert(expected.end(), {'h', 'i'});
        EXPECT_EQ(wire.next(), expected);

        s.t.onMainQueue([&] { result = s.audio->sendRtp(block("abc"), 3, R"({"pt":96,"seq":1,"ssrc":2,"ts":3})"); });
        EXPECT_TRUE(result);
        EXPECT_EQ(wire.next(), (Bytes{0x80, 96, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 'a', 'b', 'c'}));

        s.t.onMainQueue([&] { result = s.raw->sendRaw(block("xyz"), 3, R"({"k":1})"); });
        EXPECT_TRUE(result);
        EXPECT_EQ(wire.next(), (Bytes{'x', 'y', 'z'}));
        // Events are not asked for on this group: the payload still goes.
        s.t.onMainQueue([&] { result = s.quietRaw->sendRaw(block("q"), 1, ""); });
        EXPECT_EQ(wire.next(), (Bytes{'q'}));

        s.t.drain();
        EXPECT_EQ(s.sendEvents(), (std::vector<std::string>{
                                      "onGroupBlobSent|A1|{\"params\":" + nlohmann::json::parse(blobInfo).dump() + "}",
                                      R"(onGroupBlobSent|P1|{"params":{"payloadType":6}})",
                                      R"(onGroupRtpSent|A1|{"params":{"pt":96,"seq":1,"ssrc":2,"ts":3}})",
                                      R"(onGroupRawSent|R1|{"params":{"k":1}})"}));
    });
}

// Every refused send: its line, its result and one failure event (none where events are off);
// owned bytes are freed on each path (the leak checker would say otherwise).
TEST(GroupSend, RefusedSends)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Senders s(dir);
        const std::string big(5000, 'x');
        struct Row {
            const char* line;
            std::function<bool()> send;
            bool result;
            const char* event; // empty: none
        };
        const std::vector<Row> rows = {
            {"failed to send blob  - not an audio or presence group",
             [&] { return s.raw->sendBlob(block("b"), 1, "{}", true); }, false,
             "onGroupBlobSendFailed|R1|{\"params\":{}}"},
            {"failed to send raw  - not a raw group", [&] { return s.audio->sendRaw(block("b"), 1, ""); }, false,
             "onGroupRawSendFailed|A1|{\"params\":null}"},
            {"failed to send rtp - not an audio group", [&] { return s.raw->sendRtp(block("b"), 1, R"({"pt":1})"); },
             false, "onGroupRtpSendFailed|R1|{\"params\":{\"pt\":1}}"},
            {"failed to send rtp - cannot deserialize json", [&] { return s.audio->sendRtp(block("b"), 1, "{x"); },
             false, "onGroupRtpSendFailed|A1|{\"params\":{}}"},
            {"invalid payload type", [&] { return s.audio->sendRtp(block("b"), 1, R"({"pt":200})"); }, true,
             "onGroupRtpSendFailed|A1|{\"params\":{\"pt\":200}}"},
            {"invalid payload type",
             [&] { return s.audio->sendBlob(block("b"), 1, R"({"rtpHeader":{"pt":-1}})", true); }, true,
             "onGroupBlobSendFailed|A1|{\"params\":{\"rtpHeader\":{\"pt\":-1}}}"},
            {"failed to send blob - invalid target",
             [&] { return s.presence->sendBlob(block("b"), 1, R"({"target":"node-7"})", true); }, true,
             "onGroupBlobSendFailed|P1|{\"params\":{\"target\":\"node-7\"}}"},
            {"failed to send blob - transaction in effect but no target",
             [&] { return s.presence->sendBlob(block("b"), 1, R"({"txnTimeoutSecs":5})", true); }, true,
             "onGroupBlobSendFailed|P1|{\"params\":{\"txnTimeoutSecs\":5}}"},
            {"datagram of 5000 bytes is too large to send", [&] { return s.raw->sendRaw(block(big), big.size(), ""); },
             true, "onGroupRawSendFailed|R1|{\"params\":null}"},
            {"failed to send rtp - no network path", [&] { return s.idle->sendRtp(block("b"), 1, R"({"pt":1})"); },
             true, "onGroupRtpSendFailed|I1|{\"params\":{\"pt\":1}}"},
            {"failed to send raw  - not a raw group", [&] { return s.quietAudio->sendRaw(block("b"), 1, ""); }, false,
             ""},
            {"datagram of 5000 bytes is too large to send",
             [&] { return s.quietRaw->sendRaw(block(big), big.size(), ""); }, true, ""},
            {"failed to send blob - invalid target",
             [&] { return s.audio->sendBlob(block("b"), 1, R"({"target":"x","rtpHeader":{"pt":1}})", false); }, true,
             ""},
        };
        for (const Row& row : rows) {
            log.logger.clear();
            s.t.subscriber.clear();
            bool result = !row.result;
            s.t.onMainQueue([&] { result = row.send(); });
            s.t.drain();
            EXPECT_EQ(result, row.result) << row.line;
            EXPECT_EQ(log.logger.count(ILogger::levelError, "Group", row.line), 1) << row.line;
            const std::vector<std::string> expected =
                *row.event == 0 ? std::vector<std::string>() : std::vector<std::string>{row.event};
            EXPECT_EQ(s.sendEvents(), expected) << row.line;
        }
    });
}

// After hangTimerSecs without a send, the next RTP send is preceded by the ranger datagrams; a
// raw send never brings them.
TEST(GroupSend, RangerPacketsPrecedeTheFirstSendAfterSilence)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Wire wire;
        ManualClock clock{1000000}; // before the engine, which reads it until the engine is gone
        StartedEngine t(dir);
        nlohmann::json config = unicastGroup("A1", 1, 7201);
        config["rangerPackets"] = {{"hangTimerSecs", 11}, {"count", 5}};
        RefPtr<Group> group = t.create(config);
        t.engine->joinGroup("A1");
        t.drain();
        t.onMainQueue([&] { group->setClockForTesting(&clock); });
        const Bytes ranger = {'2', '7', '5', 'R', 'R'};
        const Bytes rtp = {0x80, 96, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 'a'};
        const auto sendRtp = [&] {
            t.onMainQueue([&] { group->sendRtp(block("a"), 1, R"({"pt":96,"seq":1,"ssrc":2,"ts":3})"); });
        };
        const auto expectRangersThenRtp = [&](int rangers, const char* when) {
            for (int n = 0; n < rangers; ++n)
                EXPECT_EQ(wire.next(), ranger) << when << " " << n;
            EXPECT_EQ(wire.next(), rtp) << when;
        };
        sendRtp();
        expectRangersThenRtp(5, "first send");
        clock += 10999;
        sendRtp();
        expectRangersThenRtp(0, "within the hang time");
        clock += 11000;
        t.onMainQueue([&] { group->sendRaw(block("x"), 1, ""); });
        sendRtp();
        expectRangersThenRtp(5, "after the hang time");
    });
}

// The transmit jitter holds datagrams back on the group's own line instead of stalling the
// engine's queue: all of them arrive, in the order sent.
TEST(GroupSend, TransmitJitterDelaysWithoutReordering)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Wire wire;
        StartedEngine t(dir);
        nlohmann::json config = unicastGroup("R1", 3, 7204);
        config["txImpairment"] = {{"jitterMs", 40}};
        RefPtr<Group> group = t.create(config);
        t.engine->joinGroup("R1");
        t.drain();
        t.onMainQueue([&] {
            for (int n = 0; n < 30; ++n)
                group->sendRaw(block(std::string(1, static_cast<char>('A' + n))), 1, "");
        });
        for (int n = 0; n < 30; ++n)
            EXPECT_EQ(wire.next(), (Bytes{static_cast<uint8_t>('A' + n)})) << n;
        int delayed = 0;
        for (const std::string& line : log.logger.texts(ILogger::levelWarning, "Group"))
            delayed += line.rfind("enforced tx jitter impairment - delay for ", 0) == 0 ? 1 : 0;
        EXPECT_GE(delayed, 1);
    });
}

// A unicast target whose port is closed answers each datagram with a refusal, which the kernel
// hands the group's next send on its connected socket: that send goes all the same. So every
// datagram leaves while the port is closed, every one arrives once it opens (the first included,
// though the refusal of the last one before waited for it), and the refusals are said in a
// throttled line, not as failures.
TEST(GroupSend, AClosedUnicastTargetCostsNoDatagram)
{
    IsolatedNetwork::run([] {
        constexpr int closedPort = 7209;
        constexpr int datagrams = 10;
        IsolatedNetwork::answerEveryRefusal();
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        StartedEngine t(dir);
        nlohmann::json config = unicastGroup("R2", 3, 7208);
        config["tx"]["port"] = closedPort;
        config["disablePacketEvents"] = true;
        RefPtr<Group> group = t.create(config);
        t.engine->joinGroup("R2");
        t.drain();
        const auto sendOne = [&](const std::string& text) {
            t.onMainQueue([&] { EXPECT_TRUE(group->sendRaw(block(text), text.size(), "")); });
        };
        const auto started = std::chrono::steady_clock::now();

        // Closed: each datagram, sent in turn, is refused (on loopback the refusal is an ICMP
        // message of this namespace, counted as it comes in).
        const long long refusedBefore = NetStatistics::snmpCounter("Icmp", "InDestUnreachs");
        ASSERT_GE(refusedBefore, 0);
        for (int n = 1; n <= datagrams; ++n) {
            sendOne("closed " + std::to_string(n));
            ASSERT_TRUE(eventually([&] {
                return NetStatistics::snmpCounter("Icmp", "InDestUnreachs") == refusedBefore + n;
            })) << "datagram "
                << n << " never left: " << NetStatistics::snmpCounter("Icmp", "InDestUnreachs") - refusedBefore
                << " refused";
        }

        // Open: every datagram arrives.
        LoopbackWire wire(closedPort);
        for (int n = 1; n <= datagrams; ++n) {
            const std::string text = "open " + std::to_string(n);
            sendOne(text);
            EXPECT_EQ(wire.next(), Bytes(text.begin(), text.end())) << n;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;

        const std::string tag = "udp.GRP:R2";
        EXPECT_EQ(linesWith(log.logger, ILogger::levelWarning, tag, "internalSend"), 0);
        const int reports = linesWith(log.logger, ILogger::levelWarning, tag,
                                      "the target reported an earlier datagram undelivered, errno=111");
        EXPECT_GE(reports, 1);
        EXPECT_LE(reports, throttledLines(elapsed));
    });
}

// A peer's datagrams bridged into a link slower than they come: the UDP send queue keeps its
// newest 1,024 and drops the rest with one line (and the line's count of those held back), not a
// line a datagram; once the link catches up the overflow's end says how many went in all. The
// sender is held at its first write, as a slow link holds it.
TEST(GroupSend, AnOverflowingSendQueueSaysItsDropsInOneLine)
{
    IsolatedNetwork::run([] {
        constexpr int dropped = 2000;
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Wire wire;
        HeldSenders held;
        StartedEngine t(dir);
        nlohmann::json config = unicastGroup("R1", 3, 7204);
        config["disablePacketEvents"] = true;
        RefPtr<Group> group = t.create(config);
        t.engine->joinGroup("R1");
        t.drain();
        const auto started = std::chrono::steady_clock::now();
        t.onMainQueue([&] { group->sendRaw(block("first"), 5, ""); });
        ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
        t.onMainQueue([&] {
            for (int n = 0; n < 1024 + dropped; ++n)
                group->sendRaw(block("x"), 1, "");
        });
        const std::string tag = "udp.GRP:R1";
        const auto overflowLines = [&] {
            return linesWith(log.logger, ILogger::levelError, tag, "queue overflowing - discarding a packet");
        };
        EXPECT_GE(overflowLines(), 1);
        EXPECT_LE(overflowLines(), throttledLines(std::chrono::steady_clock::now() - started));
        EXPECT_EQ(linesWith(log.logger, ILogger::levelError, tag, "queue overflowing - discarding a packet (1 "), 1);

        held.open();
        EXPECT_EQ(wire.next(), (Bytes{'f', 'i', 'r', 's', 't'}));
        const std::string total = "(" + std::to_string(dropped) + " datagrams discarded in all)";
        // The last line about the overflow says the whole count: its end's, or (past an interval)
        // the last drop's own.
        ASSERT_TRUE(eventually([&] {
            const std::vector<std::string> lines = log.logger.texts(ILogger::levelError, tag);
            return !lines.empty() && lines.back().find(total) != std::string::npos;
        })) << log.logger.texts(ILogger::levelError, tag).back();
        EXPECT_LE(linesWith(log.logger, ILogger::levelError, tag, "queue overflow"),
                  throttledLines(std::chrono::steady_clock::now() - started) + 1);
    });
}

} // namespace GroupSendTests
