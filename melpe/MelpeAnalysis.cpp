/*
 * Turns one 180-sample frame of buffered speech into the encoder's parameters: pitch, five band
 * voicings, two gains, jitter, voicing flag and line spectral frequencies. melpeAnalyseFrame
 * drives the rest: a low-passed coarse pitch steers the band voicing, whose refined pitch steers
 * the final search on the prediction residual and the gain windows. Correlations are in Q14 (16384
 * is 1) and pitches in Q7 (128 is one sample). Filter memories, band histories and pitch averages
 * live in MelpeEncoderState and move on with each call, so every frame has to be analysed once and
 * in order.
 */
#include "melpe/MelpeAnalysis.hpp"

#include "melpe/MelpeAnalysisFilters.hpp"
#include "melpe/MelpeHalfFrame.hpp"
#include "melpe/MelpeStages.hpp"

namespace {

constexpr int kSpan = 321; // pitch window, centre at 160
constexpr int kCentre = 160;
// The band signals depend on kHistory + kAdvance == kSpan (141 + 180 = 321): kept samples first,
// then one frame of new ones.
constexpr int kHistory = 141;
constexpr int kAdvance = 180;

// Keeps the low 16 bits, so an out-of-range value wraps, 32768 becoming -32768, where sat32
// clamps.
inline std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
inline std::int32_t w32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}
inline std::int32_t sat32(std::int64_t v)
{
    return static_cast<std::int32_t>(v > 0x7fffffffLL ? 0x7fffffffLL : v < -0x80000000LL ? -0x80000000LL : v);
}

// Lag window (Q15) for lags 1..16: a Gaussian of about exp(-0.000356 k^2).
const std::int16_t kLagWindow[17] = {32767, 32756, 32721, 32663, 32582, 32478, 32351, 32201, 32030,
                                     31837, 31622, 31387, 31131, 30855, 30560, 30246, 29914};

std::int64_t dot(const std::int16_t* a, const std::int16_t* b, int n)
{
    // 64 bits because a single product can reach 2^30, so two full-scale samples are enough to
    // overflow a signed 32-bit sum.
    std::int64_t s = 0;
    for (int i = 0; i < n; ++i)
        s += static_cast<std::int64_t>(a[i]) * b[i];
    return s;
}

// The doubled inner product, its sum held to [-2^30, 2^30 - 1].
std::int32_t doubledProduct(const std::int16_t* a, const std::int16_t* b, int n)
{
    std::int64_t s = dot(a, b, n);
    // The limits are set before doubling so that the result just fits 32 bits: 2^31 - 2 at the
    // top, -2^31 at the bottom.
    if (s > (1LL << 30) - 1)
        s = (1LL << 30) - 1;
    if (s < -(1LL << 30))
        s = -(1LL << 30);
    return static_cast<std::int32_t>(2 * s);
}

// The 1 kHz low-pass over a 321-sample span: the memory advances by one frame (180 samples), the
// look-ahead past it is filtered with a copy that is thrown away.
void lowPassSpan(std::int16_t* x, std::int16_t (*memory)[4])
{
    for (int s = 0; s < 3; ++s) {
        melpeIirSection(x, kMelpeLowPass1k[s], memory[s], kAdvance);
        // The copy is taken after the first 180 samples have run, so the look-ahead continues from
        // there while memory[s] stays at the frame boundary. Each section covers the whole span
        // before the next, which takes its output as input.
        std::int16_t ahead[4];
        melpeCopy(ahead, memory[s], 4);
        melpeIirSection(x + kAdvance, kMelpeLowPass1k[s], ahead, kSpan - kAdvance);
    }
}

// Positive s shifts right and negative s left, the same sense as the shift melpeScaleSignal
// returns, so shift and -shift undo each other apart from lost bits.
std::int16_t shiftWord(std::int16_t v, int s)
{
    std::int16_t out;
    melpeVecShift(&out, &v, static_cast<std::int16_t>(s), 1);
    return out;
}

// The integer search shared by the coarse and the ranged pitch searches: windows of length starting
// at A(T) = -floor((length + T) / 2) and A(T) + T, energies sliding from lag to lag.
struct SearchResult {
    std::int16_t lag;
    // num / den is the squared normalised correlation at lag, kept as a fraction so that lags are
    // compared by cross-multiplying instead of dividing.
    std::int32_t num;
    std::int32_t den;
};

