/*
 * Keeps a ring of sample magnitudes with their running sum, so reading the level is one division
 * instead of a scan. One lock keeps ring, sum and count in step between the feeding and the
 * reading thread.
 */
#include "engine/groups/PcmPowerMeter.hpp"

void PcmPowerMeter::setEnabled(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    resetLocked();
    enabled.store(on, std::memory_order_relaxed);
}

void PcmPowerMeter::resetLocked()
{
    writeIndex = 0;
    count = 0;
    sum = 0;
    lastFeedMs = 0;
}

void PcmPowerMeter::feed(const std::int16_t* samples, std::size_t sampleCount, std::int64_t nowMs)
{
    if (samples == nullptr || sampleCount == 0 || !enabled.load(std::memory_order_relaxed))
        return;
    // Only the newest window's worth can stay in the ring.
    if (sampleCount > windowSize) {
        // With 800 samples the first 300 are skipped.
        samples += sampleCount - windowSize;
        sampleCount = windowSize;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Asked again under the lock: the meter may have been switched off since the first check, and
    // old samples would enter the emptied window.
    if (!enabled.load(std::memory_order_relaxed))
        return;
    for (std::size_t i = 0; i < sampleCount; ++i) {
        const std::int32_t value = samples[i];
        // -32768 has a magnitude of 32768, which still fits 16 unsigned bits.
        const auto magnitude = static_cast<std::uint16_t>(value < 0 ? -value : value);
        // In a full ring writeIndex points at the oldest sample, which leaves the sum before being
        // overwritten.
        if (count == windowSize)
            sum -= ring[writeIndex];
        else
            ++count;
        ring[writeIndex] = magnitude;
        sum += magnitude;
        writeIndex = (writeIndex + 1) % windowSize;
    }
    lastFeedMs = nowMs;
}

double PcmPowerMeter::level(std::int64_t nowMs) const
{
    std::lock_guard<std::mutex> guard(lock);
    if (count == 0 || nowMs - lastFeedMs > quietAfterMs)
        return 0.0;
    return static_cast<double>(sum) / static_cast<double>(count);
}
