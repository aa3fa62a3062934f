// A recorder's groups against senders on the same segment that try to silence it: sources that hold
// every slot, forged and stray trailers. The group's clock is the test's, so minutes of traffic run
// in moments and no verdict depends on the machine's speed; the legitimate talkers are built from
// the wire format by the stand-alone talker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/InboundAdmission.hpp"
#include "engine/inbound/InboundProbation.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "engine/transport/ReceivePoller.hpp"
#include "engine/transport/ReceivePollerPool.hpp"
#include "engine/transport/UdpSocketConnection.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/SystemClock.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/DrainQueue.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/MostWithin.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/SystemUdpDrops.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"
#include "tools/talker/Talker.hpp"

namespace GroupHostileSendersTests {

using EngineEventTesting::RecordingSubscriber;

namespace {

using Bytes = std::vector<uint8_t>;

class RecordingGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
    // Each recording begun, at the group's clock, when a test keeps count.
    TimelineEvent* beginInboundTimelineEvent(InboundRtpProcessor& processor) override
    {
        TimelineEvent* event = Group::beginInboundTimelineEvent(processor);
        if (event != nullptr && begun != nullptr)
            begun->push_back(nowMs());
        if (event != nullptr && kept != nullptr)
            kept->emplace_back(event);
        return event;
    }
    std::vector<int64_t>* begun = nullptr;
    std::vector<RefPtr<TimelineEvent>>* kept = nullptr;
};

constexpr int64_t framePeriodMs = 20;
constexpr int64_t expiryCheckMs = 250;

// An engine recording its groups to a temporary directory, with every group on the test's clock.
class HostileFixture {
public:
    // policyPatch: merged into the fixture's policy last.
    explicit HostileFixture(const TemporaryDirectory& dir, nlohmann::json timelines = nlohmann::json::object(),
                            const nlohmann::json& tuning = nlohmann::json::object(),
                            const nlohmann::json& policyPatch = nlohmann::json::object())
    {
        engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        timelines["storageRoot"] = dir.path("data") + "/timelines";
        timelines["disableSigningAndVerification"] = true;
        nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            // The test runs the expiry checks and the groups' housekeeping itself, on its own clock:
            // passes on the wall clock would fall between its frames as the machine's load has it.
            {"internals",
             {{"watchdog", {{"enabled", false}}},
              {"rtpExpirationCheckIntervalMs", 3600000},
              {"housekeeperIntervalMs", 3600000},
              {"tuning", tuning}}},
            {"audio", {{"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", timelines}};
        policy.merge_patch(policyPatch);
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
        EXPECT_TRUE(engine->start());
    }
    ~HostileFixture()
    {
        engine->stop();
        engine->performCleanup();
    }

    // recorded: false for a group whose sources the test only needs admitted (a flood's, whose
    // thousands of recordings would only cost the test time).
    RecordingGroup* add(const std::string& id, bool recorded = true)
    {
        RecordingGroup* group = nullptr;
        onMain([&] {
            const nlohmann::json config = {{"id", id},
                                           {"type", 1},
                                           {"audio", {{"enabled", false}}},
                                           {"txAudio", {{"enabled", false}}},
                                           // Short recordings keep the buffers small.
                                           {"timeline", {{"enabled", recorded}, {"maxAudioTimeMs", 10000}}}};
            ConfigurationObjects::Group settings;
            EXPECT_TRUE(settings.deserialize(config.dump()));
            group = new RecordingGroup(engine.get(), engine->getMainQueue(), id, 1);
            int32_t status = 0;
            EXPECT_TRUE(group->configure(settings, status));
            group->setClockForTesting(&clockMs);
            EXPECT_TRUE(engine->registerGroup(group));
        });
        groups.push_back(group);
        return group;
    }

    template <class F> void onMain(F f)
    {
        engine->getMainQueue()->submitAndWait("test", [&] { f(); });
    }

    // On "engineMainQ": one datagram through the group's receive path.
    int32_t receiveNow(Group* group, const Bytes& datagram)
    {
        RefPtr<ReferencedBuffer> buffer =
            RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram.data(), datagram.size()));
        return group->processInboundPacket(0, buffer.get());
    }
    int32_t receive(Group* group, const Bytes& datagram)
    {
        int32_t result = -1;
        onMain([&] { result = receiveNow(group, datagram); });
        return result;
    }

    // Moves the clock on, running the expiry checks and the groups' housekeeping passes (every
    // housekeepingMs) the timers would have run meanwhile.
    void advance(int64_t ms)
    {
        const int64_t target = clockMs.load() + ms;
        while (clockMs.load() < target) {
            const int64_t nextCheck = (clockMs.load() / expiryCheckMs + 1) * expiryCheckMs;
            clockMs = std::min(target, nextCheck);
            if (clockMs.load() == nextCheck) {
                onMain([&] {
                    for (RecordingGroup* group : groups) {
                        group->checkForExpiredInboundsTask();
                        if (housekeepingMs > 0 && nextCheck % housekeepingMs == 0)
                            group->performHousekeepingAt(nextCheck);
                    }
                });
            }
        }
    }
    int64_t housekeepingMs = 1000;

    void drain() { drainQueue(engine->getMainQueue()); }

    // The JSON of every ended event of the group with this alias.
    std::vector<nlohmann::json> ended(const std::string& groupId, const std::string& alias)
    {
        drain();
        std::vector<nlohmann::json> out;
        const std::string prefix = "onGroupTimelineEventEnded|" + groupId + "|";
        for (const std::string& line : subscriber.events()) {
            if (line.rfind(prefix, 0) != 0)
                continue;
            const std::string rest = line.substr(prefix.size());
            nlohmann::json event = nlohmann::json::parse(rest.substr(0, rest.rfind('|')));
            if (event.value("alias", "") == alias)
                out.push_back(std::move(event));
        }
        return out;
    }

    static uint64_t samples(const nlohmann::json& event) { return event["audio"]["samples"].get<uint64_t>(); }

    std::unique_ptr<Engine> engine;
    RecordingSubscriber subscriber;
    std::vector<RecordingGroup*> groups;
    ManualClock clockMs{1000000};
};

Talker::Transmission transmission(uint32_t ssrc, const char* alias, int frames, uint16_t firstSequence)
{
    Talker::Transmission t;
    t.ssrc = ssrc;
    t.alias = alias;
    t.frames = frames;
    t.firstSequence = firstSequence;
    t.firstTimestamp = 160u * firstSequence;
    t.txId = ssrc;
    return t;
}

// A header-only packet of the talker's source whose talker header carries the end flag.
Bytes trailer(const Talker::Transmission& t, uint16_t sequence)
{
    return Talker::detail::packet(t, false, sequence, t.firstTimestamp, true, Talker::endFlag);
}

// The talker's header with the end flag, wrapped in a blob packet of sequence blobSequence (blob
// payload type 66, routed to every node).
Bytes wrappedEnd(const Talker::Transmission& t, uint16_t blobSequence)
{
    const Bytes inner = trailer(t, 0);
    // The talker header body follows the 12-byte RTP header and the 4-byte extension header.
    const Bytes body(inner.begin() + 16, inner.end());
    uint8_t routing[HeaderExtensions::blobRoutingBodyLength];
    uint8_t source[HeaderExtensions::nodeIdLength] = {0xA0};
    HeaderExtensions::buildBlobRoutingBody('*', source, nullptr, routing);
    Bytes p = {
        0x90, 66,  static_cast<uint8_t>(blobSequence >> 8), static_cast<uint8_t>(blobSequence), 0, 0, 0, 0, 0x0B, 0x10,
        0x0B, 0x10};
    const size_t words = (sizeof routing + 3) / 4;
    p.insert(p.end(), {0x07, 0x79, 0, static_cast<uint8_t>(words)});
    p.insert(p.end(), routing, routing + sizeof routing);
    p.resize(16 + words * 4, 0);
    // Wrapper version 1: version, two unread bytes, the talker's SSRC, payload type 0, the body.
    p.insert(p.end(), {0, 1, 0, 0, static_cast<uint8_t>(t.ssrc >> 24), static_cast<uint8_t>(t.ssrc >> 16),
                       static_cast<uint8_t>(t.ssrc >> 8), static_cast<uint8_t>(t.ssrc), 0, 0});
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The samples recorded for each alias on the group, in one recording or more.
std::map<std::string, uint64_t> recordedByAlias(HostileFixture& t, const std::string& groupId)
{
    t.drain();
    std::map<std::string, uint64_t> out;
    const std::string prefix = "onGroupTimelineEventEnded|" + groupId + "|";
    for (const std::string& line : t.subscriber.events()) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        const nlohmann::json event = nlohmann::json::parse(rest.substr(0, rest.rfind('|')));
        out[event.value("alias", "")] += HostileFixture::samples(event);
    }
    return out;
}

// Every group's ended events, in the order they ended: f(groupId, event) for each.
template <class F> void forEachEnded(HostileFixture& t, F&& f)
{
    t.drain();
    const std::string prefix = "onGroupTimelineEventEnded|";
    for (const std::string& line : t.subscriber.events()) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        const std::string groupId = rest.substr(0, rest.find('|'));
        const std::string body = rest.substr(groupId.size() + 1);
        f(groupId, nlohmann::json::parse(body.substr(0, body.rfind('|'))));
    }
}

// Each of the groups prefix0, prefix1, ... recorded its talks, each whole (frames of 20 ms).
void expectEveryTalkWhole(HostileFixture& t, const std::string& prefix, int groups, int talks, int frames)
{
    // Each group's recordings: how many, and how many of them hold a whole talk.
    std::map<std::string, std::pair<int, int>> byGroup;
    forEachEnded(t, [&](const std::string& groupId, const nlohmann::json& event) {
        ++byGroup[groupId].first;
        byGroup[groupId].second += HostileFixture::samples(event) == static_cast<uint64_t>(frames) * 160u ? 1 : 0;
    });
    int whole = 0;
    std::string firstShort;
    for (int g = 0; g < groups; ++g) {
        const auto& [recordings, wholeOnes] = byGroup[prefix + std::to_string(g)];
        whole += recordings == talks ? wholeOnes : 0;
        if (firstShort.empty() && (recordings != talks || wholeOnes != talks))
            firstShort = prefix + std::to_string(g) + ": " + std::to_string(recordings) + " recordings, "
                         + std::to_string(wholeOnes) + " whole";
    }
    EXPECT_EQ(whole, groups * talks) << firstShort;
}

// The talker's recordings on the group, in the order they began, as the judge of split talks takes
// them: the samples each holds and its times.
std::vector<Talker::KeptRecording> keptOf(HostileFixture& t, const std::string& groupId, const std::string& alias)
{
    std::vector<Talker::KeptRecording> kept;
    for (const nlohmann::json& event : t.ended(groupId, alias))
        kept.push_back(Talker::KeptRecording::ofSamples(event.value("id", ""), HostileFixture::samples(event),
                                                        event.value("started", int64_t{0}),
                                                        event.value("ended", int64_t{0})));
    std::stable_sort(kept.begin(), kept.end(), [](const Talker::KeptRecording& a, const Talker::KeptRecording& b) {
        return a.startedMs < b.startedMs;
    });
    return kept;
}

// Whether the talker's transmission was recorded whole, in one recording or more.
bool recordedWhole(HostileFixture& t, const std::string& groupId, const std::string& alias, int frames)
{
    return recordedByAlias(t, groupId)[alias] == static_cast<uint64_t>(frames) * 160u;
}

// Spoofed sources of two packets in order each, a source on each of the groups in turn.
struct TwoPacketSpoofs {
    uint32_t nextSpoof = 0x60000000;
    size_t nextGroup = 0;

    // On "engineMainQ": count more.
    void send(HostileFixture& t, const std::vector<RecordingGroup*>& groups, int count)
    {
        for (int i = 0; i < count; ++i) {
            Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", 2, 1);
            spoof.trailers = 0;
            RecordingGroup* g = groups[nextGroup++ % groups.size()];
            for (const Bytes& datagram : Talker::datagrams(spoof))
                t.receiveNow(g, datagram);
        }
    }
};

// orld's live limit under its default memory quota ("maxMemMb" 1024), and the pools it sets.
constexpr int orldLiveLimit = 7812;
const nlohmann::json orldTuning = {
    {"maxActiveRtpProcessors", orldLiveLimit}, {"maxActiveBufferObjects", 65536}, {"maxActiveRtpObjects", 32768}};

// Spoofed sources of a few packets each, one frame apart, each on the next target group in turn;
// run on "engineMainQ".
class SpoofFlood {
public:
    SpoofFlood(std::vector<RecordingGroup*> floodedGroups, int packetsEach, uint32_t firstSsrc)
        : targets(std::move(floodedGroups)), packets(packetsEach), nextSsrc(firstSsrc)
    {
    }

    // Starts newSpoofs spoofs, then sends each spoof in flight its next packet.
    void tick(HostileFixture& t, int newSpoofs)
    {
        for (int i = 0; i < newSpoofs; ++i) {
            const uint32_t ssrc = nextSsrc++;
            Talker::Transmission spoof = transmission(ssrc, "SPOOF", packets, static_cast<uint16_t>(ssrc * 7));
            spoof.trailers = 0;
            inFlight.push_back({targets[nextTarget++ % targets.size()], Talker::datagrams(spoof), 0});
        }
        for (Spoof& spoof : inFlight)
            t.receiveNow(spoof.group, spoof.datagrams[spoof.sent++]);
        inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(),
                                      [](const Spoof& spoof) { return spoof.sent == spoof.datagrams.size(); }),
                       inFlight.end());
    }

private:
    struct Spoof {
        RecordingGroup* group;
        std::vector<Bytes> datagrams;
        size_t sent;
    };
    std::vector<RecordingGroup*> targets;
    int packets;
    uint32_t nextSsrc;
    size_t nextTarget = 0;
    std::vector<Spoof> inFlight;
};

// Talkers each on a source of its own, with an alias of its own, starting at given frames.
struct TalkerPlan {
    RecordingGroup* group;
    std::string alias;
    int startFrame;
    std::vector<Bytes> datagrams;
};

TalkerPlan talker(RecordingGroup* group, uint32_t ssrc, const std::string& alias, int frames, int startFrame)
{
    return {group, alias, startFrame,
            Talker::datagrams(transmission(ssrc, alias.c_str(), frames, static_cast<uint16_t>(ssrc % 30000)))};
}

// On "engineMainQ": each talker's datagram of this frame.
void sendTalkers(HostileFixture& t, const std::vector<TalkerPlan>& talkers, int frame)
{
    for (const TalkerPlan& plan : talkers) {
        const int index = frame - plan.startFrame;
        if (index >= 0 && index < static_cast<int>(plan.datagrams.size()))
            t.receiveNow(plan.group, plan.datagrams[static_cast<size_t>(index)]);
    }
}

// Each group's talk, the same datagram of every talk in one tick, a frame apart.
void talkInStep(HostileFixture& t, const std::vector<RecordingGroup*>& groups,
                const std::vector<std::vector<Bytes>>& talks)
{
    for (size_t index = 0; index < talks[0].size(); ++index) {
        t.onMain([&] {
            for (size_t k = 0; k < groups.size(); ++k)
                t.receiveNow(groups[k], talks[k][index]);
        });
        t.advance(framePeriodMs);
    }
}

} // namespace

// 256 sources, each sending one packet with a talker header every 1.9 s, hold every slot of the
// group: a talker that talked before the flood keeps its slot, a newcomer's three transmissions (of
// 1 s, to keep the test short) get a slot each at once, and never more than 256 sources are live.
TEST(GroupHostileSenders, SourcesHoldingEverySlotKeepNoTalkerOff)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("FLOOD");

    constexpr int spoofers = static_cast<int>(Group::maxLiveInboundProcessors);
    constexpr int64_t spoofIntervalMs = 1900;
    constexpr int floodStartFrame = 25;
    constexpr int newcomerStartFrame = 125; // once the flood holds every slot
    constexpr int newcomerFrames = 50; // 1 s each
    constexpr int newcomerSpacingFrames = 75;

    const auto before = Talker::datagrams(transmission(0xB0B0B0B0, "BEFORE", 350, 100));
    std::vector<std::vector<Bytes>> newcomer;
    for (int k = 0; k < 3; ++k)
        newcomer.push_back(Talker::datagrams(
            transmission(0xC0C0C0C0, "NEWCOMER", newcomerFrames, static_cast<uint16_t>(5000 + 400 * k))));
    const int lastFrame = std::max<int>(static_cast<int>(before.size()), newcomerStartFrame + 2 * newcomerSpacingFrames
                                                                             + static_cast<int>(newcomer[2].size()))
                          + 5;

    std::vector<int64_t> spoofDue(spoofers);
    std::vector<uint16_t> spoofSequence(spoofers, 1);
    for (int i = 0; i < spoofers; ++i)
        spoofDue[i] = t.clockMs + floodStartFrame * framePeriodMs + spoofIntervalMs * i / spoofers;

    size_t maxLive = 0;
    for (int frame = 0; frame < lastFrame; ++frame) {
        t.onMain([&] {
            if (frame < static_cast<int>(before.size()))
                t.receiveNow(g, before[static_cast<size_t>(frame)]);
            for (int k = 0; k < 3; ++k) {
                const int index = frame - newcomerStartFrame - k * newcomerSpacingFrames;
                if (index >= 0 && index < static_cast<int>(newcomer[k].size()))
                    t.receiveNow(g, newcomer[k][static_cast<size_t>(index)]);
            }
            for (int i = 0; i < spoofers; ++i) {
                if (spoofDue[i] > t.clockMs)
                    continue;
                Talker::Transmission spoof =
                    transmission(0x50000000u + static_cast<uint32_t>(i), "SPOOF", 1, spoofSequence[i]++);
                spoof.trailers = 0;
                t.receiveNow(g, Talker::datagrams(spoof)[0]);
                spoofDue[i] += spoofIntervalMs;
            }
            maxLive = std::max(maxLive, g->activeInboundCount() + g->zombieInboundCount());
        });
        t.advance(framePeriodMs);
    }

    EXPECT_LE(maxLive, Group::maxLiveInboundProcessors);
    const auto kept = t.ended("FLOOD", "BEFORE");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(HostileFixture::samples(kept[0]), 350u * 160u);
    const auto recorded = t.ended("FLOOD", "NEWCOMER");
    ASSERT_EQ(recorded.size(), 3u);
    for (const auto& event : recorded) {
        EXPECT_GE(HostileFixture::samples(event), (newcomerFrames - 2) * 160u) << event.dump();
        EXPECT_LE(HostileFixture::samples(event), newcomerFrames * 160u) << event.dump();
    }
}

