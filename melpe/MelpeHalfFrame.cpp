/*
 * Finds pitch candidates for each 90-sample half frame at 1200 and 600 bit/s and classes it as
 * voiced, unvoiced or silent. The search filters the new samples, flattens their spectrum with a
 * two-tap predictor and picks correlation peaks over lags 20 to 147. The classifier then weighs
 * the best peak against energy, zero crossings, peakiness and band balance. The search must run
 * first because it supplies that peak, and half frames must come in time order because the filters
 * keep 130 samples of history and each decision looks at the preceding record.
 */
#include "melpe/MelpeHalfFrame.hpp"

#include "melpe/MelpeAnalysisFilters.hpp"

namespace {

// 220 is kMaxLag + kWindow: at lag 147 the second window ends exactly on the last sample of the
// span.
constexpr int kSpan = 220; // samples around a half frame that the searches look at
constexpr int kNew = 90; // new samples per half frame
constexpr int kKept = kSpan - kNew;
constexpr int kMinLag = 20;
constexpr int kMaxLag = 147;
constexpr int kWindow = 73; // candidate search window

inline std::int16_t w16(std::int64_t v)
{
    // Wraps modulo 2^16 instead of saturating: 40000 becomes -25536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// Autocorrelations of a low-band (about 300-1800 Hz) and a high-band (about 2300-4000 Hz) filter,
// so that their inner products with the frame's autocorrelation are the frame's energy in the bands.
const std::int16_t kLowBand[17] = {6764, 4336, -274, -2536, -1491, 24,  -228, -1370, -1502,
                                   -480, 383,  390,  57,    -18,   104, 132,  51};
const std::int16_t kHighBand[17] = {7783, -5211, 439, 1707, -483, -978, 564, 630, -861,
                                    214,  205,   -86, -82,  43,   26,   -18, 2};

std::int64_t dot(const std::int16_t* a, const std::int16_t* b, int n)
{
    // A single product can reach 2^30, so a sum over a span needs 64 bits.
    std::int64_t s = 0;
    for (int i = 0; i < n; ++i)
        s += static_cast<std::int64_t>(a[i]) * b[i];
    return s;
}

// Brings a positive 64-bit value into [2^30, 2^31) and returns the left shift applied (negative
// when it had to be halved).
int normalise(std::int64_t& v)
{
    int shift = 0;
    while (v > 0x7fffffffLL) {
        v >>= 1;
        --shift;
    }
    const int n = melpeNormLong(static_cast<std::int32_t>(v));
    v <<= n;
    return shift + n;
}

// c / sqrt(E1 E2) in Q15, with the energies doubled (2 sum x^2) and c the plain inner product, so
// that a normalised c stays below 2^30; a negative correlation counts as 0.
std::int16_t normalisedCorrelation(std::int64_t c, std::int64_t e1, std::int64_t e2)
{
    // Silence has zero energy, which no shift can bring up to 2^30, so 1 stands in for it.
    if (e1 <= 0)
        e1 = 1;
    if (e2 <= 0)
        e2 = 1;
    int g1 = normalise(e1);
    const int g2 = normalise(e2);
    // The square root halves the combined shift, so the sum must be even; halving e1 once makes it
    // so, and the division by 2 below is then exact.
    if ((g1 + g2) & 1) {
        e1 >>= 1;
        --g1;
    }
    const int half = (g1 + g2) / 2;
    const std::int64_t cs = half >= 0 ? c * (std::int64_t{1} << half) : c >> -half;
    if (cs < 0 || cs >= (std::int64_t{1} << 30))
        return 0;
    // Example: c = 1000 with both doubled energies 2000 gives shifts of 20, a = b = 32000 and den
    // = 32000; cs >> 15 is also 32000, so the ratio is 1.
    const std::int32_t a = static_cast<std::int32_t>(e1 >> 16);
    const std::int32_t b = static_cast<std::int32_t>(e2 >> 16);
    const std::int16_t den = melpeSqrt(static_cast<std::int16_t>((a * b) >> 15));
    return melpeDivide16(static_cast<std::int16_t>(cs >> 15), den);
}

std::int16_t windowCorrelation(const std::int16_t* x, int first, int second, int n)
{
    return normalisedCorrelation(dot(x + first, x + second, n), 2 * dot(x + first, x + first, n),
                                 2 * dot(x + second, x + second, n));
}

void pitchCandidates(const std::int16_t* w, int count, MelpePitchCandidates* cand, MelpeClassRecord* rec)
{
    std::int16_t x[kSpan];
    melpeRemoveMean(w, x, kSpan);

    // The two windows of lag T start at ceil((147 - T) / 2) and T samples later: towards shorter
    // lags they slide alternately, the first right at even lags, the second left at odd ones.
    std::int16_t corr[kMaxLag + 1] = {};
    for (int lag = kMaxLag; lag >= kMinLag; --lag) {
        // Keeps the pair of windows centred in the span: lag 147 starts at 0 and 147, lag 20 at 64
        // and 84.
        const int start = (kMaxLag - lag + 1) / 2;
        corr[lag] = windowCorrelation(x, start, start + lag, kWindow);
    }

    std::int16_t peak[kMaxLag + 1] = {};
    // The end lags have one neighbour each and are compared with that alone. Inner lags must beat
    // both neighbours strictly, so a flat top yields no peak.
    peak[kMinLag] = corr[kMinLag + 1] < corr[kMinLag] ? corr[kMinLag] : 0;
    peak[kMaxLag] = corr[kMaxLag - 1] < corr[kMaxLag] ? corr[kMaxLag] : 0;
    for (int lag = kMinLag + 1; lag < kMaxLag; ++lag)
        peak[lag] = corr[lag] > corr[lag - 1] && corr[lag] > corr[lag + 1] ? corr[lag] : 0;

    // Equal peaks go to the longer lag; once the peaks run out, picks fall on lag 147 with value 0
    // and a lag picked again keeps the value of its last pick.
    bool picked[kMaxLag + 1] = {};
    std::int16_t value[kMaxLag + 1] = {};
    for (int k = 0; k < count; ++k) {
        int best = kMaxLag;
        for (int lag = kMaxLag - 1; lag >= kMinLag; --lag)
            if (peak[lag] > peak[best])
                best = lag;
        picked[best] = true;
        value[best] = peak[best];
        // The first pick is the strongest peak. It is recorded before the multiple penalty below,
        // so the classifier sees the correlation unreduced.
        if (k == 0) {
            rec->bestLag = static_cast<std::int16_t>(best);
            rec->bestCorr = peak[best];
        }
        peak[best] = 0;
    }
    int m = 0;
    // Picks come out in ascending lag, not by strength; the multiple test below relies on the
    // earlier candidate having the shorter lag.
    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        if (!picked[lag])
            continue;
        cand->candPitch[m] = static_cast<std::int16_t>(lag);
        cand->candCorr[m] = value[lag];
        ++m;
    }
    // Fewer distinct lags than count leave slots over; lag 100 with correlation 0 fills them, so
    // every slot is defined.
    for (; m < count; ++m) {
        cand->candPitch[m] = 100;
        cand->candCorr[m] = 0;
    }
    melpeZero(cand->candCost, static_cast<std::int16_t>(count));

    // A candidate near a multiple of an earlier one loses a fifth of that one's correlation.
    for (int b = 0; b < count - 1; ++b) {
        for (int k = b + 1; k < count; ++k) {
            const int f = cand->candPitch[k];
            const int g = cand->candPitch[b];
            // Rounds f to the nearest multiple of g. With g = 50, f = 98 gives 100 and distance 2;
            // f = 60 first gives 100, then drops to 50, distance 10.
            int multiple = (f + g - 1) / g * g;
            if (2 * (multiple - f) > g)
                multiple -= g;
            const int distance = f > multiple ? f - multiple : multiple - f;
            // 2621 is 8% of f in Q15: 2 / 98 is about 2% and counts as a multiple, 10 / 60 is
            // about 17% and is skipped.
            if (melpeDivide16(w16(distance), w16(f)) >= 2621)
                continue;
            // candCorr[b] has already taken its own reductions from shorter lags, and one
            // candidate can be lowered several times, so the loop order affects the result.
            const int lowered = cand->candCorr[k] - ((cand->candCorr[b] * 6554) >> 15);
            cand->candCorr[k] = static_cast<std::int16_t>(lowered < 0 ? 0 : lowered);
        }
    }
}

void halfFrameSearch(std::int16_t* preFiltered, std::int16_t* whitened, const std::int16_t* in, int count,
                     MelpePitchCandidates* cand, MelpeClassRecord* rec)
{
    // Both buffers hold the last 220 samples across calls and advance by 90 here, so the search
    // must run exactly once per half frame.
    melpePreFilter(in, preFiltered);
    melpeWhiten(whitened, preFiltered);
    if (count == 8)
        melpePitchCandidates8(whitened, cand, rec);
    else
        melpePitchCandidates10(whitened, cand, rec);
}

// The classifier's 0-500 Hz low-pass: the three band-0 sections as one cascade whose eight memory
// words are the input pair of each section and the output pair of the last (a section's output
// pair is the next one's input pair).
void classifierLowPass(std::int16_t* x, int n, std::int16_t* m)
{
    for (int i = 0; i < n; ++i) {
        std::int16_t v = x[i];
        for (int s = 0; s < 3; ++s) {
            std::int16_t* in = m + 2 * s;
            std::int16_t* out = m + 2 * s + 2;
            const std::int16_t y = melpeIirSample(kMelpeBandFilters[0][s], v, in[1], in[0], out[1], out[0]);
            in[0] = in[1];
            in[1] = v;
            // Only the last section stores its output pair; the others leave it to the next
            // section, which shifts the same two words as its input.
            if (s == 2) {
                out[0] = out[1];
                out[1] = y;
            }
            v = y;
        }
        x[i] = v;
    }
}

std::int16_t bandLog(const std::int16_t* table, const std::int16_t* r)
{
    std::int32_t v = 0;
    for (int k = 1; k <= 16; ++k)
        v += (static_cast<std::int32_t>(table[k]) * r[k]) >> 15;
    // An autocorrelation is symmetric, so lags 1 to 16 count twice and lag 0 once. Results under
    // 16384 give 0, which also covers a negative sum.
    v = 2 * v + ((static_cast<std::int32_t>(table[0]) * r[0]) >> 15);
    return v >= 16384 ? melpeLog10(melpeSat16(v >> 4), 10) : 0;
}

std::int16_t decide(const MelpeEncoderState* enc, const MelpeClassRecord* rec, const MelpeClassRecord* prev,
                    std::int16_t k, std::int16_t band)
{
    const std::int16_t e = rec->energy;
    const std::int16_t z = rec->zeroCrossings;
    const std::int16_t p = rec->peakiness;
    const std::int16_t c4 = rec->bestCorr;
    // Rises since the preceding half frame; a sharp one marks an onset and can make the frame
    // voiced before its correlation has built up.
    const std::int16_t dz = w16(z - prev->zeroCrossings);
    const std::int16_t de = w16(e - prev->energy);
    auto level = [enc](std::int16_t w) { return melpeMix(enc->peakEnergy, enc->floorEnergy, w); };
    constexpr std::int16_t kVoiced = 0, kUnvoiced = 1, kSilence = 3;

    // Energy is log10 in units of 2048, so 6144 is a summed energy of 1000. Anything quieter is
    // silence whatever the other features say.
    if (e < 6144)
        return kSilence;
    // The level threshold follows the running peak and floor energies. This quiet branch decides
    // completely, so the tests after it see only louder half frames.
    if (e < level(21299)) {
        if (z > 19661 && (c4 < 13107 || k < 16384))
            return kUnvoiced;
        if (k > 22938 || (k > 13107 && c4 > 22938) || dz > 9830 || de > 4096 || p > 3277)
            return kVoiced;
        if (z > 18022)
            return kUnvoiced;
        return band >= 2048 || z <= 13107 ? kSilence : kUnvoiced;
    }
    if (dz > 6554 || de > 4096 || p > 3277)
        return kVoiced;
    // From here on, the more zero crossings there are, the more correlation a voiced decision
    // needs: k must pass 16384, 18022, 19661 and 21299 in turn, unless another test succeeds.
    if (z < 6554)
        return k > 16384 || (k > 9830 && c4 > 19661) || e > level(9830) ? kVoiced : kSilence;
    if (z < 16384) {
        if (k > 18022 || (k > 9830 && c4 > 21299))
            return kVoiced;
        if (e < level(19661) && band > 4096)
            return kSilence;
        return p > 2867 ? kVoiced : kUnvoiced;
    }
    if (z < 22938)
        return (k > 19661 && c4 > 9830) || (k > 13107 && c4 > 22938) || p > 3072 ? kVoiced : kUnvoiced;
    return (k > 21299 && c4 > 9830) || (k > 14746 && c4 > 22938) || p > 4096 ? kVoiced : kUnvoiced;
}

} // namespace

