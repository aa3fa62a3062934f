/*
 * Stateless helpers that convert between durations and sample counts and that change 16-bit
 * samples in place. Scaling works in float and goes through saturate(), while mixing adds in int
 * and clamps there, so loud results stop at the limits instead of wrapping. Null buffers are left
 * alone by the functions that take them.
 */
#include "engine/dsp/AudioUtils.hpp"

#include <algorithm>

namespace AudioUtils {

std::size_t msToSamples(int rate, int channels, std::int64_t ms)
{
    if (rate <= 0 || channels <= 0 || ms <= 0) {
        return 0;
    }
    // 11025 Hz mono for 10 ms gives 110.25, so 110. Float holds whole numbers exactly only up to
    // 16777216, so larger counts are approximate.
    const float samples = static_cast<float>(rate) / 1000.0f * static_cast<float>(ms) * static_cast<float>(channels);
    return static_cast<std::size_t>(samples);
}

std::int64_t samplesToMs(int rate, int channels, std::size_t samples)
{
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    // Truncation here too means a round trip can lose a millisecond: 110 samples at 11025 Hz are
    // 9.98 ms, returned as 9.
    const float ms = static_cast<float>(samples) * 1000.0f / (static_cast<float>(rate) * static_cast<float>(channels));
    return static_cast<std::int64_t>(ms);
}

short saturate(float value)
{
    // The limits are tested before the cast, because converting a float outside the range of short
    // is undefined.
    if (value >= 32767.0f) {
        return 32767;
    }
    if (value <= -32768.0f) {
        return -32768;
    }
    return static_cast<short>(value); // truncates toward zero
}

void mixSaturated(const short* source, short* destination, std::size_t count)
{
    if (source == nullptr || destination == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int sum = static_cast<int>(source[i]) + static_cast<int>(destination[i]);
        destination[i] = static_cast<short>(std::clamp(sum, -32768, 32767));
    }
}

void mix(const short* source, short* destination, std::size_t count)
{
    mixSaturated(source, destination, count);
}

void applyGain(short* samples, std::size_t frames, int channels, int gainPercent)
{
    if (samples == nullptr || gainPercent == 0 || channels <= 0) {
        return;
    }
    // A gain of 50 gives 1.5: 20000 becomes 30000, and 30000 would be 45000 and stops at 32767.
    // Below -100 the factor turns negative and inverts the signal.
    const float factor = static_cast<float>(gainPercent + 100) / 100.0f;
    const std::size_t count = frames * static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = saturate(static_cast<float>(samples[i]) * factor);
    }
}

void applyVolume(short* samples, std::size_t frames, int channels, int leftPercent, int rightPercent)
{
    if (samples == nullptr || channels <= 0 || (leftPercent == 100 && rightPercent == 100)) {
        return;
    }
    const std::size_t count = frames * static_cast<std::size_t>(channels);
    if (leftPercent == 0 && rightPercent == 0) {
        std::fill(samples, samples + count, static_cast<short>(0));
        return;
    }
    if (channels == 2) {
        const float left = static_cast<float>(leftPercent) / 100.0f;
        const float right = static_cast<float>(rightPercent) / 100.0f;
        for (std::size_t i = 0; i + 1 < count; i += 2) {
            samples[i] = saturate(static_cast<float>(samples[i]) * left);
            samples[i + 1] = saturate(static_cast<float>(samples[i + 1]) * right);
        }
        return;
    }
    // The mean is taken in integers before the division: 100 and 51 give 75, a factor of 0.75.
    const float factor = static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f;
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = saturate(static_cast<float>(samples[i]) * factor);
    }
}

} // namespace AudioUtils