// A talker's packets that are quiet past the grace lose their slot to a new source; one that sent
// within it never does, and an evicted source's recording ends with what it had.
TEST(GroupHostileSenders, OnlyASourceIdlePastTheGraceGivesUpItsSlot)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("GRACE");
    // Each holder proves itself with two packets in order and then falls quiet.
    for (uint32_t ssrc = 1; ssrc <= Group::maxLiveInboundProcessors; ++ssrc) {
        Talker::Transmission source = transmission(ssrc, "HOLDER", 2, 1);
        source.trailers = 0;
        const auto datagrams = Talker::datagrams(source);
        ASSERT_EQ(t.receive(g, datagrams[0]), Group::rxOnProbation);
        ASSERT_EQ(t.receive(g, datagrams[1]), Group::rxProcessed);
        // Source 1 is the one idle longest.
        if (ssrc == 1)
            t.clockMs += 10;
    }
    const auto late = Talker::datagrams(transmission(0xABCD, "LATE", 3, 1));
    t.clockMs += Group::inboundEvictionGraceMs - 10;
    EXPECT_EQ(t.receive(g, late[0]), Group::rxOnProbation);
    EXPECT_EQ(t.receive(g, late[1]), Group::rxNoProcessor);
    t.clockMs += 1;
    EXPECT_EQ(t.receive(g, late[2]), Group::rxProcessed);
    t.onMain([&] {
        EXPECT_EQ(g->findInboundProcessor(1), nullptr);
        EXPECT_NE(g->findInboundProcessor(2), nullptr);
        EXPECT_EQ(g->activeInboundCount() + g->zombieInboundCount(), Group::maxLiveInboundProcessors);
    });
    const auto evicted = t.ended("GRACE", "HOLDER");
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(HostileFixture::samples(evicted[0]), 2u * 160u);
}

// Trailers that are not the talker's own: a forged end far ahead of the stream or just ahead of it,
// a trailer every ten packets, and end flags wrapped in blobs. Every frame of the transmission is
// recorded, in at most the files the forged ends account for.
TEST(GroupHostileSenders, ForgedAndStrayTrailersLoseNoFrame)
{
    struct Case {
        const char* name;
        size_t maxEvents;
        // The forged packets to send after the talker's frame of this index.
        std::vector<Bytes> (*forged)(const Talker::Transmission& t, int frame);
    } cases[] = {
        {"ahead30000", 2,
         [](const Talker::Transmission& t, int frame) {
             return frame == 50 ? std::vector<Bytes>{trailer(t, static_cast<uint16_t>(t.firstSequence + 50 + 30000))}
                                : std::vector<Bytes>{};
         }},
        {"ahead1", 2,
         [](const Talker::Transmission& t, int frame) {
             return frame == 50 ? std::vector<Bytes>{trailer(t, static_cast<uint16_t>(t.firstSequence + 51))}
                                : std::vector<Bytes>{};
         }},
        {"everyTen", 16,
         [](const Talker::Transmission& t, int frame) {
             return frame % 10 == 9 ? std::vector<Bytes>{trailer(t, static_cast<uint16_t>(t.firstSequence + frame + 1))}
                                    : std::vector<Bytes>{};
         }},
        {"wrappedEveryTen", 1,
         [](const Talker::Transmission& t, int frame) {
             return frame % 10 == 9 ? std::vector<Bytes>{wrappedEnd(t, static_cast<uint16_t>(40000 + frame))}
                                    : std::vector<Bytes>{};
         }},
    };
    TemporaryDirectory dir;
    HostileFixture t(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingGroup* g = t.add(c.name);
        const Talker::Transmission talker = transmission(0x7A1C, "TALKER", 150, 1000);
        const auto datagrams = Talker::datagrams(talker);
        for (size_t k = 0; k < datagrams.size(); ++k) {
            t.receive(g, datagrams[k]);
            for (const Bytes& forged : c.forged(talker, static_cast<int>(k)))
                t.receive(g, forged);
            t.advance(framePeriodMs);
        }
        const auto events = t.ended(c.name, "TALKER");
        ASSERT_GE(events.size(), 1u);
        EXPECT_LE(events.size(), c.maxEvents);
        uint64_t total = 0;
        for (const auto& event : events) {
            total += HostileFixture::samples(event);
            // Also the part a forged end split off, which begins without a talker header.
            EXPECT_EQ(event.value("txId", 0u), talker.txId);
        }
        EXPECT_EQ(total, 150u * 160u);
    }
}

// An end flag wrapped in a blob still ends the transmission when the blob comes where the stream's
// next packet would.
TEST(GroupHostileSenders, AWrappedEndThatFollowsTheStreamEndsTheTransmission)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("WRAP");
    Talker::Transmission talker = transmission(0x7A1D, "TALKER", 20, 1000);
    talker.trailers = 0;
    for (const Bytes& datagram : Talker::datagrams(talker)) {
        t.receive(g, datagram);
        t.advance(framePeriodMs);
    }
    EXPECT_TRUE(t.ended("WRAP", "TALKER").empty());
    EXPECT_EQ(t.receive(g, wrappedEnd(talker, 1020)), Group::rxHeaderOnly);
    const auto events = t.ended("WRAP", "TALKER");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(HostileFixture::samples(events[0]), 20u * 160u);
}

// One-packet sources flood one of two groups whose recordings share a small memory quota: the
// flooded group's newest recordings are refused once it holds its share (with a warning naming the
// group, not one per source), and the talker of the other group is recorded whole.
TEST(GroupHostileSenders, AFloodedGroupCannotStarveTheOthersOfRecordingMemory)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    // Room for six full-length (10 s) recordings in all; buffers start at a second of audio.
    HostileFixture t(dir, {{"maxMemMb", 1}});
    RecordingGroup* flooded = t.add("FLOODED");
    RecordingGroup* quiet = t.add("QUIET");
    constexpr int floodPerFrame = 5; // 250 new sources per second
    constexpr int frames = 150; // 3 s
    const auto talker = Talker::datagrams(transmission(0x7A1E, "TALKER", 60, 3000));
    constexpr int talkerStart = 40;
    const auto startedAt = std::chrono::steady_clock::now();
    uint32_t nextSpoof = 0x60000000;
    for (int frame = 0; frame < frames; ++frame) {
        t.onMain([&] {
            for (int i = 0; i < floodPerFrame; ++i) {
                // Two frames in order: the first leaves the reorder stage at once and opens the
                // source's recording, which then stays open until the source expires.
                Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", 2, 1);
                spoof.trailers = 0;
                for (const Bytes& datagram : Talker::datagrams(spoof))
                    t.receiveNow(flooded, datagram);
            }
            const int index = frame - talkerStart;
            if (index >= 0 && index < static_cast<int>(talker.size()))
                t.receiveNow(quiet, talker[static_cast<size_t>(index)]);
        });
        t.advance(framePeriodMs);
    }
    const auto recorded = t.ended("QUIET", "TALKER");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(HostileFixture::samples(recorded[0]), 60u * 160u);
    const auto tookSecs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
    int refusals = 0;
    for (const std::string& line : log.logger.texts(ILogger::levelWarning, "TimelineManager"))
        refusals += line.rfind("group FLOODED holds", 0) == 0 ? 1 : 0;
    EXPECT_GE(refusals, 1);
    // At most one per ten seconds of the test's own run (the warnings go by the real clock).
    EXPECT_LE(refusals, 1 + tookSecs / 10);
}

// Floods of packets of every kind that used to cost a log line each: at most one line of each kind
// per ten seconds for the group, and nothing on stderr from the Speex library.
TEST(GroupHostileSenders, HostilePacketsCostAFewLinesAndNothingOnStderr)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("NOISY");
    constexpr int seconds = 12;
    constexpr int perFrame = 2; // of each kind: 600 packets per second in all

    Talker::Transmission switching = transmission(0x11110001, "SWITCH", 1, 1);
    Talker::Transmission backwards = transmission(0x11110002, "BACK", 1, 40000);
    Talker::Transmission ended = transmission(0x11110003, "ENDED", 1, 100);
    Talker::Transmission muting = transmission(0x11110004, "MUTE", 1, 1);
    uint16_t switchSequence = 1;
    uint16_t backSequence = 40000;
    uint16_t muteSequence = 1;
    std::mt19937 random(5);

    int stepCount = 0;
    auto step = [&] {
        for (int i = 0; i < perFrame; ++i) {
            // A blob with no bytes.
            uint8_t routing[HeaderExtensions::blobRoutingBodyLength];
            uint8_t source[HeaderExtensions::nodeIdLength] = {0xA0};
            HeaderExtensions::buildBlobRoutingBody(1, source, nullptr, routing);
            Bytes blob = {0x90, 66, 0, 1, 0, 0, 0, 0, 0x0B, 0x10, 0x0B, 0x10, 0x07, 0x79, 0, 9};
            blob.insert(blob.end(), routing, routing + sizeof routing);
            blob.resize(16 + 36, 0);
            t.receiveNow(g, blob);
            // One source switching between payload types 0 and 8.
            Bytes p = Talker::detail::packet(switching, false, switchSequence, 160u * switchSequence, false, 0);
            p[1] = switchSequence % 2 == 0 ? 0 : 8;
            p.insert(p.end(), 160, 0x55);
            ++switchSequence;
            t.receiveNow(g, p);
            // One source whose sequence runs backwards.
            p = Talker::detail::packet(backwards, false, backSequence, 160u * backSequence, false, 0);
            p.insert(p.end(), 160, 0x55);
            --backSequence;
            t.receiveNow(g, p);
            // Audio from just before the end of a transmission that already ended.
            const int n = stepCount * perFrame + i;
            if (n == 0)
                t.receiveNow(g, trailer(ended, 60000));
            const auto before = static_cast<uint16_t>(60000 - 1 - n % 64);
            p = Talker::detail::packet(ended, false, before, 160u * before, false, 0);
            p.insert(p.end(), 160, 0x55);
            t.receiveNow(g, p);
            // The specializer mute flag without a specializer, its flags changing every packet.
            p = Talker::detail::packet(
                muting, false, muteSequence, 160u * muteSequence, true,
                static_cast<uint16_t>(HeaderExtensions::flagRxMuteSpc
                                      | (muteSequence % 2 == 0 ? HeaderExtensions::flagEmergency : 0)));
            p.insert(p.end(), 160, 0x55);
            ++muteSequence;
            t.receiveNow(g, p);
            // Garbage under the Speex payload type, each from a source of its own.
            Talker::Transmission speex = transmission(0x22220000u + static_cast<uint32_t>(random() % 200), "SPX", 1, 1);
            p = Talker::detail::packet(speex, false, static_cast<uint16_t>(random()), static_cast<uint32_t>(random()),
                                       false, 0);
            p[1] = 97;
            for (int b = 0; b < 200; ++b)
                p.push_back(static_cast<uint8_t>(random()));
            t.receiveNow(g, p);
        }
        ++stepCount;
    };

    log.logger.clear();
    std::fflush(stderr);
    std::FILE* captured = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(captured), 2);
    for (int frame = 0; frame < seconds * 50; ++frame) {
        t.onMain(step);
        t.advance(framePeriodMs);
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(captured);
    std::string stderrText;
    for (int c = std::fgetc(captured); c != EOF; c = std::fgetc(captured))
        stderrText.push_back(static_cast<char>(c));
    std::fclose(captured);
    EXPECT_EQ(stderrText, "");

    std::string written;
    size_t lines = 0;
    for (const CapturedLine& line : log.logger.lines()) {
        // The task executor's lines on slow tasks tell of the machine, not of the packets.
        if (line.level >= ILogger::levelDebug || line.tag == "TE")
            continue;
        ++lines;
        written += line.tag + ": " + line.text + "\n";
    }
    // Five kinds of line, each at most once per ten seconds, the group's one error line per thirty
    // seconds for what it counts in its health report, and one overflow line for each of the two
    // sources that talk past the recording length.
    EXPECT_LE(lines, 13u) << written;
}

// One-packet sources with random SSRCs, at 2,000 and 5,000 a second on one group: none gets a
// processor or a recording, and talkers that start in the middle of the flood are recorded whole,
// first frames included (the frame that waited on probation is recorded once the next proves it).
TEST(GroupHostileSenders, OnePacketSourcesCostNoProcessorAndTalkersKeepTheirFirstFrames)
{
    for (const int perSecond : {2000, 5000}) {
        TemporaryDirectory dir;
        HostileFixture t(dir);
        RecordingGroup* g = t.add("ONEPACKET");
        const int perFrame = perSecond * static_cast<int>(framePeriodMs) / 1000;
        constexpr int frames = 150;
        const std::vector<std::vector<Bytes>> talkers = {
            Talker::datagrams(transmission(0x7A1C0001, "FIRST", 50, 100)),
            Talker::datagrams(transmission(0x7A1C0002, "SECOND", 50, 40000))};
        const int starts[] = {10, 70};
        const int32_t liveBefore = InboundRtpProcessor::liveCount();
        std::mt19937 random(static_cast<uint32_t>(perSecond));
        int32_t maxLive = 0;
        size_t maxOnProbation = 0;
        for (int frame = 0; frame < frames; ++frame) {
            t.onMain([&] {
                for (int i = 0; i < perFrame; ++i) {
                    Talker::Transmission spoof =
                        transmission(static_cast<uint32_t>(random()), "SPOOF", 1, static_cast<uint16_t>(random()));
                    spoof.trailers = 0;
                    EXPECT_EQ(t.receiveNow(g, Talker::datagrams(spoof)[0]), Group::rxOnProbation);
                    // The talkers' packets come between the spoofs'.
                    if (i == perFrame / 2) {
                        for (size_t k = 0; k < talkers.size(); ++k) {
                            const int index = frame - starts[k];
                            if (index >= 0 && index < static_cast<int>(talkers[k].size()))
                                t.receiveNow(g, talkers[k][static_cast<size_t>(index)]);
                        }
                    }
                }
                maxOnProbation = std::max(maxOnProbation, g->getProbation().size());
            });
            maxLive = std::max(maxLive, InboundRtpProcessor::liveCount() - liveBefore);
            t.advance(framePeriodMs);
        }
        EXPECT_LE(maxLive, 2) << perSecond;
        EXPECT_LE(maxOnProbation, InboundProbation::maxSlots) << perSecond;
        for (const char* alias : {"FIRST", "SECOND"}) {
            const auto recorded = t.ended("ONEPACKET", alias);
            ASSERT_EQ(recorded.size(), 1u) << alias << " at " << perSecond;
            EXPECT_EQ(HostileFixture::samples(recorded[0]), 50u * 160u) << alias << " at " << perSecond;
        }
        EXPECT_TRUE(t.ended("ONEPACKET", "SPOOF").empty()) << perSecond;
        // Housekeeping after the flood lets the kept datagrams go.
        t.onMain([&] { g->performHousekeepingAt(t.clockMs + 16000); });
        t.onMain([&] { EXPECT_EQ(g->getProbation().size(), 0u); });
    }
}

// Spoofed sources that pass probation (two packets in order each), 1,000 a second over a group for
// two seconds, under a process-wide limit of 64 live sources: the group holds no more than the limit
// allows, makes no more than the bound a second, and the talkers of a quiet group, one after the
// other on sources of their own, are never refused.
TEST(GroupHostileSenders, TheProcessBoundsOnSourcesSpareAQuietGroup)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 64}});
    RecordingGroup* flooded = t.add("FLOODED");
    RecordingGroup* quiet = t.add("QUIET");
    constexpr int frames = 100;
    constexpr int perFrame = 20;
    std::vector<std::vector<Bytes>> talkers;
    for (uint32_t k = 0; k < 4; ++k)
        talkers.push_back(
            Talker::datagrams(transmission(0x7A1D0000 + k, "TALKER", 20, static_cast<uint16_t>(1000 * k))));
    const uint64_t allowedBefore = Engine::rtpProcessorsAllowed.load();
    uint32_t nextSpoof = 0x60000000;
    size_t maxFloodedLive = 0;
    for (int frame = 0; frame < frames; ++frame) {
        t.onMain([&] {
            for (int i = 0; i < perFrame; ++i) {
                Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", 2, 1);
                spoof.trailers = 0;
                for (const Bytes& datagram : Talker::datagrams(spoof))
                    t.receiveNow(flooded, datagram);
            }
            // Talker k talks in frames 20 k + 10 to 20 k + 30 (its trailers after).
            for (size_t k = 0; k < talkers.size(); ++k) {
                const int index = frame - 10 - 20 * static_cast<int>(k);
                if (index >= 0 && index < static_cast<int>(talkers[k].size()))
                    t.receiveNow(quiet, talkers[k][static_cast<size_t>(index)]);
            }
            maxFloodedLive = std::max(maxFloodedLive, flooded->activeInboundCount() + flooded->zombieInboundCount());
        });
        t.advance(framePeriodMs);
    }
    const auto recorded = t.ended("QUIET", "TALKER");
    ASSERT_EQ(recorded.size(), talkers.size());
    for (const auto& event : recorded)
        EXPECT_EQ(HostileFixture::samples(event), 20u * 160u) << event.dump();
    EXPECT_LE(maxFloodedLive, 64u);
    // Two seconds of flood: at most two seconds of the rate (the pool and each group's own window).
    // The two-packet spoofs are first asks only: they take their group's first place and half the
    // pool each second, never the places and the quarter kept for sources that go on sending.
    const InboundAdmission& admission = t.engine->getInboundAdmission();
    const uint64_t made = Engine::rtpProcessorsAllowed.load() - allowedBefore - talkers.size();
    EXPECT_LE(made, 2 * admission.getRatePerSecond());
    EXPECT_GE(made, admission.getPoolRatePerSecond());
    // The refusals are one line per ten seconds for the whole process.
    size_t refusalLines = 0;
    for (const std::string& line : log.logger.texts(ILogger::levelWarning, "Group"))
        refusalLines += line.find("too many new sources this second") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refusalLines, 1u);
}