void melpeHalfFrames(MelpeEncoderState* enc, std::int16_t origin, std::int16_t frameIndex, std::int16_t rate,
                     const std::int16_t* r)
{
    const int frames = rate == 1200 ? 3 : rate == 600 ? 4 : 0;
    // Other rates have a frame count of 0, so they return here without touching the state.
    if (frameIndex < 0 || frameIndex >= frames)
        return;
    for (int h = 0; h < 2; ++h) {
        // Frame 0 fills slots 3 and 4, frame 1 slots 5 and 6. Slot 2 must already hold the
        // preceding half frame's record, as slot 3 is compared with it.
        const int slot = 2 * frameIndex + 3 + h;
        const std::int16_t* in = enc->speechBuf + origin + 360 + kNew * h;
        // Starts 65 samples before the newest 90, so the classified half frame has 65 samples of
        // context on either side in the 220-sample span.
        const std::int16_t* half = enc->speechBuf + origin + 295 + kNew * h;
        if (rate == 1200) {
            melpeHalfFrameSearch1200(enc, in, &enc->candidates1200[slot], &enc->classes1200[slot]);
            melpeClassifyHalfFrame(enc, half, &enc->classes1200[slot], &enc->classes1200[slot - 1], r);
        } else {
            melpeHalfFrameSearch600(enc, in, &enc->candidates600[slot], &enc->classes600[slot]);
            melpeClassifyHalfFrame(enc, half, &enc->classes600[slot], &enc->classes600[slot - 1], r);
        }
    }
}

