/*
 * Mixes scripted sources through a playback output with a simulated device and checks the samples,
 * the device starts and stops, and the polls that must not write. Sources are polled directly
 * through pollAndMix() or by a main-queue task that pollIntoV2() submits; in pull mode
 * pollIntoV2() reads previously buffered audio instead. Several buffers are prefilled with 0x5555,
 * so that written silence can be told from memory nobody touched.
 */
#include "engine/audio/AudioOutput.hpp"

#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/ManualClock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace AudioOutputTests {

namespace {

// Serves a finite list of samples and removes what it has served, so a later poll continues after
// it and an exhausted source returns 0. With `mix` set it adds to the destination, otherwise it
// overwrites.
class FakeSource : public IAudioSource {
public:
    FakeSource(std::vector<std::int16_t> samples, bool muted = false, int left = 100, int right = 100, int gain = 0)
        : samples(std::move(samples)), muted(muted), left(left), right(right), gain(gain)
    {
    }
    void getSourceState(bool* m, std::int32_t* l, std::int32_t* r, std::int32_t* g) override
    {
        *m = muted;
        *l = left;
        *r = right;
        *g = gain;
    }
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool mix) override
    {
        ++polls;
        const std::size_t n = std::min(count, samples.size());
        for (std::size_t i = 0; i < n; ++i) {
            // The sum is formed in int and clamped before it is narrowed: 30000 + 10000 is 40000
            // and becomes 32767 instead of wrapping.
            const int v = mix ? destination[i] + samples[i] : samples[i];
            destination[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::vector<std::int16_t> samples;
    bool muted;
    int left;
    int right;
    int gain;
    int polls = 0;
};

// Stands in for a device that opens at once: startDevice() calls start() itself. onStop runs
// inside stopDevice(), which lets a test act while the device is closing.
class TestOutput : public AudioOutput {
public:
    bool startDevice() override
    {
        ++starts;
        start();
        return true;
    }
    void stopDevice() override
    {
        ++stops;
        if (onStop)
            onStop();
    }
    void onAudioPolled(std::size_t count, std::uint64_t, std::uint64_t) override { polled.push_back(count); }
    int starts = 0;
    int stops = 0;
    std::vector<std::size_t> polled;
    std::function<void()> onStop;
};

class AudioOutputTest : public ::testing::Test {
protected:
    AudioOutputTest()
    {
        output->addRef();
        output->setEngine(&audio.engine);
        output->setInternalFormat(16000, 2);
    }
    ~AudioOutputTest() override
    {
        audio.drain();
        output->release();
    }
    ScopedCapturingLogger log;
    AudioTestEngine audio;
    TestOutput* output = new TestOutput();
};

TEST_F(AudioOutputTest, IsAStereoOutput)
{
    EXPECT_EQ(output->getChannels(), 2);
    EXPECT_EQ(output->getDirection(), 2);
}

TEST_F(AudioOutputTest, MixesSourcesWithTheirSettings)
{
    struct Case {
        const char* name;
        std::vector<FakeSource> sources;
        std::vector<std::int16_t> expected; // 4 samples asked
    };
    // Volumes and gain act as percentages: right at 50 turns 100 into 50, gain +100 turns 20000
    // into 40000, clamped to 32767, and in the last case 1 plus half of 10 gives 6.
    const std::vector<Case> cases = {
        {"one default source", {FakeSource({1, 2, 3, 4})}, {1, 2, 3, 4}},
        {"short source leaves a silent tail", {FakeSource({7, 8})}, {7, 8, 0, 0}},
        {"saturates high and low",
         {FakeSource({30000, -30000, 1, 0}), FakeSource({10000, -10000, 1, 0})},
         {32767, -32768, 2, 0}},
        {"left and right at 0 silence a source", {FakeSource({100, 100, 100, 100}, false, 0, 0)}, {0, 0, 0, 0}},
        {"right at 50 halves every odd sample", {FakeSource({100, 100, 100, 100}, false, 100, 50)}, {100, 50, 100, 50}},
        {"gain +100 doubles", {FakeSource({100, -100, 20000, 0}, false, 100, 100, 100)}, {200, -200, 32767, 0}},
        {"a muted source adds nothing",
         {FakeSource({5, 5, 5, 5}), FakeSource({1000, 1000, 1000, 1000}, true)},
         {5, 5, 5, 5}},
        {"a muted first source leaves the others", {FakeSource({9, 9}, true), FakeSource({1, 2, 3, 4})}, {1, 2, 3, 4}},
        {"settings after a default source mix in",
         {FakeSource({1, 1, 1, 1}), FakeSource({10, 10, 10, 10}, false, 50, 50)},
         {6, 6, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Polling consumes the samples and the table is const, so each case works on a copy. The
        // vector must not be resized afterwards, because the output is given pointers to its
        // elements.
        std::vector<FakeSource> sources = c.sources;
        auto* out = new TestOutput();
        out->addRef();
        out->setInternalFormat(16000, 2);
        for (FakeSource& s : sources)
            out->addSource(&s);
        std::vector<std::int16_t> destination(4, 0x5555);
        EXPECT_EQ(out->pollAndMix(destination.data(), 4), 4u);
        EXPECT_EQ(destination, c.expected);
        EXPECT_EQ(out->polled, (std::vector<std::size_t>{4}));
        // Muted sources are drained too.
        for (const FakeSource& s : sources)
            EXPECT_EQ(s.polls, 1);
        for (FakeSource& s : sources)
            out->removeSource(&s);
        out->release();
    }
}

TEST_F(AudioOutputTest, FirstSourceOpensTheDeviceOnce)
{
    FakeSource a({}), b({});
    output->addSource(&a);
    // Adding the same source again is ignored: two sources are counted, not three, and the device
    // is started only for the first.
    output->addSource(&a);
    output->addSource(&b);
    EXPECT_EQ(output->starts, 1);
    EXPECT_EQ(output->sourceCount(), 2u);
    output->removeSource(&a);
    output->removeSource(&b);
    // Losing the last source does not stop the device; that is left to checkInactivity().
    EXPECT_EQ(output->stops, 0);
}

TEST_F(AudioOutputTest, PullFromBufferReadsTheBufferedAudio)
{
    output->start();
    output->setPullFromBuffer(true);
    EXPECT_EQ(output->bufferedCapacity(), 16000u);
    // The vector dies at the end of this statement, yet its samples are read back by the next
    // poll, so the output has to copy them.
    output->bufferPolledAudio(std::vector<std::int16_t>(300, 7).data(), 300);
    std::vector<std::int16_t> destination(800, 0x5555);
    // No drain is needed, as this mode fills the destination before returning: 300 sevens, then
    // 500 zeros.
    output->pollIntoV2(destination.data(), 800);
    EXPECT_EQ(std::count(destination.begin(), destination.begin() + 300, 7), 300);
    EXPECT_EQ(std::count(destination.begin() + 300, destination.end(), 0), 500);
    std::fill(destination.begin(), destination.end(), 0x5555);
    output->pollIntoV2(destination.data(), 800);
    EXPECT_EQ(std::count(destination.begin(), destination.end(), 0), 800);
    EXPECT_EQ(output->polled, (std::vector<std::size_t>{300, 800}));
}

TEST_F(AudioOutputTest, BufferedAudioDropsTheOldestBeyondItsCapacity)
{
    output->start();
    std::vector<std::int16_t> ramp(15500);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int16_t>(i % 30000);
    output->bufferPolledAudio(ramp.data(), ramp.size());
    // 15500 + 1000 is 500 over the capacity of 16000, so the ramp loses its first 500 values:
    // index 0 holds 500, index 14999 holds 15499, and the -1 samples start at 15000.
    output->bufferPolledAudio(std::vector<std::int16_t>(1000, -1).data(), 1000);
    EXPECT_EQ(output->bufferedSamples(), 16000u);
    output->setPullFromBuffer(true);
    std::vector<std::int16_t> destination(16000);
    output->pollIntoV2(destination.data(), destination.size());
    EXPECT_EQ(destination[0], 500);
    EXPECT_EQ(destination[14999], 15499);
    EXPECT_EQ(destination[15000], -1);

    // A block larger than the capacity keeps only its newest part.
    std::vector<std::int16_t> big(20000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::int16_t>(i);
    // Of the values 0 to 19999 the newest 16000 remain, starting at 4000.
    output->bufferPolledAudio(big.data(), big.size());
    output->pollIntoV2(destination.data(), destination.size());
    EXPECT_EQ(destination[0], 4000);
    EXPECT_EQ(destination[15999], 19999);
}

TEST_F(AudioOutputTest, PollRunsOnTheMainQueue)
{
    FakeSource source(std::vector<std::int16_t>(800, 3));
    output->addSource(&source);
    std::vector<std::int16_t> destination(800, 0);
    output->pollIntoV2(destination.data(), 800);
    // pollIntoV2() only queues the poll here, so the destination must stay alive and unread until
    // the queue has drained.
    audio.drain();
    EXPECT_EQ(std::count(destination.begin(), destination.end(), 3), 800);
    EXPECT_EQ(output->polled, (std::vector<std::size_t>{800}));
    output->removeSource(&source);
}

TEST_F(AudioOutputTest, RefusedPollGivesSilence)
{
    // Without an engine there is no main queue to submit to. The destination is silenced before
    // the call returns, and the poll is still reported with its 800 samples.
    auto* orphan = new TestOutput();
    orphan->addRef();
    std::vector<std::int16_t> destination(800, 0x5555);
    orphan->pollIntoV2(destination.data(), 800);
    EXPECT_EQ(std::count(destination.begin(), destination.end(), 0), 800);
    EXPECT_EQ(orphan->polled, (std::vector<std::size_t>{800}));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, AudioOutput::logTag, "pollIntoV2 submission failure"));
    orphan->release();
}

TEST_F(AudioOutputTest, InactivityStopsTheDeviceAfterFiveSeconds)
{
    ManualClock now{1000};
    output->setClockForTesting(&now);
    output->setDeviceId(4);
    FakeSource source({});
    output->addSource(&source);
    output->checkInactivity();
    output->removeSource(&source);
    // Exactly 5000 ms of idleness is not enough; the stop comes at 5001, and the second check
    // after it does not stop again.
    now += 5000;
    output->checkInactivity();
    EXPECT_EQ(output->stops, 0);
    now += 1;
    output->checkInactivity();
    output->checkInactivity();
    EXPECT_EQ(output->stops, 1);
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, AudioOutput::logTag,
                                  "stopping audio output device 4 due to inactivity"));
}

TEST_F(AudioOutputTest, PollsLeftOverFromBeforeAStopNeverWrite)
{
    FakeSource source(std::vector<std::int16_t>(1600, 3));
    output->addSource(&source);

    // A device thread posting while its device closes: the poll is cancelled once it is closed.
    std::vector<std::int16_t> deviceBuffer(800, 0x5555);
    // Queues a poll from inside stopDevice(). It runs only in the drain below, when the output is
    // stopped, and must leave the buffer without even silence in it.
    output->onStop = [&] { output->pollIntoV2(deviceBuffer.data(), 800); };
    output->stop();
    // The hook refers to a local buffer, so it is cleared before any later stop could call it.
    output->onStop = nullptr;
    audio.drain();
    EXPECT_EQ(std::count(deviceBuffer.begin(), deviceBuffer.end(), 0x5555), 800);

    // A host read that saw the speaker running posts after the stop, and has returned meanwhile.
    std::vector<std::int16_t> hostBuffer(800, 0x5555);
    output->pollIntoV2(hostBuffer.data(), 800);
    audio.drain();
    EXPECT_EQ(std::count(hostBuffer.begin(), hostBuffer.end(), 0x5555), 800);
    EXPECT_TRUE(output->polled.empty());
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, AudioOutput::logTag,
                                  "stopping an audio output device that has registered sources"));

    // After a restart, polls work again.
    output->startDevice();
    // The source still has samples to serve, since the cancelled polls did not reach it.
    output->pollIntoV2(hostBuffer.data(), 800);
    audio.drain();
    EXPECT_EQ(std::count(hostBuffer.begin(), hostBuffer.end(), 3), 800);
    output->removeSource(&source);
}

} // namespace

} // namespace AudioOutputTests
