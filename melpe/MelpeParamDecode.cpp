/*
 * Rebuilds frame parameters from codebook rows and fixed-point interpolation, with a separate path
 * for each of three rates. At 2400 bit/s a frame is decoded by itself apart from its gains, while
 * at 1200 bit/s one voicing pattern decides how the slots of three frames are read, and smoothing
 * and concealment then rework the result. At 600 bit/s the LSFs come in pairs of frames, and the
 * gains and pitch in groups of four. The decoder state links successive calls through the last
 * gain, pitch, LSFs and magnitudes, so frames must be decoded once each and in order.
 */
#include "melpe/MelpeParamDecode.hpp"

#include "melpe/MelpeBitstream.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeTables.hpp"

// Entry i here and entry i of kMelpeFreq600x5 describe the same level: their product stays near
// 8000 * 128 * 64, as in 2560 * 25600. Change the two tables together.
const std::int16_t kMelpePitch600x5[32] = {2560,  2738,  2928,  3131,  3348,  3580,  3829,  4094,  4378,  4682, 5007,
                                           5354,  5726,  6123,  6548,  7002,  7488,  8007,  8563,  9157,  9792, 10472,
                                           11198, 11975, 12806, 13694, 14644, 15660, 16747, 17909, 19151, 20480};
const std::int16_t kMelpeFreq600x5[32] = {25600, 23936, 22383, 20931, 19575, 18306, 17116, 16008, 14969, 13997, 13089,
                                          12241, 11445, 10703, 10009, 9360,  8752,  8185,  7653,  7157,  6693,  6258,
                                          5852,  5473,  5118,  4786,  4475,  4185,  3913,  3659,  3422,  3200};
const std::int16_t kMelpePitch600x6[64] = {
    2560,  2646,  2735,  2826,  2921,  3019,  3121,  3225,  3334,  3446,  3561,  3681,  3804,  3932,  4064,  4200,
    4341,  4487,  4637,  4793,  4954,  5120,  5292,  5469,  5653,  5843,  6039,  6241,  6451,  6667,  6891,  7122,
    7361,  7608,  7864,  8127,  8400,  8682,  8973,  9275,  9586,  9908,  10240, 10584, 10939, 11306, 11685, 12077,
    12483, 12902, 13335, 13782, 14245, 14723, 15217, 15727, 16255, 16800, 17364, 17947, 18549, 19172, 19815, 20480};
const std::int16_t kMelpeFreq600x6[64] = {
    25600, 24768, 23962, 23190, 22436, 21708, 20998, 20321, 19657, 19018, 18404, 17804, 17228, 16667, 16126, 15604,
    15097, 14606, 14133, 13673, 13229, 12800, 12384, 11983, 11593, 11216, 10852, 10501, 10159, 9830,  9510,  9202,
    8903,  8614,  8334,  8064,  7802,  7548,  7304,  7066,  6837,  6614,  6400,  6192,  5991,  5797,  5609,  5427,
    5250,  5080,  4915,  4755,  4601,  4451,  4307,  4167,  4032,  3901,  3774,  3652,  3533,  3418,  3307,  3200};

namespace {

// Keeps the low 16 bits, so a value out of range wraps instead of saturating: 40000 becomes
// -25536. Use melpeSat16 where a sum may overflow.
std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(v);
}

const std::int16_t kLsfMean2400[10] = {2858, 4291, 6569, 9792, 12935, 15703, 19199, 21921, 25572, 27909};
// Mean of the 600 bit/s class 0 for both options: ten LSFs of a pair's first frame, then ten of
// its second.
const std::int16_t kMean600Class0[20] = {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281,
                                         2685, 4634, 7571, 10924, 14153, 16723, 20194, 22885, 26090, 28244};
// The encoder's Fourier magnitude weights (Q14): what an unvoiced frame's flat magnitudes become when
// they are carried to the next 1200 bit/s superframe.
const std::int16_t kFsmagWeights[10] = {18956, 18267, 17267, 16068, 14800, 13559, 12379, 11311, 10341, 9475};
// Expands a 2-bit voicing class to the 4-bit code that melpeBpvcFromCode takes; the set bits grow
// from the top: 0000, 1000, 1100, 1111.
const std::int16_t kClassCodes1200[4] = {0, 8, 12, 15};

// Voicing patterns of a 1200 bit/s superframe: bit 2 is frame 0, 1 = unvoiced. All eight are named,
// though the decoder tests only some of them.
[[maybe_unused]] constexpr int VVV = 0, VVU = 1, VUV = 2, VUU = 3, UVV = 4, UVU = 5, UUV = 6, UUU = 7;

// x / 3 truncated toward zero, moved down by one for a negative x.
std::int16_t third(std::int16_t x)
{
    return w16(x / 3 + (x >> 15));
}

