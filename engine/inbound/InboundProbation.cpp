/*
 * Holds new sources in entries until a second packet near in sequence proves them. take() either
 * points proven at the matching entry or starts an entry that append() may add a datagram to;
 * letIn() then consumes that pointer, while refuse() clears it and looks the source up anew.
 * Entries live in slots or in the overflow ring, and their datagrams in one nodes array linked by
 * index. Datagrams are gained in push() and released in dropFirst(), whose calls to counted() and
 * released() keep the process-wide totals and the thread's registry of sharing tables in step.
 */
#include "engine/inbound/InboundProbation.hpp"

#include <algorithm>

std::atomic<int64_t> InboundProbation::heldCount{0};
std::atomic<int64_t> InboundProbation::sharedCount{0};
std::atomic<int64_t> InboundProbation::sharingTables{0};
std::atomic<int64_t> InboundProbation::tables{0};
std::atomic<int64_t> InboundProbation::heldCeiling{InboundProbation::heldCeilingForMemory(1024)};

InboundProbation::InboundProbation()
{
    tables.fetch_add(1, std::memory_order_relaxed);
}

InboundProbation::~InboundProbation()
{
    // Must come first: releasing the datagrams lowers the process-wide counts and unlinks this
    // table from its registry, which would otherwise keep a pointer to a destroyed object.
    clear();
    tables.fetch_sub(1, std::memory_order_relaxed);
}

int64_t InboundProbation::heldCeilingForMemory(int64_t memoryMb)
{
    // What the readers' datagrams may take beside the recordings, were every one as large as may be.
    const int64_t bytes = std::max<int64_t>(memoryMb, 0) * 1024 * 1024 / 4;
    // Zero or negative memory ends at minimumHeld; 1024 MB gives 268,435,456 bytes to divide by
    // heldDatagramBytes.
    return std::max(minimumHeld, bytes / heldDatagramBytes);
}

int64_t InboundProbation::ownRoom()
{
    // The rooms together fit in the ceiling until so many groups run that each would be left less
    // than its least.
    const int64_t running = std::max<int64_t>(tables.load(std::memory_order_relaxed), 1);
    // With a ceiling of 4096, up to 85 groups get 48 each, 86 get 47, and from 512 on each gets 8,
    // so past that the own rooms together exceed the ceiling.
    return std::clamp(heldCeiling.load(std::memory_order_relaxed) / running, reservedHeld, ownHeldMost);
}

int64_t InboundProbation::heldLimit()
{
    const int64_t running = tables.load(std::memory_order_relaxed);
    const int64_t ceiling = heldCeiling.load(std::memory_order_relaxed);
    const int64_t byGroups = std::max(minimumHeld, running * heldPerGroup);
    // What the own rooms leave of twice the ceiling: the pool's room for held datagrams.
    const int64_t left = std::max<int64_t>(0, 2 * ceiling - running * ownRoom());
    // With a ceiling of 4096, 600 groups have own rooms of 8, so left is 8192 - 4800 = 3392, which
    // is below both other bounds. From 1024 groups on, left is 0 and nothing more fits in the
    // shared room.
    return std::min({byGroups, ceiling, left});
}

InboundProbation::Holders& InboundProbation::holders()
{
    // One registry per thread, so its lists need no lock; a table can make room only among tables
    // linked on the same thread.
    thread_local Holders registry;
    return registry;
}

InboundProbation::Holders::~Holders()
{
    for (InboundProbation* table : heads) {
        while (table != nullptr) {
            // Read before the links are cleared, or the rest of the list would be lost. A table
            // left with linkedIn null links itself again, in the registry of the thread then
            // running, if relink() finds it still sharing.
            InboundProbation* next = table->nextHolder;
            table->previousHolder = nullptr;
            table->nextHolder = nullptr;
            table->linkedIn = nullptr;
            table = next;
        }
    }
}

void InboundProbation::Holders::link(InboundProbation& table)
{
    // A table sharing 1500 goes in bucket 1023 along with those sharing 1023; within a bucket the
    // order is by latest link, not by count.
    table.bucket = std::min(table.shared, buckets - 1);
    table.previousHolder = nullptr;
    table.nextHolder = heads[table.bucket];
    if (table.nextHolder != nullptr)
        table.nextHolder->previousHolder = &table;
    heads[table.bucket] = &table;
    table.linkedIn = this;
    // Only raised here and not lowered by unlink(), so top is an upper bound on the filled buckets
    // that most() tightens when asked.
    top = std::max(top, table.bucket);
}

