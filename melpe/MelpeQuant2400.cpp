/*
 * Codes one frame at 2400 bit/s and supplies the LSF weighting, uniform quantiser, band voicing
 * and Fourier magnitude routines that the 1200 bit/s coder also calls. melpeQuantFrame2400 clears
 * the indices, then quantises one parameter after another and writes the quantised values back
 * into the frame. The order matters: the LSF weights need the unquantised LSFs, while the Fourier
 * magnitudes are measured with the quantised LSFs and pitch, and only if band voicing left the
 * frame voiced. The quantised second gain is kept in the encoder state as a reference for the next
 * frame's first gain.
 */
#include "melpe/MelpeQuant2400.hpp"

#include <cstring>

#include "melpe/MelpeAnalysis.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeTables.hpp"

namespace {

inline std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
inline std::int32_t w32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// S[i] = round(32767 sin(i pi / 256)).
const std::int16_t kSine[129] = {
    0,     402,   804,   1206,  1608,  2009,  2410,  2811,  3212,  3612,  4011,  4410,  4808,  5205,  5602,
    5998,  6393,  6786,  7179,  7571,  7962,  8351,  8739,  9126,  9512,  9896,  10278, 10659, 11039, 11417,
    11793, 12167, 12539, 12910, 13279, 13645, 14010, 14372, 14732, 15090, 15446, 15800, 16151, 16499, 16846,
    17189, 17530, 17869, 18204, 18537, 18868, 19195, 19519, 19841, 20159, 20475, 20787, 21096, 21403, 21705,
    22005, 22301, 22594, 22884, 23170, 23452, 23731, 24007, 24279, 24547, 24811, 25072, 25329, 25582, 25832,
    26077, 26319, 26556, 26790, 27019, 27245, 27466, 27683, 27896, 28105, 28310, 28510, 28706, 28898, 29085,
    29268, 29447, 29621, 29791, 29956, 30117, 30273, 30424, 30571, 30714, 30852, 30985, 31113, 31237, 31356,
    31470, 31580, 31685, 31785, 31880, 31971, 32057, 32137, 32213, 32285, 32351, 32412, 32469, 32521, 32567,
    32609, 32646, 32678, 32705, 32728, 32745, 32757, 32765, 32767,
};

constexpr int kSlots = 8;

// Weighted squared error of a Q17 codevector against a target (Q15 copy t, energy e), scaled by 2^-30.
std::int16_t distortion(const std::int16_t* c, const std::int16_t* t, std::int16_t energy, const std::int16_t* ws)
{
    // Expands the weighted square into energy + c c w - 2 c T w, where T = 4t is the Q17 target;
    // shifting by 12 instead of 15 supplies the factor 8. Lost low bits can take an exact match
    // below zero: a single word c = 4000, t = 1000, ws = 2048 with energy 30 gives 30 + 30 - 62 =
    // -2.
    std::int64_t e = 0;
    std::int64_t x = 0;
    for (int i = 0; i < 10; ++i) {
        const std::int32_t p = static_cast<std::int32_t>(c[i]) * ws[i];
        e += static_cast<std::int64_t>(c[i]) * (p >> 15);
        x += static_cast<std::int64_t>(p >> 12) * t[i];
    }
    return w16(energy + (w32(e) >> 15) + (w32(-x) >> 15));
}

// d is also the weighted energy of r, which is why the next stage hands it to distortion as the
// starting energy.
struct Slot {
    std::int16_t d;
    std::int16_t parent;
    std::int16_t codes[4];
    std::int16_t r[10]; // Q17 residual
    std::int16_t t[10]; // Q15 copy
};

// The slot to replace next: the largest distortion, ties to the lower slot unless the scan starts
// at another one.
int worstSlot(const Slot* s, int start)
{
    int worst = start;
    for (int k = 0; k < kSlots; ++k)
        if (s[k].d > s[worst].d)
            worst = k;
    return worst;
}

void twiddle(const MelpeTables* tables, int k, std::int32_t& c, std::int32_t& s)
{
    if (k < 128) {
        c = kMelpeFftTwiddles[2 * k];
        s = kMelpeFftTwiddles[2 * k + 1];
    } else {
        c = tables->fftUpper[k - 128][0];
        s = tables->fftUpper[k - 128][1];
    }
}

// One half of the real-FFT split: twiddle (c, s), the halved sums e, f and differences h, g.
void split(std::int32_t c, std::int32_t s, std::int32_t e, std::int32_t f, std::int32_t h, std::int32_t g,
           std::int16_t* out)
{
    // Rounds to whole units after the first product and again after the second; rounding the full
    // sum once could change the last bit. f arrives already multiplied by 32768, g is scaled here.
    const std::int64_t x =
        ((((static_cast<std::int64_t>(c) * e + 0x4000 + f) & ~0x7fffLL) - static_cast<std::int64_t>(s) * h) + 0x4000)
        >> 15;
    const std::int64_t y =
        ((((static_cast<std::int64_t>(g) * 32768 + 0x4000 - static_cast<std::int64_t>(s) * e) & ~0x7fffLL)
          - static_cast<std::int64_t>(c) * h + 0x4000)
         >> 15);
    out[0] = w16(x);
    out[1] = w16(y);
}

} // namespace

