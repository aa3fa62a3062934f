// The watermark reader's cost per block: a block that completes a check interval runs a full scan
// of every identifier (no early stop: the history holds no mark), any other block only stores its
// samples.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/codecs/Watermarking.hpp"

namespace {

std::vector<int16_t> noise(size_t count)
{
    std::vector<int16_t> samples(count);
    uint32_t random = 1;
    for (auto& sample : samples) {
        random = random * 1103515245u + 12345u;
        sample = static_cast<int16_t>(static_cast<int>((random >> 16) % 2001) - 1000);
    }
    return samples;
}

void BM_FullScan(benchmark::State& state)
{
    Watermarking reader;
    const std::vector<int16_t> block = noise(Watermarking::checkInterval);
    reader.extractEnterpriseId(block.data(), block.size());
    reader.extractEnterpriseId(block.data(), block.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.extractEnterpriseId(block.data(), block.size()));
    state.SetLabel("chip length " + std::to_string(Watermarking::chipLength));
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMicrosecond);

void BM_BlockWithoutScan(benchmark::State& state)
{
    auto reader = std::make_unique<Watermarking>();
    // 20 ms at 16 kHz stereo.
    const std::vector<int16_t> block = noise(640);
    size_t since = 0;
    for (auto _ : state) {
        if (since + block.size() >= Watermarking::checkInterval) {
            state.PauseTiming();
            reader = std::make_unique<Watermarking>();
            since = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(reader->extractEnterpriseId(block.data(), block.size()));
        since += block.size();
    }
}
BENCHMARK(BM_BlockWithoutScan)->Unit(benchmark::kMicrosecond);

} // namespace
