/*
 * Checks the audio and network device descriptors: reading JSON, writing it, the one-line text
 * from describe, and copying. Reading is lenient about types but strict about syntax: a valid
 * value that is not an object still resets the fields and returns true, while broken text returns
 * false and changes nothing. Several tests start from a filled object, so that a field which is
 * not reset gets noticed. The attached value stands apart: an audio read keeps it and comparison
 * ignores it.
 */
#include "shared/descriptors/DeviceDescriptors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace DeviceDescriptorsTests {

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {

// All fifteen JSON fields get a value other than their default of 0, false or empty, so a read
// that skips one leaves a trace. attached is not set here; a test that needs it adds it.
AudioDeviceDescriptor fullAudioDescriptor()
{
    AudioDeviceDescriptor d;
    d.deviceId = 7;
    d.samplingRate = 48000;
    d.channels = 2;
    d.direction = AudioDeviceDescriptor::directionOutput;
    d.boostPercentage = 10;
    d.isAdad = true;
    d.name = "Speaker";
    d.manufacturer = "Maker";
    d.model = "M1";
    d.hardwareId = "3";
    d.serialNumber = "SN";
    d.isDefault = true;
    d.type = "usb";
    d.extra = "x";
    d.isPresent = true;
    return d;
}

} // namespace

// One key per row: what the reader makes of each kind of JSON value.
TEST(DeviceDescriptors, AudioDescriptorConversions)
{
    // Numbers lose their fraction toward zero, so -3.7 becomes -3, and 4294967297, which is 2^32 +
    // 1, keeps its low 32 bits and becomes 1. A bool counts as 0 or 1 in deviceId, channels and
    // boostPercentage, but direction turns it down and stays 0. Flags take real bools only, so 1
    // and "true" both read as false.
    const struct {
        const char* text;
        // Each lambda has a type of its own; std::function gives the rows a common one.
        std::function<bool(const AudioDeviceDescriptor&)> holds;
        const char* what;
    } cases[] = {
        {R"({"deviceId":true})", [](const AudioDeviceDescriptor& d) { return d.deviceId == 1; }, "bool id is 1"},
        {R"({"deviceId":"5"})", [](const AudioDeviceDescriptor& d) { return d.deviceId == 0; }, "text id is 0"},
        {R"({"deviceId":-3.7})", [](const AudioDeviceDescriptor& d) { return d.deviceId == -3; }, "truncated"},
        {R"({"deviceId":4294967297})", [](const AudioDeviceDescriptor& d) { return d.deviceId == 1; }, "low 32 bits"},
        {R"({"deviceId":null})", [](const AudioDeviceDescriptor& d) { return d.deviceId == 0; }, "null id is 0"},
        {R"({"samplingRate":16000.7})", [](const AudioDeviceDescriptor& d) { return d.samplingRate == 16000; },
         "rate truncated"},
        {R"({"channels":false})", [](const AudioDeviceDescriptor& d) { return d.channels == 0; }, "false is 0"},
        {R"({"boostPercentage":true})", [](const AudioDeviceDescriptor& d) { return d.boostPercentage == 1; },
         "bool boost is 1"},
        {R"({"direction":true})", [](const AudioDeviceDescriptor& d) { return d.direction == 0; },
         "bool direction refused"},
        {R"({"direction":2.9})", [](const AudioDeviceDescriptor& d) { return d.direction == 2; },
         "direction truncated"},
        {R"({"direction":9})", [](const AudioDeviceDescriptor& d) { return d.direction == 9; },
         "direction not range-checked"},
        {R"({"isDefault":1})", [](const AudioDeviceDescriptor& d) { return !d.isDefault; }, "1 is not a bool"},
        {R"({"isAdad":true})", [](const AudioDeviceDescriptor& d) { return d.isAdad; }, "bool flag"},
        {R"({"isPresent":"true"})", [](const AudioDeviceDescriptor& d) { return !d.isPresent; }, "text flag"},
        {R"({"name":5})", [](const AudioDeviceDescriptor& d) { return d.name.empty(); }, "number name is empty"},
        {R"({"name":""})", [](const AudioDeviceDescriptor& d) { return d.name.empty(); }, "empty name"},
        {R"({"hardwareId":"-1"})", [](const AudioDeviceDescriptor& d) { return d.hardwareId == "-1"; }, "text"},
        {R"({"Name":"x"})", [](const AudioDeviceDescriptor& d) { return d.name.empty(); }, "keys are exact"},
        {R"({"extra":"a","extra":"b"})", [](const AudioDeviceDescriptor& d) { return d.extra == "b"; },
         "last repeat counts"},
    };
    for (const auto& c : cases) {
        AudioDeviceDescriptor d = fullAudioDescriptor();
        ASSERT_TRUE(d.deserialize(c.text)) << c.text;
        EXPECT_TRUE(c.holds(d)) << c.what << ": " << c.text;
    }
}

