// Bridging between groups: a bridged source's audio, headers and other packets reaching its
// targets, and the targets' bridge transmitters re-sending them on the transmit tick. The tests
// drive the groups' clock and ticks themselves; the groups send into recording connections.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioInput.hpp"
#include "engine/codecs/G711.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/config/Group.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupBridgingTests {

using GroupEngineTesting::StartedEngine;
using Packet = std::vector<uint8_t>;

namespace {

// The engine works at 8 kHz mono: one 20 ms G.711 frame is 160 samples.
const nlohmann::json narrowbandPolicy = {
    {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
    {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}, {"maxTxSecs", 0}}}};
constexpr size_t frameSamples = 160;
constexpr int64_t periodMs = 20;

// Joined and connected as far as the group can tell, without sockets.
class ConnectedGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
};

// Keeps a copy of every datagram the group sends.
class RecordingConnection : public IDatagramSocketConnection {
public:
    RecordingConnection() : IDatagramSocketConnection("recording", 0, nullptr, 0) {}
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(ReferencedBuffer* buffer) override
    {
        if (buffer != nullptr)
            buffer->release();
    }
    void send(IPooledPacket* packet) override
    {
        sent.emplace_back(packet->data(), packet->data() + packet->size());
        releasePooledPacket(packet);
    }
    bool isQueueEmpty() override { return true; }
    std::vector<Packet> sent;
};