const std::int16_t kMelpeLsfMean2400[10] = {2858, 4291, 6569, 9792, 12935, 15703, 19199, 21921, 25572, 27909};
const std::int16_t kMelpeFsmagWeights[10] = {18956, 18267, 17267, 16068, 14800, 13559, 12379, 11311, 10341, 9475};

// Counts the thresholds passed, which lie halfway between levels, up to n. That makes n + 1
// levels, and input outside the range lands on an end level. The callers pass d = n * 2^(15 - s),
// which makes step the level spacing times 2^s: 98 * 256 = 25088 for s = 7.
void melpeQuantUniform(std::int16_t* value, std::int16_t* index, std::int16_t lo, std::int16_t hi, std::int16_t n,
                       std::int16_t d, std::int16_t precise, std::int16_t s)
{
    const std::int32_t step = melpeDivide16(w16(hi - lo), d);
    int i = 0;
    if (precise != 0) {
        const std::int32_t x = static_cast<std::int32_t>(*value) * (1 << s);
        // The thresholds keep s fraction bits: with lo 5329, hi 9028 and n 98 the step is 4831,
        // and 6000 gives index 18 and comes back as 6008.
        std::int32_t h = static_cast<std::int32_t>(lo) * (1 << s) + (step >> 1);
        while (i < n && x >= h) {
            h += step;
            ++i;
        }
        *value = w16((h - (step >> 1)) >> s);
    } else {
        // Here the fraction is dropped and the loss adds up: from 2560 to 19712 with n 31 the step
        // is 553, so the top level is 19703.
        const std::int16_t st = static_cast<std::int16_t>(step >> s);
        const std::int16_t half = static_cast<std::int16_t>(st >> 1);
        std::int16_t t = w16(lo + half);
        while (i < n && *value >= t) {
            t = w16(t + st);
            ++i;
        }
        *value = w16(t - half);
    }
    *index = static_cast<std::int16_t>(i);
}

// Band 0 decides for the whole frame: at 9830 or below the bands are cleared and 1 is returned.
// Code 0 also stands for a voiced frame whose other bands are unvoiced, so it takes the return
// value to tell the two apart.
std::int16_t melpeQuantBpvc(std::int16_t* bpvc, std::int16_t* code, std::int16_t n)
{
    *code = 0;
    if (bpvc[0] <= 9830) {
        melpeZero(bpvc, n);
        return 1;
    }
    bpvc[0] = 16384;
    for (int b = 1; b < n; ++b) {
        const int voiced = bpvc[b] > 9830 ? 1 : 0;
        bpvc[b] = static_cast<std::int16_t>(voiced ? 16384 : 0);
        *code = static_cast<std::int16_t>((*code << 1) | voiced);
    }
    // Only the top band voiced is not a pattern the decoder knows: it goes unvoiced too.
    if (*code == 1) {
        bpvc[n - 1] = 0;
        *code = 0;
    }
    return 0;
}

