/*
 * Checks the timing and selection rules for reconnecting as pure functions: each takes the current
 * time, the random number and the state as arguments, so no clock or thread is needed. Most tests
 * run a table of inputs with hand-worked results and name the failing row in the message. The
 * probe test differs by feeding each result into the next call, which checks the whole series.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/relay/ReconnectRules.hpp"

namespace ReconnectRulesTests {

namespace {

using namespace ReconnectRules;

TEST(ReconnectRules, PausesGrowWithinTheirBounds)
{
    struct Case {
        std::int32_t pause;
        std::uint32_t random;
        std::int32_t grown;
    };
    // The random number adds at most 1499 (random % 1500) and the sum is held between 400 and
    // 30000. 0xFFFFFFFF % 1500 is 795, so that row gives 795; -5 + 3 falls below the floor and
    // gives 400. The last row's sum does not fit in 32 signed bits and must still end at the cap
    // rather than wrap to a negative pause.
    const Case cases[] = {
        {0, 0, 400},          {0, 1499, 1499},   {0, 1500, 400},    {0, 0xFFFFFFFFu, 795}, {1000, 700, 1700},
        {29000, 1499, 30000}, {30000, 0, 30000}, {45000, 0, 30000}, {-5, 3, 400},          {2147483000, 1499, 30000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grownPause(c.pause, c.random), c.grown) << c.pause << " + " << c.random;
    }
    EXPECT_EQ(securityPause(0), 15000);
    EXPECT_EQ(securityPause(29999), 44999);
    // The spread is random % 30000 on top of 15000, so 29999 gives the longest pause, 44999, and
    // 30000 starts again at the bottom.
    EXPECT_EQ(securityPause(30000), 15000);
    EXPECT_EQ(securityPause(0xFFFFFFFFu), 15000 + 0xFFFFFFFFu % 30000);
}

TEST(ReconnectRules, RolloverPeriod)
{
    // Zero and negative settings fall back to ten seconds; positive ones are seconds turned into
    // milliseconds.
    EXPECT_EQ(rolloverPeriodMs(0), 10000u);
    EXPECT_EQ(rolloverPeriodMs(-3), 10000u);
    EXPECT_EQ(rolloverPeriodMs(1), 1000u);
    EXPECT_EQ(rolloverPeriodMs(120), 120000u);
}

TEST(ReconnectRules, MembersRotateAfterTheirPeriodByStrategy)
{
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t index;
        std::int32_t strategy;
        bool redirect;
        std::uint64_t now;
        Rollover expected;
    };
    // The deadline itself counts as passed: 49999 changes nothing, 50000 rotates. An index past
    // the last member wraps, so 2 of 3 goes to 0.
    const std::uint64_t deadline = 50000;
    const Case cases[] = {
        {"before the deadline", 3, 0, 0, false, deadline - 1, {false, false, 0}},
        {"strategy 0 moves on", 3, 0, 0, false, deadline, {false, true, 1}},
        {"strategy 0 wraps", 3, 2, 0, false, deadline + 5, {false, true, 0}},
        {"strategy 1 moves on", 3, 1, 1, false, deadline, {false, true, 2}},
        {"strategy 2 stays but starts a new period", 3, 0, 2, false, deadline, {false, true, 0}},
        {"strategy -1 stays", 2, 1, -1, false, deadline, {false, true, 1}},
        {"a lone member has nothing to choose", 1, 0, 0, false, deadline, {false, false, 0}},
        {"a redirect holds its member within the period", 3, 1, 0, true, deadline - 1, {false, false, 1}},
        {"a redirect past its period is dropped and the member rotates", 3, 1, 0, true, deadline, {true, true, 2}},
        {"a lone member's redirect past its period is dropped", 1, 0, 0, true, deadline, {true, true, 0}},
    };
    for (const Case& c : cases) {
        const Rollover r = rollover(c.count, c.index, c.strategy, c.redirect, c.now, deadline);
        EXPECT_EQ(r.clearRedirect, c.expected.clearRedirect) << c.name;
        EXPECT_EQ(r.choose, c.expected.choose) << c.name;
        EXPECT_EQ(r.index, c.expected.index) << c.name;
    }
}

TEST(ReconnectRules, ProbeCyclesBackOffToTheirCap)
{
    struct Case {
        std::int32_t rolloverSecs;
        std::vector<std::uint64_t> periods;
    };
    // A series starts at half the rollover period, but not below 5000, and doubles up to 60
    // periods or one hour, whichever is less. With 1 s, half is 500, raised to 5000, and the cap
    // is 60000, so 40000 is followed by 60000 and not 80000.
    const Case cases[] = {
        {10, {5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}},
        {0, {5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}},
        {1, {5000, 10000, 20000, 40000, 60000, 60000}},
        {30, {15000, 30000, 60000, 120000, 240000, 480000, 960000, 1800000, 1800000}},
        {3600, {1800000, 3600000, 3600000}},
    };
    for (const Case& c : cases) {
        const std::uint64_t rollover = rolloverPeriodMs(c.rolloverSecs);
        std::vector<std::uint64_t> periods = {firstProbePeriodMs(rollover)};
        while (periods.size() < c.periods.size()) {
            periods.push_back(nextProbePeriodMs(periods.back(), rollover));
        }
        EXPECT_EQ(periods, c.periods) << "rolloverSecs " << c.rolloverSecs;
    }
}

TEST(ReconnectRules, ProbingAndItsReadWaits)
{
    // Of these calls, just the one with 1 first, a non-zero second argument and true last turns
    // probing on; the others each break one condition.
    EXPECT_TRUE(failbackActive(1, 1, true));
    EXPECT_FALSE(failbackActive(1, 0, true));
    EXPECT_FALSE(failbackActive(0, 2, true));
    EXPECT_FALSE(failbackActive(2, 2, true));
    EXPECT_FALSE(failbackActive(1, 2, false));

    struct Case {
        std::uint64_t now;
        std::uint64_t next;
        int limit;
        int wait;
    };
    // The wait is the time left until next, cut to the limit. A next that is due or already past
    // gives the full limit, not zero, so 1000 to 500 waits 1000.
    const Case cases[] = {
        {1000, 1001, probeReadWaitMs, 1},    {1000, 1999, probeReadWaitMs, 999},
        {1000, 2000, probeReadWaitMs, 1000}, {1000, 1000, probeReadWaitMs, 1000},
        {1000, 500, probeReadWaitMs, 1000},  {1000, ~std::uint64_t{0}, probeReadWaitMs, 1000},
        {1000, 1150, quicReadWaitMs, 150},   {1000, 1200, quicReadWaitMs, 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readWaitMs(c.now, c.next, c.limit), c.wait) << c.now << " to " << c.next;
    }
}

} // namespace

} // namespace ReconnectRulesTests