SearchResult integerSearch(const std::int16_t* x, int lower, int upper, int length)
{
    // Starting from 0 / 1 means a lag needs a positive correlation to win; silence returns lower.
    SearchResult best{static_cast<std::int16_t>(lower), 0, 1};
    int start = -((length + upper) >> 1);
    // Unsigned, because the slide adds the new doubled square before it subtracts the old one, and
    // the sum in between may pass 2^31.
    std::uint32_t e1 = static_cast<std::uint32_t>(melpeEnergy(x + start, static_cast<std::int16_t>(length), 1));
    std::uint32_t e2 = static_cast<std::uint32_t>(melpeEnergy(x + start + upper, static_cast<std::int16_t>(length), 1));
    for (int lag = upper; lag >= lower; --lag) {
        const std::int32_t c = doubledProduct(x + start, x + start + lag, length);
        const std::int32_t energy1 = static_cast<std::int32_t>(e1);
        const std::int32_t energy2 = static_cast<std::int32_t>(e2);
        int m1 = melpeNormShort(static_cast<std::int16_t>(energy1 >> 16));
        const int m2 = melpeNormShort(static_cast<std::int16_t>(energy2 >> 16));
        const int s = m1 + m2;
        // c is scaled by 2^(s / 2) and then squared, so the two energy shifts must add up to an
        // even number. With m1 = 3 and m2 = 2, m1 drops to 2 and c is scaled by 2^2, its square by
        // 2^4.
        if (s & 1)
            --m1;
        std::int32_t num = 0;
        // Squaring would make a strong negative correlation look like a good match, so it counts
        // as zero.
        if (c > 0) {
            const std::int64_t t = (static_cast<std::int64_t>(c) * (std::int64_t{1} << (s >> 1))) >> 16;
            num = sat32((t * t) >> 15);
        }
        std::int32_t den =
            static_cast<std::int32_t>((static_cast<std::int64_t>(energy2 >> (16 - m2)) * (energy1 >> (16 - m1))) >> 15);
        // A den of 0 would win the comparison for any positive num and, once stored in best, make
        // the left side 0 for every later lag.
        if (den < 1)
            den = 1;
        // Lags run downwards and the comparison is strict, so on a tie the longer lag stays.
        if (static_cast<std::int64_t>(num) * best.den > static_cast<std::int64_t>(den) * best.num) {
            best = {static_cast<std::int16_t>(lag), num, den};
        }
        if (lag == lower)
            break;
        // Towards lag - 1 the first window moves right when length + lag is even, otherwise the
        // second moves left.
        if (((length + lag) & 1) == 0) {
            e1 += 2u * static_cast<std::uint32_t>(x[start + length] * x[start + length])
                  - 2u * static_cast<std::uint32_t>(x[start] * x[start]);
            // With length 160, going from lag 160 to 159 moves start from -160 to -159 and leaves
            // the second window at 0; from 159 to 158 start stays and the second window moves to
            // -1.
            ++start;
        } else {
            const int second = start + lag;
            e2 += 2u * static_cast<std::uint32_t>(x[second - 1] * x[second - 1])
                  - 2u * static_cast<std::uint32_t>(x[second + length - 1] * x[second + length - 1]);
        }
    }
    return best;
}

// The smallest k >= 2 with k p >= 3840 (30 samples).
std::int16_t lift(std::int16_t p)
{
    // Pitches from melpeFractionalPitch are at least 2560, for which k stays 2: 2560 becomes 5120,
    // 40 samples.
    int k = 2;
    // Multiples of zero or a negative value never reach 3840, so the loop below would not end
    // normally.
    if (p <= 0)
        return p;
    while (k * p < 3840)
        ++k;
    return static_cast<std::int16_t>(k * p);
}

} // namespace

// Q15 and symmetric, from 2621 (0.08) at both ends to 32766 in the middle. melpeAutocorrelation
// applies it over its 200 samples.
const std::int16_t kMelpeHammingWindow[200] = {
    2621,  2628,  2651,  2689,  2741,  2808,  2891,  2988,  3099,  3225,  3366,  3521,  3690,  3873,  4070,  4280,
    4504,  4741,  4990,  5253,  5528,  5815,  6113,  6424,  6745,  7078,  7421,  7774,  8138,  8510,  8892,  9283,
    9682,  10089, 10504, 10925, 11354, 11789, 12230, 12676, 13127, 13583, 14043, 14506, 14973, 15442, 15914, 16387,
    16862, 17337, 17813, 18289, 18764, 19238, 19711, 20181, 20649, 21115, 21576, 22034, 22488, 22936, 23380, 23818,
    24250, 24675, 25093, 25504, 25907, 26302, 26688, 27066, 27434, 27792, 28140, 28478, 28805, 29121, 29426, 29719,
    30000, 30268, 30524, 30768, 30998, 31215, 31419, 31609, 31785, 31947, 32094, 32228, 32347, 32451, 32541, 32616,
    32676, 32721, 32751, 32766, 32766, 32751, 32721, 32676, 32616, 32541, 32451, 32347, 32228, 32094, 31947, 31785,
    31609, 31419, 31215, 30998, 30768, 30524, 30268, 30000, 29719, 29426, 29121, 28805, 28478, 28140, 27792, 27434,
    27066, 26688, 26302, 25907, 25504, 25093, 24675, 24250, 23818, 23380, 22936, 22488, 22034, 21576, 21115, 20649,
    20181, 19711, 19238, 18764, 18289, 17813, 17337, 16862, 16387, 15914, 15442, 14973, 14506, 14043, 13583, 13127,
    12676, 12230, 11789, 11354, 10925, 10504, 10089, 9682,  9283,  8892,  8510,  8138,  7774,  7421,  7078,  6745,
    6424,  6113,  5815,  5528,  5253,  4990,  4741,  4504,  4280,  4070,  3873,  3690,  3521,  3366,  3225,  3099,
    2988,  2891,  2808,  2741,  2689,  2651,  2628,  2621,
};