// One third of a plus two thirds of b, word by word.
void oneThirdTwoThirds(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, int n)
{
    // 21845 is two thirds in Q15, and both terms round down: a = 3000 and b = 6000 give 1000 +
    // 3999 = 4999.
    for (int j = 0; j < n; ++j)
        out[j] = w16(third(a[j]) + ((b[j] * 21845) >> 15));
}

void averageOf(const std::int16_t* a, const std::int16_t* b, std::int16_t* out, int n)
{
    // Halving before adding keeps the sum within 16 bits, at the cost of one when both words are
    // odd: 3 and 5 give 3.
    for (int j = 0; j < n; ++j)
        out[j] = w16((a[j] >> 1) + (b[j] >> 1));
}

// One step of the recursive smoothing toward x.
std::int16_t smoothToward(std::int16_t g, std::int16_t x)
{
    // The weights are 16383 and 16384 in Q15, so the result is about the mean of g and x. A
    // constant input loses a little to truncation: 1000 and 1000 give 499 + 500 = 999.
    return w16(((g * 16383) >> 15) + ((static_cast<std::int32_t>(x) * 16384) >> 15));
}

std::int16_t pitchFromLog(std::int16_t logPitch)
{
    return melpePow10(logPitch, 7);
}

std::int16_t pitchFromIndex(std::uint16_t index)
{
    // Indices above 98 are held at the top level. The limits 5329 and 9028 are log10(20) and
    // log10(160) times 4096, so the pitch spans 20 to 160 samples.
    std::int16_t log = 0;
    melpeDequantLinear(static_cast<std::int16_t>(index > 98 ? 98 : index), &log, 5329, 9028, 25088, 7);
    return pitchFromLog(log);
}

void flatMagnitudes(std::int16_t* fsmag)
{
    melpeFill(fsmag, 8192, 10);
}

// ---- 1200 bit/s steps ----

void lsfVoiced1200(const MelpeTables* t, const std::uint16_t* slots, std::int16_t* lsf)
{
    // The masks match stages of 256, 64, 32 and 32 rows, so a damaged slot selects a wrong row
    // rather than one past the end.
    static const std::uint16_t kMask[4] = {255, 63, 31, 31};
    melpeZero(lsf, 10);
    for (int s = 0; s < 4; ++s)
        melpeVecAddSat(lsf, melpeLsfStage1200(t, s) + 10 * (slots[s] & kMask[s]), 10);
}

void lsfUnvoiced1200(const MelpeTables* t, std::uint16_t slot, std::int16_t* lsf)
{
    melpeCopy(lsf, t->lsfUnvoiced1200[slot & 511], 10);
}

// Frames 0 and 1 interpolated between the previous superframe's last LSFs and frame 2, plus the
// coded residual of two or four stages.
void lsfInterpolated1200(const MelpeTables* t, const MelpeDecoderState* dec, const MelpeQuantIndices* x, int stages,
                         MelpeFrameParams* frames)
{
    // The row holds 20 weights, ten for frame 0 and ten for frame 1. frames[2].lsf must already be
    // decoded, and lastLsf1200 must still belong to the previous superframe.
    const std::int16_t* row = t->interpolation1200[x->lsfIndexSuper[4] & 15];
    const std::int16_t* p = dec->lastLsf1200;
    const std::int16_t* c = frames[2].lsf;
    std::int16_t residual[20] = {};
    static const std::uint16_t kMask[4] = {255, 63, 63, 63};
    // The residual slots start at 8, and each row covers both frames with 20 words. Patterns that
    // use two stages leave slots 10 and 11 unread.
    for (int s = 0; s < stages; ++s)
        melpeVecAddSat(residual, melpeResidualStage1200(t, s) + 20 * (x->lsfIndexSuper[8 + s] & kMask[s]), 20);
    for (int f = 0; f < 2; ++f) {
        const std::int16_t* w = row + 10 * f;
        for (int j = 0; j < 10; ++j) {
            // The weight is Q14 and belongs to the previous LSFs: 16384 gives p alone and 0 gives
            // c alone. With w = 4096, c = 8000 and p = 4000 the blend is 7000, and a residual of
            // 40 adds 40 >> 2 = 10.
            const std::int64_t a =
                ((16384 - static_cast<std::int64_t>(w[j])) * c[j] + static_cast<std::int64_t>(w[j]) * p[j]);
            frames[f].lsf[j] = w16(w16(static_cast<std::int32_t>(a) >> 14) + (residual[10 * f + j] >> 2));
        }
    }
}