// gain[1] is coded first because its quantised value sets both the midpoint and the range used for
// gain[0].
void melpeQuantGain2400(MelpeEncoderState* enc, std::int16_t* gain, std::int16_t* gainIndex)
{
    melpeQuantUniform(&gain[1], &gainIndex[1], 2560, 19712, 31, 31744, 0, 5);
    if (gain[0] < 2560)
        gain[0] = 2560;
    if (gain[0] > 19712)
        gain[0] = 19712;
    const std::int16_t prev = enc->prevGain2;
    const std::int16_t avg = static_cast<std::int16_t>((prev >> 1) + (gain[1] >> 1));
    const std::int32_t jump = gain[1] - prev;
    const std::int32_t off = gain[0] - avg;
    // With 8090 before and 8643 now, avg is 8366, and a first gain from 7599 to 9133 is replaced
    // by it under index 0.
    if ((jump < 0 ? -jump : jump) <= 1279 && (off < 0 ? -off : off) <= 767) {
        gain[0] = avg;
        gainIndex[0] = 0;
    } else {
        // Seven levels over the span of the two second gains, widened by 1536 on both sides and
        // cut to the gain range. The index moves up by one since 0 is taken.
        const std::int32_t lo = (prev < gain[1] ? prev : gain[1]) - 1536;
        const std::int32_t hi = (prev > gain[1] ? prev : gain[1]) + 1536;
        melpeQuantUniform(&gain[0], &gainIndex[0], static_cast<std::int16_t>(lo < 2560 ? 2560 : lo),
                          static_cast<std::int16_t>(hi > 19712 ? 19712 : hi), 6, 24576, 0, 3);
        gainIndex[0] = static_cast<std::int16_t>(gainIndex[0] + 1);
    }
    enc->prevGain2 = gain[1];
}

// Weights an LSF by |A|^2 to the power -0.6 at its own frequency, so values near a resonance,
// where A is small, count most. With |A| = 1, g is 524288 in Q19 and the weight comes to about
// 2048 in Q11.
void melpeLsfWeights(std::int16_t* w, const std::int16_t* lsf, const std::int16_t* lpc)
{
    for (int i = 0; i < 10; ++i) {
        const std::int32_t c = melpeCos(lsf[i]);
        const std::int32_t s = w16(-static_cast<std::int32_t>(melpeSin(lsf[i])));
        // A(e^jw) - 1 by Horner's rule in Q9, from a10 / 8 down.
        std::int32_t re = (c * lpc[9]) >> 18;
        std::int32_t im = (s * lpc[9]) >> 18;
        for (int k = 9; k >= 1; --k) {
            const std::int32_t t = w16((lpc[k - 1] >> 3) + re);
            const std::int32_t nre = w16(((t * c) >> 15) - ((im * s) >> 15));
            im = w16(((t * s) >> 15) + ((im * c) >> 15));
            re = nre;
        }
        const std::int32_t r = w16(512 + re);
        std::int32_t g = w32(2LL * (static_cast<std::int64_t>(r) * r + static_cast<std::int64_t>(im) * im));
        // A zero here would make melpePower return 0 and leave the sharpest resonance without
        // weight.
        if (g < 54)
            g = 54;
        w[i] = melpePower(g, -9830, 19, 11);
    }
    // The two highest LSFs keep about 0.64 and 0.16 of their computed weight.
    w[8] = static_cast<std::int16_t>((w[8] * 20971) >> 15);
    w[9] = static_cast<std::int16_t>((w[9] * 5242) >> 15);
}

// Works through the logarithm: b is in Q14, q and qo are the fraction bits of x and of the result.
// Zero yields 0 even for a negative exponent.
std::int16_t melpePower(std::int32_t x, std::int16_t b, std::int16_t q, std::int16_t qo)
{
    if (x == 0)
        return 0;
    const std::int32_t l = melpeLog10Long(x, q);
    return melpePow10(w16((l * b) >> 14), qo);
}

// Takes 32768 as pi, folds the angle into the first quarter and interpolates between table points
// 128 apart: 64 gives 402 * 64 / 128 = 201.
std::int16_t melpeSin(std::int16_t x)
{
    // |-32768| has no 16-bit value: read as -32767, so the table is never indexed below its start.
    const std::int32_t a = x == -32768 ? 32767 : x < 0 ? -x : x;
    const std::int32_t v = a <= 16384 ? a : 32767 - a;
    const int i = v >> 7;
    std::int32_t r;
    // The peak is the table's last point and has no right-hand neighbour to interpolate with.
    if (i == 128)
        r = kSine[128];
    else
        r = kSine[i] + (((v - 128 * i) * (kSine[i + 1] - kSine[i])) >> 7);
    return w16(x < 0 ? -r : r);
}

