// Test signals for the audio processing tests: tones, a harmonic-rich buzz that detectors take for
// voice, deterministic noise, and level measures.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace AudioTestSignals {

// Mono sine of the frequency and amplitude; phase continues from sample index `start`.
inline std::vector<short> tone(int rate, double hz, std::size_t count, double amplitude = 8000.0, std::size_t start = 0)
{
    std::vector<short> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<short>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(start + i) / rate));
    return out;
}

// A voiced-speech stand-in: a 150 Hz fundamental with decaying harmonics up to 3 kHz.
inline std::vector<short> buzz(int rate, std::size_t count, std::size_t start = 0, double amplitude = 12000.0)
{
    std::vector<short> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(start + i) / rate;
        double v = 0;
        for (int h = 1; h * 150 < 3000 && h * 150 < rate / 2; ++h)
            v += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        out[i] = static_cast<short>(amplitude * 0.5 * v);
    }
    return out;
}

// Deterministic white noise in -amplitude..amplitude.
inline std::vector<short> noise(std::size_t count, int amplitude, std::uint32_t seed = 12345)
{
    std::vector<short> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<short>(static_cast<int>(seed >> 16) % (2 * amplitude + 1) - amplitude);
    }
    return out;
}

inline double rms(const short* samples, std::size_t count, std::size_t stride = 1)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; i += stride, ++n)
        sum += static_cast<double>(samples[i]) * samples[i];
    return n ? std::sqrt(sum / n) : 0.0;
}

inline double rms(const std::vector<short>& samples)
{
    return rms(samples.data(), samples.size());
}

// Sign changes from negative to non-negative: a tone of f Hz has about f per second.
inline std::size_t upwardCrossings(const short* samples, std::size_t count, std::size_t stride = 1)
{
    std::size_t n = 0;
    for (std::size_t i = stride; i < count; i += stride)
        if (samples[i - stride] < 0 && samples[i] >= 0)
            ++n;
    return n;
}

} // namespace AudioTestSignals
