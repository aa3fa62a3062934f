#include <gtest/gtest.h>

#include <chrono>

#include "engine/groups/OutboundFlush.hpp"

namespace OutboundFlushTests {

namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(OutboundFlushTest, WaitEndsWhenDrainedOrAtItsLimit)
{
    struct Case {
        int drainedAtCheck; // -1: never
        bool result;
        long minMs;
        long maxMs; // generous: sanitizer builds on a busy machine
    };
    const Case cases[] = {
        {0, true, 0, 2000}, // already drained
        {3, true, 2, 2000}, // drained after a few one-millisecond checks
        {-1, false, 50, 2000}, // never drained: gives up at the limit, not long after
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drainedAtCheck);
        int checks = 0;
        const auto start = Clock::now();
        const bool drained =
            OutboundFlush::waitUntilDrained([&] { return c.drainedAtCheck >= 0 && checks++ >= c.drainedAtCheck; }, 50);
        const long waited = elapsedMs(start);
        EXPECT_EQ(drained, c.result);
        EXPECT_GE(waited, c.minMs);
        EXPECT_LE(waited, c.maxMs);
    }
}

} // namespace

} // namespace OutboundFlushTests
