/*
 * Checks the speech postfilter as a whole on 180-sample frames, and its level gain, gain ramp and
 * pre-emphasis steps on their own. The whole-filter tests look at state kept in the decoder:
 * strengths fixed by the first call and a level gain that silence must not disturb. The single
 * steps are compared with results worked out by hand.
 */
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpePostFilter.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpePostFilterTests {

namespace {

const std::int16_t kLsf[10] = {2979, 5958, 8937, 11916, 14895, 17874, 20853, 23832, 26811, 29790};

TEST(MelpePostFilterTest, TheFirstCallFixesTheStrengthsForItsRate)
{
    struct Row {
        // The second call uses another rate and must change nothing. Strengths are in units of
        // 1/32768, so a tilt of 16384 is one half.
        int first, second;
        std::int16_t zero, pole, tilt;
    };
    const Row rows[] = {
        {600, 2400, 11468, 26214, 16384}, {1200, 600, 18350, 24576, 6553}, {2400, 600, 18350, 24576, 6553}};
    for (const Row& r : rows) {
        Decoder d;
        std::int16_t frame[180] = {};
        melpePostFilter(d.dec(), frame, kLsf, kLsf, static_cast<std::int16_t>(r.first));
        melpePostFilter(d.dec(), frame, kLsf, kLsf, static_cast<std::int16_t>(r.second));
        EXPECT_EQ(d.dec()->postConfigured, 1);
        EXPECT_EQ(d.dec()->postZeroFactor, r.zero) << r.first;
        EXPECT_EQ(d.dec()->postPoleFactor, r.pole) << r.first;
        EXPECT_EQ(d.dec()->postTiltFactor, r.tilt) << r.first;
    }
}

TEST(MelpePostFilterTest, SilenceKeepsTheLevelGainAndStaysSilent)
{
    Decoder d;
    d.dec()->postLevelGain = 12345;
    for (int n = 0; n < 3; ++n) {
        std::int16_t frame[180] = {};
        melpePostFilter(d.dec(), frame, kLsf, kLsf, 2400);
        for (std::int16_t v : frame)
            ASSERT_EQ(v, 0);
        EXPECT_EQ(d.dec()->postLevelGain, 12345);
    }
}

TEST(MelpePostFilterTest, LevelGainKeepsTheInputLevelAndNeverTurnsNegative)
{
    struct Row {
        std::int32_t ein, eout;
        std::int16_t gain;
    };
    // The gain is the plain ratio of input to output level, with 16384 as one. An output level of
    // 63 is too small to divide by and returns the previous gain, 777; from 64 on the ratio is
    // computed and capped at 32767.
    const Row rows[] = {
        {1000, 1000, 16384},
        {500, 1000, 8192},
        {0, 1000, 0},
        {5000, 63, 777},
        // Three times the output level is 49152 in Q14: more than 16 bits hold.
        {3000, 1000, 32767},
        {2000000, 64, 32767},
    };
    for (const Row& r : rows)
        EXPECT_EQ(melpePostLevelGain(r.ein, r.eout, 777), r.gain) << r.ein << " " << r.eout;
}

TEST(MelpePostFilterTest, TheGainRampStopsShortOfTheNewGain)
{
    std::int16_t o[45];
    std::int16_t out[45];
    for (std::int16_t& v : o)
        v = 16384;
    melpePostGain(out, o, 0, 16384);
    EXPECT_EQ(out[0], 0);
    // Sample 0 still has the old gain, and 32120 / 32768 is about 98 percent, so the last sample
    // is 16060.
    EXPECT_EQ(out[44], 16384 * 32120 / 32768);
    for (int n = 1; n < 45; ++n)
        EXPECT_GT(out[n], out[n - 1]);
}

TEST(MelpePostFilterTest, PreEmphasisSumsTheInputAndKeepsItsLastSample)
{
    std::int16_t x[45];
    for (int n = 0; n < 45; ++n)
        x[n] = static_cast<std::int16_t>(n % 2 ? -1000 : 2000);
    x[44] = -32768;
    std::int16_t y[45];
    std::int16_t memory = 400;
    // The result is the sum of magnitudes, and 32768 for the last sample does not fit in 16 bits.
    // A factor of 0 leaves the signal unchanged.
    EXPECT_EQ(melpePostTilt(x, y, &memory, 0), 22 * 2000 + 22 * 1000 + 32768);
    EXPECT_EQ(memory, -32768);
    for (int n = 0; n < 45; ++n)
        EXPECT_EQ(y[n], x[n]);
    // Reset because the first call left -32768 here. Each output is the sample minus half its
    // predecessor, so y[0] is 2000 - 400 / 2.
    memory = 400;
    melpePostTilt(x, y, &memory, 16384);
    EXPECT_EQ(y[0], 2000 - 200);
    EXPECT_EQ(y[1], -1000 - 1000);
    EXPECT_EQ(y[44], -32768 + 500);
}

} // namespace

} // namespace MelpePostFilterTests
