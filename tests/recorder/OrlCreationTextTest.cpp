/*
 * Checks that the shortened JSON of a group reads back as the same group, and what happens when it
 * cannot. The tests parse a group, write it with OrlCreationText::shortText, and compare either
 * the group read back from that text or the keys found in it. An empty short text means that
 * shortening failed, and OrlCreationText::of then gives the full serialization.
 */
#include "recorder/OrlCreationText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace OrlCreationTextTests {

namespace {

using ConfigurationObjects::Group;

TEST(OrlCreationTextTest, ShortTextReadsBackAsTheGroupAndIsShorter)
{
    const char* const texts[] = {
        R"({"id":"a","type":1})",
        // Present with the default values: the group keeps its own profile, not the engine's.
        R"({"id":"b","type":1,"rtpProfile":{}})",
        // A present "txAudio" without "encoder" would mean another codec than 0.
        R"({"id":"c","type":1,"txAudio":{"encoder":0},"rx":{"address":"239.1.2.3","port":0}})",
        R"({"id":"d","type":3,"name":"\u00e9 \u540d\u524d","timeline":{"enabled":false},"gateIn":{"coefficient":0.5}})",
        R"({"id":"e","type":1,"quaystones":[{"host":{"address":"relay","port":7443},"verifyPeer":false}]})",
        R"({"id":"f","type":1,"quaystoneCluster":{"quaystones":[{"host":{"address":"r1","port":1}}],"rolloverSecs":3}})",
        R"({"id":"g","type":2,"ignoreSources":[{"nodeId":"n1"}],"presenceGroupAffinities":["x"],"_attached":{"k":[1,{"y":null}]}})",
    };
    for (const char* text : texts) {
        Group group;
        ASSERT_TRUE(group.deserialize(std::string(text))) << text;
        const std::string written = OrlCreationText::shortText(group);
        ASSERT_FALSE(written.empty()) << text;
        Group readBack;
        ASSERT_TRUE(readBack.deserialize(written)) << written;
        EXPECT_TRUE(readBack == group) << written;
        // The attached data and the flag for a present rtpProfile are compared by themselves, so a
        // loss there shows whether or not the group's own comparison covers them.
        EXPECT_EQ(group.attached, readBack.attached) << written;
        EXPECT_EQ(group.rtpProfilePresent, readBack.rtpProfilePresent) << written;
        // The short text must stay under half the length of the full one.
        EXPECT_LT(written.size() * 2, group.serialize().size()) << written;
    }
}

TEST(OrlCreationTextTest, ForcedValuesAreWrittenAndAGroupThatDoesNotReadBackGoesWhole)
{
    Group group;
    ASSERT_TRUE(group.deserialize(std::string(R"({"id":"a","type":1})")));
    const nlohmann::json plain = nlohmann::json::parse(OrlCreationText::shortText(group));
    EXPECT_FALSE(plain.contains("disablePacketEvents"));
    // Forced paths are written with the value the group holds, here its defaults, true and false.
    // The nested path brings its parent object along, and a path that names no key adds nothing.
    const nlohmann::json forced = nlohmann::json::parse(
        OrlCreationText::shortText(group, {"/timeline/enabled", "/disablePacketEvents", "/no/such/key"}));
    EXPECT_EQ(true, forced["timeline"]["enabled"]);
    EXPECT_EQ(false, forced["disablePacketEvents"]);
    EXPECT_FALSE(forced.contains("no"));

    // A NaN is written as null and reads back as the default: no short text, the whole one instead.
    group.gateIn.coefficient = std::nan("");
    EXPECT_TRUE(OrlCreationText::shortText(group).empty());
    EXPECT_EQ(group.serialize(), OrlCreationText::of(group));
}

} // namespace

} // namespace OrlCreationTextTests
