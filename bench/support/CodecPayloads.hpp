// What the codec benchmarks share: the signal they code, the payloads an encoder makes of it, and
// decoding those payloads in a cycle.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"

namespace CodecPayloads {

// A gliding 140 Hz harmonic series with a 3 Hz envelope, the same in every channel.
inline std::vector<short> speechLike(int rate, int channels, std::size_t frames)
{
    std::vector<short> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t);
        double value = 0;
        for (int h = 1; h <= 8; ++h) {
            value += std::sin(2.0 * M_PI * (140.0 + 20.0 * std::sin(2.0 * M_PI * 0.7 * t)) * h * t) / h;
        }
        const auto s = static_cast<short>(5000.0 * envelope * value);
        for (int c = 0; c < channels; ++c) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = s;
        }
    }
    return samples;
}

// Every payload the started encoder makes of input, pushed block samples at a time.
inline std::vector<std::vector<unsigned char>> encodePayloads(IEncoder& encoder, const std::vector<short>& input,
                                                              std::size_t block)
{
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<unsigned char> buffer(IEncoder::kMaxPayloadBytes);
    for (std::size_t offset = 0; offset + block <= input.size(); offset += block) {
        encoder.pushSamples(input.data() + offset, block, 0);
        std::size_t samplesOut = 0;
        while (const std::size_t n = encoder.encode(buffer.data(), buffer.size(), &samplesOut)) {
            payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
        }
    }
    return payloads;
}

// Decodes one payload per iteration, round the list again and again, into a buffer of capacity
// samples; the samples decoded in all.
inline std::int64_t decodeInCycle(benchmark::State& state, CodecDecoder& decoder,
                                  const std::vector<std::vector<unsigned char>>& payloads, std::size_t capacity)
{
    std::vector<std::int16_t> pcm(capacity);
    std::size_t next = 0;
    std::int64_t samples = 0;
    for (auto _ : state) {
        const auto& p = payloads[next];
        next = next + 1 == payloads.size() ? 0 : next + 1;
        const std::int32_t n = decoder.decode(p.data(), p.size(), pcm.data(), pcm.size());
        benchmark::DoNotOptimize(pcm.data());
        samples += n > 0 ? n : 0;
    }
    return samples;
}

} // namespace CodecPayloads
