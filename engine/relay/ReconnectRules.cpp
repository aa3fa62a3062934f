/*
 * Works out the reader's pauses, member switches and probe times from the arguments alone: the
 * caller brings the clock and the random number and keeps the results. Pause and probe period
 * build on themselves, the last result being the input for the next.
 */
#include "engine/relay/ReconnectRules.hpp"

#include <algorithm>

namespace ReconnectRules {

std::uint64_t rolloverPeriodMs(std::int32_t rolloverSecs)
{
    return rolloverSecs > 0 ? static_cast<std::uint64_t>(rolloverSecs) * 1000 : 10000;
}

std::int32_t grownPause(std::int32_t pauseMs, std::uint32_t random)
{
    // Summed in 64 bits so a large pause cannot overflow before the clamp: 29000 with random 2900
    // gives 30400, kept to 30000.
    const std::int64_t grown = std::int64_t{pauseMs} + random % pauseSpreadMs;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(grown, minPauseMs, maxPauseMs));
}

std::int32_t securityPause(std::uint32_t random)
{
    return securityPauseBaseMs + static_cast<std::int32_t>(random % securityPauseSpreadMs);
}

Rollover rollover(std::size_t count, std::size_t index, std::int32_t strategy, bool redirectActive, std::uint64_t nowMs,
                  std::uint64_t deadlineMs)
{
    Rollover out;
    out.index = index;
    if (nowMs < deadlineMs) {
        return out;
    }
    // A redirect had its period: it is dropped, and the member rotates as if it had none.
    out.clearRedirect = redirectActive;
    if (count < 2) {
        // A lone member keeps trying, at its configured address once a redirect is dropped.
        out.choose = redirectActive;
        return out;
    }
    out.choose = true;
    if (strategy == 0 || strategy == strategyFailback) {
        out.index = index + 1 < count ? index + 1 : 0;
    }
    return out;
}

std::uint64_t firstProbePeriodMs(std::uint64_t rolloverMs)
{
    return std::max<std::uint64_t>(rolloverMs / 2, 5000);
}

std::uint64_t nextProbePeriodMs(std::uint64_t periodMs, std::uint64_t rolloverMs)
{
    // A rollover of 10000 gives a cap of 600000, so a period of 320000 is followed by 600000, not
    // 640000.
    const std::uint64_t cap = std::clamp<std::uint64_t>(rolloverMs * 60, 60000, 3600000);
    return std::min(periodMs * 2, cap);
}

bool failbackActive(std::int32_t strategy, std::size_t index, bool messageReceived)
{
    return strategy == strategyFailback && index > 0 && messageReceived;
}

int readWaitMs(std::uint64_t nowMs, std::uint64_t nextProbeMs, int limitMs)
{
    // The order of the two tests matters: the difference is unsigned and would wrap for a probe
    // already due.
    if (nextProbeMs > nowMs && nextProbeMs - nowMs < static_cast<std::uint64_t>(limitMs)) {
        return static_cast<int>(nextProbeMs - nowMs);
    }
    return limitMs;
}

} // namespace ReconnectRules
