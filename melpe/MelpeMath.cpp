/*
 * Supplies the 16-bit fixed-point arithmetic of the coder: block operations, division, logarithms,
 * roots, LSF and predictor conversions, filters and a 256-point complex FFT. Results wrap through
 * w16 and w32 unless a routine limits them itself. melpeDivide16 carries the scaled divisions,
 * melpeNormLong the normalisations, and the logarithm and power routines combine into a second
 * square root. No routine keeps state of its own: a random seed, a biquad state or the samples
 * stored just before a block belong to the caller and must persist between calls.
 */
#include "melpe/MelpeMath.hpp"

namespace {

// Two's complement wrap to 16 and 32 bits, the default wherever a routine does not saturate.
inline std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
inline std::int32_t w32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// The table starts at the logarithm of 1, so valid i begins at 1. Both callers normalise i to
// 1..255 and also read i + 1, so entries for 1..256 are used.
inline std::int32_t logT(int i)
{
    return kMelpeLogTable[i - 1];
}

} // namespace

std::int16_t melpeSat16(std::int64_t v)
{
    return static_cast<std::int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Copies upwards, so an overlapping move is correct only when dst lies below src, as in shifting a
// history buffer down.
void melpeCopy(std::int16_t* dst, const std::int16_t* src, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = src[i];
}

std::int16_t melpeZero(std::int16_t* x, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        x[i] = 0;
    return 0;
}

std::int16_t melpeFill(std::int16_t* x, std::int16_t v, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        x[i] = v;
    return v;
}

void melpeVecAddSat(std::int16_t* x, const std::int16_t* y, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        x[i] = melpeSat16(static_cast<std::int32_t>(x[i]) + y[i]);
}

// Positive s shifts right, negative s shifts left with saturation: s = -2 turns 10000 into 40000,
// stored as 32767. Right shifts stop at 15, which already leaves just 0 or -1.
void melpeVecShift(std::int16_t* dst, const std::int16_t* src, std::int16_t s, std::int16_t n)
{
    for (int i = 0; i < n; ++i) {
        if (s >= 0) {
            dst[i] = static_cast<std::int16_t>(src[i] >> (s > 15 ? 15 : s));
        } else if (-s >= 16) {
            // Any non-zero word leaves the 16-bit range.
            dst[i] = static_cast<std::int16_t>(src[i] > 0 ? 32767 : src[i] < 0 ? -32768 : 0);
        } else {
            dst[i] = melpeSat16(static_cast<std::int64_t>(src[i]) * (1 << -s));
        }
    }
}

void melpeVecMult(const std::int16_t* x, const std::int16_t* y, std::int16_t* out, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        out[i] = w16((static_cast<std::int32_t>(x[i]) * y[i]) >> 15);
}

// A weight of 16384 leaves a value unchanged, so weights up to 32767 can nearly double it; a
// result beyond 16 bits wraps.
void melpeFsmagWeight(const std::int16_t* src, const std::int16_t* w, std::int16_t* dst)
{
    for (int i = 0; i < 10; ++i)
        dst[i] = w16((static_cast<std::int32_t>(src[i]) * w[i]) >> 14);
}

void melpeVecScale(std::int16_t* x, std::int16_t g, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        x[i] = w16((static_cast<std::int32_t>(x[i]) * g) >> 15);
}

// A gain of 8192 is unity, so g can amplify almost fourfold.
void melpeVecScaleQ13(std::int16_t* x, std::int16_t g, std::int16_t n)
{
    for (int i = 0; i < n; ++i) {
        const std::int32_t p = static_cast<std::int32_t>(g) * x[i];
        // The limits are tested before the shift: 2^28 >> 13 is 32768, the first value that no
        // longer fits.
        x[i] = p >= (1 << 28) ? 32767 : p < -(1 << 28) ? -32768 : static_cast<std::int16_t>(p >> 13);
    }
}

void melpeHalve(std::int16_t* x, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<std::int16_t>(x[i] >> 1);
}

void melpeQuarter(std::int16_t* x, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<std::int16_t>(x[i] >> 2);
}

std::int32_t melpeEnergy(const std::int16_t* x, std::int16_t n, std::int16_t s)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(x[i]) * x[i]);
    // The unsigned sum read as signed turns negative from 2^31 on, so this one test limits both
    // that range and sums above 0x3fffffff.
    std::int32_t e = static_cast<std::int32_t>(sum);
    if (e > 0x3fffffff || e < 0)
        e = 0x3fffffff;
    // The limit leaves room for one doubling, 0x3fffffff << 1 = 0x7ffffffe; a larger s can push a
    // big energy past 31 bits, where it wraps.
    if (s >= 0)
        return w32(static_cast<std::int64_t>(static_cast<std::uint32_t>(e) << (s & 31)));
    return e >> (-s > 31 ? 31 : -s);
}

