/*
 * Turns the timestamps of one answered request into its round trip, a rating from a step table and
 * the server's holding time.
 */
#include "engine/relay/RoundtripReport.hpp"

namespace {

struct Step {
    std::uint32_t below;
    std::uint32_t rating;
};

// Has to stay in rising order, as the first bound above the value wins: 5 ms misses {5, 90} and
// takes {10, 80}.
constexpr Step steps[] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                          {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};

} // namespace

std::uint32_t RoundtripReport::ratingFor(std::uint32_t rtMs)
{
    for (const Step& step : steps) {
        if (rtMs < step.below) {
            return step.rating;
        }
    }
    return 1;
}

bool RoundtripReport::compute(std::uint64_t nowMs, std::uint64_t clientTs, std::uint64_t serverRxNs,
                              std::uint64_t serverTxNs, RoundtripReport& report)
{
    // Unsigned times would wrap here; the report is left as it was.
    if (nowMs < clientTs) {
        return false;
    }
    report.serverProcessingMs =
        serverRxNs != 0 && serverTxNs != 0 ? static_cast<double>(serverTxNs - serverRxNs) / 1000000.0 : -1.0;
    report.rtMs = static_cast<std::uint32_t>(nowMs - clientTs);
    report.rating = ratingFor(report.rtMs);
    return true;
}
