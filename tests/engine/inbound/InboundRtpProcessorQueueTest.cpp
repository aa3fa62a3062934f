// The jitter queue of an inbound processor, driven the way the engine drives it: packets through
// process on one side, a speaker's polls on the other, against a host with its own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/IInboundRtpProcessorHost.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/packets/IDecoder.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/FakeInboundRtpProcessorHost.hpp"
#include "tests/shared/support/ScopedEnvironmentVariable.hpp"

namespace InboundRtpProcessorQueueTests {

namespace {

using ConfigurationObjects::RtpProfile;

// Shared by the packet builder and the processors under test, so the sources match. The log
// expectations further down spell it out as ssrc=0x00001234, and have to change with it.
constexpr std::uint32_t kSsrc = 0x1234;

// One sample per payload byte: the byte (signed) times 256, so a test chooses the PCM it plays.
class ByteDecoder : public IDecoder {
public:
    // Clamps to maxSamples, so an oversized payload is cut rather than written past the output. A
    // byte of 64 becomes 16384 and -64 becomes -16384; the signed byte range times 256 runs from
    // -32768 to 32512, which fits 16 bits without overflow.
    std::int32_t decode(const unsigned char* payload, std::size_t payloadLength, std::int16_t* output,
                        std::size_t maxSamples) override
    {
        const std::size_t n = std::min(payloadLength, maxSamples);
        for (std::size_t i = 0; i < n; ++i)
            output[i] = static_cast<std::int16_t>(static_cast<std::int8_t>(payload[i]) * 256);
        // Status and sample count are both set on every call, so decoding here cannot fail, and an
        // empty payload simply gives 0 samples.
        lastDecodeStatus = kStatusOk;
        return static_cast<std::int32_t>(n);
    }
};

// Decodes with ByteDecoder, on its own clock.
class FakeHost : public FakeInboundRtpProcessorHost {
public:
    FakeHost() : FakeInboundRtpProcessorHost("jitter-group", "Jitter group", 10000) { useDecoder<ByteDecoder>(); }
};

// The profile a policy without a jitter section gives, which the figures start from.
RtpProfile baseProfile()
{
    RtpProfile profile;
    // 20 ms is 160 samples at the 8 samples per millisecond used throughout. That is below the
    // 480-sample release threshold, so tests on this profile need three 160-sample packets, or one
    // of 480, before playout begins.
    profile.jitterMinMs = 20;
    return profile;
}

using Bytes = std::vector<unsigned char>;

// The flags are the one part a caller chooses; the other arguments are zero or null. Returns just
// the bytes the builder reports as written, not the whole buffer, because rtp() works out its
// padding from this size.
Bytes talkerBody(std::uint16_t flags)
{
    unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
    const std::size_t n = HeaderExtensions::buildEngineHeaderExtension(flags, 0, 0, body, nullptr, nullptr, 0, 0);
    return Bytes(body, body + n);
}

// An RTP packet of the test source: payload type 0, samples bytes of value (one sample each), and a
// talker header when a body is given.
Bytes rtp(std::uint16_t sequence, std::uint32_t timestamp, std::size_t samples, std::int8_t value,
          const Bytes& talker = {})
{
    // 0x80 is RTP version 2 with no options, and 0x90 also sets the extension bit, which must
    // agree with whether the block below is appended. Sequence, timestamp and source follow in
    // network byte order, high byte first.
    Bytes p = {static_cast<unsigned char>(talker.empty() ? 0x80 : 0x90),
               0,
               static_cast<unsigned char>(sequence >> 8),
               static_cast<unsigned char>(sequence),
               static_cast<unsigned char>(timestamp >> 24),
               static_cast<unsigned char>(timestamp >> 16),
               static_cast<unsigned char>(timestamp >> 8),
               static_cast<unsigned char>(timestamp),
               static_cast<unsigned char>(kSsrc >> 24),
               static_cast<unsigned char>(kSsrc >> 16),
               static_cast<unsigned char>(kSsrc >> 8),
               static_cast<unsigned char>(kSsrc)};
    if (!talker.empty()) {
        // RTP gives the extension length in 32-bit words, not counting its own four-byte header,
        // so the size is rounded up. A 10-byte body would give 3 words.
        const std::size_t words = (talker.size() + 3) / 4;
        p.insert(p.end(), {0x07, 0x78, static_cast<unsigned char>(words >> 8), static_cast<unsigned char>(words)});
        p.insert(p.end(), talker.begin(), talker.end());
        // Zero padding up to the announced word count: 2 bytes for a 10-byte body. Without it the
        // receiver would take the first payload bytes as part of the extension and the sample
        // count would come out short.
        p.resize(p.size() + words * 4 - talker.size(), 0);
    }
    // With samples at 0 nothing is added, which makes the header-only packet that Source::end
    // sends.
    p.resize(p.size() + samples, static_cast<unsigned char>(value));
    return p;
}

} // namespace

} // namespace InboundRtpProcessorQueueTests

