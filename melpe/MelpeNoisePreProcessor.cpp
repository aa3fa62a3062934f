/*
 * Suppresses background noise in 180-sample blocks by scaling each of 129 spectral bins with a
 * gain derived from its signal-to-noise ratio. melpeNoisePreProcess slides a 256-sample window
 * over the input, passes it to melpeNppFrame and overlap-adds the result. Inside a frame the order
 * is fixed: power spectrum, smoothing, bias, minTrack, then gains and resynthesis, because each
 * step reads what the one before it stored. The history lives in the encoder's MelpeNppState, so
 * blocks must arrive in sequence. melpeNppInitialSpectrum seeds the noise estimate before the
 * first frame.
 */
#include "melpe/MelpeNoisePreProcessor.hpp"

#include "melpe/MelpeStages.hpp"

namespace {

using Scaled = MelpeScaled;
constexpr int kBins = MelpeNppState::kBins;
// The transform length is the overlap plus the new block, 76 + 180 = 256; kWindow has ramps of 76
// samples, so it must change along with these.
constexpr int kFrame = 256;
constexpr int kOverlap = 76;
constexpr int kNew = 180;

// Powers and spectra as (m / 32768) 2^e with |m| in [16384, 32767], or m = 0 for zero: products,
// sums and quotients of them are exact integer operations, so the pre-processor is bit-exact.
Scaled make(std::int64_t v, int exp2)
{
    // Zero has no normal form, and the doubling loop below would not end on it.
    if (v == 0)
        return {0, 0};
    // Moves the magnitude into [16384, 32767] while k counts the shifts; dropped bits truncate
    // toward zero. For v = 1 and exp2 = 0 it doubles 14 times, so k = -14 and e = 1, which reads
    // (16384 / 32768) 2^1 = 1.
    const bool negative = v < 0;
    std::uint64_t a = negative ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
    int k = 0;
    while (a >= 32768) {
        a >>= 1;
        ++k;
    }
    while (a < 16384) {
        a <<= 1;
        --k;
    }
    int e = k + exp2 + 15;
    // Too large an exponent is held at 16000 with its mantissa kept, too small a one turns the
    // value into zero, so e fits 16 bits.
    if (e > 16000)
        e = 16000;
    if (e < -16000)
        return {0, 0};
    const std::int16_t m = static_cast<std::int16_t>(a);
    return {static_cast<std::int16_t>(negative ? -m : m), static_cast<std::int16_t>(e)};
}

Scaled q15(std::int32_t v)
{
    return make(v, -15);
}
Scaled mul(Scaled a, Scaled b)
{
    // Each mantissa carries a factor of 2^-15, hence the -30.
    return make(static_cast<std::int64_t>(a.m) * b.m, a.e + b.e - 30);
}

Scaled add(Scaled a, Scaled b)
{
    if (a.m == 0)
        return b;
    if (b.m == 0)
        return a;
    // The operand with the smaller exponent is shifted down to the larger one. Twenty guard bits
    // keep its low bits until make normalises again, and the 35 is those 20 plus the 15 of the
    // mantissa. Beyond 40 places it no longer counts.
    const int hi = a.e > b.e ? a.e : b.e;
    auto aligned = [hi](Scaled s) -> std::int64_t {
        const int d = hi - s.e;
        return d > 40 ? 0 : (static_cast<std::int64_t>(s.m) * (1 << 20)) >> d;
    };
    return make(aligned(a) + aligned(b), hi - 35);
}

Scaled neg(Scaled a)
{
    return make(-static_cast<std::int64_t>(a.m), a.e - 15);
}
Scaled sub(Scaled a, Scaled b)
{
    return add(a, neg(b));
}

// a / b; a zero divisor gives the largest value.
Scaled div(Scaled a, Scaled b)
{
    // Tested before the divisor, so 0 / 0 gives zero and not the largest value.
    if (a.m == 0)
        return {0, 0};
    if (b.m == 0)
        return {32767, 16000};
    // The mantissa ratio lies between 0.5 and 2, so 30 extra bits leave a quotient of at least 29
    // bits for make to cut down.
    return make((static_cast<std::int64_t>(a.m) * (std::int64_t{1} << 30)) / b.m, a.e - b.e - 30);
}

Scaled shiftExp(Scaled a, int d)
{
    return a.m == 0 ? a : make(a.m, a.e + d - 15);
}

Scaled root(Scaled a)
{
    if (a.m <= 0)
        return {0, 0};
    // a = m 2^(e - 15); make the power of two even before halving it.
    int x = a.e - 15 - 30;
    // For the value 2, m = 16384 and e = 2 give x = -43, which is odd; t becomes 2^45 and x = -44,
    // so the result is 2^22.5 2^-22 = 1.414.
    std::uint64_t t = static_cast<std::uint64_t>(a.m) << 30;
    if (x & 1) {
        t <<= 1;
        --x;
    }
    return make(static_cast<std::int64_t>(melpeSqrt64(t)), x / 2);
}

// Takes the sign of the difference, so equal values are not less and minOf and maxOf return their
// first argument on a tie.
bool less(Scaled a, Scaled b)
{
    return sub(a, b).m < 0;
}
Scaled minOf(Scaled a, Scaled b)
{
    return less(b, a) ? b : a;
}
Scaled maxOf(Scaled a, Scaled b)
{
    return less(a, b) ? b : a;
}

// The value in Q15, saturated to [-32768, 32767].
std::int16_t toQ15(Scaled a)
{
    if (a.m == 0)
        return 0;
    // A normal mantissa is at least one half, so e >= 1 means a magnitude of 1 or more. Exactly 1
    // therefore comes out as 32767.
    if (a.e >= 1)
        return a.m > 0 ? 32767 : -32768;
    return static_cast<std::int16_t>(a.m >> (-a.e > 15 ? 15 : -a.e));
}

// The value in Q(frac) as a 64-bit integer (for values below 2^40).
std::int64_t toFixed(Scaled a, int frac)
{
    const int s = a.e - 15 + frac;
    // Capping the shift at 40 keeps the product below 2^55 in magnitude and the shift count valid.
    if (s >= 0)
        return static_cast<std::int64_t>(a.m) * (std::int64_t{1} << (s > 40 ? 40 : s));
    return -s > 40 ? 0 : static_cast<std::int64_t>(a.m) >> -s;
}

// log10 in Q12 of a positive value.
std::int32_t log10Q12(Scaled a)
{
    if (a.m <= 0)
        return -32767 * 8;
    // 1233 is log10(2) in Q12, so the exponent is simply added. For a = 1, m = 16384 and e = 1:
    // the mantissa gives about -1233 and the sum is about 0.
    return melpeLog10(a.m, 15) + 1233 * static_cast<std::int32_t>(a.e);
}

// 10^(y / 4096) for any y (Q12).
Scaled pow10Q12(std::int32_t y)
{
    // 10^y = 2^(y / log10 2): the integer power of two apart, the rest through melpePow10.
    const std::int32_t two = 1233;
    std::int32_t n = y / two;
    std::int32_t r = y - n * two;
    // Division truncates toward zero, so a negative y needs this step to bring r into [0, 1232],
    // where the power lies in [1, 2) and fits Q14. For y = -1, n = 0 and r = -1 become n = -1 and
    // r = 1232.
    if (r < 0) {
        r += two;
        --n;
    }
    return make(melpePow10(static_cast<std::int16_t>(r), 14), n - 14);
}

// Mean over the 128 bin intervals: half weight at both ends.
Scaled bandTotal(const Scaled* x)
{
    Scaled t = add(shiftExp(x[0], -1), shiftExp(x[kBins - 1], -1));
    for (int k = 1; k < kBins - 1; ++k)
        t = add(t, x[k]);
    return shiftExp(t, -7);
}

// Applied before the forward transform and again after the inverse. The ramps are sine and cosine,
// so the squares of overlapping samples add up to one: kWindow[0] = 677 meets kWindow[180] =
// 32761, and 677^2 + 32761^2 is about 32768^2. Changing one ramp alone would make the level ripple
// at block joins.
const std::int16_t kWindow[kFrame] = {
    677,   1354,  2030,  2706,  3380,  4053,  4724,  5393,  6060,  6724,  7386,  8044,  8699,  9350,  9997,  10640,
    11278, 11911, 12540, 13163, 13780, 14392, 14997, 15596, 16188, 16773, 17352, 17922, 18486, 19041, 19588, 20127,
    20657, 21178, 21690, 22193, 22687, 23170, 23644, 24108, 24562, 25005, 25437, 25859, 26269, 26668, 27056, 27432,
    27797, 28149, 28490, 28819, 29135, 29438, 29730, 30008, 30274, 30526, 30766, 30993, 31206, 31406, 31592, 31765,
    31925, 32071, 32203, 32321, 32426, 32516, 32593, 32656, 32705, 32740, 32761, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32761, 32740, 32705, 32656, 32593, 32516, 32426, 32321, 32203, 32071, 31925, 31765,
    31592, 31406, 31206, 30993, 30766, 30526, 30274, 30008, 29730, 29438, 29135, 28819, 28490, 28149, 27797, 27432,
    27056, 26668, 26269, 25859, 25437, 25005, 24562, 24108, 23644, 23170, 22687, 22193, 21690, 21178, 20657, 20127,
    19588, 19041, 18486, 17922, 17352, 16773, 16188, 15596, 14997, 14392, 13780, 13163, 12540, 11911, 11278, 10640,
    9997,  9350,  8699,  8044,  7386,  6724,  6060,  5393,  4724,  4053,  3380,  2706,  2030,  1354,  677,   0,
};

// Indexed by lag. The weights fall smoothly to almost nothing at lag 31, so dropping the lags from
// 32 on leaves no step in the autocorrelation.
const std::int16_t kParzen[32] = {
    32767, 32582, 32048, 31202, 30080, 28718, 27152, 25418, 23552, 21590, 19568, 17522, 15488, 13502, 11600, 9818,
    8192,  6750,  5488,  4394,  3456,  2662,  2000,  1458,  1024,  686,   432,   250,   128,   54,    16,    2,
};

// Windows x[256] into the transform buffer (real parts), scaled up to full range; returns that
// shift.
int windowed(MelpeNppState* npp, const std::int16_t* x)
{
    std::int16_t t[kFrame];
    for (int n = 0; n < kFrame; ++n)
        t[n] = static_cast<std::int16_t>((static_cast<std::int32_t>(x[n]) * kWindow[n]) >> 15);
    // The shift enters the callers' exponents even when the frame is silent, so a peak of 0 is
    // treated as 1.
    std::int32_t peak = melpeMaxAbs(t, kFrame);
    if (peak == 0)
        peak = 1;
    const int s = melpeNormShort(melpeSat16(peak));
    for (int n = 0; n < kFrame; ++n) {
        npp->fft[2 * n] = melpeSat16(static_cast<std::int32_t>(t[n]) * (1 << s));
        npp->fft[2 * n + 1] = 0;
    }
    return s;
}

std::int64_t binPower(const std::int16_t* f, int k)
{
    const std::int64_t re = f[2 * k];
    const std::int64_t im = f[2 * k + 1];
    return re * re + im * im;
}

// Limits a Q15 value.
std::int16_t clampQ15(std::int32_t v, std::int32_t lo, std::int32_t hi)
{
    return static_cast<std::int16_t>(v < lo ? lo : v > hi ? hi : v);
}

// Updates smoothedPower with a one-pole filter per bin whose alpha depends on the distance from
// the noise floor. sigma2 is still the previous frame's, since minTrack runs later; its square is
// left in sigma4 for bias.
void smoothing(MelpeNppState* npp, const Scaled* power, Scaled yTot)
{
    // Correction of the smoothing parameter from the ratio of the smoothed to the current power.
    const Scaled r = div(bandTotal(npp->smoothedPower), yTot);
    // With r the power ratio, a = 1 / (1 + (r - 1)^2), floored at 0.7, and alphaC moves 30 percent
    // of the way to it. For r = 1, aq = 32767 and an alphaC of 29491 becomes 30473.
    const Scaled d = sub(r, q15(32768));
    const Scaled a = div(q15(32768), add(q15(32768), mul(d, d)));
    const std::int32_t aq = toQ15(a) < 22938 ? 22938 : toQ15(a);
    npp->alphaC = static_cast<std::int16_t>((22938 * npp->alphaC + 9830 * aq) >> 15);

    // alphaMin = SNR^-0.3125, SNR limited to [32, 16384], the result to [0.05, 0.3].
    Scaled snr = npp->snr;
    if (less(snr, make(32, 0)))
        snr = make(32, 0);
    if (less(make(16384, 0), snr))
        snr = make(16384, 0);
    // At the two SNR limits the power is about 0.339 and 0.048, so the clamp on the result still
    // takes effect.
    const Scaled amin = pow10Q12(-(log10Q12(snr) * 5) / 16);
    const std::int32_t alphaMin = clampQ15(toQ15(amin), 1638, 9830);

    for (int k = 0; k < kBins; ++k) {
        const Scaled s2 = mul(npp->sigma2[k], npp->sigma2[k]);
        const Scaled diff = sub(npp->smoothedPower[k], npp->sigma2[k]);
        // Equals 1 / (1 + (P / sigma2 - 1)^2): 1 when the smoothed power sits on the noise floor,
        // 1/5 at three times the floor. Far from the floor alpha thus shrinks and the filter
        // follows the input quickly, down to alphaMin. A zero sigma2 gives ratio 0 and so
        // alphaMin.
        const Scaled ratio = div(s2, add(s2, mul(diff, diff)));
        const std::int32_t alpha = (((30802 * npp->alphaC) >> 15) * static_cast<std::int32_t>(toQ15(ratio))) >> 15;
        npp->alpha[k] = static_cast<std::int16_t>(alpha < alphaMin ? alphaMin : alpha);
        npp->sigma4[k] = s2;
        npp->smoothedPower[k] =
            add(mul(q15(npp->alpha[k]), npp->smoothedPower[k]), mul(q15(32767 - npp->alpha[k]), power[k]));
    }
}

// Bias compensation of the minimum; returns QinvMean (Q15). xd and xv receive the two biased powers.
std::int16_t bias(MelpeNppState* npp, Scaled* xd, Scaled* xv)
{
    std::int16_t qinv[kBins];
    std::int64_t total = 0;
    for (int k = 0; k < kBins; ++k) {
        // The moments use alpha squared as their own smoothing factor, capped at 0.8 so that they
        // keep adapting.
        const std::int32_t a2 = (static_cast<std::int32_t>(npp->alpha[k]) * npp->alpha[k]) >> 15;
        const std::int16_t beta = static_cast<std::int16_t>(a2 > 26214 ? 26214 : a2);
        const Scaled p = npp->smoothedPower[k];
        npp->pBar[k] = add(mul(q15(beta), npp->pBar[k]), mul(q15(32767 - beta), p));
        npp->p2Bar[k] = add(mul(q15(beta), npp->p2Bar[k]), mul(q15(32767 - beta), mul(p, p)));
        // Variance from the running first and second moments; rounding can push it to zero or
        // below, which counts as no variance. Divided by twice the squared noise floor and capped
        // at 0.5, it measures how much the smoothed power fluctuates.
        const Scaled var = sub(npp->p2Bar[k], mul(npp->pBar[k], npp->pBar[k]));
        const Scaled qi = var.m <= 0 ? Scaled{0, 0} : div(var, shiftExp(npp->sigma4[k], 1));
        qinv[k] = clampQ15(toQ15(qi), 0, 16384);
        // Half weight at both ends, matching bandTotal, so dividing by 128 gives a mean.
        total += (k == 0 || k == kBins - 1) ? qinv[k] / 2 : qinv[k];
    }
    std::int32_t mean = static_cast<std::int32_t>(total / 128);
    if (mean < 0)
        mean = 0;
    // Bc = 1 + 1.5 sqrt(QinvMean) in Q13.
    const std::int32_t bc = 8192 + ((3 * static_cast<std::int32_t>(melpeSqrt(static_cast<std::int16_t>(mean)))) >> 3);
    const Scaled bcs = make(bc, -13);
    for (int k = 0; k < kBins; ++k) {
        const std::int64_t q = qinv[k];
        // 1 + 16.134 q (0.7114 + 0.5964 q + 0.5 q^2) and 1 + 4.5515 q (0.7269 + 0.4263 q + 0.25 q^2), Q15.
        const std::int64_t polyD = 23311 + ((19543 * q) >> 15) + ((((16384 * q) >> 15) * q) >> 15);
        const std::int64_t polyV = 23819 + ((13969 * q) >> 15) + ((((8192 * q) >> 15) * q) >> 15);
        // A minimum of a fluctuating power lies below its mean, and these factors make up for
        // that. Both are 1 at q = 0; at the cap q = 0.5 they reach about 10.15 for xd and 3.28 for
        // xv.
        const std::int64_t fd = 32768 + ((((528679 * q) >> 15) * polyD) >> 15);
        const std::int64_t fv = 32768 + ((((149144 * q) >> 15) * polyV) >> 15);
        const Scaled pb = mul(npp->smoothedPower[k], bcs);
        xd[k] = mul(pb, make(fd, -15));
        xv[k] = mul(pb, make(fv, -15));
    }
    return static_cast<std::int16_t>(mean);
}

// Tracks the minimum over eight sub-windows of nine calls. Count 1 opens a sub-window, counts 2 to
// 8 lower its minimum and refresh sigma2 and noise, and count 0 closes it and stores it in the
// ring. On counts 0 and 1 the noise estimate stays as it was.
void minTrack(MelpeNppState* npp, const Scaled* xd, const Scaled* xv, std::int16_t qinvMean)
{
    const int c = npp->subCount;
    if (c == 0) {
        std::int32_t slope;
        // The high-variance test comes first, so even during the first 49 frames strong
        // fluctuation gets the tight limit of 1.32 instead of 8.8.
        if (qinvMean >= 5899)
            slope = 2703;
        else if (qinvMean < 983 || npp->nppFrames < 50)
            slope = 18022;
        else if (qinvMean < 1638)
            slope = 9011;
        else if (qinvMean < 1966)
            slope = 4506;
        else
            slope = 2703;
        const Scaled limit = make(slope, -11);
        for (int k = 0; k < kBins; ++k) {
            // A new minimum on the closing frame may belong to a power still falling, so it clears
            // kMod and does not count as a local minimum.
            if (less(xd[k], npp->actmin[k])) {
                npp->actmin[k] = xd[k];
                npp->actminSub[k] = xv[k];
                npp->kMod[k] = 0;
            }
            npp->minHistory[npp->subIndex][k] = npp->actmin[k];
            Scaled m = npp->minHistory[0][k];
            for (int h = 1; h < 8; ++h)
                m = minOf(m, npp->minHistory[h][k]);
            npp->pMin[k] = m;
            // A local minimum slightly above the overall one replaces the whole ring, so the floor
            // can rise without waiting for old entries to be overwritten. With qinvMean = 1000
            // after start-up the limit is 4.4: for m = 100, 300 is taken and 450 is not.
            if (npp->kMod[k] != 0 && less(m, npp->actminSub[k]) && less(npp->actminSub[k], mul(limit, m))) {
                npp->pMin[k] = npp->actminSub[k];
                for (int h = 0; h < 8; ++h)
                    npp->minHistory[h][k] = npp->actminSub[k];
            }
            npp->kMod[k] = 0;
        }
        npp->subIndex = static_cast<std::int16_t>((npp->subIndex + 1) % 8);
    } else if (c == 1) {
        for (int k = 0; k < kBins; ++k) {
            npp->actmin[k] = xd[k];
            npp->actminSub[k] = xv[k];
        }
    } else {
        for (int k = 0; k < kBins; ++k) {
            if (less(xd[k], npp->actmin[k])) {
                npp->actmin[k] = xd[k];
                npp->actminSub[k] = xv[k];
                npp->kMod[k] = 1;
            }
            // Lets the floor drop at once instead of when the sub-window closes.
            npp->pMin[k] = minOf(npp->pMin[k], npp->actminSub[k]);
            npp->sigma2[k] = npp->pMin[k];
            // noise is sqrt(2) times sigma2, the ratio melpeNppInitialSpectrum also sets up; the
            // thresholds on gamma rely on it.
            npp->noise[k] = mul(npp->sigma2[k], make(46340, -15));
        }
    }
    npp->subCount = static_cast<std::int16_t>((c + 1) % 9);
}

// e^-v as 2^(-1.4427 v).
Scaled expNeg(Scaled v)
{
    // For v = 1, fixed = 47274, so n = 1 and frac = 14506; y = 687 gives about 1.471, and times
    // 2^-2 that is 0.368.
    const Scaled t = mul(v, make(47274, -15)); // 1.4427 v
    const std::int64_t fixed = toFixed(t, 15);
    const std::int64_t n = fixed >> 15;
    const std::int32_t frac = static_cast<std::int32_t>(fixed - (n << 15));
    // 2^-(n + f) = 2^-(n + 1) 2^(1 - f), 2^(1 - f) in [1, 2) through 10^((1 - f) log10 2).
    const std::int32_t y = static_cast<std::int32_t>(((32768 - frac) * 1233LL) >> 15);
    return make(melpePow10(static_cast<std::int16_t>(y), 14), static_cast<int>(-(n + 1) - 14));
}

} // namespace