// More talkers than a group's probation holds start together on it, each for a second, in the same
// order every frame or in a new one: at least as many as it holds are recorded whole, never none.
// Started 100 ms apart, every one is.
TEST(GroupHostileSenders, ACrowdOfTalkersStartingTogetherIsRecorded)
{
    struct Case {
        int talkers;
        bool shuffled;
        int spacingFrames;
        int minWhole;
        // The process's bound on live sources (0: none), from which its rate of new ones follows.
        int liveLimit = 0;
    };
    // The last cases under the bounds orld sets by default (7,812 live sources, 122 new a second):
    // the crowd takes its group's window and the pool, and the rest as its sources go on sending
    // and the window and the pool free up, so at least what they hold in a second is whole.
    const Case cases[] = {{129, false, 0, 128},       {150, true, 0, 128},      {300, false, 0, 128},
                          {129, false, 5, 129},       {150, true, 5, 150},      {300, false, 5, 300},
                          {129, false, 0, 120, 7812}, {150, true, 0, 120, 7812}};
    constexpr int frames = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.talkers << " talkers " << c.spacingFrames * framePeriodMs << " ms apart"
                                        << (c.shuffled ? ", shuffled" : "") << ", live limit " << c.liveLimit);
        TemporaryDirectory dir;
        HostileFixture t(dir, nlohmann::json::object(),
                         c.liveLimit == 0 ? nlohmann::json::object()
                                          : nlohmann::json{{"maxActiveRtpProcessors", c.liveLimit}});
        RecordingGroup* g = t.add("CROWD");
        std::vector<std::vector<Bytes>> talkers;
        for (int k = 0; k < c.talkers; ++k) {
            talkers.push_back(Talker::datagrams(transmission(0x7C000000u + static_cast<uint32_t>(k),
                                                             ("C" + std::to_string(k)).c_str(), frames,
                                                             static_cast<uint16_t>(100 * k))));
        }
        std::vector<int> order(static_cast<size_t>(c.talkers));
        for (int k = 0; k < c.talkers; ++k)
            order[static_cast<size_t>(k)] = k;
        std::mt19937 random(static_cast<uint32_t>(c.talkers));
        const int lastFrame = (c.talkers - 1) * c.spacingFrames + static_cast<int>(talkers[0].size());
        for (int frame = 0; frame < lastFrame; ++frame) {
            if (c.shuffled)
                std::shuffle(order.begin(), order.end(), random);
            t.onMain([&] {
                for (const int k : order) {
                    const int index = frame - k * c.spacingFrames;
                    if (index >= 0 && index < static_cast<int>(talkers[static_cast<size_t>(k)].size()))
                        t.receiveNow(g, talkers[static_cast<size_t>(k)][static_cast<size_t>(index)]);
                }
            });
            t.advance(framePeriodMs);
        }
        t.advance(1000);
        const auto recorded = recordedByAlias(t, "CROWD");
        int whole = 0;
        for (const auto& [alias, samples] : recorded)
            whole += samples == frames * 160u ? 1 : 0;
        EXPECT_GE(whole, c.minWhole);
    }
}

// A talker that pauses after its first frame keeps it, however long the pause, as long as it comes
// back near in sequence.
TEST(GroupHostileSenders, ATalkerPausingAfterItsFirstFrameIsRecordedWhole)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    for (const int64_t pauseMs : {300, 550, 2000}) {
        const std::string id = "PAUSE" + std::to_string(pauseMs);
        RecordingGroup* g = t.add(id);
        const auto datagrams = Talker::datagrams(transmission(0x7A1F, "TALKER", 50, 1000));
        for (size_t k = 0; k < datagrams.size(); ++k) {
            t.receive(g, datagrams[k]);
            t.advance(k == 0 ? pauseMs : framePeriodMs);
        }
        t.advance(1000);
        EXPECT_TRUE(recordedWhole(t, id, "TALKER", 50)) << pauseMs;
    }
}

// One-packet spoofs flood nine of ten groups under a small limit on the datagrams probation may hold:
// the talkers of the quiet group keep every frame, first ones included, and a talker on a flooded
// group loses at most its first 100 ms.
TEST(GroupHostileSenders, FloodsOnOtherGroupsCostAQuietGroupsTalkersNothing)
{
    TemporaryDirectory dir;
    // Probation's ceiling is 64 datagrams: each group's own room is its least, and the shared room
    // what they leave of twice the ceiling.
    HostileFixture t(dir);
    std::vector<RecordingGroup*> flooded;
    for (int f = 0; f < 9; ++f)
        flooded.push_back(t.add("FLOODED" + std::to_string(f)));
    RecordingGroup* quiet = t.add("QUIET");
    const int64_t ceilingBefore = InboundProbation::heldCeiling.exchange(64);
    ASSERT_EQ(InboundProbation::ownRoom(), InboundProbation::reservedHeld);
    ASSERT_LE(InboundProbation::heldLimit(), 64);
    constexpr int spoofsPerFrame = 10; // per flooded group: 500 a second
    constexpr int frames = 120;
    constexpr int talkerFrames = 20;
    const int quietStarts[] = {10, 40, 70};
    std::vector<std::vector<Bytes>> quietTalkers;
    for (int k = 0; k < 3; ++k) {
        quietTalkers.push_back(Talker::datagrams(transmission(0x7A200000u + static_cast<uint32_t>(k), "QTALKER",
                                                              talkerFrames, static_cast<uint16_t>(1000 * k))));
    }
    const auto floodedTalker = Talker::datagrams(transmission(0x7A210000, "FTALKER", 50, 3000));
    constexpr int floodedStart = 25;
    std::mt19937 random(79);
    for (int frame = 0; frame < frames; ++frame) {
        t.onMain([&] {
            for (RecordingGroup* g : flooded) {
                for (int i = 0; i < spoofsPerFrame; ++i) {
                    Talker::Transmission spoof =
                        transmission(static_cast<uint32_t>(random()), "SPOOF", 1, static_cast<uint16_t>(random()));
                    spoof.trailers = 0;
                    t.receiveNow(g, Talker::datagrams(spoof)[0]);
                }
            }
            for (size_t k = 0; k < quietTalkers.size(); ++k) {
                const int index = frame - quietStarts[k];
                if (index >= 0 && index < static_cast<int>(quietTalkers[k].size()))
                    t.receiveNow(quiet, quietTalkers[k][static_cast<size_t>(index)]);
            }
            const int index = frame - floodedStart;
            if (index >= 0 && index < static_cast<int>(floodedTalker.size()))
                t.receiveNow(flooded[0], floodedTalker[static_cast<size_t>(index)]);
        });
        t.advance(framePeriodMs);
    }
    t.advance(1000);
    const auto recorded = t.ended("QUIET", "QTALKER");
    ASSERT_EQ(recorded.size(), quietTalkers.size());
    for (const auto& event : recorded)
        EXPECT_EQ(HostileFixture::samples(event), talkerFrames * 160u) << event.dump();
    uint64_t floodedSamples = 0;
    for (const auto& event : t.ended("FLOODED0", "FTALKER"))
        floodedSamples += HostileFixture::samples(event);
    EXPECT_GE(floodedSamples, 45u * 160u);
    EXPECT_LE(floodedSamples, 50u * 160u);
    InboundProbation::heldCeiling = ceilingBefore;
}

// Two-packet spoofs over a thousand groups, past the process's rate of new sources, so that each
// flooded group holds datagrams of refused spoofs up to its share; then six talkers start together
// on a quiet group, twice. Each is recorded whole, first frame included: the quiet group's share of
// held datagrams is its own, whatever the flooded groups hold.
TEST(GroupHostileSenders, TalkersStartingTogetherOnAQuietGroupKeepTheirFirstFramesWhileAThousandGroupsHoldSpoofs)
{
    TemporaryDirectory dir;
    // Past the shipped memory for recordings' live limit (7,812): 122 new sources a second.
    HostileFixture t(dir, nlohmann::json::object(),
                     {{"maxActiveRtpProcessors", 7812}, {"maxActiveBufferObjects", 65536}});
    constexpr int floodedGroups = 1000;
    std::vector<RecordingGroup*> flooded;
    for (int g = 0; g < floodedGroups; ++g)
        flooded.push_back(t.add("F" + std::to_string(g)));
    RecordingGroup* quiet = t.add("QUIET");
    constexpr int talkers = 6;
    constexpr int talkerFrames = 40;
    const int starts[] = {100, 150};
    std::vector<std::vector<Bytes>> talks[2];
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < talkers; ++k) {
            talks[round].push_back(Talker::datagrams(transmission(0x7E000000u + static_cast<uint32_t>(16 * round + k),
                                                                  ("Q" + std::to_string(k)).c_str(), talkerFrames,
                                                                  static_cast<uint16_t>(1000 * k + 20000 * round))));
        }
    }
    constexpr int spoofsPerFrame = 200; // 10,000 a second: 10 a second on each flooded group
    const int frames = starts[1] + static_cast<int>(talks[1][0].size()) + 5;
    TwoPacketSpoofs spoofs;
    int64_t heldByFlood = 0;
    for (int frame = 0; frame < frames; ++frame) {
        t.onMain([&] {
            spoofs.send(t, flooded, spoofsPerFrame);
            for (int round = 0; round < 2; ++round) {
                for (int k = 0; k < talkers; ++k) {
                    const auto& talk = talks[round][static_cast<size_t>(k)];
                    const int index = frame - starts[round];
                    if (index >= 0 && index < static_cast<int>(talk.size()))
                        t.receiveNow(quiet, talk[static_cast<size_t>(index)]);
                }
            }
            if (frame == starts[0] - 1)
                heldByFlood = InboundProbation::heldCount.load();
        });
        t.advance(framePeriodMs);
    }
    t.advance(1000);
    // The flood held the process's datagrams up to its limit before the talkers began.
    EXPECT_GE(heldByFlood, InboundProbation::heldLimit() * 9 / 10);
    const auto recorded = recordedByAlias(t, "QUIET");
    for (int k = 0; k < talkers; ++k) {
        const std::string alias = "Q" + std::to_string(k);
        const auto found = recorded.find(alias);
        ASSERT_NE(found, recorded.end()) << alias;
        EXPECT_EQ(found->second, 2u * talkerFrames * 160u) << alias;
    }
}

// Talkers on groups of their own, their datagrams coming through the reader's road.
struct ReaderRounds {
    ReaderRounds(HostileFixture& fixture, const std::string& prefix, int groups, int frames, uint32_t firstSsrc,
                 int sequenceStep)
        : t(fixture)
    {
        for (int k = 0; k < groups; ++k) {
            all.push_back(t.add(prefix + std::to_string(k)));
            talkers.push_back(Talker::datagrams(transmission(firstSsrc + static_cast<uint32_t>(k), "TALKER", frames,
                                                             static_cast<uint16_t>(sequenceStep * k))));
        }
    }
    // One reader round: every group's datagram of this index, handed on together.
    void round(int index)
    {
        for (size_t k = 0; k < all.size(); ++k) {
            const Bytes& datagram = talkers[k][static_cast<size_t>(index)];
            all[k]->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(datagram.data(), datagram.size()));
        }
        all[0]->onPacketReceiverRoundEnd();
    }
    HostileFixture& t;
    std::vector<RecordingGroup*> all;
    std::vector<std::vector<Bytes>> talkers;
};

// Talkers on many groups have their first frames taken at once; then "engineMainQ" is held busy for a
// second while their next frames come in through the reader's road. Processed a second late, the next
// frames still prove the sources by when they came, and every talker is recorded whole.
TEST(GroupHostileSenders, ABacklogOfTheMainQueueCostsNoFirstFrame)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveBufferObjects", 65536}});
    constexpr int groups = 200;
    constexpr int frames = 60;
    ReaderRounds rounds(t, "BACKLOG", groups, frames, 0x7B000000u, 7);
    const auto round = [&](int index) { rounds.round(index); };
    const std::vector<std::vector<Bytes>>& talkers = rounds.talkers;
    round(0);
    t.drain();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.engine->getMainQueue()->submit("busy", [released] { released.wait(); });
    constexpr int backlogFrames = 50; // a second
    for (int index = 1; index <= backlogFrames; ++index) {
        t.clockMs += framePeriodMs;
        round(index);
    }
    release.set_value();
    t.drain();
    for (int index = backlogFrames + 1; index < static_cast<int>(talkers[0].size()); ++index) {
        t.advance(framePeriodMs);
        round(index);
    }
    t.advance(1000);
    int whole = 0;
    for (int k = 0; k < groups; ++k)
        whole += recordedWhole(t, "BACKLOG" + std::to_string(k), "TALKER", frames) ? 1 : 0;
    EXPECT_EQ(whole, groups);
}

// Live sources as the limit counts them, in stopped sources: a talking one counts for
// stoppedPerTalking of them. On "engineMainQ".
int64_t countedLive(HostileFixture& t, int64_t live)
{
    const auto stopped = static_cast<int64_t>(t.engine->getInboundAdmission().stoppedCount());
    return (live - stopped) * InboundAdmission::stoppedPerTalking + stopped;
}

// Talkers whose frames keep coming while the receive path runs behind: the expiry check comes up
// three seconds on (more than the inactivity limits) while their frames still wait, either behind
// a task holding "engineMainQ" (the check was queued before them) or in their sockets, the readers
// having put off reading for want of buffers. Waiting frames are no silence: no talk is ended and
// begun again as a second recording, and every talker is recorded whole, in one recording.
TEST(GroupHostileSenders, FramesWaitingBehindTheReceivePathAreNoSilence)
{
    enum class Hold { queueBusy, readsPutOff };
    for (const Hold hold : {Hold::queueBusy, Hold::readsPutOff}) {
        SCOPED_TRACE(hold == Hold::queueBusy ? "queue busy" : "reads put off");
        TemporaryDirectory dir;
        HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveBufferObjects", 4096}});
        // The readers' hold is told on the engine's clock, silence judged on the groups'.
        t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
        constexpr int groups = 20;
        constexpr int frames = 300;
        ReaderRounds rounds(t, "BEHIND", groups, frames, 0x7C000000u, 9);
        const auto round = [&](int index) { rounds.round(index); };
        const std::vector<RecordingGroup*>& all = rounds.all;
        const std::vector<std::vector<Bytes>>& talkers = rounds.talkers;
        const auto checkAll = [&] {
            for (RecordingGroup* group : all)
                group->checkForExpiredInboundsTask();
        };
        constexpr int before = 50;
        int index = 0;
        for (; index < before; ++index) {
            t.advance(framePeriodMs);
            round(index);
            t.drain();
        }
        constexpr int heldFrames = 150; // three seconds
        if (hold == Hold::queueBusy) {
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            t.engine->getMainQueue()->submit("busy", [released, &checkAll] {
                released.wait();
                checkAll();
            });
            for (int i = 0; i < heldFrames; ++i, ++index) {
                t.clockMs += framePeriodMs;
                round(index);
            }
            release.set_value();
            t.drain();
        } else {
            // Every buffer but a few taken: a reader looking for room leaves its datagrams unread,
            // and tells each group since when they wait.
            std::vector<RefPtr<ReferencedBuffer>> taken;
            const Bytes filler(32, 0);
            while (ReferencedBuffer* buffer = t.engine->allocatePacketBuffer(filler.data(), filler.size()))
                taken.push_back(RefPtr<ReferencedBuffer>::adopt(buffer));
            const int64_t heldSince = t.clockMs.load();
            for (int i = 0; i < heldFrames; ++i) {
                t.clockMs += framePeriodMs;
                for (RecordingGroup* group : all) {
                    EXPECT_EQ(0u, group->onPacketReceiverRoom(0, 1));
                    group->onPacketReceiverReadsHeld(0, t.clockMs.load() - heldSince);
                }
                if (t.clockMs.load() % expiryCheckMs == 0)
                    t.onMain(checkAll);
            }
            taken.clear();
            // What waited in the sockets is read at once, the talker's frames of those three seconds,
            // each socket read empty.
            for (int i = 0; i < heldFrames; ++i, ++index)
                round(index);
            for (RecordingGroup* group : all)
                group->onPacketReceiverDrained(0);
            t.drain();
        }
        for (; index < static_cast<int>(talkers[0].size()); ++index) {
            t.advance(framePeriodMs);
            round(index);
        }
        t.advance(3000);
        for (int k = 0; k < groups; ++k) {
            const std::string id = "BEHIND" + std::to_string(k);
            EXPECT_EQ(t.ended(id, "TALKER").size(), 1u) << id;
            EXPECT_TRUE(recordedWhole(t, id, "TALKER", frames)) << id;
        }
    }
}

// One talk without an end signal, for talking in two parts with a pause between; and its frames.
Talker::Transmission unendedTransmission(uint32_t ssrc, const char* alias, int frames)
{
    Talker::Transmission talk = transmission(ssrc, alias, frames, 500);
    talk.trailers = 0;
    return talk;
}
std::vector<Bytes> unendedTalk(uint32_t ssrc, const char* alias, int frames)
{
    return Talker::datagrams(unendedTransmission(ssrc, alias, frames));
}

// As a reader's round hands the group one datagram.
void readInRound(HostileFixture& t, Group* g, const Bytes& datagram)
{
    g->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(datagram.data(), datagram.size()));
    g->onPacketReceiverRoundEnd();
}

// Holds "engineMainQ" until the promise is kept.
std::promise<void> holdMainQueue(HostileFixture& t)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.engine->getMainQueue()->submit("busy", [released] { released.wait(); });
    return release;
}

// The pausing talker ("PAUSER") was recorded as two recordings, each holding one talk whole.
void expectTwoWholeTalks(HostileFixture& t, const std::string& groupId, int partFrames)
{
    const auto recordings = t.ended(groupId, "PAUSER");
    ASSERT_EQ(recordings.size(), 2u);
    for (const auto& event : recordings)
        EXPECT_EQ(HostileFixture::samples(event), static_cast<uint64_t>(partFrames) * 160u);
}

