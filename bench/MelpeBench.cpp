// Encode cost per 22.5 ms frame of the MELPe core at 2400, 1200 and 600 bit/s with placeholder
// tables, with the noise pre-processor (as the codec wrapper runs it) and without, beside G.729A
// encoding the same signal (two 10 ms frames and a quarter per 22.5 ms). The counter "frames" is the
// number of 22.5 ms frames per iteration; divide the time by it for the cost of one frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/codecs/G729Codec.hpp"
#include "melpe/Melpe.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// The speech-like signal of the codec benchmark: a gliding 140 Hz harmonic series with a 3 Hz envelope.
std::vector<short> speechLike(std::size_t frames) {
    const int rate = 8000;
    std::vector<short> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t);
        double value = 0;
        for (int h = 1; h <= 8; ++h) value += std::sin(2.0 * M_PI * (140.0 + 20.0 * std::sin(2.0 * M_PI * 0.7 * t)) * h * t) / h;
        samples[i] = static_cast<short>(5000.0 * envelope * value);
    }
    return samples;
}

const std::vector<short>& signal() {
    static const std::vector<short> s = speechLike(8000 * 4);
    return s;
}

void melpeEncode(benchmark::State& state, int rate, bool npp) {
    melpeTablesInstallPlaceholderForTesting(1);
    const char* reason = nullptr;
    if (!melpeAvailability(&reason)) {
        state.SkipWithError(reason != nullptr ? reason : "MELPe unavailable");
        return;
    }
    std::int32_t size = 0;
    melpeEncoderStateSize(&size);
    std::vector<unsigned char> block(static_cast<std::size_t>(size));
    auto* enc = reinterpret_cast<MelpeEncoderState*>(block.data());
    melpeEncoderInit(enc);
    const int samples = melpeSamplesPerFrame(rate);
    const std::vector<short>& in = signal();
    std::vector<std::int16_t> work(static_cast<std::size_t>(samples));
    std::uint8_t out[16];
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + static_cast<std::size_t>(samples) > in.size()) at = 0;
        for (int i = 0; i < samples; ++i) work[static_cast<std::size_t>(i)] = in[at + static_cast<std::size_t>(i)];
        at += static_cast<std::size_t>(samples);
        melpeEncodeFrame(enc, work.data(), npp ? 0 : 1, static_cast<std::int16_t>(rate), out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames"] = samples / 180;
}

void g729Encode(benchmark::State& state) {
    getLogger()->setLevel(0);
    G729Encoder encoder;
    encoder.setFramingMs(10);
    if (!encoder.start()) {
        state.SkipWithError("G.729 encoder did not start");
        return;
    }
    const std::vector<short>& in = signal();
    // 22.5 ms per iteration: 180 samples in, every whole 10 ms frame out.
    std::vector<unsigned char> buffer(IEncoder::kMaxPayloadBytes);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + 180 > in.size()) at = 0;
        encoder.pushSamples(in.data() + at, 180, 0);
        at += 180;
        std::size_t samplesOut = 0;
        while (encoder.encode(buffer.data(), buffer.size(), &samplesOut) != 0) benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["frames"] = 1;
}

}  // namespace

BENCHMARK_CAPTURE(melpeEncode, rate2400_npp, 2400, true);
BENCHMARK_CAPTURE(melpeEncode, rate2400_noNpp, 2400, false);
BENCHMARK_CAPTURE(melpeEncode, rate1200_npp, 1200, true);
BENCHMARK_CAPTURE(melpeEncode, rate1200_noNpp, 1200, false);
BENCHMARK_CAPTURE(melpeEncode, rate600_npp, 600, true);
BENCHMARK_CAPTURE(melpeEncode, rate600_noNpp, 600, false);
BENCHMARK(g729Encode);
