// The mean magnitude of the most recent samples of one direction of a group, for the engine's PCM
// power report. The decoding (or capturing) thread feeds it, "engineMainQ" reads it; a meter that
// has heard nothing for a while reads 0, so a talker who stopped does not stay lit.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class PcmPowerMeter {
public:
    static constexpr std::size_t windowSize = 500;
    // Past this without a sample the level is 0.
    static constexpr std::int64_t quietAfterMs = 250;

    // Switching on starts from an empty window; off forgets everything.
    void setEnabled(bool on);
    bool isEnabled() const { return enabled.load(std::memory_order_relaxed); }
    // Any thread; nothing happens while the meter is off.
    void feed(const std::int16_t* samples, std::size_t count, std::int64_t nowMs);
    // The mean magnitude over the window; 0 when off, empty or quiet since quietAfterMs.
    double level(std::int64_t nowMs) const;

private:
    void resetLocked();

    std::atomic<bool> enabled{false};
    mutable std::mutex lock;
    std::array<std::uint16_t, windowSize> ring{}; // guarded by lock, as are the four below
    std::size_t writeIndex = 0;
    std::size_t count = 0;
    std::uint64_t sum = 0;
    std::int64_t lastFeedMs = 0;
};
