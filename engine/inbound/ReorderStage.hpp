// Puts the packets of one source back in sequence order on their way to a recording when there is
// no jitter queue to do it (a group with neither speaker nor bridge: the recorder's case). Without
// it every packet would be "first": duplicates recorded twice, swapped packets out of order.
//
// At most kCapacity packets are held. A packet is released as soon as every packet before it has
// been released; when more than kCapacity are held the oldest goes (its predecessors are taken as
// lost); flush() releases everything at the end of a transmission. Packets that arrive in order
// pass straight through, so the stage adds no delay to a clean stream.
//
// Not thread-safe: its owner serialises calls (the processor's mutex).
#pragma once

#include <cstddef>
#include <cstdint>

class RtpPacket;

class ReorderStage {
public:
    static constexpr std::size_t kCapacity = 4;
    // Sequence numbers remembered as released, to tell a duplicate from a late packet.
    static constexpr std::size_t kHistory = 64;

    struct Entry {
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        RtpPacket* packet = nullptr;
    };

    // The packets one call hands on, in the order they are to be recorded; the caller owns them.
    struct Released {
        Entry entries[kCapacity + 1];
        std::size_t count = 0;
    };

    enum class Verdict {
        accepted, // held or released (see out)
        duplicate, // already held or released: the caller drops it
        late, // behind what was released, within the late range: the caller drops it
    };

    // lateTimestampRange: how far (in timestamp units) behind the last released packet a packet
    // that was never released counts as late rather than as the start of a new stream.
    explicit ReorderStage(std::uint32_t lateTimestampRange = 0) : lateRange(lateTimestampRange) {}

    void setLateTimestampRange(std::uint32_t range) { lateRange = range; }

    Verdict push(std::uint16_t sequence, std::uint32_t timestamp, RtpPacket* packet, Released& out);
    // Hands on every held packet in order (end of a transmission); the release history stays so a
    // straggling duplicate is still recognised.
    void flush(Released& out);
    // Forgets the history too (a new decoder, a resurrected source); held packets must be flushed first.
    void reset();

    std::size_t heldCount() const { return held; }
    bool empty() const { return held == 0; }

private:
    void release(const Entry& entry, Released& out);
    void flushInto(Released& out);
    void releaseOldest(Released& out);
    void releaseInSequence(Released& out);
    bool wasReleased(std::uint16_t sequence) const;

    Entry holding[kCapacity + 1]; // ordered by sequence
    std::size_t held = 0;
    bool anyReleased = false;
    std::uint16_t lastSequence = 0;
    std::uint32_t lastTimestamp = 0;
    std::uint16_t history[kHistory] = {};
    std::size_t historyCount = 0;
    std::size_t historyNext = 0;
    std::uint32_t lateRange;
};
