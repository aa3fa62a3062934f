#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/transport/SocketDropCount.hpp"

namespace SocketDropCountTests {

// The stamps of the datagrams read, in order, and what the reader learns was lost: only what the
// count grew by, across its wrap, never what a stamp going back or a datagram without one would
// make up.
TEST(SocketDropCount, CountsOnlyWhatTheStampsGrewBy)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> stamps;
        std::uint64_t lost;
    };
    const Case cases[] = {
        {"no drops", {0, 0, 0}, 0},
        {"drops before the third", {0, 0, 7, 7, 7}, 7},
        {"drops twice", {3, 3, 10}, 10},
        {"a stamp going back", {10, 4, 10}, 10},
        {"datagrams without a stamp after drops", {5, 0, 0}, 5},
        {"across the wrap", {0x70000000u, 0xE0000000u, 0xFFFFFFF0u, 0x00000005u}, 0x100000005ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketDropCount drops;
        std::uint64_t lost = 0;
        for (const std::uint32_t stamp : c.stamps) {
            drops.note(stamp);
            lost += drops.take();
        }
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(drops.take(), 0u);
    }
}

} // namespace SocketDropCountTests
