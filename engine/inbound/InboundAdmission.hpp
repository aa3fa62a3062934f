// The process-wide bounds on new inbound sources: how many processors may live at once, and how
// many may be made a second (each one begins a recording). Spoofed sources that get past a group's
// probation (two packets in order each) would otherwise spread over every group, each group within
// its own cap, until memory and the disk's rate of new files give out.
//
// Kept apart: a group holding fewer than reservedPerGroup live sources (active and stopped) is never
// refused and takes nothing from the bounds, so a flood that fills them in some groups leaves the
// talkers of the others alone. What the reserves add is bounded too: a reserved source is made only
// while its group is under the reserve, and a stopped source stays live for its zombie lifetime.
//
// A limit of 0 (the engine's default) sets no bounds. "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/logging/LogThrottle.hpp"

class InboundAdmission {
public:
    static constexpr size_t reservedPerGroup = 8;
    // Sources made a second: the live limit turned over in about a minute, within these.
    static constexpr uint32_t minRatePerSecond = 16;
    static constexpr uint32_t maxRatePerSecond = 256;

    enum class Verdict { admitted, reserved, overLimit, overRate };

    // The live limit, from which the rate follows; the rate's allowance starts full.
    void setLimit(uint32_t liveLimit);
    uint32_t getLimit() const { return limit; }
    uint32_t getRatePerSecond() const { return rate; }

    // Whether a group holding groupLive live sources may make one more while the process holds
    // live of them. admitted takes one from the second's allowance; the other verdicts take nothing.
    Verdict admit(size_t groupLive, int64_t live, int64_t nowMs);

    // A refusal's line: one per ten seconds for the whole process, with the count held back.
    LogThrottle refusalLines;

private:
    uint32_t limit = 0;
    uint32_t rate = 0;
    // The allowance in thousandths of a source, refilled by rate per second up to a second's worth.
    int64_t allowanceMilli = 0;
    int64_t refilledAtMs = 0;
};
