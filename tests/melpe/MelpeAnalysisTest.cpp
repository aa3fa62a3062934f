#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeAnalysis.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTestSignals.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeAnalysisTests {

namespace {

// The encoder driver's analysis path without the pre-processor and the quantisers: the frames of
// each call go through the input high-pass and the analysis, then the speech buffer moves on.
// Returns the records of the last call (of every call with all).
std::vector<MelpeFrameParams> analyse(MelpeEncoderState* enc, const std::vector<std::int16_t>& pcm, int rate,
                                      bool all = false)
{
    const int n = rate == 2400 ? 1 : rate == 1200 ? 3 : 4;
    std::vector<MelpeFrameParams> last(static_cast<std::size_t>(n));
    std::vector<MelpeFrameParams> every;
    for (std::size_t at = 0; at + 180 * n <= pcm.size(); at += 180 * static_cast<std::size_t>(n)) {
        for (int j = 0; j < n; ++j) {
            const int position = rate == 2400 ? 231 : 360 + 180 * j;
            melpeInputHighPass(enc, pcm.data() + at + 180 * j, static_cast<std::int16_t>(position));
            std::int16_t lpc[10];
            melpeAnalyseFrame(enc, static_cast<std::int16_t>(180 * j), &enc->frames[j], static_cast<std::int16_t>(j),
                              static_cast<std::int16_t>(rate), lpc);
            last[static_cast<std::size_t>(j)] = enc->frames[j];
            every.push_back(enc->frames[j]);
        }
        melpeCopy(enc->speechBuf, enc->speechBuf + 180 * n, 360);
    }
    return all ? every : last;
}

TEST(MelpeAnalysisTest, SilenceAnalysesAsSilence)
{
    for (int rate : {2400, 1200, 600}) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        const int n = rate == 2400 ? 1 : rate == 1200 ? 3 : 4;
        std::vector<MelpeFrameParams> frames =
            analyse(enc, std::vector<std::int16_t>(static_cast<std::size_t>(180 * n), 0), rate);
        EXPECT_EQ(frames[0].pitch, 6400) << rate; // the average pitch
        for (const MelpeFrameParams& f : frames) {
            EXPECT_EQ(enc->coarsePitch, 5120) << rate;
            for (int b = 0; b < 5; ++b)
                EXPECT_EQ(f.bpvc[b], 0) << rate;
            EXPECT_EQ(f.jitter, rate == 600 ? 0 : 8192) << rate;
            EXPECT_EQ(f.gain[0], 0) << rate;
            EXPECT_EQ(f.gain[1], 0) << rate;
            // Weak frames pull the average towards 6400, where the fixed point settles a little below.
            EXPECT_NEAR(f.pitch, 6400, 3) << rate;
            if (rate != 2400) {
                EXPECT_EQ(f.uvFlag, 1) << rate;
            }
        }
    }
}

TEST(MelpeAnalysisTest, AVowelAt100HzSettlesAt80SamplesVoicedAndNoiseIsUnvoiced)
{
    for (int rate : {2400, 1200, 600}) {
        Encoder e;
        std::vector<MelpeFrameParams> frames = analyse(e.get(), melpeTestVowel(180 * 60), rate);
        for (const MelpeFrameParams& f : frames) {
            EXPECT_NEAR(f.pitch, 80 * 128, 128) << rate;
            EXPECT_GT(f.bpvc[0], 9830) << rate;
            EXPECT_EQ(f.uvFlag, 0) << rate;
            EXPECT_GT(f.gain[1], 40 * 256) << rate;
            for (int k = 1; k < 10; ++k)
                EXPECT_GT(f.lsf[k], f.lsf[k - 1]) << rate;
        }
    }
    // The low band of white noise correlates by chance now and then; most frames stay unvoiced.
    for (int rate : {1200, 600}) {
        Encoder e;
        std::vector<MelpeFrameParams> frames = analyse(e.get(), melpeTestNoise(180 * 240, 5), rate, true);
        int unvoiced = 0;
        for (const MelpeFrameParams& f : frames)
            unvoiced += f.uvFlag;
        EXPECT_GE(unvoiced * 10, static_cast<int>(frames.size()) * 9) << rate;
    }
}