// Reaches into the queue for states the packet path never makes (the processor's friend, so it
// stays outside the file's namespace).
struct JitterQueueTestAccess {
    // What a new talk spurt or a new decoder does.
    static void resetQueue(InboundRtpProcessor& processor)
    {
        // resetQueueNoLock does not take the lock itself, as its name says, so it is held here for
        // the whole call.
        std::lock_guard<std::mutex> lock(processor.mutex);
        processor.resetQueueNoLock();
    }
    // Breaks the queue's count, as an accounting fault would.
    static void setSamplesInQueue(InboundRtpProcessor& processor, std::uint64_t samples)
    {
        std::lock_guard<std::mutex> lock(processor.mutex);
        // Changes the count alone. The queued packets stay where they are, so count and contents
        // disagree from here on.
        processor.samplesInQueue = samples;
    }
};

namespace InboundRtpProcessorQueueTests {

namespace {

// One remote source: its processor and the host it reports to. Packets carry a timestamp that
// follows the host clock, so arrival and timestamp spacing agree and the jitter estimate stays 0.
class Source {
public:
    // The processor is built on a reference to host. This works because host is declared before
    // processor: members are built in declaration order and destroyed in reverse, so the host
    // exists first and goes last.
    explicit Source(const RtpProfile& profile = baseProfile())
        : processor(std::make_unique<InboundRtpProcessor>(host, kSsrc, profile))
    {
    }

    // The packet arrives samples / 8 ms after the previous event.
    std::int32_t feed(std::uint16_t sequence, std::size_t samples = 160, std::int8_t value = 1,
                      const Bytes& talker = {})
    {
        // The clock moves before the packet is built, since the timestamp is taken from it: 160
        // samples move it 20 ms, and 20 ms times 8 is 160 ticks. Use sample counts divisible by 8,
        // or the division truncates and the timestamp step falls short of the audio sent.
        host.now += static_cast<std::int64_t>(samples / 8);
        const Bytes p = rtp(sequence, static_cast<std::uint32_t>(host.now.load() * 8), samples, value, talker);
        InboundRtpProcessor::Outputs out;
        return processor->process(p.data(), p.size(), out);
    }
    // The end of the transmission, signalled by a header-only packet.
    std::int32_t end(std::uint16_t sequence)
    {
        // The clock does not move here, so the packet carries the timestamp of the current
        // instant. It has no payload and adds nothing to the queued sample count.
        const Bytes p = rtp(sequence, static_cast<std::uint32_t>(host.now.load() * 8), 0, 0, talkerBody(0x0002));
        InboundRtpProcessor::Outputs out;
        return processor->process(p.data(), p.size(), out);
    }
    // Moves the clock 20 ms whatever count is, so a poll of 80 or 480 samples takes the same time
    // as one of 160. Later packets take their timestamps from the same clock, so polling does not
    // disturb the jitter estimate. Without a destination the samples go to a scratch buffer and
    // just the returned count remains.
    std::size_t poll(std::size_t count = 160, std::int16_t* destination = nullptr, bool mix = false)
    {
        host.now += 20;
        std::vector<std::int16_t> scratch;
        if (destination == nullptr) {
            scratch.assign(count, 0);
            destination = scratch.data();
        }
        return processor->pollSourceAudio(destination, count, mix);
    }
    // Returns a copy taken at the call. Tests that keep it in a variable have to ask again after
    // another feed or poll.
    InboundRtpProcessor::QueueLevels levels() { return processor->getQueueLevels(); }

    // Must stay above processor, which refers to it during construction and until its destruction.
    FakeHost host;
    std::unique_ptr<InboundRtpProcessor> processor;
};

bool startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal instead of throwing, because the start
    // position 0 is valid for an empty string too.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// For messages whose tail holds figures a test does not want to pin down. Where the full text is
// known the tests use the logger's own count.
int countStartingWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return startsWith(t, prefix); }));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Levels of a source nothing is known about yet: they come from the profile alone.

