#include <gtest/gtest.h>

#include "engine/relay/RoundtripReport.hpp"

namespace RoundtripReportTests {

namespace {

TEST(RoundtripReport, RatingsAtTheStepEdges)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 100}, {1, 100}, {2, 90},  {4, 90},  {5, 80},  {9, 80},  {10, 70},
        {15, 60}, {20, 50}, {24, 50}, {25, 40}, {29, 40}, {30, 30}, {39, 30},
        {40, 20}, {50, 10}, {74, 10}, {75, 5},  {99, 5},  {100, 1}, {4000000000u, 1},
    };
    for (const auto& [ms, rating] : cases) {
        EXPECT_EQ(RoundtripReport::ratingFor(ms), rating) << ms;
    }
}

TEST(RoundtripReport, ServerTimesClientTimeAndACut)
{
    RoundtripReport report;
    ASSERT_TRUE(RoundtripReport::compute(5030, 5000, 1000000000, 1002500000, report));
    EXPECT_EQ(report.rtMs, 30u);
    EXPECT_EQ(report.rating, 30u);
    EXPECT_DOUBLE_EQ(report.serverProcessingMs, 2.5);

    ASSERT_TRUE(RoundtripReport::compute(5000, 5000, 0, 1002500000, report));
    EXPECT_EQ(report.rtMs, 0u);
    EXPECT_EQ(report.rating, 100u);
    EXPECT_DOUBLE_EQ(report.serverProcessingMs, -1);

    // A server clock that runs backwards gives a huge figure, not a crash.
    ASSERT_TRUE(RoundtripReport::compute(5000, 4000, 2, 1, report));
    EXPECT_GT(report.serverProcessingMs, 1e12);

    // The round trip is cut to 32 bits.
    ASSERT_TRUE(RoundtripReport::compute(0x100000005ull, 0, 0, 0, report));
    EXPECT_EQ(report.rtMs, 5u);

    // An answer claiming a request from the future is refused.
    EXPECT_FALSE(RoundtripReport::compute(4999, 5000, 0, 0, report));
}

} // namespace

} // namespace RoundtripReportTests
