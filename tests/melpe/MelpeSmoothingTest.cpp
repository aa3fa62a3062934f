/*
 * Checks how the encoder smooths pitch and band voicing over a superframe, three frames at 1200
 * bit/s and four at 600. Each test fills the class and candidate history with a steady voiced
 * track, disturbs one frame or slot, runs the smoother and looks at the frames it rewrote in
 * place. The history is longer than a superframe, and its last three slots move to the front for
 * the next call. Fields such as voicedRun and the previous smoothed pitch carry over as well, so
 * tests set them before the call where the decision depends on them.
 */
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeSmoothing.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeSmoothingTests {

namespace {

MelpeFrameParams voiced(std::int16_t pitch)
{
    MelpeFrameParams f{};
    f.pitch = pitch;
    f.uvFlag = 0;
    for (int b = 0; b < 5; ++b)
        f.bpvc[b] = 16384;
    return f;
}

// The pitch of 6400 is 50 samples in 128ths. The bands stay 0 from the initialiser, in agreement
// with uvFlag.
MelpeFrameParams unvoiced()
{
    MelpeFrameParams f{};
    f.pitch = 6400;
    f.uvFlag = 1;
    return f;
}

// Every slot: voiced, a steady energy, one strong candidate at lag and weak ones elsewhere.
void steadyHistory(MelpeEncoderState* enc, int lag, bool is1200)
{
    MelpeClassRecord* r = is1200 ? enc->classes1200 : enc->classes600;
    MelpePitchCandidates* c = is1200 ? enc->candidates1200 : enc->candidates600;
    // The 1200 bit/s history has 9 slots of 8 candidates, the 600 bit/s one 11 slots of 10.
    const int slots = is1200 ? 9 : 11;
    const int count = is1200 ? 8 : 10;
    for (int s = 0; s < slots; ++s) {
        r[s].classCode = 0;
        r[s].energy = 12000;
        for (int i = 0; i < count; ++i) {
            c[s].candPitch[i] = static_cast<std::int16_t>(20 + 12 * i);
            c[s].candCorr[i] = 3000;
        }
        // Candidate lags are whole samples, while frame pitches are 128ths of a sample. The last
        // entry is overwritten with the strong candidate. For a lag of 80 the weak entry i = 5 is
        // also 80, so a test should compare the pitch found and not its position.
        c[s].candPitch[count - 1] = static_cast<std::int16_t>(lag);
        c[s].candCorr[count - 1] = 30000;
    }
}

TEST(MelpeSmoothingTest, LogSmoothAndTheAuxiliaryMeasures)
{
    // Levels are logarithms with 2048 to the decade, and 29491 / 32768 is a weight of 0.9 for the
    // first. A second level of 4096 less is two decades down: log10(0.9 + 0.001) is about -0.045,
    // or -93, and the fixed-point result is -95.
    const std::int16_t a = 12000;
    EXPECT_EQ(melpeLogSmooth(a, 29491, a - 4096), a - 95);
    // Equal levels stay; a level three decades above takes over but for log10(0.1).
    EXPECT_NEAR(melpeLogSmooth(a, 29491, a), a, 48); // the ratio in Q5 truncates a little
    EXPECT_NEAR(melpeLogSmooth(6000, 29491, 6000 + 6200), 6000 + 6200 - 2048, 4);

    EXPECT_EQ(melpeRelDiff(10000, 10000), 0);
    // The difference is taken relative to the larger value: 2000 / 10000 is 0.2, or 6553 out of
    // 32768.
    EXPECT_NEAR(melpeRelDiff(8000, 10000), 6553, 2);
    EXPECT_NEAR(melpeMultipleDistance(5000, 10000), 0, 1);
    // The nearest multiple of 5000 is 15000, which misses 15400 by 400, giving 851.
    EXPECT_NEAR(melpeMultipleDistance(5000, 15400), 32768 * 400 / 15400, 4);
    EXPECT_NEAR(melpeRelDiff32(20000, 2 * 10000), 0, 1);
}

TEST(MelpeSmoothingTest, TrellisAndNearestCandidate)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    steadyHistory(enc, 80, true);
    EXPECT_EQ(melpePitchTrellis8(enc, 2, 3), 80 * 128);
    // Nearest: the best-correlated candidate within 20 %, else the closest one.
    EXPECT_EQ(enc->candidates1200[4].candPitch[melpeNearestCandidate8(enc, 78 * 128, 4)], 80);
    // Within 20 % of 21 samples lies just the weak candidate at 20, so the strong one at 80 must
    // not win by its correlation.
    EXPECT_EQ(enc->candidates1200[4].candPitch[melpeNearestCandidate8(enc, 21 * 128, 4)], 20);
    steadyHistory(enc, 90, false);
    EXPECT_EQ(melpePitchTrellis10(enc, 4, 4), 90 * 128);
}

TEST(MelpeSmoothingTest, LeadFrameBesideUnvoicedFramesKeepsItsPitch)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    steadyHistory(enc, 80, true);
    // The history says 80 samples while the frame says 40. With unvoiced frames after it, the
    // frame must not be pulled to the track.
    MelpeFrameParams frames[3] = {voiced(40 * 128), unvoiced(), unvoiced()};
    melpeSmoothSuper1200(enc, frames);
    EXPECT_EQ(frames[0].pitch, 40 * 128);
    EXPECT_EQ(enc->voicedRun, 0);
}

