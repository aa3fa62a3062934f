// The judge of a transmission's recordings by its sender's send times: one recording, or splits
// only where the sender itself paused for the inactivity time, the samples all there once and in
// order. The send times here are made up (a frame every 20 ms, with pauses where a case puts them),
// so nothing depends on the machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/shared/support/Sockets.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"

namespace SplitJudgeTests {

namespace {

using Talker::KeptRecording;
using Talker::SendTimes;
using Talker::SentAudio;

constexpr size_t frames = 100;
constexpr size_t frameSamples = 160;
constexpr size_t trailers = 5;
constexpr int64_t inactivityMs = 2000;
constexpr int64_t ms = 1000000;

// A pause of the sender: before datagram `before`, `pauseMs` more than the usual 20 ms. With
// stampedLate, the pause falls after datagram before - 1 went out and before its call returned.
struct Pause {
    size_t before = 0;
    int64_t pauseMs = 0;
    bool stampedLate = false;
};

SendTimes sendTimes(const std::vector<Pause>& pauses, int64_t heldMs = 0)
{
    SendTimes times(frames + trailers);
    int64_t at = 1000 * ms; // when the next datagram goes out
    for (size_t k = 0; k < frames + trailers; ++k) {
        for (const Pause& p : pauses)
            at += p.before == k && !p.stampedLate ? p.pauseMs * ms : 0;
        int64_t returned = at;
        for (const Pause& p : pauses)
            returned += p.before == k + 1 && p.stampedLate ? p.pauseMs * ms : 0;
        // From datagram 50 on, the clock has moved on by the time a write waited for the receiver.
        if (heldMs > 0 && k == 50)
            times.heldByReceiver(heldMs * ms);
        times.sentAt(1, returned + (heldMs > 0 && k >= 50 ? heldMs * ms : 0));
        // A frame every 20 ms, the trailers together a period after the last frame.
        at = returned + (k < frames ? 20 * ms : 0);
    }
    return times;
}

// Audio whose every frame differs from the others, so that order shows.
std::vector<int16_t> distinctAudio()
{
    std::vector<int16_t> out(frames * frameSamples);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(i / frameSamples * 7 + i % 3);
    return out;
}

SentAudio sent(SendTimes times)
{
    SentAudio s;
    s.samples = distinctAudio();
    s.frames = frames;
    s.frameSamples = frameSamples;
    s.times = std::move(times);
    return s;
}

// Recordings of frames [from, to) of the sent audio, each a range.
std::vector<KeptRecording> kept(const std::vector<std::pair<size_t, size_t>>& ranges, bool withAudio = true)
{
    const std::vector<int16_t> audio = distinctAudio();
    std::vector<KeptRecording> out;
    for (const auto& [from, to] : ranges) {
        const std::string name = "frames " + std::to_string(from) + ".." + std::to_string(to);
        std::vector<int16_t> part(audio.begin() + int64_t(from * frameSamples),
                                  audio.begin() + int64_t(to * frameSamples));
        out.push_back(withAudio ? KeptRecording::withAudio(name, part) : KeptRecording::ofSamples(name, part.size()));
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Pause> pauses;
    std::vector<std::pair<size_t, size_t>> recordings; // frame ranges
    bool accepted;
    std::vector<size_t> splitsBefore;
    const char* explanationHas; // a part of the explanation
};

TEST(SplitJudge, AcceptsOnlySplitsTheSendersOwnPausesExplain)
{
    const Case cases[] = {
        {"one recording", {}, {{0, 100}}, true, {}, "1 recording(s) of 16000 samples"},
        {"split at a pause past the inactivity time", {{50, 2100}}, {{0, 50}, {50, 100}}, true, {50}, "paused up to"},
        {"split at a pause of just the inactivity time", {{50, 2000}}, {{0, 50}, {50, 100}}, true, {50}, ""},
        {"split at a pause the sender's stamp took late", {{50, 2500, true}}, {{0, 50}, {50, 100}}, true, {50}, ""},
        {"split at a pause before the trailers", {{100, 2500}}, {{0, 100}, {100, 100}}, true, {100}, ""},
        {"two splits at two pauses", {{20, 3000}, {70, 2600}}, {{0, 20}, {20, 70}, {70, 100}}, true, {20, 70}, ""},
        {"a pause without a split", {{50, 3000}}, {{0, 100}}, true, {}, ""},
        {"split without a pause", {}, {{0, 50}, {50, 100}}, false, {}, "split between datagrams 49 and 50"},
        {"split beside the pause",
         {{50, 3000}},
         {{0, 30}, {30, 100}},
         false,
         {},
         "its largest gap within 25 datagrams of it was 3020.0 ms (before datagram 50)"},
        {"split at a pause short of the inactivity time",
         {{50, 1500}},
         {{0, 50}, {50, 100}},
         false,
         {},
         "short of the inactivity time of 2000 ms"},
        {"split that loses a frame", {{50, 2500}}, {{0, 50}, {51, 100}}, false, {}, "differs from what was sent"},
        {"split that keeps a frame twice", {{50, 2500}}, {{0, 50}, {49, 100}}, false, {}, "audio kept twice"},
        {"split whose parts come in the wrong order",
         {{50, 2500}},
         {{50, 100}, {0, 50}},
         false,
         {},
         "differs from what was sent at sample 0"},
        {"lost tail", {}, {{0, 90}}, false, {}, "10 frames lost from frame 90 on"},
        {"tail kept twice", {}, {{0, 100}, {99, 100}}, false, {}, "more than were sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Talker::SplitVerdict verdict =
            Talker::judgeSplits(sent(sendTimes(c.pauses)), kept(c.recordings), inactivityMs);
        EXPECT_EQ(c.accepted, verdict.accepted) << verdict.explanation;
        EXPECT_NE(std::string::npos, verdict.explanation.find(c.explanationHas)) << verdict.explanation;
        if (c.accepted)
            EXPECT_EQ(c.splitsBefore, verdict.splitsBefore);
    }
}

// Without the audio (a count of samples a recording) the counts and the splits are judged alike.
TEST(SplitJudge, CountsAloneAreJudgedTheSameWay)
{
    const SentAudio paused = sent(sendTimes({{50, 2500}}));
    EXPECT_TRUE(Talker::judgeSplits(paused, kept({{0, 50}, {50, 100}}, false), inactivityMs).accepted);
    EXPECT_FALSE(Talker::judgeSplits(paused, kept({{0, 40}, {40, 100}}, false), inactivityMs).accepted);
    EXPECT_FALSE(Talker::judgeSplits(paused, kept({{0, 50}, {50, 99}}, false), inactivityMs).accepted);
    EXPECT_FALSE(Talker::judgeSplits(paused, kept({{0, 50}, {49, 100}}, false), inactivityMs).accepted);
    const Talker::SplitVerdict inside = Talker::judgeSplits(
        paused,
        {KeptRecording::ofSamples("a", 50 * frameSamples + 80), KeptRecording::ofSamples("b", 50 * frameSamples - 80)},
        inactivityMs);
    EXPECT_FALSE(inside.accepted);
    EXPECT_NE(std::string::npos, inside.explanation.find("begins inside frame 50")) << inside.explanation;
}

// Recordings the receiver says overlap in time are not consecutive, whatever their audio.
TEST(SplitJudge, RecordingsThatOverlapInTimeAreNotConsecutive)
{
    const SentAudio paused = sent(sendTimes({{50, 2500}}));
    std::vector<KeptRecording> recordings = kept({{0, 50}, {50, 100}});
    recordings[0].startedMs = 10000;
    recordings[0].endedMs = 13000;
    recordings[1].startedMs = 15500;
    recordings[1].endedMs = 17000;
    EXPECT_TRUE(Talker::judgeSplits(paused, recordings, inactivityMs).accepted);
    recordings[1].startedMs = 12000;
    const Talker::SplitVerdict verdict = Talker::judgeSplits(paused, recordings, inactivityMs);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_NE(std::string::npos, verdict.explanation.find("not consecutive")) << verdict.explanation;
    // A split the sender made no pause for is named with the sender's gaps first, as a receiver
    // that took waiting datagrams for silence makes it.
    const Talker::SplitVerdict misjudged = Talker::judgeSplits(sent(sendTimes({})), recordings, inactivityMs);
    EXPECT_FALSE(misjudged.accepted);
    EXPECT_NE(std::string::npos, misjudged.explanation.find("its largest gap within 25 datagrams of it was 20.0 ms"))
        << misjudged.explanation;
}

// A wait the receiver made the sender's write take is no pause of the sender; times the sender did
// not keep in full explain nothing; nor does a transmission kept as nothing.
TEST(SplitJudge, WaitsForTheReceiverAndIncompleteTimesExplainNoSplit)
{
    const Talker::SplitVerdict held =
        Talker::judgeSplits(sent(sendTimes({}, 3000)), kept({{0, 50}, {50, 100}}), inactivityMs);
    EXPECT_FALSE(held.accepted) << held.explanation;

    SendTimes few(10);
    for (int k = 0; k < 20; ++k)
        few.sentAt(1, (1000 + 20 * k) * ms);
    EXPECT_TRUE(few.overflowed());
    EXPECT_EQ(10u, few.size());
    const Talker::SplitVerdict incomplete = Talker::judgeSplits(sent(few), kept({{0, 100}}), inactivityMs);
    EXPECT_FALSE(incomplete.accepted);
    EXPECT_NE(std::string::npos, incomplete.explanation.find("incomplete")) << incomplete.explanation;

    EXPECT_FALSE(Talker::judgeSplits(sent(sendTimes({})), {}, inactivityMs).accepted);
}

// The most recordings a count can allow: one, and one more a pause of the inactivity time.
TEST(SplitJudge, MostRecordingsCountsEachPauseOnce)
{
    EXPECT_EQ(1u, Talker::mostRecordings(sendTimes({}), inactivityMs));
    EXPECT_EQ(1u, Talker::mostRecordings(sendTimes({{50, 1500}}), inactivityMs));
    EXPECT_EQ(2u, Talker::mostRecordings(sendTimes({{50, 2500}}), inactivityMs));
    EXPECT_EQ(2u, Talker::mostRecordings(sendTimes({{50, 2500, true}}), inactivityMs));
    EXPECT_EQ(3u, Talker::mostRecordings(sendTimes({{20, 3000}, {70, 2600}}), inactivityMs));
    EXPECT_EQ(1u, Talker::mostRecordings(sendTimes({{50, 2500}}), 5000));
}

// A real sender's stamps: one a datagram, in order, taken as each call returned.
TEST(SplitJudge, ATransmissionKeepsASendTimeForEachDatagram)
{
    Talker::Transmission t = Talker::randomTransmission();
    t.frames = 10;
    ScopedSocket receiver(AF_INET, SOCK_DGRAM);
    const sockaddr_storage at = bindLocal(receiver.fd, AF_INET);
    ASSERT_EQ(AF_INET, at.ss_family);
    Talker::Sender sender("127.0.0.1");
    ASSERT_TRUE(sender.ok());
    SendTimes times;
    const int64_t before = SendTimes::now();
    ASSERT_TRUE(sender.transmit(*reinterpret_cast<const sockaddr_in*>(&at), t, &times));
    ASSERT_EQ(Talker::datagramCount(t), times.size());
    EXPECT_FALSE(times.overflowed());
    EXPECT_LE(before, times.begunAt());
    EXPECT_LE(times.begunAt(), times.at(0));
    for (size_t k = 1; k < times.size(); ++k)
        EXPECT_LE(times.at(k - 1), times.at(k));
    // Frame 9 was due 180 ms after the start.
    EXPECT_GE(times.at(9) - before, 9 * 20 * ms);
}

} // namespace

} // namespace SplitJudgeTests
