#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioInput.hpp"
#include "engine/codecs/G711.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/GroupCrypto.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/tasks/HighResolutionTimer.hpp"
#include "shared/tasks/TaskExecutorWatchdog.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldCloseClock.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/QueueHoldProbe.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tests/shared/support/UnreachableRoute.hpp"

namespace GroupTransmitTests {

using GroupEngineTesting::StartedEngine;
using Bytes = std::vector<uint8_t>;

namespace {

// A microphone the test speaks into: blocks go through the real capture chain and encoder.
class TestMicrophone : public AudioInput {
public:
    bool start() override
    {
        ++starts;
        return AudioInput::start();
    }
    std::atomic<int> starts{0};
};

// The engine works at 8 kHz mono, so one 20 ms frame is 160 samples.
const nlohmann::json narrowbandPolicy = {
    {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
    {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}, {"maxTxSecs", 0}}}};

// A G.711 mu-law talker group sending to 127.0.0.1:txPort (or a multicast address).
nlohmann::json talkerGroup(const std::string& id, const std::string& address, int rxPort, int txPort)
{
    return {{"id", id},
            {"type", 1},
            {"interfaceName", "lo"},
            {"alias", "BOB"},
            {"timeline", {{"enabled", false}}},
            {"audio", {{"enabled", false}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
            {"rx", {{"address", address}, {"port", rxPort}}},
            {"tx", {{"address", address}, {"port", txPort}}}};
}

// A socket on 127.0.0.1:port that the group's datagrams reach.
class Listener {
public:
    explicit Listener(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit{20, 0};
        setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The next datagram; empty after the time limit.
    Bytes next()
    {
        uint8_t buffer[65536];
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        return n < 0 ? Bytes() : Bytes(buffer, buffer + n);
    }
    // Nothing more arrives for a short while (only used to check that nothing is pending).
    bool quiet()
    {
        uint8_t buffer[16];
        return ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0;
    }
    ScopedSocket socket{AF_INET, SOCK_DGRAM};
};

uint16_t seqOf(const Bytes& p)
{
    return static_cast<uint16_t>(p[2] << 8 | p[3]);
}
uint32_t word(const Bytes& p, size_t at)
{
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

struct Talker {
    explicit Talker(const TemporaryDirectory& dir, const nlohmann::json& config, int joinedEvents = 2,
                    const nlohmann::json& policy = narrowbandPolicy)
        : t(dir, policy)
    {
        group = t.create(config);
        microphone = RefPtr<TestMicrophone>(new TestMicrophone());
        microphone->setEngine(t.engine.get());
        t.onMainQueue([&] { group->setAudioInputForTesting(microphone.get()); });
        const std::string id = config.at("id").get<std::string>();
        t.engine->joinGroup(id.c_str());
        EXPECT_TRUE(eventually([&] {
            t.drain();
            return t.subscriber.events().size() >= static_cast<size_t>(joinedEvents);
        }));
        t.subscriber.clear();
    }
    ~Talker()
    {
        if (!engineStopped)
            t.onMainQueue([&] { group->setAudioInputForTesting(nullptr); });
    }
    void speak(int frames)
    {
        std::vector<int16_t> frame(160, 1000);
        for (int n = 0; n < frames; ++n)
            microphone->notifyTargets(frame.data(), frame.size());
    }
    std::vector<std::string> eventsNamed(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : t.subscriber.events())
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    StartedEngine t;
    RefPtr<Group> group;
    RefPtr<TestMicrophone> microphone;
    bool engineStopped = false; // the test stopped the engine: its queue takes no more tasks
};

} // namespace

// One transmission as it goes on the wire: begin blobs, audio with the talker header on the
// first five and every tenth packet after, trailers with the end flag.
TEST(GroupTransmit, WireFormatOfATransmission)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Listener wire(7102);
        Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102));
        talker.t.engine->beginGroupTx("T1", 3, 0);
        talker.t.drain();
        ASSERT_EQ(talker.eventsNamed("onGroupTxStarted"),
                  std::vector<std::string>{
                      R"(onGroupTxStarted|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":1,"txId":0}})"});

        uint32_t ssrc = 0;
        for (int n = 0; n < 5; ++n) {
            const Bytes blob = wire.next();
            ASSERT_EQ(blob.size(), 12u + 4 + 36 + 30) << n;
            EXPECT_EQ(blob[0], 0x90);
            EXPECT_EQ(blob[1], 66); // blobRtpPayloadType, no marker
            EXPECT_EQ(seqOf(blob), 0);
            EXPECT_EQ(word(blob, 4), 0u);
            EXPECT_EQ(word(blob, 8), 0u);
            EXPECT_EQ((Bytes{blob.begin() + 12, blob.begin() + 19}), (Bytes{0x07, 0x79, 0x00, 0x09, 1, 0, 42}));
            // Version 1, the rest's length, the stream's SSRC and payload type, the start-flagged header.
            const Bytes body(blob.begin() + 52, blob.end());
            EXPECT_EQ((Bytes{body.begin(), body.begin() + 4}), (Bytes{0, 1, 0, 26}));
            ssrc = word(body, 4);
            EXPECT_EQ((Bytes{body.begin() + 8, body.begin() + 16}), (Bytes{0, 0, 0x00, 0x40, 3, 0x01, 'B', 'O'}));
        }

