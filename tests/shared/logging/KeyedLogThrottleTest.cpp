#include <gtest/gtest.h>

#include <string>

#include "shared/logging/KeyedLogThrottle.hpp"

namespace KeyedLogThrottleTests {

TEST(KeyedLogThrottle, EachKeyIsThrottledOnItsOwn)
{
    KeyedLogThrottle throttle(10000, 4);
    ASSERT_NE(throttle.admit("a", 0), nullptr);
    ASSERT_NE(throttle.admit("b", 1), nullptr); // another device's first line is not held back
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(throttle.admit("a", 100 + i), nullptr);
    EXPECT_EQ(throttle.admit("b", 200), nullptr);
    const char* note = throttle.admit("a", 10000);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), " (5 similar lines held back)");
}

TEST(KeyedLogThrottle, KeysBeyondTheBoundShareOneThrottleAndIdleKeysMakeRoom)
{
    KeyedLogThrottle throttle(10000, 2);
    ASSERT_NE(throttle.admit("a", 0), nullptr);
    ASSERT_NE(throttle.admit("b", 0), nullptr);
    // A flood of new keys: one line for all of them per interval, and the table stays bounded.
    ASSERT_NE(throttle.admit("c", 1), nullptr);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(throttle.admit("k" + std::to_string(i), 2 + i), nullptr);
    EXPECT_EQ(throttle.keyCount(), 2u);
    // "a" has a line held back: it keeps its row; "b" is idle once its interval ran out.
    EXPECT_EQ(throttle.admit("a", 5000), nullptr);
    const char* note = throttle.admit("d", 20000);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), "");
    EXPECT_EQ(throttle.keyCount(), 2u);
    note = throttle.admit("a", 20001);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), " (1 similar lines held back)");
}

} // namespace KeyedLogThrottleTests
