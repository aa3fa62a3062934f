#include "recorder/OrlDescriptorEstimate.hpp"

#include <gtest/gtest.h>

namespace OrlDescriptorEstimateTests {

namespace {

// A rejoin's fresh socket and the old one it replaces are both open for a moment; the engine lets
// at most 128 rejoins hold two at once, and the estimate counts them.
TEST(OrlDescriptorEstimateTest, SocketsRejoinsRelayLinksAndTheSavesTheWorkersHoldAtOnce)
{
    static_assert(DescriptorBudget::maxRejoinsAtOnce == 128);
    const struct {
        size_t groups;
        size_t relayLinks;
        int saveWorkers;
        unsigned cores;
        uint64_t saves;
        uint64_t total;
    } cases[] = {
        {500, 0, 0, 8, 500, 64 + 500 + 128 + 500}, // every group may end a recording together
        {5000, 0, 0, 8, 32 * 32, 64 + 5000 + 128 + 1024}, // four workers a core, a batch of 32 each
        {5000, 0, 0, 1, 16 * 32, 64 + 5000 + 128 + 512}, // at least 16 workers
        {5000, 0, 0, 64, 64 * 32, 64 + 5000 + 128 + 2048}, // at most 64
        {5000, 0, 4, 64, 4 * 32, 64 + 5000 + 128 + 128}, // as many as the policy sets
        {5000, 0, 1000, 8, 64 * 32, 64 + 5000 + 128 + 2048}, // never more than the engine starts
        {10, 3, 0, 8, 10, 64 + 10 + 10 + 6 + 10}, // a connection and its UDP path per link
        {100, 0, 0, 8, 100, 64 + 100 + 100 + 100}, // each of a few groups rejoining at once
        {0, 0, 0, 8, 0, 64},
    };
    for (const auto& c : cases) {
        const OrlDescriptorEstimate estimate =
            OrlDescriptorEstimate::of(c.groups, c.relayLinks, c.saveWorkers, c.cores);
        EXPECT_EQ(c.groups, estimate.groupSockets) << c.groups;
        EXPECT_EQ(std::min<uint64_t>(c.groups, 128), estimate.rejoinSockets) << c.groups;
        EXPECT_EQ(c.saves, estimate.savesAtOnce) << c.groups << " " << c.saveWorkers << " " << c.cores;
        EXPECT_EQ(c.total, estimate.total()) << c.groups << " " << c.saveWorkers << " " << c.cores;
    }
}

} // namespace

} // namespace OrlDescriptorEstimateTests