void melpeHalfFrameSearch1200(MelpeEncoderState* enc, const std::int16_t* in, MelpePitchCandidates* cand,
                              MelpeClassRecord* rec)
{
    halfFrameSearch(enc->preFiltered1200, enc->whitened1200, in, 8, cand, rec);
}

void melpeHalfFrameSearch600(MelpeEncoderState* enc, const std::int16_t* in, MelpePitchCandidates* cand,
                             MelpeClassRecord* rec)
{
    halfFrameSearch(enc->preFiltered600, enc->whitened600, in, 10, cand, rec);
}

void melpePreFilter(const std::int16_t* x, std::int16_t* y)
{
    // The 130 kept outputs also serve as the recursion's memory, so y[n - 1] to y[n - 4] continue
    // from the last call without separate state.
    melpeCopy(y, y + kNew, kKept);
    for (int n = kKept; n < kSpan; ++n) {
        const std::int64_t s = 4096LL * x[n - kKept] + 20113LL * y[n - 1] - 20113LL * y[n - 2] + 9437LL * y[n - 3]
                               - 1720LL * y[n - 4] + 16384;
        y[n] = melpeSat16(s >> 15);
    }
}

void melpeWhiten(std::int16_t* w, const std::int16_t* y)
{
    // Only the newest 90 samples are whitened with this call's coefficients; older ones keep those
    // of their own call. y must already have been advanced by melpePreFilter.
    melpeCopy(w, w + kNew, kKept);
    std::int64_t r0 = dot(y, y, kSpan);
    std::int64_t r1 = dot(y, y + 1, kSpan - 1);
    std::int64_t r2 = dot(y, y + 2, kSpan - 2);
    int halvings = 0;
    while (r0 > 0x7fffffffLL) {
        r0 >>= 1;
        ++halvings;
    }
    const int g = melpeNormLong(static_cast<std::int32_t>(r0));
    auto toWord = [halvings, g](std::int64_t v) {
        return melpeSat16((((v >> halvings) * (std::int64_t{1} << g)) + 32768) >> 16);
    };
    const std::int16_t c0 = toWord(r0);
    const std::int16_t c1 = toWord(r1);
    const std::int16_t c2 = toWord(r2);
    std::int32_t b1 = 0;
    std::int32_t b2 = 0;
    // With c0 at 0 both coefficients stay 0, and the loop below copies y through unchanged.
    if (c0 != 0) {
        const std::int16_t k1 = melpeDivide16(c1, c0);
        const std::int32_t fit = (static_cast<std::int32_t>(c1) * k1) >> 15;
        const std::int32_t e = c0 - fit;
        const std::int32_t d = c2 - fit;
        const std::int32_t ad = d < 0 ? -d : d;
        if (ad > e) {
            b2 = -4096;
        } else {
            // Dropping 3 bits turns the Q15 quotient into Q12, the scale of the 4096 that weights
            // y[n] below.
            const std::int32_t q = melpeDivide16(static_cast<std::int16_t>(ad), static_cast<std::int16_t>(e)) >> 3;
            b2 = d < 0 ? -q : q;
        }
        // The y[n-1] coefficient is k1 b2, not k1 (1 - b2): the encoder has always whitened so.
        b1 = (b2 * k1) >> 15;
    }
    for (int n = kKept; n < kSpan; ++n) {
        const std::int64_t s =
            4096LL * y[n] - static_cast<std::int64_t>(b2) * y[n - 2] - static_cast<std::int64_t>(b1) * y[n - 1] + 2048;
        w[n] = melpeSat16(s >> 12);
    }
}