// Carries eight paths from stage to stage and picks the best only after the fourth. lsf is read in
// full before out is written, so both may be the same array.
void melpeMsvq2400(const std::int16_t* lsf, const std::int16_t* w, std::int16_t* out, std::uint16_t* index)
{
    const MelpeTables* tables = melpeTablesInUse();
    if (tables == nullptr)
        return;
    std::int32_t wmax = w[0] < 0 ? 0 : w[0];
    for (int i = 1; i < 10; ++i)
        if (w[i] > wmax)
            wmax = w[i];
    // Brings the largest weight to 4096 or less, so a squared term stays within about 2^27 and ten
    // of them fit 32 bits. The common scale leaves the ranking alone apart from lost low bits.
    const int sh = wmax > 16384 ? 3 : wmax > 8192 ? 2 : wmax > 4096 ? 1 : 0;
    std::int16_t ws[10];
    for (int i = 0; i < 10; ++i)
        ws[i] = static_cast<std::int16_t>(w[i] >> sh);

    std::int16_t target[10];
    std::int16_t t[10];
    std::int64_t energy = 0;
    for (int i = 0; i < 10; ++i) {
        // Four times the distance from the mean, limited once that distance reaches 8192; the mean
        // is added back at the end.
        target[i] = melpeSat16(4 * (static_cast<std::int32_t>(lsf[i]) - kMelpeLsfMean2400[i]));
        t[i] = static_cast<std::int16_t>(target[i] >> 2);
        energy += static_cast<std::int64_t>(target[i]) * ((static_cast<std::int32_t>(target[i]) * ws[i]) >> 15);
    }
    const std::int32_t e32 = w32(energy);
    const std::int16_t e0 = e32 >= (1 << 30) ? 32767 : e32 < -(1 << 30) ? -32768 : static_cast<std::int16_t>(e32 >> 15);

    static constexpr int kSizes[4] = {128, 64, 64, 64};
    Slot list[2][kSlots];
    Slot* prev = list[0];
    Slot* cur = list[1];
    // Runs on through all four stages, and stage 0 adds to it without being bound by it, so
    // resetting it per stage could select other codes.
    int updates = 0;
    for (int stage = 0; stage < 4; ++stage) {
        const std::int16_t* book = melpeLsfStage2400(tables, stage);
        for (int k = 0; k < kSlots; ++k) {
            cur[k].d = 32767;
            cur[k].parent = 0;
        }
        int worst = 0;
        const int survivors = stage == 0 ? 1 : kSlots;
        for (int j = 0; j < kSizes[stage]; ++j) {
            const std::int16_t* c = book + 10 * j;
            for (int p = 0; p < survivors; ++p) {
                const std::int16_t d = stage == 0 ? distortion(c, t, e0, ws) : distortion(c, prev[p].t, prev[p].d, ws);
                if (d > cur[worst].d)
                    continue;
                cur[worst].d = d;
                cur[worst].parent = static_cast<std::int16_t>(p);
                cur[worst].codes[stage] = static_cast<std::int16_t>(j);
                ++updates;
                // Past 256 updates the list is no longer rescanned: the same slot keeps being replaced.
                if (stage == 0 || updates < 256)
                    worst = worstSlot(cur, 0);
                else if (updates == 256)
                    worst = worstSlot(cur, worst);
            }
        }
        // Each survivor inherits its parent's codes and moves its residual on by the codevector taken.
        for (int k = 0; k < kSlots; ++k) {
            Slot& s = cur[k];
            const std::int16_t* parentResidual = stage == 0 ? target : prev[s.parent].r;
            if (stage > 0)
                for (int st = 0; st < stage; ++st)
                    s.codes[st] = prev[s.parent].codes[st];
            const std::int16_t* c = book + 10 * s.codes[stage];
            for (int i = 0; i < 10; ++i) {
                s.r[i] = melpeSat16(static_cast<std::int32_t>(parentResidual[i]) - c[i]);
                s.t[i] = static_cast<std::int16_t>(s.r[i] >> 2);
            }
        }
        // The new survivors become the parents. Two lists are needed because the parents must stay
        // intact while a stage is searched.
        Slot* swap = prev;
        prev = cur;
        cur = swap;
    }
    int best = 0;
    for (int k = 1; k < kSlots; ++k)
        if (prev[k].d < prev[best].d)
            best = k;
    for (int stage = 0; stage < 4; ++stage)
        index[stage] = static_cast<std::uint16_t>(prev[best].codes[stage]);
    for (int i = 0; i < 10; ++i) {
        std::int16_t v = kMelpeLsfMean2400[i];
        for (int stage = 0; stage < 4; ++stage)
            v = w16(v + (melpeLsfStage2400(tables, stage)[10 * prev[best].codes[stage] + i] >> 2));
        out[i] = v;
    }
}

