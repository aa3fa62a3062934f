/*
 * Drives a capture input with fake targets on a test engine and checks who is asked, what is
 * encoded and when encoders come and go. Targets subscribe through the fixture, feed() hands over
 * a block, and each target is asked whether it wants the block before payloads arrive. The fakes
 * record what they are told, and the expectations read those records once the engine's main queue
 * has drained. The captured log shows events that have no return value, such as an encoder being
 * deleted.
 */
#include "engine/audio/AudioInput.hpp"

#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/engine/dsp/Signals.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace AudioInputTests {

namespace {

// Formats the address with %p so that it can be matched against the one in the "already
// subscribed" log line. The 32 characters leave room for 0x, 16 hex digits and the terminator.
std::string pointerText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

class FakeTarget : public IAudioCapturedNotification {
public:
    FakeTarget(std::uint32_t codec, int framing, int blocks, bool wants = true)
        : codec(codec), framing(framing), blocks(blocks), wants(wants)
    {
    }
    bool onAudioCapturePreEncode(const std::int16_t*, std::size_t count, int voiceState) override
    {
        asked.push_back(count);
        voiceStates.push_back(voiceState);
        return wants;
    }
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t length, std::size_t samples, int) override
    {
        payloads.push_back(length);
        samplesOut.push_back(samples);
    }
    std::uint32_t getCaptureCodecType() override { return codec; }
    int getCaptureFramingMs() override { return framing; }
    int getCaptureBlockCount() override { return blocks; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t pt, std::uint16_t mul, std::uint16_t ms, std::uint16_t blockCount,
                                    double smoothing) override
    {
        ++infoCalls;
        // Smoothing is kept in tenths so that it fits the int list: an expected 200 stands for
        // 20.0.
        info = {pt, mul, ms, blockCount, static_cast<int>(smoothing * 10)};
    }

    std::uint32_t codec;
    int framing;
    int blocks;
    bool wants;
    int infoCalls = 0;
    std::vector<int> info;
    std::vector<std::size_t> asked;
    std::vector<int> voiceStates;
    std::vector<std::size_t> payloads;
    std::vector<std::size_t> samplesOut;
};

constexpr std::uint32_t pcmKey = 5;

class AudioInputTest : public ::testing::Test {
protected:
    AudioInputTest()
    {
        input->addRef();
        input->setEngine(&audio.engine);
        input->setInternalFormat(16000, 2);
    }
    ~AudioInputTest() override
    {
        // Queued tasks run before the reference taken in the constructor is given up. The engine
        // is a member and goes only after this body.
        audio.drain();
        input->release();
    }
    std::int64_t subscribe(FakeTarget& target, bool* added = nullptr, bool* failed = nullptr)
    {
        bool a = false;
        bool f = false;
        const std::int64_t count = input->registerNotificationTarget(&target, &a, &f);
        if (added != nullptr)
            *added = a;
        if (failed != nullptr)
            *failed = f;
        return count;
    }
    void feed(const std::vector<short>& block)
    {
        // The drain after the hand-over makes the targets' records complete when feed() returns.
        input->notifyTargets(block.data(), block.size());
        audio.drain();
    }

    ScopedCapturingLogger log;
    AudioTestEngine audio;
    AudioInput* input = new AudioInput();
};

TEST_F(AudioInputTest, IsAMonoInput)
{
    EXPECT_EQ(input->getChannels(), 1);
    EXPECT_EQ(input->getDirection(), 1);
    EXPECT_EQ(input->getSamplingRate(), 16000);
}

TEST_F(AudioInputTest, TargetsWithTheSameCodecShareOneEncoder)
{
    FakeTarget a(pcmKey, 20, 0), b(pcmKey, 20, 0), blocks(pcmKey, 60, 3), sameBlocks(pcmKey, 20, 3);
    EXPECT_EQ(subscribe(a), 1);
    EXPECT_EQ(subscribe(b), 2);
    EXPECT_EQ(input->encoderCount(), 1u);
    // One debug line after two subscriptions: the second target joined the encoder that the first
    // one created.
    EXPECT_EQ(log.logger.texts(ILogger::levelDebug, AudioInput::logTag).size(), 1u);
    for (FakeTarget* t : {&a, &b}) {
        EXPECT_EQ(t->infoCalls, 1);
        EXPECT_EQ(t->info, (std::vector<int>{99, 8, 20, 0, 200}));
    }

    // A block count makes the framing irrelevant: both go under framing 0.
    EXPECT_EQ(subscribe(blocks), 3);
    EXPECT_EQ(subscribe(sameBlocks), 4);
    EXPECT_EQ(input->encoderCount(), 2u);

    // A repeated subscription changes nothing: the count stays 4, neither flag is set and the
    // target is not told the codec info again. The fatal line is its only trace.
    bool added = true;
    bool failed = true;
    EXPECT_EQ(subscribe(a, &added, &failed), 4);
    EXPECT_FALSE(added);
    EXPECT_FALSE(failed);
    EXPECT_EQ(a.infoCalls, 1);
    EXPECT_EQ(1, log.logger.count(ILogger::levelFatal, AudioInput::logTag,
                                  "found " + pointerText(&a) + " already subscribed!"));
}

