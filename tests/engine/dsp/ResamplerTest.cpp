/*
 * Converts interleaved blocks between rates and channel counts and checks the length, content and
 * memory use of the results. Each process call takes input, an output buffer and its capacity in
 * samples, and returns how many samples it wrote. Rate conversion keeps history between calls, so
 * the first block may come out short and a stream has to pass through one object in order.
 * Unusable formats leave the object invalid, and process then returns 0.
 */
#include "engine/dsp/Resampler.hpp"

#include "tests/engine/dsp/Signals.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ResamplerTests {

namespace {

using AudioUtils::Resampler;
using namespace AudioTestSignals;

TEST(Resampler, UpsamplingGivesTwiceTheInputOnceTheHistoryHasFilled)
{
    Resampler r(8000, 1, 16000, 1);
    ASSERT_TRUE(r.isValid());
    std::vector<short> out(640);
    std::vector<short> all;
    for (int block = 0; block < 60; ++block) {
        const std::vector<short> in = tone(8000, 1000.0, 160, 8000.0, static_cast<std::size_t>(block) * 160);
        const std::size_t n = r.process(in.data(), in.size(), out.data(), out.size());
        // Only the first block may fall short while the history fills; after it, 160 samples in
        // must give exactly 320 out.
        if (block >= 1) {
            EXPECT_EQ(n, 320u) << "block " << block;
        }
        all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    // The tone keeps its pitch: 1 kHz over the last second of output (16000 samples).
    ASSERT_GE(all.size(), 16000u);
    // Taking the last 16000 samples skips the start-up. The right pitch shows as about 1000 rises
    // in that second, and an unchanged level as 8000 / sqrt(2), about 5657 RMS.
    const std::size_t crossings = upwardCrossings(all.data() + all.size() - 16000, 16000);
    EXPECT_NEAR(static_cast<double>(crossings), 1000.0, 5.0);
    EXPECT_NEAR(rms(all.data() + all.size() - 16000, 16000), 8000.0 / std::sqrt(2.0), 300.0);
}

TEST(Resampler, SameRateChannelChanges)
{
    struct Case {
        int from;
        int to;
        std::vector<short> in;
        std::size_t capacity;
        std::vector<short> out;
    };
    // Averages must not overflow and truncate toward zero: -3 and 0 give -1, 32767 twice stays
    // 32767, and -32768 with -32767 gives -32767. When the channel count changes, a small capacity
    // shortens the result; when it stays the same, the capacity must hold the whole input or
    // nothing is written.
    const Case cases[] = {
        {1, 2, {1, -2, 3}, 6, {1, 1, -2, -2, 3, 3}},
        {1, 2, {1, -2, 3}, 5, {1, 1, -2, -2}}, // whole frames within the capacity
        {2, 1, {10, 20, -3, 0, 32767, 32767, -32768, -32767}, 4, {15, -1, 32767, -32767}},
        {2, 1, {10, 20, 30}, 4, {15}}, // a lone trailing sample is ignored
        {1, 1, {5, 6, 7}, 3, {5, 6, 7}},
        {2, 2, {5, 6, 7, 8}, 3, {}}, // capacity below count: nothing
        {2, 2, {5, 6, 7, 8, 9}, 5, {5, 6, 7, 8}}, // whole frames only
    };
    for (const Case& c : cases) {
        Resampler r(16000, c.from, 16000, c.to);
        ASSERT_TRUE(r.isValid());
        // The four extra elements and the fill value 99 expose writes past the capacity as well as
        // past the returned count.
        std::vector<short> out(c.capacity + 4, 99);
        const std::size_t n = r.process(c.in.data(), c.in.size(), out.data(), c.capacity);
        EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + static_cast<long>(n)), c.out)
            << c.from << " -> " << c.to << " channels, capacity " << c.capacity;
        for (std::size_t i = n; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 99) << "written beyond the result at " << i;
        }
    }
}

