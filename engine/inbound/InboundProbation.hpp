// New sources of a group wait here until they show themselves to be talkers. A spoofed SSRC sends
// one packet and never a second in order; a processor at its first packet cost each one a decoder,
// a reorder stage and a recording, and 100,000 of them in a minute held gigabytes of memory and left
// tens of thousands of one-packet files. An entry here is a few words and, while the process holds
// few of them, the source's newest datagram: once the next one in order proves the source, the held
// one is processed first, so a talker's first frame is recorded like the others.
//
// A source is proven by a packet near its previous one in sequence (at most maxSequenceStep ahead,
// so a few lost frames do not matter, or behind, as the network may swap them) within the window
// (the time after which a quiet source would have expired anyway). Anything else restarts its
// probation with that packet; a duplicate changes nothing. Random spoofed SSRCs never meet again.
//
// The table starts small and doubles while its oldest entry is still within the window, up to
// maxSlots; then the oldest entry gives way. A talker's entry lives for one frame period, so it
// survives a flood of maxSlots new sources per frame period in its group (6,400/s at 20 ms frames).
//
// "engineMainQ" only, except the process-wide count of held datagrams, which every engine's
// groups share: held datagrams come out of the inbound packet pool, and a flood over many groups
// must not take the buffers the readers need.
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
    static constexpr uint16_t maxSequenceStep = 64;

    // The datagram a source on probation sent last; bytes is null when none was kept.
    struct Packet {
        RefPtr<ReferencedBuffer> bytes;
        std::uint64_t context = 0;
        std::optional<uint16_t> wrappedSequence;
        int64_t arrivalMs = 0;
    };

    InboundProbation() = default;
    InboundProbation(const InboundProbation&) = delete;
    InboundProbation& operator=(const InboundProbation&) = delete;
    ~InboundProbation() { clear(); }

    // One packet of a source without a processor; arriving describes it (its bytes are left null).
    // True when it proves the source: its entry is gone and `earlier` holds the packet it had kept,
    // which goes to the processor first, as it came first.
    // Otherwise the entry is made or restarted with this packet, and keep() is asked for a reference
    // to its bytes (a RefPtr<ReferencedBuffer>) only while the process holds fewer datagrams than its
    // limit. A duplicate of the kept packet changes nothing.
    template <class Keep>
    bool offer(uint32_t ssrc, uint16_t sequence, Packet&& arriving, int64_t windowMs, Packet& earlier, Keep&& keep)
    {
        const int64_t nowMs = arriving.arrivalMs;
        Slot* slot = find(ssrc);
        if (slot != nullptr) {
            const auto ahead = static_cast<uint16_t>(sequence - slot->sequence);
            const auto behind = static_cast<uint16_t>(slot->sequence - sequence);
            if (ahead == 0)
                return false;
            if ((ahead <= maxSequenceStep || behind <= maxSequenceStep) && nowMs - slot->packet.arrivalMs <= windowMs) {
                earlier = std::move(slot->packet);
                if (earlier.bytes)
                    heldCount.fetch_sub(1, std::memory_order_relaxed);
                free(*slot);
                return true;
            }
            drop(*slot);
        } else {
            slot = place(nowMs, windowMs);
        }
        slot->used = true;
        slot->ssrc = ssrc;
        slot->sequence = sequence;
        slot->packet = std::move(arriving);
        if (heldCount.load(std::memory_order_relaxed) < heldLimit.load(std::memory_order_relaxed)) {
            slot->packet.bytes = keep();
            if (slot->packet.bytes)
                heldCount.fetch_add(1, std::memory_order_relaxed);
        }
        return false;
    }

    // Lets go of the entries older than the window (housekeeping); cheap while the table is empty.
    void expire(int64_t nowMs, int64_t windowMs);
    // Lets go of every entry (leave, deletion).
    void clear();
    bool contains(uint32_t ssrc) const;
    size_t size() const { return used; }
    size_t capacity() const { return slots.size(); }

    // Datagrams held by every group of the process, and how many may be (set at engine start from
    // the packet pool's limit).
    static std::atomic<int64_t> heldCount;
    static std::atomic<int64_t> heldLimit;
    // The limit for a packet pool of at most maxActiveBuffers (0: no limit): a sixteenth of the pool,
    // as the readers' headroom is, so that probation never starves them.
    static int64_t heldLimitForPool(uint64_t maxActiveBuffers);

private:
    struct Slot {
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        bool used = false;
        Packet packet;
    };
    Slot* find(uint32_t ssrc);
    // A free slot for a new entry: grows the table while its oldest entry is within the window,
    // else the oldest gives way.
    Slot* place(int64_t nowMs, int64_t windowMs);
    // Releases the slot's datagram and leaves the slot in use.
    void drop(Slot& slot);
    // Releases the datagram and frees the slot.
    void free(Slot& slot);

    std::vector<Slot> slots;
    size_t used = 0;
    // Where the search for a free slot starts; entries are placed in arrival order from it.
    size_t cursor = 0;
};