TEST_F(AudioInputTest, UnknownCodecFailsAndTheLastTargetDeletesTheEncoder)
{
    // 0x7777 is 30583, the number the error line prints in decimal.
    FakeTarget unknown(0x7777, 20, 0);
    bool added = false;
    bool failed = false;
    EXPECT_EQ(subscribe(unknown, &added, &failed), 0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(input->encoderCount(), 0u);
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, AudioInput::logTag, "cannot create encoder 30583 / 20"));

    FakeTarget a(pcmKey, 20, 0), b(pcmKey, 20, 0);
    subscribe(a);
    subscribe(b);
    bool removed = false;
    // A target whose registration failed was not kept, so removing it leaves the two others and
    // reports false.
    EXPECT_EQ(input->unregisterNotificationTarget(&unknown, &removed), 2);
    EXPECT_FALSE(removed);
    EXPECT_EQ(input->unregisterNotificationTarget(&a, &removed), 1);
    EXPECT_TRUE(removed);
    EXPECT_EQ(input->encoderCount(), 1u);
    log.logger.clear();
    EXPECT_EQ(input->unregisterNotificationTarget(&b, &removed), 0);
    EXPECT_EQ(input->encoderCount(), 0u);
    const auto lines = log.logger.texts(ILogger::levelDebug, AudioInput::logTag);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("deleting encoder ", 0), 0u);
}

TEST_F(AudioInputTest, ChainEncodesForEveryEntryWhenOneTargetWantsTheBlock)
{
    FakeTarget wants(pcmKey, 20, 0, true), declines(pcmKey, 40, 0, false);
    subscribe(wants);
    subscribe(declines);
    ASSERT_TRUE(input->openSaveFile(audio.dir.path("saved.raw").c_str()));
    const auto block = AudioTestSignals::tone(16000, 440, 1600);
    feed(block);
    feed(block);
    EXPECT_EQ(wants.asked, (std::vector<std::size_t>{1600, 1600}));
    EXPECT_EQ(declines.asked, wants.asked);
    EXPECT_EQ(wants.voiceStates, (std::vector<int>{0, 0}));
    // 20 ms at 16000 Hz and 2 channels is 640 samples, or 1280 bytes. The first block of 1600
    // gives two payloads and leaves 320 samples; these and the second 1600 make three more. At 40
    // ms the same 3200 samples make two payloads of 1280 samples and leave 640 pending.
    EXPECT_EQ(wants.payloads, std::vector<std::size_t>(5, 1280));
    EXPECT_EQ(wants.samplesOut, std::vector<std::size_t>(5, 640));
    // The declining target's encoder was fed all the same.
    EXPECT_EQ(declines.payloads, std::vector<std::size_t>(2, 2560));
    // Closed before measuring so that buffered writes reach the file. Opening at the end makes
    // tellg() its size: 3200 samples, written once though two targets are subscribed.
    input->closeSaveFile();
    std::ifstream saved(audio.dir.path("saved.raw"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<std::size_t>(saved.tellg()), 3200 * sizeof(short));
}

TEST_F(AudioInputTest, NothingIsSavedOrEncodedWhenNoTargetWantsTheBlock)
{
    FakeTarget a(pcmKey, 20, 0, false), b(pcmKey, 20, 0, false);
    subscribe(a);
    subscribe(b);
    ASSERT_TRUE(input->openSaveFile(audio.dir.path("saved.raw").c_str()));
    feed(AudioTestSignals::tone(16000, 440, 1600));
    // Later blocks that are wanted start a fresh payload: nothing of the declined block is pending.
    a.wants = true;
    // 640 samples are exactly one 20 ms payload. Had the declined 1600 been kept, 2240 samples
    // would have given three.
    feed(AudioTestSignals::tone(16000, 440, 640));
    EXPECT_EQ(a.asked.size(), 2u);
    EXPECT_EQ(b.asked.size(), 2u);
    EXPECT_EQ(a.payloads.size(), 1u);
    input->closeSaveFile();
    std::ifstream saved(audio.dir.path("saved.raw"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<std::size_t>(saved.tellg()), 640 * sizeof(short));
}

TEST_F(AudioInputTest, VoiceDetectorVerdictReachesTheTargets)
{
    auto* vad = new AudioUtils::Vad();
    vad->addRef();
    ASSERT_TRUE(vad->configure(16000, 3));
    input->setVad(vad);
    // The test drops its own reference here, yet the detector is still used in feed(), so the
    // input has to hold one of its own.
    vad->release();
    FakeTarget a(pcmKey, 20, 0);
    subscribe(a);
    feed(std::vector<short>(1600, 0));
    // A block of zeros is reported as 3, while the chain test, which sets no detector, expects 0.
    EXPECT_EQ(a.voiceStates, (std::vector<int>{3}));
}

TEST_F(AudioInputTest, EmptyBlocksAndUnsubscribingFromTheChainAreSafe)
{
    // A target that leaves while being told of a payload: the encoder in use outlives the call.
    class Leaving : public FakeTarget {
    public:
        Leaving(AudioInput* input) : FakeTarget(pcmKey, 20, 0), input(input) {}
        void onAudioCaptureEncoded(const std::uint8_t* p, std::size_t l, std::size_t s, int v) override
        {
            FakeTarget::onAudioCaptureEncoded(p, l, s, v);
            bool removed = false;
            input->unregisterNotificationTarget(this, &removed);
        }
        AudioInput* input;
    } leaving(input);
    subscribe(leaving);
    feed({});
    EXPECT_TRUE(leaving.asked.empty());
    // 3200 samples would make five payloads of 640; the target leaves during the first and gets no
    // more. Being the last target, it takes the encoder with it.
    feed(AudioTestSignals::tone(16000, 440, 3200));
    EXPECT_EQ(leaving.payloads.size(), 1u);
    EXPECT_EQ(input->encoderCount(), 0u);
}

} // namespace

} // namespace AudioInputTests
