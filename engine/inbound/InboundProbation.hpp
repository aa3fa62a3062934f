// New sources of a group wait here until they show themselves to be talkers. A spoofed SSRC sends
// one packet and never a second in order; a processor at its first packet cost each one a decoder,
// a reorder stage and a recording, and 100,000 of them in a minute held gigabytes of memory and left
// tens of thousands of one-packet files. An entry here is a few words and, while its group holds
// fewer than its share, the source's first datagram: once a later one proves the source, the held
// one is processed first, so a talker's first frame is recorded like the others.
//
// A source is proven by a packet near its previous one in sequence (at most maxSequenceStep ahead,
// so a few lost frames do not matter, or behind, as the network may swap them), however long the
// sender paused in between, as long as its entry lives (the lifetime). A packet far off in sequence
// restarts its probation with that packet; a duplicate changes nothing. Random spoofed SSRCs never
// meet again. Times are the datagrams' arrival, not when "engineMainQ" got to them, so a backlog of
// the queue does not look like a sender's pause: a packet proves its source when the earliest it
// can have arrived (it may have waited unread behind its reader) lies within the lifetime, and an
// entry lapses only once its group's roads have handled everything that arrived until its lifetime
// ran out (their floor), never by the queue's own clock.
//
// A proven source the group cannot let in yet (the process's bounds on sources refused it) stays on
// probation with every datagram it sent meanwhile, up to maxHeldPerSource: its next packet asks
// again, or its group's housekeeping pass when none comes (its packets all came while it was
// refused), and once it is let in they all go to its processor in order, so a talker that waited
// for a retry loses nothing. 64 datagrams are 1.28 s of 20 ms frames: longer than a refused source waits
// for its group's next retry (one a second) and than a refusal is remembered as such (a second).
//
// The table starts small and doubles while its oldest entry is still within the window (the time
// after which a quiet source would have expired), up to maxSlots; then the oldest entry gives way. A
// talker's entry lives for one frame period, so it survives a flood of maxSlots new sources per frame
// period in its group (6,400/s at 20 ms frames). An entry that gave way within the window moves, with
// its datagrams, to an overflow ring of overflowSlots, where a packet near in sequence proves it as in
// the table. So a crowd of more talkers than the table holds, arriving in the same order every frame,
// still gets through (each would otherwise push out the one due next). The ring keeps its entries
// for overflowHoldMs against newer ones (which are then forgotten), so that however large the crowd,
// the ones it holds get through and the rest follow.
//
// Held datagrams are buffers of the inbound packet pool, which has room for them beside the readers'
// own. Each group keeps its datagrams in a room of its own first (ownRoom(): what a crowd of
// talkers keeps until it is let in, less when so many groups run that their rooms would pass the
// ceiling set from the memory the operator gives recordings, never less than reservedHeld): no
// other group's sources take any of it, whatever they hold. Only beyond it does a group draw on
// the shared room (heldLimit(): heldPerGroup for each group running, at least minimumHeld, within
// the ceiling and within what the own rooms leave of twice it), shared max-min fair: each group
// drawing on it may hold that room over the groups drawing on it, whatever the others do. A group
// at its share gives up its own held datagrams for a new one; a group under it, with the shared
// room full, takes room from the group holding most of it. Either gives up first the datagrams of
// sources that fell silent (a refused spoof holds nothing a talker needs), then its oldest. So a
// flood spends its own groups' rooms and shares, and a quiet group keeps its talkers' first frames
// whatever the other groups receive. The process holds at most twice the ceiling, or reservedHeld
// a group once the groups' least rooms alone pass that.
//
// What a source loses here (a datagram given up, or not kept for want of room or past its
// maxHeldPerSource, or kept while refused until its entry lapsed) is counted (takeLost()) once the
// source has proved itself (a second packet near in sequence), each datagram once, for its group to
// say: it is missing from the recording of a source that talks. A
// source that never proves itself (its entry lapsed, gave way or restarted far off in sequence)
// loses nothing a recording would have held, and what it lost is forgotten with its entry.
//
// "engineMainQ" only: the groups one thread runs give each other room. The counts are process-wide.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

