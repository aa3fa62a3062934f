// A recorder's group end to end from the received datagram to the saved recording: talker headers,
// trailers, duplicates, reordering, late packets and sources without headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioOutput.hpp"
#include "engine/codecs/G711.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/DrainQueue.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/G711TestPacket.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"

namespace GroupRecordingTests {

using EngineEventTesting::RecordingSubscriber;

namespace {

using Bytes = std::vector<uint8_t>;

class RecordingGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
};

constexpr uint32_t talkerSsrc = 0x00C0FFEE;

uint8_t codeOf(uint16_t seq)
{
    return static_cast<uint8_t>(seq & 0x7f);
}

// One 20 ms G.711 packet whose 160 samples all carry the code of its sequence number, so that the
// recording shows which packets it holds and in which order. With alias, a talker header comes
// first; end makes it a header-only trailer.
Bytes g711(uint16_t seq, const char* alias = nullptr, bool end = false)
{
    return g711TestPacket(seq, talkerSsrc, codeOf(seq), alias, end);
}

class RecorderFixture {
public:
    explicit RecorderFixture(const TemporaryDirectory& dir)
    {
        engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"audio", {{"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", {{"disableSigningAndVerification", true}, {"storageRoot", dir.path("data") + "/timelines"}}}};
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
        EXPECT_TRUE(engine->start());
        engine->getMainQueue()->submitAndWait("make", [&] {
            const nlohmann::json config = {{"id", "REC"},
                                           {"type", 1},
                                           {"audio", {{"enabled", false}}},
                                           {"txAudio", {{"enabled", false}}},
                                           {"timeline", {{"enabled", true}}}};
            ConfigurationObjects::Group settings;
            EXPECT_TRUE(settings.deserialize(config.dump()));
            group = new RecordingGroup(engine.get(), engine->getMainQueue(), "REC", 1);
            int32_t status = 0;
            EXPECT_TRUE(group->configure(settings, status));
            EXPECT_TRUE(engine->registerGroup(group));
        });
    }
    ~RecorderFixture()
    {
        engine->stop();
        engine->performCleanup();
    }

    void send(const Bytes& datagram, Group* to = nullptr)
    {
        engine->getMainQueue()->submitAndWait("receive", [&] {
            RefPtr<ReferencedBuffer> buffer =
                RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram.data(), datagram.size()));
            (to != nullptr ? to : group)->processInboundPacket(0, buffer.get());
        });
    }

    void drain() { drainQueue(engine->getMainQueue()); }

    // The JSON of every onGroupTimelineEventEnded so far.
    std::vector<nlohmann::json> endedEvents()
    {
        drain();
        std::vector<nlohmann::json> out;
        for (const std::string& line : subscriber.events()) {
            const std::string prefix = "onGroupTimelineEventEnded|REC|";
            if (line.rfind(prefix, 0) != 0)
                continue;
            const std::string rest = line.substr(prefix.size());
            out.push_back(nlohmann::json::parse(rest.substr(0, rest.rfind('|'))));
        }
        return out;
    }

    size_t startedCount()
    {
        drain();
        size_t n = 0;
        for (const std::string& line : subscriber.events())
            n += line.rfind("onGroupTimelineEventStarted|REC|", 0) == 0 ? 1 : 0;
        return n;
    }

    std::unique_ptr<Engine> engine;
    RecordingSubscriber subscriber;
    RecordingGroup* group = nullptr;
};

// The saved recording of an ended event as runs of equal samples: the sequence number each run's
// code stands for, and the run's length.
std::vector<std::pair<int, size_t>> recordedRuns(const nlohmann::json& event)
{
    std::vector<std::pair<int, size_t>> runs;
    const std::string uri = event.value("uri", "");
    if (uri.rfind("file://", 0) != 0)
        return runs;
    std::vector<int16_t> samples;
    EXPECT_TRUE(eventually([&] { return GroupEngineTesting::readSavedSamples(uri, samples); }));
    for (int16_t sample : samples) {
        int seq = -1;
        for (int code = 0; code < 128; ++code)
            if (G711::ulawDecodeSample(static_cast<uint8_t>(code)) == sample)
                seq = code;
        if (!runs.empty() && runs.back().first == seq)
            ++runs.back().second;
        else
            runs.push_back({seq, 1});
    }
    return runs;
}

// The audio of packets first..last (but skipped) as the judge of split talks takes it, with the
// times the test handed each datagram to the group (the audio packets, then the trailer).
Talker::SentAudio sentAudio(int first, int last, Talker::SendTimes times, int skipped = -1)
{
    Talker::SentAudio sent;
    for (int seq = first; seq <= last; ++seq) {
        if (seq == skipped)
            continue;
        sent.samples.insert(sent.samples.end(), 160, G711::ulawDecodeSample(codeOf(static_cast<uint16_t>(seq))));
        ++sent.frames;
    }
    sent.frameSamples = 160;
    sent.times = std::move(times);
    return sent;
}