        talker.speak(16);
        Bytes previous;
        for (int n = 1; n <= 16; ++n) {
            const Bytes p = wire.next();
            const bool header = n <= 5 || n == 15;
            ASSERT_EQ(p.size(), header ? 196u : 172u) << n;
            EXPECT_EQ(p[0], header ? 0x90 : 0x80) << n;
            EXPECT_EQ(p[1], n == 1 ? 0x80 : 0x00) << n;
            EXPECT_EQ(word(p, 8), ssrc);
            if (header) {
                const Bytes expected = {0x07, 0x78, 0x00, 0x05, 0x00, 0x00, 0x03, 0x01, 'B', 'O', 'B', 0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,   0,   0,   0};
                EXPECT_EQ((Bytes{p.begin() + 12, p.begin() + 36}), expected) << n;
            }
            if (!previous.empty()) {
                EXPECT_EQ(seqOf(p), static_cast<uint16_t>(seqOf(previous) + 1)) << n;
                EXPECT_EQ(word(p, 4), word(previous, 4) + 160) << n;
            }
            previous = p;
        }

        talker.t.engine->endGroupTx("T1");
        talker.t.drain();
        for (int n = 0; n < 5; ++n) {
            const Bytes p = wire.next();
            ASSERT_EQ(p.size(), 36u) << n;
            EXPECT_EQ(p[1], 0x00);
            EXPECT_EQ(seqOf(p), static_cast<uint16_t>(seqOf(previous) + 1 + n));
            EXPECT_EQ(word(p, 4), word(previous, 4) + 160);
            EXPECT_EQ((Bytes{p.begin() + 16, p.begin() + 20}), (Bytes{0x00, 0x02, 0x03, 0x01}));
        }
        // Reported once the trailers have left.
        EXPECT_TRUE(eventually([&] {
            talker.t.drain();
            return talker.eventsNamed("onGroupTxEnded").size() == 1;
        }));
    });
}

namespace {

// An RTP packet of a remote talker with a talker header (no alias).
Bytes remotePacket(uint32_t ssrc, uint16_t seq, uint8_t priority, uint16_t flags)
{
    Bytes p = {0x90,
               0x00,
               static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq),
               0,
               0,
               0x10,
               0,
               static_cast<uint8_t>(ssrc >> 24),
               static_cast<uint8_t>(ssrc >> 16),
               static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc),
               0x07,
               0x78,
               0x00,
               0x01,
               static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags),
               priority,
               0};
    p.resize(p.size() + 160, 0xFF);
    return p;
}

} // namespace

// A transmission of one group is heard by another on the same address. The socket drops the
// talker's own echo; one that comes back another way is known by the stream's SSRC.
TEST(GroupTransmit, AnotherGroupHearsTheTransmissionAndTheTalkerIgnoresItsOwn)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Talker talker(dir, talkerGroup("T1", "239.7.7.7", 7000, 7000));
        RefPtr<Group> listener = talker.t.create(GroupEngineTesting::recorderGroup("R1"));
        talker.t.engine->joinGroup("R1");
        ASSERT_TRUE(eventually([&] {
            talker.t.drain();
            return talker.eventsNamed("onGroupConnected|R1").size() == 1;
        }));

        talker.t.engine->beginGroupTx("T1", 3, 0);
        talker.speak(10);
        ASSERT_TRUE(eventually([&] {
            talker.t.drain();
            return !talker.eventsNamed("onGroupRxSpeakersChanged|R1").empty();
        }));
        const std::string speakers = talker.eventsNamed("onGroupRxSpeakersChanged|R1").back();
        EXPECT_NE(speakers.find("\"alias\":\"BOB\""), std::string::npos) << speakers;

        talker.t.onMainQueue([&] {
            const uint32_t ssrc = talker.group->getTxEntry().ssrc;
            EXPECT_EQ(talker.group->ownTx.ssrc, ssrc);
            const Bytes echo = remotePacket(ssrc, 1, 3, 0);
            RefPtr<ReferencedBuffer> buffer =
                RefPtr<ReferencedBuffer>::adopt(talker.t.engine->allocatePacketBuffer(echo.data(), echo.size()));
            EXPECT_EQ(talker.group->processInboundPacket(0, buffer.get()), Group::rxIgnored);
            EXPECT_EQ(talker.group->activeInboundCount(), 0u);
        });
        talker.t.engine->endGroupTx("T1");
        talker.t.drain();
        EXPECT_TRUE(talker.eventsNamed("onGroupRxStarted|T1").empty());
    });
}

