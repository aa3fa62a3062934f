#include "engine/inbound/InboundAdmission.hpp"

#include <algorithm>
#include <utility>

void InboundAdmission::Link::unlink()
{
    if (!linked())
        return;
    prev->next = next;
    next->prev = prev;
    prev = nullptr;
    next = nullptr;
}

void InboundAdmission::Link::insertBefore(Link& at)
{
    prev = at.prev;
    next = &at;
    at.prev->next = this;
    at.prev = this;
}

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

void InboundAdmission::SourceMark::leaveStopped()
{
    if (!stopped.linked())
        return;
    stopped.unlink();
    --admission->stoppedSources;
}

InboundAdmission::GroupShare::~GroupShare()
{
    if (admission != nullptr)
        admission->detach(*this);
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
        // A free or lapsed entry, else the one that asked least lately: a source still sending asks
        // again with each packet, one that fell silent does not, however often it asked before.
        // Of those refused in the same moment, the one that asked least goes.
        const auto rank = [nowMs](const Refused& entry) {
            const bool lapsed = entry.asks == 0 || nowMs - entry.atMs > retryWindowMs;
            return std::make_pair(lapsed ? INT64_MIN : entry.atMs, lapsed ? 0u : entry.asks);
        };
        slot = &*std::min_element(refused.begin(), refused.end(),
                                  [&](const Refused& a, const Refused& b) { return rank(a) < rank(b); });
    }
    *slot = Refused{ssrc, 1, nowMs};
}

InboundAdmission::InboundAdmission()
{
    for (Link* sentinel : {&stopped, &using_, &overShare}) {
        sentinel->prev = sentinel;
        sentinel->next = sentinel;
    }
}

InboundAdmission::~InboundAdmission()
{
    // Whatever outlives the engine's bounds leaves them now, not when it goes.
    while (using_.next != &using_)
        detach(*static_cast<GroupShare*>(using_.next->owner));
    while (stopped.next != &stopped)
        static_cast<SourceMark*>(stopped.next->owner)->leaveStopped();
}

void InboundAdmission::setLimit(uint32_t liveLimit)
{
    limit = liveLimit;
    rate = limit == 0 ? 0 : std::clamp<uint32_t>(limit / 64, minRatePerSecond, maxRatePerSecond);
    allowanceMilli = static_cast<int64_t>(rate) * 1000;
    refilledAtMs = 0;
}

uint32_t InboundAdmission::getLimit() const
{
    if (limit == 0)
        return 0;
    return std::max<uint32_t>(limit, groupsUsing * groupLiveFloor);
}

uint32_t InboundAdmission::getGroupShare() const
{
    return std::max<uint32_t>(groupLiveFloor, getLimit() / std::max<uint32_t>(1, groupsUsing));
}

void InboundAdmission::attach(GroupShare& share, Holder& holder)
{
    share.holder = &holder;
    if (share.admission == this)
        return;
    if (share.admission != nullptr)
        share.admission->detach(share);
    share.admission = this;
    share.using_.owner = &share;
    share.overShare.owner = &share;
    share.using_.insertBefore(using_);
    ++groupsUsing;
}

void InboundAdmission::detach(GroupShare& share)
{
    share.using_.unlink();
    share.overShare.unlink();
    share.admission = nullptr;
    --groupsUsing;
}

InboundAdmission::Verdict InboundAdmission::admit(GroupShare& share, Holder& holder, uint32_t ssrc, int64_t nowMs)
{
    share.lastTaken = GroupShare::Taken::none;
    attach(share, holder);
    if (limit == 0)
        return Verdict::admitted;
    const int64_t second = static_cast<int64_t>(rate) * 1000;
    if (refilledAtMs == 0 || nowMs < refilledAtMs) {
        refilledAtMs = nowMs;
    } else if (nowMs > refilledAtMs) {
        allowanceMilli = std::min(second, allowanceMilli + (nowMs - refilledAtMs) * static_cast<int64_t>(rate));
        refilledAtMs = nowMs;
    }
    GroupShare::Refused* retry = share.findRefused(ssrc, nowMs);
    const auto admitFrom = [&](GroupShare::Taken taken) {
        share.lastTaken = taken;
        if (retry != nullptr)
            retry->asks = 0;
        return Verdict::admitted;
    };
    // What must be left of the pool once this source has taken its one: never nothing, so that a
    // flood of sources on other groups always leaves some for a source beyond its group's own.
    int64_t keep = second / 4;
    if (retry != nullptr) {
        share.retries.refill(nowMs, groupRetriesPerSecond, groupRetryBurst);
        // A source refused once may take the group's retries down to the last; one refused twice
        // and still sending, the last too: spoofs of a few packets each, which fall silent after
        // their one retry, cannot take it from the group's talker, which goes on asking.
        const int64_t needed = retry->asks >= 2 ? 1000 : 2000;
        if (share.retries.milli >= needed && share.retries.take())
            return admitFrom(GroupShare::Taken::retry);
        keep = retry->asks >= 2 ? second / 16 : second / 8;
    }
    share.asks.refill(nowMs, groupAsksPerSecond, groupAskBurst);
    if (share.asks.take())
        return admitFrom(GroupShare::Taken::own);
    if (allowanceMilli - 1000 < keep)
        return Verdict::overRate;
    allowanceMilli -= 1000;
    return admitFrom(GroupShare::Taken::pool);
}