TEST(JitterQueueLevels, FromTheProfileBeforeAnyPoll)
{
    struct Case {
        const char* name;
        std::int32_t jitterMinMs, jitterMaxMs, factor, forceTrimAtMs;
        std::uint64_t optimal, minLevel, maxLevel, threshold;
    };
    // Figures are samples, 8 per millisecond: 600 ms gives 4800, and times the factor 8 gives
    // 38400. In the capped row 10000 ms is 80000 samples, two thirds of it 53333, and times 8 that
    // is 426664. In the raised row the minimum of 1000 ms lifts both the lower level and the
    // threshold to 8000, while optimal stays at the configured 100 ms, 800 samples.
    const Case cases[] = {
        {"nothing known: 600 ms", 20, 10000, 8, 0, 4800, 4800, 38400, 480},
        {"forced trim level", 20, 10000, 8, 200, 1600, 1600, 12800, 480},
        {"capped at two thirds of the maximum", 20, 10000, 8, 10000, 80000, 53333, 426664, 480},
        {"raised to the minimum", 1000, 10000, 8, 100, 800, 8000, 64000, 8000},
        {"a factor below one keeps the upper level at the lower one", 20, 10000, 0, 0, 4800, 4800, 4800, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpProfile profile = baseProfile();
        profile.jitterMinMs = c.jitterMinMs;
        profile.jitterMaxMs = c.jitterMaxMs;
        profile.jitterMaxFactor = c.factor;
        profile.jitterForceTrimAtMs = c.forceTrimAtMs;
        Source source(profile);
        const auto levels = source.levels();
        EXPECT_EQ(c.optimal, levels.optimal);
        EXPECT_EQ(c.minLevel, levels.minLevel);
        EXPECT_EQ(c.maxLevel, levels.maxLevel);
        EXPECT_EQ(c.threshold, levels.releaseThreshold);
    }
}

// A speaker taking 160 samples every 20 ms sets the optimal level to twice its poll, doubled per
// underrun; two underruns double the lower level again.
TEST(JitterQueueLevels, FollowThePollsAndTheUnderruns)
{
    Source source;
    std::uint16_t sequence = 1;
    for (std::uint64_t underrun = 1; underrun <= 2; ++underrun) {
        // Three packets make 480 samples, exactly the release threshold. The three polls below
        // then empty the queue, so the fourth is the dry one and brings one underrun per round.
        // The second round has to fill up again because the underrun sent the queue back to
        // buffering.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(0, source.feed(sequence++));
        ASSERT_TRUE(source.processor->isQueueReleased());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(160u, source.poll());
        ASSERT_EQ(0u, source.poll());
        ASSERT_EQ(underrun, source.levels().underruns);
    }
    const auto levels = source.levels();
    // Twice the 160-sample poll is 320, and 960 is three times that after two underruns. The lower
    // level is 2 x 960 = 1920, and the upper one 8 x 1920 = 15360. The release threshold does not
    // move with them.
    EXPECT_EQ(960u, levels.optimal);
    EXPECT_EQ(1920u, levels.minLevel);
    EXPECT_EQ(15360u, levels.maxLevel);
    EXPECT_EQ(480u, levels.releaseThreshold);
    // Running dry is not loss: the sequence numbers go on without a gap across both underruns.
    EXPECT_EQ(0u, source.processor->getPacketsLost());
}

// ---------------------------------------------------------------------------------------------
// Playout.

TEST(JitterQueuePlayout, DryReleasedPollCountsOneUnderrunThenBuffersToTheThreshold)
{
    Source source;
    source.feed(1);
    source.feed(2);
    EXPECT_FALSE(source.processor->isQueueReleased());
    source.feed(3);
    EXPECT_TRUE(source.processor->isQueueReleased()) << "480 samples meet the 60 ms threshold";
    EXPECT_EQ(480u, source.processor->getSamplesInQueue());

    // Takes all of the first two packets and 80 samples of the third. The third leaves the queue
    // when playing starts, so the count falls to 0 while 80 of its samples are still to come.
    EXPECT_EQ(400u, source.poll(400));
    EXPECT_EQ(0u, source.processor->getSamplesInQueue()) << "the packet being played is not counted";
    // A short return is how a poll shows that the audio ran out. The same call counts the underrun
    // and goes back to buffering, so the next poll gets nothing until 480 samples have gathered
    // again.
    EXPECT_EQ(80u, source.poll(160)) << "what was left";
    EXPECT_EQ(1u, source.levels().underruns);
    EXPECT_FALSE(source.processor->isQueueReleased());

    EXPECT_EQ(0u, source.poll());
    source.feed(4);
    source.feed(5);
    EXPECT_EQ(0u, source.poll()) << "320 samples are below the threshold";
    source.feed(6);
    EXPECT_EQ(160u, source.poll());
    EXPECT_EQ(1u, source.levels().underruns) << "a buffering poll is no underrun";
}

// Sequences 101 and 102 are absent between 100 and 103, hence 2. Counting waits for playout, so
// the figure is still 0 after the three feeds although the gap is already in the queue.
TEST(JitterQueuePlayout, GapBetweenPlayedSequencesCountsAsLost)
{
    Source source;
    source.feed(100);
    source.feed(103);
    source.feed(104);
    EXPECT_EQ(0u, source.processor->getPacketsLost()) << "counted when played, not when queued";
    EXPECT_EQ(480u, source.poll(480));
    EXPECT_EQ(2u, source.processor->getPacketsLost());
}

// The sample is value times 256: 64 gives 16384, and mixed into 100 it gives 16484. Mixed into
// 20000 the sum would be 36384, which is held at 32767 instead of wrapping negative; the negative
// case mirrors it. A muted source still reports 480 samples delivered: copying overwrites the
// buffer with zeroes, mixing leaves it as it was.
TEST(JitterQueuePlayout, CopiesMixesWithSaturationOrZeroes)
{
    struct Case {
        const char* name;
        std::int8_t value; // sample = value x 256
        std::int16_t before;
        bool mix;
        bool specializerMuted;
        std::int16_t after;
    };
    const Case cases[] = {
        {"copy", 64, 20000, false, false, 16384},
        {"mix", 64, 100, true, false, 16484},
        {"mix saturates up", 64, 20000, true, false, 32767},
        {"mix saturates down", -64, -20000, true, false, -32768},
        {"muted specializer copies silence", 64, 20000, false, true, 0},
        {"muted specializer adds nothing", 64, 20000, true, true, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source source;
        source.processor->setSpecializerMuted(c.specializerMuted);
        // One packet of 480 samples meets the threshold by itself, so the single poll below is
        // served in full from one value and the whole buffer can be compared.
        ASSERT_EQ(0, source.feed(1, 480, c.value));
        std::vector<std::int16_t> out(480, c.before);
        EXPECT_EQ(480u, source.poll(480, out.data(), c.mix));
        EXPECT_EQ(std::vector<std::int16_t>(480, c.after), out);
    }
}

// The first poll of 240 takes 160 samples of packet 1 and 80 of packet 2. The second must resume
// in the middle of packet 2, with its remaining 80, before it moves on to packet 3. The values
// 256, 512 and 768 tell which packet a sample came from.
TEST(JitterQueuePlayout, PollSpanningPacketsKeepsTheirOrder)
{
    Source source;
    source.feed(1, 160, 1);
    source.feed(2, 160, 2);
    source.feed(3, 160, 3);
    std::vector<std::int16_t> out(240, 0);
    ASSERT_EQ(240u, source.poll(240, out.data()));
    EXPECT_EQ(256, out[0]);
    EXPECT_EQ(256, out[159]);
    EXPECT_EQ(512, out[160]);
    ASSERT_EQ(240u, source.poll(240, out.data()));
    EXPECT_EQ(512, out[79]);
    EXPECT_EQ(768, out[80]);
    EXPECT_EQ(768, out[239]);
}

TEST(JitterQueuePlayout, SilencedSourceReturnsNothingAndStillDrains)
{
    Source source;
    source.feed(1, 160, 10, talkerBody(0x0040));
    source.feed(2, 160, 10);
    source.feed(3, 160, 10);
    source.feed(4, 160, 10);
    EXPECT_EQ(5, source.end(5)) << "header only";
    // Four packets of 160; the header-only end packet adds none. The polls below take this to 480
    // and 320, then to 160, and the last packet is played in two halves.
    ASSERT_EQ(640u, source.processor->getSamplesInQueue());

    // Silenced after the packets were queued, so the polls have real audio to discard. Each
    // returns 0, which means the return value cannot tell a silenced source from an empty one; the
    // sample count and the host's drained counter show the progress.
    source.processor->setSilenced(true);
    for (const bool mix : {false, true}) {
        std::vector<std::int16_t> destination(160, 7);
        EXPECT_EQ(0u, source.poll(160, destination.data(), mix));
        EXPECT_EQ(std::vector<std::int16_t>(160, 7), destination) << "a silenced source leaves the speaker alone";
    }
    EXPECT_EQ(320u, source.processor->getSamplesInQueue()) << "its queue drains as usual";
    EXPECT_EQ(0u, source.poll(160));
    EXPECT_EQ(0, source.host.drained.load());
    // Takes the last packet out and plays half of it. The count is 0 from here on, yet 80 samples
    // remain, so a drained report based on the count alone would come one poll too early.
    EXPECT_EQ(0u, source.poll(80));
    EXPECT_EQ(0u, source.processor->getSamplesInQueue());
    EXPECT_EQ(0, source.host.drained.load()) << "the packet still playing is queued audio";
    EXPECT_EQ(0u, source.poll(80));
    EXPECT_EQ(1, source.host.drained.load());
    EXPECT_EQ(kSsrc, source.host.lastDrainedSsrc.load()) << "reported for its own source";
    EXPECT_EQ(0u, source.poll(160));
    EXPECT_EQ(1, source.host.drained.load()) << "reported once";
}

TEST(JitterQueuePlayout, UnderrunsAreForgivenAfterEnoughFullPolls)
{
    RtpProfile profile = baseProfile();
    // Small figures so that forgiveness falls within a few polls: 40 ms is two polls of 160
    // samples, and the ager of 2 needs two steps down to reach 0.
    profile.jitterUnderrunReductionThresholdMs = 40;
    profile.jitterUnderrunReductionAger = 2;
    Source source(profile);
    std::uint16_t sequence = 1;
    for (int i = 0; i < 3; ++i)
        source.feed(sequence++);
    for (int i = 0; i < 3; ++i)
        source.poll();
    ASSERT_EQ(0u, source.poll());
    ASSERT_EQ(1u, source.levels().underruns);

    // Ten packets hold more than the four polls below take, so each poll is full and no second
    // underrun disturbs the count.
    for (int i = 0; i < 10; ++i)
        source.feed(sequence++);
    // 20 ms served: below the threshold; 40 ms: the ager counts 2 -> 1; 60 ms: 1 -> 0, forgiven.
    const std::uint64_t expected[] = {1, 1, 0, 0};
    for (const std::uint64_t underruns : expected) {
        ASSERT_EQ(160u, source.poll());
        EXPECT_EQ(underruns, source.levels().underruns);
    }
}

TEST(JitterQueuePlayout, ZeroSampleRequestDeliversNothingAndSaysSo)
{
    ScopedCapturingLogger log;
    Source source;
    for (std::uint16_t s = 1; s <= 3; ++s)
        source.feed(s);
    std::int16_t sample = 5;
    // Called directly instead of through Source::poll, so the clock stands still. The queue is
    // released and holds 480 samples, which leaves the zero request as the one reason for getting
    // nothing.
    EXPECT_EQ(0u, source.processor->pollSourceAudio(&sample, 0, false));
    EXPECT_EQ(5, sample);
    EXPECT_EQ(480u, source.processor->getSamplesInQueue());
    EXPECT_EQ(1, log.logger.count(ILogger::levelFatal, source.processor->getLogTag(), "maxSamples == 0"));
}

// A count below the packet taken out is an accounting fault: said at fatal level, and the queue
// starts again instead of wrapping the count.
TEST(JitterQueuePlayout, CountBelowThePacketTakenResetsTheQueue)
{
    ScopedCapturingLogger log;
    Source source;
    for (std::uint16_t s = 1; s <= 3; ++s)
        source.feed(s);
    // 100 is less than the 160 samples of the next packet. Subtracting would wrap the unsigned
    // count to a huge number, so the poll has to notice before it subtracts.
    JitterQueueTestAccess::setSamplesInQueue(*source.processor, 100);
    EXPECT_EQ(0u, source.poll());
    EXPECT_EQ(
        1, log.logger.count(ILogger::levelFatal, source.processor->getLogTag(),
                            "pollSourceAudio - _samplesInQueue 100 is less than the packet we're extracting 160!!!"));
    EXPECT_EQ(0u, source.processor->getSamplesInQueue());
    EXPECT_FALSE(source.processor->isQueueReleased());
    // The reset also dropped the release, so playout needs a fresh 480 samples. Packets 4 to 6
    // supply exactly that.
    for (std::uint16_t s = 4; s <= 6; ++s)
        source.feed(s);
    EXPECT_EQ(160u, source.poll()) << "playout starts again";
}

// ---------------------------------------------------------------------------------------------
// Trimming: packets of 400 samples (50 ms) arrive with nobody polling; the table gives the
// samples queued after each one.

namespace {

// The untrimmed part of a row: ramp(400, 3) is 400, 800, 1200, one entry per packet. A count of 0
// gives an empty vector.
std::vector<std::uint64_t> ramp(std::uint64_t step, int count)
{
    std::vector<std::uint64_t> v;
    for (int i = 1; i <= count; ++i)
        v.push_back(step * static_cast<std::uint64_t>(i));
    return v;
}

// Joins two rows end to end; it does not add element by element. Argument-dependent lookup would
// not search this namespace for std::vector operands, so the operator has to be declared in a
// scope enclosing the table that uses it.
std::vector<std::uint64_t> operator+(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Overflow: the third packet makes 1200, 400 over the limit of 800, but 20 ms allows 160 samples,
// leaving 1040. Low latency: 1200 is 400 over optimal, 10% is 40, leaving 1160; then 1560 loses
// 76. Standard: 4000 is above the middle, 10% of 3600 is 360, leaving 3640. Clip: 8000 down to the
// middle would be 4400, the 250 ms cap allows 2000, leaving 6000.
TEST(JitterQueueTrimming, ByMode)
{
    struct Case {
        const char* name;
        std::int32_t mode, jitterMaxMs, maxTrimMs, trimPercentage, forceTrimAtMs, clipPercentage;
        // Its length also decides how many packets the row feeds, so adding an entry lengthens the
        // run.
        std::vector<std::uint64_t> queued;
    };
    // Overflow rows: 800 samples is the most; levels 533 / 4264, nothing gentle.
    // Gentle rows: levels 800 / 6400 (middle 3600), optimal 800.
    const Case cases[] = {
        {"overflow, standard", 0, 100, 20, 0, 0, 0, {400, 800, 1040, 1280, 1520}},
        {"overflow, low latency", 1, 100, 20, 0, 0, 0, {400, 800, 1040, 1280, 1520}},
        {"overflow, release on end", 2, 100, 20, 0, 0, 0, {400, 800, 1040, 1280, 1520}},
        {"overflow without a per-packet cap trims all the excess", 2, 100, 0, 0, 0, 0, {400, 800, 800, 800}},
        {"low latency trims 10% of the excess over the optimal level",
         1,
         10000,
         250,
         10,
         100,
         0,
         {400, 800, 1160, 1484, 1776}},
        {"standard trims 10% of the middle level above it", 0, 10000, 250, 10, 100, 0,
         ramp(400, 9) + std::vector<std::uint64_t>{3640, 3680}},
        {"release on end has no gentle trim", 2, 10000, 250, 10, 100, 0, ramp(400, 11)},
        {"no gentle trim without a per-packet cap", 0, 10000, 0, 10, 100, 0, ramp(400, 11)},
        {"clip after the hang time, to the middle, capped", 0, 10000, 250, 0, 100, 10,
         ramp(400, 19) + std::vector<std::uint64_t>{6000, 6400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpProfile profile = baseProfile();
        profile.mode = c.mode;
        profile.jitterMaxMs = c.jitterMaxMs;
        profile.jitterMaxTrimMs = c.maxTrimMs;
        profile.jitterTrimPercentage = c.trimPercentage;
        profile.jitterForceTrimAtMs = c.forceTrimAtMs;
        profile.jitterMaxExceededClipPerc = c.clipPercentage;
        // Two packets' worth, since each 400-sample packet moves the clock 50 ms. It matters in
        // the clip row, where the queue passes the upper level of 6400 for several packets before
        // anything is removed.
        profile.jitterMaxExceededClipHangMs = 100;
        Source source(profile);
        std::vector<std::uint64_t> queued;
        for (std::size_t i = 0; i < c.queued.size(); ++i) {
            ASSERT_EQ(0, source.feed(static_cast<std::uint16_t>(i + 1), 400));
            // Read after each packet rather than at the end, so a trim that came one packet early
            // or late shows up even if the final level agreed.
            queued.push_back(source.processor->getSamplesInQueue());
        }
        EXPECT_EQ(c.queued, queued);
        EXPECT_TRUE(source.processor->isQueueReleased());
    }
}

// Trimmed packets were received: playout goes on from what is left without counting them lost.
TEST(JitterQueueTrimming, TrimmedPacketsAreNotCountedLost)
{
    RtpProfile profile = baseProfile();
    profile.jitterMaxMs = 100;
    // Zero switches gentle trimming off and lifts the cap on overflow trimming, so the whole
    // excess over 800 samples goes at once.
    profile.jitterMaxTrimMs = 0;
    Source source(profile);
    source.feed(1, 400);
    source.feed(2, 400);
    // Plays packet 1, so there is a last played sequence to compare with. That leaves 400 queued;
    // packet 3 fills up to 800, and packets 4, 5 and 6 each push out 400.
    ASSERT_EQ(400u, source.poll(400));
    for (std::uint16_t s = 3; s <= 6; ++s)
        source.feed(s, 400);
    ASSERT_EQ(800u, source.processor->getSamplesInQueue());
    ASSERT_EQ(800u, source.poll(800));
    EXPECT_EQ(0u, source.processor->getPacketsLost());
}

// ---------------------------------------------------------------------------------------------
// Diagnostics.

TEST(JitterQueueDiagnostics, DetailedLogTellsTheQueueStory)
{
    // Both the variable and the logger are set up before the source, because the "start" settings
    // are written while the processor is being constructed.
    ScopedEnvironmentVariable detailed("OSTREL_JB_LOG_DETAILED", "Y");
    ScopedCapturingLogger log;
    Source source;
    const std::string tag = source.processor->getLogTag();
    for (const char* label : {"start", "restart"}) {
        SCOPED_TRACE(label);
        // Compares as strings, since comparing the two char pointers would test addresses. The
        // first pass reads what construction logged; the second clears that and causes a reset, so
        // each label is looked for in its own output.
        if (std::string(label) == "restart") {
            log.logger.clear();
            JitterQueueTestAccess::resetQueue(*source.processor);
            EXPECT_EQ(1, log.logger.count(kError, tag, "#JB# ------> return to buffering"));
        }
        const auto settings = log.logger.texts(kDebug, tag);
        const std::string prefix = std::string("#JB# settings ") + label;
        EXPECT_EQ(1,
                  countStartingWith(settings, prefix
                                                  + " ssrc=0x00001234 mode=jmStandard jitterMinMs=20 jitterMaxMs=10000 "
                                                    "jitterMaxFactor=8 jitterTrimPct=10 jitterMaxTrimMs=250"));
        EXPECT_EQ(1, countStartingWith(settings, prefix
                                                     + " lateSeqRange=5 lateTsRangeMs=2000 underrunThreshMs=1500 "
                                                       "underrunAger=100 forceTrimAtMs=0 maxExceededClipPct=10 "
                                                       "maxExceededClipHangMs=1500 inactivityMs=500 "
                                                       "signalledInactivityMs=2000 zombieLifetimeMs=15000"));
    }
    // Drops the settings lines, so the counts below belong to this short run: three packets with a
    // gap of two, one poll that plays them all, one that finds the queue dry.
    log.logger.clear();
    source.feed(100);
    source.feed(103);
    source.feed(104);
    source.poll(480);
    source.poll(160);
    source.processor->logStats();

    const auto errors = log.logger.texts(kError, tag);
    EXPECT_EQ(1, countStartingWith(errors, "#JB# ------> underrun_queue_dry jit=0.000 ms siq=0 bufMs=0.0 min="));
    EXPECT_EQ(2, countStartingWith(errors, "#JB# ------> return to buffering"))
        << "the first decoder's reset, the underrun";
    EXPECT_EQ(1, countStartingWith(log.logger.texts(kInfo, tag), "#JB# ------> release_queue jit=0.000 ms siq=480 "));
    EXPECT_EQ(1, log.logger.count(kWarning, tag,
                                  "#JB# missing_packets ssrc=0x00001234 last_seq=100 current_seq=103 missing=2"));
    // The loss percentage is taken over the packets received: 2 lost against 3 received is
    // 66.6667%. Measured against the 5 expected it would be 40%.
    const auto debug = log.logger.texts(kDebug, tag);
    EXPECT_EQ(3, countStartingWith(debug, "#JB# consumed 160 jit="));
    EXPECT_EQ(
        1, countStartingWith(debug, "logStats: pktsRx=3, pktsLost=2 (66.6667%), pktsDiscarded=0, jit=0.0000, siq=0, "));
}

TEST(JitterQueueDiagnostics, QueueStateLinesFollowSystemFlagBitZero)
{
    ScopedCapturingLogger log;
    for (const std::uint64_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        log.logger.clear();
        Source source;
        // Set after construction, so the flag has to take effect on a processor that already
        // exists.
        source.host.flags = flags;
        source.poll();
        const auto debug = log.logger.texts(kDebug, source.processor->getLogTag());
        // The line expected with the flag set shows opt=320, twice this one poll of 160, while min
        // and max still hold the profile's figures of 4800 and 38400. under=0 because a queue that
        // was never released cannot underrun.
        const int expected = flags & 1 ? 1 : 0;
        EXPECT_EQ(expected, std::count(debug.begin(), debug.end(),
                                       "#JBSI#: pollSourceAudio - queue is buffering       rlsd=0, jit=0.000, siq=0, "
                                       "min=4800, max=38400, trimmed=0, over=0, under=0, opt=320"));
    }
}

// A speaker polling a released queue writes no line at all while the diagnostics are off.
TEST(JitterQueueDiagnostics, PlayoutLogsNothingWithoutDiagnostics)
{
    Source source;
    for (std::uint16_t s = 1; s <= 6; ++s)
        source.feed(s);
    // Installed after the feeds, so whatever construction and the release write is not captured.
    // The six packets cover exactly six polls; a seventh would find the queue dry.
    ScopedCapturingLogger log;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(160u, source.poll());
    EXPECT_TRUE(log.logger.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// A speaker thread polling while "engineMainQ" processes, silences, zombifies and resurrects.
// Built with -fsanitize=thread this is the race check of the queue.

TEST(JitterQueueThreads, PollerAgainstProcessing)
{
    // Used by both threads, so it must outlive the speaker. The speaker calls the processor
    // directly and not Source::poll, which leaves this thread alone in moving the clock.
    Source source;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> polled{0};
    std::atomic<std::uint64_t> polls{0};
    std::thread speaker([&] {
        std::vector<std::int16_t> out(160);
        bool mix = false;
        while (!stop.load()) {
            polled += source.processor->pollSourceAudio(out.data(), out.size(), mix);
            ++polls;
            // Alternates copying and mixing, so both ways of writing the output run against the
            // processing thread.
            mix = !mix;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::uint16_t sequence = 1;
    for (int round = 0; round < 40; ++round) {
        source.feed(sequence++, 160, 1, talkerBody(0x0040));
        // Read after the first packet of the round and compared at its end, so at least one poll
        // must finish while the round is under way or during the wait.
        const std::uint64_t pollsBefore = polls.load();
        for (int i = 0; i < 10; ++i) {
            source.feed(sequence++, 160, static_cast<std::int8_t>(i));
            if (i % 3 == 0)
                sequence++; // a lost packet now and then
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The speaker polls within every talk, however late the machine lets it run.
        EXPECT_TRUE(eventually([&] { return polls.load() > pollsBefore; })) << round;
        // The settings change at different intervals, so the rounds meet varying combinations.
        // They are set after the round's packets and therefore act on what is still queued and on
        // the next round.
        source.processor->setSilenced(round % 2 == 0);
        source.processor->setSpecializerMuted(round % 3 == 0);
        source.end(sequence++);
        source.processor->logStats();
        // Rounds 3, 7 and so on up to 39, ten times in all. The source is resurrected at once, so
        // the next round feeds a live one.
        if (round % 4 == 3) {
            source.processor->onTransitionedToZombieState();
            source.processor->resurrect();
        }
        (void)source.processor->isExpired(source.host.now.load());
    }
    // The speaker gets its turn whenever the machine gives it one: the check waits for it, not
    // for the rounds above to have been slow enough.
    EXPECT_TRUE(eventually([&] { return polled.load() + static_cast<std::uint64_t>(source.host.drained.load()) > 0; }));
    // The order matters: stop, join, then destroy the processor. The speaker still dereferences it
    // until joined, so an earlier reset would leave it polling a destroyed object. The checks
    // above are EXPECT and not ASSERT because an early return would destroy a running std::thread,
    // which terminates the program.
    stop = true;
    speaker.join();
    source.processor.reset();
}

// ---------------------------------------------------------------------------------------------
// A speaker that stops polling leaves its sources' queues filling; every queue draws on the
// engine's one RTP pool, which recordings share.

namespace {

// A host whose packets come from a pool shared with other hosts, as the engine's do.
class SharedPoolHost : public FakeHost {
public:
    explicit SharedPoolHost(PacketAllocator& pool) : pool(pool) {}
    RtpPacket* allocateRtpPacket() override
    {
        // The cast relies on asking the pool for kRtp. A null pointer stays null through it, so
        // the caller sees the pool's answer unchanged.
        return static_cast<RtpPacket*>(pool.allocatePacket(IPooledPacket::kRtp));
    }
    // Held by reference and shared, so it must outlive each host built on it.
    PacketAllocator& pool;
};

} // namespace

TEST(JitterQueueCap, StalledSpeakersCannotStarveARecording)
{
    ScopedCapturingLogger log;
    // Declared before the talkers, so it is destroyed after them: their queues may hold packets of
    // this pool until the end.
    PacketAllocator pool;
    // Well below the 16 x 1000 packets fed to the stalled talkers later. Unbounded queues would
    // use it up, and the recording would be refused packets.
    pool.rtpPool().setMaxActiveObjects(4096);
    struct Talker {
        explicit Talker(PacketAllocator& pool, bool queueing)
            : host(pool), processor(std::make_unique<InboundRtpProcessor>(host, kSsrc, baseProfile()))
        {
            // The recording runs with queueing off and is never polled, so what it needs from the
            // pool is a packet for the one being processed.
            processor->setQueueingEnabled(queueing);
        }
        std::int32_t feed(std::uint16_t sequence)
        {
            host.now += 20;
            // The timestamp comes from the sequence, 160 per packet, and the clock moves 20 ms per
            // packet, so the two agree without Source's clock-based timestamps. Polling here does
            // not move the clock.
            const Bytes p = rtp(sequence, static_cast<std::uint32_t>(sequence) * 160, 160, 1);
            InboundRtpProcessor::Outputs out;
            return processor->process(p.data(), p.size(), out);
        }
        SharedPoolHost host;
        std::unique_ptr<InboundRtpProcessor> processor;
    };
    std::vector<std::unique_ptr<Talker>> stalled;
    std::vector<std::int16_t> scratch(160);
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(std::make_unique<Talker>(pool, true));
        // The speaker played the first packets and ran dry once (which stops the gentle trimming),
        // then stopped polling.
        for (std::uint16_t sequence = 1; sequence <= 5; ++sequence)
            stalled.back()->feed(sequence);
        // Five packets hold 800 samples, so five polls are served, the sixth runs dry and counts
        // the underrun, and the seventh finds a buffering queue.
        for (int poll = 0; poll < 7; ++poll)
            stalled.back()->processor->pollSourceAudio(scratch.data(), scratch.size(), false);
    }
    Talker recording(pool, false);

    // 20 s at 50 packets a second.
    int recorded = 0;
    for (std::uint16_t sequence = 6; sequence <= 1005; ++sequence) {
        // The stalled talkers go first in each step, so the recording asks for its packet after
        // all of them have taken theirs.
        for (auto& talker : stalled)
            talker->feed(sequence);
        if (recording.feed(sequence) == InboundRtpProcessor::resultProcessed)
            ++recorded;
    }
    // Sequences 6 to 1005 are 1000 packets, and each must be processed. One refused allocation or
    // one discarded packet would show here.
    EXPECT_EQ(recorded, 1000);
    PoolStats stats;
    pool.rtpPool().getStats(stats);
    EXPECT_EQ(stats.allocationDenials, 0u);
    // Bounds the packets still out of the pool: the queue cap for each of the 16 stalled talkers,
    // plus one more for each.
    EXPECT_LE(stats.activeObjects, 16u * InboundRtpProcessor::maxQueuedPackets + 16u);
}

} // namespace InboundRtpProcessorQueueTests
