/*
 * Follows audio from a counted source through a speaker, and for the abstracted speaker on into
 * the buffer of a fake device below it. Most tests call onTick themselves, so how much moves and
 * when is exact; the last one lets the engine's core timer do it. Sources live on the test's stack
 * and have to be removed before they go out of scope. Each speaker made is released by its test,
 * since the fixture keeps no list of them.
 */
#include "engine/audio/AbstractedSpeaker.hpp"
#include "engine/audio/NullSpeaker.hpp"

#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace SpeakersTests {

namespace {

// Speakers put their own address into log lines; formatting it with the same %p gives the exact
// text to count. Text beyond 127 characters would be cut off.
std::string withPointer(const char* format, const void* p)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, p);
    return text;
}

// A talker with a fixed amount of audio left; counts what was taken.
class CountedSource : public IAudioSource {
public:
    explicit CountedSource(std::size_t left) : left(left) {}
    void getSourceState(bool* muted, std::int32_t* l, std::int32_t* r, std::int32_t* g) override
    {
        *muted = false;
        *l = 100;
        *r = 100;
        *g = 0;
    }
    // Hands out at most what is left and returns that number, so a drained source returns 0 and
    // writes nothing.
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool) override
    {
        const std::size_t n = std::min<std::size_t>(count, left.load());
        std::fill(destination, destination + n, std::int16_t(5));
        left -= n;
        return n;
    }
    // Atomic because the timer test reads it on its own thread while ticks are taking audio.
    std::atomic<std::size_t> left;
};

// The device speaker under an abstracted speaker; it can be made to fail opening.
class DeviceOutput : public AudioOutput {
public:
    // A repeated call on an open device succeeds without being counted, so starts counts real
    // attempts, failed ones included. A failed attempt stamps the fault time and leaves open
    // false, so the next call tries again.
    bool startDevice() override
    {
        if (open)
            return true;
        ++starts;
        start();
        setStarting(false);
        if (failOpen) {
            setDeviceFaultTime(clock());
            return false;
        }
        open = true;
        return true;
    }
    void stopDevice() override
    {
        ++stops;
        open = false;
    }
    bool open = false;
    void onAudioPolled(std::size_t, std::uint64_t, std::uint64_t) override {}
    bool failOpen = false;
    int starts = 0;
    int stops = 0;
    // Has to be set before an open can fail, because calling an empty std::function throws;
    // makeDevice does so.
    std::function<std::uint64_t()> clock;
};

class SpeakersTest : public ::testing::Test {
protected:
    template <class Speaker> Speaker* make(int rate, int channels)
    {
        auto* speaker = new Speaker();
        // This reference belongs to the test, which gives it up with release at its end.
        speaker->AudioOutput::addRef();
        speaker->setEngine(&audio.engine);
        speaker->setInternalFormat(rate, channels);
        speaker->setSamplingRate(rate);
        speaker->setChannels(channels);
        return speaker;
    }
    DeviceOutput* makeDevice(int rate, int channels)
    {
        auto* device = make<DeviceOutput>(rate, channels);
        // The device takes its audio from the buffer that the abstracted speaker fills, which is
        // why bufferedSamples shows what a tick delivered.
        device->setPullFromBuffer(true);
        device->clock = [this] { return static_cast<std::uint64_t>(now.load()); };
        return device;
    }

    ScopedCapturingLogger log;
    AudioTestEngine audio;
    // Starts well above zero, so a fault stamped from it cannot be mistaken for a fault time of
    // zero.
    ManualClock now{10000};
};

TEST_F(SpeakersTest, NullSpeakerDrains800SamplesATick)
{
    auto* speaker = make<NullSpeaker>(16000, 2);
    CountedSource source(2000);
    speaker->addSource(&source);
    // Adding the source is enough to start the speaker; the test makes no start call.
    EXPECT_TRUE(speaker->isStarted());
    speaker->onTick(NullSpeaker::tickPeriodNs, 0);
    // 2000 less one tick's 800 leaves 1200. At 16 kHz with two channels, 800 samples are 25 ms.
    EXPECT_EQ(source.left.load(), 1200u);
    speaker->removeSource(&source);
    speaker->stop();
    // A tick that arrives after stop must take nothing, so the count stays where it was.
    speaker->onTick(NullSpeaker::tickPeriodNs, 1);
    EXPECT_EQ(source.left.load(), 1200u);
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, NullSpeaker::logTag, withPointer("{%p} startDevice", speaker)));
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, NullSpeaker::logTag, withPointer("{%p} stopDevice", speaker)));
    speaker->release();
}

TEST_F(SpeakersTest, AbstractedSpeakerMixesATenthOfASecondATick)
{
    struct Case {
        int rate;
        int channels;
        std::size_t perTick;
    };
    // A tenth of a second is rate times channels divided by ten: 16000 * 2 / 10 = 3200 and 8000 *
    // 1 / 10 = 800.
    for (const Case c : {Case{16000, 2, 3200}, Case{8000, 1, 800}}) {
        SCOPED_TRACE(c.perTick);
        // A speaker of the case before may have had the same address.
        log.logger.clear();
        auto* device = makeDevice(c.rate, c.channels);
        auto* speaker = make<AbstractedSpeaker>(c.rate, c.channels);
        // Set before the first source is added, because that is what opens the device.
        speaker->setDeviceSpeaker(device);
        CountedSource source(100000);
        speaker->addSource(&source);
        // The device sees a single source, the abstracted speaker itself, and not the talkers
        // mixed above it.
        EXPECT_EQ(device->sourceCount(), 1u);
        EXPECT_EQ(device->starts, 1);
        speaker->onTick(AbstractedSpeaker::tickPeriodNs, 0);
        EXPECT_EQ(device->bufferedSamples(), c.perTick);
        EXPECT_EQ(source.left.load(), 100000u - c.perTick);
        speaker->removeSource(&source);
        speaker->stop();
        EXPECT_EQ(device->sourceCount(), 0u);
        // A late tick is answered with one log line and no mixing.
        speaker->onTick(AbstractedSpeaker::tickPeriodNs, 1);
        EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, AbstractedSpeaker::logTag,
                                      withPointer("{%p} not running", speaker)));
        speaker->AudioOutput::release();
        device->release();
    }
}