// Every refusal of a begin, with the detail the host gets, on a clock the test drives.
TEST(GroupTransmit, BeginOutcomes)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Talker talker(dir, talkerGroup("T1", "239.7.7.7", 7000, 7000));
        StartedEngine& t = talker.t;
        ManualClock clock{100000};
        t.onMainQueue([&] { talker.group->setClockForTesting(&clock); });
        nlohmann::json presence = GroupEngineTesting::rawGroup("P1", 2);
        RefPtr<Group> presenceGroup = t.create(presence);
        nlohmann::json idle = talkerGroup("A1", "239.7.7.8", 7000, 7000);
        RefPtr<Group> unjoined = t.create(idle);
        nlohmann::json blackhole = talkerGroup("B1", "239.7.7.9", 7000, 7000);
        blackhole["appTransport"] = {{"enabled", true}, {"id", "blackhole"}};
        RefPtr<Group> unconnected = t.create(blackhole);
        t.onMainQueue([&] {
            unjoined->setAudioInputForTesting(talker.microphone.get());
            unconnected->setAudioInputForTesting(talker.microphone.get());
        });
        t.engine->joinGroup("B1");
        t.drain();

        const auto hear = [&](uint32_t ssrc, uint16_t seq, uint8_t priority, uint16_t flags) {
            const Bytes p = remotePacket(ssrc, seq, priority, flags);
            t.onMainQueue([&] {
                RefPtr<ReferencedBuffer> buffer =
                    RefPtr<ReferencedBuffer>::adopt(t.engine->allocatePacketBuffer(p.data(), p.size()));
                talker.group->processInboundPacket(0, buffer.get());
            });
        };
        struct Row {
            const char* what;
            std::function<void()> act;
            std::string expected;
        };
        const auto detail = [](const char* id, int status, int priority, const char* extra = "") {
            return std::string("onGroupTxFailed|") + id + R"(|{"groupTxDetail":{"id":")" + id + R"(","localPriority":)"
                   + std::to_string(priority) + extra + R"(,"status":)" + std::to_string(status) + R"(,"txId":0}})";
        };
        const std::vector<Row> rows = {
            {"presence group", [&] { t.engine->beginGroupTx("P1", 3, 0); }, detail("P1", -1, 0)},
            {"not joined", [&] { t.engine->beginGroupTx("A1", 3, 0); }, detail("A1", -2, 3)},
            {"never connected", [&] { t.engine->beginGroupTx("B1", 3, 0); }, detail("B1", -3, 3)},
            {"re-begin while idle", [&] { t.engine->beginGroupTxAdvanced("T1", R"({"priority":3})", true); },
             detail("T1", -13, 0)},
            {"unreadable", [&] { t.engine->beginGroupTxAdvanced("T1", "{bad", false); }, detail("T1", -5, 0)},
            {"specializer missing",
             [&] {
                 t.engine->beginGroupTxAdvanced(
                     "T1", R"({"priority":3,"alias":"X","receiverRxMuteForAliasSpecializer":true})", false);
             },
             detail("T1", -5, 3)},
            {"equal talker ended 500 ms ago",
             [&] {
                 hear(0x5000, 1, 3, 0);
                 hear(0x5000, 2, 3, HeaderExtensions::flagEnd);
                 clock += 500;
                 t.engine->beginGroupTx("T1", 3, 0);
             },
             detail("T1", -7, 3, R"(,"nonFdxMsHangRemaining":250)")},
            {"higher talker ended 100 ms ago",
             [&] {
                 hear(0x6000, 1, 5, 0);
                 hear(0x6000, 2, 5, HeaderExtensions::flagEnd);
                 clock += 100;
                 t.engine->beginGroupTx("T1", 3, 0);
             },
             detail("T1", -6, 3, R"(,"remotePriority":5)")},
            {"a talker still active",
             [&] {
                 // (Its first packet waits on probation; the second proves it.)
                 hear(0x7000, 0, 3, 0);
                 hear(0x7000, 1, 3, 0);
                 t.engine->beginGroupTx("T1", 3, 0);
             },
             detail("T1", -7, 3, R"(,"nonFdxMsHangRemaining":0)")},
        };
        for (const Row& row : rows) {
            t.subscriber.clear();
            row.act();
            t.drain();
            EXPECT_EQ(talker.eventsNamed("onGroupTx"), std::vector<std::string>{row.expected}) << row.what;
        }

        // The active talker ends; 751 ms after its last packet the channel is free.
        hear(0x7000, 2, 3, HeaderExtensions::flagEnd);
        clock += 751;
        t.subscriber.clear();
        t.engine->beginGroupTx("T1", 3, 0);
        t.drain();
        EXPECT_EQ(talker.eventsNamed("onGroupTxStarted"),
                  std::vector<std::string>{
                      R"(onGroupTxStarted|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":1,"txId":0}})"});

        // A second begin is answered with the running transmission (a second start the relay
        // does not pass on) and changes nothing.
        t.subscriber.clear();
        t.engine->beginGroupTx("T1", 9, 0);
        t.drain();
        EXPECT_TRUE(talker.eventsNamed("onGroupTx").empty());
        EXPECT_EQ(log.logger.count(ILogger::levelWarning, "Group", "already transmitting"), 1);

        // A louder talker takes the channel over.
        t.subscriber.clear();
        hear(0x8000, 0, 7, 0);
        hear(0x8000, 1, 7, 0);
        EXPECT_TRUE(eventually([&] {
            t.drain();
            return talker.eventsNamed("onGroupTx").size() >= 2;
        }));
        EXPECT_EQ(
            talker.eventsNamed("onGroupTx"),
            (std::vector<std::string>{
                R"(onGroupTxUsurpedByPriority|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"remotePriority":7,"status":-6,"txId":0}})",
                R"(onGroupTxEnded|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":2,"txId":0}})"}));
        t.onMainQueue([&] {
            EXPECT_FALSE(talker.group->isTransmitting());
            unjoined->setAudioInputForTesting(nullptr);
            unconnected->setAudioInputForTesting(nullptr);
        });
    });
}

