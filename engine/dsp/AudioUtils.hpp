#pragma once

// Sample-level arithmetic shared by every audio entity and codec: conversions between milliseconds
// and sample counts, saturated mixing and the gain and volume functions. Samples are signed 16-bit,
// channels interleaved; counts cover all channels unless they are called frames.

#include <cstddef>
#include <cstdint>

namespace AudioUtils {

// Log tag of the audio processing code.
inline constexpr const char* logTag = "AudioUtils";

// rate / 1000 x ms x channels in single precision, truncated; 0 when any factor is 0 or below.
std::size_t msToSamples(int rate, int channels, std::int64_t ms);

// samples x 1000 / (rate x channels) in single precision, truncated; 0 for a rate or channel count
// of 0 or below.
std::int64_t samplesToMs(int rate, int channels, std::size_t samples);

// destination[i] = source[i] + destination[i], clamped to -32768..32767, for i below count.
void mixSaturated(const short* source, short* destination, std::size_t count);
// The same as mixSaturated.
void mix(const short* source, short* destination, std::size_t count);

// Multiplies frames x channels samples by (gain + 100) / 100, clamped and truncated toward zero;
// gain 0 changes nothing, -100 silences.
void applyGain(short* samples, std::size_t frames, int channels, int gainPercent);

// Left and right percentages: 100/100 changes nothing, 0/0 silences; with 2 channels the first
// sample of each frame follows left and the second right; any other channel count follows the
// integer mean of the two.
void applyVolume(short* samples, std::size_t frames, int channels, int leftPercent, int rightPercent);

// Clamps to the 16-bit range and truncates toward zero.
short saturate(float value);

} // namespace AudioUtils
