/*
 * Turns decoded frame parameters into speech one pitch period at a time. For each period the
 * previous and current frames are interpolated at its start, a mixed pulse and noise excitation is
 * built from harmonics, and it passes through spectral enhancement, tilt, LPC synthesis, gain
 * scaling and pulse dispersion. Periods ignore frame borders, so the samples past 180 wait in the
 * decoder state for the next call. Filter memories, random seed, previous frame and noise level
 * also live there, so frames must be rendered in order.
 */
#include "melpe/MelpeSynthesis.hpp"

#include "melpe/MelpePostFilter.hpp"
#include "melpe/MelpeStages.hpp"

namespace {

// Keeps the low 16 bits without saturating, so callers must ensure the value fits or use
// melpeSat16.
std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(v);
}

constexpr int kFrame = 180;
constexpr int kMaxPeriod = 160;

// Indexed by the voicing of bands 1 to 4, band 1 in the top bit. Isolated gaps are bridged:
// pattern 1011 still gives 4000 Hz.
const std::int16_t kCutoffHz[16] = {500,  500,  500,  500,  500,  500,  500,  4000,
                                    1000, 1000, 1000, 4000, 2000, 3000, 3000, 4000};
// floor(2^28 / the encoder's Fourier magnitude weights), Q14.
const std::int16_t kRestoringWeights[10] = {14160, 14695, 15546, 16706, 18137, 19797, 21684, 23732, 25958, 28330};
// The pulse dispersion filter, h[64] weighing the current sample.
const std::int16_t kDispersion[65] = {710,  -345, 9,     1129, -104, 592,    1993, 300, -2319, -1967, 564, -926, 6,
                                      846,  -244, 876,   1156, 155,  2381,   -892, 408, -2539, 25,    608, -409, 973,
                                      705,  -117, 2761,  -378, 236,  -12755, 387,  399, -652,  960,   425, -170, 2406,
                                      -118, 11,   27150, 471,  197,  -1098,  902,  199, -107,  1923,  -6,  -579, 7971,
                                      463,  -40,  -2077, 836,  -34,  -30,    1484, 0,   65,    3724,  401, -461, -5670};

std::int16_t mulQ15(std::int32_t a, std::int32_t b)
{
    return w16((static_cast<std::int64_t>(a) * b) >> 15);
}

// floor(num 32768 / den) for 0 <= num < den, over the whole 32-bit range.
std::int16_t fraction(std::int32_t num, std::int32_t den)
{
    return num >= den ? std::int16_t{32767} : w16((static_cast<std::int64_t>(num) << 15) / den);
}

// Runs before the frame is copied to prevFrame, so the defaults set here are also what the next
// frame interpolates from.
void fixForRate(MelpeDecoderState* dec, MelpeFrameParams* par, std::int16_t rate)
{
    if (rate == 1200 && par->uvFlag) {
        melpeFill(par->fsmag, 8192, 10);
        par->pitch = 6400;
        par->jitter = 8192;
    } else if (rate == 600) {
        melpeFill(par->fsmag, 8192, 10);
        if (par->uvFlag)
            par->pitch = 6400;
        par->jitter = par->uvFlag ? std::int16_t{8192} : std::int16_t{0};
    }
    if (!par->uvFlag && !dec->frameErased)
        melpeFsmagWeight(par->fsmag, kRestoringWeights, par->fsmag);
}