TEST(DeviceDescriptors, AudioDescriptorReadReplacesEveryField)
{
    for (const char* text : {"{}", " [1,2] ", "42", "\"name\"", "null"}) {
        AudioDeviceDescriptor d = fullAudioDescriptor();
        // This value lies outside the JSON fields. The read must leave it alone, and the
        // comparison below still passes although the other object was never given it.
        d.attached = 5;
        ASSERT_TRUE(d.deserialize(text)) << text;
        EXPECT_EQ(d, AudioDeviceDescriptor()) << text;
        EXPECT_EQ(d.attached, 5) << text;
    }

    AudioDeviceDescriptor d = fullAudioDescriptor();
    // Two of fifteen keys are given; the other thirteen must go back to their defaults instead of
    // keeping what the filled descriptor had.
    ASSERT_TRUE(d.deserialize(R"({"name":"Mic","direction":1})"));
    AudioDeviceDescriptor expected;
    expected.name = "Mic";
    expected.direction = AudioDeviceDescriptor::directionInput;
    EXPECT_EQ(d, expected);
}

TEST(DeviceDescriptors, UnreadableTextLeavesDescriptorUnchanged)
{
    // Comments are not accepted, nor is anything after the first value, nor names in single
    // quotes. The cast is needed because nullptr has no common deduced type with the literals.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{} x", "{\"name\":\"a\"} // c", "/* c */ {}",
                             "{\"name\":", "{'name':'a'}"}) {
        AudioDeviceDescriptor audio = fullAudioDescriptor();
        // A null pointer must not be streamed as text, hence the word null in its place.
        EXPECT_FALSE(audio.deserialize(text)) << (text ? text : "null");
        EXPECT_EQ(audio, fullAudioDescriptor());

        NetworkDeviceDescriptor network;
        network.deviceId = 3;
        network.name = "radio";
        EXPECT_FALSE(network.deserialize(text));
        EXPECT_EQ(network.deviceId, 3);
        EXPECT_EQ(network.name, "radio");
    }
}

TEST(DeviceDescriptors, AudioWriterEmitsAllFifteenKeys)
{
    // With nothing set, no key is left out, so a reader of this JSON can count on finding all of
    // them.
    EXPECT_EQ(AudioDeviceDescriptor().serialize(-1),
              R"({"boostPercentage":0,"channels":0,"deviceId":0,"direction":0,"extra":"","hardwareId":"",)"
              R"("isAdad":false,"isDefault":false,"isPresent":false,"manufacturer":"","model":"","name":"",)"
              R"("samplingRate":0,"serialNumber":"","type":""})");

    const AudioDeviceDescriptor full = fullAudioDescriptor();
    AudioDeviceDescriptor back;
    // A key written under one name and read under another would come back as its default and break
    // this comparison, which the filled object makes visible.
    ASSERT_TRUE(back.deserialize(full.serialize(-1)));
    EXPECT_EQ(back, full);
}

TEST(DeviceDescriptors, ListIsWrittenInOrder)
{
    ListOfAudioDeviceDescriptor list;
    EXPECT_EQ(list.serialize(-1), R"({"list":[]})");
    AudioDeviceDescriptor first;
    first.deviceId = 1;
    AudioDeviceDescriptor second = fullAudioDescriptor();
    // The two elements differ in deviceId and name, so swapped positions would fail.
    list.list = {first, second};
    const json j = json::parse(list.serialize(-1));
    ASSERT_EQ(j["list"].size(), 2u);
    EXPECT_EQ(j["list"][0]["deviceId"], 1);
    EXPECT_EQ(j["list"][1]["name"], "Speaker");
    EXPECT_EQ(j["list"][1].size(), 15u);
}