void InboundProbation::Holders::unlink(InboundProbation& table)
{
    // A table without a predecessor is the head of its list, found through bucket; so bucket must
    // still be the value link() stored, whatever shared has become since.
    if (table.previousHolder != nullptr)
        table.previousHolder->nextHolder = table.nextHolder;
    else
        heads[table.bucket] = table.nextHolder;
    if (table.nextHolder != nullptr)
        table.nextHolder->previousHolder = table.previousHolder;
    table.previousHolder = nullptr;
    table.nextHolder = nullptr;
    table.linkedIn = nullptr;
}

InboundProbation* InboundProbation::Holders::most()
{
    // The top only falls as far as tables gave up what made it: paid for by the rises before.
    while (top > 0 && heads[top] == nullptr)
        --top;
    // Bucket 0 stays empty, since relink() links only tables with shared above zero; reaching it
    // therefore yields null.
    return heads[top];
}

bool InboundProbation::isNear(uint16_t sequence, uint16_t previous)
{
    // The 16-bit casts make the distance wrap: sequence 2 after 65534 is 4 ahead, and 65534 after
    // 2 is 4 behind, both near.
    const auto ahead = static_cast<uint16_t>(sequence - previous);
    const auto behind = static_cast<uint16_t>(previous - sequence);
    return ahead <= maxSequenceStep || behind <= maxSequenceStep;
}

InboundProbation::Outcome InboundProbation::take(uint32_t ssrc, uint16_t sequence, int64_t nowMs, int64_t earliestMs,
                                                 const Timing& timing, Slot*& slot)
{
    // Dropped before anything else, because place() may resize slots or reuse an entry and leave
    // the old pointer wrong.
    proven = nullptr;
    slot = find(ssrc);
    // Within the lifetime by the earliest the packet can have come: one that waited unread behind
    // its reader, or behind a held road, was read late but sent in time.
    if (slot != nullptr) {
        // Returns before lastMs is touched, so repeating one packet does not prolong the entry's
        // life.
        if (sequence == slot->sequence)
            return Outcome::unchanged;
        // For an entry last heard at 4000 with a lifetime of 500, a packet read at 5000 that may
        // have come at 4200 counts as 200 ms later and proves the source.
        if (isNear(sequence, slot->sequence) && earliestMs - slot->lastMs <= timing.lifetimeMs) {
            proven = slot;
            proved(*slot);
            return Outcome::proven;
        }
        // Before start(), which clears the waiting flag that decides whether these datagrams count
        // as lost.
        discardIfRefused(*slot);
        start(*slot, ssrc, sequence, nowMs);
        return Outcome::entered;
    }
    if (Slot* overflowed = findOverflow(ssrc)) {
        if (sequence == overflowed->sequence)
            return Outcome::unchanged;
        if (isNear(sequence, overflowed->sequence) && earliestMs - overflowed->lastMs <= timing.lifetimeMs) {
            proven = overflowed;
            proved(*overflowed);
            return Outcome::proven;
        }
        discardIfRefused(*overflowed);
        // The ring entry goes before the source gets a place in the table, so that an SSRC is
        // never in both.
        forget(*overflowed);
    }
    // The slot comes back marked used and without datagrams, but may carry its former source's
    // other fields until start() overwrites them.
    slot = place(nowMs, timing);
    start(*slot, ssrc, sequence, nowMs);
    return Outcome::entered;
}

bool InboundProbation::recall(uint32_t ssrc)
{
    // No sequence or age is checked here: having an entry is enough.
    proven = find(ssrc);
    if (proven == nullptr)
        proven = findOverflow(ssrc);
    if (proven != nullptr)
        proved(*proven);
    return proven != nullptr;
}

InboundProbation::Slot* InboundProbation::takeProven(uint32_t ssrc)
{
    Slot* slot = proven;
    // Good for one use; the checks below also turn away a call for another SSRC than the one
    // proved.
    proven = nullptr;
    return slot != nullptr && slot->used && slot->ssrc == ssrc ? slot : nullptr;
}

