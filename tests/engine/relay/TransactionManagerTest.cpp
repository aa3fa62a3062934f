/*
 * Checks how transaction ids are handed out and how expired transactions are reported, on a clock
 * that the tests set by hand. record() is the callback: it notes each id in the Calls behind the
 * user pointer and can begin a new transaction from inside the report.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/relay/TransactionManager.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace TransactionManagerTests {

namespace {

struct Calls {
    std::vector<std::uint32_t> ids;
    TransactionManager* manager = nullptr; // when set, each callback begins a new transaction
};

// The Calls behind user must outlive the transactions begun with it, as the manager keeps the bare
// pointer until they expire or end.
bool record(std::uint32_t id, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    calls->ids.push_back(id);
    if (calls->manager != nullptr) {
        calls->manager->begin(nullptr, nullptr, 1000);
    }
    return true;
}

// A manager on a clock the test drives, whose counter the test can place.
class Manager : public TransactionManager {
public:
    explicit Manager(ManualClock* clock) : TransactionManager(clock) {}
    void placeCounter(std::uint32_t value) { counter = value; }
};

TEST(TransactionManager, IdsCountOnSkippingZeroAndPendingOnes)
{
    ManualClock now{1000};
    Manager manager(&now);
    EXPECT_EQ(manager.begin(nullptr, nullptr, 10), 1u);
    EXPECT_EQ(manager.begin(nullptr, nullptr, 10), 2u);
    // reset() drops the pending transactions but not the count, so the next id is 3, not 1.
    manager.reset();
    EXPECT_EQ(manager.pendingCount(), 0u);
    EXPECT_EQ(manager.begin(nullptr, nullptr, 10), 3u);

    manager.reset();
    manager.placeCounter(4);
    manager.begin(nullptr, nullptr, 10); // 5
    manager.begin(nullptr, nullptr, 10); // 6
    manager.placeCounter(4);
    EXPECT_EQ(manager.begin(nullptr, nullptr, 10), 7u);

    manager.reset();
    // Placing the counter near its end tests the wrap without billions of calls: the next id is
    // UINT32_MAX, and the one after skips 0 and is 1.
    manager.placeCounter(UINT32_MAX - 1);
    EXPECT_EQ(manager.begin(nullptr, nullptr, 10), UINT32_MAX);
    EXPECT_EQ(manager.begin(nullptr, nullptr, 10), 1u);
}

TEST(TransactionManager, ExpiredTransactionsAreReportedOnceInIdOrder)
{
    ManualClock now{5000};
    Manager manager(&now);
    Calls calls;
    manager.checkTimeouts(); // nothing pending: nothing happens
    // Deadlines are start plus timeout: late 5300, first, second and answered 5100, third 5050. At
    // 5099 that leaves third alone due.
    const std::uint32_t late = manager.begin(record, &calls, 300);
    const std::uint32_t first = manager.begin(record, &calls, 100);
    const std::uint32_t second = manager.begin(record, &calls, 100);
    const std::uint32_t answered = manager.begin(record, &calls, 100);
    const std::uint32_t third = manager.begin(record, &calls, 50);
    manager.complete(answered);
    manager.complete(999); // not pending: changes nothing
    EXPECT_EQ(manager.pendingCount(), 4u);

    now = 5099;
    manager.checkTimeouts();
    EXPECT_EQ(calls.ids, (std::vector<std::uint32_t>{third}));

    now = 5100; // a deadline equal to now has expired
    manager.checkTimeouts();
    EXPECT_EQ(calls.ids, (std::vector<std::uint32_t>{third, first, second}));
    EXPECT_EQ(manager.pendingCount(), 1u);
    manager.checkTimeouts();
    EXPECT_EQ(calls.ids.size(), 3u);

    // Three at once come in ascending id order, and a callback may use the manager again.
    calls.ids.clear();
    calls.manager = &manager;
    const std::uint32_t a = manager.begin(record, &calls, 0);
    const std::uint32_t b = manager.begin(record, &calls, 0);
    now = 6000;
    manager.checkTimeouts();
    // late has the latest deadline but the lowest id, so it comes first. The transactions begun by
    // the callbacks run until 7000 and stay pending.
    EXPECT_EQ(calls.ids, (std::vector<std::uint32_t>{late, a, b}));
    EXPECT_EQ(manager.pendingCount(), 3u); // the ones the callbacks began
}

TEST(TransactionManager, DestroyedManagerCallsNothingBack)
{
    ManualClock now{0};
    Calls calls;
    {
        // Both deadlines equal the current time, so they are due already, yet destruction must not
        // report them.
        Manager manager(&now);
        manager.begin(record, &calls, 0);
        manager.begin(record, &calls, 0);
    }
    EXPECT_TRUE(calls.ids.empty());
}

} // namespace

} // namespace TransactionManagerTests
