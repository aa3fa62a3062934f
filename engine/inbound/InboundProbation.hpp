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
// the queue does not look like a sender's pause.
//
// The table starts small and doubles while its oldest entry is still within the window (the time
// after which a quiet source would have expired), up to maxSlots; then the oldest entry gives way. A
// talker's entry lives for one frame period, so it survives a flood of maxSlots new sources per frame
// period in its group (6,400/s at 20 ms frames). An entry that gave way within the window moves, with
// its datagram, to an overflow ring of overflowSlots, where a packet near in sequence proves it as in
// the table. So a crowd of more talkers than the table holds, arriving in the same order every frame,
// still gets through (each would otherwise push out the one due next). The ring keeps its entries
// for overflowHoldMs against newer ones (which are then forgotten), so that however large the crowd,
// the ones it holds get through and the rest follow.
//
// Held datagrams come out of the inbound packet pool, and a flood over many groups must not take the
// buffers the readers need: the process holds at most heldLimit of them (twice that with the groups'
// reserves). Each group's share is the limit over the groups holding any, at least reservedHeld; a
// group at its share gives up its own oldest held datagram for a new one, so a flood spends its own
// group's share and a group without one keeps its talkers' first frames.
//
// "engineMainQ" only, except the process-wide counts, which every engine's groups share.
#pragma once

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
    static constexpr int64_t reservedHeld = 4;

    // The datagram a source on probation sent first; bytes is null when none was kept.
    struct Packet {
        RefPtr<ReferencedBuffer> bytes;
        std::uint64_t context = 0;
        std::optional<uint16_t> wrappedSequence;
        int64_t arrivalMs = 0;
    };

    struct Timing {
        // The table grows while its oldest entry is this young; only entries this young overflow.
        int64_t windowMs = 0;
        // How long an entry (and a ghost) waits for its source's next packet.
        int64_t lifetimeMs = 0;
    };

    InboundProbation() = default;
    InboundProbation(const InboundProbation&) = delete;
    InboundProbation& operator=(const InboundProbation&) = delete;
    ~InboundProbation() { clear(); }

    // One packet of a source without a processor; arriving describes it (its bytes are left null).
    // True when it proves the source: its entry is gone and `earlier` holds the packet it had kept
    // (if any), which goes to the processor first, as it came first. Otherwise the entry is made or restarted with this
    // packet, and keep() is asked for a reference to its bytes (a RefPtr<ReferencedBuffer>) when the group's share
    // allows. A duplicate changes nothing.
    // A source that was refused its processor once proven also hands back, in refusedWith, the
    // packet it was refused with (it came second).
    template <class Keep>
    bool offer(uint32_t ssrc, uint16_t sequence, Packet&& arriving, const Timing& timing, Packet& earlier, Keep&& keep,
               Packet* refusedWith = nullptr)
    {
        Slot* slot = nullptr;
        switch (take(ssrc, sequence, arriving.arrivalMs, timing, earlier, refusedWith, slot)) {
        case Outcome::proven:
            return true;
        case Outcome::unchanged:
            return false;
        case Outcome::entered:
            break;
        }
        slot->packet = std::move(arriving);
        if (mayKeepAnother())
            hold(*slot, keep());
        return false;
    }

    // A proven source could not have its processor yet: it stays on probation as if it had not been
    // proven, with its latest packet (arriving, bytes null) as the one the next must be near, and the
    // first it had kept, so that its first frame is still recorded once it is let in. The latest one
    // is kept beside it (keep() is asked for its bytes), unless an earlier refusal's packet
    // (refusedBefore) already is, so that a source let in at its next packet loses nothing. Without a
    // kept first packet, the latest one takes its place.
    template <class Keep>
    void restore(uint32_t ssrc, uint16_t sequence, Packet&& arriving, Packet&& first, const Timing& timing, Keep&& keep)
    {
        Packet none;
        restore(ssrc, sequence, std::move(arriving), std::move(first), timing, std::forward<Keep>(keep),
                std::move(none));
    }
    template <class Keep>
    void restore(uint32_t ssrc, uint16_t sequence, Packet&& arriving, Packet&& first, const Timing& timing, Keep&& keep,
                 Packet&& refusedBefore)
    {
        Slot* slot = reenter(ssrc, sequence, arriving.arrivalMs, timing);
        if (!first.bytes) {
            slot->packet = std::move(arriving);
            if (mayKeepAnother())
                hold(*slot, keep());
            return;
        }
        slot->packet = std::move(first);
        RefPtr<ReferencedBuffer> bytes = std::move(slot->packet.bytes);
        hold(*slot, std::move(bytes));
        if (refusedBefore.bytes) {
            slot->refused = std::move(refusedBefore);
            bytes = std::move(slot->refused.bytes);
            holdRefused(*slot, std::move(bytes));
            return;
        }
        slot->refused = std::move(arriving);
        if (mayKeepAnother())
            holdRefused(*slot, keep());
    }

    // Lets go of the entries past their lifetime (housekeeping); cheap while empty.
    void expire(int64_t nowMs, const Timing& timing);
    // Lets go of every entry (leave, deletion).
    void clear();
    bool contains(uint32_t ssrc) const;
    bool overflowed(uint32_t ssrc) const;
    // Entries in the table (the overflow ring aside).
    size_t size() const { return used; }
    size_t capacity() const { return slots.size(); }
    size_t overflowSize() const { return overflowCount; }
    size_t heldHere() const { return held; }

    // Datagrams held by every group of the process, the groups holding any, and how many may be held
    // (set at engine start from the packet pool's limit).
    static std::atomic<int64_t> heldCount;
    static std::atomic<int64_t> holdingTables;
    static std::atomic<int64_t> heldLimit;
    // The limit for a packet pool of at most maxActiveBuffers (0: no limit): a sixteenth of the pool,
    // as the readers' headroom is, so that probation never starves them.
    static int64_t heldLimitForPool(uint64_t maxActiveBuffers);