// Over 40 s of reads put off for want of buffers on twenty other groups, a reader round every frame,
// a quiet group's talker without an end signal talks 2 s, pauses 3 s and talks 2 s more with the
// same source: the other groups' unread sockets hold back none of the quiet group's silence. Two
// recordings, each ended within the inactivity limit and half a second of its last packet.
TEST(GroupHostileSenders, ReadsPutOffOnOtherGroupsLeaveAQuietGroupsPausesOnTime)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveBufferObjects", 1024}});
    t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
    std::vector<RecordingGroup*> held;
    for (int k = 0; k < 20; ++k)
        held.push_back(t.add("HELD" + std::to_string(k)));
    RecordingGroup* quiet = t.add("QUIET");
    const int64_t limitMs = t.engine->getPolicy().networking.rtpProfile.signalledInboundProcessorInactivityMs;
    constexpr int partFrames = 100;
    const std::vector<Bytes> talk = unendedTalk(0x7D000001u, "PAUSER", 2 * partFrames);
    ASSERT_EQ(talk.size(), 2u * partFrames);

    // The buffers run short and stay so: the held groups' sockets find no room, round after round;
    // the quiet group's datagram gets the odd buffer given back meanwhile.
    std::vector<RefPtr<ReferencedBuffer>> taken;
    const Bytes filler(32, 0);
    while (t.engine->reserveInboundPacketBuffers(1) > 0)
        taken.push_back(RefPtr<ReferencedBuffer>::adopt(t.engine->allocatePacketBuffer(filler.data(), filler.size())));
    const int64_t heldSince = t.clockMs.load();
    std::vector<int64_t> endedAtMs;
    const auto round = [&](const Bytes* datagram) {
        t.advance(framePeriodMs);
        for (RecordingGroup* group : held) {
            EXPECT_EQ(0u, group->onPacketReceiverRoom(0, 1));
            group->onPacketReceiverReadsHeld(0, t.clockMs.load() - heldSince);
        }
        if (datagram != nullptr) {
            quiet->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(datagram->data(), datagram->size()));
            quiet->onPacketReceiverRoundEnd();
        }
        t.drain();
        if (t.ended("QUIET", "PAUSER").size() > endedAtMs.size())
            endedAtMs.push_back(t.clockMs.load());
    };
    int64_t lastPacketMs[2] = {0, 0};
    for (int part = 0; part < 2; ++part) {
        for (int i = 0; i < partFrames; ++i) {
            round(&talk[static_cast<size_t>(part * partFrames + i)]);
            lastPacketMs[part] = t.clockMs.load();
        }
        for (int i = 0; i < 3000 / framePeriodMs; ++i)
            round(nullptr);
    }
    while (t.clockMs.load() - heldSince < 40000)
        round(nullptr);

    const auto recordings = t.ended("QUIET", "PAUSER");
    ASSERT_EQ(recordings.size(), 2u);
    ASSERT_EQ(endedAtMs.size(), 2u);
    for (int part = 0; part < 2; ++part) {
        EXPECT_EQ(HostileFixture::samples(recordings[static_cast<size_t>(part)]), partFrames * 160u);
        EXPECT_LE(endedAtMs[static_cast<size_t>(part)] - lastPacketMs[part], limitMs + 500) << part;
    }
}

// A talker without an end signal talks, pauses past its inactivity time and talks again while
// "engineMainQ" is held up, so that the queue gets to both talks together, with no expiry check
// between them: the pause is judged by when the packets arrived, and each talk is its own recording.
TEST(GroupHostileSenders, APauseTheQueueGetsToOnlyAfterTheNextTalkStillEndsTheFirst)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("PAUSED");
    constexpr int partFrames = 50;
    const std::vector<Bytes> talk = unendedTalk(0x7D100001u, "PAUSER", 2 * partFrames);
    const auto read = [&](const Bytes& datagram) { readInRound(t, g, datagram); };
    std::promise<void> release = holdMainQueue(t);
    for (int i = 0; i < partFrames; ++i) {
        t.clockMs += framePeriodMs;
        read(talk[static_cast<size_t>(i)]);
    }
    t.clockMs += 3000;
    for (int i = partFrames; i < 2 * partFrames; ++i) {
        t.clockMs += framePeriodMs;
        read(talk[static_cast<size_t>(i)]);
    }
    release.set_value();
    t.drain();
    t.advance(5000);
    expectTwoWholeTalks(t, "PAUSED", partFrames);
}

// Talks "engineMainQ" gets to only seconds after they are over: their recordings say when they
// began and ended by when their datagrams arrived, not when they were handled. One with an end
// signal ends when its end came, one without its inactivity time after its last packet.
TEST(GroupHostileSenders, RecordingsHandledLateSayWhenTheirTalksBeganAndEnded)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("LATE");
    constexpr int frames = 100;
    const int64_t limitMs = t.engine->getPolicy().networking.rtpProfile.signalledInboundProcessorInactivityMs;
    struct Talk {
        const char* alias;
        std::vector<Bytes> datagrams;
        int64_t beganMs = 0;
        int64_t endMs = 0; // its end's arrival, or its last packet's plus the inactivity time
    };
    Talk talks[] = {{"ENDED", Talker::datagrams(transmission(0x7D200001u, "ENDED", frames, 500))},
                    {"UNENDED", unendedTalk(0x7D200002u, "UNENDED", frames)}};
    const auto read = [&](const Bytes& datagram) { readInRound(t, g, datagram); };
    std::promise<void> release = holdMainQueue(t);
    for (size_t i = 0; i < std::max(talks[0].datagrams.size(), talks[1].datagrams.size()); ++i) {
        t.clockMs += framePeriodMs;
        for (Talk& talk : talks) {
            if (i >= talk.datagrams.size())
                continue;
            read(talk.datagrams[i]);
            if (i == 0)
                talk.beganMs = t.clockMs.load();
            if (i == frames)
                talk.endMs = t.clockMs.load(); // the first end signal
            if (i + 1 == frames && talk.datagrams.size() == frames)
                talk.endMs = t.clockMs.load() + limitMs;
        }
    }
    t.clockMs += 6000;
    release.set_value();
    t.drain();
    t.advance(limitMs + 1000);
    for (const Talk& talk : talks) {
        SCOPED_TRACE(talk.alias);
        const auto recordings = t.ended("LATE", talk.alias);
        ASSERT_EQ(recordings.size(), 1u);
        EXPECT_EQ(HostileFixture::samples(recordings[0]), frames * 160u);
        const int64_t span = recordings[0]["ended"].get<int64_t>() - recordings[0]["started"].get<int64_t>();
        EXPECT_EQ(span, talk.endMs - talk.beganMs);
    }
}

// A relay link as a group sees it: what the link's reader took waits in its backlog until the
// group has handled it.
class BackloggedRelayLink : public IRelayLink {
public:
    bool isSameCluster(const ConfigurationObjects::QuaystoneCluster&) const override { return true; }
    void start() override {}
    void stop() override {}
    void networkConnected(bool) override {}
    void performHouseKeeping() override {}
    void sendRoundtripRequest() override {}
    bool isOutboundQueueEmpty() const override { return true; }
    std::string serverAddressText() const override { return "relay:7443"; }
    uint16_t registerStream(IStreamNotifications*, const std::string&, const std::string&, const std::string&, int32_t,
                            const std::string&, int32_t, bool, uint32_t) override
    {
        return 1;
    }
    void unregisterStream(uint16_t) override {}
    void sendStreamBlob(uint16_t, ReferencedBuffer*, bool) override {}
    int64_t heardUpTo(int64_t upTo) const override { return std::min(arrivals.caughtUpTo(upTo), readThroughMs.load()); }

    ReceiveBacklog arrivals;
    // While its reader leaves the connection unread: when it last found it empty.
    std::atomic<int64_t> readThroughMs{INT64_MAX};
};

// Talks over a relay link whose queue is held 4 s and 12 s while the link's reader goes on reading
// (with the talker header, and without it, whose inactivity limit is shorter): what waits in the
// link's queue is no silence. Every talk is one recording with every frame.
TEST(GroupHostileSenders, ALinksHeldQueueSplitsNoTalk)
{
    for (const int64_t holdMs : {4000, 12000}) {
        for (const bool header : {true, false}) {
            SCOPED_TRACE(std::to_string(holdMs) + (header ? " ms, talker header" : " ms, no talker header"));
            TemporaryDirectory dir;
            BackloggedRelayLink link;
            HostileFixture t(dir);
            t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
            constexpr int talks = 8;
            const int frames = static_cast<int>(holdMs / framePeriodMs) + 100;
            std::vector<RecordingGroup*> groups;
            std::vector<std::vector<Bytes>> talkers;
            for (int k = 0; k < talks; ++k) {
                groups.push_back(t.add("RELAYED" + std::to_string(k)));
                t.onMain([&] { groups.back()->addLeaf(&link, "RELAYED" + std::to_string(k)); });
                Talker::Transmission talk =
                    transmission(0x7E000000u + static_cast<uint32_t>(k), "TALKER", frames, static_cast<uint16_t>(k));
                if (!header) {
                    talk.initialHeaders = 0;
                    talk.headerInterval = 0;
                    talk.trailers = 0;
                }
                talkers.push_back(Talker::datagrams(talk));
            }
            // The link's queue: each message read, with its place in the link's backlog.
            struct Read {
                size_t talk;
                size_t index;
                ReceiveBacklog::Waiting waiting;
            };
            std::deque<Read> linkQueue;
            const auto readFrame = [&](size_t index) {
                for (size_t k = 0; k < talkers.size(); ++k) {
                    if (index < talkers[k].size())
                        linkQueue.push_back({k, index, ReceiveBacklog::Waiting(link.arrivals, t.clockMs.load())});
                }
            };
            const auto handOn = [&] {
                while (!linkQueue.empty()) {
                    Read read = std::move(linkQueue.front());
                    linkQueue.pop_front();
                    const Bytes& datagram = talkers[read.talk][read.index];
                    groups[read.talk]->allocateArrivedStreamBuffer(&link, 1, datagram.data(), datagram.size(),
                                                                   read.waiting, nullptr);
                }
            };
            const size_t longest = talkers[0].size();
            const size_t heldFrom = 50;
            const size_t heldFrames = static_cast<size_t>(holdMs / framePeriodMs);
            for (size_t index = 0; index < longest; ++index) {
                readFrame(index);
                if (index < heldFrom || index >= heldFrom + heldFrames)
                    handOn();
                t.advance(framePeriodMs);
            }
            handOn();
            t.advance(5000);
            // A talk without the header has no alias; a recording keeps its last 10 s.
            const std::string alias = header ? "TALKER" : "";
            const int kept = std::min<int>(frames, 10000 / framePeriodMs);
            for (int k = 0; k < talks; ++k) {
                const std::string id = "RELAYED" + std::to_string(k);
                EXPECT_EQ(t.ended(id, alias).size(), 1u) << id;
                EXPECT_TRUE(recordedWhole(t, id, alias, kept)) << id;
            }
        }
    }
}

// A link's reader held, its connection left unread for want of buffers, while talks go on: once it
// reads again it reads the held frames all at once (their reading late, their earliest arrival the
// hold's start), and while the first of them is handled the rest wait behind it in the link's
// queue. What waits arrived before that first one's reading: no talk is silent on its account, and
// every talk is one recording with every frame.
TEST(GroupHostileSenders, WhatWaitsBehindTheFirstDatagramReadAfterALinksHoldIsNoSilence)
{
    for (const int64_t holdMs : {4000, 8000}) {
        SCOPED_TRACE(std::to_string(holdMs) + " ms held unread");
        TemporaryDirectory dir;
        BackloggedRelayLink link;
        HostileFixture t(dir);
        t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
        constexpr int talks = 4;
        const int frames = static_cast<int>(holdMs / framePeriodMs) + 100;
        std::vector<RecordingGroup*> groups;
        std::vector<std::vector<Bytes>> talkers;
        for (int k = 0; k < talks; ++k) {
            groups.push_back(t.add("HELD" + std::to_string(k)));
            t.onMain([&] { groups.back()->addLeaf(&link, "HELD" + std::to_string(k)); });
            talkers.push_back(Talker::datagrams(
                transmission(0x7D000000u + static_cast<uint32_t>(k), "TALKER", frames, static_cast<uint16_t>(k))));
        }
        struct Read {
            size_t talk;
            size_t index;
            ReceiveBacklog::Waiting waiting;
        };
        std::deque<Read> linkQueue;
        const auto handOn = [&](size_t count) {
            for (; count > 0 && !linkQueue.empty(); --count) {
                Read read = std::move(linkQueue.front());
                linkQueue.pop_front();
                const Bytes& datagram = talkers[read.talk][read.index];
                groups[read.talk]->allocateArrivedStreamBuffer(&link, 1, datagram.data(), datagram.size(), read.waiting,
                                                               nullptr);
            }
        };
        const size_t longest = talkers[0].size();
        const size_t heldFrom = 50;
        const size_t heldUntil = heldFrom + static_cast<size_t>(holdMs / framePeriodMs);
        int64_t emptySince = 0; // when the reader last found the connection empty
        for (size_t index = 0; index < longest; ++index) {
            if (index == heldFrom)
                link.readThroughMs = emptySince; // the connection left unread from here
            if (index < heldFrom || index >= heldUntil) {
                // Read from heldFrom on (the held ones first), each no earlier than the hold began.
                const size_t from = index == heldUntil ? heldFrom : index;
                for (size_t i = from; i <= index; ++i) {
                    for (size_t k = 0; k < talkers.size(); ++k) {
                        if (i < talkers[k].size())
                            linkQueue.push_back(
                                {k, i, ReceiveBacklog::Waiting(link.arrivals, t.clockMs.load(), emptySince)});
                    }
                }
                if (index == heldUntil) {
                    // Read empty, the reader waits again; the first handled, the rest wait behind
                    // it while silence is judged.
                    link.readThroughMs = INT64_MAX;
                    handOn(1);
                    t.advance(2 * expiryCheckMs);
                }
                handOn(linkQueue.size());
                emptySince = t.clockMs.load();
            }
            t.advance(framePeriodMs);
        }
        t.advance(5000);
        const int kept = std::min<int>(frames, 10000 / framePeriodMs);
        for (int k = 0; k < talks; ++k) {
            const std::string id = "HELD" + std::to_string(k);
            EXPECT_EQ(t.ended(id, "TALKER").size(), 1u) << id;
            EXPECT_TRUE(recordedWhole(t, id, "TALKER", kept)) << id;
        }
    }
}

// Every slot of a group held by talkers who go on talking while "engineMainQ" runs almost two
// seconds behind, and a new source early in that backlog: the talkers' packets still wait behind
// it, so none of them is idle and none is evicted for the newcomer. Each talk is one recording.
TEST(GroupHostileSenders, AtTheCapTalkersWhosePacketsWaitBehindABacklogAreNotEvicted)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveBufferObjects", 65536}});
    RecordingGroup* g = t.add("CAP");
    constexpr int frames = 120;
    std::vector<std::vector<Bytes>> talkers;
    for (uint32_t k = 0; k < Group::maxLiveInboundProcessors; ++k) {
        talkers.push_back(
            Talker::datagrams(transmission(0x7F000000u + k, "HOLDER", frames, static_cast<uint16_t>(3 * k))));
        ASSERT_EQ(t.receive(g, talkers.back()[0]), Group::rxOnProbation);
        ASSERT_EQ(t.receive(g, talkers.back()[1]), Group::rxProcessed);
    }
    const std::vector<Bytes> late = Talker::datagrams(transmission(0x7F7F0000u, "LATE", 3, 9000));
    const auto round = [&](size_t index) {
        for (const std::vector<Bytes>& talk : talkers) {
            if (index < talk.size())
                g->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(talk[index].data(), talk[index].size()));
        }
        if (index >= 10 && index < 10 + late.size()) {
            const Bytes& datagram = late[index - 10];
            g->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(datagram.data(), datagram.size()));
        }
        g->onPacketReceiverRoundEnd();
    };
    size_t index = 2;
    for (; index < 8; ++index) {
        t.advance(framePeriodMs);
        round(index);
        t.drain();
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.engine->getMainQueue()->submit("busy", [released] { released.wait(); });
    for (; index < 100; ++index) {
        t.clockMs += framePeriodMs;
        round(index);
    }
    release.set_value();
    t.drain();
    for (; index < talkers[0].size(); ++index) {
        t.advance(framePeriodMs);
        round(index);
    }
    t.advance(3000);
    const auto recordings = t.ended("CAP", "HOLDER");
    EXPECT_EQ(recordings.size(), talkers.size());
    for (const auto& event : recordings)
        EXPECT_EQ(HostileFixture::samples(event), frames * 160u);
}

// Group "POLLED" on the real network (loopback), receiving and recording on address:port, joined and
// connected.
bool joinPolledGroup(HostileFixture& t, const char* address, int port, int maxAudioTimeMs = 10000)
{
    const nlohmann::json config = {{"id", "POLLED"},
                                   {"type", 1},
                                   {"interfaceName", "lo"},
                                   {"rx", {{"address", address}, {"port", port}}},
                                   {"tx", {{"address", address}, {"port", port}}},
                                   {"audio", {{"enabled", false}}},
                                   {"txAudio", {{"enabled", false}}},
                                   {"timeline", {{"enabled", true}, {"maxAudioTimeMs", maxAudioTimeMs}}}};
    t.engine->createGroup(config.dump().c_str());
    t.engine->joinGroup("POLLED");
    return eventually([&] {
        for (const std::string& line : t.subscriber.events())
            if (line.rfind("onGroupConnected|POLLED|", 0) == 0)
                return true;
        return false;
    });
}

// The joined group "POLLED" (on the test's clock when one is given), and how many datagrams its
// tasks took so far.
struct PolledGroup {
    explicit PolledGroup(HostileFixture& fixture, IClock* clock = nullptr) : t(fixture)
    {
        t.onMain([&] {
            group = t.engine->getGroup("POLLED");
            if (group != nullptr && clock != nullptr)
                group->setClockForTesting(clock);
        });
    }
    uint64_t processed()
    {
        uint64_t packets = 0;
        t.onMain([&] { packets = group->getRxTraffic().packets; });
        return packets;
    }
    HostileFixture& t;
    Group* group = nullptr;
};

// The receive pollers tell how far they read on the test's clock too, while this lives.
struct PollersReadOnClock {
    explicit PollersReadOnClock(IClock* clock) { ReceivePoller::setReadClockForTesting(clock); }
    ~PollersReadOnClock() { ReceivePoller::setReadClockForTesting(nullptr); }
};