void InboundProbation::letGo(Slot& slot)
{
    // The address tells which vector the slot is in, and so whether used or overflowCount must
    // fall.
    if (&slot >= slots.data() && &slot < slots.data() + slots.size())
        free(slot);
    else
        forget(slot);
}

InboundProbation::Slot* InboundProbation::reenter(uint32_t ssrc, uint16_t sequence, int64_t nowMs, const Timing& timing)
{
    proven = nullptr;
    Slot* slot = find(ssrc);
    if (slot == nullptr) {
        // Back from the ring (or new): its datagrams go along into the table.
        uint32_t head = none;
        uint32_t tail = none;
        uint16_t count = 0;
        if (Slot* overflowed = findOverflow(ssrc)) {
            // Swapping leaves the ring entry empty, so forget() releases nothing and the datagrams
            // stay counted. It is done before place(), which may itself write to the ring.
            std::swap(head, overflowed->head);
            std::swap(tail, overflowed->tail);
            std::swap(count, overflowed->count);
            forget(*overflowed);
        }
        slot = place(nowMs, timing);
        slot->head = head;
        slot->tail = tail;
        slot->count = count;
    }
    start(*slot, ssrc, sequence, nowMs);
    // After start(), which clears the flag. From here on lose() counts this source's losses at
    // once.
    slot->waiting = true;
    return slot;
}

void InboundProbation::waiting(std::vector<uint32_t>& out, size_t most) const
{
    out.clear();
    if (used == 0 && overflowCount == 0)
        return;
    std::vector<std::pair<uint64_t, uint32_t>>& found = waitingOrder;
    found.clear();
    for (const std::vector<Slot>* table : {&slots, &overflow}) {
        for (const Slot& slot : *table) {
            if (slot.used && slot.waiting && slot.count != 0)
                found.emplace_back(slot.order, slot.ssrc);
        }
    }
    const size_t taken = std::min(most, found.size());
    // Pairs sort by order first, so the oldest entries lead; only the part that is returned gets
    // sorted.
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(taken), found.end());
    for (size_t i = 0; i < taken; ++i)
        out.push_back(found[i].second);
}

void InboundProbation::start(Slot& slot, uint32_t ssrc, uint16_t sequence, int64_t nowMs)
{
    slot.ssrc = ssrc;
    slot.sequence = sequence;
    // A restarted or refused entry becomes the newest, so it is the last to give way in place().
    slot.order = nextOrder++;
    slot.lastMs = nowMs;
    slot.waiting = false;
    slot.unprovenLost = 0;
}

void InboundProbation::push(Slot& slot, Packet&& packet)
{
    // Nodes are linked by index, not pointer, because growing the vector moves them. A new node's
    // next is none, so taking it leaves the free list empty again.
    if (freeNode == none) {
        // Grows with the entries and their datagrams (at most maxHeldPerSource each), reused after.
        freeNode = static_cast<uint32_t>(nodes.size());
        nodes.emplace_back();
    }
    const uint32_t at = freeNode;
    freeNode = nodes[at].next;
    nodes[at].packet = std::move(packet);
    nodes[at].next = none;
    if (slot.tail == none)
        slot.head = at;
    else
        nodes[slot.tail].next = at;
    slot.tail = at;
    ++slot.count;
    counted();
}

