#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/groups/PresenceNodeTable.hpp"

namespace PresenceNodeTableTests {

namespace {

std::vector<std::string> describe(const std::vector<PresenceNodeTable::Gone>& gone)
{
    std::vector<std::string> out;
    for (const auto& node : gone)
        out.push_back(node.nodeId + " " + std::to_string(node.diffMs) + " " + node.presenceJson);
    return out;
}

TEST(PresenceNodeTableTest, ExpiryTakesStaleNodesInIdOrderButNeverTheOwnOne)
{
    PresenceNodeTable table;
    table.set("zeta", {false, 90, "z"});
    table.set("alpha", {false, 100, "a"});
    table.set("mid", {false, 101, "m"});
    table.set("own", {true, 10, "o"});
    std::vector<PresenceNodeTable::Gone> gone{{"leftover", 0, ""}};
    table.expire(100, gone);
    // A node whose stale time is now goes with diff 0; one stale for longer with a negative diff.
    EXPECT_EQ(describe(gone), (std::vector<std::string>{"alpha 0 a", "zeta -10 z"}));
    EXPECT_EQ(table.size(), 2u);
    table.expire(100, gone);
    EXPECT_TRUE(gone.empty());

    // A node heard again gets a later stale time and stays.
    table.set("mid", {false, 500, "m2"});
    table.expire(200, gone);
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(table.find("mid")->presenceJson, "m2");

    table.takeAll(gone);
    EXPECT_EQ(describe(gone), (std::vector<std::string>{"mid 0 m2", "own 0 o"}));
    EXPECT_TRUE(table.empty());
}

} // namespace

} // namespace PresenceNodeTableTests