private:
    struct Slot {
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        bool used = false;
        // When the entry was made or restarted: the smallest is the oldest.
        uint64_t order = 0;
        // The arrival of the source's latest packet.
        int64_t lastMs = 0;
        Packet packet;
        // The packet a proven source was refused its processor with, after packet.
        Packet refused;
    };
    enum class Outcome { proven, unchanged, entered };

    static bool isNear(uint16_t sequence, uint16_t previous);
    Outcome take(uint32_t ssrc, uint16_t sequence, int64_t nowMs, const Timing& timing, Packet& earlier,
                 Packet* refusedWith, Slot*& slot);
    // Hands a proven entry's packets out (or lets go of the second when nobody takes it).
    void handOut(Slot& slot, Packet& earlier, Packet* refusedWith);
    Slot* reenter(uint32_t ssrc, uint16_t sequence, int64_t nowMs, const Timing& timing);
    void start(Slot& slot, uint32_t ssrc, uint16_t sequence, int64_t nowMs);
    Slot* find(uint32_t ssrc);
    Slot* findOverflow(uint32_t ssrc);
    // A free slot for a new entry: grows the table while its oldest entry is within the window, else
    // the oldest gives way (to the overflow ring when it is within the window).
    Slot* place(int64_t nowMs, const Timing& timing);
    void moveToOverflow(Slot& slot, int64_t nowMs);
    // Releases the datagram of an entry in the overflow ring and frees it.
    void forget(Slot& slot);
    // Whether another datagram may be held: makes room within the group's share first.
    bool mayKeepAnother();
    void hold(Slot& slot, RefPtr<ReferencedBuffer>&& bytes);
    void holdRefused(Slot& slot, RefPtr<ReferencedBuffer>&& bytes);
    void counted();
    // Releases the slot's datagrams and leaves the slot in use.
    void drop(Slot& slot);
    // Counts a datagram as no longer held here.
    void released();
    // Releases the datagram and frees the slot.
    void free(Slot& slot);

    std::vector<Slot> slots;
    size_t used = 0;
    // Datagrams this table holds.
    size_t held = 0;
    uint64_t nextOrder = 0;
    // Entries pushed out of the table within the window, in the order they went: the oldest at
    // overflowNext.
    std::vector<Slot> overflow;
    size_t overflowNext = 0;
    size_t overflowCount = 0;
};
