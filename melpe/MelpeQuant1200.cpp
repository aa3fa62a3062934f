/*
 * Codes a superframe of three frames at 1200 bit/s and overwrites the frames' parameters with
 * their quantised values as it goes. The steps depend on their order: the LSF and pitch searches
 * choose codebooks from the incoming voicing flags, band voicing then rewrites those flags, and
 * the jitter and Fourier magnitude steps go by the new ones, the latter also using the quantised
 * LSFs and pitch. The encoder state carries the last quantised LSFs and log pitch into the next
 * superframe's searches. The LSF searches share a list of the eight best candidates.
 */
#include "melpe/MelpeQuant1200.hpp"

#include <cstring>

#include "melpe/MelpeAnalysis.hpp"
#include "melpe/MelpeQuant2400.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeTables.hpp"

namespace {

// Keeps the low 16 bits, so a value out of range wraps instead of being limited: 40000 becomes
// -25536.
inline std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
inline std::int32_t w32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Indexed by the four-bit code of melpeQuantBpvc, band 1 in the top bit, and folds the patterns
// into four classes: 12 (bands 1 and 2 voiced) gives class 2, 15 gives class 3.
const std::int16_t kClassMap[16] = {0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3};

// Weighted squared error, Q11 weights. Twenty terms near 2^30 would wrap a 32-bit sum, so it is
// summed in 64 bits before the 16-bit limit.
std::int16_t searchError(const std::int16_t* x, const std::int16_t* w, const std::int16_t* c, int n)
{
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const std::int32_t d = w16(c[i] - x[i]);
        sum += static_cast<std::int64_t>(w[i]) * ((d * d) >> 15);
    }
    return melpeSat16((sum + 0x4000) >> 15);
}

// Eight entries in ascending order of distortion; among equal ones the later offer stands first.
struct SortedList {
    static constexpr int kSize = 8;
    std::int16_t d[kSize];
    std::int16_t codes[kSize][4];
    std::int16_t source[kSize]; // the candidate the entry extends

    void clear()
    {
        for (int k = 0; k < kSize; ++k) {
            d[k] = 32767;
            source[k] = 0;
            for (int s = 0; s < 4; ++s)
                codes[k][s] = 0;
        }
    }

    // An error equal to the eighth entry's is refused, so a tie enters only above the last place.
    // Cleared slots hold 32767, so an error limited to 32767 stays out as well.
    void offer(std::int16_t e, const std::int16_t* earlier, int stage, std::int16_t code, std::int16_t from)
    {
        if (e >= d[kSize - 1])
            return;
        int at = 0;
        while (d[at] < e)
            ++at;
        for (int k = kSize - 1; k > at; --k) {
            d[k] = d[k - 1];
            source[k] = source[k - 1];
            for (int s = 0; s < 4; ++s)
                codes[k][s] = codes[k - 1][s];
        }
        d[at] = e;
        source[at] = from;
        // earlier is read only for stages before this one, so a first-stage caller may pass a null
        // pointer.
        for (int s = 0; s < 4; ++s)
            codes[at][s] = s < stage ? earlier[s] : 0;
        codes[at][stage] = code;
    }
};