// The result is 32 bits wide so that -32768 counts as 32768. scaleBlock compares this value with
// its limits.
std::int32_t melpeMaxAbs(const std::int16_t* x, std::int16_t n)
{
    std::int32_t m = 0;
    for (int i = 0; i < n; ++i) {
        const std::int32_t a = x[i] < 0 ? -static_cast<std::int32_t>(x[i]) : x[i];
        if (a > m)
            m = a;
    }
    return m;
}

// Here -32768 counts as 32767, unlike in melpeMaxAbs.
std::int32_t melpeSumAbs(const std::int16_t* x, std::int16_t n)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += static_cast<std::uint32_t>(x[i] == -32768 ? 32767 : x[i] < 0 ? -x[i] : x[i]);
    return static_cast<std::int32_t>(sum);
}

// Weights b by w and a by 32767 - w, for w in 0..32767. Each product is truncated on its own, so
// even w = 0 changes a: 1000 * 32767 >> 15 is 999.
std::int16_t melpeMix(std::int16_t a, std::int16_t b, std::int16_t w)
{
    return w16(((static_cast<std::int32_t>(a) * (32767 - w)) >> 15) + ((static_cast<std::int32_t>(b) * w) >> 15));
}

void melpeVecMix(const std::int16_t* x, const std::int16_t* y, std::int16_t* out, std::int16_t w, std::int16_t n)
{
    // The two end weights copy the vector, since melpeMix would lose a unit there.
    if (w == 0) {
        melpeCopy(out, x, n);
    } else if (w == 32767) {
        melpeCopy(out, y, n);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = melpeMix(x[i], y[i], w);
    }
}

// Maps x from x0..x1 onto y0..y1 and holds the end values outside. It needs y0 <= y1, because
// melpeDivide16 returns 0 for a negative numerator.
std::int16_t melpeLinearMap(std::int16_t x, std::int16_t x0, std::int16_t x1, std::int16_t y0, std::int16_t y1)
{
    if (x <= x0)
        return y0;
    if (x >= x1)
        return y1;
    // Dropping 15 bits here cancels the factor 32768 that melpeDivide16 adds. With x = 150 in
    // 100..200 and outputs 0..16384, p = 819200, p >> 15 = 25, and 25 / 100 gives 8192, half way.
    const std::int32_t p = static_cast<std::int32_t>(w16(x - x0)) * w16(y1 - y0);
    return w16(y0 + melpeDivide16(w16(p >> 15), w16(x1 - x0)));
}

void melpeDequantLinear(std::int16_t index, std::int16_t* out, std::int16_t min, std::int16_t max, std::int16_t d,
                        std::int16_t s)
{
    // The quotient carries a factor 32768, and d must exceed max - min or the step is 0. With min
    // 100, max 1100, d 4000 and s 5 the step is 8192, so index 3 gives (24576 + 3200) >> 5 = 868.
    const std::int16_t step = melpeDivide16(w16(max - min), d);
    const std::int64_t v = static_cast<std::int64_t>(index) * step + static_cast<std::int64_t>(min) * (1LL << s);
    *out = w16(w32(v) >> s);
}

std::int16_t melpeBandwidthExpand(const std::int16_t* a, std::int16_t* out, std::int16_t g)
{
    // Coefficient k is scaled by g to the power k + 1, so the first already gets g. With g = 16384
    // the factors run 16384, 8192, 4096 and so on.
    std::int32_t power = g;
    for (int k = 0; k < 10; ++k) {
        out[k] = w16((static_cast<std::int32_t>(a[k]) * power) >> 15);
        power = (static_cast<std::int32_t>(g) * power) >> 15;
    }
    return 0;
}