// Where the frame's parameters stand at sample pos: the gain G along its two half-frame targets and
// the weight w of this frame against the previous one. A large gain step moves the other parameters
// along the gain trajectory instead of linearly in time.
void interpolation(const MelpeFrameParams* prev, const MelpeFrameParams* par, int pos, std::int16_t ifact,
                   std::int16_t* gain, std::int16_t* weight)
{
    const std::int16_t gf = melpeDivide16(static_cast<std::int16_t>(pos < 90 ? pos : pos - 90), 90);
    std::int64_t g;
    if (pos < 90)
        g = (static_cast<std::int64_t>(par->gain[0]) * gf + static_cast<std::int64_t>(prev->gain[1]) * (32767 - gf))
            >> 15;
    else
        g = (static_cast<std::int64_t>(par->gain[0]) * (32767 - gf) + static_cast<std::int64_t>(par->gain[1]) * gf)
            >> 15;
    *gain = w16(g);
    // Gains are dB in Q8, so 1536 is 6 dB. With a previous gain of 10240 and both new gains at
    // 15360, position 45 gives G near 12800 and a weight near one half, where linear time would
    // give a quarter.
    const std::int32_t dG = par->gain[1] - prev->gain[1];
    if (dG >= -1536 && dG <= 1536) {
        *weight = ifact;
        return;
    }
    // When the gain first moves against the overall step, the previous frame's parameters hold;
    // when it overshoots the step, the new ones apply in full.
    const std::int32_t dg = *gain - prev->gain[1];
    if ((dg > 0 && dG < 0) || (dg < 0 && dG > 0)) {
        *weight = 0;
        return;
    }
    const std::int32_t a = dg < 0 ? -dg : dg;
    const std::int32_t b = dG < 0 ? -dG : dG;
    *weight = a < b ? fraction(a, b) : std::int16_t{32767};
}

} // namespace

// Follows the gain within a limited slope: after rounding, one call moves the level up by at most
// 9 or down by at most 35 (Q8 dB), so speech lifts it slowly while pauses pull it down faster. The
// result stays within 10 to 80 dB.
void melpeNoiseEstimate(std::int16_t gain, std::int16_t* noiseLevel)
{
    const std::int32_t n = *noiseLevel;
    const std::int16_t up = melpeSat16((static_cast<std::int64_t>(n) * 2048 + 17691 + 1024) >> 11);
    const std::int16_t down = melpeSat16((static_cast<std::int64_t>(n) * 2048 - 17749 * 4 + 1024) >> 11);
    std::int16_t level = gain > up ? up : gain > down ? gain : down;
    if (level < 2560)
        level = 2560;
    if (level > 20480)
        level = 20480;
    *noiseLevel = level;
}

// Spectral subtraction on the gain alone. The noise counts for at most 20 dB, plus a 3 dB margin;
// a gain at or below that sum loses the full 6 dB.
void melpeGainAttenuate(std::int16_t* gain, std::int16_t noiseLevel)
{
    const std::int32_t d = *gain - (noiseLevel < 5120 ? noiseLevel : 5120) - 768;
    if (d <= 0) {
        *gain = w16(*gain - 1536);
        return;
    }
    // -d/10 as a Q12 exponent; a gain far above the noise saturates to no attenuation at all.
    const std::int16_t x = melpeSat16((static_cast<std::int64_t>(d) * -3276) >> 11);
    // This is -10 log10(1 - 10^(-d/10)) in Q8 dB, capped at 6 dB. For d = 2560, or 10 dB, it is
    // -10 log10(0.9), about 0.46 dB or 117.
    const std::int16_t a =
        w16((static_cast<std::int32_t>(melpeLog10(w16(16384 - melpePow10(x, 14)), 14)) * -20480) >> 15);
    *gain = w16(*gain - (a < 1536 ? a : 1536));
}

// Returns the cutoff in eighths of a hertz, 0 when the lowest band is unvoiced. The strengths are
// overwritten with hard 0 or 16384 decisions; repeating the call on them gives the same answer,
// which matters because the synthesis loop calls it for every period.
std::int16_t melpeVoicingCutoff(std::int16_t* bpvc)
{
    if (bpvc[0] < 8192)
        return 0;
    bpvc[0] = 16384;
    int pattern = 0;
    for (int b = 1; b < 5; ++b) {
        bpvc[b] = bpvc[b] > 8192 ? std::int16_t{16384} : std::int16_t{0};
        pattern = (pattern << 1) | (bpvc[b] ? 1 : 0);
    }
    return w16(8 * kCutoffHz[pattern]);
}