// The multi-stage search shared by the 10- and 20-word codebooks.
template <int N>
void multiStage(const std::int16_t* x, const std::int16_t* w, int stages, const int* sizes,
                const std::int16_t* (*stage)(const MelpeTables*, int), int keep, std::int16_t* out, std::int16_t* codes)
{
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    // The reconstructions start at zero, so stage 0 searches x itself from one candidate. Later
    // stages search what each of the eight survivors leaves of x, which makes 8 x 64 = 512 offers
    // for a 64-entry stage.
    std::int16_t recon[SortedList::kSize][N] = {};
    std::int16_t candCodes[SortedList::kSize][4] = {};
    int candidates = 1;
    SortedList list;
    for (int s = 0; s < stages; ++s) {
        list.clear();
        const std::int16_t* book = stage(t, s);
        for (int c = 0; c < candidates; ++c) {
            std::int16_t r[N];
            for (int i = 0; i < N; ++i)
                r[i] = melpeSat16(static_cast<std::int32_t>(x[i]) - recon[c][i]);
            for (int j = 0; j < sizes[s]; ++j)
                list.offer(searchError(r, w, book + N * j, N), candCodes[c], s, static_cast<std::int16_t>(j),
                           static_cast<std::int16_t>(c));
        }
        candidates = s == stages - 1 ? keep : SortedList::kSize;
        for (int k = 0; k < candidates; ++k) {
            for (int q = 0; q < 4; ++q)
                candCodes[k][q] = list.codes[k][q];
            // Rebuilt from the codes in stage order, because the survivors are newly ranked and
            // the old reconstructions belong to other paths.
            for (int i = 0; i < N; ++i) {
                std::int16_t v = 0;
                for (int q = 0; q <= s; ++q)
                    v = melpeSat16(static_cast<std::int32_t>(v) + stage(t, q)[N * candCodes[k][q] + i]);
                recon[k][i] = v;
            }
        }
    }
    // Written only after the last search, so out may be the same array as x, as melpeQuantLsf1200
    // has it. Survivor k's codes start at codes[stages * k].
    for (int k = 0; k < keep; ++k) {
        for (int q = 0; q < stages; ++q)
            codes[stages * k + q] = candCodes[k][q];
        melpeCopy(out + N * k, recon[k], N);
    }
}

// The weighted square of one prediction error E (32-bit) with normalised 16-bit mantissas.
std::int64_t weightedSquare(std::int32_t e, std::int16_t w)
{
    const int k = melpeNormLong(e);
    // Shifting e up by k before taking 16 bits keeps the precision of small errors; the square is
    // then 2k bits too large.
    std::int32_t m = w32(static_cast<std::int64_t>(e) << k) >> 16;
    if (m == -32768)
        m = -32767;
    const std::int64_t t = 2LL * w * ((m * m) >> 15);
    // Takes back the 2k bits and the factor 2. From k = 15 on the shift stays at 31, which leaves
    // nothing of a product below 2^31 when the weight is not negative.
    return 1 + 2 * k < 31 ? t >> (1 + 2 * k) : t >> 31;
}

// Walks upward, so a raised value also lifts the floor of the next: 1000, 1100 becomes 1000, 1205.
// The cap on the last value comes after the spacing and can break it.
void limitLsfs(std::int16_t* lsf, bool sortAfter)
{
    if (lsf[0] < 52)
        lsf[0] = 52;
    for (int n = 1; n < 10; ++n) {
        const std::int16_t floor = melpeSat16(static_cast<std::int32_t>(lsf[n - 1]) + 205);
        if (lsf[n] < floor)
            lsf[n] = floor;
    }
    if (lsf[9] > 32702)
        lsf[9] = 32702;
    // Needed when lsf[8] lies above the cap: 32750 and 32702 change places, which restores the
    // order but leaves a gap of 48 instead of 205.
    if (sortAfter && lsf[9] < lsf[8]) {
        for (int i = 1; i < 10; ++i) {
            const std::int16_t v = lsf[i];
            int j = i - 1;
            while (j >= 0 && lsf[j] > v) {
                lsf[j + 1] = lsf[j];
                --j;
            }
            lsf[j + 1] = v;
        }
    }
}

// Frame 0 is the top bit and a set bit means unvoiced: voiced, unvoiced, unvoiced gives 3, and 7
// is a wholly unvoiced superframe.
int patternOf(const MelpeFrameParams* f)
{
    return (f[0].uvFlag != 0) << 2 | (f[1].uvFlag != 0) << 1 | (f[2].uvFlag != 0);
}

const std::int16_t* lsfStage(const MelpeTables* t, int s)
{
    return melpeLsfStage1200(t, s);
}
const std::int16_t* residualStage(const MelpeTables* t, int s)
{
    return melpeResidualStage1200(t, s);
}

} // namespace

