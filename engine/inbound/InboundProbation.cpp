#include "engine/inbound/InboundProbation.hpp"

#include <algorithm>

std::atomic<int64_t> InboundProbation::heldCount{0};
std::atomic<int64_t> InboundProbation::holdingTables{0};
std::atomic<int64_t> InboundProbation::heldLimit{4096};

int64_t InboundProbation::heldLimitForPool(uint64_t maxActiveBuffers)
{
    if (maxActiveBuffers == 0)
        return 4096;
    return static_cast<int64_t>(std::clamp<uint64_t>(maxActiveBuffers / 16, 16, 4096));
}

bool InboundProbation::isNear(uint16_t sequence, uint16_t previous)
{
    const auto ahead = static_cast<uint16_t>(sequence - previous);
    const auto behind = static_cast<uint16_t>(previous - sequence);
    return ahead <= maxSequenceStep || behind <= maxSequenceStep;
}

void InboundProbation::handOut(Slot& slot, Packet& earlier, Packet* refusedWith)
{
    earlier = std::move(slot.packet);
    if (earlier.bytes)
        released();
    if (refusedWith != nullptr && slot.refused.bytes) {
        *refusedWith = std::move(slot.refused);
        released();
    }
}

InboundProbation::Outcome InboundProbation::take(uint32_t ssrc, uint16_t sequence, int64_t nowMs, const Timing& timing,
                                                 Packet& earlier, Packet* refusedWith, Slot*& slot)
{
    slot = find(ssrc);
    if (slot != nullptr) {
        if (sequence == slot->sequence)
            return Outcome::unchanged;
        if (isNear(sequence, slot->sequence) && nowMs - slot->lastMs <= timing.lifetimeMs) {
            handOut(*slot, earlier, refusedWith);
            free(*slot);
            return Outcome::proven;
        }
        drop(*slot);
        start(*slot, ssrc, sequence, nowMs);
        return Outcome::entered;
    }
    if (Slot* overflowed = findOverflow(ssrc)) {
        if (sequence == overflowed->sequence)
            return Outcome::unchanged;
        const bool proven = isNear(sequence, overflowed->sequence) && nowMs - overflowed->lastMs <= timing.lifetimeMs;
        if (proven)
            handOut(*overflowed, earlier, refusedWith);
        forget(*overflowed);
        if (proven)
            return Outcome::proven;
    }
    slot = place(nowMs, timing);
    start(*slot, ssrc, sequence, nowMs);
    return Outcome::entered;
}

InboundProbation::Slot* InboundProbation::reenter(uint32_t ssrc, uint16_t sequence, int64_t nowMs, const Timing& timing)
{
    Slot* slot = find(ssrc);
    if (slot != nullptr)
        drop(*slot);
    else
        slot = place(nowMs, timing);
    start(*slot, ssrc, sequence, nowMs);
    return slot;
}

void InboundProbation::start(Slot& slot, uint32_t ssrc, uint16_t sequence, int64_t nowMs)
{
    slot.ssrc = ssrc;
    slot.sequence = sequence;
    slot.order = nextOrder++;
    slot.lastMs = nowMs;
}

InboundProbation::Slot* InboundProbation::find(uint32_t ssrc)
{
    if (used == 0)
        return nullptr;
    for (Slot& slot : slots) {
        if (slot.ssrc == ssrc && slot.used)
            return &slot;
    }
    return nullptr;
}

InboundProbation::Slot* InboundProbation::findOverflow(uint32_t ssrc)
{
    if (overflowCount == 0)
        return nullptr;
    for (Slot& slot : overflow) {
        if (slot.ssrc == ssrc && slot.used)
            return &slot;
    }
    return nullptr;
}

bool InboundProbation::contains(uint32_t ssrc) const
{
    return const_cast<InboundProbation*>(this)->find(ssrc) != nullptr;
}

bool InboundProbation::overflowed(uint32_t ssrc) const
{
    return const_cast<InboundProbation*>(this)->findOverflow(ssrc) != nullptr;
}

InboundProbation::Slot* InboundProbation::place(int64_t nowMs, const Timing& timing)
{
    if (slots.empty())
        slots.resize(initialSlots);
    const size_t size = slots.size();
    if (used < size) {
        for (Slot& slot : slots) {
            if (!slot.used) {
                slot.used = true;
                ++used;
                return &slot;
            }
        }
    }
    Slot* oldest = &slots[0];
    for (Slot& slot : slots) {
        if (slot.order < oldest->order)
            oldest = &slot;
    }
    const bool fresh = nowMs - oldest->lastMs <= timing.windowMs;
    if (fresh && size < maxSlots) {
        slots.resize(std::min(size * 2, maxSlots));
        slots[size].used = true;
        ++used;
        return &slots[size];
    }
    if (fresh)
        moveToOverflow(*oldest, nowMs);
    drop(*oldest);
    return oldest;
}