// Treats 512 real samples as 256 complex ones, then separates bins k and 256 - k in pairs. The
// result replaces x as real and imaginary parts in turn; without tables x stays as it was.
void melpeRealFft512(std::int16_t* x)
{
    const MelpeTables* tables = melpeTablesInUse();
    if (tables == nullptr)
        return;
    melpeFft256(x);
    // Makes room for the sums below. The caller is not told of the halving, so only ratios between
    // bins carry meaning afterwards.
    if (melpeMaxAbs(x, 512) > 16383)
        melpeHalve(x, 512);
    for (int k = 1; k < 128; ++k) {
        const std::int32_t a = x[2 * k];
        const std::int32_t b = x[2 * k + 1];
        const std::int32_t c = x[512 - 2 * k];
        const std::int32_t d = x[513 - 2 * k];
        const std::int32_t e = (b + d) >> 1;
        const std::int32_t f = ((a + c) >> 1) * 32768;
        std::int32_t tc, ts;
        twiddle(tables, k, tc, ts);
        split(tc, ts, e, f, w16(a - c) >> 1, w16(b - d) >> 1, x + 2 * k);
        twiddle(tables, 256 - k, tc, ts);
        split(tc, ts, e, f, w16(c - a) >> 1, w16(d - b) >> 1, x + 512 - 2 * k);
    }
    // Bin 0 is the plain sum without an imaginary part. Bin 128 is its own mirror and keeps the
    // value left by the 256-point FFT.
    x[0] = w16(x[0] + x[1]);
    x[1] = 0;
}

// Finds the strongest bin around each pitch harmonic and scales the peaks against their mean
// power, so the signal level and the shifts cancel. Harmonics not measured keep 8192.
void melpeFsmagMeasure(const std::int16_t* res, std::int16_t* mag, std::int16_t pitch, std::int16_t n)
{
    std::int32_t m = melpeMaxAbs(res, 200);
    if (m > 32767)
        m = 32767;
    const std::int16_t sh = melpeNormShort(static_cast<std::int16_t>(m));
    melpeFill(mag, 8192, n);
    std::int16_t buf[512] = {};
    melpeVecShlSat(buf, res, sh, 200);
    melpeRealFft512(buf);

    const std::int16_t sp = melpeDivide16(512, pitch); // bins per harmonic, Q8
    const std::int16_t q = static_cast<std::int16_t>(sp >> 2);
    // For a pitch of 50 samples (6400) sp is 2621 and q is 655, so 10 bins are scanned per
    // harmonic, 5 to 14 for the first.
    const int width = q >> 6;
    const int hw = width >> 1;
    // One harmonic per four samples of pitch period: 6400 gives 12, cut to n.
    int harmonics = pitch >> 9;
    if (harmonics > n)
        harmonics = n;
    std::int32_t peaks[10] = {};
    std::int64_t sum = 0;
    std::int16_t hk = 0;
    for (int k = 1; k <= harmonics; ++k) {
        hk = w16(hk + q);
        const int centre = (hk + 32) >> 6;
        std::int64_t peak = 0;
        for (int b = centre - hw; b < centre - hw + width; ++b) {
            if (b < 0 || b > 255)
                continue;
            // Both parts near full scale would wrap a 32-bit sum; the limit below takes it instead.
            const std::int64_t p = static_cast<std::int64_t>(buf[2 * b]) * buf[2 * b]
                                   + static_cast<std::int64_t>(buf[2 * b + 1]) * buf[2 * b + 1];
            if (p > peak)
                peak = p;
        }
        if (peak > (1LL << 30) - 1)
            peak = (1LL << 30) - 1;
        peaks[k - 1] = static_cast<std::int32_t>(peak);
        sum += peak;
    }
    // The added 1 keeps the divisor above zero for silent input. e and ns turn twice the sum into
    // a 16-bit divisor, and the peaks get the same shifts below so that the ratio holds.
    std::int64_t s2 = 2 * sum + 1;
    int e = 0;
    while (s2 > 0x7fffffffLL) {
        s2 >>= 1;
        ++e;
    }
    const int ns = melpeNormLong(static_cast<std::int32_t>(s2));
    const std::int16_t den = static_cast<std::int16_t>((s2 << ns) >> 16);
    const std::int16_t r = melpeDivide16(static_cast<std::int16_t>(harmonics << 10), den);
    for (int k = 1; k <= harmonics; ++k) {
        const std::int32_t v = w32((static_cast<std::int64_t>(peaks[k - 1]) << ns) >> (e + 16));
        // The root is taken of about 2048 * harmonics * peak / sum, so equal peaks give about 2048
        // each.
        mag[k - 1] = melpeSqrt(w16((static_cast<std::int32_t>(w16(v)) * r) >> 13));
    }
}