// The cyclic-code flags of an all-unvoiced superframe name the frames whose LSF index is in doubt.
void repairUnvoiced1200(const MelpeFrameParams* prevFrame, const std::int16_t* e, MelpeFrameParams* frames)
{
    const std::int16_t* p = prevFrame->lsf;
    std::int16_t* f0 = frames[0].lsf;
    std::int16_t* f1 = frames[1].lsf;
    std::int16_t* f2 = frames[2].lsf;
    // The flags form a 3-bit number with frame 0 on top, so errors in frames 0 and 2 give 5. Each
    // case rebuilds the doubtful frames from the good ones and, where frame 0 is doubtful, from
    // the previous frame.
    switch ((e[0] ? 4 : 0) | (e[1] ? 2 : 0) | (e[2] ? 1 : 0)) {
    case 7:
        for (int k = 0; k < 3; ++k)
            melpeCopy(frames[k].lsf, p, 10);
        break;
    // Only frame 2 is good, so frames 0 and 1 are placed a third and two thirds of the way from p
    // to it: p = 3000 and f2 = 6000 give 3999 and 4999.
    case 6:
        oneThirdTwoThirds(f2, p, f0, 10);
        oneThirdTwoThirds(p, f2, f1, 10);
        break;
    case 5:
        melpeCopy(f2, f1, 10);
        averageOf(f1, p, f0, 10);
        break;
    case 4:
        averageOf(f1, p, f0, 10);
        break;
    case 3:
        melpeCopy(f1, f0, 10);
        melpeCopy(f2, f0, 10);
        break;
    case 2:
        averageOf(f2, f0, f1, 10);
        break;
    case 1:
        melpeCopy(f2, f1, 10);
        break;
    default:
        break;
    }
}

void pitch1200(const MelpeTables* t, const MelpeQuantIndices* x, int pitchMode, int voicedCount,
               MelpeFrameParams* frames)
{
    // Mode 2 takes all three pitches from the 512-row table whatever the voicing pattern says;
    // lsf1200 repeats the previous LSFs in this mode.
    if (pitchMode == 2) {
        const std::int16_t* v = t->pitch1200x2[x->pitchIndex & 511];
        for (int k = 0; k < 3; ++k)
            frames[k].pitch = pitchFromLog(v[k]);
        return;
    }
    if (pitchMode != 1 || voicedCount == 0)
        return; // erased frames are concealed later; unvoiced ones by the synthesis
    // With one voiced frame the index is a scalar level, not a table row. The unvoiced frames get
    // 10^(6963 / 4096), about 50 samples.
    if (voicedCount == 1) {
        for (int k = 0; k < 3; ++k)
            frames[k].pitch = frames[k].uvFlag ? pitchFromLog(6963) : pitchFromIndex(x->pitchIndex);
        return;
    }
    // A row holds three log pitches even when only two frames are voiced; the unvoiced frame's
    // entry is then replaced by 6400, which is 50 samples in Q7.
    const std::int16_t* v =
        voicedCount == 2 ? t->pitch1200x2[x->pitchIndex & 511] : t->pitch1200x3[x->pitchIndex & 2047];
    for (int k = 0; k < 3; ++k)
        frames[k].pitch = frames[k].uvFlag ? std::int16_t{6400} : pitchFromLog(v[k]);
}

void lsf1200(const MelpeTables* t, MelpeDecoderState* dec, const MelpeQuantIndices* x,
             const MelpeFrameParams* prevFrame, const MelpeChannelFlags1200* flags, MelpeFrameParams* frames)
{
    // Without a normal pitch mode the LSF slots are not read, and all three frames repeat the
    // previous frame's LSFs.
    if (flags->pitchMode != 1) {
        for (int k = 0; k < 3; ++k)
            melpeCopy(frames[k].lsf, prevFrame->lsf, 10);
    } else {
        // Slots come in groups of four. When frames are coded separately, groups 0, 4 and 8 belong
        // to frames 0, 1 and 2; in the interpolated patterns group 0 is frame 2, slot 4 picks the
        // weights and slots from 8 on hold the residual.
        const std::uint16_t* s = x->lsfIndexSuper;
        switch (flags->pattern & 7) {
        case VVV:
        case UVV:
        case VUV:
            // Frame 2 has to come first, because lsfInterpolated1200 reads it as the far end of
            // the interpolation.
            lsfVoiced1200(t, s, frames[2].lsf);
            lsfInterpolated1200(t, dec, x, 2, frames);
            break;
        case VVU:
            lsfUnvoiced1200(t, s[0], frames[2].lsf);
            lsfInterpolated1200(t, dec, x, 4, frames);
            break;
        case VUU:
            lsfVoiced1200(t, s, frames[0].lsf);
            lsfUnvoiced1200(t, s[4], frames[1].lsf);
            lsfUnvoiced1200(t, s[8], frames[2].lsf);
            break;
        case UVU:
            lsfUnvoiced1200(t, s[0], frames[0].lsf);
            lsfVoiced1200(t, s + 4, frames[1].lsf);
            lsfUnvoiced1200(t, s[8], frames[2].lsf);
            break;
        case UUV:
            lsfUnvoiced1200(t, s[0], frames[0].lsf);
            lsfUnvoiced1200(t, s[4], frames[1].lsf);
            lsfVoiced1200(t, s + 8, frames[2].lsf);
            break;
        default:
            for (int k = 0; k < 3; ++k)
                lsfUnvoiced1200(t, s[4 * k], frames[k].lsf);
            // Repair runs before the limiter below, so averaged or copied LSFs also get the
            // minimum spacing.
            repairUnvoiced1200(prevFrame, flags->lsfError, frames);
            break;
        }
        for (int k = 0; k < 3; ++k)
            melpeLsfLimit1200(frames[k].lsf, 10);
    }
    // Stored only now, since lsfInterpolated1200 needs the old values. These are the LSFs before
    // smooth1200; conceal1200 replaces them if error correction failed.
    melpeCopy(dec->lastLsf1200, frames[2].lsf, 10);
}