void InboundProbation::moveToOverflow(Slot& slot, int64_t nowMs)
{
    if (overflow.empty())
        overflow.resize(overflowSlots);
    Slot& next = overflow[overflowNext];
    // The ring is full of sources that were heard just now and are likely to come back in a moment:
    // they go first, this one is forgotten.
    if (next.used && nowMs - next.lastMs < overflowHoldMs)
        return;
    if (next.used)
        forget(next);
    next.ssrc = slot.ssrc;
    next.sequence = slot.sequence;
    next.order = slot.order;
    next.lastMs = slot.lastMs;
    // The datagrams go along and stay counted as this table's.
    next.packet = std::move(slot.packet);
    next.refused = std::move(slot.refused);
    next.used = true;
    ++overflowCount;
    overflowNext = (overflowNext + 1) % overflow.size();
}

void InboundProbation::forget(Slot& slot)
{
    drop(slot);
    slot.used = false;
    --overflowCount;
}

bool InboundProbation::mayKeepAnother()
{
    const int64_t limit = heldLimit.load(std::memory_order_relaxed);
    const int64_t tables = holdingTables.load(std::memory_order_relaxed) + (held == 0 ? 1 : 0);
    const int64_t share = std::max<int64_t>(reservedHeld, limit / std::max<int64_t>(tables, 1));
    // The group's own oldest held datagrams make way: its newest sources are the likely talkers.
    while (static_cast<int64_t>(held) >= share) {
        Slot* oldest = nullptr;
        for (std::vector<Slot>* table : {&overflow, &slots}) {
            for (Slot& slot : *table) {
                if (slot.used && slot.packet.bytes && (oldest == nullptr || slot.order < oldest->order))
                    oldest = &slot;
            }
        }
        if (oldest == nullptr)
            break;
        drop(*oldest);
    }
    const int64_t total = heldCount.load(std::memory_order_relaxed);
    return total < limit || (static_cast<int64_t>(held) < reservedHeld && total < 2 * limit);
}

void InboundProbation::hold(Slot& slot, RefPtr<ReferencedBuffer>&& bytes)
{
    slot.packet.bytes = std::move(bytes);
    if (slot.packet.bytes)
        counted();
}

void InboundProbation::holdRefused(Slot& slot, RefPtr<ReferencedBuffer>&& bytes)
{
    slot.refused.bytes = std::move(bytes);
    if (slot.refused.bytes)
        counted();
}

void InboundProbation::counted()
{
    if (held++ == 0)
        holdingTables.fetch_add(1, std::memory_order_relaxed);
    heldCount.fetch_add(1, std::memory_order_relaxed);
}

void InboundProbation::drop(Slot& slot)
{
    if (slot.refused.bytes) {
        slot.refused.bytes.reset();
        released();
    }
    if (!slot.packet.bytes)
        return;
    slot.packet.bytes.reset();
    released();
}

void InboundProbation::released()
{
    heldCount.fetch_sub(1, std::memory_order_relaxed);
    if (--held == 0)
        holdingTables.fetch_sub(1, std::memory_order_relaxed);
}

void InboundProbation::free(Slot& slot)
{
    drop(slot);
    slot.used = false;
    --used;
}

void InboundProbation::expire(int64_t nowMs, const Timing& timing)
{
    if (used != 0) {
        for (Slot& slot : slots) {
            if (slot.used && nowMs - slot.lastMs > timing.lifetimeMs)
                free(slot);
        }
    }
    if (overflowCount != 0) {
        for (Slot& slot : overflow) {
            if (slot.used && nowMs - slot.lastMs > timing.lifetimeMs)
                forget(slot);
        }
    }
    // A flood grew the table: once it is over, the group gives the room back.
    if (used == 0 && slots.size() > initialSlots) {
        slots.clear();
        slots.shrink_to_fit();
    }
    if (overflowCount == 0 && !overflow.empty()) {
        overflow.clear();
        overflow.shrink_to_fit();
        overflowNext = 0;
    }
}

void InboundProbation::clear()
{
    for (Slot& slot : slots) {
        if (slot.used)
            free(slot);
    }
    slots.clear();
    slots.shrink_to_fit();
    for (Slot& slot : overflow) {
        if (slot.used)
            forget(slot);
    }
    overflow.clear();
    overflow.shrink_to_fit();
    overflowNext = 0;
}
