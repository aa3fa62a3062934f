/*
 * Checks the encoder side at 1200 bit/s, where three frames are quantised together as a
 * superframe. Each test builds three frames with a chosen voicing pattern and runs the quantiser,
 * which overwrites the frames with their quantised values and fills the encoder's indices. The
 * tests then look the indices up in the tables and compare them with the rewritten frames, and
 * also check the pitch and LSF memories kept for the next superframe.
 */
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeQuant1200.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTables.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeQuant1200Tests {

namespace {

// Builds a plain frame whose LSFs are 3016 apart, far above the minimum of 205. Pitch is in 1/128
// sample, so the default is a period of 80 samples.
MelpeFrameParams frame(bool voicedFrame, std::int16_t pitch = 80 * 128, std::int16_t jitter = 0)
{
    MelpeFrameParams f{};
    for (int k = 0; k < 10; ++k)
        f.lsf[k] = static_cast<std::int16_t>(2979 * (k + 1) + 37 * k);
    f.pitch = pitch;
    f.gain[0] = f.gain[1] = 12000;
    f.jitter = jitter;
    f.uvFlag = voicedFrame ? 0 : 1;
    for (int b = 0; b < 5; ++b)
        f.bpvc[b] = voicedFrame ? 16384 : 0;
    melpeFill(f.fsmag, 8192, 10);
    return f;
}

class MelpeQuant1200Test : public ::testing::Test {
protected:
    // Runs before each test; a failed install is fatal here, so the test body does not run without
    // tables.
    void SetUp() override { ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(11)); }
};

TEST_F(MelpeQuant1200Test, AllUnvoicedUsesTheUnvoicedCodebookAndSendsNoPitchOrMagnitudes)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    MelpeFrameParams frames[3] = {frame(false), frame(false), frame(false)};
    melpeQuantSuper1200(enc, frames);
    const MelpeQuantIndices& x = enc->indices;
    for (int w = 0; w < 12; ++w) {
        // Words 0, 4 and 8 hold the one unvoiced codebook index of each frame; the rest must be
        // zero and not left over.
        if (w != 0 && w != 4 && w != 8) {
            EXPECT_EQ(x.lsfIndexSuper[w], 0) << w;
        }
    }
    EXPECT_EQ(x.pitchIndex, 0);
    EXPECT_EQ(x.fsmagIndexSuper, 0);
    // The pitch memory goes to this fixed value when frame 2 is unvoiced, whatever the pitch
    // fields hold.
    EXPECT_EQ(enc->prevLogPitchQ, 6963);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(x.uvFlags[k], 1);
    for (int n = 1; n < 10; ++n)
        EXPECT_GE(frames[2].lsf[n] - frames[2].lsf[n - 1], 205) << n;
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(enc->prevLsfSuper[n], frames[2].lsf[n]);
}

TEST_F(MelpeQuant1200Test, OnlyTheMiddleFrameVoiced)
{
    Encoder e;
    MelpeEncoderState* enc = e.get();
    MelpeFrameParams frames[3] = {frame(false), frame(true, 80 * 128), frame(false)};
    melpeQuantSuper1200(enc, frames);
    const MelpeQuantIndices& x = enc->indices;
    // A single voiced frame is coded as a scalar with 99 levels, not as a vector.
    EXPECT_LE(x.pitchIndex, 98);
    // Neighbouring levels differ by about 2.1 percent, or 220 at 10240. Rounding to the nearest
    // can therefore be off by about 110, which the tolerance of 120 covers.
    EXPECT_NEAR(frames[1].pitch, 80 * 128, 120);
    EXPECT_EQ(enc->prevLogPitchQ, 6963); // frame 2 is unvoiced
    EXPECT_EQ(x.lsfIndexSuper[1], 0); // frame 0: one word of the unvoiced codebook
    EXPECT_EQ(x.bpvcIndex[1], 3);
    EXPECT_EQ(x.bpvcIndex[0], 0);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(frames[1].fsmag[n], melpeTablesInUse()->fsmag[x.fsmagIndexSuper][n]);
}

