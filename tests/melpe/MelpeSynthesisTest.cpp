/*
 * Checks the fixed-point synthesis steps against integers worked out beforehand or against a
 * property of the result, and then whole 180-sample frames. The single steps work on plain values
 * and small arrays. The frame tests go through melpeSynthesizeFrame on a Decoder, whose state
 * carries the noise level, the previous frame and the leftover samples from one call to the next,
 * so the calls within such a test build on each other and must keep their order.
 */
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeSynthesis.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeSynthesisTests {

namespace {

MelpeFrameParams voicedFrame(std::int16_t pitch, std::int16_t gain0, std::int16_t gain1)
{
    MelpeFrameParams f{};
    f.pitch = pitch;
    for (int k = 0; k < 10; ++k)
        f.lsf[k] = static_cast<std::int16_t>(2979 * (k + 1));
    f.gain[0] = gain0;
    f.gain[1] = gain1;
    for (int b = 0; b < 5; ++b)
        f.bpvc[b] = 16384;
    melpeFill(f.fsmag, 8192, 10);
    return f;
}

TEST(MelpeSynthesisTest, NoiseTrackingAndGainAttenuation)
{
    // With the noise at 2560 the cut shrinks as the gain rises above it: 768 above loses 1536,
    // 1280 above loses 1109, 2048 above loses 423 and 7680 above loses 2.
    const std::int16_t gains[4] = {3328, 3840, 4608, 10240};
    const std::int16_t attenuated[4] = {1792, 2731, 4185, 10238};
    for (int i = 0; i < 4; ++i) {
        std::int16_t g = gains[i];
        melpeGainAttenuate(&g, 2560);
        EXPECT_EQ(g, attenuated[i]) << gains[i];
    }
    // A noise level above 20 dB counts as 20 dB.
    std::int16_t g = 5120 + 768;
    melpeGainAttenuate(&g, 9000);
    EXPECT_EQ(g, 5120 + 768 - 1536);

    struct Row {
        std::int16_t noise, gain, after;
    };
    // One call raises the level by at most 9 (2560 to 2569) and lowers it by at most 35 (10000 to
    // 9965). It stops at the gain when that is nearer, as with 10003, and stays within 2560 to
    // 20480.
    const Row rows[] = {{2560, 9000, 2569},    {2560, 0, 2560},       {10000, 9000, 9965},
                        {10000, 10003, 10003}, {20480, 30000, 20480}, {5000, 4000, 4965}};
    for (const Row& r : rows) {
        std::int16_t n = r.noise;
        melpeNoiseEstimate(r.gain, &n);
        EXPECT_EQ(n, r.after) << r.noise << " " << r.gain;
    }
}

TEST(MelpeSynthesisTest, TheFirstFrameSetsTheNoiseLevelAndAnErasedFrameKeepsIt)
{
    Decoder d;
    MelpeDecoderState* dec = d.dec();
    std::int16_t out[180];
    MelpeFrameParams first = voicedFrame(6400, 3000, 3500);
    melpeSynthesizeFrame(dec, &first, out, 1, 2400);
    EXPECT_EQ(dec->noiseLevel, 3500);
    EXPECT_EQ(dec->firstFrame, 0);
    EXPECT_EQ(dec->prevFrame.gain[0], 3000) << "the first frame is not attenuated";
    EXPECT_EQ(dec->prevFrame.gain[1], 3500);

    MelpeFrameParams erased = voicedFrame(6400, 3600, 3600);
    dec->frameErased = 1;
    melpeSynthesizeFrame(dec, &erased, out, 1, 2400);
    EXPECT_EQ(dec->noiseLevel, 3500);
    EXPECT_EQ(dec->prevFrame.gain[0], 3600);
    EXPECT_EQ(dec->prevFrame.fsmag[0], 8192) << "an erased frame's magnitudes are not reweighted";

    MelpeFrameParams next = voicedFrame(6400, 3600, 3600);
    dec->frameErased = 0;
    melpeSynthesizeFrame(dec, &next, out, 1, 2400);
    // Both gains of the frame feed the estimate, 9 up for each: 3500 + 2 * 9 = 3518. A gain of
    // 3600 is so close to that noise that it takes the full cut of 1536.
    EXPECT_EQ(dec->noiseLevel, 3518);
    EXPECT_EQ(dec->prevFrame.gain[0], 3600 - 1536);
    EXPECT_EQ(dec->prevFrame.fsmag[0], (8192 * 14160) >> 14);
}

TEST(MelpeSynthesisTest, VoicingCutoff)
{
    struct Row {
        std::int16_t in[5];
        std::int16_t out[5];
        std::int16_t cutoff8;
    };
    // The first band counts as voiced from 8192 on, the others only above it, so 8193 becomes
    // 16384 and 8192 becomes 0. A weaker first band gives cutoff 0 and leaves the array as it was.
    // In the 0111 row the gap in the second band does not lower the cutoff, though its 0 stays in
    // the array.
    const Row rows[] = {
        {{16384, 0, 16384, 16384, 16384}, {16384, 0, 16384, 16384, 16384}, 32000}, // 0111
        {{16384, 0, 0, 0, 16384}, {16384, 0, 0, 0, 16384}, 4000}, // 0001
        {{16384, 16384, 16384, 16384, 16384}, {16384, 16384, 16384, 16384, 16384}, 32000},
        {{8192, 8193, 8192, 0, 0}, {16384, 16384, 0, 0, 0}, 8000}, // 1000
        {{8191, 16384, 16384, 16384, 16384}, {8191, 16384, 16384, 16384, 16384}, 0},
    };
    for (const Row& r : rows) {
        std::int16_t b[5];
        std::memcpy(b, r.in, sizeof b);
        EXPECT_EQ(melpeVoicingCutoff(b), r.cutoff8);
        EXPECT_EQ(std::memcmp(b, r.out, sizeof b), 0) << r.cutoff8;
    }
}

TEST(MelpeSynthesisTest, PeriodLengthsAndRandomDraws)
{
    // Pitch 6400 is 50 samples at 128 per sample, and jitter 8192 moves it by up to a quarter:
    // 37.5 to 62.5, seen here as 38 and 63.
    std::int32_t seed = 1;
    std::int32_t reference = 1;
    int lo = 1000;
    int hi = 0;
    for (int n = 0; n < 10000; ++n) {
        const int t = melpePeriodLength(6400, 8192, &seed);
        melpeRandom(&reference);
        lo = t < lo ? t : lo;
        hi = t > hi ? t : hi;
    }
    EXPECT_EQ(lo, 38);
    EXPECT_EQ(hi, 63);
    EXPECT_EQ(seed, reference) << "one draw per period";
    // Without jitter 20480 / 128 is exactly 160. The pitches 32767 (about 256 samples) and 1000
    // (about 8) are held to the limits 160 and 20.
    EXPECT_EQ(melpePeriodLength(20480, 0, &seed), 160);
    EXPECT_EQ(melpePeriodLength(32767, 8192, &seed), 160);
    EXPECT_EQ(melpePeriodLength(1000, 0, &seed), 20);

    // The excitation draws (T >> 1) + 1 phases, whatever the cutoff.
    for (std::int16_t cutoff8 : {0, 4000, 16000, 32000}) {
        for (std::int16_t T : {20, 57, 160}) {
            Decoder d;
            std::int16_t m[160];
            melpeFill(m, 8192, T);
            std::int16_t x[160];
            melpeExcitation(d.dec(), m, x, cutoff8, T);
            // Starts at 1 like the seed of a fresh decoder; T = 57 takes 29 draws.
            std::int32_t r = 1;
            for (int k = 0; k < (T >> 1) + 1; ++k)
                melpeRandom(&r);
            EXPECT_EQ(d.dec()->synthSeed, r) << cutoff8 << " " << T;
        }
    }
}

TEST(MelpeSynthesisTest, HarmonicSumOfAFlatSpectrumIsAPulse)
{
    const std::int16_t T = 40;
    std::int16_t M[21];
    std::int16_t ph[21] = {};
    melpeFill(M, 8192, 21);
    std::int16_t out[40];
    melpeHarmonicSum(M, ph, out, T);
    // With zero phases the cosines add up at sample 0 and largely cancel elsewhere. They are even,
    // so sample i mirrors sample T - i apart from rounding.
    for (int i = 1; i < T; ++i)
        EXPECT_GT(out[0], 4 * std::abs(out[i])) << i;
    for (int i = 1; i < T / 2; ++i)
        EXPECT_NEAR(out[i], out[T - i], 3) << i;
}

TEST(MelpeSynthesisTest, PeriodsStartAtTheCarriedPositionAndOnlyTheTailIsCarried)
{
    std::mt19937 rng(7);
    Decoder d;
    MelpeDecoderState* dec = d.dec();
    for (int n = 0; n < 400; ++n) {
        MelpeFrameParams f = voicedFrame(static_cast<std::int16_t>(2560 + rng() % 17920),
                                         static_cast<std::int16_t>(2560 + rng() % 17000),
                                         static_cast<std::int16_t>(2560 + rng() % 17000));
        f.jitter = static_cast<std::int16_t>(rng() % 2 ? 8192 : 0);
        f.uvFlag = static_cast<std::int16_t>(rng() % 4 == 0);
        for (int b = 0; b < 5; ++b)
            f.bpvc[b] = static_cast<std::int16_t>(rng() % 2 ? 16384 : 0);
        std::int16_t out[180];
        // Read before the call, which sets a new count for the next frame. The marks 1000 + i
        // stand where the previous frame's tail belongs and must come out unchanged.
        const int carried = dec->leftoverCount;
        for (int i = 0; i < 180; ++i)
            out[i] = i < carried ? static_cast<std::int16_t>(1000 + i) : std::int16_t{0x5a5a};
        melpeSynthesizeFrame(dec, &f, out, 1, static_cast<std::int16_t>(n % 3 == 0 ? 600 : n % 3 == 1 ? 1200 : 2400));
        for (int i = 0; i < carried; ++i)
            ASSERT_EQ(out[i], 1000 + i) << n;
        ASSERT_GE(dec->leftoverCount, 0);
        ASSERT_LT(dec->leftoverCount, 160);
    }
}

} // namespace

} // namespace MelpeSynthesisTests
