#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeHalfFrame.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeHalfFrameTests {

namespace {

// A white frame's autocorrelation: r[0] = 1, nothing at the other lags.
const std::int16_t kWhiteR[17] = {32767};

std::vector<std::int16_t> pulses(int n, int period, std::int16_t height)
{
    std::vector<std::int16_t> x(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; i += period)
        x[static_cast<std::size_t>(i)] = height;
    return x;
}

TEST(MelpeHalfFrameTest, ClassifierMeasuresSilenceAndAConstantHalfFrame)
{
    struct Row {
        std::int16_t value;
        std::int16_t energy;
        std::int16_t zeroCrossings;
        std::int16_t peakinessLow, peakinessHigh;
    } rows[] = {
        {0, -20480, 0, 2048, 2048},
        {100, 12197, 0, 2032, 2064},
    };
    for (const Row& row : rows) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        melpeFill(enc->speechBuf, row.value, 1080);
        MelpeClassRecord rec[2] = {enc->classes1200[0], enc->classes1200[1]};
        rec[1].bestLag = 60;
        rec[1].bestCorr = 0;
        melpeClassifyHalfFrame(enc, enc->speechBuf + 300, &rec[1], &rec[0], kWhiteR);
        EXPECT_EQ(rec[1].energy, row.energy) << row.value;
        EXPECT_EQ(rec[1].zeroCrossings, row.zeroCrossings) << row.value;
        EXPECT_GE(rec[1].peakiness, row.peakinessLow) << row.value;
        EXPECT_LE(rec[1].peakiness, row.peakinessHigh) << row.value;
        if (row.value == 0) {
            EXPECT_EQ(rec[1].classCode, 3);
        }
    }
}

TEST(MelpeHalfFrameTest, OnlyTheFirstClassifierCallFiltersTheWholeSpan)
{
    // The first call reads p[-65..154]; a later one only p[0..154] (its history stands for the rest).
    auto run = [](std::int16_t early, bool twice) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        std::vector<std::int16_t> speech = pulses(1080, 37, 9000);
        melpeCopy(enc->speechBuf, speech.data(), 1080);
        std::int16_t* p = enc->speechBuf + 400;
        MelpeClassRecord rec[2] = {enc->classes1200[0], enc->classes1200[1]};
        rec[1].bestLag = 37;
        if (twice)
            melpeClassifyHalfFrame(enc, p, &rec[1], &rec[0], kWhiteR);
        for (int i = -65; i < 0; ++i)
            p[i] = early;
        melpeClassifyHalfFrame(enc, p, &rec[1], &rec[0], kWhiteR);
        return std::vector<std::int16_t>(enc->classifierHistory, enc->classifierHistory + 130);
    };
    EXPECT_NE(run(0, false), run(5000, false));
    EXPECT_EQ(run(0, true), run(5000, true));
}

TEST(MelpeHalfFrameTest, CandidateRules)
{
    MelpePitchCandidates cand;
    MelpeClassRecord rec{};

    // Nothing to correlate: every pick falls on lag 147 and the list is completed with lag 100.
    std::int16_t silent[220] = {};
    melpePitchCandidates8(silent, &cand, &rec);
    EXPECT_EQ(rec.bestLag, 147);
    EXPECT_EQ(rec.bestCorr, 0);
    EXPECT_EQ(cand.candPitch[0], 147);
    for (int m = 1; m < 8; ++m) {
        EXPECT_EQ(cand.candPitch[m], 100);
        EXPECT_EQ(cand.candCorr[m], 0);
    }

    // Pulses every 40 samples correlate equally at 40, 80 and 120: the longest lag is picked first,
    // and the two multiples of 40 lose a fifth of its correlation (80 is no multiple of 80's base).
    std::vector<std::int16_t> train = pulses(220, 40, 8000);
    for (int count : {8, 10}) {
        MelpePitchCandidates c;
        if (count == 8)
            melpePitchCandidates8(train.data(), &c, &rec);
        else
            melpePitchCandidates10(train.data(), &c, &rec);
        EXPECT_EQ(rec.bestLag, 120);
        ASSERT_GT(rec.bestCorr, 30000);
        const std::int16_t lowered = static_cast<std::int16_t>(rec.bestCorr - ((rec.bestCorr * 6554) >> 15));
        auto at = [&](int lag) {
            for (int m = 0; m < count; ++m)
                if (c.candPitch[m] == lag)
                    return static_cast<int>(c.candCorr[m]);
            return -1;
        };
        EXPECT_EQ(at(40), rec.bestCorr);
        EXPECT_EQ(at(80), lowered);
        EXPECT_EQ(at(120), lowered);
        // Picked lags ascend; the fill (lag 100) follows them; nothing is negative.
        int m = 0;
        while (m + 1 < count && c.candPitch[m + 1] > c.candPitch[m])
            ++m;
        for (int k = m + 1; k < count; ++k)
            EXPECT_EQ(c.candPitch[k], 100);
        for (int k = 0; k < count; ++k)
            EXPECT_GE(c.candCorr[k], 0);
    }
}

