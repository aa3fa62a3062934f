// Holds back the repeats of one log line: at most one line per interval is written, and the next one
// written says how many were held back meanwhile. Every line that a sender on the network can cause
// goes through one, so a flood of bad packets costs a line every few seconds, not one per packet.
//
// Not thread-safe: its owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>

class LogThrottle {
public:
    static constexpr std::int64_t defaultIntervalMs = 10000;
    static constexpr std::size_t noteCapacity = 48;

    explicit LogThrottle(std::int64_t intervalMs = defaultIntervalMs) : interval(intervalMs) {}

    // The note to append to a line that may be written at nowMs: "" when no line was held back
    // since the last one written, else " (N similar lines held back)". Null when the line is to be
    // held back (it is counted). The note stays valid until the next call.
    const char* admit(std::int64_t nowMs);
    // Whether a line admitted at nowMs would be written: for an owner that keeps its own count and
    // says it once the interval has passed, without a new line to carry it.
    bool due(std::int64_t nowMs) const { return !written || nowMs - lastMs >= interval; }
    // As admit, but never held back: for a line that must come out now (a stop's last word).
    const char* admitAlways(std::int64_t nowMs);

    std::uint64_t heldBackCount() const { return heldBack; }

    // The note of a line written after heldBackLines were held back: for an owner that counts on
    // its own (one shared by threads without a lock).
    static void formatNote(std::uint64_t heldBackLines, char (&out)[noteCapacity]);

private:
    std::int64_t interval;
    std::int64_t lastMs = 0;
    bool written = false;
    std::uint64_t heldBack = 0;
    char note[noteCapacity] = {};
};
