#include <gtest/gtest.h>

#include <cstdint>

#include "engine/transport/OutboundLedger.hpp"

namespace OutboundLedgerTests {

using Fate = OutboundLedger::Fate;

// Two transmissions' stretches on one path: a loss in one never spoils the other, a stretch waits
// until every item of it is done with, and the runs of losses let go of when many came since count
// as lost for a stretch that reaches back to them (never as sent).
TEST(OutboundLedger, AStretchIsToldByItsOwnItemsOnly)
{
    OutboundLedger ledger;
    for (int n = 0; n < 10; ++n)
        ledger.take();
    const std::uint64_t first = ledger.mark(); // items 1-10
    for (int n = 0; n < 10; ++n)
        ledger.take();
    const std::uint64_t second = ledger.mark(); // items 11-20

    for (int n = 0; n < 9; ++n)
        ledger.left();
    EXPECT_EQ(Fate::waiting, ledger.fate(0, first));
    ledger.left();
    EXPECT_EQ(Fate::left, ledger.fate(0, first));
    EXPECT_EQ(Fate::waiting, ledger.fate(first, second));
    for (std::uint64_t number = 11; number <= 13; ++number)
        ledger.lost(number);
    for (int n = 0; n < 7; ++n)
        ledger.left();
    EXPECT_EQ(Fate::notAllLeft, ledger.fate(first, second));
    EXPECT_EQ(Fate::left, ledger.fate(0, first)) << "a later loss spoiled an earlier stretch";
    EXPECT_EQ(3u, ledger.lostCount());
    EXPECT_TRUE(ledger.allSettled());

    // Many runs of single losses later, the oldest runs are let go of: the second stretch still
    // reads as not all left, the first as left, and a stretch after them all as its own.
    for (int n = 0; n < 40; ++n) {
        ledger.lost(ledger.take());
        ledger.take();
        ledger.left();
    }
    EXPECT_EQ(Fate::notAllLeft, ledger.fate(first, second));
    EXPECT_EQ(Fate::left, ledger.fate(0, first));
    const std::uint64_t third = ledger.mark();
    ledger.take();
    ledger.left();
    EXPECT_EQ(Fate::left, ledger.fate(third, ledger.mark()));
    EXPECT_EQ(Fate::left, ledger.fate(third, third)) << "an empty stretch";
}

} // namespace OutboundLedgerTests