// The returned count leaves out the factor 1/256 of the inverse, so callers subtract 8 from their
// exponent.
std::int16_t melpeFft256Dir(std::int16_t* x, std::int16_t dir)
{
    const std::int16_t shift = melpeFft256(x);
    if (dir < 0) {
        // Bin k and bin 256 - k swap places: the forward transform read backwards is 256 times the
        // inverse.
        for (int k = 1; k < 128; ++k) {
            const int j = kFrame - k;
            const std::int16_t re = x[2 * k];
            const std::int16_t im = x[2 * k + 1];
            x[2 * k] = x[2 * j];
            x[2 * k + 1] = x[2 * j + 1];
            x[2 * j] = re;
            x[2 * j + 1] = im;
        }
    }
    return shift;
}

void melpeNppInitialSpectrum(MelpeEncoderState* enc, const std::int16_t* frame)
{
    MelpeNppState* npp = &enc->npp;
    std::int16_t* f = npp->fft;
    const int s0 = windowed(npp, frame);
    const int c0 = melpeFft256Dir(f, 1);

    // The periodogram, brought to 16 bits, back to an autocorrelation.
    std::int64_t power[kBins];
    std::int64_t peak = 0;
    for (int k = 0; k < kBins; ++k) {
        power[k] = binPower(f, k);
        if (power[k] > peak)
            peak = power[k];
    }
    int sh = 0;
    while ((peak >> sh) > 32767)
        ++sh;
    // The power spectrum is real and symmetric, so bins above 128 repeat their mirror images and
    // the inverse is an autocorrelation.
    for (int k = 0; k < kFrame; ++k) {
        f[2 * k] = static_cast<std::int16_t>(power[k < kBins ? k : kFrame - k] >> sh);
        f[2 * k + 1] = 0;
    }
    const int c1 = melpeFft256Dir(f, -1);

    // Parzen lag window over 32 lags (and their mirror images); the lags between are dropped.
    for (int n = 0; n < kFrame; ++n) {
        const int lag = n < 128 ? n : kFrame - n;
        const std::int32_t t = lag < 32 ? kParzen[lag] : 0;
        f[2 * n] = static_cast<std::int16_t>((f[2 * n] * t) >> 15);
        f[2 * n + 1] = static_cast<std::int16_t>((f[2 * n + 1] * t) >> 15);
    }
    const int c2 = melpeFft256Dir(f, 1);
    // Collects the scalings: c2 and c1 from the last two transforms, sh from the reduction to 16
    // bits, and twice c0 - s0 because the first spectrum was squared. One -8 belongs to the
    // inverse, the other divides the periodogram by 256.
    const int exp2 = c2 + c1 - 8 + sh + 2 * (c0 - s0) - 8;

    for (int k = 0; k < kBins; ++k) {
        const Scaled s = make(f[2 * k] < 0 ? 0 : f[2 * k], exp2);
        npp->noise[k] = mul(s, q15(46336));
        const Scaled p = mul(npp->noise[k], q15(23170));
        npp->smoothedPower[k] = npp->sigma2[k] = npp->actmin[k] = npp->actminSub[k] = p;
        for (int h = 0; h < 8; ++h)
            npp->minHistory[h][k] = p;
        // The moments start at about 1.2247 p and 2 p^2, so the initial variance is 2 p^2 - 1.5
        // p^2 = 0.5 p^2 and not zero.
        npp->pBar[k] = shiftExp(mul(p, q15(20066)), 1);
        npp->p2Bar[k] = shiftExp(mul(p, p), 1);
    }
    npp->nTot = bandTotal(npp->noise);
    npp->snr = npp->prevSnr = div(make(14648 * 128, 0), npp->nTot);
    npp->alphaC = 29491;
}