TEST_F(SpeakersTest, FaultedDeviceIsReopenedAfterHalfASecondAndAudioDroppedMeanwhile)
{
    auto* device = makeDevice(16000, 2);
    // Set before the source is added, so that the very first open fails and stamps the fault at
    // 10000.
    device->failOpen = true;
    auto* speaker = make<AbstractedSpeaker>(16000, 2);
    // Speaker and device read the same clock, so the age of a fault depends only on the steps made
    // below.
    speaker->setClockForTesting(&now);
    speaker->setDeviceSpeaker(device);
    CountedSource source(100000);
    speaker->addSource(&source);
    // Later checks are relative to this, so they hold however many opens adding the source took.
    const int attempts = device->starts;
    const std::string restarting = withPointer("{%p} faulted, restarting", speaker);

    // At 10500 the fault is exactly 500 ms old, which is not yet enough. The tick still takes its
    // 3200 samples from the source and drops them, so talkers don't fall behind while the device
    // is away.
    now += 500;
    speaker->onTick(AbstractedSpeaker::tickPeriodNs, 0);
    EXPECT_EQ(0, log.logger.count(ILogger::levelDebug, AbstractedSpeaker::logTag, restarting));
    EXPECT_EQ(device->bufferedSamples(), 0u);
    EXPECT_EQ(source.left.load(), 100000u - 3200u);

    // Still failing: restarted, and the next attempt waits another half second.
    now += 1;
    // At 10501 the fault is 501 ms old and the device is tried again. That fails too and moves the
    // fault time to 10501.
    speaker->onTick(AbstractedSpeaker::tickPeriodNs, 1);
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, AbstractedSpeaker::logTag, restarting));
    EXPECT_EQ(device->starts, attempts + 1);
    EXPECT_EQ(device->bufferedSamples(), 0u);
    now += 100;
    device->failOpen = false;
    // At 10601 the device could open, but the new fault is only 100 ms old, so no attempt is made.
    speaker->onTick(AbstractedSpeaker::tickPeriodNs, 2);
    EXPECT_EQ(device->starts, attempts + 1);

    // 11002 is 501 ms after the second fault. The reopening succeeds, and the audio of that same
    // tick already reaches the device.
    now += 401;
    speaker->onTick(AbstractedSpeaker::tickPeriodNs, 3);
    EXPECT_EQ(2, log.logger.count(ILogger::levelDebug, AbstractedSpeaker::logTag, restarting));
    EXPECT_EQ(device->starts, attempts + 2);
    EXPECT_EQ(device->bufferedSamples(), 3200u);

    speaker->removeSource(&source);
    speaker->stop();
    speaker->AudioOutput::release();
    device->release();
}

TEST_F(SpeakersTest, TimerDrivesTheSpeakersAndOnlyTheNullSpeakerIsHeldByIt)
{
    ASSERT_TRUE(audio.engine.start());
    auto* null = make<NullSpeaker>(16000, 2);
    auto* device = makeDevice(16000, 2);
    auto* abstracted = make<AbstractedSpeaker>(16000, 2);
    abstracted->setDeviceSpeaker(device);
    // Two ticks' worth for each speaker: 2 * 800 here and 2 * 3200 below. Both sources run dry
    // only if the timer keeps ticking.
    CountedSource nullSource(1600);
    CountedSource abstractedSource(6400);
    audio.onMainQueue([&] {
        null->addSource(&nullSource);
        abstracted->addSource(&abstractedSource);
    });
    // Both speakers register under the same period, so one count covers them.
    EXPECT_EQ(audio.engine.coreTimerRegistrantCount(NullSpeaker::tickPeriodNs), 2u);
    // The null speaker's registration holds a reference; the abstracted speaker's does not.
    EXPECT_EQ(null->AudioOutput::count(), 2);
    EXPECT_EQ(abstracted->AudioOutput::count(), 1);
    // Ticks come from the engine's timer, so the test waits for the result instead of expecting it
    // at once.
    EXPECT_TRUE(eventually([&] { return nullSource.left == 0 && abstractedSource.left == 0; }));

    audio.onMainQueue([&] {
        null->removeSource(&nullSource);
        null->stop();
        abstracted->removeSource(&abstractedSource);
        abstracted->stop();
    });
    // Stopping takes both registrations back, and with its own the null speaker's extra reference,
    // leaving only the test's. The releases below must come after this.
    EXPECT_EQ(audio.engine.coreTimerRegistrantCount(NullSpeaker::tickPeriodNs), 0u);
    EXPECT_EQ(null->AudioOutput::count(), 1);
    null->release();
    abstracted->AudioOutput::release();
    device->release();
}

} // namespace

} // namespace SpeakersTests
