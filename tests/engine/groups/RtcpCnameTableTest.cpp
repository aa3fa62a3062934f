/*
 * Records CNAMEs by SSRC and checks what the table reports for each one, which sources expire and
 * what happens once it is full. Each call brings its own milliseconds, and both a source's age and
 * the pause between warnings are counted from them. Names are held to 16 characters, so changes
 * are judged on the cut text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/groups/RtcpCnameTable.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace RtcpCnameTableTests {

namespace {

using Update = RtcpCnameTable::Update;

TEST(RtcpCnameTableTest, NewChangedAndRefreshed)
{
    RtcpCnameTable table;
    EXPECT_EQ(table.record(7, "alice@host", 1000), Update::changed);
    EXPECT_EQ(table.record(7, "alice@host", 2000), Update::refreshed);
    EXPECT_EQ(table.find(7)->lastSeenMs, 2000u);
    EXPECT_EQ(table.record(7, "bob", 3000), Update::changed);
    EXPECT_EQ(table.find(7)->text(), "bob"); // the longer old name is cleared, not overwritten
    EXPECT_EQ(table.record(8, "a-name-longer-than-sixteen", 3000), Update::changed);
    EXPECT_EQ(table.find(8)->text(), "a-name-longer-th");
    // Differs from the name before only behind the 16th character, so it counts as the same name.
    EXPECT_EQ(table.record(8, "a-name-longer-than-sixteen-too", 3000), Update::refreshed);
    EXPECT_EQ(table.find(9), nullptr);
}

TEST(RtcpCnameTableTest, ExpiresAtTheTimeoutInSsrcOrder)
{
    RtcpCnameTable table;
    table.record(30, "c", 1000);
    table.record(10, "a", 1000);
    table.record(20, "b", 1001);
    std::vector<std::uint32_t> removed;
    table.expire(1000 + 44999, 45000, removed);
    EXPECT_TRUE(removed.empty());
    // The sources seen at 1000 are now exactly 45000 old and go; 20, seen at 1001, is one
    // millisecond short.
    table.expire(1000 + 45000, 45000, removed);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{10, 30}));
    EXPECT_EQ(table.size(), 1u);
}

// Spoofed RTCP with ever new SSRCs must not grow the table without bound.
TEST(RtcpCnameTableTest, FullTableRefusesNewSsrcsWithThrottledWarning)
{
    CapturingLogger logger;
    setLogger(&logger);
    RtcpCnameTable table(nullptr, 3);
    for (std::uint32_t s = 1; s <= 3; ++s) {
        EXPECT_EQ(table.record(s, "x", 0), Update::changed);
    }
    for (std::uint32_t s = 100; s < 200; ++s) {
        EXPECT_EQ(table.record(s, "spoof", 5000), Update::refused);
    }
    EXPECT_EQ(table.record(2, "y", 6000), Update::changed); // known sources still update
    EXPECT_EQ(table.record(300, "late", 5000 + RtcpCnameTable::kWarningIntervalMs), Update::refused);
    std::vector<std::uint32_t> removed;
    // 1 and 3 were last seen at 0 and go; 2 was renewed at 6000 and is 44000 old, so it stays and
    // 400 makes two.
    table.expire(50000, 45000, removed);
    EXPECT_EQ(table.record(400, "room again", 50000), Update::changed);
    setLogger(nullptr);
    EXPECT_EQ(table.size(), 2u);
    // 100 refusals in the loop plus the one for 300; only the first and the one a full interval
    // later warn.
    EXPECT_EQ(table.refusedCount(), 101u);
    EXPECT_EQ(logger.texts(ILogger::levelWarning, "Group").size(), 2u);
}

} // namespace

} // namespace RtcpCnameTableTests
