/*
 * Checks that a list of 1,100 groups is parsed whole and in order, and that a failed read names
 * the lowest unreadable position. One helper builds each text, swapping chosen entries for other
 * JSON, and the same object reads them in turn, so a read must also replace what the one before it
 * left.
 */
#include "recorder/OrlGroupsConfiguration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace OrlGroupsConfigurationTests {

namespace {

// 1,100 groups, read by several threads; `replaced` puts other texts at some positions.
std::string groupsText(const std::vector<std::pair<size_t, std::string>>& replaced = {})
{
    std::string text = R"({"groups":[)";
    for (size_t i = 0; i < 1100; ++i) {
        std::string group = R"({"type":1,"id":"g)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) + "\"}";
        // Matched by position, so the pairs may come in any order; one at 1100 or above changes
        // nothing.
        for (const auto& [index, other] : replaced)
            if (index == i)
                group = other;
        text += (i == 0 ? "" : ",") + group;
    }
    return text + "]}";
}

TEST(OrlGroupsConfigurationTest, ALargeListReadsWholeInOrderOrNamesItsFirstUnreadableGroup)
{
    OrlGroupsConfiguration read;
    ASSERT_TRUE(read.deserialize(groupsText()));
    ASSERT_EQ(1100u, read.groups.size());
    for (size_t i = 0; i < read.groups.size(); ++i) {
        ASSERT_EQ("g" + std::to_string(i), read.groups[i].id);
        ASSERT_EQ("n" + std::to_string(i), read.groups[i].name);
    }

    // A group the engine would refuse is read with its reason, beside the others.
    ASSERT_TRUE(read.deserialize(groupsText({{700, R"({"type":1,"id":"x/y"})"}})));
    ASSERT_EQ(1100u, read.groups.size());
    // Runs parallel to groups: an empty string at i means no objection to group i.
    ASSERT_EQ(1100u, read.refusals.size());
    for (size_t i = 0; i < read.refusals.size(); ++i) {
        if (i == 700)
            EXPECT_EQ("group 700 ('x/y') would be refused by the engine: id holds a path separator", read.refusals[i]);
        else
            ASSERT_EQ("", read.refusals[i]) << i;
    }
    EXPECT_EQ("x/y", read.groups[700].id);

    // In the first row 700 is readable though refusable, so 1000 is named; in the third, 3 comes
    // before 900.
    const struct {
        std::vector<std::pair<size_t, std::string>> replaced;
        const char* reason;
    } refused[] = {
        {{{1000, "7"}, {700, R"({"type":1,"id":"x/y"})"}}, "group 1000 is not an object"},
        {{{1099, "7"}}, "group 1099 is not an object"},
        {{{3, R"({"id":"no type"})"}, {900, "7"}}, "group 3 cannot be read: "},
    };
    for (const auto& c : refused) {
        std::string reason;
        EXPECT_FALSE(read.deserialize(groupsText(c.replaced), &reason)) << c.reason;
        // Searching back from 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(0u, reason.rfind(c.reason, 0)) << reason;
        // The first row follows a successful read, so 1,100 old entries have to be dropped here.
        EXPECT_TRUE(read.groups.empty()) << c.reason;
        EXPECT_TRUE(read.refusals.empty()) << c.reason;
    }
}

} // namespace

} // namespace OrlGroupsConfigurationTests
