/*
 * Passes tones and noise through the denoiser in place, block by block, and measures how loud the
 * result is. A valid denoiser returns as many samples as it was given, in whole frames, with
 * silence while its pipeline fills; null or empty input and unusable rates return 0. Because of
 * that start-up, level checks look only at the end of a run. Further cases cover clamped options,
 * the fallback for model files and buffers that stop growing.
 */
#include "engine/dsp/Denoiser.hpp"

#include "tests/engine/dsp/Signals.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace DenoiserTests {

namespace {

using AudioUtils::Denoiser;
using namespace AudioTestSignals;

// Runs count-sample blocks of the signal through and returns the RMS of the output's last `tail`
// blocks (after the pipeline has settled).
double settledRms(Denoiser& d, const std::vector<short>& signal, std::size_t block, std::size_t tail)
{
    std::vector<short> out(signal.size());
    // Processing works on a copy in out, which leaves the signal intact for the caller. A
    // remainder shorter than a block would stay zero, so the signals passed in are whole multiples
    // of the block.
    for (std::size_t at = 0; at + block <= signal.size(); at += block) {
        std::copy(signal.begin() + static_cast<long>(at), signal.begin() + static_cast<long>(at + block),
                  out.begin() + static_cast<long>(at));
        EXPECT_EQ(d.process(out.data() + at, block), block);
    }
    // tail must not exceed the number of blocks in the signal, or this unsigned subtraction wraps.
    const std::size_t from = signal.size() - tail * block;
    return rms(out.data() + from, tail * block);
}

TEST(Denoiser, ReturnsAsManySamplesAsGivenSilentWhileFilling)
{
    for (int rate : {8000, 16000, 48000}) {
        Denoiser d(rate, 1, 1.0f, nullptr, 0.0f);
        ASSERT_TRUE(d.isValid());
        std::vector<short> block = tone(rate, 440.0, 160, 8000.0);
        EXPECT_EQ(d.process(block.data(), block.size()), 160u) << rate;
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](short s) { return s == 0; })) << rate;
    }
    Denoiser d(16000, 1, 1.0f, nullptr, 0.0f);
    EXPECT_EQ(d.process(nullptr, 160), 0u);
    short one = 5;
    EXPECT_EQ(d.process(&one, 0), 0u);
}

TEST(Denoiser, KeepsASteadyToneAndSuppressesNoise)
{
    Denoiser toneDenoiser(16000, 1, 1.0f, nullptr, 0.0f);
    // 300 blocks of 10 ms make 3 seconds, of which the last half second is measured.
    const std::vector<short> steady = tone(16000, 440.0, 160 * 300, 8000.0);
    EXPECT_GT(settledRms(toneDenoiser, steady, 160, 50), 1000.0);

    Denoiser noiseDenoiser(16000, 1, 1.0f, nullptr, 0.0f);
    const std::vector<short> hiss = noise(160 * 300, 2000);
    // The noise spreads evenly over -2000..2000, about 1155 RMS, so the output must fall below
    // about 577.
    EXPECT_LT(settledRms(noiseDenoiser, hiss, 160, 50), 0.5 * rms(hiss));
}

TEST(Denoiser, MixAndVoiceGateDecideHowMuchOfTheSuppressionIsHeard)
{
    const std::vector<short> hiss = noise(160 * 300, 2000);
    const double input = rms(hiss);
    struct Case {
        float mix;
        float gate;
        bool suppressed;
    };
    // Noise is never voice, so with a gate the wet share is 0 and the dry noise passes.
    const Case cases[] = {{1.0f, 0.0f, true}, {0.0f, 0.0f, false}, {1.0f, 0.5f, false}, {5.0f, -1.0f, true}};
    // The last case is out of range on both options and must act like the first, since 5.0 is
    // clamped to 1.0 and -1.0 to 0.0.
    for (const Case& c : cases) {
        Denoiser d(16000, 1, c.mix, nullptr, c.gate);
        const double out = settledRms(d, hiss, 160, 50);
        if (c.suppressed) {
            EXPECT_LT(out, 0.5 * input) << "mix " << c.mix << " gate " << c.gate;
        } else {
            EXPECT_GT(out, 0.8 * input) << "mix " << c.mix << " gate " << c.gate;
        }
    }
}