TEST(MelpeAnalysisTest, GainWindowFollowsThePitch)
{
    struct Row {
        std::int16_t pitch;
        std::int16_t minLength;
        int window;
    } rows[] = {{5120, 120, 120}, {16640, 120, 130}, {12864, 120, 201}, {15257, 0, 119}};
    for (const Row& row : rows) {
        const int first = -(row.window >> 1);
        const int last = first + row.window - 1;
        std::vector<std::int16_t> buf(800, 0);
        std::int16_t* centre = buf.data() + 400;
        centre[first] = 3000;
        centre[last] = 3000;
        EXPECT_GT(melpeGain(centre, row.pitch, row.minLength, 320), 0) << row.window;
        centre[first] = centre[last] = 0;
        centre[first - 1] = 3000;
        centre[last + 1] = 3000;
        EXPECT_EQ(melpeGain(centre, row.pitch, row.minLength, 320), 0) << row.window;
    }
    // A constant of 1000 has a mean energy of 60 dB.
    std::vector<std::int16_t> flat(800, 1000);
    EXPECT_NEAR(melpeGain(flat.data() + 400, 15257, 0, 320), 60 * 256, 64);
}

TEST(MelpeAnalysisTest, LpcAndLsfs)
{
    // A flat spectrum has its LSFs evenly spaced at k / 11 of the band.
    std::int16_t a[10] = {};
    std::int16_t lsf[10];
    melpeLpcToLsf(a, lsf);
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(lsf[k], 2979 * (k + 1), 48) << k;

    // An unstable polynomial does not give five roots and falls back to the defaults.
    std::int16_t wild[10] = {-30000, 30000, -30000, 30000, -30000, 30000, -30000, 30000, -30000, 30000};
    melpeLpcToLsf(wild, lsf);
    const std::int16_t defaults[5] = {999, 2998, 4997, 6996, 8995};
    bool anyDefault = false;
    for (int p = 0; p < 2; ++p) {
        bool all = true;
        for (int i = 0; i < 5; ++i)
            all = all && lsf[2 * i + p] == defaults[i];
        anyDefault = anyDefault || all;
    }
    EXPECT_TRUE(anyDefault);

    // A first-order autocorrelation r[k] = 0.9^k gives a1 = -0.9 and nothing else.
    std::int16_t r[11];
    double v = 1.0;
    for (int k = 0; k <= 10; ++k, v *= 0.9)
        r[k] = static_cast<std::int16_t>(std::min(32767.0, std::lround(v * 32768.0) * 1.0));
    melpeSchur(r, a);
    EXPECT_NEAR(a[0], -3686, 8);
    for (int k = 1; k < 10; ++k)
        EXPECT_NEAR(a[k], 0, 8) << k;

    // Silence has r[0] = 1 and nothing else; any signal a little less (the white-noise correction).
    std::int16_t zeros[200] = {};
    std::int16_t out[17];
    melpeAutocorrelation(zeros, out, 16);
    EXPECT_EQ(out[0], 32767);
    for (int k = 1; k <= 16; ++k)
        EXPECT_EQ(out[k], 0);
    std::vector<std::int16_t> hiss = melpeTestNoise(200, 3);
    melpeAutocorrelation(hiss.data(), out, 16);
    EXPECT_NEAR(out[0], 32764, 2);
    for (int k = 1; k <= 16; ++k)
        EXPECT_LT(std::abs(out[k]), 8000) << k;

    std::int16_t spaced[10] = {2000, 5000, 8000, 11000, 14000, 14000, 17000, 20000, 23000, 26000};
    melpeLsfOrder(spaced, 409);
    const std::int16_t expected[10] = {2000, 5000, 8000, 11000, 13796, 14204, 17000, 20000, 23000, 26000};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(spaced[k], expected[k]) << k;
}

TEST(MelpeAnalysisTest, PitchAverageAndPeakiness)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    melpeFill(enc->pitchAvgHist, 12800, 3);
    // A weak frame moves every entry 5 % of the way towards 6400.
    EXPECT_NEAR(melpePitchAverage(enc, 3000, 0), 12800 - 320, 2);
    // Strong frames enter the history; the median rules.
    melpePitchAverage(enc, 9000, 20000);
    EXPECT_EQ(melpePitchAverage(enc, 9100, 20000), 9100);
    EXPECT_EQ(melpePitchAverage(enc, 20000, 20000), 9100);

    std::int16_t flat[160];
    melpeFill(flat, 1000, 160);
    EXPECT_NEAR(melpePeakiness(flat), 4096, 40);
    std::int16_t spike[160] = {};
    spike[50] = 10000;
    EXPECT_GT(melpePeakiness(spike), 6553);
    std::int16_t none[160] = {};
    EXPECT_EQ(melpePeakiness(none), 0);
}

TEST(MelpeAnalysisTest, TheSameInputGivesTheSameRecords)
{
    std::vector<std::int16_t> pcm = melpeTestVowel(180 * 12);
    std::vector<std::int16_t> hiss = melpeTestNoise(180 * 12, 9);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = melpeSat16(pcm[i] + hiss[i] / 4);
    Encoder a, b;
    analyse(a.get(), pcm, 1200);
    analyse(b.get(), pcm, 1200);
    EXPECT_EQ(a.block, b.block);
}

} // namespace

} // namespace MelpeAnalysisTests