void melpePitchCandidates8(const std::int16_t* w, MelpePitchCandidates* cand, MelpeClassRecord* rec)
{
    pitchCandidates(w, 8, cand, rec);
}

void melpePitchCandidates10(const std::int16_t* w, MelpePitchCandidates* cand, MelpeClassRecord* rec)
{
    pitchCandidates(w, 10, cand, rec);
}

void melpeClassifyHalfFrame(MelpeEncoderState* enc, const std::int16_t* p, MelpeClassRecord* rec,
                            const MelpeClassRecord* prev, const std::int16_t* r)
{
    // The low-passed span around the half frame: the very first call filters all of it from the
    // speech buffer, later calls only the 90 newest samples behind the kept history.
    std::int16_t span[kSpan];
    // There is no filtered history on the first call, so the 65 samples before p must be readable.
    // Later calls reuse filtered samples, since filtering them again would disturb the filter
    // memory.
    if (enc->classifierFirst != 0) {
        enc->classifierFirst = 0;
        melpeCopy(span, p - 65, kSpan);
        classifierLowPass(span, kSpan, enc->classifierMemory);
    } else {
        melpeCopy(span, enc->classifierHistory, kKept);
        melpeCopy(span + kKept, p + 65, kNew);
        classifierLowPass(span + kKept, kNew, enc->classifierMemory);
    }
    melpeCopy(enc->classifierHistory, span + kNew, kKept);

    const std::int32_t maxAbs = melpeMaxAbs(p, kNew);
    const std::int32_t sumAbs = melpeSumAbs(p, kNew);
    std::int32_t e = 0;
    int a = 0;
    if (maxAbs == 0) {
        rec->energy = -20480;
    } else {
        std::int16_t t[kNew];
        // 4884 is the largest peak for which 90 squares still fit in 31 bits (90 * 4884^2 =
        // 2146811040). Above it, the samples lose 3 bits and the energy 6, which a records.
        if (maxAbs > 4884) {
            melpeVecShift(t, p, 3, kNew);
            a = 6;
        } else {
            melpeCopy(t, p, kNew);
        }
        e = melpeEnergy(t, kNew, 0);
        while (e > 32767) {
            e >>= 2;
            a += 2;
        }
        // 617 is 2048 * log10(2), so each bit counted in a is added back. The value -20480, or -10
        // decades, stands for no energy.
        rec->energy = e == 0 ? -20480 : w16((melpeLog10(static_cast<std::int16_t>(e), 0) >> 1) + 617 * a);
    }

    // The mean is removed so that a constant offset cannot hide sign changes; the energy above is
    // taken from the samples as they are.
    std::int16_t centred[kNew];
    melpeRemoveMean(p, centred, kNew);
    int crossings = 0;
    for (int i = 0; i + 1 < kNew; ++i)
        crossings += (centred[i] >= 0) != (centred[i + 1] >= 0);
    // Crossings per sample in Q15: 45 sign changes in 90 samples give 16384.
    rec->zeroCrossings = melpeDivide16(static_cast<std::int16_t>(crossings), kNew);

    if (sumAbs == 0) {
        rec->peakiness = 2048;
    } else {
        // The shift by 7 undoes the Q15 scale of the root, leaving sqrt(e). a is always even, so a
        // / 2 scales the magnitude sum to match exactly.
        const std::int16_t q = static_cast<std::int16_t>(melpeSqrt(static_cast<std::int16_t>(e >> 1)) >> 7);
        const std::int16_t s = melpeSat16(sumAbs >> (a / 2));
        // Peakiness is RMS over mean magnitude. 19429 / 32768 is sqrt(90) / 16, which makes 2048
        // equal 1.0, the value of a constant magnitude and the one assigned to silence.
        rec->peakiness = static_cast<std::int16_t>((static_cast<std::int32_t>(melpeDivide16(q, s)) * 19429) >> 15);
    }

    // Positive when the low band holds more energy than the high band; both half frames of a frame
    // share r.
    const std::int16_t band = w16(bandLog(kLowBand, r) - bandLog(kHighBand, r));
    const std::int16_t k = melpeLocalCorrelation(span, rec->bestLag);

    // Keeps the floor at least 1.5 decades (15 dB) under the peak, so the levels used by decide
    // keep some spread. It has to happen before that call.
    if (enc->floorEnergy > enc->peakEnergy - 3072)
        enc->floorEnergy = w16(enc->peakEnergy - 3072);
    rec->classCode = decide(enc, rec, prev, k, band);
}