void fsmag1200(const MelpeTables* t, MelpeDecoderState* dec, const MelpeQuantIndices* x, int pattern, int voicedCount,
               MelpeFrameParams* frames)
{
    // Only voiced frames receive magnitudes here; the fsmag of an unvoiced frame is left as it
    // was.
    if (voicedCount > 0) {
        // The single coded vector belongs to the last voiced frame. The search ends because at
        // least one uvFlag is zero.
        int last = 2;
        while (frames[last].uvFlag)
            --last;
        const std::int16_t* c = t->fsmag[x->fsmagIndexSuper & 255];
        melpeCopy(frames[last].fsmag, c, 10);
        // Blending needs a previous superframe that ended voiced. Earlier voiced frames then move
        // from its magnitudes p towards the coded c, so VVV gives frame 0 two thirds of p and
        // frame 1 one third.
        if (voicedCount >= 2 && dec->lastUv1200 == 0) {
            const std::int16_t* p = dec->lastFsmag1200;
            if (pattern == VVV) {
                oneThirdTwoThirds(c, p, frames[0].fsmag, 10);
                oneThirdTwoThirds(p, c, frames[1].fsmag, 10);
            } else if (pattern == VVU) {
                averageOf(c, p, frames[0].fsmag, 10);
            } else if (pattern == VUV) {
                melpeCopy(frames[0].fsmag, p, 10);
            } else if (pattern == UVV) {
                melpeCopy(frames[1].fsmag, c, 10);
            }
        } else if (voicedCount >= 2) {
            // The previous superframe ended unvoiced and offers nothing to blend with, so the
            // earlier voiced frames share the coded vector.
            for (int k = 0; k < last; ++k)
                if (!frames[k].uvFlag)
                    melpeCopy(frames[k].fsmag, c, 10);
        }
    }
    // Carried on after an all-unvoiced superframe too: the next one must not blend with magnitudes
    // from before it.
    dec->lastUv1200 = frames[2].uvFlag;
    if (frames[2].uvFlag) {
        std::int16_t flat[10];
        flatMagnitudes(flat);
        melpeFsmagWeight(flat, kFsmagWeights, dec->lastFsmag1200);
    } else {
        melpeCopy(dec->lastFsmag1200, frames[2].fsmag, 10);
    }
}

void jitter1200(const MelpeQuantIndices* x, int pattern, MelpeFrameParams* frames)
{
    // Unvoiced frames always start at full jitter and voiced ones at none; the flag below can only
    // raise voiced frames.
    for (int k = 0; k < 3; ++k)
        frames[k].jitter = frames[k].uvFlag ? std::int16_t{8192} : std::int16_t{0};
    if (x->jitterIndex[0] != 1)
        return;
    // The voiced frames of each pattern that the aperiodic flag applies to.
    static const std::uint8_t kAperiodic[8] = {7, 2, 0, 4, 2, 2, 1, 0}; // bit 2 = frame 0
    // Bit 2 - k stands for frame k. UVV looks up 2, so frame 1 becomes aperiodic and frame 2 stays
    // periodic; VUV looks up 0, so there the flag changes nothing.
    for (int k = 0; k < 3; ++k)
        if ((kAperiodic[pattern] >> (2 - k)) & 1)
            frames[k].jitter = 8192;
}

