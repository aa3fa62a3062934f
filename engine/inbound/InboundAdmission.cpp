#include "engine/inbound/InboundAdmission.hpp"

#include <algorithm>

void InboundAdmission::setLimit(uint32_t liveLimit)
{
    limit = liveLimit;
    rate = limit == 0 ? 0 : std::clamp<uint32_t>(limit / 64, minRatePerSecond, maxRatePerSecond);
    allowanceMilli = static_cast<int64_t>(rate) * 1000;
    refilledAtMs = 0;
}

InboundAdmission::Verdict InboundAdmission::admit(size_t groupLive, int64_t live, int64_t nowMs)
{
    if (limit == 0)
        return Verdict::admitted;
    if (groupLive < reservedPerGroup)
        return Verdict::reserved;
    if (live >= static_cast<int64_t>(limit))
        return Verdict::overLimit;
    const int64_t full = static_cast<int64_t>(rate) * 1000;
    if (refilledAtMs == 0 || nowMs < refilledAtMs) {
        refilledAtMs = nowMs;
    } else if (nowMs > refilledAtMs) {
        allowanceMilli = std::min(full, allowanceMilli + (nowMs - refilledAtMs) * static_cast<int64_t>(rate));
        refilledAtMs = nowMs;
    }
    if (allowanceMilli < 1000)
        return Verdict::overRate;
    allowanceMilli -= 1000;
    return Verdict::admitted;
}