// endTx sends what waits for the timer and the trailers before it reports the end.
TEST(GroupTransmit, EndFlushesQueuedPacketsBeforeTheEnd)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Listener wire(7102);
        Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102));
        talker.t.engine->beginGroupTx("T1", 3, 0);
        talker.t.drain();
        const uint8_t frame[160] = {};
        talker.t.onMainQueue([&] {
            for (int n = 0; n < 7; ++n)
                talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            EXPECT_EQ(talker.group->queuedTxPacketCount(), 7u);
            talker.group->endTx(2);
            EXPECT_EQ(talker.group->queuedTxPacketCount(), 0u);
        });
        bool flushedLine = false;
        for (const std::string& line : log.logger.texts(ILogger::levelDebug, "Group"))
            flushedLine = flushedLine || line.find(" T1 flushed 12 packets to the network") != std::string::npos;
        EXPECT_TRUE(flushedLine);
        size_t received = 0;
        while (received < 17 && !wire.next().empty())
            ++received;
        EXPECT_EQ(received, 17u); // 5 begin blobs, 7 audio, 5 trailers
        talker.t.onMainQueue([&] { EXPECT_EQ(talker.group->getTxTraffic().packets, 17u); });
    });
}

// Encoded frames the transmit timer has not sent yet past 500 push the oldest out: each is counted,
// the first drop is said, the next ones within the interval are held back, and the transmission's
// end says how many went in all.
TEST(GroupTransmit, AFullSmoothingQueueCountsAndSaysWhatItDrops)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Listener wire(7102);
        ManualClock clock; // the group's, frozen: the lines do not depend on how fast the machine is
        Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102));
        talker.t.onMainQueue([&] { talker.group->setClockForTesting(&clock); });
        talker.t.engine->beginGroupTx("T1", 3, 0);
        talker.t.drain();
        const uint8_t frame[160] = {};
        talker.t.onMainQueue([&] {
            for (int n = 0; n < 520; ++n)
                talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            EXPECT_EQ(talker.group->queuedTxPacketCount(), 500u);
            EXPECT_EQ(talker.group->droppedTxPacketCount(), 20u);
            talker.group->endTx(2);
        });
        std::vector<std::string> lines;
        for (const std::string& line : log.logger.texts(ILogger::levelWarning, "Group"))
            if (line.find(" T1 transmit queue ") != std::string::npos)
                lines.push_back(line.substr(line.find(" T1 ")));
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      " T1 transmit queue full (500 packets) - the oldest discarded (1 in all)",
                      " T1 transmit queue overflow over (20 packets discarded in all) (19 similar lines held back)"}));
        // 5 begin blobs, the 500 newest frames and 5 trailers went out.
        talker.t.onMainQueue([&] {
            EXPECT_EQ(talker.group->getTxTraffic().packets, 510u);
            talker.group->setClockForTesting(nullptr);
        });
    });
}

// A host that leaves, or stops the engine, right after a transmission's end (as a file talker does
// on the end's event) loses none of the transmission's datagrams, and hears of the end only once
// they have left: the sender is held at its first write until the leave or the stop is under way.
// The bound of the close's wait is held too: however long the machine takes to send them, the
// close waits for them.
TEST(GroupTransmit, LeaveOrStopRightAfterTheEndSendsEveryDatagramFirst)
{
    for (const bool stopEngine : {false, true}) {
        SCOPED_TRACE(stopEngine ? "stop" : "leave");
        IsolatedNetwork::run([stopEngine] {
            TemporaryDirectory dir;
            ScopedCapturingLogger log;
            Listener wire(7102);
            HeldCloseClock closeClock;
            HeldSenders held;
            Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102));
            talker.t.engine->beginGroupTx("T1", 3, 0);
            talker.t.drain();
            const uint8_t frame[160] = {};
            talker.t.onMainQueue([&] {
                for (int n = 0; n < 20; ++n)
                    talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            });
            talker.t.engine->endGroupTx("T1");
            talker.t.drain();
            // The sender holds the first datagram; the others wait behind it.
            ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
            EXPECT_TRUE(talker.eventsNamed("onGroupTxEnded").empty()) << "reported while its datagrams wait";

            std::thread closing([&] {
                if (stopEngine) {
                    talker.t.engine->stop();
                } else {
                    talker.t.engine->leaveGroup("T1");
                    talker.t.drain();
                }
            });
            held.open();
            closing.join();
            talker.engineStopped = stopEngine;
            ASSERT_TRUE(eventually([&] { return !talker.eventsNamed("onGroupTxEnded").empty(); }));

            // Whatever left before the end was reported is in the wire's socket now: 5 begin
            // blobs, 20 frames and 5 trailers with the end flag.
            size_t datagrams = 0;
            size_t trailers = 0;
            uint8_t buffer[65536];
            for (ssize_t n; (n = ::recv(wire.socket.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                ++datagrams;
                trailers += n == 36 && buffer[17] == 0x02;
            }
            EXPECT_EQ(datagrams, 30u);
            EXPECT_EQ(trailers, 5u);
            EXPECT_EQ(talker.eventsNamed("onGroupTxEnded"),
                      std::vector<std::string>{
                          R"(onGroupTxEnded|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":2,"txId":0}})"});
            EXPECT_EQ(talker.eventsNamed("onGroupLeft").size(), 1u);
            EXPECT_TRUE(log.logger.texts(ILogger::levelWarning, "udp.GRP:T1").empty());
        });
    }
}

