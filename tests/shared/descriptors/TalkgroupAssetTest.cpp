/*
 * Checks how a device description with a list of talk groups is turned into assets, each pairing
 * the device id with one group. On success the new assets are appended to the caller's vector. On
 * failure the vector is emptied, including entries that were there before the call. One faulty
 * element is enough to fail the whole text.
 */
#include "shared/descriptors/TalkgroupAsset.hpp"

#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace TalkgroupAssetTests {

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {

// The first group has an address, a port and an attachment, and the second has none of them, so
// the two together show both read values and defaults.
const char* const kTwoGroups = R"({"thingInfo":{"id":"device-17","model":"x"},"talkGroups":[
    {"type":1,"id":"tg-1","name":"One","rx":{"address":"239.9.9.1","port":7000},"_attached":{"k":[1,2]}},
    {"type":3,"id":"tg-2","txAudio":{"encoder":25}}]})";

} // namespace

TEST(TalkgroupAsset, NewAssetHoldsAClearedGroup)
{
    TalkgroupAsset asset;
    Group cleared;
    cleared.clear();
    EXPECT_EQ(asset.assetId, "");
    EXPECT_EQ(asset.group, cleared);
}

TEST(TalkgroupAsset, EachTalkGroupBecomesAnAsset)
{
    // The vector starts with one entry, so a size of 3 after the call proves that the two groups
    // were added behind it.
    std::vector<TalkgroupAsset> assets(1);
    assets[0].assetId = "earlier";
    ASSERT_TRUE(buildGroupsFromTalkgroupAssets(assets, kTwoGroups));
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets[1].assetId, "device-17");
    EXPECT_EQ(assets[2].assetId, "device-17");
    EXPECT_EQ(assets[1].group.id, "tg-1");
    EXPECT_EQ(assets[1].group.name, "One");
    EXPECT_EQ(assets[1].group.rx.port, 7000);
    // The attachment is free-form JSON and is kept as a value. A group without one holds a JSON
    // null.
    EXPECT_EQ(assets[1].group.attached, json::parse(R"({"k":[1,2]})"));
    EXPECT_EQ(assets[2].group.id, "tg-2");
    EXPECT_EQ(assets[2].group.type, 3);
    EXPECT_EQ(assets[2].group.txAudio.encoder, 25);
    EXPECT_TRUE(assets[2].group.attached.is_null());

    // Copies carry the whole group, attachment included.
    const TalkgroupAsset copy = assets[1];
    EXPECT_EQ(copy.group, assets[1].group);
    // The attachment is compared by itself, so this check holds whatever the equality of Group
    // takes into account.
    EXPECT_EQ(copy.group.attached, assets[1].group.attached);
}

TEST(TalkgroupAsset, FailuresEmptyTheList)
{
    // A null logLine leaves only the wording unchecked. An absent, null or empty list gives the
    // "no talk group elements" line, while a non-empty value of the wrong kind fails differently.
    // In "element without type" the first element is fine, and still nothing of it may remain.
    const struct {
        const char* name;
        std::string text;
        const char* logLine;
    } cases[] = {
        {"empty text", "", "Cannot parse Mirolan configurations"},
        {"not JSON", "{\"talkGroups\":[", "Cannot parse Mirolan configurations"},
        {"trailing text", std::string(kTwoGroups) + "}", "Cannot parse Mirolan configurations"},
        {"no talkGroups", R"({"thingInfo":{"id":"d"}})", "no talk group elements found"},
        {"null talkGroups", R"({"thingInfo":{"id":"d"},"talkGroups":null})", "no talk group elements found"},
        {"empty talkGroups", R"({"thingInfo":{"id":"d"},"talkGroups":[]})", "no talk group elements found"},
        {"empty object talkGroups", R"({"thingInfo":{"id":"d"},"talkGroups":{}})", "no talk group elements found"},
        {"root an array", R"([{"talkGroups":[{"type":1,"id":"a"}]}])", "no talk group elements found"},
        {"talkGroups an object", R"({"thingInfo":{"id":"d"},"talkGroups":{"a":{"type":1,"id":"a"}}})", nullptr},
        {"talkGroups a text", R"({"thingInfo":{"id":"d"},"talkGroups":"tg"})", nullptr},
        {"element without type", R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":1,"id":"a"},{"id":"b"}]})", nullptr},
        {"element without id", R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":1}]})", nullptr},
        {"element not an object", R"({"thingInfo":{"id":"d"},"talkGroups":[5]})", nullptr},
        {"thingInfo missing", R"({"talkGroups":[{"type":1,"id":"a"}]})", nullptr},
        {"thingInfo id not a text", R"({"thingInfo":{"id":17},"talkGroups":[{"type":1,"id":"a"}]})", nullptr},
        {"attachment nested very deeply",
         R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":1,"id":"a","_attached":)" + std::string(300000, '[')
             + std::string(300000, ']') + "}]}",
         "Cannot parse Mirolan configurations"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of exactly one line from including earlier
        // cases.
        ScopedCapturingLogger capture;
        // Two entries are present beforehand so that the emptying can be seen.
        std::vector<TalkgroupAsset> assets(2);
        EXPECT_FALSE(buildGroupsFromTalkgroupAssets(assets, c.text.c_str())) << c.name;
        EXPECT_TRUE(assets.empty()) << c.name;
        const auto lines = capture.logger.lines();
        // ASSERT_EQ guards the lines[0] accesses below, but it ends the whole test, so the cases
        // after a failing one do not run.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, ILogger::levelError);
        EXPECT_EQ(lines[0].tag, "MirolanParser");
        if (c.logLine != nullptr) {
            EXPECT_EQ(lines[0].text, c.logLine) << c.name;
        }
    }

    ScopedCapturingLogger capture;
    std::vector<TalkgroupAsset> assets(1);
    // A null text follows the same contract as unreadable text: the call returns false and the
    // vector is emptied.
    EXPECT_FALSE(buildGroupsFromTalkgroupAssets(assets, nullptr));
    EXPECT_TRUE(assets.empty());
}

} // namespace TalkgroupAssetTests