// Scales the 321 samples in place to use the 16-bit range and returns the shift, positive for
// right. The shift is half the headroom of the energy, since energy grows with the square of the
// samples. Callers that carry unscaled state across frames need the returned value to convert it.
std::int16_t melpeScaleSignal(std::int16_t* x)
{
    std::int64_t sum = dot(x, x, kSpan);
    if (sum > 0x7fffffffLL)
        sum = 0x7fffffffLL;
    std::int32_t e = static_cast<std::int32_t>(sum);
    int s0 = 0;
    // From 2^30 on, 2 * e no longer fits 32 bits. Shifted right by 5, the samples give at most 321
    // * 2^20, which does fit, and the 5 is added back into the result.
    if (e >= (1 << 30)) {
        std::int16_t t[kSpan];
        melpeVecShift(t, x, 5, kSpan);
        e = melpeEnergy(t, kSpan, 0);
        s0 = 5;
    }
    const std::int16_t s = static_cast<std::int16_t>(s0 - (melpeNormLong(w32(2LL * e)) >> 1));
    melpeVecShift(x, x, s, kSpan);
    return s;
}

// Returns whole samples, from 40 to 160, which the caller turns into Q7. x points at the centre of
// the span: at lag 160 the windows cover x[-160] to x[159].
std::int16_t melpeCoarsePitch(const std::int16_t* x)
{
    return integerSearch(x, 40, 160, 160).lag;
}

std::int16_t melpePitchSearch(const std::int16_t* x, std::int16_t* corr, std::int16_t lower, std::int16_t upper,
                              std::int16_t length)
{
    const SearchResult r = integerSearch(x, lower, upper, length);
    const std::int16_t ratio = melpeDivide16(melpeSat16(r.num), melpeSat16(r.den));
    // The ratio is a squared correlation, hence the root; halving takes Q15 to Q14.
    if (corr != nullptr)
        *corr = static_cast<std::int16_t>(melpeSqrtLog(ratio, 15) >> 1);
    return r.lag;
}

// Refines a pitch to a fraction of a sample and measures the correlation there. p is first held to
// 20..160 samples. A positive range runs an integer search around p before the refinement; range 0
// refines next to p itself. *corr always gets a value from 0 to 16384.
std::int16_t melpeFractionalPitch(const std::int16_t* x, std::int16_t* corr, std::int16_t p, std::int16_t range)
{
    std::int16_t unused;
    if (corr == nullptr)
        corr = &unused;
    if (p < 2560)
        p = 2560;
    if (p > 20480)
        p = 20480;
    if (range > 0) {
        // Rounds to whole samples: p = 5120 gives i = 40, and range 5 then searches lags 35 to 45.
        const int i = (p + 64) >> 7;
        int lower = i - range < 20 ? 20 : i - range;
        if (lower < i / 2 + i / 4)
            lower = i / 2 + i / 4;
        const int upper = i + range > 160 ? 160 : i + range;
        // The correlation this search writes to corr is replaced at the end by the one at the
        // fractional lag.
        p = w16(melpePitchSearch(x, corr, static_cast<std::int16_t>(lower), static_cast<std::int16_t>(upper),
                                 static_cast<std::int16_t>(i > 160 ? i : 160))
                * 128);
    }
    int lag = (p + 64) >> 7;
    // 159 leaves room for lag + 1: s is then -159 and the last sample read is x[160], the end of a
    // 321-sample span centred on x.
    if (lag > 159)
        lag = 159;
    if (lag < 20)
        lag = 20;
    const int s = -((160 + lag) >> 1);
    const std::int32_t c00 = melpeEnergy(x + s, 160, 1);
    // 162 samples from lag - 1 cover the shifted windows of all three lags tried, so one shift
    // suits every product and their ratios are kept.
    const std::int32_t reference = melpeEnergy(x + s + lag - 1, 162, 1);
    const int shift = 16
                      - ((melpeNormShort(static_cast<std::int16_t>(c00 >> 16))
                          + melpeNormShort(static_cast<std::int16_t>(reference >> 16)))
                         >> 1);
    auto word = [shift](std::int32_t v) {
        return melpeSat16(shift >= 0 ? v >> (shift > 31 ? 31 : shift) : static_cast<std::int64_t>(v) << -shift);
    };
    auto sum = [&](int a, int b) { return word(doubledProduct(x + a, x + b, 160)); };
    const std::int16_t e00 = word(c00);
    std::int16_t c0T = sum(s, s + lag);
    std::int16_t c0T1 = sum(s, s + lag + 1);
    const std::int16_t c0Tm1 = sum(s, s + lag - 1);
    std::int16_t cTT = sum(s + lag, s + lag);
    std::int16_t cTT1 = sum(s + lag, s + lag + 1);
    std::int16_t cT1T1 = sum(s + lag + 1, s + lag + 1);
    // The peak is taken to lie between lag and its better neighbour. If that is lag - 1, the
    // interval moves down one sample: the products already known for the old lag become those of
    // lag + 1, and only the two involving the new lag are computed.
    if (c0Tm1 > c0T1) {
        --lag;
        c0T1 = c0T;
        c0T = c0Tm1;
        cT1T1 = cTT;
        cTT = sum(s + lag, s + lag);
        cTT1 = sum(s + lag, s + lag + 1);
    }

    // num / den is the fraction f at which linear interpolation between lag and lag + 1 gives the
    // highest normalised correlation. With c0T = c0T1 = 100, cTT = cT1T1 = 120 and cTT1 = 110 it
    // is 1000 / 2000, so f = 4096, half a sample.
    const std::int64_t num = static_cast<std::int64_t>(c0T1) * cTT - static_cast<std::int64_t>(c0T) * cTT1;
    const std::int64_t den =
        static_cast<std::int64_t>(c0T1) * (cTT - cTT1) + static_cast<std::int64_t>(c0T) * (cT1T1 - cTT1);
    std::int32_t f; // Q13
    const std::int64_t absNum = num < 0 ? -num : num;
    const std::int64_t absDen = den < 0 ? -den : den;
    // With no usable slope the middle of the interval is taken. A quotient beyond 4 would not fit
    // a Q13 word, so it goes straight to the limit of its sign, 2 or -1.
    if (den == 0) {
        f = 4096;
    } else if (absDen < absNum / 4) {
        f = (num < 0) == (den < 0) ? 16384 : -8192;
    } else {
        f = melpeDivide32(sat32(num), sat32(den), 2);
        if (f < -8192)
            f = -8192;
        if (f > 16384)
            f = 16384;
    }
    std::int32_t pitch = 128 * lag + (f >> 6);
    if (pitch < 2560)
        pitch = 2560;
    if (pitch > 20480)
        pitch = 20480;
    // Recomputed from the clipped pitch, so that the correlation below belongs to the pitch that
    // is returned.
    f = (pitch - 128 * lag) * 64;
    const std::int64_t f1 = 8192 - f;

    const std::int64_t numerator = f1 * c0T + static_cast<std::int64_t>(f) * c0T1;
    // The energy of the interpolated window. f and f1 are at most 2 in size, so inner stays within
    // 2^45 and its product with e00 within 2^60.
    const std::int64_t inner = f1 * f1 * cTT + 2 * f * f1 * cTT1 + static_cast<std::int64_t>(f) * f * cT1T1;
    // sqrt(c00 inner) lands in the numerator's scale (Q13 times a sample word).
    const std::int64_t product = static_cast<std::int64_t>(e00) * inner;
    const std::int64_t denominator =
        product > 0 ? static_cast<std::int64_t>(melpeSqrt64(static_cast<std::uint64_t>(product))) : 0;
    if (numerator <= 0) {
        *corr = 0;
    } else if (numerator >= denominator) {
        *corr = denominator > 0 ? 16384 : 0;
    } else {
        std::int64_t n = numerator;
        std::int64_t d = denominator;
        // n is smaller than d here, so bringing d into 16 bits brings n along and keeps the ratio.
        while (d > 32767) {
            n >>= 1;
            d >>= 1;
        }
        *corr =
            static_cast<std::int16_t>(melpeDivide16(static_cast<std::int16_t>(n), static_cast<std::int16_t>(d)) >> 1);
    }
    return static_cast<std::int16_t>(pitch);
}

