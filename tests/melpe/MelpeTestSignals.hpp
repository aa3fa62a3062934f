// Synthetic speech-like signals for the MELPe tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "melpe/MelpeMath.hpp"

// A 100 Hz glottal pulse train (80 samples) through two formant resonators (700 and 1200 Hz).
inline std::vector<std::int16_t> melpeTestVowel(int samples)
{
    std::vector<double> x(static_cast<std::size_t>(samples), 0.0);
    for (int i = 0; i < samples; ++i) {
        const int k = i % 80;
        // A squared half sine over the first 20 samples of each period, with its top of 1 at k =
        // 10, then 60 samples of silence.
        x[static_cast<std::size_t>(i)] = k < 20 ? std::sin(M_PI * k / 20.0) * std::sin(M_PI * k / 20.0) : 0.0;
    }
    for (double f : {700.0, 1200.0}) {
        const double r = 0.95;
        // Two poles at radius 0.95, inside the unit circle, so the ringing dies away. The second
        // resonator filters the output of the first.
        const double a1 = 2 * r * std::cos(2 * M_PI * f / 8000), a2 = -r * r;
        double y1 = 0, y2 = 0;
        for (double& v : x) {
            const double y = v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    std::vector<std::int16_t> out(x.size());
    // Scales the largest magnitude to 12000. This needs at least two samples, since the first is
    // sin 0 and a peak of zero cannot be divided by.
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * 12000));
    return out;
}

// Uniform white noise within -4096..4095.
inline std::vector<std::int16_t> melpeTestNoise(int samples, std::int32_t seed)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
    // Draws of 0 to 32767 become -16384 to 16383, then a quarter of that.
    for (std::int16_t& v : out)
        v = static_cast<std::int16_t>((melpeRandom(&seed) - 16384) >> 2);
    return out;
}
