// Cost of the audio processing stages per 20 ms block, in the two internal formats the engine
// runs in: 16000 Hz stereo (640 samples) and 8000 Hz mono (160 samples). Argument: rate, channels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/dsp/Agc.hpp"
#include "engine/dsp/AudioUtils.hpp"
#include "engine/dsp/Denoiser.hpp"
#include "engine/dsp/Resampler.hpp"
#include "engine/dsp/Vad.hpp"

namespace {

constexpr int blockMs = 20;

// Counts samples over all channels, not frames, which is the unit the stages below take.
std::size_t blockSamples(int rate, int channels)
{
    return AudioUtils::msToSamples(rate, channels, blockMs);
}

// Speech-like buzz with some noise, so that detector and suppressor take their usual paths.
std::vector<short> signal(int rate, int channels, std::size_t count)
{
    std::vector<short> out(count);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < count; ++i) {
        // The integer division gives both samples of a stereo frame the same time: samples 6 and 7
        // both belong to frame 3. The tone is therefore equal in both channels, while the noise is
        // drawn anew per sample.
        const double t = static_cast<double>(i / static_cast<std::size_t>(channels)) / rate;
        double v = 0;
        // Harmonics of 150 Hz, each weaker by its number. At both rates used here the 3000 Hz
        // bound is the tighter one, so h runs to 19 (2850 Hz); the half-rate bound keeps lower
        // rates free of aliasing.
        for (int h = 1; h * 150 < 3000 && h * 150 < rate / 2; ++h)
            v += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        // A generator with a fixed start value, relying on unsigned wrap-around, so each run
        // measures the same signal.
        seed = seed * 1664525u + 1013904223u;
        // The top 10 bits give 0 to 1023, shifted to -512 to 511. The first sample has no tone yet
        // and gets 242 - 512 = -270. The tone peaks below 10000, so the sum fits a short.
        out[i] = static_cast<short>(5000.0 * v + static_cast<int>(seed >> 22) - 512);
    }
    return out;
}

void formats(benchmark::internal::Benchmark* b)
{
    // The order matters: the benchmarks read range(0) as the rate and range(1) as the channel
    // count.
    b->Args({16000, 2})->Args({8000, 1});
}

// A 20 ms block from one format to the other: the codec and device paths between 8000 Hz mono and
// the 16000 Hz stereo internal format. Argument: source rate, source channels.
void BM_Resample(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    // The target is the other of the two formats, so each run converts both rate and channel
    // count.
    const int toRate = rate == 8000 ? 16000 : 8000;
    const int toChannels = channels == 1 ? 2 : 1;
    AudioUtils::Resampler resampler(rate, channels, toRate, toChannels);
    const std::vector<short> in = signal(rate, channels, blockSamples(rate, channels));
    // Twice the nominal output block, 1280 samples towards stereo and 320 towards mono, leaves
    // room if a call yields more than one block.
    std::vector<short> out(blockSamples(toRate, toChannels) * 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler.process(in.data(), in.size(), out.data(), out.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Resample)->Apply(formats);

void BM_Denoiser(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    AudioUtils::Denoiser denoiser(rate, channels, 1.0f, nullptr, 0.0f);
    const std::vector<short> in = signal(rate, channels, blockSamples(rate, channels));
    std::vector<short> block(in.size());
    for (auto _ : state) {
        // The denoiser works in place, so the input is restored each time; otherwise it would be
        // fed its own output. The copy is part of the measured time, but the sizes match and
        // nothing is allocated.
        block = in;
        benchmark::DoNotOptimize(denoiser.process(block.data(), block.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Denoiser)->Apply(formats);

void BM_GainControl(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    AudioUtils::Agc agc;
    // A format that configure refuses ends the run with an error before anything is timed.
    if (!agc.configure(rate, channels, 2, 0, 255, 9, true, 3)) {
        state.SkipWithError("gain control refused the format");
        return;
    }
    const std::vector<short> in = signal(rate, channels, blockSamples(rate, channels));
    std::vector<short> out(in.size());
    for (auto _ : state) {
        // One block goes in and one of equal size is asked for, so input and demand stay level
        // over the iterations.
        agc.push(in.data(), in.size());
        benchmark::DoNotOptimize(agc.pull(out.data(), out.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GainControl)->Apply(formats);

void BM_VoiceDetector(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    RefPtr<AudioUtils::Vad> vad(new AudioUtils::Vad());
    vad->configure(rate, 0);
    const std::vector<short> in = signal(rate, channels, blockSamples(rate, channels));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad->process(in.data(), in.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoiceDetector)->Apply(formats);

void BM_MixSaturated(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const std::vector<short> in = signal(rate, channels, blockSamples(rate, channels));
    std::vector<short> mixed(in.size(), 0);
    for (auto _ : state) {
        // The sum is not cleared between iterations, so samples grow until they clamp: one of 5000
        // reaches 30000 after six rounds and the limit of 32767 on the seventh. Long runs
        // therefore measure mostly clamped samples.
        AudioUtils::mixSaturated(in.data(), mixed.data(), in.size());
        benchmark::DoNotOptimize(mixed.data());
    }
    // One item is one block, so the reported rate is blocks per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixSaturated)->Apply(formats);

} // namespace