InboundProbation::Slot* InboundProbation::find(uint32_t ssrc)
{
    if (used == 0)
        return nullptr;
    for (Slot& slot : slots) {
        // A freed slot keeps its old SSRC, so a match counts only while used is set.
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
    // The table is full from here on. The smallest order marks the entry made or restarted longest
    // ago.
    Slot* oldest = &slots[0];
    for (Slot& slot : slots) {
        if (slot.order < oldest->order)
            oldest = &slot;
    }
    const bool fresh = nowMs - oldest->lastMs <= timing.windowMs;
    if (fresh && size < maxSlots) {
        // Sizes go 8, 16, 32, 64, 128. Resizing invalidates oldest and other pointers into slots,
        // so the first new slot is addressed afresh.
        slots.resize(std::min(size * 2, maxSlots));
        slots[size].used = true;
        ++used;
        return &slots[size];
    }
    if (fresh)
        moveToOverflow(*oldest, nowMs);
    // After a move to the ring this finds nothing left; when the ring declined the entry or it was
    // too old, its datagrams are released here.
    discard(*oldest);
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
    // The place's former entry lost its chance: discard() counts its datagrams if it was waiting,
    // and forget() lowers overflowCount, which rises again below.
    if (next.used) {
        discard(next);
        forget(next);
    }
    next.ssrc = slot.ssrc;
    next.sequence = slot.sequence;
    // Keeping the original order lets waiting() and giveUpOne() compare ages across the table and
    // the ring.
    next.order = slot.order;
    next.lastMs = slot.lastMs;
    // The datagrams go along and stay counted as this table's.
    next.head = slot.head;
    next.tail = slot.tail;
    next.count = slot.count;
    next.waiting = slot.waiting;
    next.unprovenLost = slot.unprovenLost;
    // Both slots name the same nodes until this point; without emptying the old one, the discard()
    // in place() would release datagrams the ring entry now owns.
    slot.head = none;
    slot.tail = none;
    slot.count = 0;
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

bool InboundProbation::mayKeepAnother(int64_t nowMs)
{
    // The group's own room first: no other group's sources take it.
    const int64_t own = ownRoom();
    // held - shared is the part in the group's own room. The split is only a count: no datagram is
    // marked as being in either room.
    if (static_cast<int64_t>(held - shared) < own)
        return true;
    const int64_t limit = heldLimit();
    // A group not yet sharing counts itself in: with a limit of 4096 and three groups sharing, a
    // fourth gets a share of 1024.
    const int64_t sharing = sharingTables.load(std::memory_order_relaxed) + (shared == 0 ? 1 : 0);
    const int64_t share = limit / std::max<int64_t>(sharing, 1);
    // At its share of the shared room, the group makes room among its own: its newest sources are
    // the likely talkers.
    while (static_cast<int64_t>(shared) >= share) {
        if (!giveUpOne(nowMs))
            return false;
        if (static_cast<int64_t>(held - shared) < own)
            return true;
    }
    if (sharedCount.load(std::memory_order_relaxed) < limit)
        return true;
    // The shared room is full and this group under its share: some group holds more than its own
    // there (the shares add up to no more than the room), and the one holding most gives up one.
    InboundProbation* most = holders().most();
    if (most != nullptr && most != this && static_cast<int64_t>(most->shared) > share) {
        // A table on this thread gives way, judged by its own silentAfterMs. If tables of other
        // threads fill the room and none here is above the share, the new datagram is refused.
        most->giveUpOne(nowMs);
        return true;
    }
    return false;
}

bool InboundProbation::giveUpOne(int64_t nowMs)
{
    Slot* silent = nullptr;
    Slot* oldest = nullptr;
    for (std::vector<Slot>* table : {&overflow, &slots}) {
        for (Slot& slot : *table) {
            if (!slot.used || slot.head == none)
                continue;
            // silentAfterMs is the window from this table's latest append(). Silence goes by the
            // last packet heard, while oldest goes by order.
            if (nowMs - slot.lastMs > silentAfterMs && (silent == nullptr || slot.lastMs < silent->lastMs))
                silent = &slot;
            if (oldest == nullptr || slot.order < oldest->order)
                oldest = &slot;
        }
    }
    if (silent != nullptr) {
        // Releases everything the silent source held, perhaps several datagrams, but keeps its
        // entry, so a later packet can still prove it.
        discard(*silent);
        return true;
    }
    if (oldest == nullptr)
        return false;
    dropFirst(*oldest);
    lose(*oldest, 1);
    return true;
}

void InboundProbation::counted()
{
    heldCount.fetch_add(1, std::memory_order_relaxed);
    // Judged before held rises: with an own room of 48 and 48 held there, the next datagram makes
    // held 49 and shared 1.
    const bool inOwnRoom = static_cast<int64_t>(held - shared) < ownRoom();
    ++held;
    if (inOwnRoom)
        return;
    sharedCount.fetch_add(1, std::memory_order_relaxed);
    if (shared++ == 0)
        sharingTables.fetch_add(1, std::memory_order_relaxed);
    relink();
}

void InboundProbation::released()
{
    heldCount.fetch_sub(1, std::memory_order_relaxed);
    --held;
    // The shared room's first: it is what other groups may need.
    if (shared == 0)
        return;
    // With 50 held and 2 of them shared, two releases empty the shared part, and only the third
    // frees a place in the own room.
    sharedCount.fetch_sub(1, std::memory_order_relaxed);
    if (--shared == 0)
        sharingTables.fetch_sub(1, std::memory_order_relaxed);
    relink();
}

void InboundProbation::relink()
{
    if (shared == 0) {
        if (linkedIn != nullptr)
            linkedIn->unlink(*this);
        return;
    }
    if (linkedIn == nullptr) {
        holders().link(*this);
        return;
    }
    // Moving between counts in one bucket needs no work, as from 1500 to 1501.
    if (std::min(shared, Holders::buckets - 1) == bucket)
        return;
    // The registry it is linked in, not holders(): unlink() may have to change that registry's
    // heads.
    Holders& registry = *linkedIn;
    registry.unlink(*this);
    registry.link(*this);
}

void InboundProbation::dropFirst(Slot& slot)
{
    // The slot must hold at least one datagram, as head is used as an index unchecked.
    const uint32_t at = slot.head;
    slot.head = nodes[at].next;
    if (slot.head == none)
        slot.tail = none;
    --slot.count;
    // Gives up the buffer's reference now; the node's other fields stay until push() overwrites
    // them.
    nodes[at].packet.bytes.reset();
    nodes[at].next = freeNode;
    freeNode = at;
    released();
}

void InboundProbation::drop(Slot& slot)
{
    while (slot.head != none)
        dropFirst(slot);
}

void InboundProbation::discard(Slot& slot)
{
    // Before drop(), which brings count down to 0.
    lose(slot, slot.count);
    drop(slot);
}

void InboundProbation::discardIfRefused(Slot& slot)
{
    // An unproven source's datagrams are released without a trace, whereas discard() would
    // remember them in unprovenLost.
    if (slot.waiting)
        lost += slot.count;
    drop(slot);
}

void InboundProbation::lose(Slot& slot, uint32_t count)
{
    // The unproven count stops at 65535 instead of wrapping: 65530 and 10 more give 65535.
    if (slot.waiting)
        lost += count;
    else
        slot.unprovenLost = static_cast<uint16_t>(std::min<uint32_t>(slot.unprovenLost + count, UINT16_MAX));
}

void InboundProbation::proved(Slot& slot)
{
    // Zeroed as it is added, so proving the source again does not count the same losses twice.
    lost += std::exchange(slot.unprovenLost, uint16_t{0});
}

void InboundProbation::free(Slot& slot)
{
    // For used entries of slots only; ring entries go through forget(), which lowers the other
    // counter.
    drop(slot);
    slot.used = false;
    --used;
}

void InboundProbation::expire(int64_t heardUpToMs, const Timing& timing)
{
    proven = nullptr;
    if (used != 0) {
        for (Slot& slot : slots) {
            // An entry exactly lifetimeMs old stays, matching the inclusive test in take().
            if (slot.used && heardUpToMs - slot.lastMs > timing.lifetimeMs) {
                discardIfRefused(slot);
                free(slot);
            }
        }
    }
    if (overflowCount != 0) {
        for (Slot& slot : overflow) {
            if (slot.used && heardUpToMs - slot.lastMs > timing.lifetimeMs) {
                discardIfRefused(slot);
                forget(slot);
            }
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
    // Entries refer to nodes by index, so the array may go only when nothing is held; freeNode is
    // reset because it would point past the end.
    if (held == 0 && nodes.size() > initialSlots) {
        nodes.clear();
        nodes.shrink_to_fit();
        freeNode = none;
    }
}

void InboundProbation::clear()
{
    proven = nullptr;
    // Each entry is freed singly so that the process-wide counts fall with it. Datagrams released
    // this way are not added to lost, and losses already counted remain for takeLost().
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
    nodes.clear();
    nodes.shrink_to_fit();
    freeNode = none;
}
