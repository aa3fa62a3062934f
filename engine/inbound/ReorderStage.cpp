#include "engine/inbound/ReorderStage.hpp"

namespace {

// Sequence numbers wrap at 16 bits: a is after b when the signed difference is positive.
std::int16_t sequenceDistance(std::uint16_t a, std::uint16_t b)
{
    return static_cast<std::int16_t>(a - b);
}

} // namespace

ReorderStage::Verdict ReorderStage::push(std::uint16_t sequence, std::uint32_t timestamp, RtpPacket* packet,
                                         Released& out)
{
    out.count = 0;
    for (std::size_t i = 0; i < held; ++i) {
        if (holding[i].sequence == sequence) {
            return Verdict::duplicate;
        }
    }
    const Entry entry{sequence, timestamp, packet};
    if (anyReleased) {
        const int distance = sequenceDistance(sequence, lastSequence);
        if (distance <= 0) {
            if (wasReleased(sequence)) {
                return Verdict::duplicate;
            }
            const auto behind = static_cast<std::int32_t>(lastTimestamp - timestamp);
            if (behind >= 0 && static_cast<std::uint32_t>(behind) < lateRange) {
                return Verdict::late;
            }
            // Far behind in time, or ahead with an older sequence number: the sender restarted.
            flushInto(out);
            release(entry, out);
            return Verdict::accepted;
        }
        if (distance > static_cast<int>(kHistory)) {
            // A jump no reordering explains: a new stream; what was held belongs before it.
            flushInto(out);
            release(entry, out);
            return Verdict::accepted;
        }
    }
    std::size_t at = held;
    while (at > 0 && sequenceDistance(holding[at - 1].sequence, sequence) > 0) {
        holding[at] = holding[at - 1];
        --at;
    }
    holding[at] = entry;
    ++held;
    // The very first packet waits for the second: only then is it known which comes first.
    if (!anyReleased) {
        if (held < 2) {
            // lastSequence is not known yet (or belongs to a stream before a reset).
            return Verdict::accepted;
        }
        releaseOldest(out);
    }
    releaseInSequence(out);
    while (held > kCapacity) {
        // The gap in front of the oldest is not going to be filled in time: take it as lost.
        releaseOldest(out);
        releaseInSequence(out);
    }
    return Verdict::accepted;
}

void ReorderStage::flush(Released& out)
{
    out.count = 0;
    flushInto(out);
}

void ReorderStage::flushInto(Released& out)
{
    for (std::size_t i = 0; i < held; ++i) {
        release(holding[i], out);
    }
    held = 0;
}

void ReorderStage::reset()
{
    held = 0;
    anyReleased = false;
    historyCount = 0;
    historyNext = 0;
}

void ReorderStage::release(const Entry& entry, Released& out)
{
    out.entries[out.count++] = entry;
    anyReleased = true;
    lastSequence = entry.sequence;
    lastTimestamp = entry.timestamp;
    history[historyNext] = entry.sequence;
    historyNext = (historyNext + 1) % kHistory;
    if (historyCount < kHistory) {
        ++historyCount;
    }
}

void ReorderStage::releaseOldest(Released& out)
{
    release(holding[0], out);
    for (std::size_t i = 1; i < held; ++i) {
        holding[i - 1] = holding[i];
    }
    --held;
}

void ReorderStage::releaseInSequence(Released& out)
{
    std::size_t n = 0;
    while (n < held && holding[n].sequence == static_cast<std::uint16_t>(lastSequence + 1)) {
        release(holding[n], out);
        ++n;
    }
    if (n > 0) {
        for (std::size_t i = n; i < held; ++i) {
            holding[i - n] = holding[i];
        }
        held -= n;
    }
}

bool ReorderStage::wasReleased(std::uint16_t sequence) const
{
    for (std::size_t i = 0; i < historyCount; ++i) {
        if (history[i] == sequence) {
            return true;
        }
    }
    return false;
}
