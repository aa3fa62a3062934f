/*
 * Checks how a timer notification forwards the three phases of a tick to a dispatch function and
 * how its reference count governs its lifetime. Some tests call the object directly; the last
 * drives it from a real timer thread. There a tick passes from the core timer through the
 * notification to the dispatch target, then to the callback stored in the registrant.
 * Mutex-guarded lists collect the calls for comparison.
 */
#include "shared/tasks/ApplicationHighResTimerNotification.hpp"

#include "shared/tasks/HighResolutionTimer.hpp"
#include "shared/text/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace ApplicationHighResTimerNotificationTests {

namespace {

using Call = std::tuple<int, uint64_t, uint64_t>;

std::mutex callsMutex;
std::vector<Call> dispatched; // guarded by callsMutex

void recordDispatch(int kind, uint64_t periodNs, uint64_t value)
{
    std::lock_guard<std::mutex> lock(callsMutex);
    dispatched.emplace_back(kind, periodNs, value);
}

// Reports its own destruction through a flag owned by the caller, so the flag has to outlive the
// object.
class TrackedNotification : public ApplicationHighResTimerNotification {
public:
    explicit TrackedNotification(std::atomic<bool>& deleted) : deleted(deleted) {}
    ~TrackedNotification() override { deleted = true; }

private:
    std::atomic<bool>& deleted;
};

// A stand-in for the interface layer's host-timer registration and for the engine's core timer:
// one registrant at a time, its ticks driven by a HighResolutionTimer.
namespace FakeHost {

using NativeCallback = void (*)(int kind, uint64_t value);

// Set before the timer starts and cleared only after it stops, which is why the timer thread can
// read it without a lock.
ApplicationHighResTimerNotification* registrant = nullptr;
std::atomic<bool> registrantDeleted{false};
HighResolutionTimer coreTimer;
// Never advanced, so each tick delivers the same values: 1 for prepare, 0 for the tick, 1 for
// complete.
uint64_t tickValue = 0;

void dispatchTarget(int kind, uint64_t, uint64_t value)
{
    if (registrant != nullptr && registrant->hostCallback != nullptr) {
        reinterpret_cast<NativeCallback>(registrant->hostCallback)(kind, value);
    }
}

bool coreTick(void* user, uint64_t periodNs)
{
    // The pointer must have been converted to this interface before it became void*, as
    // registerNative does; with several bases the interface's address can differ from the
    // object's.
    auto* sink = static_cast<IHighResTimerNotification*>(user);
    sink->onTickPrepare(periodNs, tickValue + 1);
    sink->onTick(periodNs, tickValue);
    sink->onTickComplete(periodNs, tickValue + 1);
    return true;
}

void unregisterNative()
{
    if (registrant == nullptr) {
        return;
    }
    // Stopping comes first so that no tick is still using the registrant when its references go.
    coreTimer.stop();
    registrant->release(); // the engine's reference
    ApplicationHighResTimerNotification* held = registrant;
    registrant = nullptr;
    held->release(); // the interface's reference
}

int registerNative(int intervalMs, NativeCallback callback)
{
    // Tested before the check for an existing registrant, so either a zero interval or a null
    // callback unregisters even while one is active.
    if (intervalMs == 0 || callback == nullptr) {
        unregisterNative();
        return 0;
    }
    if (registrant != nullptr) {
        return -9;
    }
    registrantDeleted = false;
    registrant = new TrackedNotification(registrantDeleted);
    // Widened before multiplying: 10 ms gives 10000000 ns, while 3000 ms would overflow a 32-bit
    // int.
    registrant->periodNs = static_cast<uint64_t>(intervalMs) * 1000000;
    registrant->dispatch = &dispatchTarget;
    registrant->hostCallback = reinterpret_cast<void*>(callback);
    registrant->addRef(); // the interface's reference
    registrant->addRef(); // the engine's reference while registered
    // Started last because the first tick may arrive at once and needs the dispatch target,
    // callback and both references in place.
    coreTimer.start(&coreTick, registrant->periodNs, static_cast<IHighResTimerNotification*>(registrant));
    return 0;
}

} // namespace FakeHost

std::mutex hostMutex;
std::vector<std::pair<int, uint64_t>> hostCalls; // guarded by hostMutex

void hostCallback(int kind, uint64_t value)
{
    std::lock_guard<std::mutex> lock(hostMutex);
    hostCalls.emplace_back(kind, value);
}

size_t hostCallCount()
{
    std::lock_guard<std::mutex> lock(hostMutex);
    return hostCalls.size();
}

} // namespace