// With many set, out must hold 50 words and codes 5, best first.
void melpeLsfVq512(const std::int16_t* lsf, const std::int16_t* w, std::int16_t* out, std::int16_t* codes,
                   std::int16_t many)
{
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    SortedList list;
    list.clear();
    for (int j = 0; j < 512; ++j)
        list.offer(searchError(lsf, w, t->lsfUnvoiced1200[j], 10), nullptr, 0, static_cast<std::int16_t>(j), 0);
    const int keep = many != 0 ? 5 : 1;
    for (int k = 0; k < keep; ++k) {
        codes[k] = list.codes[k][0];
        melpeCopy(out + 10 * k, t->lsfUnvoiced1200[list.codes[k][0]], 10);
    }
}

// With many set, out must hold 50 words and codes 20, four per candidate.
void melpeMsvq10(const std::int16_t* lsf, const std::int16_t* w, std::int16_t* out, std::int16_t* codes,
                 std::int16_t many)
{
    static constexpr int kSizes[4] = {256, 64, 32, 32};
    multiStage<10>(lsf, w, 4, kSizes, lsfStage, many != 0 ? 5 : 1, out, codes);
}

void melpeMsvq20(const std::int16_t* res, const std::int16_t* w, std::int16_t* out, std::int16_t stages,
                 std::int16_t* codes)
{
    static constexpr int kSizes[4] = {256, 64, 64, 64};
    multiStage<20>(res, w, stages == 2 ? 2 : 4, kSizes, residualStage, 1, out, codes);
}