std::int16_t melpeLocalCorrelation(const std::int16_t* x, std::int16_t lag)
{
    // Searches 5 lags either side of the candidate, clipped to 20..147: lag 60 covers 55 to 65,
    // lag 147 only 142 to 147.
    const int top = lag + 5 > kMaxLag ? kMaxLag : lag + 5 < kMinLag ? kMinLag : lag + 5;
    const int bottom = lag - 5 > kMinLag ? lag - 5 : kMinLag;
    // The longest lag fixes the window length for all of them: top 65 gives 155 samples, and the
    // sliding start keeps the second window inside the span.
    const int n = kSpan - top;
    // Towards shorter lags the windows slide as in the candidate search: the first right at even
    // lags, the second left at odd ones.
    int start = 0;
    std::int16_t best = windowCorrelation(x, 0, top, n);
    for (int t = top - 1; t >= bottom; --t) {
        if ((t & 1) == 0)
            ++start;
        const std::int16_t c = windowCorrelation(x, start, start + t, n);
        if (c > best)
            best = c;
    }
    return best;
}

void melpeRemoveMean(const std::int16_t* src, std::int16_t* dst, std::int16_t n)
{
    if (n <= 0)
        return;
    // Scales the reciprocal of n to keep its precision. For n = 220, s is 7, so 128 / 220 is a Q15
    // fraction and the sum loses 8 bits.
    const int s = melpeNormShort(n);
    std::int32_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += src[i];
    const std::int64_t scaled =
        (static_cast<std::int64_t>(melpeDivide16(static_cast<std::int16_t>(1 << (14 - s)), n)) * (sum >> (15 - s)))
        >> 15;
    // The factor 2 completes the scaling, so the mean is always even: 220 samples of 100 sum to
    // 22000, which becomes 85, then 49, then a mean of 98.
    const std::int64_t mean = scaled * 2;
    for (int i = 0; i < n; ++i)
        dst[i] = melpeSat16(src[i] - mean);
}