// Pitch is Q7 and the result whole samples: without jitter, 6400 becomes 3200, and (3200 + 32) >>
// 6 is 50. Each call advances the seed shared with the excitation phases, so the call order
// affects the output.
std::int16_t melpePeriodLength(std::int16_t pitch, std::int16_t jitter, std::int32_t* seed)
{
    const std::int32_t u = ((melpeRandom(seed) - 16384) * 32767) >> 14;
    const std::int32_t spread = ((u * jitter) >> 15) >> 1;
    const std::int32_t t = ((((16384 - spread) * static_cast<std::int64_t>(pitch)) >> 15) + 32) >> 6;
    // The upper limit matches the period buffers; the lower one leaves enough samples for the
    // ten-word filter memories and the nine-sample gain ramp.
    return static_cast<std::int16_t>(t < 20 ? 20 : t > kMaxPeriod ? kMaxPeriod : t);
}

// Harmonics up to kL keep the pulse phase, those above kH get random phase, and those between
// blend from one to the other. Magnitudes above the cutoff shrink by h, from 1 at the lowest
// cutoffs to 0.7 at the highest.
void melpeExcitation(MelpeDecoderState* dec, const std::int16_t* m, std::int16_t* out, std::int16_t fc, std::int16_t T)
{
    std::int16_t r[kMaxPeriod / 2 + 1];
    melpeRandomIndices(&dec->synthSeed, r, T);
    std::int32_t h, lo, hi;
    if (fc <= 4000) {
        h = 32767, lo = (fc * 13926) >> 15, hi = (fc * 17203) >> 15;
    } else if (fc <= 8000) {
        h = 29491, lo = (fc * 15565) >> 15, hi = (fc * 17203) >> 15;
    } else if (fc <= 16000) {
        h = 26214, lo = (fc * 16056) >> 15, hi = (fc * 16712) >> 15;
    } else if (fc <= 24000) {
        h = 24576, lo = (fc * 15565) >> 15, hi = (fc * 17203) >> 15;
    } else {
        h = 22938, lo = (fc * 15073) >> 15, hi = (fc + 1) >> 1;
    }
    const int n = (T >> 1) + 1;
    // The factor of one half from T/2 harmonics spanning 4000 Hz is already in lo and hi. For fc =
    // 4000 (500 Hz) and T = 50, lo is 1699 and hi 2099, giving kL = 2 and kH = 3.
    int kL = (melpeDivide16(w16(lo), 32000) * T) >> 15;
    int kH = (melpeDivide16(w16(hi), 32000) * T) >> 15;
    // Never above T/2 for a cutoff of at most 4000 Hz; held there so the random values suffice.
    if (kH > n - 1)
        kH = n - 1;
    if (kL > kH)
        kL = kH;
    std::int16_t M[kMaxPeriod / 2 + 1];
    std::int16_t ph[kMaxPeriod / 2 + 1];
    for (int k = 0; k <= kL; ++k)
        M[k] = m[k];
    // Phases count in steps of 1/T cycle. Even harmonics get 0 and odd ones T/2, which lines up
    // their peaks near the middle of the period.
    for (int k = 0; k <= kH; ++k)
        ph[k] = static_cast<std::int16_t>(((k * T) % (2 * T)) >> 1);
    // One running index serves both loops below, so a random value is used for one harmonic only.
    int next = 0;
    for (int k = kL + 1; k <= kH; ++k) {
        const std::int32_t f = melpeDivide16(static_cast<std::int16_t>(k - kL), static_cast<std::int16_t>(kH - kL));
        M[k] = w16(((((f * h) >> 15) - f + 32767) * m[k]) >> 15);
        std::int32_t p = ph[k] - ((r[next++] * f) >> 15);
        if (p < 0)
            p += T;
        ph[k] = static_cast<std::int16_t>(p);
    }
    for (int k = kH + 1; k < n; ++k) {
        M[k] = w16((m[k] * h) >> 15);
        const std::int16_t v = r[next++];
        ph[k] = v == 0 ? std::int16_t{0} : static_cast<std::int16_t>(T - v);
    }
    melpeHarmonicSum(M, ph, out, T);
}