void smooth1200(MelpeDecoderState* dec, const MelpeFrameParams* prevFrame, const MelpeChannelFlags1200* flags,
                MelpeFrameParams* frames)
{
    // Without a parity error only the gains can change, and only if their sum leaves the band
    // around recent history. With one, pitch, gains and LSFs are all pulled towards the previous
    // frame.
    if (!flags->parityError) {
        std::int32_t history = 0;
        std::int32_t sum = 0;
        for (int i = 0; i < 12; ++i)
            history += dec->gainHistory1200[i];
        for (int k = 0; k < 3; ++k)
            sum += frames[k].gain[0] + frames[k].gain[1];
        // The history covers two superframes, so half of it is the expected sum of six gains. The
        // limit of 92160 allows an average deviation of 15360 per gain.
        const std::int32_t h = history >> 1;
        if (sum > h + 92160 || sum < h - 92160) {
            // Works out h / 6, the average past gain, as a quarter times two thirds: twelve past
            // gains of 12000 give h = 72000 and g = 12000. If the new gains are all 30000, the
            // first becomes 5999 + 15000 = 20999 and the rest climb from there.
            std::int16_t g = w16(((h >> 2) * 10923) >> 14);
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < 2; ++i)
                    frames[k].gain[i] = g = smoothToward(g, frames[k].gain[i]);
        }
    } else {
        // p and g run on from frame to frame, so each result is the starting point for the next.
        // An unvoiced frame resets p to 6400, and a voiced frame after it is smoothed from there.
        std::int16_t p = prevFrame->pitch;
        std::int16_t g = prevFrame->gain[1];
        for (int k = 0; k < 3; ++k) {
            frames[k].pitch = p = frames[k].uvFlag ? std::int16_t{6400} : smoothToward(p, frames[k].pitch);
            for (int i = 0; i < 2; ++i)
                frames[k].gain[i] = g = smoothToward(g, frames[k].gain[i]);
        }
        for (int j = 0; j < 10; ++j) {
            std::int16_t l = prevFrame->lsf[j];
            for (int k = 0; k < 3; ++k)
                frames[k].lsf[j] = l = smoothToward(l, frames[k].lsf[j]);
        }
    }
    // Drops the older superframe and appends the gains after smoothing, so a jump enters the
    // history already softened.
    melpeCopy(dec->gainHistory1200, dec->gainHistory1200 + 6, 6);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 2; ++i)
            dec->gainHistory1200[6 + 2 * k + i] = frames[k].gain[i];
}

void conceal1200(MelpeDecoderState* dec, const MelpeFrameParams* prevFrame, const MelpeChannelFlags1200* flags,
                 MelpeFrameParams* frames)
{
    // The first matching condition wins, from the most to the least severe. This must run after
    // the other steps because it overwrites their results and the state that fsmag1200 and lsf1200
    // stored.
    if (flags->fecFailed) {
        for (int k = 0; k < 3; ++k) {
            MelpeFrameParams& f = frames[k];
            f.pitch = 6400;
            melpeCopy(f.lsf, prevFrame->lsf, 10);
            f.gain[0] = f.gain[1] = prevFrame->gain[1];
            melpeZero(f.bpvc, 5);
            flatMagnitudes(f.fsmag);
            f.jitter = 8192;
        }
        melpeCopy(dec->lastLsf1200, prevFrame->lsf, 10);
        dec->lastUv1200 = 1;
    } else if (flags->erased) {
        // An erased superframe keeps its gains and LSFs from the earlier steps; only the
        // excitation is made unvoiced.
        for (int k = 0; k < 3; ++k) {
            frames[k].pitch = 6400;
            melpeZero(frames[k].bpvc, 5);
            flatMagnitudes(frames[k].fsmag);
            frames[k].jitter = 8192;
        }
        dec->lastUv1200 = 1;
    } else if (flags->voicingError) {
        // Only the lowest band's voicing is kept. lastUv1200 is set to 0, so the next superframe
        // may blend, and it then blends with the flat magnitudes stored below.
        for (int k = 0; k < 3; ++k) {
            melpeZero(frames[k].bpvc + 1, 4);
            flatMagnitudes(frames[k].fsmag);
        }
        dec->lastUv1200 = 0;
    } else {
        return;
    }
    flatMagnitudes(dec->lastFsmag1200);
}

std::int16_t nearestFreq5(std::int16_t f)
{
    // The strict comparison keeps the lower index on a tie: 24768 lies 832 from both 25600 and
    // 23936 and yields index 0.
    int best = 0;
    int bestDistance = 1 << 30;
    for (int i = 0; i < 32; ++i) {
        const int d = f > kMelpeFreq600x5[i] ? f - kMelpeFreq600x5[i] : kMelpeFreq600x5[i] - f;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<std::int16_t>(best);
}

} // namespace

// ---- 2400 bit/s ----

void melpeLsfDecode2400(std::int16_t* lsf, const std::uint16_t* l)
{
    const MelpeTables* t = melpeTablesInUse();
    static const std::uint16_t kMask[4] = {127, 63, 63, 63};
    for (int i = 0; i < 10; ++i) {
        // Stage entries carry two more fraction bits than the mean, so everything is summed at
        // that scale and truncated once: 4 * 2858 plus stages totalling 10 gives 11442, hence
        // 2860.
        std::int32_t sum = 4 * kLsfMean2400[i];
        for (int s = 0; s < 4; ++s)
            sum += melpeLsfStage2400(t, s)[10 * (l[s] & kMask[s]) + i];
        lsf[i] = w16(sum >> 2);
    }
}