// With at most one voiced frame the frames are coded one by one; otherwise frame 2 is coded first,
// and frames 0 and 1 are interpolated and corrected by a residual. Counted from the codebook sizes
// the indices take at most 42 bits: 24 + 9 + 9 with one voiced frame, 24 + 4 + 14 when frame 2 and
// another are voiced.
void melpeQuantLsf1200(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    std::uint16_t* words = enc->indices.lsfIndexSuper;
    std::int16_t w[3][10];
    for (int k = 0; k < 3; ++k) {
        std::int16_t lsf[10];
        std::int16_t lpc[10];
        melpeCopy(lsf, frames[k].lsf, 10);
        melpeLsfToLpc(lsf, lpc);
        melpeLsfWeights(w[k], frames[k].lsf, lpc);
        // An unvoiced frame 0 or 1 counts about a fifth in the joint search: a weight of 2048
        // becomes 409.
        if (k < 2 && frames[k].uvFlag != 0)
            for (int i = 0; i < 10; ++i)
                w[k][i] = static_cast<std::int16_t>((w[k][i] * 6554) >> 15);
    }
    const int pattern = patternOf(frames);
    std::int16_t codes[20];
    if (pattern == 3 || pattern >= 5) {
        for (int k = 0; k < 3; ++k) {
            const bool staged = (pattern == 3 && k == 0) || (pattern == 5 && k == 1) || (pattern == 6 && k == 2);
            if (staged) {
                melpeMsvq10(frames[k].lsf, w[k], frames[k].lsf, codes, 0);
                // Frame k owns words 4k to 4k + 3; an unvoiced frame fills the first and the rest
                // keep the zeros set by melpeQuantSuper1200.
                for (int q = 0; q < 4; ++q)
                    words[4 * k + q] = static_cast<std::uint16_t>(codes[q]);
            } else {
                melpeLsfVq512(frames[k].lsf, w[k], frames[k].lsf, codes, 0);
                words[4 * k] = static_cast<std::uint16_t>(codes[0]);
            }
        }
    } else {
        // Frame 2 first, five candidates; then the interpolation of frames 0 and 1 between the
        // previous superframe's last LSFs and each candidate, and the residual of the best pair.
        std::int16_t q[5][10];
        const bool unvoicedLast = pattern == 1;
        if (unvoicedLast)
            melpeLsfVq512(frames[2].lsf, w[2], &q[0][0], codes, 1);
        else
            melpeMsvq10(frames[2].lsf, w[2], &q[0][0], codes, 1);
        const std::int16_t* p = enc->prevLsfSuper;
        std::int64_t best = 0;
        int bestI = 0;
        int bestJ = 0;
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 16; ++j) {
                const std::int16_t* a = t->interpolation1200[j];
                std::int64_t score = 0;
                for (int n = 0; n < 10; ++n) {
                    // a is the Q14 share of the previous superframe: a = 4096, a candidate of 8000
                    // and p = 4000 stand for 7000 once shifted down by 14.
                    const std::int32_t u0 =
                        w32(static_cast<std::int64_t>(16384 - a[n]) * q[i][n] + static_cast<std::int64_t>(a[n]) * p[n]);
                    const std::int32_t u1 = w32(static_cast<std::int64_t>(16384 - a[10 + n]) * q[i][n]
                                                + static_cast<std::int64_t>(a[10 + n]) * p[n]);
                    // The factor 2 brings these to the LSF difference times 32768, the scale of
                    // e2, so the three weighted squares can be added.
                    const std::int32_t e0 = w32(2LL * (static_cast<std::int64_t>(u0) - 16384LL * frames[0].lsf[n]));
                    const std::int32_t e1 = w32(2LL * (static_cast<std::int64_t>(u1) - 16384LL * frames[1].lsf[n]));
                    const std::int32_t e2 = w32(32768LL * (frames[2].lsf[n] - q[i][n]));
                    score += weightedSquare(e0, w[0][n]) + weightedSquare(e1, w[1][n]) + weightedSquare(e2, w[2][n]);
                }
                if ((i == 0 && j == 0) || score < best) {
                    best = score;
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        // Layout of an interpolated superframe: frame 2's codes from word 0, the interpolation
        // index in word 4, the residual codes from word 8.
        const int frame2Words = unvoicedLast ? 1 : 4;
        for (int c = 0; c < frame2Words; ++c)
            words[c] = static_cast<std::uint16_t>(codes[frame2Words * bestI + c]);
        words[4] = static_cast<std::uint16_t>(bestJ);
        const std::int16_t* a = t->interpolation1200[bestJ];
        std::int16_t pred[20];
        std::int16_t res[20];
        std::int16_t wj[20];
        for (int n = 0; n < 10; ++n) {
            pred[n] =
                w16(w32(static_cast<std::int64_t>(16384 - a[n]) * q[bestI][n] + static_cast<std::int64_t>(a[n]) * p[n])
                    >> 14);
            pred[10 + n] = w16(w32(static_cast<std::int64_t>(16384 - a[10 + n]) * q[bestI][n]
                                   + static_cast<std::int64_t>(a[10 + n]) * p[n])
                               >> 14);
            // The residual codebook has two more fraction bits, taken out again by the >> 2 below;
            // a miss of 8192 or more is limited. This needs the unquantised LSFs of frames 0 and
            // 1, so they are overwritten only afterwards.
            res[n] = melpeSat16(4 * (static_cast<std::int32_t>(frames[0].lsf[n]) - pred[n]));
            res[10 + n] = melpeSat16(4 * (static_cast<std::int32_t>(frames[1].lsf[n]) - pred[10 + n]));
            wj[n] = w[0][n];
            wj[10 + n] = w[1][n];
        }
        std::int16_t out[20];
        std::int16_t rc[4];
        // With frame 2 unvoiced its index takes 9 bits instead of 24, and the residual gets four
        // stages, 26 bits instead of 14.
        const int stages = unvoicedLast ? 4 : 2;
        melpeMsvq20(res, wj, out, static_cast<std::int16_t>(stages), rc);
        for (int s = 0; s < stages; ++s)
            words[8 + s] = static_cast<std::uint16_t>(rc[s]);
        melpeCopy(frames[2].lsf, q[bestI], 10);
        for (int n = 0; n < 10; ++n) {
            frames[0].lsf[n] = w16(pred[n] + (out[n] >> 2));
            frames[1].lsf[n] = w16(pred[10 + n] + (out[10 + n] >> 2));
        }
    }
    for (int k = 0; k < 3; ++k)
        limitLsfs(frames[k].lsf, k == 2);
    // Stored after the limits, so the next interpolation starts from the LSFs this superframe
    // really ends with.
    melpeCopy(enc->prevLsfSuper, frames[2].lsf, 10);
}

// A single voiced frame gets a scalar code. Two or three share a codebook searched in two passes:
// first the 16 entries nearest in log pitch, then the one among them that also follows the changes
// from frame to frame best.
void melpeQuantPitch1200(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    std::int16_t l[3];
    std::int16_t delta[3] = {};
    bool hasDelta[3] = {};
    int voiced = 0;
    for (int k = 0; k < 3; ++k) {
        l[k] = melpeLog10(frames[k].pitch, 7);
        const bool v = frames[k].uvFlag == 0;
        voiced += v;
        // A change counts only between two voiced frames in a row, the last frame of the previous
        // superframe included.
        if (enc->prevPitchUv == 0 && v) {
            delta[k] = w16(l[k] - enc->prevLogPitch);
            hasDelta[k] = true;
        }
        enc->prevLogPitch = l[k];
        enc->prevPitchUv = frames[k].uvFlag;
    }
    if (voiced == 0) {
        // 6963 takes the place of the last quantised log pitch whenever a superframe ends
        // unvoiced.
        enc->prevLogPitchQ = 6963;
        return;
    }
    if (voiced == 1) {
        for (int k = 0; k < 3; ++k) {
            if (frames[k].uvFlag != 0)
                continue;
            std::int16_t y = l[k];
            std::int16_t code = 0;
            melpeQuantUniform(&y, &code, 5329, 9028, 98, 25088, 1, 7);
            enc->indices.pitchIndex = static_cast<std::uint16_t>(code);
            frames[k].pitch = melpePow10(y, 7);
            enc->prevLogPitchQ = k == 2 ? y : 6963;
        }
        return;
    }
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    const std::int16_t(*book)[3] = voiced == 3 ? t->pitch1200x3 : t->pitch1200x2;
    const int size = voiced == 3 ? 2048 : 512;

    constexpr int kSlots = 16;
    std::int32_t dist[kSlots];
    int code[kSlots] = {};
    for (std::int32_t& d : dist)
        d = 0x7fffffff;
    // The slot with the largest distance, the bar a new entry must get under. All slots start at
    // the maximum, so the first 16 entries fill them.
    int boundSlot = 0;
    for (int c = 0; c < size; ++c) {
        std::int32_t s = 0;
        bool dropped = false;
        for (int k = 0; k < 3 && !dropped; ++k) {
            if (frames[k].uvFlag != 0)
                continue;
            const std::int32_t d = w16(l[k] - book[c][k]);
            s += (d * d) >> 1;
            dropped = s >= dist[boundSlot];
        }
        if (dropped)
            continue;
        dist[boundSlot] = s;
        code[boundSlot] = c;
        boundSlot = 0;
        for (int k = 1; k < kSlots; ++k)
            if (dist[k] > dist[boundSlot])
                boundSlot = k;
    }
    std::int32_t best = 0x7fffffff;
    int winner = code[0];
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::int16_t* c = book[code[slot]];
        const std::int16_t predicted[3] = {w16(c[0] - enc->prevLogPitchQ), w16(c[1] - c[0]), w16(c[2] - c[1])};
        std::int64_t sum = dist[slot];
        bool dropped = sum >= best;
        for (int k = 0; k < 3 && !dropped; ++k) {
            // hasDelta is set only where both neighbours are voiced, so neither a codevector's
            // unused places nor the fixed 6963 enter the comparison.
            if (!hasDelta[k])
                continue;
            const std::int32_t d = w16(delta[k] - predicted[k]);
            sum += (d * d) >> 1;
            dropped = sum >= best;
        }
        if (dropped)
            continue;
        best = static_cast<std::int32_t>(sum);
        winner = code[slot];
    }
    enc->indices.pitchIndex = static_cast<std::uint16_t>(winner);
    enc->prevLogPitchQ = frames[2].uvFlag != 0 ? 6963 : book[winner][2];
    for (int k = 0; k < 3; ++k)
        if (frames[k].uvFlag == 0)
            frames[k].pitch = melpePow10(book[winner][k], 7);
}