// Finds the root rounded down, one result bit per pass, by subtraction alone. For v = 10, bit 4
// leaves v = 6 and r = 4; bit 1 then takes 5 and leaves r = 3.
std::uint64_t melpeSqrt64(std::uint64_t v)
{
    std::uint64_t r = 0;
    for (std::uint64_t bit = std::uint64_t{1} << 62; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// Returns num / den scaled by 32768 and rounded down, for 0 <= num <= den. Anything else gives 0,
// including a zero den under a positive num. Equal operands give 32767, the largest word, and this
// holds for 0 / 0 too.
std::int16_t melpeDivide16(std::int16_t num, std::int16_t den)
{
    if (num < 0 || den < 0 || num > den)
        return 0;
    if (num == den)
        return 32767;
    std::int32_t rem = num;
    std::int32_t q = 0;
    // Long division, one quotient bit per step. rem stays below den after each step, so its
    // doubling never needs more than one subtraction. 1 / 3 ends at 10922.
    for (int step = 0; step < 15; ++step) {
        rem <<= 1;
        q <<= 1;
        if (rem >= den) {
            rem -= den;
            q |= 1;
        }
    }
    return static_cast<std::int16_t>(q);
}

// Signed quotient of num >> s and den, scaled by 32768. The shifted numerator must not exceed den
// in magnitude, as melpeDivide16 cannot express a ratio above one.
std::int16_t melpeDivide32(std::int32_t num, std::int32_t den, std::int16_t s)
{
    const bool negative = (num < 0) != (den < 0);
    std::int64_t d = den < 0 ? -static_cast<std::int64_t>(den) : den;
    const std::int64_t shifted = num >> (s < 0 ? 0 : s > 31 ? 31 : s);
    std::int64_t m = shifted < 0 ? -shifted : shifted;
    // Halving both sides keeps the ratio while den shrinks to 15 bits. For -100000 / 400000, four
    // halvings leave 6250 / 25000, which gives 8192 and, with the sign, -8192.
    while (d > 32767) {
        d >>= 1;
        m >>= 1;
    }
    const std::int16_t q = melpeDivide16(w16(m), static_cast<std::int16_t>(d));
    return negative ? w16(-static_cast<std::int32_t>(q)) : q;
}

// Counts the left shifts that bring the leading bit next to the sign, so v shifted by the result
// cannot overflow. v = 1 gives 30; zero gives 0, so callers cannot tell it from a normalised
// value.
std::int16_t melpeNormLong(std::int32_t v)
{
    if (v == 0)
        return 0;
    std::uint32_t u = static_cast<std::uint32_t>(v < 0 ? ~v : v);
    if (u == 0)
        return 31; // v = -1
    std::int16_t k = 0;
    while (u < 0x40000000u) {
        u <<= 1;
        ++k;
    }
    return k;
}

std::int16_t melpeNormShort(std::int16_t v)
{
    if (v == 0)
        return 0;
    std::int32_t u = v < 0 ? ~v : v;
    if (u == 0)
        return 15; // v = -1
    std::int16_t k = 0;
    while (u < 0x4000) {
        u <<= 1;
        ++k;
    }
    return k;
}

// Logarithm of x / 2^q with 12 fraction bits. Zero and negative input return -32767, about -8, as
// a floor.
std::int16_t melpeLog10(std::int16_t x, std::int16_t q)
{
    // A negative argument would index the table below its start; it is no logarithm either.
    if (x <= 0)
        return -32767;
    std::int32_t c = x;
    std::int32_t k = 7 - q;
    // Brings the table index to at least 1, with k keeping the value equal to c / 128 * 2^k. For x
    // = 512 and q = 0, i = 4, f = 0 and k = 7.
    while ((c >> 7) == 0) {
        c <<= 1;
        --k;
    }
    const int i = c >> 7;
    const std::int32_t f = c & 127;
    std::int16_t r = w16(logT(i) >> 1);
    r = w16(r + (((logT(i + 1) - logT(i)) * f) >> 8));
    // 2466 / 2 = 1233 is log10(2) times 4096, so k = 7 adds 8631, the logarithm of 128.
    return w16(r + ((k * 2466) >> 1));
}

// Works as melpeLog10 does, but the result has 11 fraction bits, one fewer, so the two cannot be
// mixed without a shift.
std::int16_t melpeLog10Long(std::int32_t x, std::int16_t q)
{
    if (x <= 0)
        return -32767;
    std::int32_t k = 23 - q;
    while ((x >> 23) == 0) {
        x <<= 1;
        --k;
    }
    const int i = x >> 23;
    const std::int64_t f = x & 0x7fffff;
    std::int16_t r = w16(logT(i) >> 2);
    r = w16(r + (((logT(i + 1) - logT(i)) * f) >> 25));
    return w16(r + ((k * 2466) >> 2));
}

// Raises 10 to y, with 12 fraction bits in y and q in the result. Exponents from 5 up return 32767
// and those below -4 return 0.
std::int16_t melpePow10(std::int16_t y, std::int16_t q)
{
    // The shift rounds down, so the fraction below is never negative: y = -2048, or -0.5, splits
    // into n = -1 and i = 128, half of the 256 table steps. Index i + 1 can reach 256.
    const int n = y >> 12;
    if (n < -4)
        return 0;
    if (n > 4)
        return 32767;
    const int i = (y >> 4) & 255;
    const std::int32_t f = (y & 15) << 11;
    const std::int32_t m = kMelpePowTable[i] + (((kMelpePowTable[i + 1] - kMelpePowTable[i]) * f) >> 15);
    const std::int64_t v =
        static_cast<std::int64_t>(w32(static_cast<std::int64_t>(m) * kMelpeDecadeMantissa[n + 4] * 2));
    int shift = 12 - q;
    if (n >= 0) {
        const std::int64_t r = shift >= 0 ? v >> (shift > 62 ? 62 : shift) : v << (-shift > 30 ? 30 : -shift);
        return r > 32767 ? 32767 : static_cast<std::int16_t>(r);
    }
    // Negative decades carry an extra exponent of their own, which is added to the shift.
    shift += kMelpeDecadeExponent[n + 4];
    const std::int64_t r = shift >= 0 ? v >> (shift > 62 ? 62 : shift) : v << (-shift > 30 ? 30 : -shift);
    return w16(r);
}

// Square root for non-negative x, where 32768 stands for one in both input and result.
std::int16_t melpeSqrt(std::int16_t x)
{
    if (x == 0)
        return 0;
    std::int32_t L = w32(static_cast<std::int64_t>(x) * 65536);
    const int k = melpeNormLong(L);
    // After normalising and halving, L lies between one half and one on a scale of 2^30, so y /
    // 32768 = z runs from -0.25 to just below 0, where the series converges quickly.
    L = w32(static_cast<std::int64_t>(L) << k) >> 1;
    const std::int32_t y = (L - (1 << 30)) >> 16;
    const std::int32_t y2 = (y * y) >> 15;
    const std::int32_t t = w32(-2LL * y * y);
    const std::int32_t y4 = w32(static_cast<std::int64_t>((t >> 15) & ~1) * (t >> 16)) >> 16;
    const std::int32_t y5 = w32(static_cast<std::int64_t>(y4) * y) >> 15;
    // Evaluates sqrt(1 + 2z) = 1 + z - z^2/2 + z^3/2 - 5z^4/8 + 7z^5/8 on a scale of 2^31. The
    // constants follow from it: 40960 / 65536 = 5/8 and 57344 / 65536 = 7/8.
    std::int32_t s = w32(static_cast<std::int64_t>(L) + 0x40008000LL + (t >> 1) + static_cast<std::int64_t>(y2) * y
                         - 40960LL * y4 + 57344LL * y5);
    // An odd normalising shift leaves a factor sqrt(1/2), and 46340 / 65536 is 0.7071. For x =
    // 8192, k = 1 and the series gives about 0.707, so the result is near 16384, the root of a
    // quarter.
    if (k & 1)
        s = w32(static_cast<std::int64_t>(s >> 16) * 46340 + 0x8000);
    return w16((s >> (k >> 1)) >> 16);
}

std::int16_t melpeSqrtLog(std::int16_t x, std::int16_t q)
{
    if (x == 0)
        return 0;
    // Halving the logarithm takes the root, and passing the same q both ways keeps the scale of x.
    return melpePow10(static_cast<std::int16_t>(melpeLog10(x, q) >> 1), q);
}

// The argument 32767 stands for pi. The sign is dropped and the second quarter folded onto the
// first: x = 24575 gives b = 8192 and i = 64, and the table value is negated.
std::int16_t melpeCos(std::int16_t x)
{
    // -32768 has no positive twin in 16 bits (and would index before the table); it is read as -32767.
    const std::int32_t a = x == -32768 ? 32767 : x < 0 ? -x : x;
    const std::int32_t b = a <= 16384 ? a : 32767 - a;
    const int i = b >> 7;
    // Only a = 16384, the exact quarter, gets here; interpolating would read one entry further
    // than the other indices need.
    if (i == 128)
        return 0;
    const std::int32_t r = kMelpeCosTable[i] + (((kMelpeCosTable[i + 1] - kMelpeCosTable[i]) * (b - 128 * i)) >> 7);
    return w16(a > 16384 ? -r : r);
}

std::int16_t melpeRandom(std::int32_t* seed)
{
    // 16807 s mod (2^31 - 1) is exact in 64 bits, as Schrage's method makes it in 32.
    const std::int64_t next = (static_cast<std::int64_t>(*seed) * 16807) % 2147483647LL;
    *seed = static_cast<std::int32_t>(next);
    return static_cast<std::int16_t>(*seed >> 16);
}

// Writes n / 2 + 1 indices in 0..n - 1, not n of them: n = 10 fills six words. Repeats are
// possible.
void melpeRandomIndices(std::int32_t* seed, std::int16_t* out, std::int16_t n)
{
    if (n <= 0)
        return;
    for (int k = 0; k <= n / 2; ++k)
        out[k] = w16((static_cast<std::int32_t>(melpeRandom(seed)) * n) >> 15);
}

namespace {

void sortAscending(std::int16_t* x, int n)
{
    for (int i = 1; i < n; ++i) {
        const std::int16_t v = x[i];
        int j = i - 1;
        while (j >= 0 && x[j] > v) {
            x[j + 1] = x[j];
            --j;
        }
        x[j + 1] = v;
    }
}

// One polynomial of the LSF-to-LPC expansion from five cosines.
void lsfPolynomial(const std::int16_t* c, std::int32_t* p)
{
    // Multiplies five factors 1 - 2c z^-1 + z^-2, with one scaled to about 2^25. Such a product is
    // symmetric, so coefficients 0..5 describe all of it.
    p[0] = 0x1ffffff;
    p[1] = w32(-static_cast<std::int64_t>(c[0]) * 2048);
    for (int j = 2; j <= 5; ++j) {
        const std::int64_t nc = -static_cast<std::int64_t>(c[j - 1]);
        // The product so far has degree 2j - 2, so by symmetry its coefficient j equals
        // coefficient j - 2.
        p[j] = p[j - 2];
        // Runs downwards so that p[k - 1] and p[k - 2] still hold the values from before this
        // factor.
        for (int k = j; k >= 2; --k) {
            const std::int32_t term = w32(((p[k - 1] >> 1) * nc) >> 14);
            p[k] = w32(static_cast<std::int64_t>(p[k]) + p[k - 2] + 2LL * term);
        }
        p[1] = w32(static_cast<std::int64_t>(p[1]) + 2LL * w32(((p[0] >> 1) * nc) >> 14));
    }
}

} // namespace

// Converts ten LSFs to predictor coefficients where 4096 is one. The caller's lsf array is itself
// sorted, because the alternate split into two polynomials relies on rising order.
std::int16_t melpeLsfToLpc(std::int16_t* lsf, std::int16_t* a)
{
    sortAscending(lsf, 10);
    std::int16_t even[5];
    std::int16_t odd[5];
    for (int i = 0; i < 5; ++i) {
        even[i] = melpeCos(lsf[2 * i]);
        odd[i] = melpeCos(lsf[2 * i + 1]);
    }
    std::int32_t p[6];
    std::int32_t q[6];
    lsfPolynomial(even, p);
    lsfPolynomial(odd, q);
    // Multiplies p by 1 + z^-1 and q by 1 - z^-1, downwards so that p[k] and q[k] are still
    // unmodified. Half the sum gives a[k], and the opposite symmetry of p and q makes half the
    // difference a[9 - k]. The shift of 14 joins this halving with the step from 2^25 to 4096.
    for (int k = 4; k >= 0; --k) {
        p[k + 1] = w32(static_cast<std::int64_t>(p[k]) + p[k + 1]);
        q[k + 1] = w32(static_cast<std::int64_t>(q[k + 1]) - q[k]);
        a[k] = w16(w32(static_cast<std::int64_t>(p[k + 1]) + q[k + 1]) >> 14);
        a[9 - k] = w16(w32(static_cast<std::int64_t>(p[k + 1]) - q[k + 1]) >> 14);
    }
    return 0;
}

// Steps the predictor down from order 10 to 1, reading one reflection coefficient from the last
// place each time. Returns the product of 1 - r^2, scaled by 32768: with only a[9] = 2048 set,
// k[9] is 16384 and the product 24574, about three quarters.
std::int16_t melpeLpcToRefl(const std::int16_t* a, std::int16_t* k)
{
    std::int16_t c[10];
    std::int16_t prev[10];
    melpeCopy(c, a, 10);
    std::int32_t product = 32767;
    for (int i = 9; i >= 0; --i) {
        // Keeps the magnitude below one (4096), since 1 - r^2 is the divisor of the next step and
        // must stay positive.
        const std::int32_t r = c[i] > 4095 ? 4095 : c[i] < -4095 ? -4095 : c[i];
        k[i] = melpeSat16(8 * r);
        std::int32_t q = 0x7fffffc0 - r * r * 128;
        product = (product * (q >> 16)) >> 15;
        const int nq = melpeNormLong(q);
        q <<= nq;
        // Places j and i - 1 - j each need the other's old value, so the step reads from a copy.
        melpeCopy(prev, c, 10);
        for (int j = 0; j < i; ++j) {
            const std::int32_t num = prev[j] * 8192 - 2 * r * prev[i - 1 - j];
            const std::int32_t mag = num < 0 ? -num : num;
            int nn = melpeNormLong(mag);
            std::int32_t tn = (mag << nn) >> 16;
            const std::int32_t tq = q >> 16;
            // melpeDivide16 needs num <= den, so the numerator is halved and its shift count
            // reduced to match.
            if (tn > tq) {
                tn >>= 1;
                --nn;
            }
            std::int32_t v = melpeDivide16(static_cast<std::int16_t>(tn), static_cast<std::int16_t>(tq));
            // Undoes both normalisations; the 3 reconciles the scales of numerator, divisor and
            // quotient so that the result is again in units of 1/4096.
            const int shift = nn - 3 - nq;
            v = shift >= 0 ? v >> (shift > 31 ? 31 : shift)
                           : w32(static_cast<std::int64_t>(v) << (-shift > 31 ? 31 : -shift));
            c[j] = w16(num < 0 ? -v : v);
        }
    }
    return static_cast<std::int16_t>(product);
}

// Sorts the ten values, then widens neighbouring gaps below d. With d = 100, the pair 1000 and
// 1040 moves by 30 each way to 970 and 1070 when its neighbours are far off.
std::int16_t melpeLsfOrder(std::int16_t* x, std::int16_t d)
{
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int k = 0; k < 9; ++k) {
            if (x[k] > x[k + 1]) {
                const std::int16_t t = x[k];
                x[k] = x[k + 1];
                x[k + 1] = t;
                swapped = true;
            }
        }
    }
    // Moving one pair can narrow the next gap, hence repeated sweeps. The fixed count bounds the
    // work, so a crowded set may still end with gaps below d.
    for (int sweep = 0; sweep < 10; ++sweep) {
        for (int j = 0; j < 9; ++j) {
            const std::int16_t gap = w16(x[j + 1] - x[j]);
            if (gap >= d)
                continue;
            const std::int16_t half = w16((d - gap) >> 1);
            std::int16_t down = half;
            std::int16_t up = half;
            if (j == 0) {
                if (x[0] < d)
                    down = static_cast<std::int16_t>(x[0] >> 1);
            } else {
                // A close neighbour limits the move: below d there is none, and below 2d it is
                // half of the spare room. With d = 100 and a lower gap of 130, the value drops by
                // 15.
                const std::int16_t g = w16(x[j] - x[j - 1]);
                if (g < d) {
                    down = 0;
                } else if (g < 2 * d) {
                    down = w16((g - d) >> 1);
                }
            }
            if (j == 8) {
                if (x[9] > 32767 - d)
                    up = w16((32767 - x[9]) >> 1);
            } else {
                const std::int16_t g = w16(x[j + 2] - x[j + 1]);
                if (g < d) {
                    up = 0;
                } else if (g < 2 * d) {
                    up = w16((g - d) >> 1);
                }
            }
            x[j] = w16(x[j] - down);
            x[j + 1] = w16(x[j + 1] + up);
        }
    }
    return 0;
}

