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

bool InboundAdmission::GroupShare::noteWindowFull(int64_t nowMs)
{
    // A clock gone back by more than a window forgets the group's past, as the windows do.
    if (everFlooded && nowMs < lastFloodedMs - windowMs)
        everFlooded = false;
    if (!everMoment || nowMs - momentMs > crowdGraceMs || nowMs < momentMs) {
        everMoment = true;
        momentMs = nowMs;
        if (moments.count(nowMs) < quietMoments)
            moments.add(nowMs);
        else
            noteFlooded(nowMs);
    }
    return !flooded(nowMs);
}

bool InboundAdmission::GroupShare::noteCrowdAsk(int64_t nowMs)
{
    if (crowd.count(nowMs) < crowdAsks) {
        crowd.add(nowMs);
        return true;
    }
    noteFlooded(nowMs);
    return false;
}

void InboundAdmission::GroupShare::noteFlooded(int64_t nowMs)
{
    everFlooded = true;
    lastFloodedMs = nowMs;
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
        slot->asks += slot->asks < UINT16_MAX ? 1 : 0;
        const int64_t gap = nowMs - slot->atMs;
        slot->sendingMs =
            gap > sendingGapMs
                ? 0
                : static_cast<uint16_t>(std::clamp<int64_t>(slot->sendingMs + gap, slot->sendingMs, UINT16_MAX));
        slot->atMs = nowMs;
        return;
    }
    if (slot == nullptr) {
        // A free or lapsed entry, else the one that asked least lately: a source still sending asks
        // again with each packet, one that fell silent does not, however often it asked before.
        // Of those refused in the same moment, the one that asked least goes.
        const auto rank = [nowMs](const Refused& entry) {
            const bool lapsed = entry.asks == 0 || nowMs - entry.atMs > retryWindowMs;
            return std::make_pair(lapsed ? INT64_MIN : entry.atMs, lapsed ? 0 : static_cast<int>(entry.asks));
        };
        slot = &*std::min_element(refused.begin(), refused.end(),
                                  [&](const Refused& a, const Refused& b) { return rank(a) < rank(b); });
    }
    *slot = Refused{ssrc, 1, 0, nowMs};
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
    pool.clear();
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
    for (PastMarks& asked : pastMarks) {
        if (asked.group == &share)
            asked = PastMarks{};
    }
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
    GroupShare::Refused* retry = share.findRefused(ssrc, nowMs);
    const auto admitFrom = [&](GroupShare::Taken taken) {
        share.lastTaken = taken;
        if (retry != nullptr)
            retry->asks = 0;
        return Verdict::admitted;
    };
    // The places of the group's window this ask may take: a first ask leaves the last two to
    // sources refused before, a source refused once leaves the last to one refused twice that has
    // gone on sending for a frame. Spoofs of a few packets each fall silent after their first
    // retry, and spoofs sent back to back ask all they will within a millisecond; a talker asks
    // again with every packet and reaches the last place with its next.
    const bool stillSending = retry != nullptr && retry->asks >= 2 && retry->sendingMs >= stillSendingMs;
    const uint32_t refusals = retry == nullptr ? 0 : stillSending ? 2 : 1;
    if (share.recent.count(nowMs) < groupAsksPerSecond - 2 + refusals) {
        share.recent.add(nowMs);
        return admitFrom(GroupShare::Taken::own);
    }
    // Of the pool, a flooded group may take a first ask from the first half and a retry from the
    // first three quarters; past those marks is kept for the crowds of quiet groups, each taking
    // at most half of the last quarter in a second.
    const bool quiet = retry != nullptr ? !share.flooded(nowMs) : share.noteWindowFull(nowMs);
    const size_t inPool = pool.count(nowMs);
    if (inPool < std::min<size_t>(rate, retry == nullptr ? rate / 2 : rate - rate / 4)) {
        pool.add(nowMs);
        return admitFrom(GroupShare::Taken::pool);
    }
    if (!quiet || (retry == nullptr && !share.noteCrowdAsk(nowMs)))
        return Verdict::overRate;
    // A flood moving from group to group finds a quiet group at every visit, and would spend the
    // kept quarter however briefly it stays: while another quiet group asks past the marks
    // within a second, only sources still sending take from it: spoofs of a few packets never
    // are, a crowd's talkers are by their fourth packet.
    if (othersAskedPastMarks(share, nowMs) && !stillSending)
        return Verdict::overRate;
    if (inPool >= rate || share.kept.count(nowMs) >= std::max<uint32_t>(1, rate / 4 / 2))
        return Verdict::overRate;
    pool.add(nowMs);
    share.kept.add(nowMs);
    return admitFrom(GroupShare::Taken::kept);
}

bool InboundAdmission::othersAskedPastMarks(const GroupShare& share, int64_t nowMs)
{
    // The last two groups that asked, the newest first: the newest other than this one is either.
    const PastMarks& other = pastMarks[0].group != &share ? pastMarks[0] : pastMarks[1];
    const bool asked = other.group != nullptr && nowMs - other.atMs < windowMs && nowMs >= other.atMs - windowMs;
    if (pastMarks[0].group != &share)
        pastMarks[1] = pastMarks[0];
    pastMarks[0] = PastMarks{&share, nowMs};
    return asked;
}

void InboundAdmission::giveBack(GroupShare& share)
{
    switch (std::exchange(share.lastTaken, GroupShare::Taken::none)) {
    case GroupShare::Taken::own:
        share.recent.removeNewest();
        break;
    case GroupShare::Taken::kept:
        share.kept.removeNewest();
        pool.removeNewest();
        break;
    case GroupShare::Taken::pool:
        pool.removeNewest();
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

InboundAdmission::Verdict InboundAdmission::admitAgain(GroupShare& share, Holder& holder, SourceMark& mark,
                                                       int64_t nowMs, int64_t live)
{
    const Verdict verdict = admit(share, holder, mark.ssrc, nowMs);
    if (verdict != Verdict::admitted)
        return verdict;
    const bool wasStopped = mark.stopped.linked();
    mark.leaveStopped();
    // Room for it as a new talking source beside the others, it not counted.
    if (limit == 0 || releaseStoppedUntilFits(live - 1)
        || (holder.heldSources() <= getGroupShare() && releaseFromGroupOverShare(share)))
        return Verdict::admitted;
    giveBack(share);
    // Still stopped, and the first to go when another source needs room: its recording has ended.
    if (wasStopped && mark.holder != nullptr) {
        mark.admission = this;
        mark.stopped.insertBefore(*stopped.next);
        ++stoppedSources;
    }
    return Verdict::overLimit;
}

void InboundAdmission::noteStopped(SourceMark& mark)
{
    if (mark.holder == nullptr || mark.stopped.linked())
        return;
    mark.admission = this;
    mark.stopped.insertBefore(stopped);
    ++stoppedSources;
}
