/*
 * Sharpens the spectral peaks of decoded speech in place, one 180-sample frame at a time. Each
 * 45-sample subframe gets its own filter from interpolated LSFs, passes through tilt and pole-zero
 * stages, and is scaled back to its input level. Fixed high-pass and low-pass sections then run
 * over the whole frame. Filter memories and the last gain live in the decoder state, so frames
 * must arrive in order.
 */
#include "melpe/MelpePostFilter.hpp"

namespace {

std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(v);
}
std::int32_t w32(std::int64_t v)
{
    return static_cast<std::int32_t>(v);
}

constexpr int kSubframe = 45;
// The current frame's share in Q15: 1/8, 3/8, 5/8 and 7/8, the centres of the four subframes.
const std::int16_t kSubframeWeights[4] = {4096, 12288, 20480, 28672};
const std::int16_t kHighPass[5] = {8192, -16384, 8192, 15838, -7664};
const std::int16_t kLowPass[5] = {8192, 16384, 8192, -14571, -6560};

// The product of (1 - k^2) over the reflection coefficients: small for a strongly resonant spectrum.
std::int16_t flatness(const std::int16_t* k)
{
    std::int32_t p = 32767;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t f = 2 * static_cast<std::int64_t>(k[i]) * k[i];
        // The early case avoids 32768, which would not fit Q15. For k = 16384 (0.5), f is 2^29 and
        // q is 24576, that is 0.75.
        const std::int32_t q = f <= 32767 ? 32767 : w32(((1LL << 31) + 32767 - f) >> 16);
        p = w32((static_cast<std::int64_t>(p) * q) >> 15);
    }
    return w16(p);
}

} // namespace

std::int32_t melpePostTilt(const std::int16_t* x, std::int16_t* y, std::int16_t* memory, std::int16_t tilt)
{
    std::int32_t sum = 0;
    std::int16_t previous = *memory;
    for (int n = 0; n < kSubframe; ++n) {
        y[n] = melpeSat16(
            (static_cast<std::int64_t>(x[n]) * 32768 - static_cast<std::int64_t>(tilt) * previous + 0x4000) >> 15);
        sum += x[n] < 0 ? -static_cast<std::int32_t>(x[n]) : x[n];
        // The memory is the unfiltered input, read after y[n] is written, so x and y must be
        // separate buffers. The returned sum is likewise the level before the tilt.
        previous = x[n];
    }
    *memory = previous;
    return sum;
}

// Coefficients are Q12 and stored oldest first, so c[9] and c[19] apply to the newest past
// samples. Ten history words must precede both x and o.
void melpePostPoleZero(const std::int16_t* x, std::int16_t* o, const std::int16_t* c)
{
    for (int n = 0; n < kSubframe; ++n) {
        std::int64_t acc = static_cast<std::int64_t>(x[n]) * 4096;
        for (int j = 0; j < 10; ++j)
            acc +=
                static_cast<std::int64_t>(c[j]) * x[n - 10 + j] + static_cast<std::int64_t>(c[10 + j]) * o[n - 10 + j];
        o[n] = melpeSat16((static_cast<std::int64_t>(w32(acc)) + 2048) >> 12);
    }
}

std::int16_t melpePostLevelGain(std::int32_t ein, std::int32_t eout, std::int16_t previous)
{
    // An almost silent output gives no usable ratio, so the old gain is kept.
    if (eout < 64)
        return previous;
    const std::int16_t ni = melpeNormLong(ein);
    const std::int16_t no = melpeNormLong(eout);
    std::int64_t d = (static_cast<std::int64_t>(eout) << no) + 0x8000;
    if (d > 0x7fffffff)
        d = 0x7fffffff;
    // Halving the numerator makes equal levels give 0.5 in Q15, which is 16384, or unity in the
    // Q14 gain that melpePostGain applies. For ein = eout = 1000 this is 16000 over 32000.
    const std::int64_t num = ((w32(static_cast<std::int64_t>(ein) << ni) >> 1) + 0x8000) >> 16;
    std::int64_t g = melpeDivide16(w16(num), w16(d >> 16));
    g = ni < no ? g << (no - ni) : g >> (ni - no);
    // A subframe the filter halved (or worse) would wrap to a negative gain and invert.
    return g > 32767 ? std::int16_t{32767} : w16(g);
}