// What a test reads of a sent RTP packet.
struct Rtp {
    explicit Rtp(const Packet& p)
    {
        marker = (p[1] & 0x80) != 0;
        sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
        timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
        size_t header = 12;
        if ((p[0] & 0x10) != 0) {
            hasHeader = true;
            flags = static_cast<uint16_t>(p[16] << 8 | p[17]);
            header += 4 + 4 * size_t(p[14] << 8 | p[15]);
        }
        payload.assign(p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
    }
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool hasHeader = false;
    uint16_t flags = 0;
    Packet payload;
};

// A G.711 mu-law audio group on its own loopback address, sending bridged audio in mode.
nlohmann::json audioGroup(const std::string& id, int mode, int number)
{
    const std::string address = "127.0.0." + std::to_string(number + 10);
    return {{"id", id},
            {"type", 1},
            {"interfaceName", "lo"},
            {"timeline", {{"enabled", false}}},
            {"audio", {{"enabled", false}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
            {"bridgeTargetOutputDetail", {{"mode", mode}}},
            {"rx", {{"address", address}, {"port", 7300}}},
            {"tx", {{"address", address}, {"port", 7301}}}};
}

// Offline groups on a started engine, with the groups' clock in the test's hands.
struct Bridging {
    Bridging()
    {
        t.onMainQueue([] {});
    }
    ~Bridging()
    {
        t.onMainQueue([&] {
            for (const RefPtr<Group>& group : groups) {
                group->resetBridging();
                group->leave(false);
                group->setTxConnectionForTesting(nullptr);
            }
        });
        t.drain();
    }

    Group* add(nlohmann::json config)
    {
        ConfigurationObjects::Group settings;
        EXPECT_TRUE(settings.deserialize(config.dump()));
        settings.txAudio.resolvedEncoder = 1;
        RefPtr<Group> group(new ConnectedGroup(t.engine.get(), t.engine->getMainQueue(), settings.id, settings.type));
        wires.push_back(std::make_unique<RecordingConnection>());
        t.onMainQueue([&] {
            int32_t status = 0;
            EXPECT_TRUE(group->configure(settings, status));
            group->setClockForTesting(&clock);
            group->setTxConnectionForTesting(wires.back().get());
            group->setTxTickDrivenForTesting();
        });
        groups.push_back(group);
        return group.get();
    }
    RecordingConnection& wire(const Group* group)
    {
        for (size_t i = 0; i < groups.size(); ++i)
            if (groups[i].get() == group)
                return *wires[i];
        throw std::runtime_error("no such group");
    }

    // Hands the target what a bridged source would: PCM and a talker header body (either empty).
    void feed(Group* target, uint32_t source, const std::vector<int16_t>& pcm, const Packet& header = {})
    {
        t.onMainQueue([&] {
            ReferencedBuffer* audio = pcm.empty() ? nullptr : t.engine->allocateAudioBuffer(pcm.data(), pcm.size());
            ReferencedBuffer* head =
                header.empty() ? nullptr : t.engine->allocatePacketBuffer(header.data(), header.size());
            target->queueToTransmitter(source, head, audio);
            if (audio != nullptr)
                audio->release();
            if (head != nullptr)
                head->release();
        });
    }
    // One transmit period passes: the clock moves on and the target's tick runs.
    void tick(Group* target)
    {
        clock += periodMs;
        t.onMainQueue([&] { target->onTxTimerTick(); });
    }
    // The packets sent since the last call.
    std::vector<Rtp> take(Group* group)
    {
        std::vector<Rtp> out;
        std::vector<Packet>& sent = wire(group).sent;
        for (const Packet& p : sent)
            out.emplace_back(p);
        sent.clear();
        return out;
    }
    const TransmissionEntry* transmitter(Group* target, uint32_t source)
    {
        const TransmissionEntry* found = nullptr;
        t.onMainQueue([&] { found = target->findBridgeTransmitter(source); });
        return found;
    }

    TemporaryDirectory dir;
    StartedEngine t{dir, narrowbandPolicy};
    ManualClock clock{1000000};
    std::vector<std::unique_ptr<RecordingConnection>> wires;
    std::vector<RefPtr<Group>> groups;
};

std::vector<int16_t> frame(int16_t value)
{
    return std::vector<int16_t>(frameSamples, value);
}
const Packet startHeader = {0x00, 0x40, 0, 0};
const Packet endHeader = {0x00, 0x02, 0, 0};

// An RTP datagram of a remote talker: G.711 mu-law, optionally with a talker header of the
// given priority.
Packet remotePacket(uint32_t ssrc, uint16_t sequence, uint8_t payloadType, bool withHeader, uint8_t priority = 0)
{
    Packet p = {static_cast<uint8_t>(withHeader ? 0x90 : 0x80), payloadType, static_cast<uint8_t>(sequence >> 8),
                static_cast<uint8_t>(sequence)};
    const uint32_t timestamp = 1000u + 160u * sequence;
    for (uint32_t word : {timestamp, ssrc})
        for (int shift = 24; shift >= 0; shift -= 8)
            p.push_back(static_cast<uint8_t>(word >> shift));
    if (withHeader)
        p.insert(p.end(), {0x07, 0x78, 0x00, 0x01, 0x00, 0x40, priority, 0x00});
    p.insert(p.end(), frameSamples, G711::ulawEncodeSample(1000));
    return p;
}

int32_t receive(StartedEngine& t, Group* group, const Packet& datagram, uint64_t context = 0)
{
    int32_t result = -1;
    t.onMainQueue([&] {
        ReferencedBuffer* buffer = t.engine->allocatePacketBuffer(datagram.data(), datagram.size());
        result = group->processInboundPacket(context, buffer);
        buffer->release();
    });
    return result;
}

} // namespace

// One source re-sent as a stream of its own: held three frames, released one per tick; silence
// ends it with end headers, after which new audio opens it again at once; after the source's own
// end its audio waits for a start header.
TEST(GroupBridging, MultistreamTransmitterFollowsItsSource)
{
    Bridging b;
    Group* target = b.add(audioGroup("T", Group::bomMultistream, 1));
    constexpr uint32_t source = 0x5150;

    // Three frames buffered: the first packet goes at the third tick, with the start headers on
    // the first five packets.
    for (int n = 1; n <= 3; ++n) {
        b.feed(target, source, frame(1000));
        b.tick(target);
        ASSERT_EQ(b.take(target).size(), n < 3 ? 0u : 1u) << n;
    }
    const TransmissionEntry* tx = b.transmitter(target, source);
    ASSERT_NE(tx, nullptr);
    std::vector<Rtp> audio;
    for (int n = 0; n < 6; ++n) {
        b.feed(target, source, frame(1000));
        b.tick(target);
    }
    audio = b.take(target);
    ASSERT_EQ(audio.size(), 6u);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].ssrc, tx->ssrc);
        EXPECT_NE(audio[i].ssrc, source);
        EXPECT_EQ(audio[i].payload, Packet(frameSamples, G711::ulawEncodeSample(1000))) << i;
        EXPECT_EQ(audio[i].hasHeader, i < 4) << i; // the first of five went with the first packet
        if (audio[i].hasHeader) {
            EXPECT_EQ(audio[i].flags, 0x0040);
        }
        if (i > 0) {
            EXPECT_EQ(audio[i].sequence, static_cast<uint16_t>(audio[i - 1].sequence + 1));
            EXPECT_EQ(audio[i].timestamp, audio[i - 1].timestamp + 160);
        }
    }

    // Silence: what is buffered goes out, and 500 ms after the last audio the stream ends with
    // five header-only end packets and closes.
    std::vector<Rtp> ending;
    while (b.clock - tx->lastPcmWrittenMs < 500) {
        ASSERT_FALSE(tx->closed);
        b.tick(target);
    }
    ending = b.take(target);
    ASSERT_EQ(ending.size(), 2u + 5u);
    for (size_t i = 0; i < ending.size(); ++i) {
        EXPECT_EQ(ending[i].payload.empty(), i >= 2) << i;
        if (i >= 2) {
            EXPECT_EQ(ending[i].flags, 0x0002) << i;
        }
    }
    EXPECT_TRUE(tx->closed);

    // New audio after silence opens the stream again at once, with start headers again.
    for (int n = 1; n <= 3; ++n) {
        b.feed(target, source, frame(2000));
        b.tick(target);
    }
    std::vector<Rtp> again = b.take(target);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].flags, 0x0040);
    EXPECT_FALSE(tx->closed);

    // The source's own end rides behind its audio, on the closing packets; its audio after that
    // is dropped until a start header comes.
    b.feed(target, source, frame(2000), endHeader);
    for (int n = 0; n < 5; ++n)
        b.tick(target);
    std::vector<Rtp> closing = b.take(target);
    ASSERT_GE(closing.size(), 2u);
    EXPECT_FALSE(closing.front().payload.empty());
    EXPECT_TRUE(closing.back().payload.empty());
    EXPECT_EQ(closing.back().flags, 0x0002);
    EXPECT_TRUE(tx->closed);
    for (int n = 0; n < 5; ++n) {
        b.feed(target, source, frame(3000));
        b.tick(target);
    }
    EXPECT_TRUE(b.take(target).empty());
    b.feed(target, source, frame(3000), startHeader);
    for (int n = 0; n < 2; ++n) {
        b.feed(target, source, frame(3000));
        b.tick(target);
    }
    std::vector<Rtp> reopened = b.take(target);
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(reopened[0].flags, 0x0040);
    EXPECT_EQ(reopened[0].payload, Packet(frameSamples, G711::ulawEncodeSample(3000)));
}