void melpeQuantGain1200(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    const std::int16_t g[6] = {frames[0].gain[0], frames[0].gain[1], frames[1].gain[0],
                               frames[1].gain[1], frames[2].gain[0], frames[2].gain[1]};
    std::int32_t best = 0x7fffffff;
    int winner = 0;
    for (int c = 0; c < 1024; ++c) {
        const std::int32_t d0 = w16(g[0] - t->gain1200[c][0]);
        std::int64_t s = (d0 * d0) >> 2;
        // The first gain alone can rule an entry out, since the other five terms only add.
        if (s >= best)
            continue;
        for (int i = 1; i < 6; ++i) {
            const std::int32_t d = w16(g[i] - t->gain1200[c][i]);
            s += (d * d) >> 2;
        }
        if (s < best) {
            best = static_cast<std::int32_t>(s);
            winner = c;
        }
    }
    enc->indices.gainIndex[0] = static_cast<std::uint16_t>(winner);
    for (int k = 0; k < 3; ++k) {
        frames[k].gain[0] = t->gain1200[winner][2 * k];
        frames[k].gain[1] = t->gain1200[winner][2 * k + 1];
    }
}

// Tests for exactly 8192, so the jitter values must already be reduced to 0 or 8192. With three
// voiced frames two must jitter; otherwise a voiced frame 1 decides, or a lone voiced frame 0 or
// 2. Frames 0 and 2 voiced around an unvoiced one give 0 whatever their jitter.
void melpeJitterFlag1200(MelpeEncoderState* enc, const MelpeFrameParams* frames)
{
    const bool j0 = frames[0].jitter == 8192;
    const bool j1 = frames[1].jitter == 8192;
    const bool j2 = frames[2].jitter == 8192;
    int flag = 0;
    switch (patternOf(frames)) {
    case 0:
        flag = j0 + j1 + j2 >= 2;
        break;
    case 1:
    case 4:
    case 5:
        flag = j1;
        break;
    case 3:
        flag = j0;
        break;
    case 6:
        flag = j2;
        break;
    default:
        flag = 0;
        break;
    }
    enc->indices.jitterIndex[0] = static_cast<std::uint16_t>(flag);
}