TEST(Resampler, InPlaceConversionsStayWithinCapacity)
{
    constexpr short guard = 0x5A5A;
    struct Case {
        int fromRate;
        int fromChannels;
        int toRate;
        int toChannels;
    };
    const Case cases[] = {
        {16000, 1, 16000, 2}, {16000, 2, 16000, 1}, {8000, 1, 16000, 2}, {16000, 2, 8000, 1}, {8000, 1, 48000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fromRate << "x" << c.fromChannels << " -> " << c.toRate << "x"
                                        << c.toChannels);
        Resampler r(c.fromRate, c.fromChannels, c.toRate, c.toChannels);
        ASSERT_TRUE(r.isValid());
        const std::size_t count = 160;
        // Full results would be 320, 80, 640, 40 and 960 samples in table order, so three of the
        // five have to be cut off.
        const std::size_t capacity = 200; // less than most of these conversions yield
        for (int block = 0; block < 5; ++block) {
            std::vector<short> buffer(capacity + 16, guard);
            std::vector<short> mono = tone(c.fromRate, 440.0, count / static_cast<std::size_t>(c.fromChannels), 8000.0,
                                           static_cast<std::size_t>(block) * count);
            for (std::size_t i = 0; i < count; ++i) {
                // The integer division repeats each tone sample once per source channel: for
                // stereo, buffer[0] and buffer[1] both take mono[0].
                buffer[i] = mono[i / static_cast<std::size_t>(c.fromChannels)];
            }
            // Input and output share the buffer, so the input is saved before process overwrites
            // it.
            const std::vector<short> original(buffer.begin(), buffer.begin() + count);
            const std::size_t n = r.process(buffer.data(), count, buffer.data(), capacity);
            EXPECT_LE(n, capacity);
            EXPECT_EQ(n % static_cast<std::size_t>(c.toChannels), 0u);
            for (std::size_t i = capacity; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], guard) << "guard overwritten at " << i;
            }
            if (c.fromRate == c.toRate && c.toChannels == 2) {
                // Duplicated from the end backwards: every frame holds the original sample twice.
                ASSERT_EQ(n, capacity);
                // Going forwards would write sample 0 into slots 0 and 1 and lose sample 1 before
                // it was read. With room for 200, only the first 100 of the 160 input samples
                // appear.
                for (std::size_t i = 0; i < n / 2; ++i) {
                    ASSERT_EQ(buffer[2 * i], original[i]);
                    ASSERT_EQ(buffer[2 * i + 1], original[i]);
                }
            }
            if (c.fromRate == c.toRate && c.toChannels == 1) {
                ASSERT_EQ(n, count / 2);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(buffer[i], original[2 * i]); // equal left and right average to themselves
                }
            }
        }
    }
}

TEST(Resampler, StereoTargetsGetEqualChannelsAndStereoSourcesAreAveraged)
{
    Resampler up(8000, 2, 16000, 2);
    ASSERT_TRUE(up.isValid());
    std::vector<short> in(320);
    // At 8000 Hz a 500 Hz sine takes 16 samples per period, so 160 samples hold ten whole periods
    // and the block can be repeated without a jump.
    const std::vector<short> left = tone(8000, 500.0, 160, 10000.0);
    for (std::size_t i = 0; i < 160; ++i) {
        in[2 * i] = left[i];
        in[2 * i + 1] = 0; // the mean carries half the left channel
    }
    std::vector<short> out(1280);
    std::size_t n = 0;
    for (int block = 0; block < 10; ++block) {
        n = up.process(in.data(), in.size(), out.data(), out.size());
    }
    ASSERT_EQ(n, 640u);
    for (std::size_t i = 0; i < n; i += 2) {
        ASSERT_EQ(out[i], out[i + 1]);
    }
    // Averaging with silence halves the amplitude from 10000 to 5000, about 3536 RMS. The upper
    // bound rules out the left channel passing at full level, about 7071.
    EXPECT_GT(rms(out.data(), n, 2), 1500.0);
    EXPECT_LT(rms(out.data(), n, 2), 5000.0);
}

TEST(Resampler, RefusedFormatsConvertNothing)
{
    struct Case {
        int fromRate;
        int fromChannels;
        int toRate;
        int toChannels;
    };
    // Rates must be positive and channels 1 or 2, even when both rates match and only channels
    // would change. 8000 to 8000000 is a factor of 1000.
    const Case cases[] = {
        {0, 1, 16000, 1},     {16000, 1, 0, 1},    {-1, 1, 16000, 2},     {16000, 1, -1, 1},
        {16000, 3, 16000, 1}, {16000, 1, 8000, 0}, {8000, 1, 8000000, 1}, // ratio beyond the converter's range
    };
    for (const Case& c : cases) {
        Resampler r(c.fromRate, c.fromChannels, c.toRate, c.toChannels);
        EXPECT_FALSE(r.isValid()) << c.fromRate << "x" << c.fromChannels << " -> " << c.toRate << "x" << c.toChannels;
        std::vector<short> samples(320, 1000);
        std::vector<short> out(2000);
        EXPECT_EQ(r.process(samples.data(), samples.size(), out.data(), out.size()), 0u);
    }
}

TEST(Resampler, SteadyStreamsStopGrowingScratches)
{
    Resampler r(8000, 1, 16000, 2);
    std::vector<short> out(1280);
    const std::vector<short> in = tone(8000, 300.0, 160);
    for (int i = 0; i < 20; ++i) {
        r.process(in.data(), in.size(), out.data(), out.size());
    }
    // Twenty blocks bring the scratch buffers to the size this block length needs; later calls
    // must reuse them.
    const std::uint64_t before = r.scratchGrowths();
    for (int i = 0; i < 100; ++i) {
        r.process(in.data(), in.size(), out.data(), out.size());
    }
    EXPECT_EQ(r.scratchGrowths(), before);
}

} // namespace

} // namespace ResamplerTests