TEST(ApplicationHighResTimerNotification, StartsEmpty)
{
    auto* notification = new ApplicationHighResTimerNotification();
    EXPECT_EQ(0, notification->count());
    EXPECT_EQ(0u, notification->periodNs);
    EXPECT_EQ(nullptr, notification->dispatch);
    EXPECT_EQ(nullptr, notification->hostCallback);
    notification->onTick(1, 2); // no dispatch target yet: nothing happens
    // The count starts at zero, so this pair takes it to one and back, which deletes the object.
    notification->addRef();
    notification->release();
}

TEST(ApplicationHighResTimerNotification, ForwardsEachPhaseWithItsKind)
{
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        dispatched.clear();
    }
    auto* notification = new ApplicationHighResTimerNotification();
    notification->addRef();
    notification->dispatch = &recordDispatch;
    IHighResTimerNotification* sink = notification;
    sink->onTickPrepare(20000000, 1);
    sink->onTick(20000000, 0);
    sink->onTickComplete(20000000, 1);
    // A different period shows that the argument is forwarded, not the periodNs field, which is
    // still 0 here.
    sink->onTick(7, 99);
    const std::vector<Call> expected = {Call{1, 20000000, 1}, Call{2, 20000000, 0}, Call{3, 20000000, 1},
                                        Call{2, 7, 99}};
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        EXPECT_EQ(expected, dispatched);
    }
    notification->release();
}

TEST(ApplicationHighResTimerNotification, ReferencesThroughEitherBase)
{
    std::atomic<bool> deleted{false};
    auto* notification = new TrackedNotification(deleted);
    IHighResTimerNotification* sink = notification;
    ReferenceCountedObject* counted = notification;
    // addRef returns the count from before the increment: 0, then 1, leaving 2. Both bases share
    // that one count.
    EXPECT_EQ(0, sink->addRef());
    EXPECT_EQ(1, counted->addRef());
    EXPECT_EQ(2, notification->count());
    sink->release();
    EXPECT_FALSE(deleted);
    counted->release();
    EXPECT_TRUE(deleted) << "the last release deletes it";
}

TEST(ApplicationHighResTimerNotification, HostTimerRegistrationDrivesTheNativeCallback)
{
    ASSERT_EQ(0, FakeHost::registerNative(10, &hostCallback));
    EXPECT_EQ(-9, FakeHost::registerNative(20, &hostCallback)) << "one registrant at a time";

    const int64_t giveUp = Utils::getMonotonicMs() + 5000;
    // Nine calls are three whole ticks of three phases; the deadline keeps a silent timer from
    // hanging the test.
    while (hostCallCount() < 9 && Utils::getMonotonicMs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(0, FakeHost::registerNative(0, &hostCallback)); // unregisters
    EXPECT_TRUE(FakeHost::registrantDeleted) << "both references released";

    std::vector<std::pair<int, uint64_t>> calls;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        calls = hostCalls;
    }
    ASSERT_GE(calls.size(), 9u);
    // Unregistering lets a tick in progress finish all its phases, so no partial group of three
    // remains.
    ASSERT_EQ(0u, calls.size() % 3) << "whole ticks only";
    for (size_t i = 0; i < calls.size(); i += 3) {
        EXPECT_EQ(std::make_pair(1, uint64_t{1}), calls[i]);
        EXPECT_EQ(std::make_pair(2, uint64_t{0}), calls[i + 1]);
        EXPECT_EQ(std::make_pair(3, uint64_t{1}), calls[i + 2]);
    }
    const size_t after = hostCallCount();
    // Four periods of 10 ms, long enough for a surviving timer to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(after, hostCallCount()) << "no ticks after unregistering";
    EXPECT_EQ(0, FakeHost::registerNative(0, nullptr)) << "unregistering twice is harmless";
}

} // namespace ApplicationHighResTimerNotificationTests
