/*
 * Runs an encoder's noise pre-processor over synthetic signals and measures what comes out: its
 * delay, the scaling of the first frame, how far steady noise is lowered, how a loud tone
 * survives, and which samples feed the first noise estimate. One more test sends data through the
 * forward transform and back through the inverse. The pre-processor keeps state in the encoder
 * between calls, so tests that compare outputs give each run its own Encoder, and the noise helper
 * repeats exactly for a given seed.
 */
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeNoisePreProcessor.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeNoisePreProcessorTests {

namespace {

// Runs whole blocks of 180 through the pre-processor at 2400 bit/s.
std::vector<std::int16_t> process(MelpeEncoderState* enc, const std::vector<std::int16_t>& in)
{
    std::vector<std::int16_t> out(in.size());
    for (std::size_t at = 0; at + 180 <= in.size(); at += 180)
        melpeNoisePreProcess(enc, in.data() + at, out.data() + at, 2400);
    return out;
}

std::vector<std::int16_t> noise(int n, double rms, std::int32_t seed)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(n));
    // Sums of four uniform values: near enough to Gaussian, with unit variance after scaling.
    for (std::int16_t& v : out) {
        double s = 0;
        for (int i = 0; i < 4; ++i)
            s += (melpeRandom(&seed) - 16384) / 16384.0;
        // A uniform value in [-1, 1) has variance 1/3, so four add up to 4/3 and the factor
        // sqrt(3/4) brings that to 1.
        v = static_cast<std::int16_t>(std::lround(s * std::sqrt(3.0 / 4.0) * rms));
    }
    return out;
}

