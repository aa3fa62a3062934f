#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTestSignals.hpp"

namespace MelpeRoundTripTests {

namespace {

// Encodes and decodes a whole signal at one rate, call by call. The noise pre-processor is left out:
// it takes a stationary synthetic vowel for background noise and lowers it.
std::vector<std::int16_t> roundTrip(const std::vector<std::int16_t>& in, int rate)
{
    std::vector<unsigned char> encBlock(kMelpeEncoderStateBytes);
    std::vector<unsigned char> decBlock(kMelpeDecoderStateBytes);
    auto* enc = reinterpret_cast<MelpeEncoderState*>(encBlock.data());
    auto* dec = reinterpret_cast<MelpeDecoderState*>(decBlock.data());
    melpeEncoderInit(enc);
    melpeDecoderInit(dec);
    const std::size_t n = static_cast<std::size_t>(melpeSamplesPerFrame(rate));
    std::vector<std::int16_t> out(in.size());
    for (std::size_t at = 0; at + n <= in.size(); at += n) {
        std::vector<std::int16_t> call(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        std::uint8_t bytes[11];
        melpeEncodeFrame(enc, call.data(), 1, static_cast<std::int16_t>(rate), bytes);
        melpeDecodeFrame(dec, out.data() + at, 0, static_cast<std::int16_t>(n), static_cast<std::int16_t>(rate), bytes);
    }
    return out;
}

double energyDb(const std::int16_t* x, std::size_t n)
{
    double e = 0;
    for (std::size_t i = 0; i < n; ++i)
        e += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(e / static_cast<double>(n) + 1e-9);
}

struct Periodicity {
    int lag; // the shortest lag that comes within 85 % of the best correlation (no multiples)
    double peak; // the best normalised correlation over lags 20..160
};

// x[0..n) against x[lag..lag + n).
Periodicity periodicity(const std::int16_t* x, std::size_t n)
{
    std::vector<double> r(162, 0.0);
    double best = -1;
    for (std::size_t lag = 20; lag <= 161; ++lag) {
        double c = 0, e0 = 0, e1 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c += static_cast<double>(x[i]) * x[i + lag];
            e0 += static_cast<double>(x[i]) * x[i];
            e1 += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        r[lag] = c / std::sqrt(e0 * e1 + 1e-9);
        if (lag <= 160)
            best = std::max(best, r[lag]);
    }
    for (std::size_t lag = 21; lag <= 160; ++lag)
        if (r[lag] >= 0.85 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1])
            return {static_cast<int>(lag), best};
    return {0, best};
}

constexpr std::size_t kSettled = 2400; // 0.3 s
constexpr std::size_t kFrame = 180;
constexpr std::size_t kWindow = 360;

// Every decoded 22.5 ms frame after the first 0.3 s keeps the input's level within 3 dB.
void expectLevelKept(const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& out, int rate)
{
    const double level = energyDb(in.data() + kSettled, in.size() - kSettled);
    for (std::size_t at = kSettled; at + kFrame <= out.size(); at += kFrame)
        ASSERT_NEAR(energyDb(out.data() + at, kFrame), level, 3.0) << rate << " bit/s at sample " << at;
}

TEST(MelpeRoundTripTest, AVowelKeepsItsLevelAndPitch)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(1));
    struct Row {
        int rate;
        int lagTolerance; // of the 80-sample period: 5 % at 2400 bit/s, 10 % below
    } rows[] = {{2400, 4}, {1200, 8}, {600, 8}};
    for (const Row& row : rows) {
        const std::vector<std::int16_t> in = melpeTestVowel(2 * 8640);
        const std::vector<std::int16_t> out = roundTrip(in, row.rate);
        expectLevelKept(in, out, row.rate);
        for (std::size_t at = kSettled; at + kWindow + 161 <= out.size(); at += kFrame) {
            const Periodicity p = periodicity(out.data() + at, kWindow);
            ASSERT_GT(p.peak, 0.9) << row.rate << " bit/s at sample " << at;
            ASSERT_NEAR(p.lag, 80, row.lagTolerance) << row.rate << " bit/s at sample " << at;
        }
    }
}

TEST(MelpeRoundTripTest, NoiseKeepsItsLevelAndStaysUnvoiced)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(1));
    for (int rate : {2400, 1200, 600}) {
        const std::vector<std::int16_t> in = melpeTestNoise(2 * 8640, 5);
        const std::vector<std::int16_t> out = roundTrip(in, rate);
        expectLevelKept(in, out, rate);
        // A voiced frame would put pulses into the output: a correlation near 1 at the pitch lag.
        for (std::size_t at = kSettled; at + kWindow + 161 <= out.size(); at += kFrame)
            ASSERT_LT(periodicity(out.data() + at, kWindow).peak, 0.6) << rate << " bit/s at sample " << at;
    }
}

} // namespace

} // namespace MelpeRoundTripTests
