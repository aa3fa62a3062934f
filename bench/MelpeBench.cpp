// Encode cost per 22.5 ms frame of the MELPe core at 2400, 1200 and 600 bit/s with placeholder
// tables, with the noise pre-processor (as the codec wrapper runs it) and without, beside G.729A
// encoding the same signal (two 10 ms frames and a quarter per 22.5 ms). The counter "frames" is the
// number of 22.5 ms frames per iteration; divide the time by it for the cost of one frame.
//
// Decode cost likewise: the channel frames the encoder makes of the same signal, decoded in a cycle
// (parameter decoding, synthesis and post-filter), beside G.729A decoding its own payloads of it;
// "perFrame" is the time per 22.5 ms of decoded audio.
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

void melpeDecode(benchmark::State& state, int rate) {
    melpeTablesInstallPlaceholderForTesting(1);
    const char* reason = nullptr;
    if (!melpeAvailability(&reason)) {
        state.SkipWithError(reason != nullptr ? reason : "MELPe unavailable");
        return;
    }
    std::int32_t size = 0;
    melpeEncoderStateSize(&size);
    std::vector<unsigned char> encBlock(static_cast<std::size_t>(size));
    auto* enc = reinterpret_cast<MelpeEncoderState*>(encBlock.data());
    melpeEncoderInit(enc);
    melpeDecoderStateSize(&size);
    std::vector<unsigned char> decBlock(static_cast<std::size_t>(size));
    auto* dec = reinterpret_cast<MelpeDecoderState*>(decBlock.data());
    melpeDecoderInit(dec);
    const int samples = melpeSamplesPerFrame(rate);
    const std::size_t bytes = static_cast<std::size_t>(melpeFrameBytes(rate));
    const std::vector<short>& in = signal();
    std::vector<std::int16_t> work(static_cast<std::size_t>(samples));
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at + static_cast<std::size_t>(samples) <= in.size(); at += static_cast<std::size_t>(samples)) {
        for (int i = 0; i < samples; ++i) work[static_cast<std::size_t>(i)] = in[at + static_cast<std::size_t>(i)];
        std::uint8_t out[16];
        melpeEncodeFrame(enc, work.data(), 0, static_cast<std::int16_t>(rate), out);
        stream.insert(stream.end(), out, out + bytes);
    }
    const std::size_t calls = stream.size() / bytes;
    std::size_t next = 0;
    for (auto _ : state) {
        melpeDecodeFrame(dec, work.data(), 0, static_cast<std::int16_t>(samples), static_cast<std::int16_t>(rate),
                         stream.data() + next * bytes);
        benchmark::DoNotOptimize(work.data());
        next = next + 1 == calls ? 0 : next + 1;
    }
    state.counters["perFrame"] = benchmark::Counter(static_cast<double>(state.iterations()) * (samples / 180),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void g729Decode(benchmark::State& state) {
    getLogger()->setLevel(0);
    G729Encoder encoder;
    G729Decoder decoder;
    encoder.setFramingMs(10);
    if (!encoder.start() || !decoder.start()) {
        state.SkipWithError("G.729 did not start");
        return;
    }
    const std::vector<short>& in = signal();
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<unsigned char> buffer(IEncoder::kMaxPayloadBytes);
    for (std::size_t at = 0; at + 80 <= in.size(); at += 80) {
        encoder.pushSamples(in.data() + at, 80, 0);
        std::size_t samplesOut = 0;
        while (const std::size_t n = encoder.encode(buffer.data(), buffer.size(), &samplesOut))
            payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    if (payloads.empty()) {
        state.SkipWithError("no payloads");
        return;
    }
    std::vector<std::int16_t> pcm(4000);
    std::size_t next = 0;
    std::int64_t decoded = 0;
    for (auto _ : state) {
        const auto& p = payloads[next];
        next = next + 1 == payloads.size() ? 0 : next + 1;
        const std::int32_t n = decoder.decode(p.data(), p.size(), pcm.data(), pcm.size());
        benchmark::DoNotOptimize(pcm.data());
        decoded += n > 0 ? n : 0;
    }
    state.counters["perFrame"] =
        benchmark::Counter(static_cast<double>(decoded) / 180.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(melpeDecode, rate2400, 2400);
BENCHMARK_CAPTURE(melpeDecode, rate1200, 1200);
BENCHMARK_CAPTURE(melpeDecode, rate600, 600);
BENCHMARK(g729Decode);
BENCHMARK_CAPTURE(melpeEncode, rate2400_npp, 2400, true);
BENCHMARK_CAPTURE(melpeEncode, rate2400_noNpp, 2400, false);
BENCHMARK_CAPTURE(melpeEncode, rate1200_npp, 1200, true);
BENCHMARK_CAPTURE(melpeEncode, rate1200_noNpp, 1200, false);
BENCHMARK_CAPTURE(melpeEncode, rate600_npp, 600, true);
BENCHMARK_CAPTURE(melpeEncode, rate600_noNpp, 600, false);
BENCHMARK(g729Encode);