TEST(Denoiser, StereoChannelsStayApart)
{
    Denoiser d(16000, 2, 1.0f, nullptr, 0.0f);
    ASSERT_EQ(d.channels(), 2);
    std::vector<short> block(320);
    double left = 0;
    for (int i = 0; i < 200; ++i) {
        const std::vector<short> t = tone(16000, 440.0, 160, 8000.0, static_cast<std::size_t>(i) * 160);
        for (std::size_t k = 0; k < 160; ++k) {
            block[2 * k] = t[k];
            block[2 * k + 1] = 0;
        }
        ASSERT_EQ(d.process(block.data(), block.size()), 320u);
        for (std::size_t k = 1; k < 320; k += 2) {
            ASSERT_EQ(block[k], 0) << "silent right channel picked up signal";
        }
        // Overwritten on each pass, so the check after the loop sees only the last block, well
        // after the start-up silence.
        left = rms(block.data(), 320, 2);
    }
    EXPECT_GT(left, 200.0);
    short lone = 7;
    EXPECT_EQ(d.process(&lone, 1), 0u); // no whole frame
}

TEST(Denoiser, OptionsAreClampedAndUnusableRatesRefused)
{
    Denoiser d(16000, 5, 2.0f, nullptr, -3.0f);
    EXPECT_EQ(d.channels(), 2);
    EXPECT_FLOAT_EQ(d.mix(), 1.0f);
    EXPECT_FLOAT_EQ(d.voiceGate(), 0.0f);
    Denoiser mono(16000, 0, -1.0f, nullptr, 7.0f);
    EXPECT_EQ(mono.channels(), 1);
    EXPECT_FLOAT_EQ(mono.mix(), 0.0f);
    EXPECT_FLOAT_EQ(mono.voiceGate(), 1.0f);

    // 1 Hz and 20 MHz are beyond the converters' ratio range to and from 48 kHz.
    for (int rate : {0, -1, 1, 20000000}) {
        // 20 MHz against 48 kHz is a ratio of about 417, and 1 Hz one of 48000. An invalid object
        // returns 0 samples, unlike a valid one that is still filling and returns silence.
        Denoiser bad(rate, 1, 1.0f, nullptr, 0.0f);
        EXPECT_FALSE(bad.isValid());
        std::vector<short> block(160, 100);
        EXPECT_EQ(bad.process(block.data(), block.size()), 0u);
    }
}

TEST(Denoiser, ModelFilesFallBackToTheBuiltInSuppressionOncePerPath)
{
    CapturingLogger logger;
    setLogger(&logger);
    TemporaryDirectory dir;
    const std::string missing = dir.path("missing.rnn");
    const std::string present = dir.path("present.rnn");
    // The temporary stream closes at the end of this statement, so the text is written before a
    // denoiser opens the file. The file opens but holds no model, which leads to the second
    // warning instead of the first.
    std::ofstream(present) << "weights";
    {
        Denoiser a(16000, 1, 1.0f, missing.c_str(), 0.0f);
        // A second object with the same path must not warn again, so the record of reported paths
        // has to be shared between instances.
        Denoiser b(16000, 1, 1.0f, missing.c_str(), 0.0f);
        Denoiser c(16000, 1, 1.0f, present.c_str(), 0.0f);
        Denoiser empty(16000, 1, 1.0f, "", 0.0f);
        EXPECT_TRUE(a.isValid());
        EXPECT_TRUE(c.isValid());
    }
    // The logger is a local object, so it is unregistered before it goes out of scope. The inner
    // block has already destroyed the denoisers by then.
    setLogger(nullptr);
    const std::vector<std::string> warnings = logger.texts(ILogger::levelWarning, "AudioUtils");
    EXPECT_EQ(warnings, (std::vector<std::string>{"Denoiser: cannot open model '" + missing + "'; using built-in",
                                                  "Denoiser: failed to load model '" + present + "'; using built-in"}));
}

TEST(Denoiser, SteadyStreamsStopGrowingBuffers)
{
    Denoiser d(16000, 2, 1.0f, nullptr, 0.5f);
    std::vector<short> block = noise(640, 2000);
    for (int i = 0; i < 30; ++i) {
        d.process(block.data(), block.size());
    }
    const std::uint64_t before = d.bufferGrowths();
    for (int i = 0; i < 100; ++i) {
        // Each call works on the output of the one before; the test relies on a constant block
        // size, not on the content.
        d.process(block.data(), block.size());
    }
    EXPECT_EQ(d.bufferGrowths(), before);
}

} // namespace

} // namespace DenoiserTests