// The saved recordings of the ended events, in the order they began, as the judge takes them.
std::vector<Talker::KeptRecording> keptOf(const std::vector<nlohmann::json>& ended)
{
    std::vector<Talker::KeptRecording> kept;
    for (const nlohmann::json& event : ended) {
        std::vector<int16_t> samples;
        EXPECT_TRUE(eventually([&] { return GroupEngineTesting::readSavedSamples(event.value("uri", ""), samples); }));
        kept.push_back(Talker::KeptRecording::withAudio(
            event.value("id", ""), samples, event.value("started", int64_t{0}), event.value("ended", int64_t{0})));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Talker::KeptRecording& a, const Talker::KeptRecording& b) {
        return a.startedMs < b.startedMs;
    });
    return kept;
}

// The talk is one recording, or split only where the test itself (the sender) paused for the
// inactivity time: a test thread a loaded machine leaves without CPU does.
void expectKeptAsSent(RecorderFixture& t, const std::vector<nlohmann::json>& ended, const Talker::SentAudio& sent)
{
    const Talker::SplitVerdict verdict = Talker::judgeSplits(
        sent, keptOf(ended), t.engine->getPolicy().networking.rtpProfile.signalledInboundProcessorInactivityMs);
    EXPECT_TRUE(verdict.accepted) << verdict.explanation;
}

std::vector<std::pair<int, size_t>> expectedRuns(int first, int last, int skipped = -1)
{
    std::vector<std::pair<int, size_t>> runs;
    for (int seq = first; seq <= last; ++seq)
        if (seq != skipped)
            runs.push_back({codeOf(static_cast<uint16_t>(seq)), 160});
    return runs;
}

} // namespace

TEST(GroupRecording, OneTransmissionWithTrailersIsOneEventOfItsTalker)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RecorderFixture t(dir);
    Talker::SendTimes times(51);
    for (uint16_t seq = 1; seq <= 50; ++seq) {
        t.send(g711(seq, seq <= 5 || seq % 10 == 0 ? "TESTER" : nullptr));
        times.sent();
    }
    t.send(g711(51, "TESTER", true));
    times.sent();
    const auto ended = t.endedEvents();
    ASSERT_FALSE(ended.empty());
    // One recording (split only where the test itself paused), which more trailers do not add to.
    expectKeptAsSent(t, ended, sentAudio(1, 50, times));
    for (uint16_t seq = 52; seq <= 55; ++seq)
        t.send(g711(seq, "TESTER", true));
    EXPECT_EQ(t.endedEvents().size(), ended.size());
    EXPECT_EQ(t.startedCount(), ended.size());

    for (const nlohmann::json& event : ended)
        EXPECT_EQ(event.value("alias", ""), "TESTER");
    if (ended.size() == 1) {
        EXPECT_EQ(ended[0]["audio"].value("samples", 0), 8000);
        EXPECT_EQ(recordedRuns(ended[0]), expectedRuns(1, 50));
    }
    EXPECT_EQ(t.group->getHealthReport(), ConfigurationObjects::GroupHealthReport{});
}

TEST(GroupRecording, DuplicatesAndSwapsAreRecordedOnceInOrderAndOnlyTheLatePacketIsLost)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RecorderFixture t(dir);
    // Pairs swapped (2 1 4 3 ...), every packet twice, and 20 held back until 30 packets later.
    std::vector<uint16_t> order;
    for (uint16_t seq = 1; seq <= 50; seq += 2) {
        order.push_back(static_cast<uint16_t>(seq + 1));
        order.push_back(seq);
    }
    order.erase(std::find(order.begin(), order.end(), 20));
    order.insert(std::find(order.begin(), order.end(), 19) + 30, 20);
    Talker::SendTimes times(2 * order.size() + 1);
    for (uint16_t seq : order) {
        const Bytes packet = g711(seq, seq <= 5 || seq % 10 == 0 ? "TESTER" : nullptr);
        t.send(packet);
        times.sent();
        t.send(packet);
        times.sent();
    }
    t.send(g711(51, "TESTER", true));
    times.sent();
    const auto ended = t.endedEvents();
    // One recording, or one more for each pause of the test itself as long as the inactivity time
    // (the packets go out of order, so a split is counted rather than placed); together they hold
    // the packets in order, the late one left out.
    ASSERT_FALSE(ended.empty());
    EXPECT_LE(ended.size(),
              Talker::mostRecordings(
                  times, t.engine->getPolicy().networking.rtpProfile.signalledInboundProcessorInactivityMs));
    std::vector<std::pair<int, size_t>> runs;
    int samples = 0;
    for (const nlohmann::json& event : ended) {
        EXPECT_EQ(event.value("alias", ""), "TESTER");
        samples += event["audio"].value("samples", 0);
        for (const auto& run : recordedRuns(event)) {
            if (!runs.empty() && runs.back().first == run.first)
                runs.back().second += run.second;
            else
                runs.push_back(run);
        }
    }
    EXPECT_EQ(samples, 49 * 160);
    EXPECT_EQ(runs, expectedRuns(1, 50, 20));

    const auto& report = t.group->getHealthReport();
    EXPECT_GE(report.latePacketsDiscarded, 1u);
    // Every duplicate and the late packet, but the first packet's duplicate: the source was still on
    // probation then, which keeps one copy and counts nothing.
    EXPECT_EQ(report.latePacketsDiscarded + report.jitterBufferInsertionFailures, 50u);
    EXPECT_EQ(t.group->getRxTraffic().errors, 50u);
}

