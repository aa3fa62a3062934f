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

// A call through the gate on a thread of its own, inside until let go.
class HeldCall {
public:
    explicit HeldCall(CallGate& gate)
        : caller([this, &gate] {
              const CallGate::Pass pass(gate);
              std::unique_lock<std::mutex> hold(mutex);
              entered = static_cast<bool>(pass);
              inside = true;
              changed.notify_all();
              changed.wait(hold, [this] { return letGo; });
          })
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this] { return inside; });
    }
    ~HeldCall()
    {
        release();
        caller.join();
    }
    void release()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        letGo = true;
        changed.notify_all();
    }
    bool wasEntered()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return entered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool entered = false;
    bool letGo = false;
    std::thread caller;
};

TEST(CallGateTest, CloseWaitsForTheCallUnderWayAndRefusesEveryLaterOne)
{
    CallGate gate;
    HeldCall call(gate);
    ASSERT_TRUE(call.wasEntered());

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.close();
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.isClosed(); }));
    EXPECT_FALSE(CallGate::Pass(gate)) << "refused once closing began";
    EXPECT_FALSE(closed) << "the call under way is waited for";
    call.release();
    closer.join();
    EXPECT_TRUE(closed);
}

TEST(CallGateTest, ABoundedWaitLeavesACallThatStaysBehindAndSeesOneThatLeaves)
{
    CallGate gate;
    HeldCall call(gate);
    const CallGate::Pass own(gate); // the waiting thread's own call is never waited for
    gate.refuse();
    EXPECT_FALSE(gate.waitForCallsUnderWay(std::chrono::milliseconds(0)));
    EXPECT_FALSE(gate.waitForCallsUnderWay(std::chrono::milliseconds(20)));
    EXPECT_FALSE(CallGate::Pass(gate));
    call.release();
    // However long the caller takes to leave, the wait sees it.
    EXPECT_TRUE(gate.waitForCallsUnderWay(std::chrono::hours(1)));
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