// All-pole filter in place, with 4096 as one in a. x[-10..-1] must hold the preceding outputs, and
// each new output feeds the next ones.
std::int16_t melpeSynthFilter(const std::int16_t* a, std::int16_t* x, std::int16_t n)
{
    for (int t = 0; t < n; ++t) {
        // Unsigned sums may wrap on the way; only the final total has to fit in 32 bits.
        std::uint32_t acc = static_cast<std::uint32_t>(x[t] * 4096);
        for (int k = 10; k >= 1; --k)
            acc -= static_cast<std::uint32_t>(a[k - 1] * x[t - k]);
        x[t] = melpeSat16((static_cast<std::int64_t>(static_cast<std::int32_t>(acc)) + 2048) >> 12);
    }
    return 0;
}

void melpeZeroFilter(std::int16_t* x, const std::int16_t* a, std::int16_t* out, std::int16_t n)
{
    // Going from last to first leaves the older inputs untouched, so out may be x itself.
    // x[-10..-1] must hold the preceding input.
    for (int t = n - 1; t >= 0; --t) {
        std::uint32_t acc = static_cast<std::uint32_t>(x[t] * 4096);
        for (int k = 1; k <= 10; ++k)
            acc += static_cast<std::uint32_t>(a[k - 1] * x[t - k]);
        out[t] = melpeSat16((static_cast<std::int64_t>(static_cast<std::int32_t>(acc)) + 2048) >> 12);
    }
}