void melpeGainDecode2400(MelpeDecoderState* dec, std::int16_t* gains, const std::uint16_t* gainIndices)
{
    // The second gain is decoded first because the first one is coded relative to it and to the
    // previous frame's: 32 levels from 2560 to 19712, 10 to 77 dB in Q8.
    melpeDequantLinear(static_cast<std::int16_t>(gainIndices[1] & 31), &gains[1], 2560, 19712, 31744, 5);
    const std::int16_t last = dec->lastGain2;
    // Index 0 means that gain 1 is the mean of its neighbours, which suits only a steady level; a
    // change of more than 1280 (5 dB) is therefore suspect.
    if (gainIndices[0] == 0) {
        const int jump = gains[1] - last;
        if (jump >= -1280 && jump <= 1280) {
            dec->gainJumpHeld = 0;
        } else {
            // A lone jump is held back one frame: it may be a channel error.
            if (dec->gainJumpHeld == 0)
                gains[1] = last;
            // While the flag is set a further jump is accepted. With last = 10000 and 15000
            // decoded twice, the first frame gives 10000 for both gains and the second gives 12500
            // and 15000.
            dec->gainJumpHeld = 1;
        }
        gains[0] = w16((last >> 1) + (gains[1] >> 1));
    } else {
        dec->gainJumpHeld = 0;
        // Indices 1 to 7 select seven levels between the smaller gain less 6 dB and the larger
        // plus 6 dB. For 10000 and 12000 that is 8464 to 13536 in steps of about 845.
        int lo = (gains[1] < last ? gains[1] : last) - 1536;
        int hi = (gains[1] > last ? gains[1] : last) + 1536;
        if (lo < 2560)
            lo = 2560;
        if (hi > 19712)
            hi = 19712;
        melpeDequantLinear(static_cast<std::int16_t>((gainIndices[0] & 7) - 1), &gains[0],
                           static_cast<std::int16_t>(lo), static_cast<std::int16_t>(hi), 24576, 3);
    }
    dec->lastGain2 = gains[1];
}

void melpeDequant2400(MelpeDecoderState* dec, MelpeQuantIndices* x, MelpeFrameParams* frame,
                      const MelpeFrameParams* prevFrame, std::int16_t erased)
{
    // The previous parameters are repeated, with the level held at its second gain. frame may be
    // prevFrame itself. The gain state in dec is not touched, so the next good frame is compared
    // with the last decoded gain.
    if (erased) {
        if (frame != prevFrame)
            *frame = *prevFrame;
        frame->uvFlag = static_cast<std::int16_t>(x->uvFlags[0] != 0);
        frame->gain[0] = frame->gain[1];
        return;
    }
    const MelpeTables* t = melpeTablesInUse();
    frame->uvFlag = static_cast<std::int16_t>(x->uvFlags[0] != 0);
    melpeLsfDecode2400(frame->lsf, x->lsfIndex);
    if (frame->uvFlag)
        flatMagnitudes(frame->fsmag);
    else
        melpeCopy(frame->fsmag, t->fsmag[x->fsmagIndex & 255], 10);
    melpeGainDecode2400(dec, frame->gain, x->gainIndex);
    frame->pitch = frame->uvFlag ? std::int16_t{6400} : pitchFromIndex(x->pitchIndex);
    frame->jitter = x->jitterIndex[0] == 1 ? std::int16_t{8192} : std::int16_t{0};
    melpeBpvcFromCode(frame->bpvc, x->bpvcIndex[0], frame->uvFlag, 5);
}

// ---- 1200 bit/s ----

std::int16_t melpeLsfLimit1200(std::int16_t* lsf, std::int16_t n)
{
    // Fewer than ten words are left untouched; otherwise exactly ten are processed, whatever n is.
    if (n < 10)
        return 1;
    if (lsf[0] < 52)
        lsf[0] = 52;
    // Working upwards, each LSF is pushed to at least 205 above the one before: 1000 and 1100
    // become 1000 and 1205, and the push may carry on to later ones.
    for (int i = 1; i < 10; ++i)
        if (lsf[i] < lsf[i - 1] + 205)
            lsf[i] = melpeSat16(lsf[i - 1] + 205); // never wrapping below zero
    if (lsf[9] > 32702)
        lsf[9] = 32702;
    // The ceiling can drop the last LSF below its neighbour: 32750 followed by 32702 is out of
    // order, so the set is sorted and 0 returned.
    const bool ordered = lsf[9] >= lsf[8];
    if (!ordered)
        melpeSortAscending(lsf, 10);
    return ordered ? 1 : 0;
}