// Inverse real DFT of one period by direct summation. M is scaled in place, so the caller's
// magnitudes are gone afterwards.
void melpeHarmonicSum(std::int16_t* M, const std::int16_t* ph, std::int16_t* out, std::int16_t T)
{
    const std::int16_t d = melpeDivide16(16, T);
    std::int16_t C[2 * kMaxPeriod];
    for (int i = 0; i < T; ++i) {
        // A full cycle is 2^20 here; the second half is folded back by symmetry, and exactly half
        // a cycle is lowered by one so that v >> 4 fits 16 bits. Storing two cycles lets ph[k] +
        // index be looked up without a modulo.
        std::int32_t v = 2 * d * i;
        if (v > 524288)
            v = 1048576 - v;
        if (v == 524288)
            v = 524287;
        C[i] = C[i + T] = melpeCos(static_cast<std::int16_t>(v >> 4));
    }
    // DC, and for even T the harmonic at T/2, have no mirrored partner and so take half the weight
    // of the others.
    M[0] = mulQ15(M[0], d >> 2);
    const int c = T < 4 ? 1 : T >> 1;
    for (int k = 1; k < c; ++k)
        M[k] = mulQ15(M[k], d >> 1);
    M[c] = mulQ15(M[c], T == 2 * c ? d >> 2 : d >> 1);
    for (int i = 0; i < T; ++i) {
        std::int64_t acc = static_cast<std::int64_t>(M[0]) << 15;
        int index = 0;
        for (int k = 1; k <= T / 2; ++k) {
            // Tracks k * i modulo T; since i is below T, one subtraction is enough.
            index += i;
            if (index >= T)
                index -= T;
            acc += static_cast<std::int64_t>(C[ph[k] + index]) * M[k];
            // Clamped after every term, not just at the end, so on overflow the summing order
            // affects the result.
            if (acc > (1 << 30) - 1)
                acc = (1 << 30) - 1;
            if (acc < -(1 << 30))
                acc = -(1 << 30);
        }
        out[i] = melpeSat16((acc + 0x4000) >> 15);
    }
}

// Computes g = 10^L sqrt(T / energy) in logarithms, with L the log10 amplitude in Q12. A first
// pass on reduced samples finds the shift s that uses the available headroom; L1 then puts back
// the 2s bits the shift removed from the energy.
void melpeScaleToGain(MelpeDecoderState* dec, std::int16_t* x, std::int16_t L, std::int16_t T)
{
    std::int16_t y[kMaxPeriod];
    melpeVecShift(y, x, 4, T);
    const std::int32_t E = melpeEnergy(y, T, 1);
    const std::int16_t s = E == 0 ? std::int16_t{0} : w16(4 - ((melpeNormLong(E) - 1) >> 1));
    melpeVecShift(y, x, s, T);
    const std::int32_t L1 = 2466 * s;
    // The added 1 keeps the logarithm defined for a silent period.
    const std::int32_t L2 = melpeLog10Long(melpeEnergy(y, T, 0) + 1, 0);
    const std::int32_t L3 = melpeLog10(static_cast<std::int16_t>(T << 7), 7);
    const std::int16_t g = melpePow10(w16((L3 + 2 * L - 2 * L2 - L1) >> 1), 13);
    // Blends from the previous period's gain over nine samples, in tenths: the first takes 9/10 of
    // the old gain, the ninth 1/10. This avoids a step at the period border.
    for (int k = 1; k <= 9 && k <= T; ++k) {
        const std::int64_t ramp = ((((10 - k) * 26214) >> 3) * static_cast<std::int64_t>(dec->prevScaleGain)
                                   + static_cast<std::int64_t>((k * 26214) >> 3) * g)
                                  >> 15;
        x[k - 1] = w16((static_cast<std::int64_t>(w16(ramp)) * x[k - 1]) >> 13);
    }
    melpeVecScaleQ13(x + 9, g, static_cast<std::int16_t>(T - 9));
    dec->prevScaleGain = g;
}