// A 65-tap filter in place: h[64] weighs the current sample and h[0] the one 64 earlier, so
// x[-64..-1] must be readable. The backward loop keeps those inputs unfiltered.
void melpePulseDispersion(std::int16_t* x, const std::int16_t* h, std::int16_t n)
{
    for (int t = n - 1; t >= 0; --t) {
        std::uint32_t s = 0x4000;
        for (int j = 0; j <= 64; ++j)
            s += static_cast<std::uint32_t>(h[j] * x[t - 64 + j]);
        const std::int32_t v = static_cast<std::int32_t>(s);
        x[t] = v >= (1 << 30) ? 32767 : v < -(1 << 30) ? -32768 : static_cast<std::int16_t>(v >> 15);
    }
}

void melpeTiltFilter(std::int16_t* x, const std::int16_t* c, std::int16_t n)
{
    // Runs backwards because x[t - 1] must still be the unfiltered sample; x[-1] is read for the
    // first one.
    for (int t = n - 1; t >= 0; --t) {
        const std::int32_t s =
            w32(static_cast<std::int64_t>(c[0]) * x[t] + static_cast<std::int64_t>(c[1]) * x[t - 1] + 0x4000);
        x[t] = melpeSat16(s >> 15);
    }
}

void melpeBiquad(std::int16_t* x, const std::int16_t* coef, MelpeBiquadState* state)
{
    for (int t = 0; t < 180; ++t) {
        // The input's lowest bit is cleared, and the history keeps this even value as well.
        const std::int16_t xt = static_cast<std::int16_t>(x[t] & ~1);
        // Past outputs are kept with 13 extra fraction bits, so the feedback loses less precision
        // than the rounded samples would. The feedback terms are added, so coef[3] and coef[4]
        // carry their signs already.
        const std::int64_t feedback =
            static_cast<std::int64_t>(coef[4]) * state->y2 + static_cast<std::int64_t>(coef[3]) * state->y1;
        const std::int32_t y = w32(static_cast<std::int64_t>(w32(feedback >> 13)) + coef[0] * xt + coef[1] * state->x1
                                   + coef[2] * state->x2);
        x[t] = melpeSat16(w32(static_cast<std::int64_t>(y) + 4096) >> 13);
        state->x2 = state->x1;
        state->x1 = xt;
        state->y2 = state->y1;
        // Stores the output before rounding and saturation, so clipping a sample does not disturb
        // the recursion.
        state->y1 = y;
    }
}