TEST(MelpeSmoothingTest, LastFrameChangesOnlyWhenTheHalfFramesAfterItAreVoiced)
{
    // -1 leaves the whole history voiced. Slots 7 and 8 are the last two, and one of them being
    // unvoiced is enough to keep the doubled pitch.
    for (int unvoicedSlot : {-1, 7, 8}) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        steadyHistory(enc, 80, true);
        if (unvoicedSlot >= 0)
            enc->classes1200[unvoicedSlot].classCode = 1;
        // A doubled pitch in the last frame of a fresh (short) voiced run: branch A takes the track.
        MelpeFrameParams frames[3] = {voiced(80 * 128), voiced(80 * 128), voiced(160 * 128)};
        enc->prevSmoothUv[0] = 1;
        melpeSmoothSuper1200(enc, frames);
        EXPECT_EQ(frames[2].pitch, unvoicedSlot < 0 ? 80 * 128 : 160 * 128) << unvoicedSlot;
    }
}

TEST(MelpeSmoothingTest, MiddleSpikeTakesTheTrackOrTheAverage)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    steadyHistory(enc, 60, true);
    // A long voiced run that ended at 60 samples makes frame 0 a continuation, so the jump in
    // frame 1 stands out against both sides.
    enc->voicedRun = 10;
    enc->prevSmoothUv[0] = 0;
    enc->prevSmoothPitch[0] = 60 * 128;
    // Frame 1 jumps by 20 samples and back: it takes the track (60).
    MelpeFrameParams frames[3] = {voiced(60 * 128), voiced(80 * 128), voiced(60 * 128)};
    melpeSmoothSuper1200(enc, frames);
    EXPECT_EQ(frames[1].pitch, 60 * 128);
}

TEST(MelpeSmoothingTest, BandClassBetweenTwoFullyVoicedFrames)
{
    struct Row {
        std::int16_t energy;
        std::int16_t band2;
        // Band 1 is the highest bit, so 8 is band 1 alone and 12 is bands 1 and 2.
        std::int16_t expected; // bands 1..4 as a code
    } rows[] = {{12000 - 3000, 0, 8}, {12000, 0, 12}, {12000 - 3000, 9000, 12}};
    for (const Row& row : rows) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        steadyHistory(enc, 80, true);
        enc->peakEnergy = 12000;
        enc->prevBpvcClass = 15;
        MelpeFrameParams frames[3] = {voiced(80 * 128), voiced(80 * 128), voiced(80 * 128)};
        // Bands 2 and 3 both take the row's value. In the last row the input code is therefore 6,
        // and the smoother turns it into 12.
        const std::int16_t middle[5] = {16384, 0, row.band2, row.band2, 0};
        melpeCopy(frames[0].bpvc, middle, 5);
        // Slot 2 supplies the energy for frame 0. Being 3000 below peakEnergy limits the frame to
        // band 1 unless its own bands already show voicing.
        enc->classes1200[2].energy = row.energy;
        melpeSmoothSuper1200(enc, frames);
        int code = 0;
        for (int b = 1; b <= 4; ++b)
            code = (code << 1) | (frames[0].bpvc[b] != 0);
        EXPECT_EQ(code, row.expected) << row.energy << " " << row.band2;
        EXPECT_EQ(frames[0].bpvc[0], 16384);
        // The class kept for the next superframe is that of the last frame, which is fully voiced,
        // and not the one just changed in frame 0.
        EXPECT_EQ(enc->prevBpvcClass, 15);
    }
}

TEST(MelpeSmoothingTest, TheLastThreeSlotsMoveToTheFront)
{
    for (bool is1200 : {true, false}) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        steadyHistory(enc, 80, is1200);
        MelpeClassRecord* r = is1200 ? enc->classes1200 : enc->classes600;
        // The last three slots start at 9 - 3 = 6 or 11 - 3 = 8. They get distinct energies so
        // that a shift by the wrong distance shows.
        const int first = is1200 ? 6 : 8;
        for (int s = 0; s < 3; ++s)
            r[first + s].energy = static_cast<std::int16_t>(100 + s);
        MelpeFrameParams frames[4] = {unvoiced(), unvoiced(), unvoiced(), voiced(70 * 128)};
        if (is1200) {
            frames[2] = voiced(70 * 128);
            melpeSmoothSuper1200(enc, frames);
        } else {
            melpeSmoothSuper600(enc, frames);
        }
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(r[s].energy, 100 + s) << is1200;
        // The two rates keep separate memories, element 0 for 1200 bit/s and element 1 for 600.
        EXPECT_EQ(enc->prevSmoothUv[is1200 ? 0 : 1], 0);
        EXPECT_EQ(enc->prevSmoothPitch[is1200 ? 0 : 1], 70 * 128);
    }
}

} // namespace

} // namespace MelpeSmoothingTests