// Two sources mixed into one stream: the sum saturates, the mixed header rides on one packet in
// extensionSendInterval + 1, and a talker above the group's transmit priority suspends the mix.
TEST(GroupBridging, MixedStreamSaturatesAndYieldsToAHigherTalker)
{
    Bridging b;
    nlohmann::json config = audioGroup("M", Group::bomMixedStream, 1);
    config["bridgeTargetOutputDetail"]["mixedStreamTxParams"] = {{"alias", "MIX"}, {"priority", 2}};
    config["txAudio"]["extensionSendInterval"] = 2;
    Group* target = b.add(config);

    std::vector<int16_t> loud(frameSamples, 30000);
    std::vector<int16_t> other(frameSamples, 10000);
    std::fill(loud.begin() + frameSamples / 2, loud.end(), -30000);
    std::fill(other.begin() + frameSamples / 2, other.end(), -10000);
    for (int n = 0; n < 9; ++n) {
        b.feed(target, 1, loud);
        b.feed(target, 2, other);
        b.tick(target);
    }
    const std::vector<Rtp> mixed = b.take(target);
    ASSERT_EQ(mixed.size(), 7u);
    EXPECT_TRUE(mixed[0].marker);
    for (size_t i = 0; i < mixed.size(); ++i) {
        EXPECT_EQ(mixed[i].hasHeader, i % 3 == 0) << i;
        ASSERT_EQ(mixed[i].payload.size(), frameSamples);
        EXPECT_EQ(mixed[i].payload.front(), G711::ulawEncodeSample(32767)) << i;
        EXPECT_EQ(mixed[i].payload.back(), G711::ulawEncodeSample(-32768)) << i;
    }

    // A remote talker at priority 5 on the target (its first packet waits for the second, which
    // proves the source): the mix waits.
    ASSERT_EQ(receive(b.t, target, remotePacket(0xABC, 1, 0, true, 5)), Group::rxOnProbation);
    ASSERT_EQ(receive(b.t, target, remotePacket(0xABC, 2, 0, true, 5)), Group::rxProcessed);
    ASSERT_GT(target->getMaxRxPriority(), 0);
    for (int n = 0; n < 9; ++n) {
        b.feed(target, 1, loud);
        b.feed(target, 2, other);
        b.tick(target);
    }
    EXPECT_LE(b.take(target).size(), 2u); // only what the rings held already
}