// Voiced frames are weighted in place, but the last of them alone is coded; with none, the index
// stays 0.
void melpeQuantFsmag1200(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    int last = -1;
    for (int k = 0; k < 3; ++k) {
        if (frames[k].uvFlag != 0)
            continue;
        melpeFsmagWeight(frames[k].fsmag, kMelpeFsmagWeights, frames[k].fsmag);
        last = k;
    }
    if (last >= 0)
        melpeFsmagVq(frames[last].fsmag, frames[last].fsmag, &enc->indices.fsmagIndexSuper);
}

void melpeQuantSuper1200(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    MelpeQuantIndices* x = &enc->indices;
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    melpeQuantLsf1200(enc, frames);
    melpeQuantPitch1200(enc, frames);
    melpeQuantGain1200(enc, frames);
    for (int k = 0; k < 3; ++k) {
        const bool jitter = frames[k].jitter >= 4096;
        frames[k].jitter = static_cast<std::int16_t>(jitter ? 8192 : 0);
        x->jitterIndex[k] = jitter ? 1 : 0;
    }
    for (int k = 0; k < 3; ++k) {
        std::int16_t code = 0;
        frames[k].uvFlag = melpeQuantBpvc(frames[k].bpvc, &code, 5);
        x->bpvcIndex[k] = static_cast<std::uint16_t>(kClassMap[code & 15]);
    }
    melpeJitterFlag1200(enc, frames);
    for (int k = 0; k < 3; ++k) {
        MelpeFrameParams& f = frames[k];
        melpeFill(f.fsmag, 8192, 10);
        if (f.uvFlag != 0)
            continue;
        std::int16_t lsf[10];
        std::int16_t a[10];
        std::int16_t work[200];
        melpeCopy(lsf, f.lsf, 10);
        melpeLsfToLpc(lsf, a);
        // The 200-sample windows start at 150, 330 and 510, so neighbours overlap by 20 samples
        // and speechBuf must reach at least sample 709.
        melpeZeroFilter(enc->speechBuf + 150 + 180 * k, a, work, 200);
        melpeVecMult(work, kMelpeHammingWindow, work, 200);
        melpeFsmagMeasure(work, f.fsmag, f.pitch, 10);
    }
    melpeQuantFsmag1200(enc, frames);
    for (int k = 0; k < 3; ++k)
        x->uvFlags[k] = static_cast<std::uint16_t>(frames[k].uvFlag);
}