void melpeSortAscending(std::int16_t* x, std::int16_t n)
{
    // Insertion sort in place; lengths 0 and 1 do nothing, and equal values are not moved past
    // each other.
    for (int i = 1; i < n; ++i) {
        const std::int16_t v = x[i];
        int j = i - 1;
        for (; j >= 0 && x[j] > v; --j)
            x[j + 1] = x[j];
        x[j + 1] = v;
    }
}

void melpeDequant1200(MelpeDecoderState* dec, MelpeQuantIndices* x, MelpeFrameParams* frames,
                      const MelpeFrameParams* prevFrame, const MelpeChannelFlags1200* flags)
{
    const MelpeTables* t = melpeTablesInUse();
    const int pattern = flags->pattern & 7;
    int voicedCount = 0;
    for (int k = 0; k < 3; ++k) {
        // Set before anything else, because every later step looks at uvFlag to choose between
        // voiced and unvoiced values.
        frames[k].uvFlag = static_cast<std::int16_t>((pattern >> (2 - k)) & 1);
        voicedCount += frames[k].uvFlag ? 0 : 1;
    }
    pitch1200(t, x, flags->pitchMode, voicedCount, frames);
    lsf1200(t, dec, x, prevFrame, flags, frames);
    for (int k = 0; k < 3; ++k) {
        // One 10-bit index selects a row of six gains, two for each frame in time order.
        frames[k].gain[0] = t->gain1200[x->gainIndex[0] & 1023][2 * k];
        frames[k].gain[1] = t->gain1200[x->gainIndex[0] & 1023][2 * k + 1];
        melpeBpvcFromCode(frames[k].bpvc, static_cast<std::uint16_t>(kClassCodes1200[x->bpvcIndex[k] & 3]),
                          frames[k].uvFlag, 5);
    }
    fsmag1200(t, dec, x, pattern, voicedCount, frames);
    jitter1200(x, pattern, frames);
    smooth1200(dec, prevFrame, flags, frames);
    conceal1200(dec, prevFrame, flags, frames);
}

// ---- 600 bit/s ----

MelpeLsfCodebooks600 melpeLsfCodebookSelect600(std::int16_t pair, MelpeIndices600* x)
{
    const MelpeTables* t = melpeTablesInUse();
    const int k = pair & 1;
    // A class outside 0 to 5 is treated as class 0, so the table lookups below stay in range.
    const int c = x->pairClass[k] < 0 || x->pairClass[k] > 5 ? 0 : x->pairClass[k];
    const int o = x->lsfOption[k] & 1;
    static const std::int16_t kClass0[4] = {6, 4, 4, 4};
    static const std::int16_t kOption0[4] = {7, 5, 4, 0};
    static const std::int16_t kOption1[4] = {6, 5, 4, 0};
    const std::int16_t* widths = c == 0 ? kClass0 : o == 0 ? kOption0 : kOption1;
    // Only class 0 with option 0 uses a fourth stage (6+4+4+4 = 18 bits). Option 1 of class 0
    // drops it for 14 bits, and the other classes use 16 or 15 bits.
    x->lsfStages[k] = static_cast<std::int16_t>(c == 0 && o == 0 ? 4 : 3);
    MelpeLsfCodebooks600 books{};
    books.stages = x->lsfStages[k];
    books.mean = c == 0 ? kMean600Class0 : melpeMean600(t, c, o);
    for (int s = 0; s < 4; ++s) {
        x->lsfBits[k][s] = s < books.stages ? widths[s] : std::int16_t{0};
        books.stage[s] = s < books.stages ? melpeLsfStage600(t, c, o, s) : nullptr;
    }
    return books;
}

void melpeLsfDecode600(std::int16_t* lsf, std::int16_t pair, MelpeIndices600* x)
{
    // The selection must come first: it fills in the lsfBits that the masks below are built from.
    const MelpeLsfCodebooks600 books = melpeLsfCodebookSelect600(pair, x);
    const int k = pair & 1;
    const std::int16_t* rows[4] = {};
    for (int s = 0; s < books.stages; ++s)
        rows[s] = books.stage[s] + 20 * (x->lsfIndex[k][s] & ((1 << x->lsfBits[k][s]) - 1));
    for (int j = 0; j < 20; ++j) {
        // The first stage has two fraction bits fewer than the others, hence the factor 4. A mean
        // of 2654, a first entry of 400 and others totalling 160 give 2654 + (1760 >> 4) = 2764.
        std::int32_t sum = 4 * rows[0][j];
        for (int s = 1; s < books.stages; ++s)
            sum += rows[s][j];
        lsf[j] = w16(books.mean[j] + (sum >> 4));
    }
}