// Checks whether p is a multiple of the true pitch by trying p / 8 up to p / 2. A candidate is
// accepted when its correlation exceeds t / 128 of the one at p: with t = 96 and c = 12000 it has
// to pass 9000. The shortest candidates come first, so the first hit ends the search.
std::int16_t melpePitchDoubleCheck(const std::int16_t* x, std::int16_t* corr, std::int16_t p, std::int16_t t)
{
    std::int16_t unused;
    if (corr == nullptr)
        corr = &unused;
    p = melpeFractionalPitch(x, corr, p, 0);
    const std::int16_t c = *corr;
    for (int n = 8; n >= 2; --n) {
        // The shift makes p fit under the divisor 2048 * n, and 4 - s takes it out again. For p =
        // 20480 and n = 2, s is 3, 2560 / 4096 is 20480 in Q15, and the final shift by 1 gives
        // 10240.
        int s = 0;
        while ((p >> s) > 2048 * n)
            ++s;
        const std::int16_t q = static_cast<std::int16_t>(
            melpeDivide16(static_cast<std::int16_t>(p >> s), static_cast<std::int16_t>(2048 * n)) >> (4 - s));
        // Below 20 samples melpeFractionalPitch would clip q and measure a different lag.
        if (q < 2560)
            continue;
        std::int16_t cq = 0;
        const std::int16_t q2 = melpeFractionalPitch(x, &cq, q, 0);
        // A candidate under 30 samples must also correlate at its multiple; the weaker of the two
        // values counts.
        if (q2 < 3840) {
            std::int16_t cm = 0;
            melpeFractionalPitch(x, &cm, lift(q2), 0);
            if (cm < cq)
                cq = cm;
        }
        if (((static_cast<std::int32_t>(t) * c) >> 7) < cq) {
            // Run again so that *corr holds the value for the accepted pitch, not the one for p.
            p = melpeFractionalPitch(x, corr, q2, 0);
            break;
        }
    }
    // The same test for the pitch finally chosen, but here it can only lower *corr; p stays.
    if (p < 3840) {
        std::int16_t cm = 0;
        melpeFractionalPitch(x, &cm, lift(p), 0);
        if (cm < *corr)
            *corr = cm;
    }
    return p;
}