namespace {

// Block scaling before a stage: the count of halvings it applied.
int scaleBlock(std::int16_t* x, bool allowQuarter)
{
    // Makes room for the growth of the next stage. The first two only add and subtract, which at
    // most doubles a word, so magnitudes below 16384 suffice. With twiddles a word can grow by 1 +
    // sqrt(2), about 2.41: from 8192 that stays under 19800, while a single halving of 32768 would
    // still overflow.
    const std::int32_t m = melpeMaxAbs(x, 512);
    if (allowQuarter && m >= 16384) {
        melpeQuarter(x, 512);
        return 2;
    }
    if (m >= (allowQuarter ? 8192 : 16384)) {
        melpeHalve(x, 512);
        return 1;
    }
    return 0;
}

// Twiddle k of the 256-point transform (angle 2 pi k / 512). The table holds the first quarter
// wave; the second quarter follows from it by cos(pi - a) = -cos a, sin(pi - a) = sin a.
void twiddle(int k, std::int32_t& c, std::int32_t& s)
{
    if (k < 128) {
        c = kMelpeFftTwiddles[2 * k];
        s = kMelpeFftTwiddles[2 * k + 1];
    } else if (k == 128) {
        c = 0;
        s = 32767;
    } else {
        c = -kMelpeFftTwiddles[2 * (256 - k)];
        s = kMelpeFftTwiddles[2 * (256 - k) + 1];
    }
}

} // namespace

