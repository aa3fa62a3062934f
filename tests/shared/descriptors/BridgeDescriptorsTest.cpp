/*
 * Checks how Bridge, FileRecordingRequest and ExternalCodecDescriptor turn JSON text into fields.
 * A text that parses resets the object before filling it, so old values do not survive; a text
 * that does not parse returns false and leaves the object alone. Fields that are absent or of an
 * unsuitable type fall back to defaults, except the two texts a FileRecordingRequest requires,
 * without which its read fails.
 */
#include "shared/descriptors/BridgeDescriptors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace BridgeDescriptorsTests {

using namespace ConfigurationObjects;

namespace {

// Texts that never read: null, empty, not one JSON value.
const char* const kUnreadable[] = {nullptr, "", "{} x", "{\"id\":\"a\"} // c", "/* c */ {}", "{\"id\":"};

} // namespace

TEST(BridgeDescriptors, BridgeReading)
{
    const struct {
        const char* text;
        Bridge expected;
    } cases[] = {
        {"{}", Bridge()},
        {"[1]", Bridge()},
        {R"({"id":"b1","name":"North","groups":["g1","G2"],"enabled":false,"active":false})",
         [] {
             Bridge b;
             b.id = "b1";
             b.name = "North";
             b.groups = {"g1", "G2"};
             b.enabled = false;
             b.active = false;
             return b;
         }()},
        {R"({"id":"b","groups":["g1",2,"g3"]})",
         [] {
             // One number in the list discards the whole of groups, not just that entry, while the
             // id is still taken.
             Bridge b;
             b.id = "b";
             return b;
         }()},
        {R"({"groups":"g1","enabled":"no","active":0,"id":7})", Bridge()},
        {R"({"groups":[]})", Bridge()},
    };
    for (const auto& c : cases) {
        Bridge bridge;
        // Leftovers that a successful read has to remove, even for {} and [1], which supply no
        // field.
        bridge.groups = {"left", "over"};
        bridge.enabled = false;
        ASSERT_TRUE(bridge.deserialize(c.text)) << c.text;
        EXPECT_EQ(bridge, c.expected) << c.text;
    }
}

TEST(BridgeDescriptors, FileRecordingRequestReading)
{
    FileRecordingRequest request;
    ASSERT_TRUE(request.deserialize(R"({"id":"r1","fileName":"/var/tmp/r1.wav","maxMs":2500.9})"));
    EXPECT_EQ(request.id, "r1");
    EXPECT_EQ(request.fileName, "/var/tmp/r1.wav");
    // The fraction is cut off, not rounded.
    EXPECT_EQ(request.maxMs, 2500u);

    // A negative number wraps into the unsigned field, so -1 gives 4294967295; -1.5 first loses
    // its fraction and then does the same. Text and null give the default of 60000, though true is
    // taken as 1. The request is reused from row to row, so the default has to be restored after
    // the row that left 1.
    const struct {
        const char* maxMs;
        uint32_t expected;
    } maxCases[] = {{"-1", 4294967295u}, {"-1.5", 4294967295u}, {"true", 1u}, {"\"5\"", 60000u}, {"null", 60000u}};
    for (const auto& c : maxCases) {
        const std::string text = std::string(R"({"id":"r","fileName":"f","maxMs":)") + c.maxMs + "}";
        ASSERT_TRUE(request.deserialize(text)) << text;
        EXPECT_EQ(request.maxMs, c.expected) << text;
    }

    // Required texts: the read stops where one is missing, keeping what it read before.
    EXPECT_FALSE(request.deserialize(R"({"fileName":"f","maxMs":5})"));
    // id is read first. Without it neither fileName nor maxMs is reached, and both show their
    // reset values although the text has them.
    EXPECT_EQ(request.id, "");
    EXPECT_EQ(request.fileName, "");
    EXPECT_EQ(request.maxMs, 60000u);
    EXPECT_FALSE(request.deserialize(R"({"id":"r2","maxMs":5})"));
    EXPECT_EQ(request.id, "r2");
    EXPECT_EQ(request.fileName, "");
    // A number as id is as good as no id. An array fails as well, where Bridge accepts one,
    // because it cannot supply the required texts.
    EXPECT_FALSE(request.deserialize(R"({"id":5,"fileName":"f"})"));
    EXPECT_FALSE(request.deserialize("[]"));
}

TEST(BridgeDescriptors, FileRecordingRequestSample)
{
    FileRecordingRequest request;
    request.fillWithExampleValues();
    EXPECT_EQ(request.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(request.fileName, "/tmp/test.wav");
    EXPECT_EQ(request.maxMs, 10000u);
    EXPECT_FALSE(request.isExampleFilled());
}

TEST(BridgeDescriptors, ExternalCodecDescriptorReading)
{
    ExternalCodecDescriptor descriptor;
    // A new object holds 0 here, but a read that finds no key leaves -1, so the two states differ.
    EXPECT_EQ(descriptor.rtpTsMultiplier, 0);
    ASSERT_TRUE(descriptor.deserialize("{}"));
    EXPECT_EQ(descriptor.rtpPayloadType, -1);
    EXPECT_EQ(descriptor.samplingRate, -1);
    EXPECT_EQ(descriptor.channels, -1);
    EXPECT_EQ(descriptor.rtpTsMultiplier, -1);

    ASSERT_TRUE(descriptor.deserialize(
        R"({"rtpPayloadType":101.6,"samplingRate":8000,"channels":true,"rtpTsMultiplier":"2"})"));
    EXPECT_EQ(descriptor.rtpPayloadType, 101);
    EXPECT_EQ(descriptor.samplingRate, 8000);
    EXPECT_EQ(descriptor.channels, 1);
    EXPECT_EQ(descriptor.rtpTsMultiplier, -1);
}

TEST(BridgeDescriptors, UnreadableTextsChangeNothing)
{
    for (const char* text : kUnreadable) {
        // Building a string from a null pointer is undefined, so the label is chosen beforehand.
        const std::string shown = text ? text : "null";
        ExternalCodecDescriptor codec;
        EXPECT_FALSE(codec.deserialize(text)) << shown;
        EXPECT_EQ(codec, ExternalCodecDescriptor()) << shown;

        Bridge bridge;
        bridge.id = "kept";
        EXPECT_FALSE(bridge.deserialize(text)) << shown;
        EXPECT_EQ(bridge.id, "kept");

        FileRecordingRequest request;
        request.fileName = "kept";
        EXPECT_FALSE(request.deserialize(text)) << shown;
        EXPECT_EQ(request.fileName, "kept");
    }
}

} // namespace BridgeDescriptorsTests
