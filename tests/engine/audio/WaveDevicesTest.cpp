/*
 * Checks both directions between a walk over the sound devices and the hardware ids given out for
 * it. enumerateWaveDevices turns each device's position in the walk into its id, with "-1" for the
 * default, and pcmNameForHardwareId turns an id back into a PCM name. An id therefore has meaning
 * only together with a walk in the same order.
 */
#include "engine/audio/WaveDevices.hpp"

#include <gtest/gtest.h>

namespace WaveDevicesTests {

namespace {

using ConfigurationObjects::AudioDeviceInfo;

TEST(WaveDevicesTest, DefaultComesFirstThenEachDeviceByItsWalkIndex)
{
    AudioDeviceInfo kept;
    kept.hardwareId = "kept";
    std::vector<AudioDeviceInfo> list{kept};
    // Records are appended: the entry already there stays first, and two devices add three
    // records, the default included.
    ASSERT_TRUE(AudioUtils::enumerateWaveDevices({{"hw:0,0", "Card A: Speakers"}, {"hw:1,3", "Card B: HDMI"}}, list));
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ("kept", list[0].hardwareId);
    struct Expected {
        const char* hardwareId;
        const char* name;
        bool isDefault;
    };
    // The id is the place in the walk and not the card number; the two merely coincide here for
    // card 1.
    const Expected expected[] = {
        {"-1", "default", true}, {"0", "Card A: Speakers", false}, {"1", "Card B: HDMI", false}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].hardwareId, list[i + 1].hardwareId);
        EXPECT_EQ(expected[i].name, list[i + 1].name);
        EXPECT_EQ(expected[i].isDefault, list[i + 1].isDefault);
        EXPECT_EQ("", list[i + 1].manufacturer);
    }
}

TEST(WaveDevicesTest, NoDevicesLeaveTheListUnchanged)
{
    AudioDeviceInfo kept;
    kept.hardwareId = "kept";
    std::vector<AudioDeviceInfo> list{kept};
    // The vector type is spelled out because bare braces could also stand for the bool of the
    // other overload. Without devices no default is added either, and that still counts as
    // success.
    EXPECT_TRUE(AudioUtils::enumerateWaveDevices(std::vector<AudioUtils::WaveDevice>{}, list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("kept", list[0].hardwareId);
}

// The machine's own walk: whatever it finds (nothing on a machine without sound cards) comes out
// as the default plus one record per device, and asking twice gives the same list.
TEST(WaveDevicesTest, MachineWalkIsStable)
{
    for (bool output : {false, true}) {
        const std::vector<AudioUtils::WaveDevice> devices = AudioUtils::listWaveDevices(output);
        std::vector<AudioDeviceInfo> list;
        EXPECT_TRUE(AudioUtils::enumerateWaveDevices(output, list));
        // The default record is there only when at least one device is, so the size is either 0 or
        // one more than the walk.
        EXPECT_EQ(devices.empty() ? 0u : devices.size() + 1, list.size());
        EXPECT_EQ(devices.size(), AudioUtils::listWaveDevices(output).size());
    }
}

} // namespace

namespace {

TEST(WaveDevicesTest, HardwareIdsNameTheDeviceToOpen)
{
    const std::vector<AudioUtils::WaveDevice> walk = {{"hw:0,0", "A"}, {"hw:0,1", "B"}, {"hw:1,0", "C"},
                                                      {"hw:2,0", "D"}, {"hw:2,1", "E"}, {"hw:3,0", "F"},
                                                      {"hw:3,1", "G"}, {"hw:4,0", "H"}};
    struct Case {
        const char* hardwareId;
        const char* name;
    };
    // An id counts as a number after leading spaces: "  7" picks entry 7, hw:4,0. Trailing
    // letters, a plus sign, negatives other than "-1" and numbers too large to hold all fall back
    // to entry 0. A valid number past the end, 8 in a walk of eight, gives an empty name instead.
    const Case cases[] = {
        {"", "default"},
        {"-1", "default"},
        {"2", "plughw:1,0"},
        {"  7", "plughw:4,0"},
        {"x", "plughw:0,0"},
        {" 7x", "plughw:0,0"},
        {"+2", "plughw:0,0"},
        {"-2", "plughw:0,0"},
        {"8", ""},
        {"99999999999999999999", "plughw:0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardwareId);
        EXPECT_EQ(AudioUtils::pcmNameForHardwareId(c.hardwareId, walk), c.name);
    }
    // With no devices even entry 0 is past the end, so there is no fallback to give.
    EXPECT_EQ(AudioUtils::pcmNameForHardwareId("0", {}), "");
}

} // namespace

} // namespace WaveDevicesTests
