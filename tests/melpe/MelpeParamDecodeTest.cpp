/*
 * Checks how received bits or indices become frame parameters at 2400, 1200 and 600 bit/s. A new
 * Decoder gets a few indices, error flags or memory fields, one decode step runs, and the result
 * is read from the decoder's frames. Expected values are fixed numbers or are worked out again
 * from the installed tables with matching integer rounding. Memories that outlive a call, such as
 * the last gain, pitch, LSFs and gain history, are checked as well, because later frames are
 * smoothed or concealed from them.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeParamDecode.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeTables.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeParamDecodeTests {

namespace {

// Installs the test tables, then returns whatever set is active. The install result is not looked
// at here, so callers assert that the pointer is not null before they decode.
const MelpeTables* tables()
{
    melpeTablesInstallPlaceholderForTesting(1);
    return melpeTablesInUse();
}

// Copies the ten values into a vector so that EXPECT_EQ compares contents; two bare arrays would
// be compared by address.
std::vector<std::int16_t> v10(const std::int16_t* x)
{
    return std::vector<std::int16_t>(x, x + 10);
}

TEST(MelpeParamDecodeTest, ZeroFrames2400AreUnvoicedAndHoldTheFirstGainJump)
{
    ASSERT_NE(tables(), nullptr);
    Decoder d;
    MelpeDecoderState* dec = d.dec();
    const std::uint8_t zeros[7] = {};
    // Gain index 0 decodes to 2560, yet the first frame stays at 0 because the jump from the
    // initial gain is held back. The second frame accepts it, with its first gain halfway at (0 +
    // 2560) / 2 = 1280. The third is steady and clears the held flag. The frames must therefore
    // run on one decoder, in order.
    const std::int16_t gains[3][2] = {{0, 0}, {1280, 2560}, {2560, 2560}};
    const std::int16_t held[3] = {1, 1, 0};
    for (int n = 0; n < 3; ++n) {
        MelpeFrameParams& f = dec->frames[0];
        EXPECT_EQ(melpeUnpack2400(dec, &dec->indices, &f, &dec->prevFrame, zeros), 0);
        EXPECT_EQ(f.uvFlag, 1);
        EXPECT_EQ(f.pitch, 6400);
        EXPECT_EQ(f.jitter, 8192);
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(f.bpvc[b], 0);
        EXPECT_EQ(v10(f.fsmag), std::vector<std::int16_t>(10, 8192));
        EXPECT_EQ(f.gain[0], gains[n][0]) << n;
        EXPECT_EQ(f.gain[1], gains[n][1]) << n;
        EXPECT_EQ(dec->gainJumpHeld, held[n]) << n;
    }
}

TEST(MelpeParamDecodeTest, AnErasedFirstFrame2400RepeatsTheInitialFrame)
{
    ASSERT_NE(tables(), nullptr);
    Decoder d;
    MelpeDecoderState* dec = d.dec();
    // Exactly two set pitch bits mark an erasure, so the call returns 1, where the all-zero pitch
    // code above returned 0 and gave an unvoiced frame.
    const std::uint8_t pitchCode3[7] = {0x04, 0x20, 0, 0, 0, 0, 0}; // parameter bits 9 and 10
    // Copied before the call, so that the comparison does not depend on what the decoder does to
    // prevFrame.
    MelpeFrameParams expected = dec->prevFrame;
    EXPECT_EQ(melpeUnpack2400(dec, &dec->indices, &dec->frames[0], &dec->prevFrame, pitchCode3), 1);
    const MelpeFrameParams& f = dec->frames[0];
    EXPECT_EQ(f.uvFlag, 0);
    EXPECT_EQ(f.pitch, 6400);
    EXPECT_EQ(f.gain[0], 0);
    EXPECT_EQ(f.gain[1], 0);
    EXPECT_EQ(v10(f.lsf), v10(expected.lsf));
    EXPECT_EQ(f.lsf[9], 29790);
    EXPECT_EQ(v10(f.fsmag), std::vector<std::int16_t>(10, 8192));
    EXPECT_EQ(dec->lastGain2, 0) << "an erased frame leaves the gain memory alone";
}

TEST(MelpeParamDecodeTest, Dequantisers2400)
{
    ASSERT_NE(tables(), nullptr);
    // The 32 levels are evenly spaced from 2560 to 19711, about 553.26 apart: index 1 gives 2560 +
    // 553 = 3113 and index 15 gives 2560 + 8299 = 10859.
    const std::uint16_t gainIndex[4] = {0, 1, 15, 31};
    const std::int16_t gain[4] = {2560, 3113, 10859, 19711};
    for (int i = 0; i < 4; ++i) {
        Decoder d;
        std::int16_t g[2];
        // The first index is 1, not 0, to keep out of the held jump: in the zero-frame test a new
        // decoder answers gain index 0 with 0, not 2560.
        const std::uint16_t idx[2] = {1, gainIndex[i]};
        melpeGainDecode2400(d.dec(), g, idx);
        EXPECT_EQ(g[1], gain[i]) << gainIndex[i];
    }
    // The 99 pitch levels are evenly spaced on a logarithmic scale, so the middle index 49 lands
    // near the geometric mean of the two ends, about 7236, and not near their average of 11510.
    const std::uint16_t pitchIndex[3] = {0, 49, 98};
    const std::int16_t pitch[3] = {2559, 7238, 20462};
    for (int i = 0; i < 3; ++i) {
        Decoder d;
        MelpeQuantIndices x{};
        x.pitchIndex = pitchIndex[i];
        // The four bits fill bands 1 to 4, highest bit first: binary 1010 gives voiced, unvoiced,
        // voiced, unvoiced. Band 0 has no bit of its own and is voiced because the frame is.
        x.bpvcIndex[0] = 0xA;
        x.fsmagIndex = 7;
        melpeDequant2400(d.dec(), &x, &d.dec()->frames[0], &d.dec()->prevFrame, 0);
        const MelpeFrameParams& f = d.dec()->frames[0];
        EXPECT_EQ(f.pitch, pitch[i]) << pitchIndex[i];
        EXPECT_EQ(f.uvFlag, 0);
        EXPECT_EQ(f.jitter, 0);
        const std::int16_t bpvc[5] = {16384, 16384, 0, 16384, 0};
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(f.bpvc[b], bpvc[b]);
        EXPECT_EQ(v10(f.fsmag), v10(tables()->fsmag[7]));
    }
    // A first gain coded relative to the second: seven levels between the two gains widened by 6 dB.
    Decoder d;
    std::int16_t g[2];
    // Index 10 gives a second gain of 8092. The gain memory starts at 0, so the widened range
    // would begin below zero; it is cut at 2560, and first index 1 selects that bottom level.
    const std::uint16_t low[2] = {1, 10};
    melpeGainDecode2400(d.dec(), g, low);
    EXPECT_EQ(g[0], 2560);
    // The memory now holds 8092 as well, so the range is 8092 plus or minus 1536, which is 6 dB in
    // steps of 1/256 dB. Index 7 selects its top, 9628.
    const std::uint16_t high[2] = {7, 10};
    melpeGainDecode2400(d.dec(), g, high);
    EXPECT_EQ(g[1], 8092);
    EXPECT_EQ(g[0], 9628);
}

// Pitch runs from 2560 to 20480, a factor of 8, in equal ratios. The frequency entry is derived
// from the already rounded pitch, so the order of rounding matters: entry 32 of the 6-bit table
// has pitch 7361 and frequency 65536000 / 7361 = 8903. A changed pitch entry needs its frequency
// partner changed too.
TEST(MelpeParamDecodeTest, PitchTables600FollowTheirRule)
{
    for (int i = 0; i < 32; ++i) {
        const double p = std::round(2560.0 * std::pow(8.0, i / 31.0));
        EXPECT_EQ(kMelpePitch600x5[i], p) << i;
        EXPECT_EQ(kMelpeFreq600x5[i], std::round(65536000.0 / p)) << i;
    }
    for (int i = 0; i < 64; ++i) {
        const double p = std::round(2560.0 * std::pow(8.0, i / 63.0));
        EXPECT_EQ(kMelpePitch600x6[i], p) << i;
        EXPECT_EQ(kMelpeFreq600x6[i], std::round(65536000.0 / p)) << i;
    }
    EXPECT_EQ(kMelpePitch600x6[0], 2560);
    EXPECT_EQ(kMelpePitch600x6[32], 7361);
    EXPECT_EQ(kMelpePitch600x6[63], 20480);
    EXPECT_EQ(kMelpeFreq600x6[32], 8903);
}

TEST(MelpeParamDecodeTest, LsfLimit1200)
{
    // The limiter works in place: the first value is raised to at least 52, each next one to at
    // least 205 above its neighbour, and the last is capped at 32702. In the first row 0, 100, 400
    // become 52, 257, 462. The cap comes last, so the top gap may end below 205, as with 32600 and
    // 32702. The result is 0 when the values were left out of order.
    struct Row {
        std::int16_t in[10];
        std::int16_t out[10];
        std::int16_t ordered;
    };
    const Row rows[] = {
        {{0, 100, 400, 5000, 5100, 9000, 12000, 20000, 25000, 30000},
         {52, 257, 462, 5000, 5205, 9000, 12000, 20000, 25000, 30000},
         1},
        {{1000, 3000, 5000, 7000, 9000, 11000, 13000, 15000, 32600, 32767},
         {1000, 3000, 5000, 7000, 9000, 11000, 13000, 15000, 32600, 32702},
         1},
        {{1000, 3000, 5000, 7000, 9000, 11000, 13000, 15000, 32750, 32760},
         {1000, 3000, 5000, 7000, 9000, 11000, 13000, 15000, 32750, 32702},
         0},
        {{30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000},
         {30000, 30205, 30410, 30615, 30820, 31025, 31230, 31435, 31640, 31845},
         1},
        {{32767, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32702}, 0},
    };
    for (const Row& r : rows) {
        std::int16_t x[10];
        std::memcpy(x, r.in, sizeof x);
        EXPECT_EQ(melpeLsfLimit1200(x, 10), r.ordered);
        // The rows list the values before sorting. When the limiter returns 0 it has also sorted
        // them, so 32750, 32702 is expected back as 32702, 32750.
        std::vector<std::int16_t> want(r.out, r.out + 10);
        if (!r.ordered)
            std::sort(want.begin(), want.end());
        EXPECT_EQ(v10(x), want);
    }
}

// A 1200 bit/s superframe of the given pattern with all indices 0 except those set by the caller.
struct Super1200 {
    // The highest of the three pattern bits belongs to frame 0, and a set bit means unvoiced:
    // pattern 2 is voiced, unvoiced, voiced, and pattern 7 is all unvoiced.
    Super1200(int pattern)
    {
        flags.pattern = static_cast<std::int16_t>(pattern);
        flags.pitchMode = 1;
        for (int f = 0; f < 3; ++f)
            x.uvFlags[f] = static_cast<std::uint16_t>((pattern >> (2 - f)) & 1);
    }
    // Works on the decoder's own frames and prevFrame, so whatever a test has put in prevFrame
    // beforehand is what concealment and smoothing start from.
    void decode(MelpeDecoderState* dec) { melpeDequant1200(dec, &x, dec->frames, &dec->prevFrame, &flags); }
    MelpeQuantIndices x{};
    MelpeChannelFlags1200 flags{};
};

TEST(MelpeParamDecodeTest, UnvoicedLsfRepairsAndConcealments1200)
{
    const MelpeTables* t = tables();
    ASSERT_NE(t, nullptr);
    using Vec = std::vector<std::int16_t>;
    // A different codebook row for each frame, so that a repaired frame shows which neighbours it
    // was built from.
    std::vector<Vec> u(3);
    for (int f = 0; f < 3; ++f)
        u[static_cast<std::size_t>(f)] = v10(t->lsfUnvoiced1200[10 + f]);
    Decoder ref;
    const Vec p = v10(ref.dec()->prevFrame.lsf);
    // Each value is halved before the addition, which drops both low bits: 3 and 5 give 1 + 2 = 3,
    // not 4. Adding first would miss the decoder's result by one.
    auto avg = [](const Vec& a, const Vec& b) {
        Vec r(10);
        for (int j = 0; j < 10; ++j)
            r[j] = static_cast<std::int16_t>((a[j] >> 1) + (b[j] >> 1));
        return r;
    };
    // 21845 / 32768 falls just short of two thirds, so results can be one low: two inputs of 3000
    // give 1000 + 1999 = 2999.
    auto third = [](const Vec& a, const Vec& b) { // a/3 + 2b/3
        Vec r(10);
        for (int j = 0; j < 10; ++j)
            r[j] = static_cast<std::int16_t>(a[j] / 3 + ((b[j] * 21845) >> 15));
        return r;
    };
    // The decoder limits the LSFs after repairing them, so the expected blends must go through the
    // same limiter. The vector is taken by value, which leaves the table rows intact.
    auto limited = [](Vec v) {
        melpeLsfLimit1200(v.data(), 10);
        return v;
    };
    struct Row {
        int e; // e0 e1 e2
        Vec f0, f1, f2;
    };
    // A bad frame with good data on both sides is interpolated, the previous superframe counting
    // as good; bad frames at the end repeat the last good one. With e = 6, frames 0 and 1 are bad
    // and lie one third and two thirds of the way from p to u[2]. With e = 7 nothing is left and p
    // is held.
    const Row rows[] = {
        {0, u[0], u[1], u[2]},
        {7, p, p, p},
        {6, third(u[2], p), third(p, u[2]), u[2]},
        {5, avg(u[1], p), u[1], u[1]},
        {4, avg(u[1], p), u[1], u[2]},
        {3, u[0], u[0], u[0]},
        {2, u[0], avg(u[2], u[0]), u[2]},
        {1, u[0], u[1], u[1]},
    };
    for (const Row& r : rows) {
        Decoder d;
        Super1200 s(7);
        for (int f = 0; f < 3; ++f) {
            // In an all-unvoiced superframe, words 0, 4 and 8 hold the codebook index of frames 0,
            // 1 and 2.
            s.x.lsfIndexSuper[4 * f] = static_cast<std::uint16_t>(10 + f);
            s.flags.lsfError[f] = static_cast<std::int16_t>((r.e >> (2 - f)) & 1);
        }
        s.decode(d.dec());
        EXPECT_EQ(v10(d.dec()->frames[0].lsf), limited(r.f0)) << r.e;
        EXPECT_EQ(v10(d.dec()->frames[1].lsf), limited(r.f1)) << r.e;
        EXPECT_EQ(v10(d.dec()->frames[2].lsf), limited(r.f2)) << r.e;
        // The memory takes frame 2 after repair and limiting, not the vector as received.
        EXPECT_EQ(v10(d.dec()->lastLsf1200), limited(r.f2)) << r.e;
    }

    // Concealment, the first flag that applies winning: FEC failure, erasure, voicing error.
    struct Concealment {
        int fec, erased, voicingError;
        int pattern;
        bool lsfFromPrevious; // and both gains from its second
        // A pitch of -1 means that the pitch is not checked, because a voicing error leaves the
        // decoded one in use.
        std::int16_t pitch, bpvc0, jitter, lastUv;
    };
    // A failed FEC replaces LSFs and gains from the previous frame, while an erasure still uses
    // the decoded gains. A voicing error keeps the lowest band voiced and clears only the upper
    // four.
    const Concealment cases[] = {
        {1, 1, 1, 7, true, 6400, 0, 8192, 1},
        {0, 1, 1, 7, false, 6400, 0, 8192, 1},
        {0, 0, 1, 0, false, -1, 16384, 0, 0},
    };
    for (const Concealment& c : cases) {
        Decoder d;
        MelpeDecoderState* dec = d.dec();
        // An odd value that is easy to recognise when both gains of a frame are copied from the
        // previous second gain.
        dec->prevFrame.gain[1] = 4321;
        Super1200 s(c.pattern);
        s.x.gainIndex[0] = 3;
        for (int i = 0; i < 12; ++i)
            dec->gainHistory1200[i] = t->gain1200[3][i % 6]; // no gain smoothing
        // Index 3 is what the 1200 bit/s quantiser sends for a frame with all bands voiced. In the
        // voiced case, cleared upper bands and flat magnitudes can therefore only come from
        // concealment.
        s.x.bpvcIndex[0] = s.x.bpvcIndex[1] = s.x.bpvcIndex[2] = 3;
        s.x.fsmagIndexSuper = 9;
        s.flags.fecFailed = static_cast<std::int16_t>(c.fec);
        s.flags.erased = static_cast<std::int16_t>(c.erased);
        s.flags.voicingError = static_cast<std::int16_t>(c.voicingError);
        s.decode(dec);
        for (int k = 0; k < 3; ++k) {
            const MelpeFrameParams& f = dec->frames[k];
            if (c.pitch >= 0) {
                EXPECT_EQ(f.pitch, c.pitch);
            }
            EXPECT_EQ(f.bpvc[0], c.bpvc0) << c.fec << c.erased;
            for (int b = 1; b < 5; ++b)
                EXPECT_EQ(f.bpvc[b], 0);
            EXPECT_EQ(v10(f.fsmag), Vec(10, 8192));
            EXPECT_EQ(f.jitter, c.jitter) << c.fec << c.erased << k;
            if (c.lsfFromPrevious) {
                EXPECT_EQ(v10(f.lsf), p);
                EXPECT_EQ(f.gain[0], 4321);
                EXPECT_EQ(f.gain[1], 4321);
            } else {
                EXPECT_EQ(f.gain[1], t->gain1200[3][2 * k + 1]);
            }
        }
        EXPECT_EQ(dec->lastUv1200, c.lastUv);
        EXPECT_EQ(v10(dec->lastFsmag1200), Vec(10, 8192));
    }
}

TEST(MelpeParamDecodeTest, GainSmoothing1200)
{
    const MelpeTables* t = tables();
    ASSERT_NE(t, nullptr);
    const int row = 5;
    int sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += t->gain1200[row][i];
    // The history's half-sum sits exactly 92160 below the new gains' sum, then one below that. From
    // init the half-sum is 15360, so the new gains must sum above 107520.
    for (int below : {92160, 92161}) {
        Decoder d;
        MelpeDecoderState* dec = d.dec();
        const int history = 2 * (sum - below);
        // Rounds down for negative totals too, since plain division would round towards zero and
        // leave a negative remainder. A total of -25 gives base -3 and remainder 11: eleven
        // entries of -2 and one of -3 sum to exactly -25.
        const int base = history >= 0 ? history / 12 : -((-history + 11) / 12);
        for (int i = 0; i < 12; ++i)
            dec->gainHistory1200[i] = static_cast<std::int16_t>(base + (i < history - 12 * base));
        Super1200 s(7);
        s.x.gainIndex[0] = row;
        s.decode(dec);
        const bool smoothed = dec->frames[0].gain[0] != t->gain1200[row][0];
        EXPECT_EQ(smoothed, below == 92161) << below;
        if (smoothed) {
            // Starts from the mean of the history: a quarter times 10923 / 16384, about two
            // thirds, is one sixth. A half-sum of 15360 gives 3840 and then 2560.
            std::int16_t g = static_cast<std::int16_t>((((sum - below) >> 2) * 10923) >> 14);
            for (int k = 0; k < 6; ++k) {
                // Each gain is about half the previous output plus half the new value, carried
                // through all six: from 2560 towards 8000 gives 1279 + 4000 = 5279.
                g = static_cast<std::int16_t>(((g * 16383) >> 15) + ((t->gain1200[row][k] * 16384) >> 15));
                EXPECT_EQ(dec->frames[k / 2].gain[k % 2], g) << k;
            }
        }
        // The newer half of the history stores the gains as output, so smoothed values, not table
        // values, count in later decisions.
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(dec->gainHistory1200[6 + k], dec->frames[k / 2].gain[k % 2]);
    }
    EXPECT_GT(sum, 0);
}

TEST(MelpeParamDecodeTest, ModeParityErrorSmoothsFromThePreviousFrame1200)
{
    ASSERT_NE(tables(), nullptr);
    // Both decoders get the same indices and memory and differ only in parityError, so the plain
    // output serves as the input of the expected smoothing.
    Decoder plain;
    Decoder smoothed;
    for (Decoder* d : {&plain, &smoothed}) {
        MelpeFrameParams& prev = d->dec()->prevFrame;
        prev.pitch = 9000;
        prev.gain[1] = 5000;
        Super1200 s(2); // VUV
        s.x.pitchIndex = 17;
        s.x.gainIndex[0] = 40;
        s.x.lsfIndexSuper[0] = 3;
        s.x.lsfIndexSuper[4] = 5;
        s.flags.parityError = d == &smoothed ? 1 : 0;
        // Keep the plain decode unsmoothed: history equal to the new gains.
        for (int i = 0; i < 12; ++i)
            d->dec()->gainHistory1200[i] = tables()->gain1200[40][i % 6];
        s.decode(d->dec());
    }
    const MelpeFrameParams* a = plain.dec()->frames;
    const MelpeFrameParams* b = smoothed.dec()->frames;
    auto step = [](std::int16_t g, std::int16_t x) {
        return static_cast<std::int16_t>(((g * 16383) >> 15) + ((x * 16384) >> 15));
    };
    std::int16_t p = 9000;
    std::int16_t g = 5000;
    for (int k = 0; k < 3; ++k) {
        // An unvoiced frame restarts the pitch chain at 6400. With this pattern frame 2 is
        // smoothed from 6400, and nothing of the earlier 9000 reaches it.
        p = a[k].uvFlag ? std::int16_t{6400} : step(p, a[k].pitch);
        EXPECT_EQ(b[k].pitch, p) << k;
        for (int i = 0; i < 2; ++i) {
            g = step(g, a[k].gain[i]);
            EXPECT_EQ(b[k].gain[i], g) << k;
        }
    }
    for (int j = 0; j < 10; ++j) {
        std::int16_t l = plain.dec()->prevFrame.lsf[j];
        for (int k = 0; k < 3; ++k) {
            l = step(l, a[k].lsf[j]);
            EXPECT_EQ(b[k].lsf[j], l) << j << " " << k;
        }
    }
}

TEST(MelpeParamDecodeTest, Pitch600)
{
    ASSERT_NE(tables(), nullptr);
    {
        // Mode 0 carries no pitch, so all four frames get 7361, which is entry 32 of the 6-bit
        // table.
        Decoder d;
        MelpeIndices600 x{};
        x.mode = 0;
        melpePitchDecode600(d.dec(), d.dec()->frames, &x);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(d.dec()->frames[k].pitch, 7361);
        EXPECT_EQ(d.dec()->lastPitch600, 7361);
    }
    for (int i : {0, 21, 63}) {
        Decoder d;
        MelpeIndices600 x{};
        x.mode = 1;
        x.pitchIndex[0] = static_cast<std::int16_t>(i);
        melpePitchDecode600(d.dec(), d.dec()->frames, &x);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(d.dec()->frames[k].pitch, kMelpePitch600x6[i]);
        EXPECT_EQ(d.dec()->lastPitch600, kMelpePitch600x6[i]);
        EXPECT_EQ(d.dec()->lastPitchFreq600, kMelpeFreq600x6[i]);
    }
    // Shapes from the previous frequency fp to the coded fc; with fp = fc every shape is flat.
    struct Shape {
        int q, flag;
        int from[4]; // 0: fp level, 1: fc level, 2: in between
    };
    // Covers every pair of q and flag. Each shape ends at the fc level, which is why the memories
    // checked below hold entry 20 whatever the shape.
    const Shape shapes[] = {{3, 0, {2, 2, 2, 1}}, {0, 0, {1, 1, 1, 1}}, {1, 0, {2, 1, 1, 1}}, {2, 0, {2, 2, 1, 1}},
                            {3, 1, {1, 1, 1, 1}}, {0, 1, {0, 2, 2, 1}}, {1, 1, {0, 0, 2, 1}}, {2, 1, {0, 0, 0, 1}}};
    for (const Shape& s : shapes) {
        for (int mode = 2; mode <= 5; ++mode) {
            Decoder same;
            // With equal end frequencies even an interpolated frame must give back the exact table
            // pitch, so this also checks the conversion from frequency to period for modes 2 to 5.
            same.dec()->lastPitchFreq600 = kMelpeFreq600x5[12];
            MelpeIndices600 x{};
            x.mode = static_cast<std::int16_t>(mode);
            x.pitchIndex[0] = 12;
            x.pitchIndex[1] = static_cast<std::int16_t>(s.q);
            x.pitchIndex[2] = static_cast<std::int16_t>(s.flag);
            melpePitchDecode600(same.dec(), same.dec()->frames, &x);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(same.dec()->frames[k].pitch, kMelpePitch600x5[12]);
        }
        Decoder d;
        d.dec()->lastPitchFreq600 = kMelpeFreq600x5[4]; // fp well above fc: every step lies between
        MelpeIndices600 x{};
        x.mode = 2;
        x.pitchIndex[0] = 20;
        x.pitchIndex[1] = static_cast<std::int16_t>(s.q);
        x.pitchIndex[2] = static_cast<std::int16_t>(s.flag);
        melpePitchDecode600(d.dec(), d.dec()->frames, &x);
        // Frequency falls from entry 4 to entry 20 while the period rises from 3348 to 9792, so
        // in-between frames must lie strictly inside those two periods.
        for (int k = 0; k < 4; ++k) {
            const std::int16_t pitch = d.dec()->frames[k].pitch;
            if (s.from[k] == 0) {
                EXPECT_EQ(pitch, kMelpePitch600x5[4]) << s.q << s.flag << k;
            } else if (s.from[k] == 1) {
                EXPECT_EQ(pitch, kMelpePitch600x5[20]) << s.q << s.flag << k;
            } else {
                EXPECT_GT(pitch, kMelpePitch600x5[4]) << s.q << s.flag << k;
                EXPECT_LT(pitch, kMelpePitch600x5[20]) << s.q << s.flag << k;
            }
        }
        EXPECT_EQ(d.dec()->lastPitch600, kMelpePitch600x5[20]);
        EXPECT_EQ(d.dec()->lastPitchFreq600, kMelpeFreq600x5[20]);
    }
}

TEST(MelpeParamDecodeTest, LsfAndGains600)
{
    const MelpeTables* t = tables();
    ASSERT_NE(t, nullptr);
    // Class 0 keeps one codebook set: option 1 reads its first three stages and ignores the fourth.
    MelpeIndices600 x{};
    x.pairClass[0] = 0;
    x.lsfOption[0] = 1;
    x.lsfIndex[0][0] = 5;
    x.lsfIndex[0][1] = 6;
    x.lsfIndex[0][2] = 7;
    x.lsfIndex[0][3] = 8;
    std::int16_t three[20];
    melpeLsfDecode600(three, 0, &x);
    EXPECT_EQ(x.lsfStages[0], 3);
    // Only the fourth index changes; with three stages in use the output must stay the same bit
    // for bit.
    x.lsfIndex[0][3] = 9;
    std::int16_t again[20];
    melpeLsfDecode600(again, 0, &x);
    EXPECT_EQ(std::memcmp(three, again, sizeof three), 0);
    const std::int16_t mean0[20] = {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281,
                                    2685, 4634, 7571, 10924, 14153, 16723, 20194, 22885, 26090, 28244};
    for (int j = 0; j < 20; ++j) {
        // Rows are 20 wide, two frames of ten LSFs. The first stage weighs four times the others
        // and the sum is divided by 16: entries 40, 8 and 8 give 176 >> 4 = 11, added to the mean.
        const int s = 4 * melpeLsfStage600(t, 0, 0, 0)[20 * 5 + j] + melpeLsfStage600(t, 0, 0, 1)[20 * 6 + j]
                      + melpeLsfStage600(t, 0, 0, 2)[20 * 7 + j];
        EXPECT_EQ(three[j], static_cast<std::int16_t>(mean0[j] + (s >> 4))) << j;
    }
    x.lsfOption[0] = 0;
    std::int16_t four[20];
    melpeLsfDecode600(four, 0, &x);
    EXPECT_EQ(x.lsfStages[0], 4);
    EXPECT_NE(std::memcmp(three, four, sizeof four), 0);

    // Gains: two stages added for sets 0 and 1, one row for set 2.
    MelpeIndices600 g{};
    g.gainSet = 1;
    g.gainIndex[0] = 3;
    g.gainIndex[1] = 4;
    std::int16_t gains[8];
    // Rows hold eight gains, so index 3 starts at offset 24 in the first stage and index 4 at
    // offset 32 in the second.
    melpeGainDecode600(gains, &g);
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(gains[j],
                  static_cast<std::int16_t>(melpeGainStage600(t, 1, 0)[24 + j] + melpeGainStage600(t, 1, 1)[32 + j]));
    g.gainSet = 2;
    // Set 2 has a single stage: row 300 alone gives the result, and the 4 still standing in
    // gainIndex[1] must have no effect.
    g.gainIndex[0] = 300;
    melpeGainDecode600(gains, &g);
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(gains[j], melpeGainStage600(t, 2, 0)[8 * 300 + j]);
}

} // namespace

} // namespace MelpeParamDecodeTests
