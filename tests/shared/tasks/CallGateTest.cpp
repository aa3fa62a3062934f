#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/tasks/CallGate.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace CallGateTests {

namespace {

TEST(CallGateTest, CloseWaitsForTheCallUnderWayAndRefusesEveryLaterOne)
{
    CallGate gate;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool letGo = false;
    std::thread caller([&] {
        const CallGate::Pass pass(gate);
        ASSERT_TRUE(pass);
        std::unique_lock<std::mutex> hold(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(hold, [&] { return letGo; });
    });
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return inside; });
    }

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.close();
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.isClosed(); }));
    EXPECT_FALSE(CallGate::Pass(gate)) << "refused once closing began";
    EXPECT_FALSE(closed) << "the call under way is waited for";
    {
        std::lock_guard<std::mutex> hold(mutex);
        letGo = true;
        changed.notify_all();
    }
    caller.join();
    closer.join();
    EXPECT_TRUE(closed);
}

TEST(CallGateTest, CloseFromInsideItsOwnCallsDoesNotWaitForThem)
{
    CallGate gate;
    const CallGate::Pass outer(gate);
    ASSERT_TRUE(outer);
    {
        const CallGate::Pass nested(gate); // a callback that calls back in
        ASSERT_TRUE(nested);
        gate.close();
    }
    EXPECT_FALSE(CallGate::Pass(gate));
    // Another gate entered on the same thread is still counted as its own.
    CallGate other;
    const CallGate::Pass pass(other);
    EXPECT_TRUE(pass);
}

} // namespace

} // namespace CallGateTests
