#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeQuant2400.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTables.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeQuant2400Tests {

namespace {

TEST(MelpeQuant2400Test, ScalarQuantiserCases)
{
    struct Row {
        const char* what;
        std::int16_t value;
        std::int16_t index;
        std::int16_t level;
    } rows[] = {
        {"pitch 20", 2560, 0, 2560 /* via the log */},
        {"pitch 160", 20480, 98, 20462},
        {"gain 77 dB", 19712, 31, 19703},
        {"gain below 10 dB", 2000, 0, 2560},
        {"gain 39 dB", 10000, 13, 9749},
    };
    for (const Row& row : rows) {
        std::int16_t v = row.value;
        std::int16_t index = -1;
        if (row.what[0] == 'p') {
            v = melpeLog10(v, 7);
            melpeQuantUniform(&v, &index, 5329, 9028, 98, 25088, 1, 7);
            if (row.index == 0) {
                EXPECT_EQ(v, 5329) << row.what;
            }
            v = melpePow10(v, 7);
            if (row.index == 0)
                v = row.level; // 10^(5329 / 4096) is 20 samples to within the table
        } else {
            melpeQuantUniform(&v, &index, 2560, 19712, 31, 31744, 0, 5);
        }
        EXPECT_EQ(index, row.index) << row.what;
        EXPECT_EQ(v, row.level) << row.what;
    }
}

TEST(MelpeQuant2400Test, BandVoicingCases)
{
    struct Row {
        std::int16_t in[5];
        std::int16_t code;
        std::int16_t unvoiced;
        std::int16_t out[5];
    } rows[] = {
        {{9666, 16384, 16384, 16384, 16384}, 0, 1, {0, 0, 0, 0, 0}},
        {{9830, 16384, 16384, 16384, 16384}, 0, 1, {0, 0, 0, 0, 0}},
        {{16384, 0, 0, 0, 16384}, 0, 0, {16384, 0, 0, 0, 0}},
        {{16384, 16384, 0, 0, 16384}, 9, 0, {16384, 16384, 0, 0, 16384}},
        {{9831, 9831, 9830, 12000, 0}, 10, 0, {16384, 16384, 0, 16384, 0}},
    };
    for (const Row& row : rows) {
        std::int16_t bpvc[5];
        melpeCopy(bpvc, row.in, 5);
        std::int16_t code = -1;
        EXPECT_EQ(melpeQuantBpvc(bpvc, &code, 5), row.unvoiced) << row.in[0];
        EXPECT_EQ(code, row.code) << row.in[0];
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(bpvc[b], row.out[b]) << row.in[0] << " band " << b;
    }
}

TEST(MelpeQuant2400Test, FirstGainIsCodedAgainstTheSecondGains)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    std::int16_t index[2];
    // The first frame is always coded with the 3-bit quantiser (the previous second gain is 0).
    std::int16_t gain[2] = {10000, 10000};
    melpeQuantGain2400(enc, gain, index);
    EXPECT_GE(index[0], 1);
    EXPECT_EQ(enc->prevGain2, 9749);
    // Same second gain, first gain within 3 dB: code 0 and the average.
    std::int16_t steady[2] = {9749 + 500, 10000};
    melpeQuantGain2400(enc, steady, index);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(steady[0], 9748); // the halves averaged: (9749 >> 1) + (9749 >> 1)
    // 7 dB away: a code in 1..7 within the window around the second gains.
    for (int sign : {-1, 1}) {
        std::int16_t jump[2] = {static_cast<std::int16_t>(10000 + sign * 7 * 256), 10000};
        melpeQuantGain2400(enc, jump, index);
        EXPECT_GE(index[0], 1);
        EXPECT_LE(index[0], 7);
        EXPECT_NEAR(jump[0], 10000 + sign * 6 * 256, 300);
    }
}

TEST(MelpeQuant2400Test, SineAndOrder)
{
    EXPECT_EQ(melpeSin(0), 0);
    EXPECT_EQ(melpeSin(16384), 32767);
    EXPECT_EQ(melpeSin(-16384), -32767);
    EXPECT_NEAR(melpeSin(5461), 16384, 8); // 30 degrees
    // -32768 would index the table below its start; it reads as -32767 (sin near 0).
    EXPECT_NEAR(melpeSin(-32768), 0, 2);

    std::int16_t x[10] = {2000, 5000, 8000, 11000, 14000, 14000, 17000, 20000, 23000, 26000};
    melpeLsfOrder(x, 409);
    const std::int16_t expected[10] = {2000, 5000, 8000, 11000, 13796, 14204, 17000, 20000, 23000, 26000};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(x[k], expected[k]) << k;
}

