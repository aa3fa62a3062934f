#include "engine/inbound/InboundAdmission.hpp"

#include <algorithm>

void InboundAdmission::GroupShare::Allowance::refill(int64_t nowMs, uint32_t perSecond, uint32_t burst)
{
    const int64_t full = static_cast<int64_t>(burst) * 1000;
    if (!started || nowMs < atMs) {
        if (!started)
            milli = full;
        started = true;
        atMs = nowMs;
        return;
    }
    milli = std::min(full, milli + (nowMs - atMs) * static_cast<int64_t>(perSecond));
    atMs = nowMs;
}

bool InboundAdmission::GroupShare::Allowance::take()
{
    if (milli < 1000)
        return false;
    milli -= 1000;
    return true;
}

bool InboundAdmission::GroupShare::withinShare(int64_t nowMs)
{
    asks.refill(nowMs, groupAsksPerSecond, groupAskBurst);
    return asks.milli >= 1000;
}

InboundAdmission::GroupShare::Refused* InboundAdmission::GroupShare::findRefused(uint32_t ssrc, int64_t nowMs)
{
    for (Refused& entry : refused) {
        if (entry.asks != 0 && entry.ssrc == ssrc)
            return nowMs - entry.atMs <= retryWindowMs ? &entry : nullptr;
    }
    return nullptr;
}

void InboundAdmission::GroupShare::noteRefused(uint32_t ssrc, int64_t nowMs)
{
    Refused* slot = nullptr;
    for (Refused& entry : refused) {
        if (entry.asks != 0 && entry.ssrc == ssrc) {
            slot = &entry;
            break;
        }
    }
    if (slot != nullptr && nowMs - slot->atMs <= retryWindowMs) {
        slot->asks += slot->asks < UINT32_MAX ? 1 : 0;
        slot->atMs = nowMs;
        return;
    }
    if (slot == nullptr) {
        // A free or lapsed entry, else the one asking least, the oldest of those.
        const auto rank = [nowMs](const Refused& entry) {
            const bool lapsed = entry.asks == 0 || nowMs - entry.atMs > retryWindowMs;
            return std::make_pair(lapsed ? 0u : entry.asks, lapsed ? INT64_MIN : entry.atMs);
        };
        slot = &*std::min_element(refused.begin(), refused.end(),
                                  [&](const Refused& a, const Refused& b) { return rank(a) < rank(b); });
    }
    *slot = Refused{ssrc, 1, nowMs};
}

void InboundAdmission::setLimit(uint32_t liveLimit)
{
    limit = liveLimit;
    rate = limit == 0 ? 0 : std::clamp<uint32_t>(limit / 64, minRatePerSecond, maxRatePerSecond);
    allowanceMilli = static_cast<int64_t>(rate) * 1000;
    refilledAtMs = 0;
}

InboundAdmission::Verdict InboundAdmission::admit(GroupShare& share, uint32_t ssrc, int64_t live, int64_t nowMs)
{
    if (limit == 0)
        return Verdict::admitted;
    if (live >= static_cast<int64_t>(limit))
        return Verdict::overLimit;
    const int64_t second = static_cast<int64_t>(rate) * 1000;
    if (refilledAtMs == 0 || nowMs < refilledAtMs) {
        refilledAtMs = nowMs;
    } else if (nowMs > refilledAtMs) {
        allowanceMilli = std::min(second, allowanceMilli + (nowMs - refilledAtMs) * static_cast<int64_t>(rate));
        refilledAtMs = nowMs;
    }
    // What must be left of the process's allowance once this source has taken its one.
    GroupShare::Refused* retry = share.findRefused(ssrc, nowMs);
    int64_t keep = second / 2;
    bool retryTaken = false;
    if (retry != nullptr) {
        share.retries.refill(nowMs, groupRetriesPerSecond, groupRetryBurst);
        // A source refused once may take only a full allowance; one that went on asking, the last
        // of it: spoofs of a few packets each spend no more than half of their group's retries, and
        // its talker, which keeps asking, finds the rest.
        const int64_t needed = retry->asks >= 2 ? 1000 : static_cast<int64_t>(groupRetryBurst) * 1000;
        retryTaken = share.retries.milli >= needed;
        // Without one, it may still take the process's allowance down to its last source, before
        // any first-time asker: a crowd of talkers beginning together on one group gets in with
        // its next packets.
        keep = 0;
    } else {
        share.asks.refill(nowMs, groupAsksPerSecond, groupAskBurst);
        const bool quiet = share.asks.milli >= static_cast<int64_t>(groupAskBurst) * 1000;
        if (share.asks.take())
            keep = quiet ? second / 8 : second / 4;
    }
    if (retryTaken) {
        // A source that went on sending after its refusal is let in from its group's own retries,
        // whatever is left of the process's allowance: thousands of groups whose talkers all begin
        // in one second are thousands of such sources, and a flood of other groups cannot spend a
        // group's retries. What it takes from the process's allowance still holds back the
        // first-time askers.
        share.retries.take();
        allowanceMilli = std::max<int64_t>(0, allowanceMilli - 1000);
        retry->asks = 0;
        return Verdict::admitted;
    }
    if (allowanceMilli - 1000 < keep)
        return Verdict::overRate;
    allowanceMilli -= 1000;
    if (retry != nullptr)
        retry->asks = 0;
    return Verdict::admitted;
}
