// The 16-bit fixed-point arithmetic the whole MELPe core is written in: scalar and vector routines,
// the small shared filters and the 256-point FFT. Every result is bit-exact, because the decoder
// must produce the same samples from the same bitstream wherever it runs. Routines saturate only
// where their comment says so and wrap (16 or 32 bits) everywhere else; vector counts of 0 or less
// do nothing. No routine allocates, keeps state or reports errors.
#pragma once

#include <cstdint>

// Clamps to [-32768, 32767].
std::int16_t melpeSat16(std::int64_t v);

void melpeCopy(std::int16_t* dst, const std::int16_t* src, std::int16_t n);
std::int16_t melpeZero(std::int16_t* x, std::int16_t n);
std::int16_t melpeFill(std::int16_t* x, std::int16_t v, std::int16_t n);
// x[i] = sat16(x[i] + y[i])
void melpeVecAddSat(std::int16_t* x, const std::int16_t* y, std::int16_t n);
// s >= 0: dst = src >> min(s, 15); s < 0: dst = sat16(src << -s)
void melpeVecShift(std::int16_t* dst, const std::int16_t* src, std::int16_t s, std::int16_t n);
// out = (x y) >> 15, wrapping
void melpeVecMult(const std::int16_t* x, const std::int16_t* y, std::int16_t* out, std::int16_t n);
// Ten words: dst = (src w) >> 14, w in Q14.
void melpeFsmagWeight(const std::int16_t* src, const std::int16_t* w, std::int16_t* dst);
// x = (x g) >> 15, wrapping
void melpeVecScale(std::int16_t* x, std::int16_t g, std::int16_t n);
// x = g x >> 13, saturating through the 32-bit product
void melpeVecScaleQ13(std::int16_t* x, std::int16_t g, std::int16_t n);
void melpeHalve(std::int16_t* x, std::int16_t n);
void melpeQuarter(std::int16_t* x, std::int16_t n);
// Sum of squares limited to [0, 0x3fffffff], shifted left by s.
std::int32_t melpeEnergy(const std::int16_t* x, std::int16_t n, std::int16_t s);
// Largest |x|, with |-32768| = 32768.
std::int32_t melpeMaxAbs(const std::int16_t* x, std::int16_t n);
// Sum of |x|, with |-32768| counted as 32767.
std::int32_t melpeSumAbs(const std::int16_t* x, std::int16_t n);
// (1 - w) a + w b with the complement taken from 32767.
std::int16_t melpeMix(std::int16_t a, std::int16_t b, std::int16_t w);
void melpeVecMix(const std::int16_t* x, const std::int16_t* y, std::int16_t* out, std::int16_t w, std::int16_t n);
std::int16_t melpeLinearMap(std::int16_t x, std::int16_t x0, std::int16_t x1, std::int16_t y0, std::int16_t y1);
void melpeDequantLinear(std::int16_t index, std::int16_t* out, std::int16_t min, std::int16_t max, std::int16_t d,
                        std::int16_t s);
std::int16_t melpeBandwidthExpand(const std::int16_t* a, std::int16_t* out, std::int16_t g);

// floor(num 32768 / den) by restoring division; 0 for num < 0, den < 0 or num > den, 32767 for num = den.
std::int16_t melpeDivide16(std::int16_t num, std::int16_t den);
std::int16_t melpeDivide32(std::int32_t num, std::int32_t den, std::int16_t s);
std::int16_t melpeNormLong(std::int32_t v);
std::int16_t melpeNormShort(std::int16_t v);
// log10(x / 2^q) in Q12; -32767 for x <= 0.
std::int16_t melpeLog10(std::int16_t x, std::int16_t q);
// log10(x / 2^q) in Q11; -32767 for x <= 0.
std::int16_t melpeLog10Long(std::int32_t x, std::int16_t q);
// 10^(y / 4096) in Q(q).
std::int16_t melpePow10(std::int16_t y, std::int16_t q);
std::int16_t melpeSqrt(std::int16_t x);
// floor(sqrt(v)), exact over the whole 64-bit range.
std::uint64_t melpeSqrt64(std::uint64_t v);
std::int16_t melpeSqrtLog(std::int16_t x, std::int16_t q);
// cos(x pi / 32768); -32768 is read as -32767.
std::int16_t melpeCos(std::int16_t x);
// The minimal-standard generator: advances the seed, returns seed >> 16.
std::int16_t melpeRandom(std::int32_t* seed);
void melpeRandomIndices(std::int32_t* seed, std::int16_t* out, std::int16_t n);

// Sorts lsf ascending in place, then forms the ten LPC coefficients (Q12) of A(z).
std::int16_t melpeLsfToLpc(std::int16_t* lsf, std::int16_t* a);
std::int16_t melpeLpcToRefl(const std::int16_t* a, std::int16_t* k);
// Sorts the ten LSFs and pushes neighbours closer than d apart.
std::int16_t melpeLsfOrder(std::int16_t* x, std::int16_t d);

// The filters read their history from the words in front of the buffer: ten for the LPC filters,
// 64 for the dispersion filter, one for the tilt filter.
std::int16_t melpeSynthFilter(const std::int16_t* a, std::int16_t* x, std::int16_t n);
void melpeZeroFilter(std::int16_t* x, const std::int16_t* a, std::int16_t* out, std::int16_t n);
void melpePulseDispersion(std::int16_t* x, const std::int16_t* h, std::int16_t n);
void melpeTiltFilter(std::int16_t* x, const std::int16_t* c, std::int16_t n);

// x[t-2], x[t-1] (bit-cleared inputs) and the unsaturated feedback Y[t-2], Y[t-1].
struct MelpeBiquadState {
    std::int16_t x2;
    std::int16_t x1;
    std::int32_t y2;
    std::int32_t y1;
};
// One second-order section over exactly 180 samples; coef = b0, b1, b2, a1, a2 in Q13.
void melpeBiquad(std::int16_t* x, const std::int16_t* coef, MelpeBiquadState* state);

// 256-point forward complex FFT in place on 512 interleaved words; the true spectrum is the output
// times 2^(returned count).
std::int16_t melpeFft256(std::int16_t* x);

// The rule tables, exposed for their tests. T[i] is kMelpeLogTable[i - 1] (i = 1..256).
extern const std::int16_t kMelpeLogTable[256];
extern const std::int16_t kMelpePowTable[257];
extern const std::int16_t kMelpeCosTable[129];
extern const std::int16_t kMelpeFftTwiddles[256];
extern const std::int32_t kMelpeBitReversePairs[240];
extern const std::int16_t kMelpeDecadeMantissa[9];
extern const std::int16_t kMelpeDecadeExponent[9];