void melpePostGain(std::int16_t* out, const std::int16_t* o, std::int16_t previous, std::int16_t next)
{
    for (int n = 0; n < kSubframe; ++n) {
        // Ramps from the previous gain to the next in steps of 730, about 1/45 in Q15, to avoid a
        // step between subframes.
        const std::int64_t g = (static_cast<std::int64_t>(next) * 730 * n
                                + static_cast<std::int64_t>(previous) * (32767 - 730 * n) + 0x4000)
                               >> 15;
        out[n] = melpeSat16((static_cast<std::int64_t>(o[n]) * w32(g) + 8192) >> 14);
    }
}

void melpePostFilter(MelpeDecoderState* dec, std::int16_t* frame, const std::int16_t* prevLsf,
                     const std::int16_t* curLsf, std::int16_t rate)
{
    // The factors are chosen on the first call and kept while postConfigured is set; rate is not
    // consulted again until then.
    if (dec->postConfigured == 0) {
        dec->postConfigured = 1;
        dec->postZeroFactor = rate == 600 ? 11468 : 18350;
        dec->postPoleFactor = rate == 600 ? 26214 : 24576;
        dec->postTiltFactor = rate == 600 ? 16384 : 6553;
    }
    for (int s = 0; s < 4; ++s) {
        std::int16_t* sub = frame + kSubframe * s;
        const std::int64_t v = kSubframeWeights[s];
        std::int16_t l[10];
        for (int j = 0; j < 10; ++j)
            l[j] = melpeSat16((curLsf[j] * v + 0x4000 + prevLsf[j] * (32767 - v)) >> 15);
        std::int16_t a[10];
        std::int16_t k[10];
        melpeLsfToLpc(l, a);
        melpeLpcToRefl(a, k);
        // Tilt is applied only when the product falls below 0.3, that is, for clearly resonant
        // spectra.
        const std::int16_t tilt = flatness(k) < 9831 ? dec->postTiltFactor : std::int16_t{0};

        std::int16_t x[10 + kSubframe];
        std::int16_t o[10 + kSubframe];
        melpeCopy(x, dec->postInput, 10);
        melpeCopy(o, dec->postOutput, 10);
        const std::int32_t ein = melpePostTilt(sub, x + 10, &dec->postPreEmphasis, tilt);

        std::int16_t c[20];
        std::int32_t z = dec->postZeroFactor;
        std::int32_t r = dec->postPoleFactor;
        for (int i = 0; i < 10; ++i) {
            // Coefficient i is scaled by the factor to the power i + 1, so the factor 18350 (0.56)
            // is followed by 10275 (0.31). The order is reversed and the pole half negated to suit
            // melpePostPoleZero.
            c[9 - i] = w16((static_cast<std::int32_t>(a[i]) * z) >> 15);
            c[19 - i] = w16(-((static_cast<std::int32_t>(a[i]) * r) >> 15));
            z = w16((dec->postZeroFactor * z) >> 15);
            r = w16((dec->postPoleFactor * r) >> 15);
        }
        melpePostPoleZero(x + 10, o + 10, c);
        melpeCopy(dec->postInput, x + kSubframe, 10);
        melpeCopy(dec->postOutput, o + kSubframe, 10);

        // Compares the level before the tilt with the filtered one. sub is overwritten only
        // afterwards, once its samples have been consumed.
        const std::int16_t g = melpePostLevelGain(ein, melpeSumAbs(o + 10, kSubframe), dec->postLevelGain);
        melpePostGain(sub, o + 10, dec->postLevelGain, g);
        dec->postLevelGain = g;
    }
    melpeVecScale(frame, 28362, 180);
    melpeBiquad(frame, kHighPass, &dec->postHighPass);
    melpeBiquad(frame, kLowPass, &dec->postLowPass);
}
