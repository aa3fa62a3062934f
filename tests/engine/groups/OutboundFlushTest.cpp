#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "engine/groups/OutboundFlush.hpp"
#include "tests/shared/support/Eventually.hpp"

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
        int64_t limitMs;
    };
    // Where it drains the limit is one no machine reaches, however slow its one-millisecond checks.
    const Case cases[] = {
        {0, true, 0, 600000}, // already drained
        {3, true, 2, 600000}, // drained after a few one-millisecond checks
        {-1, false, 50, 50}, // never drained: gives up at the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drainedAtCheck);
        int checks = 0;
        bool drained = !c.result;
        long waited = 0;
        // A wait that never gave up fails at the shared limit, and is then let drain.
        std::atomic<bool> letGo{false};
        EXPECT_TRUE(returnsWithin(
            [&] {
                const auto start = Clock::now();
                drained = OutboundFlush::waitUntilDrained(
                    [&] { return letGo.load() || (c.drainedAtCheck >= 0 && checks++ >= c.drainedAtCheck); }, c.limitMs);
                waited = elapsedMs(start);
            },
            eventuallyDefaultLimit, [&] { letGo.store(true); }));
        EXPECT_EQ(drained, c.result);
        EXPECT_GE(waited, c.minMs);
        if (c.drainedAtCheck >= 0)
            EXPECT_EQ(checks, c.drainedAtCheck + 1) << "checked on after it drained";
    }
}

} // namespace

} // namespace OutboundFlushTests
