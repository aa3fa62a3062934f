/*
 * Drives the power meter with hand-written millisecond times instead of a real clock, so the
 * window, the hold time and the on/off switch are checked to the exact value.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/groups/PcmPowerMeter.hpp"

namespace PcmPowerMeterTests {

// The meter itself, on a driven clock.
TEST(PcmPowerMeterTest, MeanMagnitudeOverTheWindowAndQuietReadsZero)
{
    PcmPowerMeter meter;
    const std::vector<int16_t> loud(600, 1000);
    meter.feed(loud.data(), loud.size(), 0);
    EXPECT_EQ(meter.level(0), 0.0) << "off: not fed";
    meter.setEnabled(true);
    meter.feed(loud.data(), loud.size(), 1000);
    EXPECT_DOUBLE_EQ(meter.level(1000), 1000.0);
    // The magnitude of -32768 does not fit int16_t. A window not yet full divides by the samples
    // it has: 65535 / 4.
    const std::vector<int16_t> mixed = {-32768, 32767, 0, 0};
    PcmPowerMeter other;
    other.setEnabled(true);
    other.feed(mixed.data(), mixed.size(), 5);
    EXPECT_DOUBLE_EQ(other.level(5), (32768.0 + 32767.0) / 4);
    // The window keeps the newest 500 samples.
    const std::vector<int16_t> quiet(250, 0);
    // Leaves 250 samples of 1000 beside 250 zeros: 250000 / 500 = 500.
    meter.feed(quiet.data(), quiet.size(), 1100);
    EXPECT_DOUBLE_EQ(meter.level(1100), 500.0);
    EXPECT_DOUBLE_EQ(meter.level(1350), 500.0);
    EXPECT_EQ(meter.level(1351), 0.0);
    meter.setEnabled(false);
    EXPECT_EQ(meter.level(1100), 0.0);
}

} // namespace PcmPowerMeterTests