TEST(DeviceDescriptors, NetworkDescriptorReadsAndClears)
{
    NetworkDeviceDescriptor d;
    d.deviceId = 9;
    d.model = "old";
    // The conversions match those of the audio type: true gives 1 and a number in a text field
    // gives an empty text. model is absent from the JSON and so loses its old value.
    ASSERT_TRUE(d.deserialize(R"({"deviceId":true,"name":"Radio-1","serialNumber":7,"extra":"e"})"));
    EXPECT_EQ(d.deviceId, 1);
    EXPECT_EQ(d.name, "Radio-1");
    EXPECT_EQ(d.model, "");
    EXPECT_EQ(d.serialNumber, "");
    EXPECT_EQ(d.extra, "e");
}

TEST(DeviceDescriptors, DescribeTexts)
{
    // Flags print as 1 or 0, isPresent appears under the label present, and extra comes last, so
    // it is the first to suffer when the text is cut.
    EXPECT_EQ(fullAudioDescriptor().describe(),
              "deviceId=7, samplingRate=48000, channels=2, direction=2, boostPercentage=10, isAdad=1, name=Speaker, "
              "manufacturer=Maker, model=M1, hardwareId=3, serialNumber=SN, isDefault=1, type=usb, present=1, "
              "extra=x");
    AudioDeviceDescriptor absent;
    EXPECT_NE(absent.describe().find(", present=0, "), std::string::npos);

    NetworkDeviceDescriptor network;
    network.deviceId = 4;
    network.name = "Radio %s %n"; // texts are data, never a format
    network.type = "t";
    EXPECT_EQ(network.describe(),
              "deviceId=4, name=Radio %s %n, manufacturer=, model=, hardwareId=, serialNumber=, type=t, extra=");
}

TEST(DeviceDescriptors, DescribeIsCutAtItsBuffer)
{
    AudioDeviceDescriptor audio;
    // The name alone exceeds the limit, so the cut falls inside it. The text ends in n, and the
    // fields behind name, with the "tail" in extra, are lost without an error.
    audio.name = std::string(3000, 'n');
    audio.extra = "tail";
    const std::string text = audio.describe();
    // 2047 characters and a terminating zero fill 2048 bytes.
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.substr(text.size() - 5), "nnnnn");

    NetworkDeviceDescriptor network;
    network.extra = std::string(5000, 'e');
    const std::string networkText = network.describe();
    EXPECT_EQ(networkText.size(), 2047u);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // that way.
    EXPECT_EQ(networkText.rfind("deviceId=0, name=, ", 0), 0u);

    // Just below the cut nothing is lost.
    network.extra.clear();
    // Measures the labels and separators with extra empty, then fills up to the limit exactly. The
    // last character must still be there, so cutting starts with the 2048th.
    const size_t fixedPart = network.describe().size();
    network.extra = std::string(2047 - fixedPart, 'e');
    EXPECT_EQ(network.describe().size(), 2047u);
    EXPECT_EQ(network.describe().back(), 'e');
}

TEST(DeviceDescriptors, MovesAndCopiesCarryTheBasePart)
{
    AudioDeviceDescriptor source = fullAudioDescriptor();
    // The nested braces make a JSON object with the key k, not an array.
    source.attached = json{{"k", 1}};
    const AudioDeviceDescriptor copy = source;
    EXPECT_EQ(copy, source);
    // Equality ignores attached, so a copy that lost it would pass the check above; it needs one
    // of its own.
    EXPECT_EQ(copy.attached, source.attached);

    AudioDeviceDescriptor moved = std::move(source);
    // Compared with a newly built descriptor, because source has been moved from and its contents
    // can no longer be relied on.
    EXPECT_EQ(moved, fullAudioDescriptor());
    EXPECT_EQ(moved.attached, (json{{"k", 1}}));

    AudioDeviceInfo info;
    EXPECT_TRUE(info.hardwareId.empty());
    // A bool member without an initializer would hold an indeterminate value, so a new object has
    // to set this one itself.
    EXPECT_FALSE(info.isDefault);
}

} // namespace DeviceDescriptorsTests
