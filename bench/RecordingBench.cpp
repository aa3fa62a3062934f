// Cost of keeping and storing recordings: appending one 20 ms block to a recording buffer (on the
// media queue for every decoded block), and writing and reading a recording file of a given
// length in seconds at 16000 Hz mono, unsigned (written inline on the caller's thread) and signed.
// File writes include the sync to disk that makes the rename safe, so they depend on the disk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/timeline/AudioRecordingBuffer.hpp"
#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/MyVerifier.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"

namespace {

constexpr int rate = 16000;

void quiet()
{
    static NullLogger logger;
    setLogger(&logger);
}

std::vector<int16_t> audio(size_t count)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = int16_t((i * 2654435761u) >> 16);
    return samples;
}

std::string benchPath()
{
    return "/tmp/ostrel-recording-bench-" + std::to_string(getpid()) + ".wav";
}

// One 20 ms block of 16000 Hz stereo into a growing buffer; a fresh buffer every minute of audio
// so growth steps are part of the figure.
void BM_BufferWriteBlock(benchmark::State& state)
{
    quiet();
    const std::vector<int16_t> block = audio(640);
    RefPtr<AudioRecordingBuffer> buffer;
    int blocks = 0;
    for (auto _ : state) {
        if (blocks++ % 3000 == 0) {
            state.PauseTiming();
            buffer = RefPtr<AudioRecordingBuffer>(new AudioRecordingBuffer());
            buffer->setSamplingRate(rate);
            buffer->setChannels(2);
            state.ResumeTiming();
        }
        buffer->write(block.data(), block.size());
    }
}
BENCHMARK(BM_BufferWriteBlock);

// One 20 ms block of 16000 Hz mono into a fixed-size buffer of the given milliseconds that is
// already full, so every write drops the oldest audio; the figure should not depend on the size.
// A read every 487 blocks (9.74 s, never a whole number of rings) puts the reordering the file
// writer may cause in the figure.
void BM_FullFixedSizeBufferWriteBlock(benchmark::State& state)
{
    quiet();
    const std::vector<int16_t> block = audio(320);
    RefPtr<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
    buffer->setSamplingRate(rate);
    buffer->setChannels(1);
    buffer->makeFixedSize(state.range(0));
    const size_t capacity = size_t(buffer->capacityLimit());
    for (size_t written = 0; written < capacity + block.size(); written += block.size())
        buffer->write(block.data(), block.size());
    int blocks = 0;
    for (auto _ : state) {
        buffer->write(block.data(), block.size());
        if (state.range(1) != 0 && ++blocks % 487 == 0) {
            auto lock = buffer->lock();
            benchmark::DoNotOptimize(buffer->samplesLocked());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullFixedSizeBufferWriteBlock)->ArgsProduct({{10000, 60000}, {0, 1}})->ArgNames({"ms", "readEvery487"});

// A whole transmission of the given milliseconds (20 ms blocks of 16000 Hz mono) into a fresh
// buffer limited to 30 s, as a received transmission is recorded: what its buffer costs from the
// first block to the last, growth included.
void BM_TransmissionIntoFreshFixedSizeBuffer(benchmark::State& state)
{
    quiet();
    const std::vector<int16_t> block = audio(320);
    const int64_t blocks = state.range(0) / 20;
    for (auto _ : state) {
        RefPtr<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
        buffer->setSamplingRate(rate);
        buffer->setChannels(1);
        buffer->makeFixedSize(30000);
        for (int64_t i = 0; i < blocks; ++i)
            buffer->write(block.data(), block.size());
        benchmark::DoNotOptimize(buffer->sampleCount());
    }
    state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_TransmissionIntoFreshFixedSizeBuffer)->Arg(2000)->Arg(30000)->ArgName("ms");

// One 20 ms block of 8000 Hz mono into each of many open recordings in turn, as the recorder
// writes when that many groups talk at once; every recording is released and made anew after
// 2 s. With thousands of recordings their memory is far from any cache: the figure is the
// per-block cost the recorder's main queue pays there.
void BM_BlockAcrossManyRecordings(benchmark::State& state)
{
    quiet();
    const std::vector<int16_t> block = audio(160);
    const auto count = size_t(state.range(0));
    std::vector<RefPtr<AudioRecordingBuffer>> recordings(count);
    std::vector<int> written(count, 0);
    size_t next = 0;
    for (auto _ : state) {
        RefPtr<AudioRecordingBuffer>& buffer = recordings[next];
        if (!buffer || written[next] == 100) {
            state.PauseTiming();
            buffer = RefPtr<AudioRecordingBuffer>(new AudioRecordingBuffer());
            buffer->setSamplingRate(8000);
            buffer->setChannels(1);
            written[next] = 0;
            state.ResumeTiming();
        }
        buffer->write(block.data(), block.size());
        ++written[next];
        next = (next + 1) % count;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockAcrossManyRecordings)->Arg(100)->Arg(5000)->ArgName("recordings");

void BM_WriteUnsigned(benchmark::State& state)
{
    quiet();
    const std::vector<int16_t> samples = audio(size_t(state.range(0)) * rate);
    const std::string path = benchPath();
    for (auto _ : state)
        benchmark::DoNotOptimize(RiffUtils::writeRiff(path, 1, rate, samples.data(), samples.size(), "{}", nullptr));
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size() * 2));
}
BENCHMARK(BM_WriteUnsigned)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_WriteSigned(benchmark::State& state)
{
    quiet();
    const RecordingTest::Identity& id = RecordingTest::testIdentity();
    const std::vector<int16_t> samples = audio(size_t(state.range(0)) * rate);
    const std::string path = benchPath();
    for (auto _ : state) {
        EventSigner signer;
        signer.begin(id.certificatePem.c_str(), id.privateKeyPem.c_str());
        benchmark::DoNotOptimize(RiffUtils::writeRiff(path, 1, rate, samples.data(), samples.size(), "{}", &signer));
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size() * 2));
}
BENCHMARK(BM_WriteSigned)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

// Arg 0: the rebuild's read (count and metadata, data skipped); 1: all samples; 2: verifying.
void BM_Read(benchmark::State& state)
{
    quiet();
    const RecordingTest::Identity& id = RecordingTest::testIdentity();
    const std::vector<int16_t> samples = audio(size_t(30) * rate);
    const std::string path = benchPath();
    {
        EventSigner signer;
        signer.begin(id.certificatePem.c_str(), id.privateKeyPem.c_str());
        RiffUtils::writeRiff(path, 1, rate, samples.data(), samples.size(), "{\"ostrelEvent\":{}}", &signer);
    }
    for (auto _ : state) {
        size_t count = 0;
        std::string metadata;
        std::vector<int16_t> read;
        if (state.range(0) == 0) {
            RiffUtils::readRiff(path, {.sampleCount = &count, .metadata = &metadata, .synthesizeMetadata = true});
        } else if (state.range(0) == 1) {
            RiffUtils::readRiff(path, {.samples = &read, .sampleCount = &count});
        } else {
            MyVerifier verifier;
            if (!RiffUtils::readRiff(path, {.verifier = &verifier}))
                state.SkipWithError("verification failed");
        }
        benchmark::DoNotOptimize(count);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
