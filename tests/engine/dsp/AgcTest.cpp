/*
 * Pushes synthetic tones and noise into the gain control and checks what can be pulled out. Pushed
 * samples wait until a whole 10 ms frame per channel exists, and pull then hands out processed
 * samples in the amount the caller asks for. A successful configure has to come before both, since
 * a refused one leaves them without effect, and configuring again empties the queues.
 */
#include "engine/dsp/Agc.hpp"

#include "tests/engine/dsp/Signals.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace AgcTests {

namespace {

using AudioUtils::Agc;
using namespace AudioTestSignals;

// Fixes every setting except rate and channels, so a refusal in the table of formats can only come
// from those two.
bool configureDigital(Agc& agc, int rate, int channels)
{
    return agc.configure(rate, channels, 2, 0, 255, 9, true, 3);
}

TEST(Agc, AcceptsOnlyTheRatesAndChannelsItProcessesCorrectly)
{
    struct Case {
        int rate;
        int channels;
        bool accepted;
        std::size_t frameLength;
    };
    const Case cases[] = {
        {8000, 1, true, 80},  {16000, 1, true, 160}, {16000, 2, true, 160}, {32000, 1, false, 0}, {48000, 2, false, 0},
        {44100, 1, false, 0}, {0, 1, false, 0},      {-16000, 1, false, 0}, {16000, 0, false, 0}, {16000, 3, false, 0},
    };
    for (const Case& c : cases) {
        Agc agc;
        EXPECT_EQ(configureDigital(agc, c.rate, c.channels), c.accepted) << c.rate << " Hz x " << c.channels;
        if (c.accepted) {
            EXPECT_EQ(agc.frameLength(), c.frameLength);
        } else {
            // A refused configuration processes nothing.
            const std::vector<short> block(320, 1000);
            std::vector<short> out(320);
            // 320 samples would fill two mono frames or one stereo frame at 16000 Hz, so the empty
            // pull is not caused by too little input.
            agc.push(block.data(), block.size());
            EXPECT_EQ(agc.pull(out.data(), out.size()), 0u);
        }
    }
    Agc agc;
    EXPECT_FALSE(agc.configure(16000, 1, 9, 0, 255, 9, true, 3)); // mode the library refuses
}

TEST(Agc, AudioLeavesInWholeFramesAfterItEntered)
{
    Agc agc;
    ASSERT_TRUE(configureDigital(agc, 16000, 1));
    std::vector<short> out(100);
    const std::vector<short> block = tone(16000, 440.0, 100, 3000.0);
    agc.push(block.data(), block.size());
    EXPECT_EQ(agc.pull(out.data(), out.size()), 0u);
    agc.push(block.data(), block.size());
    // The two pushes add up to 200 samples: one frame of 160 is processed and 40 wait for more
    // input. The pull takes 100 of the 160, so 60 stay pending, and the waiting 40 are not counted
    // there.
    EXPECT_EQ(agc.pull(out.data(), out.size()), 100u);
    EXPECT_EQ(agc.pending(), 60u);
    EXPECT_EQ(agc.pull(out.data(), 0), 0u);
    EXPECT_EQ(agc.pull(nullptr, 10), 0u);

    // Reconfiguring drops what was queued.
    ASSERT_TRUE(configureDigital(agc, 8000, 1));
    EXPECT_EQ(agc.pull(out.data(), out.size()), 0u);
    agc.push(block.data(), 80);
    EXPECT_EQ(agc.pull(out.data(), out.size()), 80u);
}

TEST(Agc, RaisesAQuietSignal)
{
    Agc agc;
    ASSERT_TRUE(configureDigital(agc, 16000, 1));
    std::vector<short> out(320);
    double lastRms = 0;
    for (int block = 0; block < 150; ++block) {
        const std::vector<short> in = tone(16000, 300.0, 320, 300.0, static_cast<std::size_t>(block) * 320);
        agc.push(in.data(), in.size());
        const std::size_t n = agc.pull(out.data(), out.size());
        // Only the last of 150 blocks of 20 ms counts, which gives the gain 3 seconds to settle.
        // The input has about 212 RMS, so the result must exceed about 265.
        lastRms = rms(out.data(), n);
    }
    // Compression gain lifts a signal far below the target level.
    EXPECT_GT(lastRms, 1.25 * 300.0 / std::sqrt(2.0));
}

TEST(Agc, StereoChannelsAreProcessedApartAndInterleaved)
{
    Agc agc;
    ASSERT_TRUE(configureDigital(agc, 16000, 2));
    std::vector<short> in(640);
    std::vector<short> out(640);
    std::size_t total = 0;
    for (int block = 0; block < 50; ++block) {
        const std::vector<short> left = tone(16000, 440.0, 320, 4000.0, static_cast<std::size_t>(block) * 320);
        for (std::size_t i = 0; i < 320; ++i) {
            in[2 * i] = left[i];
            in[2 * i + 1] = 0;
        }
        agc.push(in.data(), in.size());
        const std::size_t n = agc.pull(out.data(), out.size());
        EXPECT_EQ(n % 2, 0u);
        total += n;
        for (std::size_t i = 1; i < n; i += 2) {
            ASSERT_EQ(out[i], 0) << "silent right channel picked up signal at block " << block;
        }
        if (block > 2) {
            EXPECT_GT(rms(out.data(), n, 2), 1000.0);
        }
    }
    // 50 blocks of 640 samples go in, and at most one block's worth may still be held back.
    EXPECT_GE(total, 640u * 49);
}

TEST(Agc, SteadyStreamsStopGrowingQueues)
{
    Agc agc;
    ASSERT_TRUE(configureDigital(agc, 16000, 2));
    const std::vector<short> in = noise(640, 3000);
    std::vector<short> out(640);
    for (int i = 0; i < 20; ++i) {
        agc.push(in.data(), in.size());
        agc.pull(out.data(), out.size());
    }
    // The first 20 rounds let the buffers reach their working size; 100 more rounds of equal size
    // must then cause no growth.
    const std::uint64_t before = agc.bufferGrowths();
    for (int i = 0; i < 100; ++i) {
        agc.push(in.data(), in.size());
        agc.pull(out.data(), out.size());
    }
    EXPECT_EQ(agc.bufferGrowths(), before);
}

} // namespace

} // namespace AgcTests
