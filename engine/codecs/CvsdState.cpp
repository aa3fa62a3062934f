/*
 * Codes each sample as one bit telling whether the filtered input is at or above a running
 * estimate. Both directions move the estimate by the current step and then let adapt() change the
 * step, and this order must match for them to stay in step.
 */
#include "engine/codecs/CvsdState.hpp"

#include <algorithm>

// From the initial state, the bits 1, 1, 1 take the step from 2000 to 1960, leave it there, then
// raise it to 2077.6 as the run reaches 3.
void CvsdState::adapt(int bit)
{
    if (bit == lastBit) {
        ++run;
        if (run >= kRunLength) {
            step = std::min(kMaximumStep, step * kGrowth);
        }
    } else {
        run = 1;
        lastBit = bit;
        step = std::max(kMinimumStep, step * kDecay);
    }
}

int CvsdState::encodeSample(std::int16_t sample)
{
    const float x = static_cast<float>(sample);
    const float filtered = (x - previousInput) + kInputFilter * previousInput;
    previousInput = x;
    const int bit = filtered >= estimate ? 1 : 0;
    estimate = bit ? estimate * kLeak + step : estimate * kLeak - step;
    adapt(bit);
    return bit;
}

std::int16_t CvsdState::decodeBit(int bit)
{
    estimate = bit ? kLeak * estimate + step : kLeak * estimate - step;
    adapt(bit);
    // Only the output is clamped; clamping estimate itself would part it from the encoder's.
    const float clamped = std::clamp(estimate, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(clamped);
}

void CvsdState::encode(const std::int16_t* samples, std::size_t n, std::uint8_t* bytes)
{
    std::size_t i = 0;
    for (std::size_t byteIndex = 0; i < n; ++byteIndex) {
        std::uint8_t byte = 0;
        for (int bitIndex = 7; bitIndex >= 0 && i < n; --bitIndex, ++i) {
            byte = static_cast<std::uint8_t>(byte | (encodeSample(samples[i]) << bitIndex));
        }
        bytes[byteIndex] = byte;
    }
}

void CvsdState::decode(const std::uint8_t* bytes, std::size_t n, std::int16_t* samples)
{
    for (std::size_t byteIndex = 0; byteIndex < n; ++byteIndex) {
        for (int bitIndex = 7; bitIndex >= 0; --bitIndex) {
            *samples++ = decodeBit((bytes[byteIndex] >> bitIndex) & 1);
        }
    }
}