// Replaces x by its smoothed envelope: rectified, differenced so that a constant level drops out,
// then passed through a two-pole recursion. x[-1] and x[-2] must hold the last two outputs and
// previousInput the unrectified sample before x[0].
void melpeEnvelope(std::int16_t* x, std::int16_t previousInput, std::int16_t n)
{
    auto magnitude = [](std::int16_t v) -> std::int32_t { return v == -32768 ? 32767 : v < 0 ? -v : v; };
    std::int32_t before = magnitude(previousInput);
    for (int i = 0; i < n; ++i) {
        const std::int32_t e = magnitude(x[i]);
        // The 8 is the rounding term: 1024 * 8 is half of 2^14. x[i - 1] already holds an output,
        // which is why the rectified input is carried in before.
        const std::int64_t s = 1024LL * (e - before + 8) + 31565LL * x[i - 1] - 15415LL * x[i - 2];
        before = e;
        x[i] = melpeSat16(s >> 14);
    }
}

// Measures how periodic each of five bands is around centre. Band 0 must come first, as it settles
// *subPitch, which the other bands use without searching. enc->coarsePitch has to be set for this
// frame beforehand.
void melpeBandpassVoicing(MelpeEncoderState* enc, std::int16_t centre, std::int16_t* bpvc, std::int16_t* subPitch)
{
    for (int b = 0; b < 5; ++b) {
        MelpeBandVoicingState& band = enc->bands[b];
        std::int16_t signal[kSpan];
        melpeCopy(signal, band.history, kHistory);
        // Index 141 of the span is 19 samples before its centre at 160, so the new samples start
        // at centre - 19.
        melpeCopy(signal + kHistory, enc->speechBuf + centre - 19, kAdvance);
        for (int s = 0; s < 3; ++s)
            melpeIirSection(signal + kHistory, kMelpeBandFilters[b][s], band.filterMemory[s], kAdvance);
        // Saved before scaling, because the shift differs from frame to frame.
        melpeCopy(band.history, signal + kSpan - kHistory, kHistory);
        const std::int16_t shift = melpeScaleSignal(signal);
        const std::int16_t* mid = signal + kCentre;

        // The lowest band is searched around both the previous and the current coarse pitch, 5
        // samples either way, and the better correlation decides.
        if (b == 0) {
            *subPitch = melpeFractionalPitch(mid, &bpvc[0], enc->prevCoarsePitch, 5);
            std::int16_t cq = 0;
            const std::int16_t q = melpeFractionalPitch(mid, &cq, enc->coarsePitch, 5);
            if (cq > bpvc[0]) {
                *subPitch = q;
                bpvc[0] = cq;
            }
            continue;
        }
        melpeFractionalPitch(mid, &bpvc[b], *subPitch, 0);

        // The envelope's memories are kept unscaled; the samples at 178 and 179 are where the next
        // frame's signal (180 samples later) takes over.
        std::int16_t envelope[2 + kSpan];
        envelope[0] = shiftWord(band.envelopeOut[0], shift);
        envelope[1] = shiftWord(band.envelopeOut[1], shift);
        melpeCopy(envelope + 2, signal, kSpan);
        // Read before the next line replaces envelopeIn with this frame's sample 179, shifted back
        // to the unscaled level.
        const std::int16_t previousInput = shiftWord(band.envelopeIn, shift);
        band.envelopeIn = shiftWord(signal[kAdvance - 1], static_cast<std::int16_t>(-shift));
        melpeEnvelope(envelope + 2, previousInput, kSpan);
        band.envelopeOut[0] = shiftWord(envelope[2 + kAdvance - 2], static_cast<std::int16_t>(-shift));
        band.envelopeOut[1] = shiftWord(envelope[2 + kAdvance - 1], static_cast<std::int16_t>(-shift));
        melpeScaleSignal(envelope + 2);
        std::int16_t c = 0;
        melpeFractionalPitch(envelope + 2 + kCentre, &c, *subPitch, 0);
        // The envelope's correlation is marked down by 0.1 (1638 in Q14) before it may replace the
        // band's own: 9000 counts as 7362.
        c = w16(c - 1638);
        if (c > bpvc[b])
            bpvc[b] = c;
    }
}

// Writes r[0] to r[lags], normalised so that r[0] is near full scale; lags may be at most 16, the
// end of kLagWindow. A first pass on samples shifted right by 4 measures the level, and the second
// windows the originals with just the shift s they need.
void melpeAutocorrelation(const std::int16_t* x, std::int16_t* r, std::int16_t lags)
{
    std::int16_t t[200];
    for (int i = 0; i < 200; ++i)
        t[i] = static_cast<std::int16_t>((kMelpeHammingWindow[i] * (x[i] >> 4)) >> 15);
    std::int32_t e = melpeEnergy(t, 200, 1);
    int s = 0;
    if (e != 0) {
        s = 4 - (melpeNormLong(e) >> 1);
        if (s < 0)
            s = 0;
    }
    for (int i = 0; i < 200; ++i)
        t[i] = w16((kMelpeHammingWindow[i] * x[i]) >> (15 + s));
    e = melpeEnergy(t, 200, 1);
    // Silence yields a lone r[0], from which melpeSchur derives an all-zero predictor.
    if (e <= 0) {
        r[0] = 32767;
        melpeZero(r + 1, lags);
        return;
    }
    const int g = melpeNormLong(e);
    const std::int32_t scaled = w32(static_cast<std::int64_t>(e) << g);
    // A white-noise correction of 1 + 2^-13.
    const std::int32_t h = (scaled >> 1) + ((scaled >> 1) >> 13);
    const int l = melpeNormShort(static_cast<std::int16_t>(h >> 16));
    const std::int16_t m = melpeSat16((static_cast<std::int64_t>(h) + (1LL << (15 - l))) >> (16 - l));
    // m is at least 16384 after normalising, so the reciprocal stays below 1 in Q15; r[0] comes
    // out near 32764 whatever the energy.
    const std::int16_t d = melpeDivide16(16382, m);
    r[0] = melpeSat16((((((static_cast<std::int64_t>(h) << l) >> 1) * d) >> 14) + 16384) >> 15);
    for (int k = 1; k <= lags; ++k) {
        const std::int64_t rk = dot(t + k, t, 200 - k);
        // dot gives the plain sum and h is half of the doubled energy, so the same shift g + l and
        // the same d keep r[k] in proportion to r[0].
        const std::int64_t u = (((w32(rk) * (std::int64_t{1} << (g + l))) >> 1) * d) >> 14;
        const std::int32_t u31 = w32(u * 2) >> 1;
        r[k] = melpeSat16((((static_cast<std::int64_t>(u31) * kLagWindow[k]) >> 14) + 32768) >> 16);
    }
}