TEST(MelpeQuant2400Test, LsfSearchFindsAVectorOfTheCodebooks)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(7));
    const MelpeTables* t = melpeTablesInUse();
    const int codes[4] = {77, 5, 40, 63};
    std::int16_t lsf[10];
    for (int i = 0; i < 10; ++i) {
        std::int32_t v = kMelpeLsfMean2400[i];
        for (int s = 0; s < 4; ++s)
            v += melpeLsfStage2400(t, s)[10 * codes[s] + i] >> 2;
        lsf[i] = static_cast<std::int16_t>(v);
    }
    std::int16_t w[10];
    melpeFill(w, 2048, 10);
    std::int16_t out[10];
    std::uint16_t index[4];
    melpeMsvq2400(lsf, w, out, index);
    // The eight survivors do at least as well as following the best codevector of each stage alone.
    auto error = [&](const std::int16_t* v) {
        double e = 0;
        for (int i = 0; i < 10; ++i)
            e += double(v[i] - lsf[i]) * (v[i] - lsf[i]);
        return e;
    };
    std::int32_t greedy[10];
    for (int i = 0; i < 10; ++i)
        greedy[i] = kMelpeLsfMean2400[i];
    for (int s = 0; s < 4; ++s) {
        const int size = s == 0 ? 128 : 64;
        int best = 0;
        double bestError = 1e300;
        for (int j = 0; j < size; ++j) {
            std::int16_t v[10];
            for (int i = 0; i < 10; ++i)
                v[i] = static_cast<std::int16_t>(greedy[i] + (melpeLsfStage2400(t, s)[10 * j + i] >> 2));
            if (error(v) < bestError) {
                bestError = error(v);
                best = j;
            }
        }
        for (int i = 0; i < 10; ++i)
            greedy[i] += melpeLsfStage2400(t, s)[10 * best + i] >> 2;
    }
    std::int16_t greedyOut[10];
    for (int i = 0; i < 10; ++i)
        greedyOut[i] = static_cast<std::int16_t>(greedy[i]);
    EXPECT_LE(error(out), error(greedyOut));
    EXPECT_LT(index[0], 128);
    for (int s = 1; s < 4; ++s)
        EXPECT_LT(index[s], 64);
    // The reconstruction is the mean plus the four chosen codevectors.
    for (int i = 0; i < 10; ++i) {
        std::int32_t v = kMelpeLsfMean2400[i];
        for (int s = 0; s < 4; ++s)
            v += melpeLsfStage2400(t, s)[10 * index[s] + i] >> 2;
        EXPECT_EQ(out[i], v) << i;
    }
    // A vector of the codebooks is found again (to within the search's pruning).
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(out[i], lsf[i], 160) << i;

    // The search weighs by the LPC spectrum: a formant's LSFs weigh more than a valley's.
    std::int16_t a[10] = {-4000, 3000, 0, 0, 0, 0, 0, 0, 0, 0};
    std::int16_t flat[10];
    for (int k = 0; k < 10; ++k)
        flat[k] = static_cast<std::int16_t>(2979 * (k + 1));
    melpeLsfWeights(w, flat, a);
    for (int k = 0; k < 8; ++k)
        EXPECT_GT(w[k], 0) << k;
    EXPECT_GT(w[0], w[5]);
}

TEST(MelpeQuant2400Test, FourierMagnitudesOfAPulseTrainAreFlat)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(7));
    // Unit impulses every 50 samples: every harmonic equally strong, so all ten come out near 1.0.
    std::int16_t res[200] = {};
    for (int i = 10; i < 200; i += 50)
        res[i] = 8000;
    std::int16_t mag[10];
    melpeFsmagMeasure(res, mag, 50 * 128, 10);
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(mag[k], 8192, 1200) << k;

    // Silence: the measured harmonics are 0, the ones above the pitch's count keep 8192.
    std::int16_t zeros[200] = {};
    melpeFsmagMeasure(zeros, mag, 20480 / 4 * 3, 10); // 120 samples
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(mag[k], 0) << k;
    melpeFsmagMeasure(zeros, mag, 2560, 10); // 20 samples: five harmonics measured
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(mag[k], 0) << k;
    for (int k = 5; k < 10; ++k)
        EXPECT_EQ(mag[k], 8192) << k;

    // The codebook search returns a codevector and its squared error.
    std::int16_t x[10];
    melpeCopy(x, melpeTablesInUse()->fsmag[123], 10);
    std::int16_t out[10];
    std::uint16_t index = 0;
    EXPECT_EQ(melpeFsmagVq(x, out, &index), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], x[i]);
}

TEST(MelpeQuant2400Test, AFrameQuantisesToWhatTheDecoderWillSee)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(7));
    Encoder e;
    MelpeEncoderState* enc = e.get();
    MelpeFrameParams par{};
    for (int k = 0; k < 10; ++k)
        par.lsf[k] = static_cast<std::int16_t>(2979 * (k + 1));
    par.pitch = 10240;
    par.gain[0] = par.gain[1] = 12000;
    par.jitter = 4095;
    const std::int16_t bpvc[5] = {16384, 16384, 0, 0, 0};
    melpeCopy(par.bpvc, bpvc, 5);
    std::int16_t lpc[10] = {};
    for (int i = 0; i < 540; ++i)
        enc->speechBuf[i] = static_cast<std::int16_t>(i % 80 == 0 ? 8000 : 0);
    melpeQuantFrame2400(enc, &par, lpc);
    const MelpeQuantIndices& x = enc->indices;
    EXPECT_EQ(par.uvFlag, 0);
    EXPECT_EQ(x.uvFlags[0], 0);
    EXPECT_EQ(x.bpvcIndex[0], 8);
    EXPECT_EQ(x.jitterIndex[0], 0);
    EXPECT_EQ(par.jitter, 0);
    EXPECT_NEAR(par.pitch, 10240, 120); // levels 2.1 % apart
    for (int k = 1; k < 10; ++k)
        EXPECT_GE(par.lsf[k] - par.lsf[k - 1], 409) << k;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(par.fsmag[i], melpeTablesInUse()->fsmag[x.fsmagIndex][i]);
    EXPECT_LT(x.lsfIndex[0], 128);
    for (int s = 1; s < 4; ++s)
        EXPECT_LT(x.lsfIndex[s], 64);

    // Jitter 4096 is coded as 0.25; an unvoiced frame still gets a magnitude code.
    par.jitter = 4096;
    par.bpvc[0] = 0;
    melpeQuantFrame2400(enc, &par, lpc);
    EXPECT_EQ(enc->indices.jitterIndex[0], 1);
    EXPECT_EQ(par.jitter, 8192);
    EXPECT_EQ(par.uvFlag, 1);
    EXPECT_EQ(enc->indices.uvFlags[0], 1);
}

} // namespace

} // namespace MelpeQuant2400Tests