void melpeSynthesizeFrame(MelpeDecoderState* dec, MelpeFrameParams* par, std::int16_t* out, std::int32_t skipPost,
                          std::int16_t rate)
{
    MelpeFrameParams* prev = &dec->prevFrame;
    if (dec->firstFrame) {
        dec->noiseLevel = par->gain[1];
        dec->firstFrame = 0;
    } else if (!dec->frameErased) {
        // The estimate must see each gain before it is attenuated. Erased frames skip both steps,
        // so they do not move the noise level.
        for (int i = 0; i < 2; ++i) {
            melpeNoiseEstimate(par->gain[i], &dec->noiseLevel);
            melpeGainAttenuate(&par->gain[i], dec->noiseLevel);
        }
    }
    fixForRate(dec, par, rate);

    // Enforces order and a spacing of about 50 Hz before the LSFs are converted or interpolated.
    melpeLsfOrder(par->lsf, 409);
    std::int16_t lpc[10];
    std::int16_t refl[10];
    melpeLsfToLpc(par->lsf, lpc);
    const std::int16_t resGain = melpeSqrtLog(melpeLpcToRefl(lpc, refl), 15);
    const std::int16_t tilt = refl[0] < 0 ? w16(refl[0] >> 1) : std::int16_t{0};

    // An onset far above the previous pitch's octave starts at its own pitch.
    if (par->pitch < (prev->pitch >> 1) && par->gain[0] > prev->gain[1] + 1536)
        prev->pitch = par->pitch;

    // In normal running the count is at most 159, from a 160-sample period starting at 179;
    // another value would index outside out or leftover.
    if (dec->leftoverCount < 0 || dec->leftoverCount > kMaxPeriod)
        dec->leftoverCount = 0;
    // Within the loop leftoverCount is the write position in out. Samples before the starting
    // position must already be there, because the post-filter is handed out from its beginning.
    while (dec->leftoverCount < kFrame) {
        const int pos = dec->leftoverCount;
        const std::int16_t ifact = melpeDivide16(static_cast<std::int16_t>(pos), kFrame);
        std::int16_t G;
        std::int16_t w;
        interpolation(prev, par, pos, ifact, &G, &w);

        std::int16_t l[10];
        std::int16_t a[10];
        melpeVecMix(prev->lsf, par->lsf, l, w, 10);
        melpeLsfToLpc(l, a);
        // Enhancement strength runs from 0 at 12 dB above the noise to 1 at 30 dB above it. At 0
        // the pole, zero and tilt coefficients vanish, so noise-like frames are not sharpened.
        const std::int16_t e = melpeLinearMap(G, w16(dec->noiseLevel + 3072), w16(dec->noiseLevel + 7680), 0, 32767);
        std::int16_t bz[10];
        std::int16_t bp[10];
        melpeBandwidthExpand(a, bz, w16((static_cast<std::int32_t>(e) << 14) >> 15));
        melpeBandwidthExpand(a, bp, mulQ15(e, 26214));
        const std::int16_t tiltCoef[2] = {32767, mulQ15(w16(mulQ15(tilt, w) + mulQ15(dec->prevTilt, 32767 - w)), e)};

        const std::int16_t P = w16(mulQ15(prev->pitch, 32767 - w) + mulQ15(par->pitch, w));
        const std::int32_t r = mulQ15(resGain, w) + mulQ15(dec->prevResidualGain, 32767 - w);
        const std::int16_t scale = w16((static_cast<std::int64_t>(melpeSqrtLog(P, 7)) * ((r * 32000) >> 15)) >> 11);

        // The square root moves the cutoff early towards the new frame: a quarter of the way in,
        // the two cutoffs already weigh the same.
        const std::int16_t sw = melpeSqrtLog(ifact, 15);
        const std::int32_t c0 = melpeVoicingCutoff(prev->bpvc);
        const std::int32_t c1 = melpeVoicingCutoff(par->bpvc);
        const std::int16_t fc = w16(((c0 * (32767 - sw)) >> 15) + ((c1 * sw) >> 15));

        const std::int16_t jitter = w16(mulQ15(prev->jitter, 32767 - ifact) + mulQ15(par->jitter, ifact));
        const std::int16_t T = melpePeriodLength(P, jitter, &dec->synthSeed);

        std::int16_t m[kMaxPeriod];
        // Harmonics without a transmitted magnitude stay at the flat level 8192; DC is zero, and
        // harmonics 1 to 10 are interpolated.
        melpeFill(m, 8192, T);
        m[0] = 0;
        melpeVecMix(prev->fsmag, par->fsmag, m + 1, w, 10);

        // One buffer with room for the longest filter history (64 words) in front of the period.
        std::int16_t buffer[64 + kMaxPeriod];
        std::int16_t* x = buffer + 64;
        melpeExcitation(dec, m, x, fc, T);
        melpeVecScale(x, scale, T);

        melpeCopy(x - 10, dec->enhancementMemory, 10);
        melpeSynthFilter(bp, x, T);
        std::int16_t enhanced[10];
        // Saved before the zero filter overwrites x in place; the next period needs the pole
        // filter's outputs as history for both filters.
        melpeCopy(enhanced, x + T - 10, 10);
        melpeZeroFilter(x, bz, x, T); // its history: the previous pole-filter outputs still in front
        melpeCopy(dec->enhancementMemory, enhanced, 10);

        // The tilt filter's history is its input, so the last sample is saved before filtering
        // changes it.
        x[-1] = dec->tiltMemory;
        dec->tiltMemory = x[T - 1];
        melpeTiltFilter(x, tiltCoef, T);

        melpeCopy(x - 10, dec->synthesisMemory, 10);
        melpeSynthFilter(a, x, T);
        // Taken before the gain scaling, so the synthesis memory stays at excitation level and
        // gain changes do not enter the filter's feedback.
        melpeCopy(dec->synthesisMemory, x + T - 10, 10);

        melpeScaleToGain(dec, x, mulQ15(G, 26214), T);

        // The history must be in place before the save below: for T = 20 the new memory is 44 old
        // samples followed by 20 new ones. It holds undispersed input, so it is saved before the
        // filter runs.
        melpeCopy(x - 64, dec->dispersionMemory, 64);
        melpeCopy(dec->dispersionMemory, x + T - 64, 64);
        melpePulseDispersion(x, kDispersion, T);

        if (pos + T < kFrame) {
            melpeCopy(out + pos, x, T);
        } else {
            // This period completes the frame. The post-filter runs once here, while prev still
            // holds the older LSFs, and the remaining T - head samples, possibly none, are kept
            // without it.
            const int head = kFrame - pos;
            melpeCopy(out + pos, x, static_cast<std::int16_t>(head));
            if (!skipPost)
                melpePostFilter(dec, out, prev->lsf, par->lsf, rate);
            melpeCopy(dec->leftover, x + head, static_cast<std::int16_t>(T - head));
        }
        dec->leftoverCount = static_cast<std::int16_t>(pos + T);
    }
    *prev = *par;
    // Updated only after the loop, since each period interpolates from the old values.
    dec->prevTilt = tilt;
    dec->prevResidualGain = resGain;
    // Turns the end position into a count for the next frame: a period of 50 starting at 170 ends
    // at 220 and leaves 40.
    dec->leftoverCount = static_cast<std::int16_t>(dec->leftoverCount - kFrame);
}
