/*
 * Drives the sample arithmetic helpers from tables of inputs and expected results. The conversions
 * go between milliseconds and interleaved sample counts, while mixing, gain and volume rewrite a
 * buffer in place. Results are clipped to the 16-bit range instead of wrapping, and scaling drops
 * fractions toward zero.
 */
#include "engine/dsp/AudioUtils.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace AudioUtilsTests {

namespace {

TEST(AudioArithmetic, MillisecondsAndSamples)
{
    struct Case {
        int rate;
        int channels;
        // Holds milliseconds in the first table and samples in the second; toSamples is the
        // expected result in both, despite its name.
        long long value;
        long long toSamples;
    };
    // The count covers all channels: 16000 Hz x 2 channels x 50 ms / 1000 is 1600. A rate, channel
    // count or duration that is not positive gives 0.
    const Case toSamples[] = {
        {16000, 2, 50, 1600}, {8000, 1, 20, 160}, {48000, 2, 10, 960}, {44100, 1, 10, 441},
        {0, 2, 50, 0},        {-1, 1, 20, 0},     {16000, 0, 50, 0},   {16000, 1, -20, 0},
    };
    for (const Case& c : toSamples) {
        EXPECT_EQ(AudioUtils::msToSamples(c.rate, c.channels, c.value), static_cast<std::size_t>(c.toSamples))
            << c.rate << " Hz x " << c.channels << ", " << c.value << " ms";
    }
    const Case toMs[] = {
        {16000, 1, 480, 30}, {16000, 2, 1600, 50}, {8000, 1, 159, 19}, // truncated
        {0, 1, 480, 0},      {-8000, 1, 480, 0},   {16000, 0, 480, 0}, // never a division by zero
    };
    for (const Case& c : toMs) {
        EXPECT_EQ(AudioUtils::samplesToMs(c.rate, c.channels, static_cast<std::size_t>(c.value)), c.toSamples)
            << c.rate << " Hz x " << c.channels << ", " << c.value << " samples";
    }
}

TEST(AudioArithmetic, MixSaturatesAtBothEnds)
{
    const std::vector<short> source = {30000, -30000, 100, -32768, 32767};
    std::vector<short> destination = {10000, -10000, -300, -1, 1};
    // 30000 + 10000 is 40000, beyond the range of a short, so it becomes 32767 instead of wrapping
    // to a negative value.
    AudioUtils::mixSaturated(source.data(), destination.data(), source.size());
    EXPECT_EQ(destination, (std::vector<short>{32767, -32768, -200, -32768, 32767}));

    std::vector<short> again = {10000, -10000, -300, -1, 1};
    AudioUtils::mix(source.data(), again.data(), 3); // only count samples are touched
    EXPECT_EQ(again, (std::vector<short>{32767, -32768, -200, -1, 1}));
}

TEST(AudioArithmetic, GainScalesSaturatesAndTruncatesTowardZero)
{
    struct Case {
        int gain;
        std::vector<short> in;
        std::vector<short> out;
    };
    // The gain is a percentage added to 100: 50 turns 1000 into 1500, -100 mutes, and 0 must leave
    // even -32768 untouched.
    const Case cases[] = {
        {50, {1000, -1000, 3, -3}, {1500, -1500, 4, -4}}, // 4.5 and -4.5 truncate toward zero
        {100, {20000, -20000, 7}, {32767, -32768, 14}},
        {-100, {20000, -20000, 7}, {0, 0, 0}},
        {-50, {1001, -1001}, {500, -500}},
        {0, {12345, -32768, 32767}, {12345, -32768, 32767}},
    };
    for (const Case& c : cases) {
        std::vector<short> samples = c.in;
        AudioUtils::applyGain(samples.data(), samples.size(), 1, c.gain);
        EXPECT_EQ(samples, c.out) << "gain " << c.gain;
    }
    // frames x channels samples, not frames.
    std::vector<short> stereo = {100, 100, 100, 100, 100};
    AudioUtils::applyGain(stereo.data(), 2, 2, 100);
    EXPECT_EQ(stereo, (std::vector<short>{200, 200, 200, 200, 100}));
    AudioUtils::applyGain(nullptr, 10, 2, 50); // no crash
}

TEST(AudioArithmetic, VolumeFollowsChannelsAndPercentages)
{
    struct Case {
        int channels;
        int left;
        int right;
        std::vector<short> in;
        std::vector<short> out;
    };
    // Stereo scales each side by its own percentage, while mono uses the mean of both: 100 and 50
    // give 75, so 3 becomes 2.25 and then 2.
    const Case cases[] = {
        {2, 100, 0, {1000, 1000, -2000, -2000}, {1000, 0, -2000, 0}},
        {2, 50, 200, {1000, 20000, -1001, -20000}, {500, 32767, -500, -32768}},
        {1, 100, 50, {1000, -1000, 3}, {750, -750, 2}},
        {1, 100, 100, {1234, -32768}, {1234, -32768}},
        {2, 0, 0, {1234, -4321, 7, 8}, {0, 0, 0, 0}},
        {1, 101, 100, {1000}, {1000}}, // the mean is an integer division: 100
    };
    for (const Case& c : cases) {
        std::vector<short> samples = c.in;
        // The function takes frames, so the sample count is divided by the channels first.
        AudioUtils::applyVolume(samples.data(), samples.size() / static_cast<std::size_t>(c.channels), c.channels,
                                c.left, c.right);
        EXPECT_EQ(samples, c.out) << c.channels << " channels, " << c.left << "/" << c.right;
    }
    AudioUtils::applyVolume(nullptr, 10, 2, 0, 0); // no crash
}

} // namespace

} // namespace AudioUtilsTests
