#include "engine/dsp/Vad.hpp"
#include "engine/dsp/Fvad.hpp"

#include "tests/engine/dsp/Signals.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace VadTests {

namespace {

using AudioUtils::Vad;
using namespace AudioTestSignals;

RefPtr<Vad> makeVad(int rate, int mode = 0)
{
    RefPtr<Vad> vad(new Vad());
    EXPECT_TRUE(vad->configure(rate, mode));
    return vad;
}

TEST(Vad, JudgesBlocksByTheirMajorityOfTenMillisecondFrames)
{
    RefPtr<Vad> vad = makeVad(16000);
    const std::vector<short> voiced = buzz(16000, 480);
    const std::vector<short> silent(480, 0);
    // Silence first: the detector holds a voice decision for a while after speech ends.
    EXPECT_EQ(vad->process(silent.data(), silent.size()), Vad::silence);
    EXPECT_EQ(vad->process(voiced.data(), voiced.size()), Vad::voice);
    // Shorter than one frame: nothing judged.
    EXPECT_EQ(vad->process(voiced.data(), 159), Vad::silence);
    EXPECT_EQ(vad->process(nullptr, 480), Vad::silence);
}

TEST(Vad, FramesTheDetectorCannotTakeAreNotVoice)
{
    // 160 samples are no 10, 20 or 30 ms frame at 32 and 48 kHz.
    for (int rate : {32000, 48000}) {
        RefPtr<Vad> vad = makeVad(rate);
        const std::vector<short> voiced = buzz(rate, 960);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(vad->process(voiced.data(), voiced.size()), Vad::silence) << rate;
        }
    }
}

TEST(Vad, RefusedSettingsKeepThePreviousOnes)
{
    RefPtr<Vad> vad = makeVad(48000);
    EXPECT_FALSE(vad->configure(44100, 0));
    EXPECT_FALSE(vad->configure(0, 0));
    // Still at 48 kHz (a detector fallen back to 8000 Hz would hear the voice).
    const std::vector<short> voiced = buzz(8000, 480);
    EXPECT_EQ(vad->process(voiced.data(), voiced.size()), Vad::silence);

    EXPECT_FALSE(vad->configure(8000, 4));
    EXPECT_FALSE(vad->configure(8000, -1));
    EXPECT_TRUE(vad->configure(8000, 3));
    EXPECT_EQ(vad->process(voiced.data(), voiced.size()), Vad::voice);
}

TEST(Vad, ConcurrentUseIsSerialised)
{
    RefPtr<Vad> vad = makeVad(16000);
    const std::vector<short> voiced = buzz(16000, 480);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                vad->process(voiced.data(), voiced.size());
                if (i % 50 == 0) {
                    vad->configure(16000, i % 4);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(vad->process(voiced.data(), voiced.size()), Vad::voice);
}

TEST(FvadLayer, CreationInitialisesAndRatesAreChecked)
{
    AudioUtils::Fvad* inst = AudioUtils::fvad_new();
    ASSERT_NE(inst, nullptr);
    // A mode right after creation works: creation initialised the detector.
    EXPECT_EQ(AudioUtils::fvad_set_mode(inst, 3), 0);
    EXPECT_EQ(AudioUtils::fvad_set_mode(inst, 4), -1);
    // 8000 Hz until set: 80, 160 and 240 samples are frames, 480 is not.
    const std::vector<short> frame = buzz(8000, 480);
    EXPECT_NE(AudioUtils::fvad_process(inst, frame.data(), 240), -1);
    EXPECT_EQ(AudioUtils::fvad_process(inst, frame.data(), 480), -1);
    EXPECT_EQ(AudioUtils::fvad_set_sample_rate(inst, 22050), -1);
    EXPECT_EQ(AudioUtils::fvad_process(inst, frame.data(), 480), -1); // still 8000 Hz
    EXPECT_EQ(AudioUtils::fvad_set_sample_rate(inst, 48000), 0);
    EXPECT_NE(AudioUtils::fvad_process(inst, frame.data(), 480), -1);
    EXPECT_EQ(AudioUtils::fvad_process(inst, nullptr, 480), -1);
    AudioUtils::fvad_reset(inst);
    EXPECT_EQ(AudioUtils::fvad_process(inst, frame.data(), 480), -1); // back to 8000 Hz
    AudioUtils::fvad_free(inst);
    AudioUtils::fvad_free(nullptr);
}

} // namespace

} // namespace VadTests