void InboundAdmission::giveBack(GroupShare& share)
{
    switch (std::exchange(share.lastTaken, GroupShare::Taken::none)) {
    case GroupShare::Taken::own:
        share.asks.milli += 1000;
        break;
    case GroupShare::Taken::retry:
        share.retries.milli += 1000;
        break;
    case GroupShare::Taken::pool:
        allowanceMilli += 1000;
        break;
    case GroupShare::Taken::none:
        break;
    }
}

bool InboundAdmission::fits(int64_t live) const
{
    const auto stoppedNow = std::min<int64_t>(static_cast<int64_t>(stoppedSources), std::max<int64_t>(live, 0));
    // In stopped sources' units: what the talking ones hold, the stopped ones, and the new one.
    const int64_t held = (live - stoppedNow + 1) * stoppedPerTalking + stoppedNow;
    return held <= static_cast<int64_t>(getLimit()) * stoppedPerTalking;
}

bool InboundAdmission::releaseStoppedUntilFits(int64_t live)
{
    if (fits(live))
        return true;
    // Each release ends a stopped source's life (its recording ended already) and frees a little:
    // as many go as are needed, and no more.
    if (live - static_cast<int64_t>(stoppedSources) >= static_cast<int64_t>(getLimit()))
        return false;
    while (releaseOldestStopped()) {
        if (fits(--live))
            return true;
    }
    return false;
}

bool InboundAdmission::makeRoom(GroupShare& share, int64_t live)
{
    if (limit == 0 || releaseStoppedUntilFits(live))
        return true;
    return share.holder != nullptr && share.holder->heldSources() < getGroupShare() && releaseFromGroupOverShare(share);
}

bool InboundAdmission::releaseOldestStopped()
{
    while (stopped.next != &stopped) {
        SourceMark& mark = *static_cast<SourceMark*>(stopped.next->owner);
        mark.leaveStopped();
        if (mark.holder != nullptr && mark.holder->releaseStoppedSource(mark.ssrc))
            return true;
    }
    return false;
}

bool InboundAdmission::releaseFromGroupOverShare(const GroupShare& asking)
{
    // A group enters the list when it makes a source past its share; one that holds no more than
    // its share now (the share shrinks as groups come) leaves it here. Each entry is looked at
    // once for each time it entered, and the group taken from goes to the back: the groups over
    // their share give up their sources in turn.
    const size_t share = getGroupShare();
    Link* at = overShare.next;
    while (at != &overShare) {
        Link* next = at->next;
        GroupShare& over = *static_cast<GroupShare*>(at->owner);
        if (&over != &asking) {
            at->unlink();
            if (over.holder != nullptr && over.holder->heldSources() > share && over.holder->releaseNewestSource()) {
                at->insertBefore(overShare);
                return true;
            }
        }
        at = next;
    }
    return false;
}

void InboundAdmission::noteMade(GroupShare& share, Holder& holder, SourceMark& mark, uint32_t ssrc)
{
    mark.holder = &holder;
    mark.ssrc = ssrc;
    mark.madeOrder = ++made;
    mark.stopped.owner = &mark;
    noteHeld(share, holder);
}

void InboundAdmission::noteHeld(GroupShare& share, const Holder& holder)
{
    if (limit != 0 && share.admission == this && !share.overShare.linked() && holder.heldSources() > getGroupShare())
        share.overShare.insertBefore(overShare);
}

void InboundAdmission::noteTalking(SourceMark& mark, int64_t live)
{
    if (!mark.stopped.linked())
        return;
    mark.leaveStopped();
    // Room for it as a new talking source beside the others, it not counted.
    if (limit != 0)
        releaseStoppedUntilFits(live - 1);
}

void InboundAdmission::noteStopped(SourceMark& mark)
{
    if (mark.holder == nullptr || mark.stopped.linked())
        return;
    mark.admission = this;
    mark.stopped.insertBefore(stopped);
    ++stoppedSources;
}