// A leave, a stop or a delete right after a transmission whose 210 datagrams wait behind a sender
// slowed to one write every 300 ms (a link shaped down, a sender short of CPU): waiting for them
// would hold the main queue for a minute, and its watchdog ends the process after 2 s. The close
// holds the queue only within its bound and is over while the sender has sent a handful; the end
// says its datagrams had not all left (status 3); the sender goes on off the queue until its own
// deadline, and what it could not send by then is discarded and counted.
TEST(GroupTransmit, ACloseBehindASlowSenderHoldsTheMainQueueOnlyWithinItsBound)
{
    enum class Close { leave, stop, remove };
    for (const Close close : {Close::leave, Close::stop, Close::remove}) {
        SCOPED_TRACE(close == Close::leave ? "leave" : close == Close::stop ? "stop" : "delete");
        IsolatedNetwork::run([close] {
            TemporaryDirectory dir;
            ScopedCapturingLogger log;
            Listener wire(7102);
            HeldSenders held;
            Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102));
            Engine& engine = *talker.t.engine;
            engine.beginGroupTx("T1", 3, 0);
            talker.t.drain();
            const uint8_t frame[160] = {};
            talker.t.onMainQueue([&] {
                for (int n = 0; n < 200; ++n)
                    talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            });
            engine.endGroupTx("T1");
            talker.t.drain();
            constexpr size_t handed = 210; // 5 begin blobs, 200 frames, 5 trailers
            ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
            const uint64_t discardedBefore = CloseBound::discardedCount();

            std::atomic<bool> pacing{true};
            std::thread pace([&] {
                while (pacing) {
                    held.allow(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
            });
            QueueHoldProbe probe(*engine.getMainQueue());
            std::thread closing([&] {
                if (close == Close::leave)
                    engine.leaveGroup("T1");
                else if (close == Close::stop)
                    engine.stop();
                else
                    engine.deleteGroup("T1");
            });
            // The end comes through the main queue right after a leave's own report.
            const std::string closedEvent = close == Close::remove ? "onGroupDeleted" : "onGroupLeft";
            const bool closed = eventually([&] {
                return !talker.eventsNamed(closedEvent).empty() && !talker.eventsNamed("onGroupTxEnded").empty();
            });
            const size_t sentByTheClose = held.passed();
            EXPECT_TRUE(closed);
            EXPECT_LT(sentByTheClose, handed / 2) << "the close waited for the slow sender";
            EXPECT_LT(probe.longestMs(), TaskExecutorWatchdog::minimumHangDetectionMs);
            EXPECT_EQ(talker.eventsNamed("onGroupTxEnded"),
                      std::vector<std::string>{
                          R"(onGroupTxEnded|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":3,"txId":0}})"});

            // The sender goes on off the queue until its deadline; what is left then is counted.
            ASSERT_TRUE(eventually([&] { return CloseBound::discardedCount() > discardedBefore; }));
            pacing = false;
            pace.join();
            closing.join();
            held.open();
            talker.engineStopped = close == Close::stop;
            const uint64_t discarded = CloseBound::discardedCount() - discardedBefore;
            size_t received = 0;
            uint8_t buffer[65536];
            while (::recv(wire.socket.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                ++received;
            // One let through as the deadline came may have been cut short by the stop: discarded.
            EXPECT_LE(received, held.passed());
            EXPECT_EQ(received + discarded, handed);
            EXPECT_GT(received, sentByTheClose) << "nothing was sent after the close";
            bool discardLine = false;
            for (const std::string& line : log.logger.texts(ILogger::levelWarning, "udp.GRP:T1"))
                discardLine =
                    discardLine
                    || line.find(std::to_string(discarded) + " queued datagrams discarded unsent") != std::string::npos;
            EXPECT_TRUE(discardLine);
        });
    }
}

// A transmission's begin paces its datagrams on the engine's timer thread, made at the engine's
// start: the main queue makes no thread, so it never waits on the C library's thread lock, which
// whatever thread is starting or ending one holds (here every start of a timer thread is held).
TEST(GroupTransmit, ABeginWhileThreadCreationIsHeldDoesNotHoldTheMainQueue)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        Listener wire(7102);
        Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102));
        struct Release {
            ~Release() { HighResolutionTimer::holdThreadStartsForTesting(false); }
        } release;
        HighResolutionTimer::holdThreadStartsForTesting(true);
        talker.t.engine->beginGroupTx("T1", 3, 0);
        std::atomic<bool> probed{false};
        talker.t.engine->getMainQueue()->submit("probe", [&probed] { probed = true; });
        EXPECT_TRUE(eventually([&] { return probed.load(); }, std::chrono::seconds(20)))
            << "the main queue waited for a thread to be made";
        HighResolutionTimer::holdThreadStartsForTesting(false);
        talker.t.drain();
        ASSERT_EQ(talker.eventsNamed("onGroupTxStarted").size(), 1u);
        const std::vector<std::string> lines = log.logger.texts(ILogger::levelDebug, "Engine");
        EXPECT_EQ(1,
                  std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("starting core timer for ", 0) == 0; }))
            << "the begin paced nothing";
        // And the pacing runs: the frames spoken reach the wire.
        talker.speak(5);
        EXPECT_FALSE(wire.next().empty());
        talker.t.engine->endGroupTx("T1");
        talker.t.drain();
    });
}