// Derives ten reflection coefficients from r[0] to r[10], then builds the predictor a from them in
// Q12. With r[1] at half of r[0], the first coefficient is about -0.5, and a first-order predictor
// has a[0] near -2048.
void melpeSchur(const std::int16_t* r, std::int16_t* a)
{
    // Numerators f and errors b of the recursion, shifted so that the current pair sits at index 0.
    std::int32_t f[10];
    std::int32_t b[10];
    for (int i = 0; i < 10; ++i) {
        f[i] = r[i + 1];
        b[i] = r[i];
    }
    std::int16_t k[10] = {};
    for (int m = 0; m < 10; ++m) {
        const std::int32_t num = f[0];
        const std::int32_t err = b[0];
        const std::int32_t mag = num < 0 ? -num : num;
        // A coefficient above 1 in size, or no error left, ends the recursion. The remaining k
        // stay zero, which leaves a predictor of lower order.
        if (mag > err || err <= 0)
            break;
        const std::int16_t q = melpeDivide16(melpeSat16(mag), melpeSat16(err));
        k[m] = static_cast<std::int16_t>(num > 0 ? -q : q);
        for (int j = 0; j + m < 9; ++j) {
            // The order matters: nf needs b[j + 1] before the next pass changes it, and b[j] needs
            // f[j] before nf replaces it.
            const std::int32_t nf = f[j + 1] + ((static_cast<std::int32_t>(k[m]) * b[j + 1]) >> 15);
            b[j] = b[j] + ((static_cast<std::int32_t>(k[m]) * f[j]) >> 15);
            f[j] = nf;
        }
    }
    std::int16_t prev[10];
    melpeZero(a, 10);
    for (int i = 0; i < 10; ++i) {
        // Each a[j] is combined with the mirrored coefficient of the previous order, which
        // updating in place would already have overwritten.
        melpeCopy(prev, a, 10);
        a[i] = static_cast<std::int16_t>((k[i] + 4) >> 3);
        for (int j = 0; j < i; ++j)
            a[j] = w16(prev[j] + ((static_cast<std::int32_t>(k[i]) * prev[i - 1 - j]) >> 15));
    }
}

// Finds the line spectral frequencies as the roots of two polynomials on a 257-point grid from 0
// to half a turn (32768). The sum polynomial fills the even entries of lsf, the difference
// polynomial the odd ones.
void melpeLpcToLsf(const std::int16_t* a, std::int16_t* lsf)
{
    // Sum and difference polynomials with their roots at z = -1 and z = 1 divided out, Q26 while
    // they are formed and Q10 for the evaluation.
    std::int64_t p26 = 1LL << 26;
    std::int64_t q26 = 1LL << 26;
    std::int32_t poly[2][6];
    poly[0][0] = poly[1][0] = 1024;
    for (int j = 1; j <= 5; ++j) {
        const std::int64_t aj = static_cast<std::int64_t>(a[j - 1]) << 14;
        const std::int64_t ar = static_cast<std::int64_t>(a[10 - j]) << 14;
        p26 = aj + ar - p26;
        q26 = q26 + aj - ar;
        poly[0][j] = static_cast<std::int32_t>((p26 + 32768) >> 16);
        poly[1][j] = static_cast<std::int32_t>((q26 + 32768) >> 16);
    }
    static const std::int16_t kDefaults[5] = {999, 2998, 4997, 6996, 8995};
    for (int which = 0; which < 2; ++which) {
        const std::int32_t* c = poly[which];
        std::int64_t v[257];
        for (int m = 0; m <= 256; ++m) {
            // By symmetry the polynomial folds into cosines in which the middle coefficient counts
            // half, hence a shift of 14 next to Q15 cosines.
            std::int64_t sum = static_cast<std::int64_t>(c[5]) << 14;
            // A full turn is 65536, so wrapping the angle to 16 bits drops whole turns only.
            for (int k = 0; k < 5; ++k)
                sum += static_cast<std::int64_t>(c[k]) * melpeCos(w16((5 - k) * m * 128));
            v[m] = sum;
        }
        std::int16_t roots[5];
        int found = 0;
        for (int m = 2; m <= 256; ++m) {
            const std::int64_t a2 = v[m - 2] < 0 ? -v[m - 2] : v[m - 2];
            const std::int64_t a1 = v[m - 1] < 0 ? -v[m - 1] : v[m - 1];
            const std::int64_t a0 = v[m] < 0 ? -v[m] : v[m];
            // A root is a smallest magnitude with a sign change around it. The strict test on one
            // side makes two equal neighbours count once.
            if (!(a1 < a2 && a0 >= a1 && (v[m] < 0) != (v[m - 2] < 0)))
                continue;
            if (found < 5) {
                // A parabola through the three magnitudes places the root between grid points,
                // which are 128 apart. a2 = 300, a1 = 100, a0 = 200 gives 50 / 300, so d = 5461
                // and an offset of 20.
                const std::int16_t d = melpeDivide32(sat32((a2 - a0) >> 1), sat32(a0 + a2 - 2 * a1), 0);
                roots[found] = w16(2 * (64 * (m - 1) + (d >> 9)));
            }
            // Counted past five as well, so a surplus root also rejects the set.
            ++found;
        }
        for (int i = 0; i < 5; ++i)
            lsf[2 * i + which] = found == 5 ? roots[i] : kDefaults[i];
    }
}