// A joined group's receive poller gets no CPU while a steady talker's frames fill its socket: held up
// 4 s before its next round, or, waiting for the network, woken by a frame and stopped for 3 s
// before it runs (where it has read nothing of what woke it and published nothing of it), the expiry
// checks coming round meanwhile. What waits unread behind the poller is no silence, however far the
// clock moved: the talk is one recording, every frame in it.
TEST(GroupHostileSenders, AReceivePollerHeldUpSplitsNoTalk)
{
    struct Case {
        const char* what;
        bool atWake; // stopped when a frame wakes it, not woken to stop
        int64_t heldMs;
    };
    const Case cases[] = {{"held before its next round", false, 4000}, {"woken by a frame, without CPU", true, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedNetwork::run([&c] {
            TemporaryDirectory dir;
            HostileFixture t(dir);
            t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
            const PollersReadOnClock readClock(&t.clockMs);
            ASSERT_TRUE(joinPolledGroup(t, "239.7.7.7", 7000));
            PolledGroup polled(t, &t.clockMs);
            Group* const g = polled.group;
            ASSERT_NE(g, nullptr);
            const auto processed = [&] { return polled.processed(); };
            const auto checkWhenDue = [&] {
                if (t.clockMs.load() % expiryCheckMs == 0)
                    t.onMain([&] { g->checkForExpiredInboundsTask(); });
            };

            ScopedSocket sender(AF_INET, SOCK_DGRAM);
            ASSERT_TRUE(sendMulticastVia(sender.fd, "127.0.0.1"));
            const sockaddr_in to = ipv4Endpoint("239.7.7.7", 7000);
            constexpr int frames = 300;
            const std::vector<Bytes> talk = Talker::datagrams(transmission(0x7E7E0001u, "TALKER", frames, 40));
            const auto send = [&](const Bytes& datagram) {
                ASSERT_GT(sendto(sender.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof(to)),
                          0);
            };
            ReceivePollerPool& pollers = ReceivePollerPool::instance();
            constexpr size_t heldFrom = 50;
            const size_t heldUntil = heldFrom + static_cast<size_t>(c.heldMs / framePeriodMs);
            for (size_t index = 0; index < talk.size(); ++index) {
                if (index == heldFrom && c.atWake)
                    pollers.holdAllAtNextWakeForTesting();
                else if (index == heldFrom)
                    pollers.holdAllForTesting(true);
                send(talk[index]);
                if (index == heldFrom && c.atWake)
                    ASSERT_TRUE(eventually([&] { return pollers.allHeldForTesting(); }));
                t.clockMs += framePeriodMs;
                if (index >= heldFrom && index < heldUntil) {
                    checkWhenDue();
                    continue;
                }
                if (index == heldUntil)
                    pollers.holdAllForTesting(false);
                // The frame read and handled before the next one: the reader is never behind otherwise.
                ASSERT_TRUE(eventually([&] { return processed() >= index + 1; })) << index;
                checkWhenDue();
            }
            for (int i = 0; i < 5000 / expiryCheckMs; ++i) {
                t.clockMs += expiryCheckMs;
                t.onMain([&] { g->checkForExpiredInboundsTask(); });
            }
            EXPECT_EQ(t.ended("POLLED", "TALKER").size(), 1u);
            EXPECT_TRUE(recordedWhole(t, "POLLED", "TALKER", frames));
        });
    }
}

// A joined group's receive poller held up while a talker without an end signal talks, pauses past
// its inactivity time and talks again, all of it waiting in the socket: read together, the two talks
// are still told apart by when the kernel received them. Two recordings, every frame in each. Real
// time throughout: the kernel's receive times are on it, and the sender's own send times judge any
// other split (a sender left without CPU as long as the inactivity time pauses too).
TEST(GroupHostileSenders, APauseThatLayInAHeldPollersSocketStillEndsTheTalk)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        HostileFixture t(dir);
        ASSERT_TRUE(joinPolledGroup(t, "239.7.7.8", 7002));
        const int64_t limitMs = t.engine->getPolicy().networking.rtpProfile.signalledInboundProcessorInactivityMs;
        constexpr int partFrames = 50;
        const Talker::Transmission pauser = unendedTransmission(0x7E7E0002u, "PAUSER", 2 * partFrames);
        const std::vector<Bytes> talk = Talker::datagrams(pauser);
        ScopedSocket sender(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(sender.fd, "127.0.0.1"));
        const sockaddr_in to = ipv4Endpoint("239.7.7.8", 7002);
        Talker::SendTimes times(talk.size());
        const auto send = [&](const Bytes& datagram) {
            ASSERT_GT(sendto(sender.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof(to)),
                      0);
            times.sent();
        };
        ReceivePollerPool::instance().holdAllForTesting(true);
        for (int i = 0; i < partFrames; ++i)
            send(talk[static_cast<size_t>(i)]);
        std::this_thread::sleep_for(std::chrono::milliseconds(limitMs + 1000));
        for (int i = partFrames; i < 2 * partFrames; ++i)
            send(talk[static_cast<size_t>(i)]);
        ReceivePollerPool::instance().holdAllForTesting(false);
        // The second talk ends by its silence, which the fixture's engine checks only when asked.
        EXPECT_TRUE(eventually([&] {
            t.onMain([&] { t.engine->getGroup("POLLED")->checkForExpiredInboundsTask(); });
            return t.ended("POLLED", "PAUSER").size() >= 2 && recordedWhole(t, "POLLED", "PAUSER", 2 * partFrames);
        }));
        // Split where the pause lay, and anywhere else only where the sender itself paused as long.
        const Talker::SplitVerdict verdict =
            Talker::judgeSplits(Talker::SentAudio(pauser, times), keptOf(t, "POLLED", "PAUSER"), limitMs);
        EXPECT_TRUE(verdict.accepted) << verdict.explanation;
        EXPECT_NE(verdict.splitsBefore.end(),
                  std::find(verdict.splitsBefore.begin(), verdict.splitsBefore.end(), size_t(partFrames)))
            << verdict.explanation;
    });
}

// The wall clock set while a talker's frame lies in a joined group's socket: the kernel stamped the
// frame on the old time, the reader reads on the new one, and the difference is the step, not a wait.
// Forward or back, the talk is one recording, every frame in it, and no frame is taken for older than
// what was read before it. Real time throughout: the kernel's receive times are on it.
TEST(GroupHostileSenders, AWallClockSetWhileAFrameWaitsSplitsNoTalk)
{
    IsolatedNetwork::run([] {
        struct StepReset {
            ~StepReset() { UdpSocketConnection::setWallClockStepForTesting(0, 0); }
        } stepReset;
        const int64_t steps[] = {3000, 30000, -3000};
        uint32_t ssrc = 0x7E7E0020u;
        for (const int64_t stepMs : steps) {
            SCOPED_TRACE(stepMs);
            UdpSocketConnection::setWallClockStepForTesting(0, 0);
            TemporaryDirectory dir;
            HostileFixture t(dir);
            ASSERT_TRUE(joinPolledGroup(t, "239.7.7.9", 7004));
            PolledGroup polled(t);
            ASSERT_NE(polled.group, nullptr);
            const auto processed = [&] { return polled.processed(); };
            ScopedSocket sender(AF_INET, SOCK_DGRAM);
            ASSERT_TRUE(sendMulticastVia(sender.fd, "127.0.0.1"));
            const sockaddr_in to = ipv4Endpoint("239.7.7.9", 7004);
            constexpr int frames = 60;
            const Talker::Transmission stepped = transmission(++ssrc, "STEPPED", frames, 40);
            const std::vector<Bytes> talk = Talker::datagrams(stepped);
            constexpr size_t steppedFrame = 30;
            // Each frame waits for the one before to be handled, which a loaded machine may stretch
            // past the inactivity time: the sender's own pause, told by its send times.
            Talker::SendTimes times(talk.size());
            for (size_t index = 0; index < talk.size(); ++index) {
                if (index == steppedFrame)
                    ReceivePollerPool::instance().holdAllForTesting(true);
                ASSERT_GT(sendto(sender.fd, talk[index].data(), talk[index].size(), 0,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                          0);
                times.sent();
                if (index == steppedFrame) {
                    // Stamped on loop-back as it was sent: the clock moves after the stamp, before the read.
                    timespec now{};
                    clock_gettime(CLOCK_REALTIME, &now);
                    UdpSocketConnection::setWallClockStepForTesting(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec,
                                                                    stepMs * 1000000);
                    ReceivePollerPool::instance().holdAllForTesting(false);
                }
                ASSERT_TRUE(eventually([&] { return processed() >= index + 1; })) << index;
            }
            ASSERT_TRUE(eventually([&] { return recordedWhole(t, "POLLED", "STEPPED", frames); }));
            // One recording, or split only where the sender itself paused for the inactivity time.
            const Talker::SplitVerdict verdict =
                Talker::judgeSplits(Talker::SentAudio(stepped, times), keptOf(t, "POLLED", "STEPPED"),
                                    t.engine->getPolicy().networking.rtpProfile.signalledInboundProcessorInactivityMs);
            EXPECT_TRUE(verdict.accepted) << verdict.explanation;
        }
    });
}

// The inodes of the UDP sockets bound to the port: a rejoin's fresh socket is a new one.
std::set<std::string> socketsOnPort(int port)
{
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        if (f.size() >= 10 && f[1].size() > 5 && std::stoi(f[1].substr(f[1].size() - 4), nullptr, 16) == port)
            inodes.insert(f[9]);
    }
    return inodes;
}

// Groups whose memberships are renewed again and again (as a test program may have them, whatever
// comes), between talks and during them: a talker without a talker header whose every talk begins
// alike (one source, sequence 1, time stamp 0, the same frames) is recorded once a talk, whole; and a
// raw group's host is given every datagram, one sent twenty times over included.
TEST(GroupHostileSenders, TalksAndRawDatagramsLikeEarlierOnesAreAllTakenAcrossRejoins)
{
    IsolatedNetwork::run([] {
        struct RejoinPeriod {
            RejoinPeriod() { UdpSocketConnection::setRejoinPeriodForTesting(50); }
            ~RejoinPeriod() { UdpSocketConnection::setRejoinPeriodForTesting(0); }
        } rejoinPeriod;
        TemporaryDirectory dir;
        HostileFixture t(dir);
        t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
        const PollersReadOnClock readClock(&t.clockMs);
        ASSERT_TRUE(joinPolledGroup(t, "239.7.7.12", 7006));
        const nlohmann::json raw = {{"id", "RAW"},
                                    {"type", 3},
                                    {"interfaceName", "lo"},
                                    {"rx", {{"address", "239.7.7.13"}, {"port", 7008}}},
                                    {"tx", {{"address", "239.7.7.13"}, {"port", 7008}}}};
        t.engine->createGroup(raw.dump().c_str());
        t.engine->joinGroup("RAW");
        ASSERT_TRUE(eventually([&] {
            for (const std::string& line : t.subscriber.events())
                if (line.rfind("onGroupConnected|RAW|", 0) == 0)
                    return true;
            return false;
        }));
        PolledGroup polled(t, &t.clockMs);
        Group* const g = polled.group;
        ASSERT_NE(g, nullptr);
        const auto processed = [&] { return polled.processed(); };
        const auto rawGiven = [&] {
            t.drain();
            size_t n = 0;
            for (const std::string& line : t.subscriber.events())
                n += line.rfind("onGroupRawReceived|RAW|", 0) == 0 ? 1 : 0;
            return n;
        };

        constexpr int frames = 25;
        Talker::Transmission alike = transmission(0x7E7E0040u, "", frames, 1);
        alike.firstTimestamp = 0;
        alike.initialHeaders = 0;
        alike.headerInterval = 0;
        alike.trailers = 0;
        const std::vector<Bytes> talk = Talker::datagrams(alike);
        std::vector<Bytes> rawDatagrams(20, Bytes{1, 2, 3, 4});
        for (uint8_t i = 0; i < 20; ++i)
            rawDatagrams.push_back(Bytes{9, i});

        ScopedSocket sender(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(sender.fd, "127.0.0.1"));
        const sockaddr_in toTalk = ipv4Endpoint("239.7.7.12", 7006);
        const sockaddr_in toRaw = ipv4Endpoint("239.7.7.13", 7008);
        const auto send = [&](const Bytes& datagram, const sockaddr_in& to) {
            ASSERT_GT(sendto(sender.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof(to)),
                      0);
        };
        constexpr int talks = 3;
        for (int round = 0; round < talks; ++round) {
            SCOPED_TRACE(round);
            // Both memberships renewed since the last talk.
            const std::set<std::string> talkSockets = socketsOnPort(7006);
            const std::set<std::string> rawSockets = socketsOnPort(7008);
            const auto renewed = [](const std::set<std::string>& before, const std::set<std::string>& now) {
                return std::any_of(now.begin(), now.end(), [&](const std::string& s) { return before.count(s) == 0; });
            };
            ASSERT_TRUE(eventually(
                [&] { return renewed(talkSockets, socketsOnPort(7006)) && renewed(rawSockets, socketsOnPort(7008)); }));
            const uint64_t packetsBefore = processed();
            for (size_t i = 0; i < talk.size() || i < rawDatagrams.size(); ++i) {
                if (i < talk.size())
                    send(talk[i], toTalk);
                if (i < rawDatagrams.size())
                    send(rawDatagrams[i], toRaw);
            }
            EXPECT_TRUE(eventually([&] { return processed() >= packetsBefore + talk.size(); }))
                << processed() - packetsBefore << " of " << talk.size();
            EXPECT_TRUE(eventually([&] { return rawGiven() >= (round + 1) * rawDatagrams.size(); }))
                << rawGiven() << " of " << (round + 1) * rawDatagrams.size();
            // The talk ends by its silence.
            for (int i = 0; i < 5000 / expiryCheckMs; ++i) {
                t.clockMs += expiryCheckMs;
                t.onMain([&] { g->checkForExpiredInboundsTask(); });
            }
        }
        const auto recordings = t.ended("POLLED", "");
        ASSERT_EQ(recordings.size(), static_cast<size_t>(talks));
        for (const auto& event : recordings)
            EXPECT_EQ(HostileFixture::samples(event), static_cast<uint64_t>(frames) * 160u);
        EXPECT_EQ(rawGiven(), talks * rawDatagrams.size());
    });
}

// A reader's round hands on a frame of one talk, is held up elsewhere (other sockets, no CPU), and
// then reads the first frames of another talk, which lay in their socket only a moment: that talk's
// recording begins when its first frame came, not that moment before the round's first read.
TEST(GroupHostileSenders, ARoundsLaterReadsAreStampedByTheirOwnReadTime)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RecordingGroup* g = t.add("BATCHED");
    // Kernel receive times count only for a group on the real clock.
    t.onMain([&] { g->setClockForTesting(&SystemClock::instance()); });
    const std::vector<Bytes> first = Talker::datagrams(transmission(0x7E7E0031u, "FIRST", 10, 100));
    const std::vector<Bytes> later = Talker::datagrams(transmission(0x7E7E0032u, "LATER", 10, 300));
    int64_t laterSentMs = 0;
    std::thread reader([&] {
        const auto read = [&](const Bytes& datagram, int64_t waitedMs) {
            g->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(datagram.data(), datagram.size()), waitedMs);
        };
        read(first[0], 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        laterSentMs = Utils::getEpochMs();
        for (const Bytes& datagram : later)
            read(datagram, 1);
        g->onPacketReceiverRoundEnd();
    });
    reader.join();
    ASSERT_TRUE(eventually([&] { return !t.ended("BATCHED", "LATER").empty(); }));
    const nlohmann::json recording = t.ended("BATCHED", "LATER").front();
    // The wait said 1 ms; the epoch and monotonic readings differ by a millisecond of rounding.
    EXPECT_GE(recording["started"].get<int64_t>(), laterSentMs - 3) << recording.dump();
}

// Two readers hand their rounds to "engineMainQ": one takes the tail of a quiet group's talk into
// its batch and then spends three seconds (past the inactivity limit) on the rest of its round,
// while the other reads a flooded group's datagrams later and hands them on at once. Batches the
// second read later having run say nothing of the first one's, still waiting: the talker is not
// taken for silent, and its talk is one recording, every frame in it.
TEST(GroupHostileSenders, BatchesAnotherReaderReadLaterDoNotEndATalkWhoseTailWaitsInAnEarlierOne)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
    RecordingGroup* quiet = t.add("QUIET");
    RecordingGroup* flooded = t.add("FLOODED");
    constexpr int frames = 100;
    constexpr size_t tailFrom = 60;
    const std::vector<Bytes> talk = Talker::datagrams(transmission(0x7E7E0003u, "TALKER", frames, 80));
    const std::vector<Bytes> flood = Talker::datagrams(transmission(0x7E7E0004u, "FLOOD", 400, 900));
    ASSERT_LT(talk.size() - tailFrom, 64u); // the tail, end signals too, in one batch
    for (size_t index = 0; index < tailFrom; ++index) {
        readInRound(t, quiet, talk[index]);
        t.drain();
        t.advance(framePeriodMs);
    }
    std::promise<void> tailTaken;
    std::promise<void> roundOver;
    std::thread slowReader([&, over = roundOver.get_future()] {
        for (size_t index = tailFrom; index < talk.size(); ++index)
            quiet->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(talk[index].data(), talk[index].size()));
        tailTaken.set_value();
        over.wait();
        quiet->onPacketReceiverRoundEnd();
    });
    tailTaken.get_future().wait();
    constexpr int64_t roundMs = 3000;
    for (int64_t spent = 0; spent < roundMs; spent += framePeriodMs) {
        readInRound(t, flooded, flood[static_cast<size_t>(spent / framePeriodMs)]);
        t.drain();
        t.advance(framePeriodMs);
    }
    roundOver.set_value();
    slowReader.join();
    t.drain();
    t.advance(5000);
    EXPECT_EQ(t.ended("QUIET", "TALKER").size(), 1u);
    EXPECT_TRUE(recordedWhole(t, "QUIET", "TALKER", frames));
}

// A stop while a talker's frames wait behind "engineMainQ": what was taken in before the stop is
// recorded whole, and from the moment the stop began a reader's datagram is dropped where it is read,
// not queued behind the stop for a group about to go (thousands of talking groups kept the stop
// chasing a backlog the network refilled).
TEST(GroupHostileSenders, AStopRecordsWhatWasTakenInAndTakesInNothingMore)
{
    TemporaryDirectory dir;
    HostileFixture t(dir);
    RefPtr<Group> group(t.add("STOPPING"));
    constexpr int frames = 100;
    const std::vector<Bytes> talker = Talker::datagrams(transmission(0x7D000001u, "TALKER", frames, 1));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.engine->getMainQueue()->submit("busy", [released] { released.wait(); });
    for (const Bytes& datagram : talker) {
        t.clockMs += framePeriodMs;
        group->onPacketReceivedInRound(0, t.engine->allocatePacketBuffer(datagram.data(), datagram.size()));
        group->onPacketReceiverRoundEnd();
    }
    // The stop begins while the talker's frames wait behind the held task (whenever its own tasks
    // reach the queue, they come after those frames).
    std::future<void> stopped = std::async(std::launch::async, [&] { t.engine->stop(); });
    release.set_value();
    stopped.get();
    EXPECT_EQ(t.ended("STOPPING", "TALKER").size(), 1u);
    EXPECT_TRUE(recordedWhole(t, "STOPPING", "TALKER", frames));

    const Bytes& late = talker.back();
    RefPtr<ReferencedBuffer> kept =
        RefPtr<ReferencedBuffer>::adopt(t.engine->allocatePacketBuffer(late.data(), late.size()));
    kept->addRef(); // the reader's, handed over
    group->onPacketReceivedInRound(0, kept.get());
    EXPECT_EQ(kept->count(), 1) << "a datagram read after the stop began was taken in";
    group->onPacketReceiverRoundEnd();
}

