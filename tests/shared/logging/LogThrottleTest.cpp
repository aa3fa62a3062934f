#include <gtest/gtest.h>

#include <string>

#include "shared/logging/LogThrottle.hpp"

namespace LogThrottleTests {

TEST(LogThrottle, OneLinePerIntervalTellingHowManyWereHeldBack)
{
    LogThrottle throttle(10000);
    ASSERT_NE(throttle.admit(5), nullptr);
    EXPECT_EQ(throttle.admit(0), nullptr); // a clock that steps back holds back too
    for (int i = 0; i < 41; ++i)
        EXPECT_EQ(throttle.admit(5 + i * 100), nullptr);
    EXPECT_EQ(throttle.heldBackCount(), 42u);
    const char* note = throttle.admit(10005);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), " (42 similar lines held back)");
    EXPECT_EQ(throttle.admit(20004), nullptr);
    note = throttle.admit(20005);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), " (1 similar lines held back)");
    // A quiet spell: the next line is written as it is.
    note = throttle.admit(90000);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), "");
}

TEST(LogThrottle, AnOwnerCanAskWhetherALineIsDueAndForceOne)
{
    LogThrottle throttle(10000);
    EXPECT_TRUE(throttle.due(0));
    ASSERT_NE(throttle.admit(100), nullptr);
    EXPECT_FALSE(throttle.due(10099));
    EXPECT_TRUE(throttle.due(10100));
    EXPECT_EQ(throttle.admit(200), nullptr);
    // Forced inside the interval: written, with what was held back, and the interval starts again.
    const char* note = throttle.admitAlways(300);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), " (1 similar lines held back)");
    EXPECT_FALSE(throttle.due(10299));
    EXPECT_TRUE(throttle.due(10300));
}

} // namespace LogThrottleTests