void melpeGainDecode600(std::int16_t* gains, const MelpeIndices600* x)
{
    const MelpeTables* t = melpeTablesInUse();
    const int set = x->gainSet < 0 || x->gainSet > 2 ? 0 : x->gainSet;
    // Set 2 is a single 512-row stage; sets 0 and 1 add two stages with 7+6 and 6+5 index bits. A
    // row holds the eight gains of all four frames.
    if (set == 2) {
        melpeCopy(gains, melpeGainStage600(t, 2, 0) + 8 * (x->gainIndex[0] & 511), 8);
        return;
    }
    static const int kMask[2][2] = {{127, 63}, {63, 31}};
    const std::int16_t* a = melpeGainStage600(t, set, 0) + 8 * (x->gainIndex[0] & kMask[set][0]);
    const std::int16_t* b = melpeGainStage600(t, set, 1) + 8 * (x->gainIndex[1] & kMask[set][1]);
    for (int j = 0; j < 8; ++j)
        gains[j] = w16(a[j] + b[j]);
}

void melpePitchDecode600(MelpeDecoderState* dec, MelpeFrameParams* frames, const MelpeIndices600* x)
{
    // Mode 0 repeats the stored pitch and leaves the state alone. Mode 1 gives all four frames one
    // of 64 levels. Any other mode moves from the stored frequency to a new one.
    if (x->mode == 0) {
        for (int k = 0; k < 4; ++k)
            frames[k].pitch = dec->lastPitch600;
        return;
    }
    if (x->mode == 1) {
        const int i = x->pitchIndex[0] & 63;
        dec->lastPitch600 = kMelpePitch600x6[i];
        dec->lastPitchFreq600 = kMelpeFreq600x6[i];
        for (int k = 0; k < 4; ++k)
            frames[k].pitch = kMelpePitch600x6[i];
        return;
    }
    // The contour is built in frequency, from the stored fp to the coded fc, with d as one third
    // of the way and half as the midpoint.
    const std::int16_t fc = kMelpeFreq600x5[x->pitchIndex[0] & 31];
    const std::int16_t fp = dec->lastPitchFreq600;
    const int q = x->pitchIndex[1] & 3;
    const bool flag = (x->pitchIndex[2] & 1) != 0;
    const std::int16_t d = w16(((w16(fc - fp)) * 10922) >> 15);
    const std::int16_t half = w16((fp >> 1) + (fc >> 1));
    // Starting with fc everywhere covers the cases with no branch below: flag clear with q = 0,
    // and flag set with q = 3. f[3] is never changed, so each contour ends on fc.
    std::int16_t f[4] = {fc, fc, fc, fc};
    if (!flag) {
        // Quarter steps: fp = 25600 and fc = 3200 give 20000, 14400, 8800 and 3200, which the loop
        // below snaps to table levels.
        if (q == 3) {
            f[0] = w16((fp >> 1) + (half >> 1));
            f[1] = half;
            f[2] = w16((f[1] >> 1) + (fc >> 1));
        } else if (q == 1) {
            f[0] = half;
        } else if (q == 2) {
            f[0] = w16(fp + d);
            f[1] = w16(f[0] + d);
        }
    } else if (q == 0) {
        f[0] = fp;
        f[1] = w16(fp + d);
        f[2] = w16(f[1] + d);
    } else if (q == 1) {
        f[0] = f[1] = fp;
        f[2] = half;
    } else if (q == 2) {
        f[0] = f[1] = f[2] = fp;
    }
    std::int16_t chosen = 0;
    for (int k = 0; k < 4; ++k) {
        chosen = nearestFreq5(f[k]);
        frames[k].pitch = kMelpePitch600x5[chosen];
    }
    // After the loop, chosen is the level of frame 3. Pitch and frequency are stored from the same
    // index so that modes 0 and 2 continue from the same point.
    dec->lastPitch600 = kMelpePitch600x5[chosen];
    dec->lastPitchFreq600 = kMelpeFreq600x5[chosen];
}

void melpeDequant600(MelpeDecoderState* dec, MelpeIndices600* x)
{
    // Results go straight into dec->frames: LSFs, gains and pitch only. Pair 0 fills frames 0 and
    // 1, pair 1 fills frames 2 and 3.
    MelpeFrameParams* frames = dec->frames;
    for (std::int16_t pair = 0; pair < 2; ++pair) {
        std::int16_t lsf[20];
        melpeLsfDecode600(lsf, pair, x);
        melpeCopy(frames[2 * pair].lsf, lsf, 10);
        melpeCopy(frames[2 * pair + 1].lsf, lsf + 10, 10);
    }
    std::int16_t gains[8];
    melpeGainDecode600(gains, x);
    for (int k = 0; k < 4; ++k) {
        frames[k].gain[0] = gains[2 * k];
        frames[k].gain[1] = gains[2 * k + 1];
    }
    melpePitchDecode600(dec, frames, x);
}