TEST(GroupRecording, AHeaderlessSourceTalkingTwiceIsTwoEvents)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ManualClock clock; // before the engine, which reads it until the engine is gone
    RecorderFixture t(dir);
    t.engine->getMainQueue()->submitAndWait("clock", [&] { t.group->setClockForTesting(&clock); });
    for (uint16_t seq = 1; seq <= 10; ++seq)
        t.send(g711(seq));
    // A second of silence on the group's clock, past the source's inactivity limit, ends the talk.
    clock += 1000;
    ASSERT_TRUE(eventually([&] { return t.endedEvents().size() == 1; }, std::chrono::seconds(10)));
    for (uint16_t seq = 11; seq <= 20; ++seq)
        t.send(g711(seq));
    clock += 1000;
    ASSERT_TRUE(eventually([&] { return t.endedEvents().size() == 2; }, std::chrono::seconds(10)));
    const auto ended = t.endedEvents();
    EXPECT_EQ(ended[0]["audio"].value("samples", 0), 1600);
    EXPECT_EQ(ended[1]["audio"].value("samples", 0), 1600);
    EXPECT_EQ(t.startedCount(), 2u);
}

// A host device that makes instance 1 and otherwise does nothing: nobody ever reads it.
int32_t neverReadDevice(int16_t, int16_t, int32_t operation, intptr_t)
{
    return operation == 1 ? 1 : 0;
}

// A speaker the host never reads keeps at most its queue's cap of each talker's packets: the group
// recording the same talker beside it loses nothing.
TEST(GroupRecording, ASpeakerTheHostNeverReadsLeavesTheRecordingBesideItWhole)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    RecorderFixture t(dir);
    const int32_t output = t.engine->audioDeviceRegister(
        R"({"samplingRate":8000,"channels":1,"direction":2,"name":"never read","isDefault":false})", neverReadDevice);
    ASSERT_GT(output, 0);
    RecordingGroup* listener = nullptr;
    t.engine->getMainQueue()->submitAndWait("make", [&] {
        const nlohmann::json config = {{"id", "SPK"},
                                       {"type", 1},
                                       {"audio", {{"enabled", true}, {"inputId", -1}, {"outputId", output}}},
                                       {"txAudio", {{"enabled", false}}},
                                       {"timeline", {{"enabled", false}}}};
        ConfigurationObjects::Group settings;
        EXPECT_TRUE(settings.deserialize(config.dump()));
        listener = new RecordingGroup(t.engine.get(), t.engine->getMainQueue(), "SPK", 1);
        int32_t status = 0;
        EXPECT_TRUE(listener->configure(settings, status));
        EXPECT_TRUE(t.engine->registerGroup(listener));
        ASSERT_NE(nullptr, listener->getAudioOutput());
    });
    constexpr uint16_t packets = 1000; // 20 s, far past the speaker's queue
    Talker::SendTimes times(packets + 1);
    for (uint16_t seq = 1; seq <= packets; ++seq) {
        const Bytes packet = g711(seq, seq <= 5 || seq % 10 == 0 ? "TESTER" : nullptr);
        t.send(packet, listener);
        t.send(packet);
        times.sent();
    }
    t.engine->getMainQueue()->submitAndWait("check", [&] { EXPECT_EQ(1u, listener->getAudioOutput()->sourceCount()); });
    t.send(g711(packets + 1, "TESTER", true), listener);
    t.send(g711(packets + 1, "TESTER", true));
    times.sent();
    const auto ended = t.endedEvents();
    ASSERT_FALSE(ended.empty());
    // Every packet, in one recording, or split only where the test itself paused.
    expectKeptAsSent(t, ended, sentAudio(1, packets, times));
    if (ended.size() == 1) {
        EXPECT_EQ(ended[0]["audio"].value("samples", 0), packets * 160);
        EXPECT_EQ(recordedRuns(ended[0]), expectedRuns(1, packets));
    }
}

} // namespace GroupRecordingTests