// On a tie the lower index stays. x is read in full before out is written, so the two may be one
// array; without tables nothing is written and 0 is returned.
std::int32_t melpeFsmagVq(const std::int16_t* x, std::int16_t* out, std::uint16_t* index)
{
    const MelpeTables* tables = melpeTablesInUse();
    if (tables == nullptr)
        return 0;
    int best = 0;
    std::int32_t bestError = 0;
    for (int j = 0; j < 256; ++j) {
        std::uint32_t err = 0;
        for (int i = 0; i < 10; ++i) {
            const std::int32_t d = w16(x[i] - tables->fsmag[j][i]);
            err += static_cast<std::uint32_t>(d * d);
        }
        const std::int32_t e = static_cast<std::int32_t>(err);
        if (j == 0 || e < bestError) {
            best = j;
            bestError = e;
        }
    }
    *index = static_cast<std::uint16_t>(best);
    melpeCopy(out, tables->fsmag[best], 10);
    return bestError;
}

// Shifts past 31 act as 31, and the 64-bit product stays exact until it is limited. s must not be
// negative.
void melpeVecShlSat(std::int16_t* dst, const std::int16_t* src, std::int16_t s, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = melpeSat16(static_cast<std::int64_t>(src[i]) * (std::int64_t{1} << (s > 31 ? 31 : s)));
}

// Shifts above 15 act as 15 and leave 0 or -1. Negative values round down: -5 shifted by 1 gives
// -3.
void melpeVecShr(std::int16_t* dst, const std::int16_t* src, std::int16_t s, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = static_cast<std::int16_t>(src[i] >> (s > 15 ? 15 : s));
}

void melpeVecSubSat(std::int16_t* dst, const std::int16_t* a, const std::int16_t* b, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = melpeSat16(static_cast<std::int32_t>(a[i]) - b[i]);
}

void melpeQuantFrame2400(MelpeEncoderState* enc, MelpeFrameParams* par, const std::int16_t* lpc)
{
    MelpeQuantIndices* x = &enc->indices;
    std::memset(static_cast<void*>(x), 0, sizeof *x);

    std::int16_t w[10];
    // Must come before the next step, which overwrites the LSFs the weights are taken from.
    melpeLsfWeights(w, par->lsf, lpc);
    melpeMsvq2400(par->lsf, w, par->lsf, x->lsfIndex);
    melpeLsfOrder(par->lsf, 409);

    std::int16_t y = melpeLog10(par->pitch, 7);
    std::int16_t code = 0;
    melpeQuantUniform(&y, &code, 5329, 9028, 98, 25088, 1, 7);
    x->pitchIndex = static_cast<std::uint16_t>(code);
    par->pitch = melpePow10(y, 7);

    std::int16_t gains[2];
    melpeQuantGain2400(enc, par->gain, gains);
    x->gainIndex[0] = static_cast<std::uint16_t>(gains[0]);
    x->gainIndex[1] = static_cast<std::uint16_t>(gains[1]);

    const bool jitter = par->jitter >= 4096;
    par->jitter = static_cast<std::int16_t>(jitter ? 8192 : 0);
    x->jitterIndex[0] = jitter ? 1 : 0;

    par->uvFlag = melpeQuantBpvc(par->bpvc, &code, 5);
    x->bpvcIndex[0] = static_cast<std::uint16_t>(code);

    // An unvoiced frame keeps these flat values, and they are weighted and coded below just like
    // measured ones.
    melpeFill(par->fsmag, 8192, 10);
    if (par->uvFlag == 0) {
        std::int16_t lsf[10];
        std::int16_t a[10];
        std::int16_t work[200];
        melpeCopy(lsf, par->lsf, 10);
        melpeLsfToLpc(lsf, a);
        melpeZeroFilter(enc->speechBuf + 150, a, work, 200);
        melpeVecMult(work, kMelpeHammingWindow, work, 200);
        melpeFsmagMeasure(work, par->fsmag, par->pitch, 10);
    }
    melpeFsmagWeight(par->fsmag, kMelpeFsmagWeights, par->fsmag);
    melpeFsmagVq(par->fsmag, par->fsmag, &x->fsmagIndex);
    x->uvFlags[0] = static_cast<std::uint16_t>(par->uvFlag);
}
