/*
 * Checks the fixed-point routines of MelpeMath in three ways: fixed expected values for edge
 * inputs, a million random inputs against slower reference functions, and floating-point models
 * for the filter, LSF and transform code. The log, power and cosine references interpolate in
 * tables that RuleTables computes from formulas, and one test holds the production tables to the
 * same formulas, so a mismatch there explains failures elsewhere. Random engines get constant
 * seeds, which makes a failure repeatable.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/MelpeMath.hpp"

namespace MelpeMathTests {

namespace {

constexpr int kRandomCases = 1000000;

// References written from the arithmetic's definitions, in a different way from the code where a
// different way exists (plain integer division, Schrage's method, floating point bounds).
std::int16_t refDivide16(int num, int den)
{
    // The range check comes before the equality check, and 0 / 0 passes it, so that case gives
    // 32767 and the division below never sees a zero divisor. In range the quotient is Q15 and
    // truncates: 1 / 3 gives 32768 / 3 = 10922.
    if (num < 0 || den < 0 || num > den)
        return 0;
    if (num == den)
        return 32767;
    return static_cast<std::int16_t>((static_cast<std::int64_t>(num) * 32768) / den);
}

int refNormLong(std::int32_t v)
{
    if (v == 0)
        return 0;
    // Complementing a negative turns its leading ones into zeros, so one count serves both signs,
    // and the sign bit itself is taken off. For 1 the count is 31 and the result 30; INT32_MIN
    // becomes 0x7fffffff, count 1, result 0.
    const std::uint32_t u = static_cast<std::uint32_t>(v < 0 ? ~v : v);
    return __builtin_clz(u) - 1;
}

int logRule(int i)
{
    return static_cast<int>(std::floor(std::log10(static_cast<double>(i)) * 8192.0));
}

// Tables behind the references, each ending one entry past its last interval because interpolation
// reads entries i and i + 1. log is Q13 with slot 0 unused, pow holds 10^(i/256) in Q11 from 2048
// to 20480, and cos holds a quarter wave in Q15, clamped to 32767 at angle 0.
struct RuleTables {
    RuleTables()
    {
        for (int i = 1; i <= 256; ++i)
            log[i] = logRule(i);
        for (int i = 0; i <= 256; ++i)
            pow[i] = static_cast<std::int64_t>(std::floor(std::pow(10.0, i / 256.0) * 2048.0));
        for (int i = 0; i <= 128; ++i)
            cos[i] = static_cast<int>(std::min(32767.0, std::round(32768.0 * std::cos(i * M_PI / 256.0))));
    }
    int log[257] = {};
    std::int64_t pow[257] = {};
    int cos[129] = {};
};
const RuleTables& rules()
{
    static const RuleTables tables;
    return tables;
}
int logT(int i)
{
    return rules().log[i];
}

std::int16_t refLog10(int x, int q)
{
    if (x <= 0)
        return -32767;
    const int shift = __builtin_clz(static_cast<unsigned>(x)) - 24; // brings the top bit to bit 7
    const int c = shift > 0 ? x << shift : x;
    // x / 2^q now equals (c / 128) x 2^k; words of 128 and more are not shifted, so i runs from 1
    // to 255. For x = 100, q = 0: c = 200, k = 6, i = 1 with 72 left over, giving 0 + (2466 x 72
    // >> 8) + (6 x 2466 >> 1) = 693 + 7398 = 8091 in Q12, where 2466 is log10(2) in Q13.
    const int k = 7 - q - (shift > 0 ? shift : 0);
    const int i = c >> 7;
    return static_cast<std::int16_t>((logT(i) >> 1) + (((logT(i + 1) - logT(i)) * (c & 127)) >> 8) + ((k * 2466) >> 1));
}

std::int16_t refLog10Long(std::int64_t x, int q)
{
    if (x <= 0)
        return -32767;
    int k = 23 - q;
    // Doubling until bit 23 or a higher one is set leaves an integer part of at least 1 and a
    // 23-bit fraction; k drops by one each time so the value stays the same. For x = 2^20 and q =
    // 0 three doublings give i = 1, k = 20 and 20 x 2466 >> 2 = 12330, about 6.02 in Q11.
    while (x < (1 << 23)) {
        x *= 2;
        --k;
    }
    const int i = static_cast<int>(x >> 23);
    return static_cast<std::int16_t>((logT(i) >> 2) + (((logT(i + 1) - logT(i)) * (x & 0x7fffff)) >> 25)
                                     + ((k * 2466) >> 2));
}

std::int16_t refPow10(int y, int q)
{
    // The shift rounds down, so a negative y too splits into a decade n and a non-negative
    // fraction: -16385 falls in decade -5 and yields 0.
    const int n = y >> 12;
    if (n < -4)
        return 0;
    if (n > 4)
        return 32767;
    auto p = [](int i) { return rules().pow[i]; };
    const int i = (y >> 4) & 255;
    const std::int64_t m = p(i) + (((p(i + 1) - p(i)) * ((y & 15) << 11)) >> 15);
    // Each decade is M / 2^E, with E = 0 from 10^0 upwards: 26214 / 2^18 stands for 0.1.
    static const std::int64_t M[9] = {26844, 16777, 20972, 26214, 1, 10, 100, 1000, 10000};
    static const int E[9] = {28, 24, 21, 18, 0, 0, 0, 0, 0};
    const std::int64_t v = m * M[n + 4] * 2;
    // v is the result in Q12 scaled by 2^E, so this shift takes it to Qq, to the left when it
    // comes out negative. For y = 5329, q = 7: n = 1, i = 77, remainder 1, m = 4093 + 2 = 4095, v
    // = 81900, and 81900 >> 5 = 2559.
    const int shift = (n < 0 ? E[n + 4] : 0) + 12 - q;
    const std::int64_t r = shift >= 0 ? v >> shift : v * (1LL << -shift);
    if (n >= 0)
        return r > 32767 ? 32767 : static_cast<std::int16_t>(r);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(r));
}

std::int16_t refCos(int x)
{
    auto c = [](int i) { return rules().cos[i]; };
    // The angle is x / 32768 of pi; cosine is even, so the sign goes, with -32768 moved to -32767
    // first to stay inside the word range. Angles past half of pi are mirrored into the
    // quarter-wave table and negated: 32767 folds to b = 0 and gives -32767.
    const int a = std::abs(x == -32768 ? -32767 : x);
    const int b = a <= 16384 ? a : 32767 - a;
    const int i = b >> 7;
    // Only b = 16384 lands here, the exact zero of the cosine; interpolating would read entry 129,
    // past the table's end.
    if (i == 128)
        return 0;
    const int r = c(i) + (((c(i + 1) - c(i)) * (b - 128 * i)) >> 7);
    return static_cast<std::int16_t>(a > 16384 ? -r : r);
}

// Schrage's method: the generator computed within 32 bits.
std::int32_t refRandomStep(std::int32_t seed)
{
    // 2147483647 = 127773 x 16807 + 2836, so both products below stay within 31 bits, and a t that
    // is not positive is brought back by adding the modulus. Seed 1 gives hi = 0, lo = 1 and t =
    // 16807.
    const std::int32_t hi = seed / 127773;
    const std::int32_t lo = seed % 127773;
    std::int32_t t = 16807 * lo - 2836 * hi;
    return t > 0 ? t : t + 2147483647;
}

TEST(MelpeMathTest, RuleTablesFollowTheirRules)
{
    for (int i = 1; i <= 256; ++i)
        ASSERT_EQ(kMelpeLogTable[i - 1], logRule(i)) << i;
    for (int i = 0; i <= 256; ++i)
        ASSERT_EQ(kMelpePowTable[i], static_cast<int>(std::floor(std::pow(10.0, i / 256.0) * 2048.0))) << i;
    for (int i = 0; i <= 128; ++i)
        ASSERT_EQ(kMelpeCosTable[i], std::min(32767.0, std::round(32768.0 * std::cos(i * M_PI / 256.0)))) << i;
    for (int k = 0; k < 128; ++k) {
        ASSERT_EQ(kMelpeFftTwiddles[2 * k], std::min(32767.0, std::round(32768.0 * std::cos(2 * M_PI * k / 512.0))))
            << k;
        ASSERT_EQ(kMelpeFftTwiddles[2 * k + 1], std::round(32768.0 * std::sin(2 * M_PI * k / 512.0))) << k;
    }
    for (int n = -4; n <= 4; ++n) {
        const int e = kMelpeDecadeExponent[n + 4];
        EXPECT_EQ(kMelpeDecadeMantissa[n + 4], std::round(std::pow(10.0, n) * std::ldexp(1.0, e))) << n;
        EXPECT_EQ(e == 0, n >= 0);
    }
    int pair = 0;
    for (int i = 0; i < 256; ++i) {
        int j = 0;
        for (int b = 0; b < 8; ++b)
            j |= ((i >> b) & 1) << (7 - b);
        // Listing only i < j swaps each pair once; swapping it again from the other side would
        // undo it. Of the 256 indices 16 read the same reversed, which leaves (256 - 16) / 2 = 120
        // pairs, the first being 1 and 128.
        if (i < j) {
            ASSERT_EQ(kMelpeBitReversePairs[2 * pair], i);
            ASSERT_EQ(kMelpeBitReversePairs[2 * pair + 1], j);
            ++pair;
        }
    }
    EXPECT_EQ(pair, 120);
}

TEST(MelpeMathTest, ScalarRoutinesAtTheirEdges)
{
    struct Case {
        const char* what;
        int got;
        int want;
    };
    // The draws are separate statements because the table also needs the seed as it stood after
    // the first one, 16807. Its high half is 0, and the next seed, 16807 x 16807 = 282475249,
    // gives 4310.
    std::int32_t seed = 1;
    const int r1 = melpeRandom(&seed);
    const std::int32_t afterOne = seed;
    const int r2 = melpeRandom(&seed);
    const int r3 = melpeRandom(&seed);
    const Case cases[] = {
        {"divide16(0, 0)", melpeDivide16(0, 0), 32767},
        {"divide16(1, 2)", melpeDivide16(1, 2), 16384},
        {"divide16(3, 2)", melpeDivide16(3, 2), 0},
        {"divide16(-1, 5)", melpeDivide16(-1, 5), 0},
        {"divide16(1, 3)", melpeDivide16(1, 3), 10922},
        {"divide32 negative", melpeDivide32(-100000, 200000, 0), -16384},
        {"divide32 shifted", melpeDivide32(1 << 20, 1 << 16, 5), 16384},
        {"normLong(0)", melpeNormLong(0), 0},
        {"normLong(-1)", melpeNormLong(-1), 31},
        {"normLong(1)", melpeNormLong(1), 30},
        {"normLong(min)", melpeNormLong(INT32_MIN), 0},
        {"normShort(0)", melpeNormShort(0), 0},
        {"normShort(-1)", melpeNormShort(-1), 15},
        {"normShort(1)", melpeNormShort(1), 14},
        {"log10(0, 0)", melpeLog10(0, 0), -32767},
        {"log10(0, 15)", melpeLog10(0, 15), -32767},
        {"log10(1, 0)", melpeLog10(1, 0), 0},
        {"log10(2, 0)", melpeLog10(2, 0), 1233},
        {"log10(100, 0)", melpeLog10(100, 0), 8091},
        {"log10(32767, 15)", melpeLog10(32767, 15), -1},
        {"log10 negative", melpeLog10(-5, 0), -32767},
        {"log10Long(0, 0)", melpeLog10Long(0, 0), -32767},
        {"log10Long negative", melpeLog10Long(-1, 0), -32767},
        {"pow10(0, 12)", melpePow10(0, 12), 4096},
        {"pow10(5329, 7)", melpePow10(5329, 7), 2559},
        {"pow10 below -4", melpePow10(-16385, 12), 0},
        {"pow10 at 5", melpePow10(20480, 12), 32767},
        {"pow10 saturates", melpePow10(8192, 12), 32767},
        {"sqrt(0)", melpeSqrt(0), 0},
        {"sqrt(8192)", melpeSqrt(8192), 16396},
        {"sqrtLog(0, 0)", melpeSqrtLog(0, 0), 0},
        {"cos(0)", melpeCos(0), 32767},
        {"cos(16384)", melpeCos(16384), 0},
        {"cos(32767)", melpeCos(32767), -32767},
        {"cos(-32767)", melpeCos(-32767), -32767},
        {"cos(-32768)", melpeCos(-32768), -32767},
        {"cos(-1000)", melpeCos(-1000), melpeCos(1000)},
        {"random seed", afterOne, 16807},
        {"random 1", r1, 0},
        {"random 2", r2, 4310},
        {"random 3", r3, 24759},
        {"mix complement from 32767", melpeMix(32767, 0, 16384), 16382},
        {"linearMap below", melpeLinearMap(5, 10, 20, 100, 200), 100},
        {"linearMap above", melpeLinearMap(25, 10, 20, 100, 200), 200},
        {"linearMap middle", melpeLinearMap(15, 10, 20, 0, 32767), 13107}, // divide16(5 x 32767 >> 15, 10)
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    std::int16_t level = 0;
    melpeDequantLinear(31, &level, 2560, 19712, 31744, 5);
    EXPECT_EQ(level, 19711);
    melpeDequantLinear(0, &level, 5329, 9028, 25088, 7);
    EXPECT_EQ(level, 5329);
    // The 64-bit square root is exact at the edges of squares and at the top of the range.
    for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{46341}, std::uint64_t{4294967295}}) {
        // 46341 is the smallest root whose square exceeds 2^31 - 1. Testing r^2 - 1 as well shows
        // that the root rounds down; zero is left out there since 0 - 1 would wrap.
        EXPECT_EQ(melpeSqrt64(r * r), r);
        if (r > 0) {
            EXPECT_EQ(melpeSqrt64(r * r - 1), r - 1);
        }
    }
    EXPECT_EQ(melpeSqrt64(UINT64_MAX), 4294967295u);
}

TEST(MelpeMathTest, ScalarRoutinesMatchTheirReferencesOnRandomInputs)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> word(-32768, 32767);
    std::uniform_int_distribution<int> q(0, 15);
    for (int n = 0; n < kRandomCases; ++n) {
        const int a = word(rng), b = word(rng), s = q(rng);
        ASSERT_EQ(melpeDivide16(static_cast<std::int16_t>(a), static_cast<std::int16_t>(b)), refDivide16(a, b))
            << a << " " << b;
        const std::int32_t l = static_cast<std::int32_t>(rng());
        ASSERT_EQ(melpeNormLong(l), refNormLong(l)) << l;
        ASSERT_EQ(melpeNormShort(static_cast<std::int16_t>(a)), refNormLong(a << 16)) << a;
        ASSERT_EQ(melpeLog10(static_cast<std::int16_t>(a), static_cast<std::int16_t>(s)), refLog10(a, s))
            << a << " " << s;
        ASSERT_EQ(melpeLog10Long(l, static_cast<std::int16_t>(s)), refLog10Long(l, s)) << l << " " << s;
        ASSERT_EQ(melpePow10(static_cast<std::int16_t>(a), static_cast<std::int16_t>(s)), refPow10(a, s))
            << a << " " << s;
        ASSERT_EQ(melpeCos(static_cast<std::int16_t>(a)), refCos(a)) << a;
        if (a > 0) {
            // Within the series' error of the true root.
            ASSERT_NEAR(melpeSqrt(static_cast<std::int16_t>(a)), std::sqrt(a / 32768.0) * 32768.0, 20.0) << a;
        }
    }
    std::int32_t seed = 1;
    std::int32_t ref = 1;
    for (int n = 0; n < kRandomCases; ++n) {
        const std::int16_t r = melpeRandom(&seed);
        ref = refRandomStep(ref);
        ASSERT_EQ(seed, ref);
        ASSERT_EQ(r, ref >> 16);
        // Zero would map to itself under multiplication modulo 2^31 - 1, and the generator would
        // be stuck.
        ASSERT_NE(seed, 0);
    }
}

TEST(MelpeMathTest, VectorRoutinesSaturateOrWrapAsDefined)
{
    std::int16_t x[3] = {100, -100, 0};
    std::int16_t out[3];
    // A negative count shifts left and saturates, a positive one shifts right; by 40, more than
    // the word's width, -100 leaves just its sign, -1.
    melpeVecShift(out, x, -20, 3);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 0);
    melpeVecShift(out, x, 40, 3);
    EXPECT_EQ(out[1], -1);
    const std::int16_t minWord[1] = {-32768};
    EXPECT_EQ(melpeEnergy(minWord, 1, 0), 0x3fffffff);
    EXPECT_EQ(melpeEnergy(minWord, 1, 1), 0x7ffffffe);
    EXPECT_EQ(melpeMaxAbs(minWord, 1), 32768);
    EXPECT_EQ(melpeSumAbs(minWord, 1), 32767);
    EXPECT_EQ(melpeEnergy(minWord, 0, 0), 0);
    std::int16_t m[1] = {-32768};
    melpeVecMult(m, m, out, 1);
    EXPECT_EQ(out[0], -32768); // 2^30 >> 15 wraps
    std::int16_t big[2] = {32767, -32768};
    const std::int16_t one[2] = {1, -1};
    melpeVecAddSat(big, one, 2);
    EXPECT_EQ(big[0], 32767);
    EXPECT_EQ(big[1], -32768);
    std::int16_t q13[3] = {32767, -32768, 8192};
    melpeVecScaleQ13(q13, 16384, 3);
    EXPECT_EQ(q13[0], 32767);
    EXPECT_EQ(q13[1], -32768);
    EXPECT_EQ(q13[2], 16384);
    std::int16_t filled[4];
    EXPECT_EQ(melpeFill(filled, 7, 4), 7);
    EXPECT_EQ(melpeZero(filled, 2), 0);
    EXPECT_EQ(filled[1], 0);
    EXPECT_EQ(filled[2], 7);
    std::int16_t untouched[1] = {5};
    melpeHalve(untouched, 0);
    melpeVecScale(untouched, 0, -3);
    EXPECT_EQ(untouched[0], 5);
}

TEST(MelpeMathTest, LsfOrderSortsAndSeparates)
{
    std::int16_t sorted[10] = {2000, 5000, 8000, 11000, 14000, 17000, 20000, 23000, 26000, 29000};
    std::int16_t copy[10];
    melpeCopy(copy, sorted, 10);
    melpeLsfOrder(copy, 409);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(copy[i], sorted[i]);
    // Both arrays hold the same values, once in order and once shuffled, so they must end up
    // equal. The two at 14000 are nearer than 409 and move to either side of their mean by 409 / 2
    // = 204, truncated, which leaves them 408 apart.
    std::int16_t close[10] = {2000, 5000, 8000, 11000, 14000, 14000, 20000, 23000, 26000, 29000};
    std::int16_t shuffled[10] = {29000, 5000, 8000, 14000, 11000, 14000, 20000, 23000, 26000, 2000};
    melpeLsfOrder(shuffled, 409);
    melpeLsfOrder(close, 409);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(shuffled[i], close[i]);
    EXPECT_EQ(close[4], 14000 - 204);
    EXPECT_EQ(close[5], 14000 + 204);
}

// A(z) = (P(z) + Q(z)) / 2 with P the even LSFs times (1 + 1/z) and Q the odd ones times (1 - 1/z),
// from the same cosines the fixed-point code uses, so that only the expansion is compared.
std::vector<double> lpcFromLsf(const std::int16_t* lsf)
{
    std::vector<double> p{1.0}, q{1.0};
    auto times = [](std::vector<double>& poly, std::vector<double> f) {
        std::vector<double> r(poly.size() + f.size() - 1, 0.0);
        for (std::size_t i = 0; i < poly.size(); ++i)
            for (std::size_t j = 0; j < f.size(); ++j)
                r[i + j] += poly[i] * f[j];
        poly = r;
    };
    for (int i = 0; i < 10; ++i) {
        const double c = melpeCos(lsf[i]) / 32768.0;
        // Each LSF gives a conjugate pair of zeros on the unit circle at its angle; five pairs per
        // polynomial make degree 10, and the first-order factors below raise both to 11.
        times(i % 2 == 0 ? p : q, {1.0, -2.0 * c, 1.0});
    }
    times(p, {1.0, 1.0});
    times(q, {1.0, -1.0});
    std::vector<double> a(10);
    // Coefficient 0 is the implied 1, so the ten wanted ones start at index 1. Index 11 is 1 in p
    // and -1 in q and cancels.
    for (int k = 0; k < 10; ++k)
        a[k] = (p[k + 1] + q[k + 1]) / 2.0;
    return a;
}

TEST(MelpeMathTest, LsfToLpcAndReflectionsMatchFloatingPoint)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        std::int16_t lsf[10];
        int v = 300;
        for (int i = 0; i < 10; ++i) {
            // Gaps of 900 to 2899 keep the values ascending and at most 300 + 10 x 2899 = 29290,
            // within a word.
            v += 900 + static_cast<int>(rng() % 2000);
            lsf[i] = static_cast<std::int16_t>(v);
        }
        std::int16_t reversed[10];
        for (int i = 0; i < 10; ++i)
            reversed[i] = lsf[9 - i];
        std::int16_t a[10];
        melpeLsfToLpc(reversed, a);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(reversed[i], lsf[i]) << "sorted in place";
        const std::vector<double> want = lpcFromLsf(lsf);
        for (int k = 0; k < 10; ++k) {
            // Coefficients beyond the Q12 range wrap to 16 bits.
            const double error = std::remainder(a[k] - want[k] * 4096.0, 65536.0);
            ASSERT_NEAR(error, 0.0, 8.0) << trial << " " << k;
        }
    }
}

TEST(MelpeMathTest, LpcToReflMatchesTheStepDownRecursion)
{
    std::mt19937 rng(11);
    // Every step down truncates to Q12 and grows the earlier errors by 1 / (1 - k^2): with |k| below
    // 0.5 the lowest coefficient stays within a few hundred units; a wrong index or sign is off by
    // thousands.
    std::uniform_real_distribution<double> reflection(-0.5, 0.5);
    int checked = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        // Step-up from random reflection coefficients: A_i(z) = A_(i-1)(z) + k_i z^-i A_(i-1)(1/z).
        double k[10];
        std::vector<double> c;
        for (int i = 0; i < 10; ++i) {
            k[i] = reflection(rng);
            std::vector<double> next(c);
            for (int j = 0; j < i; ++j)
                next[j] = c[j] + k[i] * c[i - 1 - j];
            next.push_back(k[i]);
            c = next;
        }
        std::int16_t a[10];
        bool inRange = true;
        for (int j = 0; j < 10; ++j) {
            // A Q12 word reaches just under 8, so sets with a coefficient beyond about 7.8 are
            // dropped; the count checked after the loop proves that enough sets were left.
            inRange = inRange && std::fabs(c[j] * 4096.0) < 32000.0;
            a[j] = static_cast<std::int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, c[j] * 4096.0))));
        }
        if (!inRange)
            continue;
        ++checked;
        std::int16_t refl[10];
        const std::int16_t gain = melpeLpcToRefl(a, refl);
        double product = 1.0;
        for (int i = 0; i < 10; ++i) {
            ASSERT_NEAR(refl[i], k[i] * 32768.0, 600.0) << trial << " " << i;
            product *= 1.0 - k[i] * k[i];
        }
        ASSERT_NEAR(gain, product * 32768.0, 600.0) << trial;
    }
    EXPECT_GT(checked, 500);
    // First order, exactly: k = 8 a, product (1 - k^2) from the Q31 form.
    const std::int16_t first[10] = {2048, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::int16_t refl[10];
    const std::int16_t gain = melpeLpcToRefl(first, refl);
    EXPECT_EQ(refl[0], 16384);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(refl[i], 0);
    std::int32_t want = 32767;
    // Nine factors of 32767 / 32768 bring 32767 down by one each to 32758. The last factor is
    // 24575, just under 0.75 = 1 - 0.5^2 in Q15, so the final value is 24567 rather than 24576.
    for (int i = 9; i >= 1; --i)
        want = (want * (0x7fffffc0 >> 16)) >> 15; // each r = 0 still truncates
    want = (want * ((0x7fffffc0 - 2048 * 2048 * 128) >> 16)) >> 15;
    EXPECT_EQ(gain, want);
}

TEST(MelpeMathTest, FiltersUseTheirHistoryInFrontOfTheBuffer)
{
    // All-pole filter with a1 = -0.5: y[t] = x[t] + y[t-1] / 2.
    std::int16_t a[10] = {-2048, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::int16_t buf[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 1000, 0, 0};
    melpeSynthFilter(a, buf + 10, 3);
    EXPECT_EQ(buf[10], 1500);
    EXPECT_EQ(buf[11], 750);
    EXPECT_EQ(buf[12], 375);
    // The inverse filter undoes it, in place.
    melpeZeroFilter(buf + 10, a, buf + 10, 3);
    // Index 11 reaches 0 only if the old 1500 is still read for index 10; the new 1000 would leave
    // 750 - 500 = 250.
    EXPECT_EQ(buf[10], 1000);
    EXPECT_EQ(buf[11], 0);
    EXPECT_EQ(buf[12], 0);
    std::int16_t tilt[3] = {100, 32767, 32767};
    const std::int16_t c[2] = {32767, 32767};
    melpeTiltFilter(tilt + 1, c, 2);
    EXPECT_EQ(tilt[2], 32767);
    EXPECT_EQ(tilt[1], 32767);
    // Two taps of 0.5, at delays 0 and 64, need 64 samples in front of the output: 0.5 x 100 + 0.5
    // x 200 = 150, and 0.5 x 30 + 0 = 15.
    std::int16_t h[65] = {};
    h[64] = 16384;
    h[0] = 16384;
    std::int16_t disp[66] = {};
    disp[0] = 200;
    disp[64] = 100;
    disp[65] = 30;
    melpePulseDispersion(disp + 64, h, 2);
    EXPECT_EQ(disp[64], 150);
    EXPECT_EQ(disp[65], 15);
}

TEST(MelpeMathTest, BiquadKeepsBitClearedInputsAndUnsaturatedFeedback)
{
    // y = x + 0.5 y[t-1]: a1 = 4096 in Q13.
    const std::int16_t coef[5] = {8192, 0, 0, 4096, 0};
    MelpeBiquadState state{};
    std::int16_t x[180] = {};
    x[0] = 1001;
    melpeBiquad(x, coef, &state);
    EXPECT_EQ(x[0], 1000);
    EXPECT_EQ(x[1], 500);
    EXPECT_EQ(state.x1, 0);
    // With constant input the feedback settles near 2 x 32766 = 65532. The output is clamped to
    // 32767, but the Q13 state must go on beyond 32767 x 8192; a saturated state would stop there.
    std::int16_t loud[180];
    melpeFill(loud, 32767, 180);
    MelpeBiquadState grow{};
    melpeBiquad(loud, coef, &grow);
    EXPECT_EQ(loud[179], 32767);
    EXPECT_GT(grow.y1, 32767 * 8192);
}

TEST(MelpeMathTest, Fft256IsTheForwardTransformWithinItsScalingError)
{
    std::int16_t zero[512] = {};
    EXPECT_EQ(melpeFft256(zero), 0);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(zero[i], 0);
    std::int16_t peak[512] = {};
    peak[0] = 16384;
    EXPECT_GE(melpeFft256(peak), 1);

    std::mt19937 rng(99);
    for (int trial = 0; trial < 40; ++trial) {
        const int amplitude = 1 << (trial % 15 + 1);
        std::uniform_int_distribution<int> sample(-amplitude, amplitude - 1);
        std::int16_t x[512];
        for (int i = 0; i < 512; ++i)
            x[i] = static_cast<std::int16_t>(sample(rng));
        std::vector<double> re(256), im(256);
        for (int k = 0; k < 256; ++k) {
            for (int t = 0; t < 256; ++t) {
                const double w = -2.0 * M_PI * k * t / 256.0;
                re[k] += x[2 * t] * std::cos(w) - x[2 * t + 1] * std::sin(w);
                im[k] += x[2 * t] * std::sin(w) + x[2 * t + 1] * std::cos(w);
            }
        }
        const int count = melpeFft256(x);
        // The returned count says how many times the output was halved, so multiplying by 2^count
        // restores the true size.
        const double scale = std::ldexp(1.0, count);
        // Each of the eight stages rounds by at most about one unit at its own scale.
        const double tolerance = 8.0 * scale + 1e-3 * amplitude * 256.0;
        for (int k = 0; k < 256; ++k) {
            ASSERT_NEAR(x[2 * k] * scale, re[k], tolerance) << trial << " bin " << k;
            ASSERT_NEAR(x[2 * k + 1] * scale, im[k], tolerance) << trial << " bin " << k;
        }
    }
}

} // namespace

} // namespace MelpeMathTests