std::int16_t melpeSqrtLong(std::int32_t x, std::int16_t q)
{
    // Zero has no logarithm, so it is answered before the log and power pair.
    if (x == 0)
        return 0;
    return melpePow10(melpeLog10Long(x, q), q);
}

// The ratio of RMS to mean magnitude over 160 samples, in Q12: a constant magnitude gives about
// 4096, and isolated pulses give more.
std::int16_t melpePeakiness(const std::int16_t* x)
{
    std::int16_t t[160];
    melpeVecShift(t, x, 4, 160);
    const std::int32_t e = melpeEnergy(t, 160, 1);
    int s = 0;
    if (e != 0) {
        s = 4 - (melpeNormLong(e) >> 1);
        if (s < 0)
            s = 0;
    }
    const std::int32_t sum = melpeSumAbs(x, 160);
    if (sum <= 0)
        return 0;
    melpeVecShift(t, x, static_cast<std::int16_t>(s), 160);
    const std::int16_t q = melpeDivide32(melpeSqrtLong(melpeEnergy(t, 160, 0), 0), sum, 0);
    // Beyond this, multiplying by the root of 160 (about 1619 in Q7) and shifting by 10 would
    // leave 16 bits.
    if (q > 20723)
        return 32767;
    // The root was taken of samples shifted right by s; shifting by s bits less here makes up for
    // it.
    return melpeSat16((static_cast<std::int32_t>(melpeSqrtLog(20480, 7)) * q) >> (10 - s));
}

// Searches the low-passed residual around subPitch and falls back to the speech itself when the
// correlation is below 0.6. If that stays below 0.55 too, the running average is returned, while
// *corr still reports the weak value. enc->finalPitchWork has to hold 325 samples, as the speech
// is copied in at offset 4.
std::int16_t melpeFinalPitch(MelpeEncoderState* enc, std::int16_t centre, const std::int16_t* residual,
                             std::int16_t subPitch, std::int16_t average, std::int16_t* corr)
{
    std::int16_t* buf = enc->finalPitchWork;
    melpeCopy(buf, residual - kCentre, kSpan);
    lowPassSpan(buf, enc->finalPitchLowPass);
    melpeScaleSignal(buf);
    std::int16_t p = melpeFractionalPitch(buf + kCentre, corr, subPitch, 5);
    // The doubling checks and the speech path work four samples after the centre.
    if (*corr >= 9831) {
        // Above 100 samples (12800) a shorter candidate needs only half the correlation, otherwise
        // three quarters, so long pitches are divided more readily.
        p = melpePitchDoubleCheck(buf + kCentre + 4, corr, p, static_cast<std::int16_t>(p > 12800 ? 64 : 96));
    } else {
        melpeCopy(buf + 4, enc->speechBuf + centre - kCentre, kSpan);
        melpeScaleSignal(buf);
        p = melpeFractionalPitch(buf + kCentre + 4, corr, subPitch, 0);
        if (*corr >= 9012)
            p = melpePitchDoubleCheck(buf + kCentre + 4, corr, p, static_cast<std::int16_t>(p > 12800 ? 89 : 115));
    }
    return *corr < 9012 ? average : p;
}

// Returns the level around x in dB, Q8, never below 0: a mean square of 10000 gives 10240, 40 dB.
// The window is a whole number of pitch periods of at least minLength samples.
std::int16_t melpeGain(const std::int16_t* x, std::int16_t p, std::int16_t minLength, std::int16_t maxLength)
{
    const std::int32_t a = p >> 1; // Q6
    if (a <= 0)
        return 0;
    std::int32_t d = a;
    // A pitch of 50 samples (6400) with minLength 120 adds up 3200, 6400, 9600 in Q6, a window of
    // 150 samples.
    while (d < 64 * minLength)
        d += a;
    int length = (d + 32) >> 6;
    if (length > maxLength)
        length >>= 1;
    // Keeps the window inside t and the logarithm of length defined.
    if (length <= 0 || length > 320)
        return 0;
    const std::int16_t n = static_cast<std::int16_t>(length);
    const std::int16_t* window = x - (length >> 1);
    std::int16_t t[320];
    melpeVecShift(t, window, 3, n);
    const std::int32_t e = melpeEnergy(t, n, 1);
    int g = 0;
    if (e != 0) {
        g = 3 - (melpeNormLong(e) >> 1);
        if (g < 0)
            g = 0;
    }
    melpeVecShift(t, window, static_cast<std::int16_t>(g), n);
    const std::int32_t energy = melpeEnergy(t, n, 0);
    std::int32_t l;
    // Each bit of shift divided the energy by 4; 1233 is log10(4) in Q11 and puts it back.
    if (g > 0)
        l = melpeLog10Long(energy, 0) + 1233 * g;
    else
        l = energy == 0 ? -4096 : melpeLog10Long(energy, 0);
    const std::int32_t m = 5 * (l - melpeLog10Long(length, 0));
    return static_cast<std::int16_t>(m < 0 ? 0 : 2 * (m / 8));
}