// Two-packet spoofs spread over thirty groups, ten a second each (so that every group holds only a
// few), for three seconds: the process still holds no more live sources than its limit (a stopped
// one counted as the limit counts it) and makes no more than its rate a second. A quiet group's talkers are recorded
// whole (the refused spoofs hold only their own groups' shares of the datagrams the process keeps for first packets),
// and a talker on a flooded group loses at most its first 100 ms.
// Three-packet spoofs on one group, 250 a second, under orld's bounds: the group is found flooded
// only after the flood has begun recordings there; every one of them, those begun first included,
// is saved behind the quiet group's, whose talk is not.
TEST(GroupHostileSenders, RecordingsAFloodBeganBeforeItWasFoundAreSavedBehindTheQuietGroups)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning);
    RecordingGroup* flooded = t.add("FLOODED");
    RecordingGroup* quiet = t.add("QUIET");
    std::vector<RefPtr<TimelineEvent>> floodedEvents;
    std::vector<RefPtr<TimelineEvent>> quietEvents;
    t.onMain([&] {
        flooded->kept = &floodedEvents;
        quiet->kept = &quietEvents;
    });
    SpoofFlood flood({flooded}, 3, 0x60000000);
    const std::vector<Bytes> talk = Talker::datagrams(transmission(0x7A1D0000, "QUIET", 30, 100));
    for (int frame = 0; frame < 60; ++frame) {
        t.onMain([&] {
            flood.tick(t, frame < 50 ? 5 : 0);
            if (frame >= 10 && frame < 10 + static_cast<int>(talk.size()))
                t.receiveNow(quiet, talk[static_cast<size_t>(frame - 10)]);
        });
        t.advance(framePeriodMs);
    }
    t.advance(5000);
    t.onMain([&] {
        flooded->kept = nullptr;
        quiet->kept = nullptr;
    });
    ASSERT_GE(floodedEvents.size(), 10u);
    size_t ahead = 0;
    for (const RefPtr<TimelineEvent>& event : floodedEvents)
        ahead += event->savedBehindFloods() ? 0 : 1;
    EXPECT_EQ(ahead, 0u) << "of " << floodedEvents.size() << " recordings the flood began";
    ASSERT_EQ(quietEvents.size(), 1u);
    EXPECT_FALSE(quietEvents[0]->savedBehindFloods());
}

TEST(GroupHostileSenders, ASpoofFloodOverManyGroupsStaysWithinTheProcessBounds)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 128}});
    std::vector<RecordingGroup*> flooded;
    for (int g = 0; g < 30; ++g)
        flooded.push_back(t.add("F" + std::to_string(g)));
    RecordingGroup* quiet = t.add("QUIET");
    constexpr int frames = 150;
    constexpr int spoofsPerFrame = 6; // 300 a second, ten a second a group
    constexpr int talkerFrames = 30;
    const std::vector<Bytes> quietTalks[] = {Talker::datagrams(transmission(0x7A1D0000, "QUIET", talkerFrames, 100)),
                                             Talker::datagrams(transmission(0x7A1D0001, "QUIET", talkerFrames, 2000))};
    const int quietStarts[] = {30, 100};
    const std::vector<Bytes> floodedTalk = Talker::datagrams(transmission(0x7A1D0002, "FLOODED", talkerFrames, 300));
    constexpr int floodedStart = 60;
    const int64_t liveBefore = InboundRtpProcessor::liveCount();
    const uint64_t allowedBefore = Engine::rtpProcessorsAllowed.load();
    TwoPacketSpoofs spoofs;
    int64_t maxLive = 0;
    for (int frame = 0; frame < frames; ++frame) {
        t.onMain([&] {
            spoofs.send(t, flooded, spoofsPerFrame);
            for (size_t k = 0; k < 2; ++k) {
                const int index = frame - quietStarts[k];
                if (index >= 0 && index < static_cast<int>(quietTalks[k].size()))
                    t.receiveNow(quiet, quietTalks[k][static_cast<size_t>(index)]);
            }
            const int index = frame - floodedStart;
            if (index >= 0 && index < static_cast<int>(floodedTalk.size()))
                t.receiveNow(flooded[0], floodedTalk[static_cast<size_t>(index)]);
            maxLive = std::max<int64_t>(maxLive, countedLive(t, InboundRtpProcessor::liveCount() - liveBefore));
        });
        t.advance(framePeriodMs);
    }
    EXPECT_LE(maxLive, 128 * InboundAdmission::stoppedPerTalking);
    // Three seconds: at most three seconds of the rate (the pool and each group's own window).
    const uint64_t made = Engine::rtpProcessorsAllowed.load() - allowedBefore;
    EXPECT_LE(made, 3 * t.engine->getInboundAdmission().getRatePerSecond());
    const auto quietRecorded = t.ended("QUIET", "QUIET");
    ASSERT_EQ(quietRecorded.size(), 2u);
    for (const auto& event : quietRecorded)
        EXPECT_EQ(HostileFixture::samples(event), talkerFrames * 160u) << event.dump();
    const auto floodedRecorded = t.ended("F0", "FLOODED");
    ASSERT_EQ(floodedRecorded.size(), 1u);
    EXPECT_GE(HostileFixture::samples(floodedRecorded[0]), (talkerFrames - 5) * 160u) << floodedRecorded[0].dump();
}

// The process holds all the sources it may: twelve stopped ones of a quiet group's earlier talkers,
// the rest a flood's on another group. The flood's spoofs give up their group's stopped sources for
// new ones and ask again, a hundred times as often as the quiet group's next talker; that talker is
// still recorded whole.
TEST(GroupHostileSenders, AtTheLiveLimitAFloodRecyclingItsOwnSlotsLeavesAQuietGroupsTalkerWhole)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 24}});
    RecordingGroup* flooded = t.add("FLOODED");
    RecordingGroup* quiet = t.add("QUIET");
    constexpr int talkerFrames = 25;
    for (uint32_t k = 0; k < 12; ++k) {
        const auto earlier = Talker::datagrams(transmission(0x5E000000 + k, "EARLIER", 3, 100));
        t.onMain([&] {
            for (const Bytes& datagram : earlier)
                t.receiveNow(quiet, datagram);
        });
        t.advance(200);
    }
    t.advance(3000);
    ASSERT_EQ(t.ended("QUIET", "EARLIER").size(), 12u);
    const int64_t live = InboundRtpProcessor::liveCount();
    ASSERT_GE(live, 12);
    const auto talk = Talker::datagrams(transmission(0x7A1D0000, "TALKER", talkerFrames, 100));
    constexpr int talkerStart = 100; // two seconds into the flood: the limit is reached
    uint32_t nextSpoof = 0x60000000;
    int64_t maxLive = 0;
    for (int frame = 0; frame < talkerStart + talkerFrames + 5; ++frame) {
        t.onMain([&] {
            for (int i = 0; i < 10; ++i) {
                Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", 2, 1);
                spoof.trailers = 0;
                for (const Bytes& datagram : Talker::datagrams(spoof))
                    t.receiveNow(flooded, datagram);
            }
            const int index = frame - talkerStart;
            if (index >= 0 && index < static_cast<int>(talk.size()))
                t.receiveNow(quiet, talk[static_cast<size_t>(index)]);
            maxLive = std::max<int64_t>(maxLive, countedLive(t, InboundRtpProcessor::liveCount()));
        });
        t.advance(framePeriodMs);
    }
    EXPECT_GT(maxLive, 23 * InboundAdmission::stoppedPerTalking) << "the flood reached the limit";
    EXPECT_LE(maxLive, 24 * InboundAdmission::stoppedPerTalking);
    const auto recorded = t.ended("QUIET", "TALKER");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(HostileFixture::samples(recorded[0]), talkerFrames * 160u) << recorded[0].dump();
}

// Far more groups than the process makes new sources a second, each with a talker beginning in the
// same tick (as every group of a busy recorder may after a quiet spell): each talker is refused once
// and let in with its next packet, from its group's own window, and every one is recorded whole.
TEST(GroupHostileSenders, TalkersOfManyGroupsBeginningTogetherPastTheRateAreAllRecordedWhole)
{
    TemporaryDirectory dir;
    // 1,024 live sources: 16 new ones a second for the process.
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 1024}});
    constexpr int groups = 200;
    constexpr int frames = 25;
    std::vector<RecordingGroup*> all;
    std::vector<std::vector<Bytes>> talkers;
    for (int k = 0; k < groups; ++k) {
        all.push_back(t.add("MANY" + std::to_string(k)));
        talkers.push_back(Talker::datagrams(
            transmission(0x7D000000u + static_cast<uint32_t>(k), "TALKER", frames, static_cast<uint16_t>(10 * k))));
    }
    talkInStep(t, all, talkers);
    t.advance(1000);
    int whole = 0;
    for (int k = 0; k < groups; ++k)
        whole += recordedWhole(t, "MANY" + std::to_string(k), "TALKER", frames) ? 1 : 0;
    EXPECT_EQ(whole, groups);
}

// Every group of a busy recorder talks three times in a row, each time on a new source (a new
// talker), under orld's default live limit: the sources of a round that ended still hold their
// slots when the next round begins. Every recording is whole.
TEST(GroupHostileSenders, ThousandsOfGroupsTalkingInRoundsUnderTheDefaultLimitAreAllRecordedWhole)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning);
    constexpr int groups = 5000;
    constexpr int rounds = 3;
    constexpr int frames = 8;
    std::vector<RecordingGroup*> all;
    for (int k = 0; k < groups; ++k)
        all.push_back(t.add("ROUND" + std::to_string(k)));
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::vector<Bytes>> talks;
        for (int k = 0; k < groups; ++k) {
            talks.push_back(Talker::datagrams(transmission(0x10000000u + static_cast<uint32_t>(round * groups + k),
                                                           ("R" + std::to_string(round)).c_str(), frames,
                                                           static_cast<uint16_t>(100 * round + k))));
        }
        talkInStep(t, all, talks);
    }
    t.advance(3000);
    // Every ended event, by group and alias.
    std::map<std::string, std::map<std::string, uint64_t>> recorded;
    forEachEnded(t, [&](const std::string& groupId, const nlohmann::json& event) {
        recorded[groupId][event.value("alias", "")] += HostileFixture::samples(event);
    });
    int whole = 0;
    for (int k = 0; k < groups; ++k) {
        for (int round = 0; round < rounds; ++round)
            whole += recorded["ROUND" + std::to_string(k)]["R" + std::to_string(round)] == frames * 160u ? 1 : 0;
    }
    EXPECT_EQ(whole, groups * rounds);
}

// Spoofs of three packets each, 20,000 packets a second over 999 groups under orld's default
// bounds, and on a group none of them reaches, crowds of three and six talkers starting together:
// every talker is recorded whole, first frame included.
TEST(GroupHostileSenders, CrowdsOnAQuietGroupAreWholeWhileShortSpoofsFloodTheOthers)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning);
    std::vector<RecordingGroup*> flooded;
    for (int g = 0; g < 999; ++g)
        flooded.push_back(t.add("F" + std::to_string(g)));
    RecordingGroup* quiet = t.add("QUIET");
    SpoofFlood flood(flooded, 3, 0x60000000);
    constexpr int talkerFrames = 25;
    std::vector<TalkerPlan> talkers;
    for (uint32_t k = 0; k < 3; ++k)
        talkers.push_back(talker(quiet, 0x7A000000 + k, "THREE" + std::to_string(k), talkerFrames, 100));
    for (uint32_t k = 0; k < 6; ++k)
        talkers.push_back(talker(quiet, 0x7B000000 + k, "SIX" + std::to_string(k), talkerFrames, 160));
    for (int frame = 0; frame < 160 + talkerFrames + 5; ++frame) {
        t.onMain([&] {
            // 400 packets a tick: 133 new spoofs and the next packets of those in flight.
            flood.tick(t, 133);
            sendTalkers(t, talkers, frame);
        });
        t.advance(framePeriodMs);
    }
    t.advance(1000);
    // No talker of the quiet group was refused a processor, whatever the flood held.
    EXPECT_EQ(quiet->getHealthReport().inboundRtpProcessorAllocationFailures, 0u);
    const auto recorded = recordedByAlias(t, "QUIET");
    for (const TalkerPlan& plan : talkers) {
        const auto found = recorded.find(plan.alias);
        const uint64_t samples = found == recorded.end() ? 0u : found->second;
        EXPECT_EQ(samples, talkerFrames * 160u) << plan.alias;
    }
}

// On a group that carries 500 three-packet spoofs a second, a talker loses at most its first 100 ms,
// however long the flood ran before it began: the spoofs fall silent after their one retry, the
// talker goes on asking.
TEST(GroupHostileSenders, ATalkerAmongShortSpoofsOnItsGroupLosesAtMostItsFirstHundredMilliseconds)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning);
    RecordingGroup* g = t.add("FLOODED");
    SpoofFlood flood({g}, 3, 0x60000000);
    constexpr int talkerFrames = 30;
    std::vector<TalkerPlan> talkers;
    for (uint32_t k = 0; k < 2; ++k)
        talkers.push_back(talker(g, 0x7A000000 + k, "T" + std::to_string(k), talkerFrames, 50 + 50 * k));
    for (int frame = 0; frame < 50 + 50 + talkerFrames + 5; ++frame) {
        t.onMain([&] {
            flood.tick(t, 10);
            sendTalkers(t, talkers, frame);
        });
        t.advance(framePeriodMs);
    }
    t.advance(1000);
    const auto recorded = recordedByAlias(t, "FLOODED");
    for (const TalkerPlan& plan : talkers) {
        const auto found = recorded.find(plan.alias);
        const uint64_t samples = found == recorded.end() ? 0u : found->second;
        EXPECT_GE(samples, (talkerFrames - 5) * 160u) << plan.alias;
        EXPECT_LE(samples, talkerFrames * 160u) << plan.alias;
    }
}

// 8,000 spoofed sources over 999 groups, each with the talker header and one packet every 250 ms,
// hold every live slot orld allows by default; none of them ever stops. A talker on a group no
// spoof reaches, with no stopped source of its own, still gets a slot at once, from a group holding
// more than its share, and is recorded whole; the process stays within its limit.
TEST(GroupHostileSenders, LongLivedSpoofsFillingTheLiveLimitLeaveAQuietGroupItsShare)
{
    constexpr int floodedGroups = 999;
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning);
    std::vector<RecordingGroup*> flooded;
    for (int g = 0; g < floodedGroups; ++g)
        flooded.push_back(t.add("F" + std::to_string(g)));
    RecordingGroup* quiet = t.add("QUIET");
    const int spoofs = floodedGroups * 8;
    constexpr int64_t spoofIntervalMs = 250;
    std::vector<int64_t> due(spoofs);
    std::vector<uint16_t> sequence(spoofs, 1);
    for (int i = 0; i < spoofs; ++i)
        due[static_cast<size_t>(i)] = t.clockMs + spoofIntervalMs * i / spoofs;
    constexpr int talkerFrames = 40;
    std::vector<TalkerPlan> talkers;
    for (uint32_t k = 0; k < 3; ++k)
        talkers.push_back(talker(quiet, 0x7A000000 + k, "T" + std::to_string(k), talkerFrames, 60 + 50 * k));
    const int64_t liveBefore = InboundRtpProcessor::liveCount();
    int64_t maxLive = 0;
    for (int frame = 0; frame < 60 + 100 + talkerFrames + 5; ++frame) {
        t.onMain([&] {
            for (int i = 0; i < spoofs; ++i) {
                if (due[static_cast<size_t>(i)] > t.clockMs)
                    continue;
                Talker::Transmission spoof = transmission(0x50000000u + static_cast<uint32_t>(i), "SPOOF", 1,
                                                          sequence[static_cast<size_t>(i)]++);
                spoof.trailers = 0;
                t.receiveNow(flooded[static_cast<size_t>(i) % flooded.size()], Talker::datagrams(spoof)[0]);
                due[static_cast<size_t>(i)] += spoofIntervalMs;
            }
            sendTalkers(t, talkers, frame);
            maxLive = std::max<int64_t>(maxLive, InboundRtpProcessor::liveCount() - liveBefore);
        });
        t.advance(framePeriodMs);
    }
    t.advance(1000);
    EXPECT_EQ(maxLive, orldLiveLimit) << "the spoofs filled the limit";
    EXPECT_EQ(quiet->getHealthReport().inboundRtpProcessorAllocationFailures, 0u);
    const auto recorded = recordedByAlias(t, "QUIET");
    for (const TalkerPlan& plan : talkers) {
        const auto found = recorded.find(plan.alias);
        EXPECT_EQ(found == recorded.end() ? 0u : found->second, talkerFrames * 160u) << plan.alias;
    }
}

// A talk ends and its stopped source goes at once to make room for another group's source; the
// talk's remaining trailers begin nothing: they make no processor, so the other group keeps its
// source and the talker is no refusal, whenever the room is taken (the test above, where spoofs
// take the stopped talkers' places at times of their own).
TEST(GroupHostileSenders, TheTrailersOfAStoppedSourceReleasedForAnotherAskForNothing)
{
    constexpr uint32_t limit = 4;
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", limit}});
    RecordingGroup* quiet = t.add("QUIET");
    RecordingGroup* busy = t.add("BUSY");
    constexpr int frames = 10;
    const std::vector<Bytes> talk = Talker::datagrams(transmission(0x7A000001, "TALKER", frames, 100));
    ASSERT_GT(talk.size(), static_cast<size_t>(frames) + 2);
    // The frames and the first trailer: the source stops.
    for (size_t k = 0; k <= frames; ++k) {
        t.receive(quiet, talk[k]);
        t.advance(framePeriodMs);
    }
    ASSERT_EQ(quiet->activeInboundCount(), 1u);
    for (uint32_t s = 0; s < limit; ++s) {
        Talker::Transmission source = transmission(0x50000000 + s, "BUSY", 2, 1);
        source.trailers = 0;
        for (const Bytes& datagram : Talker::datagrams(source))
            t.receive(busy, datagram);
    }
    ASSERT_EQ(quiet->activeInboundCount(), 0u) << "the last of BUSY's sources took the stopped one's place";
    ASSERT_EQ(busy->activeInboundCount(), limit);
    for (size_t k = frames + 1; k < talk.size(); ++k) {
        t.receive(quiet, talk[k]);
        t.advance(framePeriodMs);
    }
    EXPECT_EQ(quiet->activeInboundCount(), 0u);
    EXPECT_EQ(busy->activeInboundCount(), limit);
    EXPECT_EQ(quiet->getHealthReport().inboundRtpProcessorAllocationFailures, 0u);
    EXPECT_EQ(recordedByAlias(t, "QUIET")["TALKER"], frames * 160u);
}