// Forward transform in place of 256 complex values stored as real, imaginary pairs. The true
// spectrum is the output times 2 to the returned count, so spectra of different blocks compare
// only after allowing for it.
std::int16_t melpeFft256(std::int16_t* x)
{
    // Eight-bit reversal leaves 16 of the 256 indices in place, and the other 240 form these 120
    // swaps. Swapping the input first makes the output come out in natural order.
    for (int p = 0; p < 120; ++p) {
        const int i = kMelpeBitReversePairs[2 * p];
        const int j = kMelpeBitReversePairs[2 * p + 1];
        const std::int16_t re = x[2 * i];
        const std::int16_t im = x[2 * i + 1];
        x[2 * i] = x[2 * j];
        x[2 * i + 1] = x[2 * j + 1];
        x[2 * j] = re;
        x[2 * j + 1] = im;
    }
    int count = scaleBlock(x, false);
    for (int m = 0; m < 128; ++m) {
        std::int16_t* u = x + 4 * m;
        const std::int16_t ur = u[0], ui = u[1], lr = u[2], li = u[3];
        u[0] = w16(ur + lr);
        u[1] = w16(ui + li);
        u[2] = w16(ur - lr);
        u[3] = w16(ui - li);
    }
    count += scaleBlock(x, false);
    for (int g = 0; g < 64; ++g) {
        std::int16_t* v = x + 8 * g;
        for (int k = 0; k < 2; ++k) {
            std::int16_t* u = v + 2 * k;
            std::int16_t* l = v + 2 * k + 4;
            // Twiddle 1, then -j: (re, im) times -j is (im, -re).
            const std::int16_t pr = k == 0 ? l[0] : l[1];
            const std::int16_t pim = k == 0 ? l[1] : w16(-l[0]);
            const std::int16_t ur = u[0], ui = u[1];
            u[0] = w16(ur + pr);
            u[1] = w16(ui + pim);
            l[0] = w16(ur - pr);
            l[1] = w16(ui - pim);
        }
    }
    // Six stages remain, joining halves of 4 up to 128 points. The stride keeps k * stride below
    // 256, the range twiddle accepts: span 4 uses entries 0, 64, 128 and 192.
    for (int span = 4; span <= 128; span <<= 1) {
        count += scaleBlock(x, true);
        const int stride = 256 / span;
        for (int base = 0; base < 256; base += 2 * span) {
            for (int k = 0; k < span; ++k) {
                std::int32_t c, s;
                twiddle(k * stride, c, s);
                std::int16_t* u = x + 2 * (base + k);
                std::int16_t* l = x + 2 * (base + k + span);
                const std::int32_t re = l[0], im = l[1];
                // Multiplies by c - js. pi holds the negated imaginary part, which is why it is
                // subtracted from the upper value and added to the lower one.
                const std::int32_t pr =
                    w32(static_cast<std::int64_t>(c) * re + static_cast<std::int64_t>(s) * im + 0x4000) >> 15;
                const std::int32_t pi =
                    w32(static_cast<std::int64_t>(s) * re - static_cast<std::int64_t>(c) * im + 0x4000) >> 15;
                const std::int16_t ur = u[0], ui = u[1];
                u[0] = w16(ur + pr);
                u[1] = w16(ui - pi);
                l[0] = w16(ur - pr);
                l[1] = w16(ui + pi);
            }
        }
    }
    return static_cast<std::int16_t>(count);
}