// A bridged group hands its sources' audio and headers to each target not in mode 3, forwards its
// other packets as they came to the same targets, and drops what this engine's bridge streams send.
TEST(GroupBridging, SourceFeedsItsTargetsByMode)
{
    CapturingLogger log;
    setLogger(&log);
    {
        Bridging b;
        Group* source = b.add(audioGroup("S", Group::bomMultistream, 1));
        Group* multi = b.add(audioGroup("T1", Group::bomMultistream, 2));
        Group* none = b.add(audioGroup("T3", Group::bomNone, 3));
        Group* raw = b.add(audioGroup("T0", Group::bomRaw, 4));
        b.t.onMainQueue([&] {
            for (Group* target : {multi, none, raw})
                source->addBridgeTarget(target);
            source->registerRtpPayloadId(100);
        });
        EXPECT_TRUE(source->isBridgingTimerRegistered());

        constexpr uint32_t talker = 0x7777;
        for (uint16_t n = 1; n <= 20; ++n)
            ASSERT_EQ(receive(b.t, source, remotePacket(talker, n, 0, n == 1)),
                      n == 1 ? Group::rxOnProbation : Group::rxProcessed);
        for (int n = 0; n < 10; ++n) {
            b.clock += 100;
            b.t.onMainQueue([&] { source->onBridgingTimerTick(); });
            b.t.drain();
        }
        const TransmissionEntry* tx = b.transmitter(multi, talker);
        ASSERT_NE(tx, nullptr);
        EXPECT_GT(tx->lastPcmWrittenMs, 0);
        EXPECT_TRUE(tx->startHeadersQueued);
        EXPECT_EQ(none->bridgeTransmitterCount(), 0u);
        EXPECT_EQ(raw->bridgeTransmitterCount(), 0u);
        // Audio packets are not forwarded.
        EXPECT_TRUE(b.wire(raw).sent.empty());
        EXPECT_TRUE(b.wire(none).sent.empty());

        // Mode 0 refuses bridged audio, with one error however often.
        size_t refusals = 0;
        for (const std::string& line : log.texts(ILogger::levelError, "Group"))
            refusals += line.find("'T0': not allowed if in bomRaw mode") != std::string::npos;
        EXPECT_EQ(refusals, 1u);

        // An application RTP packet is forwarded, decrypted as it came, to targets not in mode 3.
        const Packet application = remotePacket(0x4242, 9, 100, false);
        ASSERT_EQ(receive(b.t, source, application), Group::rxProcessed);
        b.t.drain();
        EXPECT_EQ(b.wire(raw).sent, std::vector<Packet>{application});
        EXPECT_EQ(b.wire(multi).sent, std::vector<Packet>{application});
        EXPECT_TRUE(b.wire(none).sent.empty());

        // Audio from one of this engine's bridge streams, heard back, is not taken in.
        const size_t sources = source->activeInboundCount();
        EXPECT_EQ(receive(b.t, source, remotePacket(tx->ssrc, 1, 0, false)), Group::rxIgnored);
        EXPECT_EQ(receive(b.t, none, remotePacket(tx->ssrc, 1, 0, false)), Group::rxIgnored);
        EXPECT_EQ(source->activeInboundCount(), sources);
    }
    setLogger(nullptr);
}