TEST_F(MelpeQuant1200Test, VoicedSuperframesCodePitchAsAVectorAndAreRepeatable)
{
    // These patterns have at most one unvoiced frame, so two or three pitches are coded together.
    for (int pattern : {0, 1, 2, 4}) {
        std::vector<unsigned char> results[2];
        for (auto& result : results) {
            Encoder e;
            MelpeEncoderState* enc = e.get();
            // Gives the encoder a pulse every 80 samples, close to the frames' pitch, over low
            // fixed noise. Nothing is random, so both runs see the same input.
            for (int n = 0; n < 540; ++n)
                enc->speechBuf[n] = static_cast<std::int16_t>(n % 80 == 0 ? 9000 : (n * 37) % 200 - 100);
            MelpeFrameParams frames[3] = {frame(!(pattern & 4), 78 * 128), frame(!(pattern & 2), 80 * 128),
                                          frame(!(pattern & 1), 82 * 128)};
            melpeQuantSuper1200(enc, frames);
            const MelpeQuantIndices& x = enc->indices;
            const int voiced = 3 - ((pattern >> 2) & 1) - ((pattern >> 1) & 1) - (pattern & 1);
            EXPECT_LT(x.pitchIndex, voiced == 3 ? 2048 : 512) << pattern;
            // The codebooks hold logarithms of pitch: melpePow10 turns an entry back into a
            // period, while prevLogPitchQ keeps the third entry as it is.
            const std::int16_t(*book)[3] =
                voiced == 3 ? melpeTablesInUse()->pitch1200x3 : melpeTablesInUse()->pitch1200x2;
            for (int k = 0; k < 3; ++k)
                if (frames[k].uvFlag == 0) {
                    EXPECT_EQ(frames[k].pitch, melpePow10(book[x.pitchIndex][k], 7)) << pattern;
                }
            EXPECT_EQ(enc->prevLogPitchQ, (pattern & 1) ? 6963 : book[x.pitchIndex][2]) << pattern;
            EXPECT_LT(x.lsfIndexSuper[4], 16) << pattern;
            for (int k = 0; k < 3; ++k)
                for (int n = 1; n < 10; ++n)
                    EXPECT_GE(frames[k].lsf[n] - frames[k].lsf[n - 1], 205) << pattern << k;
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(frames[k].gain[0], melpeTablesInUse()->gain1200[x.gainIndex[0]][2 * k]);
            // The indices are copied out as bytes because each encoder is gone by the time the two
            // runs are compared.
            result.assign(reinterpret_cast<const unsigned char*>(&x),
                          reinterpret_cast<const unsigned char*>(&x) + sizeof x);
        }
        EXPECT_EQ(results[0], results[1]) << pattern;
    }
}

TEST_F(MelpeQuant1200Test, JitterFlagByVoicingPattern)
{
    // Jitter of an unvoiced frame does not count. With three voiced frames, two with jitter set
    // the flag and one does not. With two voiced frames the position matters: jitter on frame 0
    // alone gives 0 for voiced, unvoiced, voiced, but jitter on frame 1 alone gives 1 when frames
    // 0 and 1 are voiced.
    struct Row {
        bool voiced[3];
        std::int16_t jitter[3];
        int flag;
    } rows[] = {
        {{true, true, true}, {8192, 8192, 0}, 1},       {{true, false, true}, {8192, 8192, 0}, 0},
        {{true, true, true}, {8192, 0, 0}, 0},          {{true, true, false}, {0, 8192, 0}, 1},
        {{true, false, false}, {8192, 0, 0}, 1},        {{false, false, true}, {0, 0, 8192}, 1},
        {{false, false, false}, {8192, 8192, 8192}, 0},
    };
    for (const Row& row : rows) {
        Encoder e;
        MelpeFrameParams frames[3];
        for (int k = 0; k < 3; ++k)
            frames[k] = frame(row.voiced[k], 80 * 128, row.jitter[k]);
        melpeJitterFlag1200(e.get(), frames);
        EXPECT_EQ(e.get()->indices.jitterIndex[0], row.flag) << row.voiced[0] << row.voiced[1] << row.voiced[2];
    }
}

} // namespace

} // namespace MelpeQuant1200Tests