TEST(MelpeHalfFrameTest, LocalCorrelationFindsTheLagNearTheGivenOne)
{
    std::vector<std::int16_t> train = pulses(220, 50, 8000);
    EXPECT_GT(melpeLocalCorrelation(train.data(), 53), 30000);
    EXPECT_LT(melpeLocalCorrelation(train.data(), 70), 8000);
    // Out-of-range lags stay inside the buffer.
    (void)melpeLocalCorrelation(train.data(), -300);
    (void)melpeLocalCorrelation(train.data(), 3000);
}

TEST(MelpeHalfFrameTest, RemoveMeanAndPreFilterOfSilence)
{
    std::int16_t x[90];
    for (int i = 0; i < 90; ++i)
        x[i] = static_cast<std::int16_t>(1000 + (i % 2 ? 50 : -50));
    std::int16_t y[90];
    melpeRemoveMean(x, y, 90);
    for (int i = 0; i < 90; ++i)
        EXPECT_NEAR(y[i], i % 2 ? 50 : -50, 2);

    std::int16_t zeros[90] = {};
    std::int16_t buf[220] = {};
    std::int16_t white[220] = {};
    melpePreFilter(zeros, buf);
    melpeWhiten(white, buf);
    for (int i = 0; i < 220; ++i)
        ASSERT_EQ(buf[i] | white[i], 0);
}

TEST(MelpeHalfFrameTest, WhiteningCancelsAToneAtAQuarterOfTheSampleRate)
{
    // y = 8000, 0, -8000, 0, ...: no lag-1 correlation and a lag-2 correlation of -1, so the
    // inverse filter is 1 + (4095 / 4096) z^-2 and leaves almost nothing.
    std::int16_t y[220];
    for (int n = 0; n < 220; ++n)
        y[n] = static_cast<std::int16_t>(n % 4 == 0 ? 8000 : n % 4 == 2 ? -8000 : 0);
    std::int16_t w[220] = {};
    melpeWhiten(w, y);
    for (int n = 130; n < 220; ++n)
        EXPECT_LE(std::abs(w[n]), 2) << n;
}

TEST(MelpeHalfFrameTest, HalfFramesClassifyVoicedUnvoicedAndSilence)
{
    struct Row {
        const char* name;
        int kind; // 0 pulses every 80, 1 loud alternating noise, 2 silence
        std::int16_t classCode;
    } rows[] = {{"pulse train", 0, 0}, {"hiss", 1, 1}, {"silence", 2, 3}};
    for (const Row& row : rows) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        std::int32_t seed = 11;
        for (int frame = 0; frame < 8; ++frame) {
            for (int i = 0; i < 1080; ++i) {
                std::int16_t v = 0;
                if (row.kind == 0)
                    v = (i % 80 == 0) ? 12000 : 0;
                if (row.kind == 1)
                    v = static_cast<std::int16_t>((melpeRandom(&seed) >> 3) * (i % 2 ? 1 : -1)
                                                  + 3000 * (i % 2 ? 1 : -1));
                enc->speechBuf[i] = v;
            }
            for (int j = 0; j < 3; ++j)
                melpeHalfFrames(enc, static_cast<std::int16_t>(180 * j), static_cast<std::int16_t>(j), 1200, kWhiteR);
        }
        // Slot 2, the one before the first, keeps its initial record until the smoothing moves the
        // history along, so slot 3's changes are measured against it.
        for (int slot = 4; slot < 9; ++slot)
            EXPECT_EQ(enc->classes1200[slot].classCode, row.classCode) << row.name << slot;
        if (row.kind == 0) {
            EXPECT_EQ(enc->classes1200[8].bestLag, 80);
        }
    }
}

TEST(MelpeHalfFrameTest, NothingHappensAt2400OrForAFrameOutsideTheCall)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    std::vector<unsigned char> before(e.block);
    melpeHalfFrames(enc, 0, 0, 2400, kWhiteR);
    melpeHalfFrames(enc, 540, 3, 1200, kWhiteR);
    melpeHalfFrames(enc, 0, -1, 600, kWhiteR);
    EXPECT_EQ(before, e.block);
}

} // namespace

} // namespace MelpeHalfFrameTests