// Spoofed sources cannot grow a target's transmitters past the cap: a new one takes the place of
// a closed one, else it is refused; every transmitter holds one use of the transmit timer, and
// stale ones give it back.
TEST(GroupBridging, TransmittersAreCappedAndExpire)
{
    Bridging b;
    Group* target = b.add(audioGroup("T", Group::bomMultistream, 1));
    for (uint32_t source = 1; source <= Group::maxBridgeTransmitters + 1; ++source)
        b.feed(target, source, frame(1000));
    EXPECT_EQ(target->bridgeTransmitterCount(), Group::maxBridgeTransmitters);
    EXPECT_EQ(b.transmitter(target, Group::maxBridgeTransmitters + 1), nullptr);
    EXPECT_EQ(target->getTxTimerUsers(), static_cast<int32_t>(Group::maxBridgeTransmitters));

    // Silence closes them all (the buffered frame goes out first).
    b.clock += 600;
    for (int n = 0; n < 3; ++n)
        b.tick(target);
    EXPECT_TRUE(b.transmitter(target, 1)->closed);
    b.feed(target, 1000, frame(1000));
    EXPECT_NE(b.transmitter(target, 1000), nullptr);
    EXPECT_EQ(target->bridgeTransmitterCount(), Group::maxBridgeTransmitters);
    EXPECT_EQ(target->getTxTimerUsers(), static_cast<int32_t>(Group::maxBridgeTransmitters));

    // Closed ones go 2 s after their last activity, open ones after 30 s.
    b.t.onMainQueue([&] { target->removeStaleTransmitter(b.clock + 2000); });
    EXPECT_EQ(target->bridgeTransmitterCount(), 1u);
    EXPECT_EQ(target->getTxTimerUsers(), 1);
    b.t.onMainQueue([&] { target->removeStaleTransmitter(b.clock + 30000); });
    EXPECT_EQ(target->bridgeTransmitterCount(), 0u);
    EXPECT_EQ(target->getTxTimerUsers(), 0);
}

namespace {
class TestMicrophone : public AudioInput {};
} // namespace

// With real joins: a target that leaves and joins again paces its surviving transmitters at once;
// gaining a bridge target ends the group's own transmission unless it is in multistream mode.
TEST(GroupBridging, TimerAndOwnTransmissionAcrossJoinsAndBridging)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        StartedEngine t(dir, narrowbandPolicy);
        RefPtr<Group> target = t.create(audioGroup("T", Group::bomMultistream, 1));
        t.engine->joinGroup("T");
        t.drain();
        const std::vector<int16_t> pcm = frame(1000);
        t.onMainQueue([&] {
            ReferencedBuffer* audio = t.engine->allocateAudioBuffer(pcm.data(), pcm.size());
            target->queueToTransmitter(9, nullptr, audio);
            audio->release();
        });
        EXPECT_TRUE(target->isTxTimerRegistered());
        t.engine->leaveGroup("T");
        t.drain();
        EXPECT_FALSE(target->isTxTimerRegistered());
        EXPECT_EQ(target->getTxTimerUsers(), 1);
        t.engine->joinGroup("T");
        t.drain();
        EXPECT_TRUE(target->isTxTimerRegistered());
        t.onMainQueue([&] { target->removeStaleTransmitter(INT64_MAX / 2); });
        EXPECT_FALSE(target->isTxTimerRegistered());

        struct Row {
            int mode;
            bool ended;
        };
        int number = 2;
        for (const Row row : {Row{Group::bomMixedStream, true}, Row{Group::bomMultistream, false}}) {
            const std::string id = "G" + std::to_string(row.mode);
            RefPtr<Group> group = t.create(audioGroup(id, row.mode, number++));
            RefPtr<TestMicrophone> microphone(new TestMicrophone());
            microphone->setEngine(t.engine.get());
            t.onMainQueue([&] { group->setAudioInputForTesting(microphone.get()); });
            t.subscriber.clear();
            t.engine->joinGroup(id.c_str());
            // The connection state belongs to the main queue, which the poller's report reaches at
            // any time: read there.
            ASSERT_TRUE(eventually([&] {
                bool connected = false;
                t.onMainQueue([&] { connected = group->isConnected(); });
                return connected;
            }));
            t.engine->beginGroupTx(id.c_str(), 3, 0);
            t.drain();
            ASSERT_TRUE(group->isTransmitting()) << id << " " << nlohmann::json(t.subscriber.events()).dump();
            t.subscriber.clear();
            t.onMainQueue([&] { group->addBridgeTarget(target.get()); });
            t.drain();
            EXPECT_EQ(group->isTransmitting(), !row.ended) << id;
            // An end is reported once what the transmission sent has left.
            if (row.ended)
                EXPECT_TRUE(eventually([&] {
                    t.drain();
                    return !t.subscriber.events().empty();
                })) << id;
            const std::string ended = R"(onGroupTxEnded|)" + id + R"(|{"groupTxDetail":{"id":")" + id
                                      + R"(","localPriority":3,"status":-12,"txId":0}})";
            EXPECT_EQ(t.subscriber.events(), row.ended ? std::vector<std::string>{ended} : std::vector<std::string>{})
                << id;
            t.onMainQueue([&] {
                group->resetBridging();
                group->setAudioInputForTesting(nullptr);
            });
        }
    });
}

} // namespace GroupBridgingTests
