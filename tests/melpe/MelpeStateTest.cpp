/*
 * Pins down the codec's state blocks: their sizes, the frame geometry at each rate, the exact
 * contents after init, and the input high-pass filter that runs on that state. State lives in
 * plain byte blocks that the caller allocates and init fills. Both init tests start from a block
 * full of junk, check the non-zero values, clear those fields and then require every other byte to
 * be zero. A new field with a non-zero start value therefore has to be added to both the checks
 * and the clearing list.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeState.hpp"

namespace MelpeStateTests {

namespace {

TEST(MelpeStateTest, SizesAndFrameGeometry)
{
    // Callers allocate the blocks by these sizes, so adding or resizing a field can change the
    // numbers and needs an update here.
    std::int32_t size = 0;
    melpeEncoderStateSize(&size);
    EXPECT_EQ(size, 24864);
    melpeDecoderStateSize(&size);
    EXPECT_EQ(size, 1512);
    struct Row {
        int rate;
        int bytes;
        int samples;
        double ms;
    };
    // Samples are at 8000 per second: 540 / 8000 is 67.5 ms. A rate that is not supported,
    // including zero and a negative one, gives 0 from all three functions, not an error.
    const Row rows[] = {{2400, 7, 180, 22.5}, {1200, 11, 540, 67.5}, {600, 7, 720, 90.0},
                        {0, 0, 0, 0.0},       {4800, 0, 0, 0.0},     {-2400, 0, 0, 0.0}};
    for (const Row& r : rows) {
        EXPECT_EQ(melpeFrameBytes(r.rate), r.bytes) << r.rate;
        EXPECT_EQ(melpeSamplesPerFrame(r.rate), r.samples) << r.rate;
        EXPECT_EQ(melpeFrameDurationMs(r.rate), r.ms) << r.rate;
    }
}

// Clears the listed fields of a copy so that the rest can be checked to be all zero.
template <typename T> void clearField(T& field)
{
    // The parameter is a reference, so for an array sizeof covers all its elements and not just a
    // pointer.
    std::memset(static_cast<void*>(&field), 0, sizeof field);
}

bool allZero(const std::vector<unsigned char>& block)
{
    for (unsigned char b : block)
        if (b != 0)
            return false;
    return true;
}

TEST(MelpeStateTest, EncoderInitSetsTheListedValuesOverADirtyBlock)
{
    // The junk fill makes a word that init skips visible. In a block that started as zeros it
    // would pass unnoticed.
    std::vector<unsigned char> block(kMelpeEncoderStateBytes, 0xA5);
    auto* enc = reinterpret_cast<MelpeEncoderState*>(block.data());
    melpeEncoderInit(enc);
    EXPECT_EQ(enc->npp.nppFirst, 1);
    EXPECT_EQ(enc->prevCoarsePitch, 6400);
    EXPECT_EQ(enc->coarsePitch, 6400);
    EXPECT_EQ(enc->pitchAvg, 6400);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(enc->pitchAvgHist[i], 6400);
    EXPECT_EQ(enc->classifierFirst, 1);
    for (int i = 0; i < 11; ++i) {
        // The 1200 bit/s history has nine records and the 600 one eleven, so r moves to the second
        // for i = 9 and 10. The condition i < 9 further down likewise stops before the end of the
        // shorter candidate list.
        const MelpeClassRecord& r = i < 9 ? enc->classes1200[i] : enc->classes600[i];
        EXPECT_EQ(r.classCode, 1);
        EXPECT_EQ(r.energy, 5734);
        EXPECT_EQ(r.zeroCrossings, 16384);
        EXPECT_EQ(r.peakiness, 2048);
        EXPECT_EQ(r.bestCorr, 6554);
        EXPECT_EQ(enc->classes600[i].bestCorr, 6554);
        for (int c = 0; c < 10; ++c) {
            EXPECT_EQ(enc->candidates600[i].candPitch[c], 50);
            EXPECT_EQ(enc->candidates600[i].candCorr[c], 32767);
        }
        for (int c = 0; c < 8 && i < 9; ++c)
            EXPECT_EQ(enc->candidates1200[i].candPitch[c], 50);
    }
    EXPECT_EQ(enc->peakEnergy, 10240);
    EXPECT_EQ(enc->floorEnergy, 6144);
    EXPECT_EQ(enc->prevSmoothUv[0], 1);
    EXPECT_EQ(enc->prevSmoothUv[1], 1);
    EXPECT_EQ(enc->prevSmoothPitch[0], 6400);
    EXPECT_EQ(enc->prevSmoothPitch[1], 6400);
    EXPECT_EQ(enc->prevPitchUv, 1);
    EXPECT_EQ(enc->prevLogPitch, 6963);
    EXPECT_EQ(enc->prevLogPitchQ, 6963);
    EXPECT_EQ(enc->fsmagPrevUv, 1);
    // Ten evenly spaced values, 2620 or 2621 apart. Encoder and decoder start from the same
    // endpoints, as the decoder test checks for lastLsf1200.
    const std::int16_t lsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(enc->prevLsfSuper[i], lsf[i]);
    EXPECT_EQ(enc->prevPitchFreq600, 8903);

    // Clearing has to come after the value checks, since it destroys what they read. The struct
    // overlays the block, so the final scan sees these writes.
    clearField(enc->npp.nppFirst);
    clearField(enc->prevCoarsePitch);
    clearField(enc->coarsePitch);
    clearField(enc->pitchAvg);
    clearField(enc->pitchAvgHist);
    clearField(enc->classifierFirst);
    clearField(enc->classes1200);
    clearField(enc->classes600);
    clearField(enc->candidates1200);
    clearField(enc->candidates600);
    clearField(enc->peakEnergy);
    clearField(enc->floorEnergy);
    clearField(enc->prevSmoothUv);
    clearField(enc->prevSmoothPitch);
    clearField(enc->prevPitchUv);
    clearField(enc->prevLogPitch);
    clearField(enc->prevLogPitchQ);
    clearField(enc->fsmagPrevUv);
    clearField(enc->prevLsfSuper);
    clearField(enc->prevPitchFreq600);
    EXPECT_TRUE(allZero(block)) << "a word the init does not list was left unset";
}

TEST(MelpeStateTest, DecoderInitSetsTheListedValuesOverADirtyBlock)
{
    std::vector<unsigned char> block(kMelpeDecoderStateBytes, 0xA5);
    auto* dec = reinterpret_cast<MelpeDecoderState*>(block.data());
    melpeDecoderInit(dec);
    EXPECT_EQ(dec->firstFrame, 1);
    EXPECT_EQ(dec->noiseLevel, 2560);
    EXPECT_EQ(dec->synthSeed, 1);
    // 6400 is 50 samples in 128ths, the same default pitch that the encoder starts with.
    EXPECT_EQ(dec->prevFrame.pitch, 6400);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(dec->prevFrame.lsf[k], 2979 * (k + 1));
        EXPECT_EQ(dec->prevFrame.fsmag[k], 8192);
        EXPECT_EQ(dec->lastFsmag1200[k], 8192);
    }
    EXPECT_EQ(dec->prevResidualGain, 32767);
    EXPECT_EQ(dec->postLevelGain, 16384);
    EXPECT_EQ(dec->lastLsf1200[0], 2620);
    EXPECT_EQ(dec->lastLsf1200[9], 26208);
    EXPECT_EQ(dec->lastUv1200, 1);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(dec->gainHistory1200[i], 2560);
    EXPECT_EQ(dec->lastPitch600, 7361);
    EXPECT_EQ(dec->lastPitchFreq600, 8903);

    // prevFrame is cleared field by field and not as a whole, so its remaining members, such as
    // the gains and the band voicing, must be zero after init.
    clearField(dec->firstFrame);
    clearField(dec->noiseLevel);
    clearField(dec->synthSeed);
    clearField(dec->prevFrame.pitch);
    clearField(dec->prevFrame.lsf);
    clearField(dec->prevFrame.fsmag);
    clearField(dec->prevResidualGain);
    clearField(dec->postLevelGain);
    clearField(dec->lastLsf1200);
    clearField(dec->lastUv1200);
    clearField(dec->lastFsmag1200);
    clearField(dec->gainHistory1200);
    clearField(dec->lastPitch600);
    clearField(dec->lastPitchFreq600);
    EXPECT_TRUE(allZero(block)) << "a word the init does not list was left unset";
}

// Steady-state gain of the input high-pass at one frequency, from 20 frames of a sine.
double highPassGainDb(double hz)
{
    std::vector<unsigned char> block(kMelpeEncoderStateBytes);
    auto* enc = reinterpret_cast<MelpeEncoderState*>(block.data());
    melpeEncoderInit(enc);
    double inEnergy = 0.0, outEnergy = 0.0;
    for (int frame = 0; frame < 20; ++frame) {
        std::int16_t in[180];
        // The phase counts on from frame to frame, so the filter sees one unbroken sine.
        // Restarting it in each frame would add jumps whose energy falls outside the tested
        // frequency.
        for (int i = 0; i < 180; ++i)
            in[i] =
                static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * hz * (180 * frame + i) / 8000.0)));
        // The filtered frame is written into speechBuf from position 231, and the energy loop
        // reads the same 180 samples back before the next call overwrites them.
        melpeInputHighPass(enc, in, 231);
        // The first ten frames, 1800 samples or 225 ms, are filtered but not measured, so the
        // start-up transient does not count towards the gain.
        if (frame < 10)
            continue;
        for (int i = 0; i < 180; ++i) {
            inEnergy += static_cast<double>(in[i]) * in[i];
            outEnergy += static_cast<double>(enc->speechBuf[231 + i]) * enc->speechBuf[231 + i];
        }
    }
    // The small constant keeps the logarithm finite when the output is entirely zero.
    return 10.0 * std::log10((outEnergy + 1e-9) / inEnergy);
}

TEST(MelpeStateTest, InputHighPassPassesSpeechAndStopsHum)
{
    EXPECT_NEAR(highPassGainDb(1000.0), 0.0, 0.5);
    EXPECT_NEAR(highPassGainDb(100.0), -0.5, 1.0);
    // -25 dB is an amplitude factor of about 0.056, so the sine of 8000 must come out below
    // roughly 450. At 30 Hz the limit of -40 dB means below 80.
    EXPECT_LT(highPassGainDb(60.0), -25.0);
    EXPECT_LT(highPassGainDb(30.0), -40.0);
}

} // namespace

} // namespace MelpeStateTests
