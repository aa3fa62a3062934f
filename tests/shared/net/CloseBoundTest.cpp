#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "shared/net/CloseBound.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldCloseClock.hpp"

namespace CloseBoundTests {

// A wait ends as soon as what it waits for holds, or at its deadline on the bounds' clock and not
// before, whatever the real time: where it drains, the deadline is one the clock never reaches.
TEST(CloseBound, WaitEndsWhenDoneOrAtItsDeadline)
{
    struct Case {
        int doneAtCheck; // -1: never
        bool result;
    };
    const Case cases[] = {{0, true}, {3, true}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doneAtCheck);
        HeldCloseClock clock;
        int checks = 0;
        std::atomic<bool> waiting{true};
        bool result = !c.result;
        // Taken here, not in the waiter: a waiter scheduled only after the clock moved would take a
        // deadline the clock never reaches, and the join below would wait for ever.
        const CloseBound::Deadline deadline = CloseBound::holdDeadline();
        std::thread waiter([&] {
            result = CloseBound::waitUntil([&] { return c.doneAtCheck >= 0 && checks++ >= c.doneAtCheck; }, deadline);
            waiting = false;
        });
        if (c.doneAtCheck < 0) {
            // Real time passes, the clock does not: the wait goes on until the clock reaches it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(waiting.load());
            clock += CloseBound::holdMs;
        }
        EXPECT_TRUE(eventually([&] { return !waiting.load(); }));
        waiter.join();
        EXPECT_EQ(result, c.result);
        if (c.doneAtCheck >= 0)
            EXPECT_EQ(checks, c.doneAtCheck + 1) << "checked on after it was done";
    }
}

// One close of many paths holds its caller the bound in all: every wait inside the outermost scope
// shares its deadline, and a scope begun later inside it does not move it.
TEST(CloseBound, WaitsInsideOneCloseShareItsDeadline)
{
    HeldCloseClock clock;
    const int64_t began = clock;
    {
        CloseBound::Scope close;
        EXPECT_EQ(CloseBound::holdDeadline().at(), began + CloseBound::holdMs);
        clock += 60;
        {
            CloseBound::Scope inner;
            EXPECT_EQ(CloseBound::holdDeadline().at(), began + CloseBound::holdMs);
        }
        EXPECT_EQ(CloseBound::holdDeadline().at(), began + CloseBound::holdMs);
        clock += 40;
        EXPECT_TRUE(CloseBound::holdDeadline().passed());
        EXPECT_FALSE(CloseBound::waitUntil([] { return false; }));
    }
    // Outside a close every wait has a bound of its own from now.
    EXPECT_EQ(CloseBound::holdDeadline().at(), int64_t(clock) + CloseBound::holdMs);
    EXPECT_EQ(CloseBound::finishDeadline().at(), int64_t(clock) + CloseBound::finishMs);
}

} // namespace CloseBoundTests