// A transmission to a target the system cannot reach (a route marked unreachable: every send
// fails at once) sends nothing, and its end says so (status 3) however it ends: by the host's end,
// by an end and a leave at once, or by a leave during it. Each failed send is counted and said as
// the send's own failure, never as the target's report about an earlier datagram.
TEST(GroupTransmit, ATransmissionNoneOfWhoseDatagramsLeftEndsWithStatus3)
{
    enum class Close { end, endAndLeave, leave };
    for (const Close close : {Close::end, Close::endAndLeave, Close::leave}) {
        SCOPED_TRACE(close == Close::end ? "end" : close == Close::endAndLeave ? "end and leave" : "leave");
        IsolatedNetwork::run([close] {
            ASSERT_TRUE(UnreachableRoute::add("192.0.2.0", 24)) << std::strerror(errno);
            TemporaryDirectory dir;
            ScopedCapturingLogger log;
            nlohmann::json group = talkerGroup("T1", "127.0.0.1", 7101, 7102);
            group["tx"] = {{"address", "192.0.2.1"}, {"port", 7102}};
            Talker talker(dir, group);
            Engine& engine = *talker.t.engine;
            engine.beginGroupTx("T1", 3, 0);
            talker.t.drain();
            const uint8_t frame[160] = {};
            talker.t.onMainQueue([&] {
                for (int n = 0; n < 20; ++n)
                    talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            });
            if (close != Close::leave)
                engine.endGroupTx("T1");
            if (close != Close::end)
                engine.leaveGroup("T1");
            ASSERT_TRUE(eventually([&] {
                talker.t.drain();
                return !talker.eventsNamed("onGroupTxEnded").empty();
            }));
            EXPECT_EQ(talker.eventsNamed("onGroupTxEnded"),
                      std::vector<std::string>{
                          R"(onGroupTxEnded|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":3,"txId":0}})"});
            const std::vector<std::string> lines = log.logger.texts(ILogger::levelWarning, "udp.GRP:T1");
            const auto said = [&lines](const std::string& text) {
                return std::any_of(lines.begin(), lines.end(),
                                   [&text](const std::string& line) { return line.find(text) != std::string::npos; });
            };
            EXPECT_TRUE(said("internalSend[2-IPooledPacket] failed, errno=" + std::to_string(EHOSTUNREACH)));
            EXPECT_FALSE(said("reported an earlier datagram undelivered"));
        });
    }
}

// Without a reset on every transmission the stream goes on past the receivers' late window for
// up to 30 s of silence; after that it starts afresh.
TEST(GroupTransmit, StreamContinuesAcrossShortPausesOnly)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Listener wire(7102);
        nlohmann::json config = talkerGroup("T1", "127.0.0.1", 7101, 7102);
        config["txAudio"]["resetRtpOnTx"] = false;
        config["txAudio"]["startTxNotifications"] = 0;
        config["txAudio"]["trailingHeaderBurst"] = 1;
        Talker talker(dir, config);
        ManualClock clock{1000000};
        talker.t.onMainQueue([&] { talker.group->setClockForTesting(&clock); });
        const uint8_t frame[160] = {};
        // One transmission of one frame; its audio packet and trailer.
        const auto transmit = [&] {
            talker.t.onMainQueue([&] {
                talker.group->beginTx(3, 0);
                talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
                talker.group->endTx(2);
            });
            const Bytes audio = wire.next();
            const Bytes trailer = wire.next();
            EXPECT_EQ(audio.size(), 196u);
            EXPECT_EQ(trailer.size(), 36u);
            return std::make_pair(audio, trailer);
        };
        const uint32_t lateRange = talker.group->getConfiguration().rtpProfile.latePacketSequenceRange;
        const auto first = transmit();
        clock += 29000;
        const auto second = transmit();
        EXPECT_EQ(word(second.first, 8), word(first.first, 8));
        EXPECT_EQ(seqOf(second.first), static_cast<uint16_t>(seqOf(first.second) + 1 + lateRange + 1));
        EXPECT_EQ(word(second.first, 4), word(first.second, 4) + 29000u * 8);
        EXPECT_EQ(second.first[1], 0x80); // marker
        clock += 30000;
        const auto third = transmit();
        EXPECT_NE(word(third.first, 8), word(second.first, 8));
    });
}