double rms(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to)
{
    double s = 0;
    for (std::size_t i = from; i < to; ++i)
        s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

// Amplitude of the 1000 Hz component over [from, to) (a multiple of 8 samples).
double toneAmplitude(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to)
{
    double c = 0, s = 0;
    for (std::size_t i = from; i < to; ++i) {
        c += x[i] * std::cos(2 * M_PI * double(i) / 8.0);
        s += x[i] * std::sin(2 * M_PI * double(i) / 8.0);
    }
    // Over whole cycles a tone of amplitude A correlates to A x N / 2, hence the factor 2. Taking
    // cosine and sine together makes the result independent of phase, so the 76-sample lag does
    // not disturb it.
    return 2 * std::sqrt(c * c + s * s) / double(to - from);
}

TEST(MelpeNoisePreProcessorTest, SilenceStaysSilent)
{
    Encoder e;
    std::vector<std::int16_t> out = process(e.get(), std::vector<std::int16_t>(180 * 20, 0));
    for (std::int16_t v : out)
        ASSERT_EQ(v, 0);
}

TEST(MelpeNoisePreProcessorTest, TheOutputLags76SamplesAndTheFirstFrameIsScaledBy012)
{
    Encoder impulse;
    std::vector<std::int16_t> in(180, 0);
    in[0] = 20000;
    std::vector<std::int16_t> out = process(impulse.get(), in);
    int peakAt = 0;
    for (int i = 0; i < 180; ++i)
        if (std::abs(out[static_cast<std::size_t>(i)]) > std::abs(out[static_cast<std::size_t>(peakAt)]))
            peakAt = i;
    EXPECT_EQ(peakAt, 76);
    EXPECT_NEAR(out[76], 0.12 * 20000, 0.01 * 20000);

    Encoder speech;
    std::vector<std::int16_t> x = noise(180, 3000, 17);
    std::vector<std::int16_t> y = process(speech.get(), x);
    for (int i = 0; i < 76; ++i)
        EXPECT_LE(std::abs(y[static_cast<std::size_t>(i)]), 2) << i;
    for (int i = 76; i < 180; ++i)
        EXPECT_NEAR(y[static_cast<std::size_t>(i)], 0.12 * x[static_cast<std::size_t>(i - 76)], 40) << i;

    // The input array may be the output array (the frame driver passes the same one).
    Encoder inPlace;
    std::vector<std::int16_t> z = x;
    melpeNoisePreProcess(inPlace.get(), z.data(), z.data(), 2400);
    EXPECT_EQ(z, y);
}

TEST(MelpeNoisePreProcessorTest, StationaryNoiseIsSuppressedAndAToneFarAboveItPasses)
{
    Encoder e;
    const int settle = 180 * 89; // 2 s
    const int tone = 180 * 22; // 0.5 s
    std::vector<std::int16_t> in = noise(settle + tone, 300, 23);
    // 30 dB above the noise: a power 1000 times larger.
    const double amplitude = std::sqrt(2.0 * 1000.0) * 300;
    // The power of a tone is A^2 / 2, so A = sqrt(2000) x 300, about 13416; the cosine repeats
    // every 8 samples, which is 1000 Hz at 8000 samples a second.
    for (int i = settle; i < settle + tone; ++i)
        in[static_cast<std::size_t>(i)] =
            melpeSat16(std::lround(in[static_cast<std::size_t>(i)] + amplitude * std::cos(2 * M_PI * i / 8.0)));
    std::vector<std::int16_t> out = process(e.get(), in);

    const std::size_t end = static_cast<std::size_t>(settle);
    // The input window sits 76 samples earlier so that both measure the same noise; only the last
    // 22 blocks before the tone count, after the estimate has had time to settle.
    const double suppression = 20 * std::log10(rms(out, end - 180 * 22, end) / rms(in, end - 180 * 22 - 76, end - 76));
    EXPECT_NEAR(suppression, -18.0, 3.0);

    // Skips the lag and a further 256 samples so that the onset of the tone is left out; 1600
    // samples are 200 whole cycles, as toneAmplitude needs.
    const std::size_t from = end + 76 + 256;
    const std::size_t to = from + 1600;
    const double gain = 20 * std::log10(toneAmplitude(out, from, to) / amplitude);
    EXPECT_NEAR(gain, 0.0, 1.0);
}

TEST(MelpeNoisePreProcessorTest, TheFirstNoiseEstimateAt1200ComesFromTheFirst256Samples)
{
    // Samples 180..255 of a 1200 bit/s call shape the first estimate; at 2400 bit/s they cannot.
    std::vector<std::int16_t> base = noise(540, 2000, 5);
    std::vector<std::int16_t> changed = base;
    for (int i = 180; i < 256; ++i)
        changed[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(changed[static_cast<std::size_t>(i)] * 4);
    // Takes x by value because the call writes its output over it, and returns the noise estimate
    // as raw words, two per bin, so that it can be compared exactly.
    auto estimate = [](std::vector<std::int16_t> x, std::int16_t rate) {
        Encoder e;
        melpeNoisePreProcess(e.get(), x.data(), x.data(), rate);
        return std::vector<std::int16_t>(reinterpret_cast<std::int16_t*>(e.get()->npp.noise),
                                         reinterpret_cast<std::int16_t*>(e.get()->npp.noise)
                                             + 2 * MelpeNppState::kBins);
    };
    EXPECT_NE(estimate(base, 1200), estimate(changed, 1200));
    EXPECT_EQ(estimate(base, 2400), estimate(changed, 2400));
}

TEST(MelpeNoisePreProcessorTest, InverseTransformUndoesTheForwardOne)
{
    std::int16_t x[512];
    std::int32_t seed = 3;
    for (int n = 0; n < 256; ++n) {
        x[2 * n] = static_cast<std::int16_t>((melpeRandom(&seed) - 16384) / 2);
        x[2 * n + 1] = 0;
    }
    std::int16_t y[512];
    melpeCopy(y, x, 512);
    const int c1 = melpeFft256Dir(y, 1);
    const int c2 = melpeFft256Dir(y, -1);
    // y = 256 x 2^-(c1 + c2)
    const int shift = 8 - c1 - c2;
    // Forward and inverse together multiply by 256 = 2^8 and each count takes back factors of two;
    // if c1 + c2 = 8, y compares with x directly, otherwise the remaining power is divided out or,
    // when negative, multiplied in.
    for (int n = 0; n < 256; ++n) {
        const double back = shift >= 0 ? y[2 * n] / double(1 << shift) : y[2 * n] * double(1 << -shift);
        EXPECT_NEAR(back, x[2 * n], 4 + std::abs(x[2 * n]) / 200.0) << n;
    }
}

} // namespace

} // namespace MelpeNoisePreProcessorTests