class InboundProbation {
public:
    static constexpr size_t initialSlots = 8;
    static constexpr size_t maxSlots = 128;
    static constexpr size_t overflowSlots = 256;
    static constexpr int64_t overflowHoldMs = 100;
    static constexpr uint16_t maxSequenceStep = 64;
    static constexpr uint16_t maxHeldPerSource = 64;
    // A group's own room: a crowd of 12 talkers beginning together is let in by each one's fourth
    // datagram (the room kept for quiet groups' crowds), and each keeps the three before it.
    static constexpr int64_t ownHeldMost = 48;
    // The least own room a group has, however many groups run.
    static constexpr int64_t reservedHeld = 8;
    // What each group running adds to the shared room, and that room however few groups run.
    static constexpr int64_t heldPerGroup = 16;
    static constexpr int64_t minimumHeld = 4096;
    // The memory a held datagram may take: the largest datagram a reader takes in, and its buffer.
    static constexpr int64_t heldDatagramBytes = 4096 + static_cast<int64_t>(ReferencedBuffer::kObjectFootprint);

    // A datagram a source on probation sent; bytes is null when none was kept.
    struct Packet {
        RefPtr<ReferencedBuffer> bytes;
        std::uint64_t context = 0;
        std::optional<uint16_t> wrappedSequence;
        int64_t arrivalMs = 0;
        // The earliest it can have arrived, when it waited unread before its reading (0: at
        // arrivalMs): what proving its source goes by.
        int64_t earliestMs = 0;
    };

    struct Timing {
        // The table grows while its oldest entry is this young; only entries this young overflow. A
        // source silent this long holds datagrams others may have first.
        int64_t windowMs = 0;
        // How long an entry (and a ghost) waits for its source's next packet.
        int64_t lifetimeMs = 0;
    };

    InboundProbation();
    InboundProbation(const InboundProbation&) = delete;
    InboundProbation& operator=(const InboundProbation&) = delete;
    ~InboundProbation();

    // One packet of a source without a processor; arriving describes it (its bytes are left null).
    // True when it proves the source: the caller then calls letIn() or refuse() for it before
    // anything else of this table, and the packet itself is the caller's. Otherwise the entry is
    // made or restarted with this packet, and keep() is asked for a reference to its bytes (a
    // RefPtr<ReferencedBuffer>) when the group's share allows. A duplicate changes nothing.
    template <class Keep>
    bool offer(uint32_t ssrc, uint16_t sequence, Packet&& arriving, const Timing& timing, Keep&& keep)
    {
        Slot* slot = nullptr;
        const int64_t earliest =
            arriving.earliestMs > 0 ? std::min(arriving.earliestMs, arriving.arrivalMs) : arriving.arrivalMs;
        switch (take(ssrc, sequence, arriving.arrivalMs, earliest, timing, slot)) {
        case Outcome::proven:
            return true;
        case Outcome::unchanged:
            return false;
        case Outcome::entered:
            break;
        }
        append(*slot, std::move(arriving), timing, std::forward<Keep>(keep));
        return false;
    }

    // The source offer() just proved has its processor: deliver(const Packet&) is called with each
    // datagram it held, in the order they came, and its entry goes.
    template <class Deliver> void letIn(uint32_t ssrc, Deliver&& deliver)
    {
        Slot* slot = takeProven(ssrc);
        if (slot == nullptr)
            return;
        for (uint32_t at = slot->head; at != none; at = nodes[at].next)
            deliver(static_cast<const Packet&>(nodes[at].packet));
        letGo(*slot);
    }

    // The source offer() just proved (or one back from its stopped processor) could not have its
    // processor yet: it stays on probation with what it held, its latest packet (arriving, bytes
    // null) as the one the next must be near and kept after the others (keep() is asked for its
    // bytes) while it holds fewer than maxHeldPerSource, so that its next packet asks again and, once
    // let in, it loses none.
    template <class Keep>
    void refuse(uint32_t ssrc, uint16_t sequence, Packet&& arriving, const Timing& timing, Keep&& keep)
    {
        Slot* slot = reenter(ssrc, sequence, arriving.arrivalMs, timing);
        append(*slot, std::move(arriving), timing, std::forward<Keep>(keep));
    }