// Keeps the last three well-correlated pitches (0.8 or more) and returns the median of the
// history, the fallback for melpeFinalPitch.
std::int16_t melpePitchAverage(MelpeEncoderState* enc, std::int16_t p, std::int16_t corr)
{
    std::int16_t* h = enc->pitchAvgHist;
    if (corr < 13108) {
        // A weak frame pulls the history 5 % of the way towards 50 samples.
        for (int i = 0; i < 3; ++i)
            h[i] = w16(((static_cast<std::int32_t>(h[i]) * 31129) >> 15) + 320);
    } else {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = p;
    }
    // Holding h[2] between the other two yields the median: 5000, 9000 and 12000 give 9000.
    const std::int16_t lo = h[0] < h[1] ? h[0] : h[1];
    const std::int16_t hi = h[0] < h[1] ? h[1] : h[0];
    return h[2] < lo ? lo : h[2] > hi ? hi : h[2];
}

// Analyses the frame around speechBuf[origin + 250], on which all but the first gain window are
// centred; the spans reach up to origin + 410. The steps share enc->pitchWork and hand results on
// through enc and par, so their order is fixed.
void melpeAnalyseFrame(MelpeEncoderState* enc, std::int16_t origin, MelpeFrameParams* par, std::int16_t frameIndex,
                       std::int16_t rate, std::int16_t* lpc)
{
    const bool lowRate = rate != 2400;
    const std::int16_t* speech = enc->speechBuf + origin;
    std::int16_t* work = enc->pitchWork;

    melpeCopy(work, speech + 90, kSpan);
    lowPassSpan(work, enc->pitchLowPass);
    melpeScaleSignal(work);
    enc->coarsePitch = w16(melpeCoarsePitch(work + kCentre) * 128);

    std::int16_t subPitch = 0;
    melpeBandpassVoicing(enc, static_cast<std::int16_t>(origin + 250), par->bpvc, &subPitch);
    // Decided before the peakiness test can raise bpvc[0], so a frame voiced only by its peaks
    // keeps its jitter.
    par->jitter = par->bpvc[0] >= 8192 || rate == 600 ? 0 : 8192;

    std::int16_t r[17];
    // melpeSchur needs lags up to 10; at the low rates r goes on to melpeHalfFrames with 16.
    melpeAutocorrelation(speech + 150, r, static_cast<std::int16_t>(lowRate ? 16 : 10));
    melpeSchur(r, lpc);
    if (lowRate) {
        melpeBandwidthExpand(lpc, lpc, 32571);
        melpeLpcToLsf(lpc, par->lsf);
        melpeLsfOrder(par->lsf, 409);
    } else {
        melpeLpcToLsf(lpc, par->lsf);
    }

    // Replaces the low-passed speech in work, no longer needed, with the residual of the same 321
    // samples.
    melpeZeroFilter(enc->speechBuf + origin + 90, lpc, work, kSpan);
    const std::int16_t peakiness = melpePeakiness(work + 80);
    // A residual with sharp pulses marks bands as voiced even where their correlation is low: the
    // lowest above 1.34, the next two above 1.6.
    if (peakiness > 5488)
        par->bpvc[0] = 16384;
    if (peakiness > 6553)
        par->bpvc[1] = par->bpvc[2] = 16384;

    if (lowRate)
        melpeHalfFrames(enc, origin, frameIndex, rate, r);

    std::int16_t corr = 0;
    par->pitch =
        melpeFinalPitch(enc, static_cast<std::int16_t>(origin + 250), work + kCentre, subPitch, enc->pitchAvg, &corr);

    for (int i = 0; i < 2; ++i) {
        // The two gains are taken 90 samples apart. Voiced frames use a window fitted to the
        // pitch, the others a fixed one of 119 samples.
        const std::int16_t* centre = speech + 160 + 90 * i;
        par->gain[i] = par->bpvc[0] > 9830 ? melpeGain(centre, subPitch, 120, 320) : melpeGain(centre, 15257, 0, 320);
    }
    // Updated after melpeFinalPitch, which must see the average of earlier frames. At 30 dB (7680)
    // or below the correlation is passed as 0, so quiet frames never enter the history.
    enc->pitchAvg = melpePitchAverage(enc, par->pitch, par->gain[1] > 7680 ? corr : 0);

    // At 2400 bit/s the voicing quantiser sets the flag.
    if (lowRate)
        par->uvFlag = par->bpvc[0] <= 9830 ? 1 : 0;
    // Last, since melpeBandpassVoicing needs the previous and the current coarse pitch side by
    // side.
    enc->prevCoarsePitch = enc->coarsePitch;
}
