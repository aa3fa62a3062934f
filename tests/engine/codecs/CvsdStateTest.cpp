/*
 * Checks the one-bit-per-sample CVSD state coder against exact bits, samples and step sizes, first
 * for each direction alone and then for a pair of states. State carries over from call to call, so
 * the exact values hold only for a freshly made CvsdState.
 */
#include "engine/codecs/CvsdState.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace CvsdStateTests {

TEST(CvsdState, FreshEncoderOnSilenceAlternatesBits)
{
    CvsdState state;
    std::vector<std::int16_t> zeros(160, 0);
    // The 0x11 fill differs from the expected 0xAA, so a byte left unwritten is caught.
    std::vector<std::uint8_t> bytes(20, 0x11);
    state.encode(zeros.data(), zeros.size(), bytes.data());
    for (std::uint8_t b : bytes) {
        EXPECT_EQ(b, 0xAA);
    }
    // Every bit differs from the one before, so the step decays at every bit.
    EXPECT_NEAR(state.getStep(), 2000.0f * std::pow(0.98f, 160), 1.0f);
}

TEST(CvsdState, FreshDecoderOnOnesRampsAndClamps)
{
    CvsdState state;
    const std::uint8_t bytes[] = {0xFF, 0xFF};
    std::int16_t out[16] = {};
    state.decode(bytes, 2, out);
    // Unbroken ones make the increments shrink at first (2000, 1920, 1881) and then grow (1962,
    // 2047, up to 2969), until the 14th sample stops at the 16-bit maximum.
    const std::int16_t expected[16] = {2000,  3920,  5801,  7763,  9810,  11948, 14183, 16523,
                                       18972, 21540, 24233, 27060, 30029, 32767, 32767, 32767};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i], expected[i]) << i;
    }
}

TEST(CvsdState, AlternatingBitsDecayToMinimumStep)
{
    CvsdState state;
    std::vector<std::uint8_t> bytes(100, 0xAA);
    std::vector<std::int16_t> out(800);
    state.decode(bytes.data(), bytes.size(), out.data());
    // Even outputs show the step decaying by 0.98 per bit, with the fraction cut off: 2000 *
    // 0.98^2 = 1920.8 gives 1920, and 2000 * 0.98^4 = 1844.7 gives 1844.
    EXPECT_EQ(out[0], 2000);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 1920);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[4], 1844);
    EXPECT_FLOAT_EQ(state.getStep(), CvsdState::kMinimumStep);
}

TEST(CvsdState, PartialByteKeepsBitsAtTheTop)
{
    CvsdState state;
    const std::int16_t three[3] = {0, 0, 0};
    std::uint8_t byte = 0xFF;
    state.encode(three, 3, &byte);
    // Bits 1, 0, 1 fill the byte from the top, and the five unused low bits are cleared although
    // the byte began as 0xFF.
    EXPECT_EQ(byte, 0xA0);
}

// Encoder and decoder run separate states across payload boundaries; a tone must come through the
// pair with most of its energy and in phase (the decoder follows the encoder's integrator).
TEST(CvsdState, ToneSurvivesEncoderDecoderPairAcrossPayloads)
{
    CvsdState encoder;
    CvsdState decoder;
    std::vector<std::int16_t> input(8000);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 400.0 * static_cast<double>(i) / 8000.0));
    }
    std::vector<std::int16_t> output(input.size());
    for (std::size_t offset = 0; offset < input.size(); offset += 160) {
        std::uint8_t payload[20];
        encoder.encode(input.data() + offset, 160, payload);
        decoder.decode(payload, 20, output.data() + offset);
    }
    double inEnergy = 0;
    double outEnergy = 0;
    double cross = 0;
    // The first 800 samples (100 ms) are left out so that start-up does not count.
    for (std::size_t i = 800; i < input.size(); ++i) {
        inEnergy += double(input[i]) * input[i];
        outEnergy += double(output[i]) * output[i];
        cross += double(input[i]) * output[i];
    }
    EXPECT_GT(outEnergy, inEnergy * 0.25);
    EXPECT_LT(outEnergy, inEnergy * 4.0);
    // Normalised correlation: 1 means the same waveform, and an inverted output would be negative.
    EXPECT_GT(cross / std::sqrt(inEnergy * outEnergy), 0.5);
}

} // namespace CvsdStateTests