// The engine's transmit time limit ends a transmission that runs too long.
TEST(GroupTransmit, MaximumTransmitTimeEndsTheTransmission)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        nlohmann::json policy = narrowbandPolicy;
        policy["internals"]["maxTxSecs"] = 1;
        Talker talker(dir, talkerGroup("T1", "127.0.0.1", 7101, 7102), 2, policy);
        ManualClock clock{1000000};
        talker.t.onMainQueue([&] { talker.group->setClockForTesting(&clock); });
        talker.t.engine->beginGroupTx("T1", 3, 0);
        talker.speak(1);
        talker.t.drain();
        EXPECT_TRUE(talker.eventsNamed("onGroupMaxTxTimeExceeded").empty());
        clock += 1000;
        talker.speak(1);
        ASSERT_TRUE(eventually([&] {
            talker.t.drain();
            return !talker.eventsNamed("onGroupTxEnded").empty();
        }));
        EXPECT_EQ(talker.eventsNamed("onGroupMaxTxTimeExceeded"),
                  std::vector<std::string>{"onGroupMaxTxTimeExceeded|T1|"});
        EXPECT_NE(talker.eventsNamed("onGroupTxEnded")[0].find("\"status\":2"), std::string::npos);
        talker.t.onMainQueue([&] { EXPECT_FALSE(talker.group->isTransmitting()); });
    });
}

// With a group key every datagram leaves encrypted, and a peer with the key reads the clear packet.
TEST(GroupTransmit, EncryptedDatagramsDecryptToTheClearPackets)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Listener wire(7102);
        const std::string password = "00112233445566778899AABBCCDDEEFF";
        nlohmann::json config = talkerGroup("T1", "127.0.0.1", 7101, 7102);
        config["cryptoPassword"] = password;
        Talker talker(dir, config);
        GroupCrypto peer;
        ASSERT_TRUE(peer.setup(nullptr, password, false, "", ""));
        const uint8_t frame[160] = {};
        talker.t.onMainQueue([&] {
            talker.group->beginTx(3, 0);
            talker.group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            talker.group->endTx(2);
        });
        std::vector<size_t> sizes;
        for (int n = 0; n < 11; ++n) {
            const Bytes datagram = wire.next();
            ASSERT_FALSE(datagram.empty());
            std::vector<uint8_t> clear(datagram.size() + 64);
            const size_t length = peer.decryptor()->process(datagram.data(), datagram.size(), 0, clear.data());
            ASSERT_GT(length, 12u);
            EXPECT_EQ(clear[0] & 0xC0, 0x80);
            sizes.push_back(length);
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{82, 82, 82, 82, 82, 196, 36, 36, 36, 36, 36}));
    });
}

namespace {

// A RIFF/WAVE file of 16-bit PCM, 8000 Hz mono.
void writeWave(const std::string& path, const std::vector<int16_t>& samples)
{
    const auto le = [](std::string& out, uint32_t value, int bytes) {
        for (int n = 0; n < bytes; ++n)
            out.push_back(static_cast<char>(value >> (8 * n)));
    };
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::string file = "RIFF";
    le(file, 36 + dataBytes, 4);
    file += "WAVEfmt ";
    le(file, 16, 4);
    le(file, 1, 2);
    le(file, 1, 2);
    le(file, 8000, 4);
    le(file, 16000, 4);
    le(file, 2, 2);
    le(file, 16, 2);
    file += "data";
    le(file, dataBytes, 4);
    file.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    std::ofstream(path, std::ios::binary) << file;
}

// The JSON of the group's onGroupTimelineEvent<kind> events.
std::vector<nlohmann::json> timelineEvents(GroupEngineTesting::StartedEngine& t, const std::string& kind,
                                           const std::string& id)
{
    std::vector<nlohmann::json> out;
    const std::string prefix = "onGroupTimelineEvent" + kind + "|" + id + "|";
    for (const std::string& line : t.subscriber.events()) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        out.push_back(nlohmann::json::parse(rest.substr(0, rest.rfind('|'))));
    }
    return out;
}

nlohmann::json recordingPolicy(const TemporaryDirectory& dir, const std::string& folder)
{
    nlohmann::json policy = narrowbandPolicy;
    policy["timelines"] = {
        {"enabled", true}, {"storageRoot", dir.path(folder)}, {"disableSigningAndVerification", true}};
    return policy;
}

} // namespace