void melpeNppFrame(MelpeEncoderState* enc, const std::int16_t* frame, std::int16_t* out)
{
    MelpeNppState* npp = &enc->npp;
    std::int16_t* f = npp->fft;
    if (npp->nppFrames == 0) {
        for (int k = 0; k < kBins; ++k) {
            npp->alsa[k] = npp->gain[k] = 3932;
            npp->xi[k] = q15(3932);
            npp->amplitude[k] = {0, 0};
            npp->q[k] = 32735;
        }
        npp->es = {0, 0};
    }
    // Stops at 50. The value 1 selects the first-frame path below, and minTrack treats counts
    // under 50 as start-up.
    if (npp->nppFrames < 50)
        ++npp->nppFrames;

    const int s = windowed(npp, frame);
    const int c = melpeFft256Dir(f, 1);
    Scaled power[kBins];
    Scaled magnitude[kBins];
    for (int k = 0; k < kBins; ++k) {
        const std::int64_t pw = binPower(f, k);
        // c - s undoes the transform and input scalings, doubled for power. The floor of 1 keeps
        // yTot above zero, as smoothing divides by it.
        power[k] = make(pw < 1 ? 1 : pw, 2 * (c - s) - 8);
        magnitude[k] = root(power[k]);
    }
    const Scaled yTot = bandTotal(power);

    smoothing(npp, power, yTot);
    Scaled xd[kBins];
    Scaled xv[kBins];
    const std::int16_t qinvMean = bias(npp, xd, xv);
    minTrack(npp, xd, xv, qinvMean);

    Scaled gamma[kBins];
    Scaled gammaMax{0, 0};
    Scaled gammaSum{0, 0};
    for (int k = 0; k < kBins; ++k) {
        gamma[k] = div(power[k], npp->noise[k]);
        gammaMax = maxOf(gammaMax, gamma[k]);
        gammaSum = add(gammaSum, k == 0 || k == kBins - 1 ? shiftExp(gamma[k], -1) : gamma[k]);
    }
    const Scaled sumLimit = make(23170, -7); // 181.0
    // A frame is noise when no bin stands out (below 35.4), the sum stays under 181, which is a
    // mean gamma of 1.414, and the total power is at most 2.83 times nTot. nTot still dates from
    // the end of the previous frame.
    const bool noiseOnly =
        less(gammaMax, make(18102, -9)) && less(gammaSum, sumLimit) && !less(mul(npp->nTot, make(23170, -13)), yTot);

    // There is no earlier amplitude to build on yet, so the gains stay at 0.12 and the magnitudes
    // merely seed the next frame.
    if (npp->nppFrames == 1) {
        for (int k = 0; k < kBins; ++k)
            npp->amplitude[k] = mul(magnitude[k], q15(7864));
    } else {
        const Scaled threshold = q15(23170);
        for (int k = 0; k < kBins; ++k) {
            // The prior SNR takes 0.93 of the previous frame's cleaned power, so amplitude must
            // not be overwritten before this loop, plus 0.07 of the current excess. The threshold
            // of 0.7071 corresponds to a power equal to sigma2.
            const Scaled a2 = mul(npp->amplitude[k], npp->amplitude[k]);
            Scaled xi = mul(q15(30474), div(a2, npp->noise[k]));
            if (less(threshold, gamma[k]))
                xi = add(xi, mul(q15(2294), sub(gamma[k], threshold)));
            npp->xi[k] = xi;
        }

        std::int32_t t = 3932;
        if (!noiseOnly) {
            // 0.12 e^-5 (SNR + 0.5)^0.65, at most 0.25.
            const std::int64_t l = log10Q12(add(npp->snr, q15(16384)));
            // The exponent 0.65 is 2662 in Q12 and 8894 is 5 log10(e). The cap on y also keeps the
            // product below within 64 bits.
            std::int64_t y = ((l * 2662) >> 12) - 8894;
            if (y > 40000)
                y = 40000; // far beyond the limit of 0.25 already
            const std::int64_t v =
                (static_cast<std::int64_t>(3932) * toFixed(pow10Q12(static_cast<std::int32_t>(y)), 15)) >> 15;
            t = v > 8192 ? 8192 : static_cast<std::int32_t>(v);
        }
        npp->xiMin = static_cast<std::int16_t>((29491 * npp->xiMin + 3277 * t) >> 15);
        for (int k = 0; k < kBins; ++k)
            npp->xi[k] = maxOf(npp->xi[k], q15(npp->xiMin));

        for (int k = 0; k < kBins; ++k)
            npp->q[k] = 32735;
        if (!noiseOnly) {
            if (less(sumLimit, gammaSum)) {
                // Long-term signal power, with weights 0.977 and 0.023. Below a ratio of 1 the
                // subtraction would give a negative SNR, so the previous one is kept.
                npp->es = add(mul(make(64046, -16), npp->es), mul(make(1490, -16), yTot));
                const Scaled ratio = div(npp->es, npp->nTot);
                npp->snr = less(ratio, q15(32768)) ? npp->prevSnr : sub(ratio, q15(32768));
                npp->prevSnr = npp->snr;
            }
            const Scaled absent = q15(19273);
            for (int k = 0; k < kBins; ++k) {
                // Absence prior with weights adding up to 32768: from 16384 it goes to 17469 when
                // gamma is below 0.588 and to 15298 otherwise. Noise-only frames leave it alone
                // and use q = 0.999.
                std::int32_t prior = (30597 * npp->qPrior[k]) >> 15;
                if (less(gamma[k], absent))
                    prior += 2171;
                npp->qPrior[k] = static_cast<std::int16_t>(prior);
                npp->q[k] = clampQ15(prior, 33, 32735);
            }
        }

        const Scaled vLow = make(1, -52);
        const Scaled vHigh = make(200, 0);
        for (int k = 0; k < kBins; ++k) {
            const Scaled presentPart = q15(32767 - npp->q[k]); // 1 - q
            // Dividing the prior SNR by 1 - q and forming SNR / (1 + SNR) reduces to this
            // quotient. q is at most 32735, so presentPart is never zero.
            const Scaled g = div(npp->xi[k], add(npp->xi[k], presentPart));
            Scaled v = mul(g, gamma[k]);
            v = maxOf(v, vLow);
            v = minOf(v, vHigh);
            // The exponential integral E1(v), Q12.
            const std::int32_t lv = log10Q12(v);
            std::int64_t e1;
            // Three fitted pieces: -2.31 log10 v - 0.6 below 0.1, -1.544 log10 v + 0.166 up to 1,
            // then 10^(-0.52 v - 0.26). The last two meet at v = 1 with 0.166.
            if (less(v, make(3277, -15))) {
                e1 = ((-9462LL * lv) >> 12) - 2458;
            } else if (!less(make(1, 0), v)) {
                e1 = ((-6324LL * lv) >> 12) + 680;
            } else if (less(v, vHigh)) {
                const std::int64_t y = ((-2130LL * toFixed(v, 12)) >> 12) - 1065;
                // Below -20000 the result is under one Q12 step, and the test must come before the
                // cast because y can leave the 16-bit range.
                e1 = y < -20000 ? 0 : melpePow10(static_cast<std::int16_t>(y), 12);
            } else {
                e1 = 0;
            }
            // g e^(E1 / 2), at most 32767.
            const std::int64_t y = log10Q12(g) + ((e1 * 889) >> 12);
            const std::int64_t alsa = y > 0 ? 32767 : toFixed(pow10Q12(static_cast<std::int32_t>(y)), 15);
            npp->alsa[k] = static_cast<std::int16_t>(alsa > 32767 ? 32767 : alsa);

            const Scaled absent2 = mul(presentPart, presentPart);
            // Speech presence probability, 1 / (1 + q (xi + 1 - q) e^-v / (1 - q)^2), multiplied
            // out by (1 - q)^2. Its floor of 0.12 limits how far a bin is pushed below its alsa
            // value.
            const Scaled rest = mul(mul(q15(npp->q[k]), add(npp->xi[k], presentPart)), expNeg(v));
            std::int32_t p = toQ15(div(absent2, add(absent2, rest)));
            if (p < 3932)
                p = 3932;
            npp->gain[k] = static_cast<std::int16_t>((p * npp->alsa[k]) >> 15);
            npp->amplitude[k] = mul(q15(npp->gain[k]), magnitude[k]);
        }
    }

    // Resynthesis: the gains on the 129 bins, the conjugate half mirrored, back to time.
    std::int32_t product[2 * kBins];
    std::int32_t peak = 0;
    for (int k = 0; k < kBins; ++k) {
        for (int i = 0; i < 2; ++i) {
            const std::int32_t v = static_cast<std::int32_t>(f[2 * k + i]) * npp->gain[k];
            product[2 * k + i] = v;
            const std::int32_t a = v < 0 ? -v : v;
            if (a > peak)
                peak = a;
        }
    }
    int r = 0;
    // One common shift for all bins, so their proportions are kept; it is accounted for in back.
    while ((peak >> r) > 32767)
        ++r;
    for (int k = 0; k < kBins; ++k) {
        f[2 * k] = static_cast<std::int16_t>(product[2 * k] >> r);
        f[2 * k + 1] = static_cast<std::int16_t>(product[2 * k + 1] >> r);
    }
    for (int k = kBins; k < kFrame; ++k) {
        f[2 * k] = f[2 * (kFrame - k)];
        // Flooring a negative product can yield -32768, whose negation does not fit 16 bits.
        f[2 * k + 1] = static_cast<std::int16_t>(-f[2 * (kFrame - k) + 1] == 32768 ? 32767 : -f[2 * (kFrame - k) + 1]);
    }
    const int c2 = melpeFft256Dir(f, -1);
    // out = x 2^(8 + u + s - c - c2) with u = 15 - r the gain product's scale.
    const int back = c + c2 - 8 - (15 - r) - s;
    for (int n = 0; n < kFrame; ++n) {
        std::int64_t v = f[2 * n];
        v = back >= 0 ? v * (std::int64_t{1} << (back > 40 ? 40 : back)) : v >> (-back > 40 ? 40 : -back);
        // Bounds v so that the window product stays within 64 bits before the final saturation.
        if (v > (1LL << 40))
            v = 1LL << 40;
        if (v < -(1LL << 40))
            v = -(1LL << 40);
        out[n] = melpeSat16((v * kWindow[n]) >> 15);
    }
    // Taken after minTrack's update, for the noise-only test and the SNR of the next frame.
    npp->nTot = bandTotal(npp->noise);
}

