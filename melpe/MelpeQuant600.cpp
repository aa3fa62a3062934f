/*
 * Turns four analysed frames into the indices of one superframe by exhaustive comparison with
 * stored tables. Voicing goes first, because the pitch branch and the classes, stage counts and
 * bit widths of the LSF search follow from the mode. Only voicing is written back into the frames;
 * the LSF, pitch and gain steps yield indices. The LSF and gain searches share a pattern: score
 * the entries, sort the scores with tags attached, and carry the best eight into a further stage.
 * The last coded pitch frequency stays in the encoder as the starting point of the next
 * superframe's pitch track.
 */
#include "melpe/MelpeQuant600.hpp"

#include <cstring>

#include "melpe/MelpeBitstream.hpp"
#include "melpe/MelpeParamDecode.hpp"
#include "melpe/MelpeQuant2400.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeTables.hpp"

namespace {

// Keeps the low 16 bits, so an out-of-range value wraps instead of saturating: 40000 becomes
// -25536.
inline std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// Cost of a wrong decision per band: one error in band 0 (10) outweighs losing band 4 in all four
// frames (4).
const std::int16_t kBandWeights[5] = {10, 10, 7, 4, 1};
// Survivors carried between stages. Wherever survivors are taken, the first codebook needs at
// least this many entries, as the first eight sorted tags are read unchecked.
constexpr int kCandidates = 8;

// A 64-bit sum of squares brought to 16 bits as the searches compare them. Eight or twenty terms
// near 2^30 would wrap a 32-bit sum into a false winner.
std::int16_t clampSum(std::int64_t e)
{
    // 2^30 >> 15 is 32768, the first result that no longer fits, so the limit sits exactly there.
    if (e >= (1LL << 30))
        return 32767;
    if (e < -(1LL << 30))
        return -32768;
    return static_cast<std::int16_t>(e >> 15);
}

// Weighted squared distance over the LSFs of two frames. A difference of 100 with weight 2048
// gives d = 400, then 400 * 2048 >> 15 = 25 and a term of 10000.
std::int16_t pairError(const std::int16_t* y, const std::int16_t* target, const std::int16_t* w)
{
    std::int64_t e = 0;
    for (int i = 0; i < 20; ++i) {
        const std::int16_t d = melpeSat16((static_cast<std::int64_t>(y[i]) - target[i]) * 4);
        e += static_cast<std::int64_t>(d) * w16((static_cast<std::int32_t>(d) * w[i]) >> 15);
    }
    return clampSum(e);
}

// Squared distance between g and the sum of two stage vectors. A null a counts as zeros, which is
// how the first stage is scored alone. Sums from 2^30 up share the score 32767 and can't be told
// apart.
std::int16_t gainError(const std::int16_t* a, const std::int16_t* c, const std::int16_t* g)
{
    std::int64_t e = 0;
    for (int i = 0; i < 8; ++i) {
        const std::int32_t d = melpeSat16(static_cast<std::int64_t>(a == nullptr ? 0 : a[i]) + c[i] - g[i]);
        e += static_cast<std::int64_t>(d) * d;
    }
    return e >= (1LL << 30) || e < 0 ? 32767 : static_cast<std::int16_t>(e >> 15);
}

// The strict comparison lets the lower index win when two levels are equally distant.
int nearestLevel(const std::int16_t* table, int size, std::int16_t pitch)
{
    int best = 0;
    std::int32_t bestDistance = 0;
    for (int i = 0; i < size; ++i) {
        const std::int32_t d = table[i] > pitch ? table[i] - pitch : pitch - table[i];
        if (i == 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// The frequency error of a pitch shape.
std::int16_t shapeError(const std::int16_t* f, const std::int16_t* t)
{
    std::int64_t sum = 0;
    for (int k = 0; k < 4; ++k) {
        // The cap keeps d * d within 2^30. The final shift drops fine differences: four errors of
        // 20 give d = 80, a sum of 25600 and a result of 0, so shapes that close tie.
        std::int64_t d = 4LL * (f[k] > t[k] ? f[k] - t[k] : t[k] - f[k]);
        if (d > 32767)
            d = 32767;
        sum += d * d;
    }
    return sum >= (1LL << 30) ? 32767 : static_cast<std::int16_t>(sum >> 15);
}

} // namespace

void melpeHeapSort(std::int16_t* keys0, std::int32_t* tags0, int n)
{
    // A single element has to leave here: the loop ends only when r drops to exactly 1, which a
    // start at r = 1 would miss.
    if (n < 2)
        return;
    std::int16_t* key = keys0 - 1; // 1-based, as the order of equal keys depends on it
    std::int32_t* tag = tags0 - 1;
    int l = (n >> 1) + 1;
    int r = n;
    for (;;) {
        std::int16_t k;
        std::int32_t t;
        // While l > 1 the heap is being built, one parent sifted down per round. After that a
        // round takes out the last key, puts the maximum in its place and sifts the removed key
        // down from the root.
        if (l > 1) {
            --l;
            k = key[l];
            t = tag[l];
        } else {
            k = key[r];
            t = tag[r];
            key[r] = key[1];
            tag[r] = tag[1];
            if (--r == 1) {
                key[1] = k;
                tag[1] = t;
                return;
            }
        }
        int i = l;
        int j = 2 * l;
        while (j <= r) {
            // Equal children lead to the left one, and a key equal to its child stops sinking.
            // Survivors are cut off after the eighth, so these strict comparisons decide which of
            // several equal candidates is kept.
            if (j < r && key[j] < key[j + 1])
                ++j;
            if (k < key[j]) {
                key[i] = key[j];
                tag[i] = tag[j];
                i = j;
                j *= 2;
            } else {
                break;
            }
        }
        key[i] = k;
        tag[i] = t;
    }
}

// Reduces each frame to one of four patterns, then picks the code whose 4 x 5 voicing matrix costs
// least. The result replaces the frames' voicing and uvFlag, so later steps see what the code can
// express rather than what was measured.
void melpeQuantVoicing600(MelpeEncoderState* enc, MelpeFrameParams* frames, std::int16_t* voicingIndex)
{
    static const std::int16_t kPatterns[4][5] = {{1, 1, 1, 1, 1}, {1, 1, 1, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    std::int16_t rows[4][5];
    for (int k = 0; k < 4; ++k) {
        std::int16_t* v = rows[k];
        const std::int16_t* b = frames[k].bpvc;
        melpeZero(v, 5);
        // A weak lowest band makes the whole frame unvoiced, whatever the other bands hold. The
        // limit is about 0.6 of the full value 16384.
        if (b[0] >= 9831) {
            v[0] = 1;
            for (int i = 1; i < 5; ++i)
                v[i] = b[i] > 9830 ? 1 : 0;
            // A voiced top band with no voiced band between it and the lowest one is dropped.
            if (v[1] == 0 && v[2] == 0 && v[3] == 0)
                v[4] = 0;
        }
        int diff[4];
        for (int p = 0; p < 4; ++p) {
            diff[p] = 0;
            for (int i = 0; i < 5; ++i)
                diff[p] += v[i] != kPatterns[p][i];
        }
        int chosen;
        // Ties go to the pattern with more voiced bands: {1,0,1,0,0} is one band away from both
        // {1,1,1,0,0} and {1,0,0,0,0} and becomes the former.
        if (diff[0] <= diff[1] && diff[0] <= diff[2] && diff[0] <= diff[3])
            chosen = 0;
        else if (diff[1] <= diff[2] && diff[1] <= diff[3])
            chosen = 1;
        else if (diff[3] < diff[2])
            chosen = 3;
        else
            chosen = 2;
        melpeCopy(v, kPatterns[chosen], 5);
    }
    int best = 0;
    int bestCost = 0;
    for (int r = 0; r < 32; ++r) {
        int cost = 0;
        for (int k = 0; k < 4; ++k)
            for (int b = 0; b < 5; ++b)
                if (rows[k][b]
                    != melpeVoicing600(static_cast<std::int16_t>(r), static_cast<std::int16_t>(k),
                                       static_cast<std::int16_t>(b)))
                    cost += kBandWeights[b];
        if (r == 0 || cost < bestCost) {
            best = r;
            bestCost = cost;
        }
    }
    *voicingIndex = static_cast<std::int16_t>(best);
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b) {
            const std::int16_t bit = melpeVoicing600(static_cast<std::int16_t>(best), static_cast<std::int16_t>(k),
                                                     static_cast<std::int16_t>(b));
            enc->voicingRows600[k][b] = bit;
            frames[k].bpvc[b] = static_cast<std::int16_t>(bit ? 16384 : 0);
        }
        frames[k].uvFlag = enc->voicingRows600[k][0] == 0 ? 1 : 0;
    }
}

// The voicing index must already be stored in x, since x is all that is handed on.
void melpeVoicingMode600(MelpeEncoderState*, MelpeIndices600* x)
{
    melpeMode600(x);
}

// Searches one pair's 20 values stage by stage. The arrays allow at most four stages, 1024 entries
// in the first and 128 in a later one. Without tables it returns with x untouched.
void melpeMsvqPair600(const std::int16_t* lsf, int pair, MelpeIndices600* x, const std::int16_t* w)
{
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    const int cls = x->pairClass[pair];
    const int option = x->lsfOption[pair];
    const int stages = x->lsfStages[pair];
    const std::int16_t* mean = melpeMean600(t, cls, option);
    std::int16_t target[20];
    // Removes the mean and raises the rest by two bits, the scale of the first codebook and of the
    // running reconstructions.
    for (int i = 0; i < 20; ++i)
        target[i] = w16(4 * (static_cast<std::int32_t>(lsf[i]) - mean[i]));

    static constexpr int kMaxSorted = kCandidates * 128;
    std::int16_t keys[kMaxSorted];
    std::int32_t tags[kMaxSorted];
    std::int16_t recon[kCandidates][20];
    std::int16_t codes[kCandidates][4] = {};

    const int size0 = 1 << x->lsfBits[pair][0];
    const std::int16_t* book0 = melpeLsfStage600(t, cls, option, 0);
    for (int j = 0; j < size0; ++j) {
        keys[j] = pairError(book0 + 20 * j, target, w);
        tags[j] = j;
    }
    melpeHeapSort(keys, tags, size0);
    for (int m = 0; m < kCandidates; ++m) {
        melpeCopy(recon[m], book0 + 20 * tags[m], 20);
        codes[m][0] = static_cast<std::int16_t>(tags[m]);
    }
    for (int s = 1; s < stages; ++s) {
        const int size = 1 << x->lsfBits[pair][s];
        const std::int16_t* book = melpeLsfStage600(t, cls, option, s);
        int n = 0;
        for (int m = 0; m < kCandidates; ++m) {
            for (int j = 0; j < size; ++j) {
                // Later codebooks are stored two bits finer than the first, hence the shift before
                // adding: an entry of 10 moves the reconstruction by 2.
                std::int16_t y[20];
                for (int i = 0; i < 20; ++i)
                    y[i] = w16((book[20 * j + i] >> 2) + recon[m][i]);
                keys[n] = pairError(y, target, w);
                // Packs survivor and entry into one tag: survivor 3 with entry 17 is 196625, and
                // 196625 >> 16 = 3, 196625 & 0xffff = 17.
                tags[n] = m * 65536 + j;
                ++n;
            }
        }
        melpeHeapSort(keys, tags, n);
        // Several new survivors may descend from the same old one, so they are built aside;
        // writing straight into recon would destroy a parent still needed.
        std::int16_t nextRecon[kCandidates][20];
        std::int16_t nextCodes[kCandidates][4];
        for (int m = 0; m < kCandidates; ++m) {
            const int parent = tags[m] >> 16;
            const int j = tags[m] & 0xffff;
            // Gives exactly the y that was scored, since 4 * recon has no low bits to lose.
            for (int i = 0; i < 20; ++i)
                nextRecon[m][i] = w16((book[20 * j + i] + 4 * static_cast<std::int32_t>(recon[parent][i])) >> 2);
            melpeCopy(nextCodes[m], codes[parent], 4);
            nextCodes[m][s] = static_cast<std::int16_t>(j);
        }
        std::memcpy(recon, nextRecon, sizeof recon);
        std::memcpy(codes, nextCodes, sizeof codes);
    }
    for (int s = 0; s < 4; ++s)
        x->lsfIndex[pair][s] = s < stages ? codes[0][s] : 0;
}

void melpeQuantLsf600(const MelpeFrameParams* frames, MelpeIndices600* x, const std::int16_t (*lpc)[10])
{
    std::int16_t w[4][10];
    for (int k = 0; k < 4; ++k) {
        melpeLsfWeights(w[k], frames[k].lsf, lpc[k]);
        std::int16_t top = w[k][0];
        for (int i = 1; i < 10; ++i)
            if (w[k][i] > top)
                top = w[k][i];
        // Brings the frame's largest weight to at most 4096: 20000 >> 3 = 2500, 16384 >> 2 = 4096.
        // The shift is chosen per frame, so a frame with large weights doesn't swamp its partner
        // in the pair.
        const int shift = top > 16384 ? 3 : top > 8192 ? 2 : top > 4096 ? 1 : 0;
        for (int i = 0; i < 10; ++i)
            w[k][i] = static_cast<std::int16_t>(w[k][i] >> shift);
    }
    for (int p = 0; p < 2; ++p) {
        std::int16_t lsf[20];
        std::int16_t weights[20];
        melpeCopy(lsf, frames[2 * p].lsf, 10);
        melpeCopy(lsf + 10, frames[2 * p + 1].lsf, 10);
        melpeCopy(weights, w[2 * p], 10);
        melpeCopy(weights + 10, w[2 * p + 1], 10);
        melpeMsvqPair600(lsf, p, x, weights);
    }
}

// Mode 1 codes one pitch for the whole superframe. The higher modes code a final level plus a
// shape that leads from the previous superframe's frequency to it.
void melpeQuantPitch600(MelpeEncoderState* enc, const MelpeFrameParams* frames, MelpeIndices600* x)
{
    // The stored frequency is left alone, so the next coded track starts from the last one that
    // was coded.
    if (x->mode == 0)
        return;
    if (x->mode == 1) {
        // The first voiced frame stands for all four.
        for (int k = 0; k < 4; ++k) {
            if (enc->voicingRows600[k][0] == 0)
                continue;
            const int level = nearestLevel(kMelpePitch600x6, 64, frames[k].pitch);
            x->pitchIndex[0] = static_cast<std::int16_t>(level);
            enc->prevPitchFreq600 = kMelpeFreq600x6[level];
            return;
        }
        return;
    }
    int level[4];
    std::int16_t f[4];
    int highest = 0;
    int lowest = 0;
    for (int k = 0; k < 4; ++k) {
        level[k] = nearestLevel(kMelpePitch600x5, 32, frames[k].pitch);
        f[k] = kMelpeFreq600x5[level[k]];
        if (f[k] > f[highest])
            highest = k;
        if (f[k] < f[lowest])
            lowest = k;
    }
    // Counts on frequency falling as the level rises, so the highest frequency marks the low end.
    // Levels 10, 11, 12, 11 give the range 9 to 13.
    int lo = level[highest] - 1;
    int hi = level[lowest] + 1;
    if (lo < 0)
        lo = 0;
    if (hi > 31)
        hi = 31;
    const std::int16_t fp = enc->prevPitchFreq600;

    // A level of -1 marks a search without a result, so its first shape is stored even with an
    // error of 32767.
    struct Best {
        std::int16_t error = 32767;
        int level = -1;
        int q = 0;
        int flag = 0;
    } best[4];
    for (int lv = lo; lv <= hi; ++lv) {
        const std::int16_t fc = kMelpeFreq600x5[lv];
        const std::int16_t avg = w16((fp >> 1) + (fc >> 1));
        const std::int16_t d = w16((static_cast<std::int32_t>(w16(fc - fp)) * 10922) >> 15);
        // With fp = 1000 and fc = 1400, avg is 1200 and d is 133: the first shape is the ramp
        // 1100, 1200, 1300, 1400, the fourth 1133, 1266, 1400, 1400.
        struct Shape {
            int search, flag, q;
            std::int16_t t[4];
        } shapes[] = {
            {0, 0, 3, {w16((fp >> 1) + (avg >> 1)), avg, w16((fc >> 1) + (avg >> 1)), fc}},
            {1, 0, 0, {fc, fc, fc, fc}},
            {1, 0, 1, {avg, fc, fc, fc}},
            {1, 0, 2, {w16(fp + d), w16(fp + 2 * d), fc, fc}},
            {2, 1, 0, {fp, w16(fp + d), w16(fp + 2 * d), fc}},
            {2, 1, 1, {fp, fp, avg, fc}},
            {2, 1, 2, {fp, fp, fp, fc}},
            {3, 1, 3, {fc, fc, fc, fc}},
        };
        for (const Shape& s : shapes) {
            const std::int16_t e = shapeError(f, s.t);
            Best& b = best[s.search];
            if (b.level < 0 || e < b.error) {
                b.error = e;
                b.level = lv;
                b.q = s.q;
                b.flag = s.flag;
            }
        }
    }
    int winner = -1;
    for (int s = 0; s < 4; ++s)
        if (best[s].level >= 0 && best[s].error < 32767 && (winner < 0 || best[s].error < best[winner].error))
            winner = s;
    int chosenLevel;
    if (winner < 0) {
        // With every error saturated no shape is better than another, so the last frame's own
        // level is taken with the ramp.
        chosenLevel = level[3];
        x->pitchIndex[1] = 3;
        x->pitchIndex[2] = 0;
    } else {
        chosenLevel = best[winner].level;
        x->pitchIndex[1] = static_cast<std::int16_t>(best[winner].q);
        x->pitchIndex[2] = static_cast<std::int16_t>(best[winner].flag);
    }
    x->pitchIndex[0] = static_cast<std::int16_t>(chosenLevel);
    // Every shape ends in fc, so this is the frequency at which the track arrives.
    enc->prevPitchFreq600 = kMelpeFreq600x5[chosenLevel];
}

void melpeQuantGain600(const MelpeFrameParams* frames, MelpeIndices600* x)
{
    const MelpeTables* t = melpeTablesInUse();
    if (t == nullptr)
        return;
    std::int16_t g[8];
    for (int k = 0; k < 4; ++k) {
        g[2 * k] = frames[k].gain[0];
        g[2 * k + 1] = frames[k].gain[1];
    }
    // Room for 512 first-stage entries, or eight survivors times 64 second-stage entries.
    static constexpr int kMaxSorted = 512;
    std::int16_t keys[kMaxSorted];
    std::int32_t tags[kMaxSorted];
    const std::int16_t* book0 = melpeGainStage600(t, x->gainSet, 0);
    const int size0 = 1 << x->gainBits[0];
    for (int j = 0; j < size0; ++j) {
        keys[j] = gainError(nullptr, book0 + 8 * j, g);
        tags[j] = j;
    }
    melpeHeapSort(keys, tags, size0);
    if (x->gainStages < 2) {
        x->gainIndex[0] = static_cast<std::int16_t>(tags[0]);
        return;
    }
    // The second stage reuses keys and tags, so the survivors' entry numbers have to be saved
    // first.
    std::int32_t first[kCandidates];
    for (int m = 0; m < kCandidates; ++m)
        first[m] = tags[m];
    const std::int16_t* book1 = melpeGainStage600(t, x->gainSet, 1);
    const int size1 = 1 << x->gainBits[1];
    int n = 0;
    for (int m = 0; m < kCandidates; ++m) {
        for (int j = 0; j < size1; ++j) {
            keys[n] = gainError(book0 + 8 * first[m], book1 + 8 * j, g);
            tags[n] = m * 65536 + j;
            ++n;
        }
    }
    melpeHeapSort(keys, tags, n);
    x->gainIndex[1] = static_cast<std::int16_t>(tags[0] & 0xffff);
    x->gainIndex[0] = static_cast<std::int16_t>(first[tags[0] >> 16]);
}

void melpeQuantSuper600(MelpeEncoderState* enc, MelpeFrameParams* frames, const std::int16_t (*lpc)[10])
{
    MelpeIndices600* x = &enc->indices600;
    // The steps below may return early or skip fields; clearing first makes such indices 0 instead
    // of leftovers from the previous superframe.
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    melpeQuantVoicing600(enc, frames, &x->voicingIndex);
    melpeVoicingMode600(enc, x);
    melpeQuantLsf600(frames, x, lpc);
    melpeQuantPitch600(enc, frames, x);
    melpeQuantGain600(frames, x);
}