// Engine A plays a file into a transmission; engine B records it. Both keep the whole file: A as
// its sent event, B as the received one, with the talker's alias.
TEST(GroupTransmit, FileTransmissionIsRecordedWholeByBothEnds)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        std::vector<int16_t> source(9600);
        for (size_t n = 0; n < source.size(); ++n)
            source[n] = static_cast<int16_t>((n % 200) * 150 - 15000);
        const std::string path = dir.path("speech.wav");
        writeWave(path, source);

        nlohmann::json sending = talkerGroup("T1", "239.7.7.7", 7000, 7000);
        sending["timeline"] = {{"enabled", true}};
        Talker talker(dir, sending, 2, recordingPolicy(dir, "a-timelines"));
        GroupEngineTesting::StartedEngine recorder(dir, recordingPolicy(dir, "b-timelines"));
        nlohmann::json receiving = GroupEngineTesting::recorderGroup("T1");
        receiving["timeline"] = {{"enabled", true}};
        RefPtr<Group> listener = recorder.create(receiving);
        recorder.engine->joinGroup("T1");
        ASSERT_TRUE(eventually([&] {
            recorder.drain();
            for (const std::string& line : recorder.subscriber.events())
                if (line.rfind("onGroupConnected|T1", 0) == 0)
                    return true;
            return false;
        }));

        const nlohmann::json params = {{"priority", 3}, {"alias", "BOB"}, {"audioUri", {{"uri", "file://" + path}}}};
        talker.t.engine->beginGroupTxAdvanced("T1", params.dump().c_str(), false);
        ASSERT_TRUE(eventually(
            [&] {
                talker.t.drain();
                return !talker.eventsNamed("onGroupTxEnded").empty();
            },
            std::chrono::seconds(30)));
        EXPECT_NE(talker.eventsNamed("onGroupTxEnded")[0].find("\"status\":2"), std::string::npos);
        talker.t.onMainQueue([&] { EXPECT_EQ(talker.group->getFileAudioInput(), nullptr); });

        std::vector<int16_t> expected(source.size());
        for (size_t n = 0; n < source.size(); ++n)
            expected[n] = G711::ulawDecodeSample(G711::ulawEncodeSample(source[n]));
        for (auto* side : {&talker.t, &recorder}) {
            const bool sent = side == &talker.t;
            std::vector<nlohmann::json> ended;
            ASSERT_TRUE(eventually(
                [&] {
                    side->drain();
                    ended = timelineEvents(*side, "Ended", "T1");
                    return !ended.empty();
                },
                std::chrono::seconds(20)))
                << (sent ? "sender" : "recorder");
            ASSERT_EQ(ended.size(), 1u);
            const nlohmann::json& event = ended[0];
            EXPECT_EQ(event.value("direction", 0), sent ? 2 : 1) << event.dump();
            EXPECT_EQ(event.value("alias", ""), "BOB") << event.dump();
            EXPECT_EQ(event.value("groupId", ""), "T1") << event.dump();
            EXPECT_EQ(timelineEvents(*side, "Started", "T1").size(), 1u);
            std::vector<int16_t> samples;
            ASSERT_TRUE(
                eventually([&] { return GroupEngineTesting::readSavedSamples(event.value("uri", ""), samples); }));
            // The sender keeps what it captured, the recorder what it decoded.
            EXPECT_EQ(samples, sent ? source : expected) << (sent ? "sender" : "recorder");
        }
    });
}

// A file that cannot be played ends the transmission it began with -10; a begin from a file that
// fails a later check gives the file input back at once.
TEST(GroupTransmit, FileTransmissionFailures)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        Talker talker(dir, talkerGroup("T1", "239.7.7.7", 7000, 7000));
        StartedEngine& t = talker.t;
        const std::string missing = R"({"priority":3,"audioUri":{"uri":")" + dir.path("missing.wav") + R"("}})";
        t.engine->beginGroupTxAdvanced("T1", missing.c_str(), false);
        ASSERT_TRUE(eventually([&] {
            t.drain();
            return !talker.eventsNamed("onGroupTxEnded").empty();
        }));
        EXPECT_EQ(talker.eventsNamed("onGroupTxStarted"),
                  std::vector<std::string>{
                      R"(onGroupTxStarted|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":1,"txId":0}})"});
        EXPECT_EQ(talker.eventsNamed("onGroupTxEnded"),
                  std::vector<std::string>{
                      R"(onGroupTxEnded|T1|{"groupTxDetail":{"id":"T1","localPriority":3,"status":-10,"txId":0}})"});

        RefPtr<Group> unjoined = t.create(talkerGroup("A1", "239.7.7.8", 7000, 7000));
        t.subscriber.clear();
        std::vector<int16_t> silence(1600);
        writeWave(dir.path("short.wav"), silence);
        const std::string file = R"({"priority":3,"audioUri":{"uri":")" + dir.path("short.wav") + R"("}})";
        t.engine->beginGroupTxAdvanced("A1", file.c_str(), false);
        t.drain();
        EXPECT_EQ(talker.eventsNamed("onGroupTxFailed"),
                  std::vector<std::string>{
                      R"(onGroupTxFailed|A1|{"groupTxDetail":{"id":"A1","localPriority":3,"status":-2,"txId":0}})"});
        t.onMainQueue([&] { EXPECT_EQ(unjoined->getFileAudioInput(), nullptr); });
    });
}

} // namespace GroupTransmitTests