    // A source back from its stopped processor that was refused before: its entry, if it has one,
    // is proven as offer() would prove it, for letIn(). False when it holds none.
    bool recall(uint32_t ssrc);
    // The first datagram the source recalled last holds (null when none).
    const Packet* recalledFirst() const
    {
        return proven != nullptr && proven->head != none ? &nodes[proven->head].packet : nullptr;
    }
    // The context of the first datagram the source recalled last holds (0 when none).
    std::uint64_t recalledContext() const
    {
        const Packet* first = recalledFirst();
        return first != nullptr ? first->context : 0;
    }
    // The sources refused a processor that still wait with datagrams they kept, oldest first, at
    // most `most` of them: their group asks for them again when nothing new of theirs comes (a
    // talker whose every packet came while it was refused). Cheap while the table is empty.
    void waiting(std::vector<uint32_t>& out, size_t most) const;
    // Lets go of the entries whose lifetime ran out before heardUpToMs, the time up to which the
    // group has handled what its roads took in (housekeeping); cheap while empty.
    void expire(int64_t heardUpToMs, const Timing& timing);
    bool empty() const { return used == 0 && overflowCount == 0; }
    // Datagrams lost (see above) since the last call.
    uint64_t takeLost() { return std::exchange(lost, uint64_t{0}); }
    // Lets go of every entry (leave, deletion).
    void clear();
    bool contains(uint32_t ssrc) const;
    bool overflowed(uint32_t ssrc) const;
    // Entries in the table (the overflow ring aside).
    size_t size() const { return used; }
    size_t capacity() const { return slots.size(); }
    size_t overflowSize() const { return overflowCount; }
    size_t heldHere() const { return held; }
    // Of those, the ones held in the shared room.
    size_t sharedHere() const { return shared; }

    // Datagrams held by every group of the process, those in the shared room, the groups holding
    // any there, and the groups running.
    static std::atomic<int64_t> heldCount;
    static std::atomic<int64_t> sharedCount;
    static std::atomic<int64_t> sharingTables;
    static std::atomic<int64_t> tables;
    // What the shared room holds however many groups run, and what the groups' own rooms hold
    // together before each shrinks (set at engine start from the memory for recordings). Twice it
    // is the most ever held, while the groups' least own rooms fit in it.
    static std::atomic<int64_t> heldCeiling;
    // A quarter of memoryMb in datagrams of heldDatagramBytes, at least minimumHeld.
    static int64_t heldCeilingForMemory(int64_t memoryMb);
    // A group's own room now: the ceiling over the groups running, within reservedHeld and
    // ownHeldMost.
    static int64_t ownRoom();
    // The shared room now: heldPerGroup a group running, at least minimumHeld, within the ceiling
    // and what the own rooms leave of twice it.
    static int64_t heldLimit();

private:
    static constexpr uint32_t none = UINT32_MAX;

    struct Slot {
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        bool used = false;
        // When the entry was made or restarted: the smallest is the oldest.
        uint64_t order = 0;
        // The arrival of the source's latest packet.
        int64_t lastMs = 0;
        // The datagrams it holds, oldest first, in nodes.
        uint32_t head = none;
        uint32_t tail = none;
        uint16_t count = 0;
        // Proven and refused a processor: it waits with what it kept.
        bool waiting = false;
        // Datagrams it lost before it proved itself: counted once it does.
        uint16_t unprovenLost = 0;
    };
    struct Node {
        Packet packet;
        uint32_t next = none;
    };
    enum class Outcome { proven, unchanged, entered };

    // The tables of one thread holding datagrams in the shared room, by how many they hold there
    // (the last bucket: that many or more), so that the one holding most is found at once.
    struct Holders {
        static constexpr size_t buckets = 1024;
        std::array<InboundProbation*, buckets> heads{};
        size_t top = 0;
        Holders() = default;
        Holders(const Holders&) = delete;
        Holders& operator=(const Holders&) = delete;
        // A table still holding when its thread ends (a group outliving its engine's queue) is
        // left unlinked, not pointing here.
        ~Holders();
        void link(InboundProbation& table);
        void unlink(InboundProbation& table);
        InboundProbation* most();
    };
    static Holders& holders();