// Consumes and produces 180 samples per call, with the output 76 samples behind the input. in is
// read completely before out is written, so they may be the same buffer.
void melpeNoisePreProcess(MelpeEncoderState* enc, const std::int16_t* in, std::int16_t* out, std::int16_t rate)
{
    MelpeNppState* npp = &enc->npp;
    if (npp->nppFirst != 0) {
        // The first noise estimate: at 1200 bit/s from the first 256 samples of the superframe,
        // otherwise from 76 zeros and the first block.
        std::int16_t first[kFrame] = {};
        // At this rate the first call needs 256 readable samples in in, not just 180.
        if (rate == 1200)
            melpeCopy(first, in, kFrame);
        else
            melpeCopy(first + kOverlap, in, kNew);
        melpeNppInitialSpectrum(enc, first);
        melpeZero(npp->analysis, kFrame);
        melpeZero(npp->overlap, kOverlap);
        for (int k = 0; k < kBins; ++k)
            npp->qPrior[k] = 16384;
        npp->xiMin = 3932;
        npp->subCount = 0;
        npp->subIndex = 0;
        npp->nppFirst = 0;
    }
    // The last 76 samples of the old window become the start of the new one.
    melpeCopy(npp->analysis, npp->analysis + kNew, kOverlap);
    melpeCopy(npp->analysis + kOverlap, in, kNew);
    std::int16_t o[kFrame];
    melpeNppFrame(enc, npp->analysis, o);
    // The faded-in start is added to the faded-out tail of the previous frame; samples 180 to 255
    // then wait in overlap for the next call.
    melpeVecAddSat(o, npp->overlap, kOverlap);
    melpeCopy(npp->overlap, o + kNew, kOverlap);
    melpeCopy(out, o, kNew);
}
