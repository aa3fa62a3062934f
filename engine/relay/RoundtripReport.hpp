// The figures a relay link reports for one answered round-trip request: the round trip, its rating
// for the host's display, and how long the server held the request when it says so.
#pragma once

#include <cstdint>

struct RoundtripReport {
    std::uint32_t rtMs = 0;
    std::uint32_t rating = 0;
    // From the server's receive and send times in nanoseconds; -1 when it gave either as 0.
    double serverProcessingMs = -1;

    // 100 for the fastest round trips down to 1 for 100 ms and more.
    static std::uint32_t ratingFor(std::uint32_t rtMs);
    // False when now lies before clientTs (an answer to a request this link did not send).
    static bool compute(std::uint64_t nowMs, std::uint64_t clientTs, std::uint64_t serverRxNs, std::uint64_t serverTxNs,
                        RoundtripReport& report);
};