    static bool isNear(uint16_t sequence, uint16_t previous);
    Outcome take(uint32_t ssrc, uint16_t sequence, int64_t nowMs, int64_t earliestMs, const Timing& timing,
                 Slot*& slot);
    Slot* takeProven(uint32_t ssrc);
    // Frees a proven entry, in the table or the ring, with its datagrams.
    void letGo(Slot& slot);
    Slot* reenter(uint32_t ssrc, uint16_t sequence, int64_t nowMs, const Timing& timing);
    void start(Slot& slot, uint32_t ssrc, uint16_t sequence, int64_t nowMs);
    template <class Keep> void append(Slot& slot, Packet&& arriving, const Timing& timing, Keep&& keep)
    {
        silentAfterMs = timing.windowMs;
        if (slot.count >= maxHeldPerSource || !mayKeepAnother(arriving.arrivalMs)) {
            lose(slot, 1);
            return;
        }
        arriving.bytes = keep();
        if (arriving.bytes)
            push(slot, std::move(arriving));
        else
            lose(slot, 1);
    }
    void push(Slot& slot, Packet&& packet);
    Slot* find(uint32_t ssrc);
    Slot* findOverflow(uint32_t ssrc);
    // A free slot for a new entry: grows the table while its oldest entry is within the window, else
    // the oldest gives way (to the overflow ring when it is within the window).
    Slot* place(int64_t nowMs, const Timing& timing);
    void moveToOverflow(Slot& slot, int64_t nowMs);
    // Releases the datagrams of an entry in the overflow ring and frees it.
    void forget(Slot& slot);
    // Whether another datagram may be held: in the group's own room, else in the shared room,
    // making room within the group's share there, or from the group holding most there, first.
    bool mayKeepAnother(int64_t nowMs);
    // Gives up the datagrams of the source silent longest, when one is silent, else the oldest entry's
    // first: false when it holds none.
    bool giveUpOne(int64_t nowMs);
    // Releases the slot's datagrams and leaves the slot in use.
    void drop(Slot& slot);
    void dropFirst(Slot& slot);
    // As drop, counting them lost.
    void discard(Slot& slot);
    // A proven source refused a processor holds what a recording would have had.
    void discardIfRefused(Slot& slot);
    // The source lost that many datagrams: counted now when it proved itself, else once it does.
    void lose(Slot& slot, uint32_t count);
    // The source proved itself: what it lost before counts.
    void proved(Slot& slot);
    void counted();
    // Counts a datagram as no longer held here.
    void released();
    // Keeps the table in its thread's registry under what it holds now.
    void relink();
    // Releases the datagrams and frees the slot.
    void free(Slot& slot);

    std::vector<Slot> slots;
    size_t used = 0;
    // Datagrams this table holds, and of them those in the shared room.
    size_t held = 0;
    size_t shared = 0;
    uint64_t lost = 0;
    uint64_t nextOrder = 0;
    // The entry offer() proved last, until letIn() or refuse().
    Slot* proven = nullptr;
    // Entries pushed out of the table within the window, in the order they went: the oldest at
    // overflowNext.
    std::vector<Slot> overflow;
    // waiting()'s sort, kept for its capacity.
    mutable std::vector<std::pair<uint64_t, uint32_t>> waitingOrder;
    size_t overflowNext = 0;
    size_t overflowCount = 0;
    // The held datagrams of every entry, linked from their slots; free ones from freeNode.
    std::vector<Node> nodes;
    uint32_t freeNode = none;
    int64_t silentAfterMs = 0;
    // Links among the thread's holders, and the registry this table is linked in (while it holds any).
    InboundProbation* previousHolder = nullptr;
    InboundProbation* nextHolder = nullptr;
    size_t bucket = 0;
    Holders* linkedIn = nullptr;
};