// Two talkers start together on a group past its rate (two-packet spoofs spent the places of its
// window open to first asks, and the process's pool down to what is kept back): both are refused
// and let in with a later packet, from the places of the group's window kept for retries, and
// neither loses a packet.
TEST(GroupHostileSenders, TwoTalkersStartingTogetherPastTheRateLoseNoPacket)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning);
    RecordingGroup* g = t.add("PAST");
    SpoofFlood flood({g}, 2, 0x60000000);
    constexpr int talkerFrames = 30;
    std::vector<TalkerPlan> talkers = {talker(g, 0x7A000001, "FIRST", talkerFrames, 60),
                                       talker(g, 0x7A000002, "SECOND", talkerFrames, 60)};
    const uint64_t deniedBefore = Engine::rtpProcessorsDenied.load();
    for (int frame = 0; frame < 60 + talkerFrames + 5; ++frame) {
        t.onMain([&] {
            // 500 spoofs a second until the talkers begin.
            flood.tick(t, frame < 60 ? 10 : 0);
            sendTalkers(t, talkers, frame);
        });
        t.advance(framePeriodMs);
    }
    t.advance(1000);
    EXPECT_GT(Engine::rtpProcessorsDenied.load(), deniedBefore) << "the group was past its rate";
    for (const char* alias : {"FIRST", "SECOND"})
        EXPECT_TRUE(recordedWhole(t, "PAST", alias, talkerFrames)) << alias;
}

// Sources let in once (as talkers are, sending until they are), that then stopped with an end
// signal, and talk again: each talking again is a new recording, and asks for it as a new source
// does. Spoofs sending three packets back to back and an end, all of them at once, right after
// their end or once they are zombies; or a frame and an end in turn every 20 ms. Or sources never
// let in before, sending three packets and an end every 240 ms: what they keep while refused spans
// several transmissions, each a recording. Over many groups or on one: no 1,000 ms begins more
// recordings than the process names, a quiet group's crowd beginning in the same tick is recorded
// whole, and a talker on a flooded group loses at most its first 100 ms.
TEST(GroupHostileSenders, SourcesTalkingAgainAreChargedAsNewOnes)
{
    struct Case {
        const char* name;
        int groups;
        int sourcesEach;
        int64_t pauseMs; // after their end, before they talk again; negative: never let in before
        bool alternate; // a frame and an end in turn, for 1.2 s; else three back to back and an end
        int bursts; // of three and an end, 240 ms apart
        int crowdFrame; // when the crowd and the talker begin
    };
    const Case cases[] = {
        {"talking again after their end, many groups", 20, 15, 200, false, 1, 0},
        {"talking again as zombies, many groups", 20, 15, 4000, false, 1, 0},
        {"a frame and an end in turn, many groups", 20, 15, 200, true, 0, 0},
        {"a frame and an end in turn, one group", 1, 20, 200, true, 0, 0},
        // The crowd begins past the flood's first moment, in which every group looks like a quiet one.
        {"three and an end every 240 ms from the first, many groups", 20, 15, -1, false, 8, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        // Outlives the engine: its own housekeeping may let a waiting source in while it stops.
        std::vector<int64_t> begun;
        HostileFixture t(dir, nlohmann::json::object(), orldTuning);
        std::vector<RecordingGroup*> flooded;
        for (int g = 0; g < c.groups; ++g) {
            flooded.push_back(t.add("F" + std::to_string(g)));
            flooded.back()->begun = &begun;
        }
        RecordingGroup* quiet = t.add("QUIET");
        quiet->begun = &begun;
        struct Source {
            RecordingGroup* group;
            uint32_t ssrc;
            uint16_t sequence;
        };
        std::vector<Source> sources;
        for (int k = 0; k < c.groups * c.sourcesEach; ++k)
            sources.push_back(
                {flooded[static_cast<size_t>(k % c.groups)], 0x60000000u + static_cast<uint32_t>(k), 1000});
        // Each source's transmission of so many frames and one end, from its next sequence number.
        const auto talk = [](Source& source, int frames) {
            Talker::Transmission tx = transmission(source.ssrc, "SPOOF", frames, source.sequence);
            tx.trailers = 1;
            source.sequence = static_cast<uint16_t>(source.sequence + frames + 1);
            return Talker::datagrams(tx);
        };
        // Let in once: a frame each every 20 ms for three seconds, then their end.
        for (int frame = 0; frame < (c.pauseMs < 0 ? 0 : 150); ++frame) {
            t.onMain([&] {
                for (Source& source : sources)
                    t.receiveNow(source.group, talk(source, 1)[0]);
            });
            t.advance(framePeriodMs);
        }
        if (c.pauseMs >= 0) {
            t.onMain([&] {
                for (Source& source : sources)
                    t.receiveNow(source.group, talk(source, 0)[0]);
            });
            t.advance(c.pauseMs);
            ASSERT_GE(begun.size(), sources.size()) << "every source was let in";
        }
        constexpr int talkerFrames = 30;
        std::vector<TalkerPlan> talkers;
        for (uint32_t k = 0; k < 6; ++k)
            talkers.push_back(talker(quiet, 0x7A000000 + k, "CROWD" + std::to_string(k), talkerFrames, c.crowdFrame));
        talkers.push_back(talker(flooded[0], 0x7B000000, "FLOODED", talkerFrames, c.crowdFrame));
        const size_t begunBefore = begun.size();
        int64_t maxLive = 0;
        std::vector<std::vector<Bytes>> pending(sources.size());
        for (int frame = 0; frame < 100; ++frame) {
            t.onMain([&] {
                for (size_t k = 0; k < sources.size(); ++k) {
                    if (c.alternate && frame < 60 && frame % 2 == 0)
                        pending[k] = talk(sources[k], 1);
                    if (!c.alternate && frame % 12 == 0 && frame / 12 < c.bursts) {
                        for (const Bytes& datagram : talk(sources[k], 3))
                            t.receiveNow(sources[k].group, datagram);
                    }
                    if (!pending[k].empty()) {
                        t.receiveNow(sources[k].group, pending[k].front());
                        pending[k].erase(pending[k].begin());
                    }
                }
                sendTalkers(t, talkers, frame);
                maxLive = std::max<int64_t>(maxLive, countedLive(t, InboundRtpProcessor::liveCount()));
            });
            t.advance(framePeriodMs);
        }
        t.advance(3000);
        EXPECT_GT(begun.size(), begunBefore) << "some talked again";
        EXPECT_LE(mostWithin(begun), t.engine->getInboundAdmission().getRatePerSecond());
        EXPECT_LE(maxLive, orldLiveLimit * InboundAdmission::stoppedPerTalking);
        const auto crowd = recordedByAlias(t, "QUIET");
        for (uint32_t k = 0; k < 6; ++k)
            EXPECT_EQ(crowd.count("CROWD" + std::to_string(k)) != 0 ? crowd.at("CROWD" + std::to_string(k)) : 0u,
                      talkerFrames * 160u)
                << k;
        const uint64_t floodedTalker = recordedByAlias(t, "F0")["FLOODED"];
        EXPECT_GE(floodedTalker, (talkerFrames - 5) * 160u);
        EXPECT_LE(floodedTalker, talkerFrames * 160u);
    }
}

} // namespace GroupHostileSendersTests

namespace GroupHostileSendersTests {

// Thousands of groups, each with one talker that talks, ends, and talks again on the same source,
// three times, the groups' starts spread over a second as on a busy recorder. Each restart begins
// a recording and asks for it; none may be lost to the bound on new sources, whether the receive
// path takes the packets as they come or behind, a few frames at a time.
TEST(GroupHostileSenders, ThousandsOfTalkersTalkingAgainAfterTheirEndAreAllRecordedWhole)
{
    struct Case {
        const char* name;
        int frames; // a talk
        int pauseFrames; // after its trailers, before the next talk
        int framesPerStep; // taken in at once, on the same clock reading
    };
    const Case cases[] = {
        {"a talk a second, as they come", 25, 24, 1},
        {"quick replies, taken in behind", 20, 10, 5},
        {"taken in a second at a time, behind a stalled queue", 50, 25, 50},
    };
    constexpr int groups = 2000;
    constexpr int talks = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        HostileFixture t(dir, nlohmann::json::object(), orldTuning);
        std::vector<RecordingGroup*> all;
        for (int g = 0; g < groups; ++g)
            all.push_back(t.add("TA" + std::to_string(g)));
        // Each group's datagrams by tick: its talks in turn on one source, the trailers a tick after
        // each talk's last frame.
        const int period = c.frames + 1 + c.pauseFrames;
        std::vector<std::vector<Bytes>> talkDatagrams;
        for (int g = 0; g < groups; ++g) {
            uint16_t sequence = static_cast<uint16_t>(g * 31);
            for (int k = 0; k < talks; ++k) {
                Talker::Transmission tx =
                    transmission(0x30000000u + static_cast<uint32_t>(g), "TALKER", c.frames, sequence);
                tx.txId = 0x100000u * static_cast<uint32_t>(k + 1) + static_cast<uint32_t>(g);
                talkDatagrams.push_back(Talker::datagrams(tx));
                sequence = static_cast<uint16_t>(sequence + c.frames + tx.trailers);
            }
        }
        const int lastTick = (groups - 1) % 50 + talks * period;
        for (int tick = 0; tick <= lastTick; tick += c.framesPerStep) {
            t.onMain([&] {
                for (int step = tick; step < tick + c.framesPerStep; ++step) {
                    for (int g = 0; g < groups; ++g) {
                        const int at = step - g % 50;
                        if (at < 0 || at / period >= talks)
                            continue;
                        const std::vector<Bytes>& talk = talkDatagrams[static_cast<size_t>(g * talks + at / period)];
                        const int frame = at % period;
                        if (frame < c.frames)
                            t.receiveNow(all[static_cast<size_t>(g)], talk[static_cast<size_t>(frame)]);
                        else if (frame == c.frames) {
                            for (size_t k = static_cast<size_t>(c.frames); k < talk.size(); ++k)
                                t.receiveNow(all[static_cast<size_t>(g)], talk[k]);
                        }
                    }
                }
            });
            t.advance(framePeriodMs * c.framesPerStep);
        }
        t.advance(3000);
        expectEveryTalkWhole(t, "TA", groups, talks, c.frames);
    }
}

} // namespace GroupHostileSendersTests

namespace GroupHostileSendersTests {

// Groups whose talkers' packets come all at once, as when a stalled sender or reader lets out the
// seconds it held back: each group's three talks, on a new source each or on one source talking
// again, arrive at one clock reading, many more sources than the process makes in a second. The
// sources refused have no next packet to ask again with; the housekeeping passes ask for them, and
// every talk is recorded whole.
TEST(GroupHostileSenders, TalksThatAllArriveAtOnceWhileRefusedAreRecordedWhole)
{
    constexpr int groups = 40;
    constexpr int talks = 3;
    constexpr int frames = 20;
    for (const bool newSourceEachTalk : {true, false}) {
        SCOPED_TRACE(newSourceEachTalk ? "a new source each talk" : "one source talking again");
        TemporaryDirectory dir;
        // The pool's least: 16 new sources a second for all the groups.
        HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 1024}});
        t.housekeepingMs = 1000;
        std::vector<RecordingGroup*> all;
        for (int g = 0; g < groups; ++g)
            all.push_back(t.add("AT" + std::to_string(g)));
        t.onMain([&] {
            for (int g = 0; g < groups; ++g) {
                uint16_t sequence = static_cast<uint16_t>(g * 97);
                for (int k = 0; k < talks; ++k) {
                    const uint32_t ssrc = 0x31000000u + static_cast<uint32_t>(g) * 16u
                                          + (newSourceEachTalk ? static_cast<uint32_t>(k) : 0u);
                    Talker::Transmission tx = transmission(ssrc, "TALKER", frames, sequence);
                    tx.txId = 0x100000u * static_cast<uint32_t>(k + 1) + static_cast<uint32_t>(g);
                    for (const Bytes& datagram : Talker::datagrams(tx))
                        t.receiveNow(all[static_cast<size_t>(g)], datagram);
                    sequence = static_cast<uint16_t>(sequence + frames + tx.trailers);
                }
            }
        });
        t.advance(5000);
        expectEveryTalkWhole(t, "AT", groups, talks, frames);
    }
}

// A flood too thin to be judged on any group: two-packet spoofs back to back, a thousand a second,
// ten on each of 998 groups in turn (10 ms a group: each group is visited once in ten seconds, and
// asks for no more than a crowd does). Most spoofs are refused on their visit and let in later by
// their group's housekeeping, every one of them a recording. Meanwhile two crowds of twelve begin
// on a group the flood never reaches. The saver has one worker, held at its first sync until the
// engine stops: every save waits, and the stop writes them all, the quiet group's share first. The
// index's rows are written in the order their files were: past the one batch the worker held, no
// recording of the flood comes before the quiet group's within its share (its first twelve: the
// second crowd's are past it, and go in turn with the other groups'), and every crowd talker is
// recorded whole.
TEST(GroupHostileSenders, AFloodTooThinToBeJudgedIsSavedBehindTheQuietGroupsCrowdsAndAStopKeepsThem)
{
    TemporaryDirectory dir;
    HostileFixture t(dir, nlohmann::json::object(), orldTuning,
                     {{"internals", {{"timelineSaveWorkers", 1}}}, {"database", {{"type", 2}}}});
    constexpr int rotated = 998;
    std::vector<RecordingGroup*> flooded;
    for (int g = 0; g < rotated; ++g)
        flooded.push_back(t.add("R" + std::to_string(g)));
    RecordingGroup* quiet = t.add("QUIET");
    constexpr int talkerFrames = 50;
    constexpr int crowdStarts[] = {50, 150};
    std::vector<TalkerPlan> crowds;
    for (int c = 0; c < 2; ++c) {
        for (uint32_t k = 0; k < 12; ++k)
            crowds.push_back(talker(quiet, 0x7A000000u + 0x100u * static_cast<uint32_t>(c) + k,
                                    "C" + std::to_string(c) + "-" + std::to_string(k), talkerFrames, crowdStarts[c]));
    }
    TimelineStoreTest::SyncGate gate;
    gate.close();
    constexpr int floodFrames = 250; // five seconds
    constexpr int spoofsPerVisit = 10;
    uint32_t nextSpoof = 0x60000000;
    for (int frame = 0; frame < floodFrames; ++frame) {
        t.onMain([&] {
            // Two groups a frame of 20 ms, ten spoofs each.
            for (int visit = 0; visit < 2; ++visit) {
                RecordingGroup* g = flooded[static_cast<size_t>((2 * frame + visit) % rotated)];
                for (int i = 0; i < spoofsPerVisit; ++i) {
                    Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", 2, 1);
                    spoof.trailers = 0;
                    for (const Bytes& datagram : Talker::datagrams(spoof))
                        t.receiveNow(g, datagram);
                }
            }
            sendTalkers(t, crowds, frame);
        });
        t.advance(framePeriodMs);
    }
    // No group was found flooded: the flood's recordings are known by what their sources proved.
    size_t judged = 0;
    t.onMain([&] {
        for (RecordingGroup* g : flooded)
            judged += g->inboundSavedBehindFloods() ? 1 : 0;
    });
    EXPECT_EQ(judged, 0u);

    // The stop, while every save but the held batch's waits.
    std::future<void> stopped = std::async(std::launch::async, [&] { t.engine->stop(); });
    gate.open();
    stopped.get();

    const auto recorded = recordedByAlias(t, "QUIET");
    for (const TalkerPlan& plan : crowds) {
        const auto found = recorded.find(plan.alias);
        EXPECT_EQ(found == recorded.end() ? 0u : found->second, talkerFrames * 160u) << plan.alias;
    }
    TimelineStoreTest::EventsDatabase index(dir.path("data") + "/"
                                            + ConfigurationObjects::EnginePolicyDatabase::defaultFileName);
    size_t quietRows = 0;
    size_t floodRows = 0;
    size_t floodRowsBeforeQuietShare = 0;
    for (const auto& row : index.rows("SELECT group_id FROM timeline_events ORDER BY rowid;")) {
        if (row.at("group_id") == "QUIET") {
            if (++quietRows <= TimelineSaver::laneBurst)
                floodRowsBeforeQuietShare = floodRows;
        } else {
            ++floodRows;
        }
    }
    EXPECT_EQ(quietRows, crowds.size());
    EXPECT_GT(floodRows, 1000u) << "the flood's spoofs were recorded";
    EXPECT_LE(floodRowsBeforeQuietShare, TimelineSaver::defaultBatchLimit) << "of " << floodRows;
}

} // namespace GroupHostileSendersTests

