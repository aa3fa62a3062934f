#include "engine/inbound/InboundProbation.hpp"

#include <algorithm>

std::atomic<int64_t> InboundProbation::heldCount{0};
std::atomic<int64_t> InboundProbation::heldLimit{4096};

int64_t InboundProbation::heldLimitForPool(uint64_t maxActiveBuffers)
{
    if (maxActiveBuffers == 0)
        return 4096;
    return static_cast<int64_t>(std::clamp<uint64_t>(maxActiveBuffers / 16, 16, 4096));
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

bool InboundProbation::contains(uint32_t ssrc) const
{
    return const_cast<InboundProbation*>(this)->find(ssrc) != nullptr;
}

InboundProbation::Slot* InboundProbation::place(int64_t nowMs, int64_t windowMs)
{
    if (slots.empty())
        slots.resize(initialSlots);
    const size_t size = slots.size();
    if (used < size) {
        for (size_t i = 0; i < size; ++i) {
            const size_t at = (cursor + i) % size;
            if (!slots[at].used) {
                cursor = (at + 1) % size;
                ++used;
                return &slots[at];
            }
        }
    }
    // Full: entries were placed in turn from the cursor, so the one there is the oldest.
    Slot& oldest = slots[cursor];
    if (nowMs - oldest.packet.arrivalMs <= windowMs && size < maxSlots) {
        slots.resize(std::min(size * 2, maxSlots));
        cursor = size + 1;
        ++used;
        return &slots[size];
    }
    drop(oldest);
    cursor = (cursor + 1) % size;
    return &oldest;
}

void InboundProbation::drop(Slot& slot)
{
    if (slot.packet.bytes) {
        slot.packet.bytes.reset();
        heldCount.fetch_sub(1, std::memory_order_relaxed);
    }
}

void InboundProbation::free(Slot& slot)
{
    drop(slot);
    slot.used = false;
    --used;
}

void InboundProbation::expire(int64_t nowMs, int64_t windowMs)
{
    if (used == 0)
        return;
    for (Slot& slot : slots) {
        if (slot.used && nowMs - slot.packet.arrivalMs > windowMs)
            free(slot);
    }
    // A flood grew the table: once it is over, the group gives the room back.
    if (used == 0 && slots.size() > initialSlots)
        clear();
}

void InboundProbation::clear()
{
    for (Slot& slot : slots) {
        if (slot.used)
            free(slot);
    }
    slots.clear();
    slots.shrink_to_fit();
    cursor = 0;
}