namespace GroupHostileSendersTests {

// Each group's talks, as one talker's: the talk's datagrams with its transmission id, and its
// source (one source talking again, or a new one each talk).
struct KeyedTalk {
    uint32_t txId;
    std::vector<Bytes> datagrams;
};

// Each recording of the group in the order they ended: its transmission id and its samples.
std::vector<std::pair<uint32_t, uint64_t>> recordingsOf(HostileFixture& t, const std::string& groupId)
{
    std::vector<std::pair<uint32_t, uint64_t>> out;
    forEachEnded(t, [&](const std::string& id, const nlohmann::json& event) {
        if (id == groupId)
            out.emplace_back(event.value("txId", 0u), HostileFixture::samples(event));
    });
    return out;
}

// Groups whose talker talks three times, all of it let out at once (a stalled sender or reader),
// far more sources at that moment than the process makes in a second: the third talk asks and is
// refused with every packet, its end packets too, and waits on probation. The talker keys up again
// 300 ms on, while it still waits. Its end stays behind its audio: the refused talk and the next
// are two recordings, each with its own transmission id and every sample, on one source talking
// again or on a new source whose first talk was refused, whatever the number of end packets, or
// with an end wrapped in a blob. A hostile sender forging thousands of end packets of a waiting
// source makes it hold no more than any source may: the talk waiting keeps every frame, and the
// next one loses at most what came while the forged packets held its room, never running into
// another.
TEST(GroupHostileSenders, ARefusedTalksEndPacketsStayBehindItsAudio)
{
    struct Case {
        const char* name;
        bool newSourceEachTalk; // the fourth talk is on the third talk's source
        int trailers; // 0: an end wrapped in a blob
        int forged; // end packets forged on each source whose third talk waits
    };
    const Case cases[] = {
        {"one source talking again, five end packets", false, 5, 0},
        {"one source talking again, three end packets", false, 3, 0},
        {"one source talking again, one end packet", false, 1, 0},
        {"one source talking again, a wrapped end", false, 0, 0},
        {"a new source whose first talk was refused, five end packets", true, 5, 0},
        {"a new source whose first talk was refused, three end packets", true, 3, 0},
        {"forged end packets on the sources waiting", false, 5, 2000},
    };
    constexpr int groups = 40;
    constexpr int frames = 20;
    constexpr int talks = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        // The pool's least: 16 new sources a second for all the groups.
        HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 1024}});
        std::vector<RecordingGroup*> all;
        std::vector<std::vector<KeyedTalk>> plans(groups);
        for (int g = 0; g < groups; ++g) {
            all.push_back(t.add("RK" + std::to_string(g)));
            uint16_t sequence = static_cast<uint16_t>(g * 97);
            for (int k = 0; k < talks; ++k) {
                const uint32_t source = c.newSourceEachTalk ? static_cast<uint32_t>(std::min(k, 2)) : 0u;
                Talker::Transmission tx =
                    transmission(0x32000000u + static_cast<uint32_t>(g) * 16u + source, "TALKER", frames, sequence);
                tx.trailers = c.trailers;
                tx.txId = 0x100000u * static_cast<uint32_t>(k + 1) + static_cast<uint32_t>(g);
                std::vector<Bytes> datagrams = Talker::datagrams(tx);
                sequence = static_cast<uint16_t>(sequence + frames + tx.trailers);
                if (c.trailers == 0)
                    datagrams.push_back(wrappedEnd(tx, sequence++));
                plans[static_cast<size_t>(g)].push_back({tx.txId, std::move(datagrams)});
            }
        }
        // The groups whose third talk was still refused at its last frame.
        std::vector<int> waiting;
        t.onMain([&] {
            for (int g = 0; g < groups; ++g) {
                for (int k = 0; k < talks - 1; ++k) {
                    const std::vector<Bytes>& talk = plans[static_cast<size_t>(g)][static_cast<size_t>(k)].datagrams;
                    for (size_t d = 0; d < talk.size(); ++d) {
                        const int32_t result = t.receiveNow(all[static_cast<size_t>(g)], talk[d]);
                        if (k == talks - 2 && d + 1 == frames && result == Group::rxNoProcessor)
                            waiting.push_back(g);
                    }
                }
            }
        });
        ASSERT_FALSE(waiting.empty());
        if (c.forged > 0) {
            t.onMain([&] {
                for (const int g : waiting) {
                    Talker::Transmission forger = transmission(0x32000000u + static_cast<uint32_t>(g) * 16u, "FORGER",
                                                               frames, static_cast<uint16_t>(g * 97 + 1000));
                    for (int f = 0; f < c.forged; ++f) {
                        t.receiveNow(all[static_cast<size_t>(g)],
                                     trailer(forger, static_cast<uint16_t>(forger.firstSequence + f * 7)));
                    }
                    EXPECT_LE(all[static_cast<size_t>(g)]->getProbation().heldHere(),
                              InboundProbation::maxHeldPerSource);
                }
            });
        }
        t.advance(300);
        // The last talk as it is sent, a datagram every 20 ms.
        for (size_t d = 0; d < plans[0].back().datagrams.size(); ++d) {
            t.onMain([&] {
                for (int g = 0; g < groups; ++g)
                    t.receiveNow(all[static_cast<size_t>(g)], plans[static_cast<size_t>(g)].back().datagrams[d]);
            });
            t.advance(framePeriodMs);
        }
        t.advance(5000);
        int whole = 0;
        std::string firstWrong;
        for (int g = 0; g < groups; ++g) {
            auto recordings = recordingsOf(t, "RK" + std::to_string(g));
            std::vector<std::pair<uint32_t, uint64_t>> expected;
            for (const KeyedTalk& talk : plans[static_cast<size_t>(g)])
                expected.emplace_back(talk.txId, frames * 160u);
            // Forged end packets may have taken the room the next talk's first frames would have
            // waited in: those are lost, and the talk is still a recording of its own.
            const bool forgedOn = c.forged > 0 && std::find(waiting.begin(), waiting.end(), g) != waiting.end();
            if (forgedOn && recordings.size() == talks && recordings.back().first == expected.back().first
                && recordings.back().second <= expected.back().second)
                expected.back().second = recordings.back().second;
            if (forgedOn && recordings.size() == talks - 1)
                expected.pop_back();
            if (recordings == expected) {
                ++whole;
            } else if (firstWrong.empty()) {
                firstWrong = "RK" + std::to_string(g) + ":";
                for (const auto& [txId, samples] : recordings)
                    firstWrong += " " + std::to_string(txId >> 20) + "/" + std::to_string(samples);
            }
        }
        EXPECT_EQ(whole, groups) << "talk/samples of the first group that differs: " << firstWrong;
    }
}

} // namespace GroupHostileSendersTests

namespace GroupHostileSendersTests {

// A joined group's receive poller held up (as if it got no CPU) while a sender's catch-up burst comes,
// more than the socket's receive buffer holds: the system drops the rest unread. The engine counts
// every one of them and says so in one line with the count and the group, and the recording holds
// every frame the system did not drop. The drops come after the last datagram the socket queued:
// told with the next datagram read when the talk goes on, or, when the group leaves first, by the
// system's count as its socket closes.
TEST(GroupHostileSenders, DatagramsTheSystemDroppedUnreadAreCountedAndSaid)
{
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the group leaves" : "the talk goes on");
        IsolatedNetwork::run([leaves] {
            ScopedCapturingLogger log;
            TemporaryDirectory dir;
            HostileFixture t(dir);
            constexpr int port = 7004;
            // However many frames the socket's buffer holds, the recording keeps them all.
            ASSERT_TRUE(joinPolledGroup(t, "239.7.7.9", port, 0));
            PolledGroup polled(t);
            ASSERT_NE(polled.group, nullptr);
            const auto processed = [&] { return polled.processed(); };
            ScopedSocket sender(AF_INET, SOCK_DGRAM);
            ASSERT_TRUE(sendMulticastVia(sender.fd, "127.0.0.1"));
            const sockaddr_in to = ipv4Endpoint("239.7.7.9", port);
            const Talker::Transmission tx = transmission(0x7E7E0004u, "BURST", 30000, 40);
            const std::vector<Bytes> talk = Talker::datagrams(tx);
            const auto send = [&](const Bytes& datagram) {
                ASSERT_GT(sendto(sender.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof(to)),
                          0);
            };
            size_t sent = 0;
            for (; sent < 10; ++sent)
                send(talk[sent]);
            ASSERT_TRUE(eventually([&] { return processed() >= sent; }));
            ReceivePollerPool::instance().holdAllForTesting(true);
            // Until the socket's buffer, whatever its size, overflowed.
            while (systemUdpDropsOnPort(port) == 0 && sent < 29000) {
                for (const size_t end = sent + 50; sent < end; ++sent)
                    send(talk[sent]);
            }
            const uint64_t dropped = systemUdpDropsOnPort(port);
            ASSERT_GT(dropped, 0u) << "the socket held all " << sent << " datagrams";
            EXPECT_EQ(t.engine->getDatagramsLostUnread(), 0u) << "nothing was read yet";
            ReceivePollerPool::instance().holdAllForTesting(false);
            ASSERT_TRUE(eventually([&] { return processed() + dropped >= sent; }));
            const size_t frames = sent;
            if (leaves) {
                ASSERT_TRUE(t.engine->leaveGroup("POLLED"));
            } else {
                // The talk goes on, and ends: what the system dropped is told with the next datagram read.
                for (const size_t end = sent + 20; sent < end; ++sent)
                    send(talk[sent]);
                for (uint16_t k = 0; k < 5; ++k)
                    send(trailer(tx, static_cast<uint16_t>(tx.firstSequence + sent + k)));
                sent += 5;
                ASSERT_TRUE(eventually([&] { return processed() + dropped >= sent; }));
                EXPECT_EQ(systemUdpDropsOnPort(port), dropped);
                EXPECT_EQ(processed() + dropped, sent);
            }
            const std::string line = "socket receive buffer full - " + std::to_string(dropped)
                                     + " datagram(s) dropped by the system before they were read since the last "
                                       "report (the last for 'POLLED'), "
                                     + std::to_string(dropped) + " in all";
            // The first datagram queued after the drops carries their count; the poller tells it as the
            // round that read it ends, which may be a moment after the group has taken that round's
            // datagrams. A leave's close tells it once the close is over, off the main queue.
            EXPECT_TRUE(eventually([&] {
                return t.engine->getDatagramsLostUnread() >= dropped
                       && log.logger.count(ILogger::levelError, "Engine", line) > 0;
            }));
            EXPECT_EQ(t.engine->getDatagramsLostUnread(), dropped);
            EXPECT_EQ(log.logger.count(ILogger::levelError, "Engine", line), 1);
            if (!leaves)
                EXPECT_EQ(recordedByAlias(t, "POLLED")["BURST"], (frames + 20 - dropped) * 160u);
        });
    }
}

// A talk's first frame waits on probation for its next; then "engineMainQ" is held 20 s, past the
// 15 s an entry lives on probation, with a housekeeping pass queued behind the hold and the talk's
// next frames coming meanwhile: read by the reader's rounds and waiting in the queue behind the
// pass, or left unread in the socket for want of buffers and read at once after the hold. The pass
// finds the entry old by its own clock, but the group's roads have not handled what came since:
// the entry stays, the next frame proves its source by when it can have come, and the recording
// holds every frame, the first one too.
TEST(GroupHostileSenders, AFirstFrameOnProbationOutlastsAMainQueueHeldPastItsLifetime)
{
    enum class Road { queued, unread };
    for (const Road road : {Road::queued, Road::unread}) {
        SCOPED_TRACE(road == Road::queued ? "frames queued behind the pass" : "frames unread in the socket");
        TemporaryDirectory dir;
        HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveBufferObjects", 4096}});
        t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
        RecordingGroup* g = t.add("HELDMAIN");
        constexpr int frames = 100;
        const std::vector<Bytes> talk = Talker::datagrams(transmission(0x7E7E0052u, "TALKER", frames, 300));
        constexpr int64_t heldMs = 20000;
        readInRound(t, g, talk[0]);
        t.drain();
        const int64_t firstMs = t.clockMs.load();
        std::promise<void> release = holdMainQueue(t);
        // The engine's timers queue their work behind the hold as it comes due.
        t.engine->getMainQueue()->submit("performHousekeeping", [&] {
            g->checkForExpiredInboundsTask();
            g->performHousekeepingAt(t.clockMs.load());
        });
        if (road == Road::queued) {
            for (size_t index = 1; index < talk.size(); ++index) {
                t.clockMs += framePeriodMs;
                readInRound(t, g, talk[index]);
            }
            t.clockMs = firstMs + heldMs;
            release.set_value();
            t.drain();
        } else {
            std::vector<RefPtr<ReferencedBuffer>> taken;
            const Bytes filler(32, 0);
            while (ReferencedBuffer* buffer = t.engine->allocatePacketBuffer(filler.data(), filler.size()))
                taken.push_back(RefPtr<ReferencedBuffer>::adopt(buffer));
            const int64_t heldSince = t.clockMs.load();
            while (t.clockMs.load() < firstMs + heldMs) {
                t.clockMs += framePeriodMs;
                EXPECT_EQ(0u, g->onPacketReceiverRoom(0, 1));
                g->onPacketReceiverReadsHeld(0, t.clockMs.load() - heldSince);
            }
            release.set_value();
            t.drain();
            taken.clear();
            for (size_t index = 1; index < talk.size(); ++index)
                readInRound(t, g, talk[index]);
            g->onPacketReceiverDrained(0);
            t.drain();
        }
        t.advance(3000);
        const auto recordings = t.ended("HELDMAIN", "TALKER");
        ASSERT_EQ(recordings.size(), 1u);
        EXPECT_EQ(HostileFixture::samples(recordings[0]), frames * 160u);
    }
}

// A source refused a processor (the live places a group is sure of are other talkers') keeps what
// it sends on probation up to what one source may keep; the rest is lost. The loss is counted and
// said by the engine's housekeeping, one line for all of it naming the group, not a line a
// datagram. Meanwhile thousands of one-packet sources on another group outrun its room: their
// datagrams, let go, would have been in no recording, and are not counted.
TEST(GroupHostileSenders, DatagramsProbationCannotKeepAreCountedAndSaid)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    HostileFixture t(dir, nlohmann::json::object(), {{"maxActiveRtpProcessors", 1}});
    t.onMain([&] { t.engine->setMonotonicClockForTesting(&t.clockMs); });
    RecordingGroup* g = t.add("REFUSING");
    RecordingGroup* spoofed = t.add("SPOOFED");
    constexpr int frames = 100;
    constexpr int spoofsPerFrame = 50;
    uint32_t nextSpoof = 0x60000000;
    std::vector<std::vector<Bytes>> live;
    for (uint32_t k = 0; k < InboundAdmission::groupLiveFloor; ++k)
        live.push_back(Talker::datagrams(transmission(0x7E7E0061u + k, "LIVE", 2 * frames, 100 + 500 * k)));
    Talker::Transmission late = transmission(0x7E7E0070u, "REFUSED", frames, 9000);
    late.trailers = 0;
    const std::vector<Bytes> refused = Talker::datagrams(late);
    const auto dropLines = [&] {
        std::vector<std::string> out;
        for (const CapturedLine& line : log.logger.lines()) {
            if (line.text.find("kept on probation dropped") != std::string::npos)
                out.push_back(line.text);
        }
        return out;
    };
    for (size_t index = 0; index < refused.size(); ++index) {
        t.onMain([&] {
            for (const std::vector<Bytes>& talk : live)
                t.receiveNow(g, talk[index]);
            t.receiveNow(g, refused[index]);
            for (int i = 0; i < spoofsPerFrame; ++i) {
                Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", 1, 7);
                spoof.trailers = 0;
                t.receiveNow(spoofed, Talker::datagrams(spoof)[0]);
            }
        });
        t.advance(framePeriodMs);
    }
    EXPECT_TRUE(dropLines().empty());
    ASSERT_TRUE(t.engine->runHousekeepingPassForTesting());
    const auto said = [](uint64_t since, uint64_t all) {
        return std::to_string(since) + " datagram(s) kept on probation dropped since the last report (the last for "
               + "'REFUSING'), " + std::to_string(all) + " in all";
    };
    const uint64_t notKept = frames - InboundProbation::maxHeldPerSource;
    ASSERT_EQ(dropLines().size(), 1u);
    EXPECT_EQ(dropLines()[0].rfind(said(notKept, notKept), 0), 0u) << dropLines()[0];
    // Nothing new: nothing more is said, however long after.
    t.clockMs += LogThrottle::defaultIntervalMs + 1000;
    ASSERT_TRUE(t.engine->runHousekeepingPassForTesting());
    EXPECT_EQ(dropLines().size(), 1u);
    // Still refused once its entry's lifetime ran out (15 s, no datagram of the group waiting
    // anywhere): what it kept is lost too, and said.
    t.clockMs += 5000;
    ASSERT_TRUE(t.engine->runHousekeepingPassForTesting());
    ASSERT_EQ(dropLines().size(), 2u);
    EXPECT_EQ(dropLines()[1].rfind(said(InboundProbation::maxHeldPerSource, frames), 0), 0u) << dropLines()[1];
}

} // namespace GroupHostileSendersTests

namespace GroupHostileSendersTests {

// A quiet group's crowd talks again and again, each talk on a new source (a new key each time), each
// talker refused a processor for its first few packets while the flood's spoofs spend the process's
// rate: each keeps those packets on probation meanwhile. Whatever the flood holds on other groups,
// over hundreds of groups visited once each or on a few flooded hard, the crowd keeps them in its
// group's own room and every talk is recorded whole.
TEST(GroupHostileSenders, QuietCrowdsTalkingAgainOnNewSourcesKeepEveryFrameWhateverOtherGroupsHold)
{
    struct Case {
        const char* name;
        int floodedGroups;
        int spoofPackets;
        int groupsAFrame; // visited in turn, spoofsAVisit each; 0: every flooded group every frame
        int spoofsAFrame;
        int crowd;
        int talkFrames;
        int talkPeriod; // frames from one talk's start to the next's
        int framesAStep; // taken in at one clock reading, as behind a busy main queue
    };
    const Case cases[] = {
        {"a thin rotation over 998 groups", 998, 2, 10, 40, 12, 50, 55, 1},
        {"three-packet spoofs flooding 20 groups, taken in behind", 20, 3, 0, 50, 8, 25, 27, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        HostileFixture t(dir, nlohmann::json::object(), orldTuning);
        std::vector<RecordingGroup*> flooded;
        for (int g = 0; g < c.floodedGroups; ++g)
            flooded.push_back(t.add("F" + std::to_string(g), false));
        RecordingGroup* quiet = t.add("QUIET");
        // The flood reaches every group it will before the crowd begins.
        const int crowdStart = c.groupsAFrame == 0 ? 50 : c.floodedGroups / c.groupsAFrame + 10;
        constexpr int talks = 3;
        std::vector<TalkerPlan> crowd;
        for (int talk = 0; talk < talks; ++talk) {
            for (int k = 0; k < c.crowd; ++k) {
                const auto ssrc = 0x7A000000u + 0x100u * static_cast<uint32_t>(talk) + static_cast<uint32_t>(k);
                crowd.push_back(
                    talker(quiet, ssrc, "C" + std::to_string(k), c.talkFrames, crowdStart + talk * c.talkPeriod));
            }
        }
        SpoofFlood flood(flooded, c.spoofPackets, 0x60000000);
        size_t nextGroup = 0;
        uint32_t nextSpoof = 0x50000000;
        const int frames = crowdStart + (talks - 1) * c.talkPeriod + c.talkFrames + 5;
        for (int frame = 0; frame < frames; ++frame) {
            const bool stepEnds = (frame + 1) % c.framesAStep == 0;
            t.onMain([&] {
                if (c.groupsAFrame == 0) {
                    flood.tick(t, c.spoofsAFrame);
                } else {
                    for (int visit = 0; visit < c.groupsAFrame; ++visit) {
                        RecordingGroup* g = flooded[nextGroup++ % flooded.size()];
                        for (int i = 0; i < c.spoofsAFrame / c.groupsAFrame; ++i) {
                            Talker::Transmission spoof = transmission(nextSpoof++, "SPOOF", c.spoofPackets, 1);
                            spoof.trailers = 0;
                            for (const Bytes& datagram : Talker::datagrams(spoof))
                                t.receiveNow(g, datagram);
                        }
                    }
                }
                sendTalkers(t, crowd, frame);
            });
            if (stepEnds)
                t.advance(framePeriodMs * c.framesAStep);
        }
        t.advance(1000);
        const auto recorded = recordedByAlias(t, "QUIET");
        for (int k = 0; k < c.crowd; ++k) {
            const auto found = recorded.find("C" + std::to_string(k));
            EXPECT_EQ(found == recorded.end() ? 0u : found->second, talks * c.talkFrames * 160u) << k;
        }
    }
}

} // namespace GroupHostileSendersTests
