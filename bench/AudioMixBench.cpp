// Cost of a speaker's mix and of a microphone's capture chain, in the engine's largest internal
// format (16000 Hz stereo).
//   BM_PollAndMix/<sources>/<settings>: one 100 ms poll (3200 samples) over that many talkers, at
//     default settings (0) or with volume and gain on each (1).
//   BM_CaptureBlock: one 20 ms block through the chain to a PCM and a G.711 entry, each with a
//     target that wants it; includes the hand-over to "engineMainQ" and the wait for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/AudioOutput.hpp"
#include "engine/core/Engine.hpp"
#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "shared/tasks/TaskExecutor.hpp"

namespace {

// Sizes both the sources' blocks and the poll's destination, so one poll takes a source's whole
// block.
constexpr std::size_t pollSamples = 3200; // 100 ms at 16000 Hz stereo

// A talker that always has audio: a fixed block, mixed the way the inbound processors mix.
class BlockSource : public IAudioSource {
public:
    BlockSource(std::int16_t level, bool adjusted) : block(pollSamples, level), adjusted(adjusted) {}
    // The adjusted case differs from the default in two values, 70 for the right side and 20 for
    // the gain; the source is never muted.
    void getSourceState(bool* muted, std::int32_t* left, std::int32_t* right, std::int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = adjusted ? 70 : 100;
        *gain = adjusted ? 20 : 0;
    }
    // With mix set, the block is added to what destination already holds; without it, destination
    // is overwritten. A count above the block's 3200 samples is cut to 3200, and the return value
    // tells the caller how many were delivered. Nothing is consumed, so the next poll gets the
    // same audio.
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool mix) override
    {
        const std::size_t n = std::min(count, block.size());
        if (mix)
            AudioUtils::mixSaturated(block.data(), destination, n);
        else
            std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), destination);
        return n;
    }
    std::vector<std::int16_t> block;
    bool adjusted;
};

// Has no device behind it: the benchmark thread calls pollAndMix itself, so no playback timing
// enters the result.
class BenchOutput : public AudioOutput {
public:
    bool startDevice() override { return true; }
    void stopDevice() override {}
    void onAudioPolled(std::size_t, std::uint64_t, std::uint64_t) override {}
};

void BM_PollAndMix(benchmark::State& state)
{
    const int sourceCount = static_cast<int>(state.range(0));
    const bool adjusted = state.range(1) != 0;
    auto* output = new BenchOutput();
    // The output is reference counted; this reference is given back by release() at the end.
    output->addRef();
    output->setInternalFormat(16000, 2);
    std::vector<std::unique_ptr<BlockSource>> sources;
    for (int i = 0; i < sourceCount; ++i) {
        // Levels rise by one per talker. For 64 talkers they are 100 to 163 and add up to 8416,
        // well inside the 16-bit range, so a plain sum at default settings does not reach the
        // clamp.
        sources.push_back(std::make_unique<BlockSource>(static_cast<std::int16_t>(100 + i), adjusted));
        // The output gets a bare pointer. It stays valid while the vector grows, because the
        // vector moves the unique_ptrs and not the sources they own.
        output->addSource(sources.back().get());
    }
    std::vector<std::int16_t> destination(pollSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(output->pollAndMix(destination.data(), destination.size()));
        // Makes the compiler treat the mixed samples as read, so the writes to destination stay in
        // the loop.
        benchmark::ClobberMemory();
    }
    // Sources are taken out while they are still alive; the vector destroys them when the function
    // returns.
    for (auto& source : sources)
        output->removeSource(source.get());
    output->release();
}
BENCHMARK(BM_PollAndMix)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Args({64, 0});

class WantingTarget : public IAudioCapturedNotification {
public:
    explicit WantingTarget(std::uint32_t codec) : codec(codec) {}
    // Returning true lets the block go on to the encoder.
    bool onAudioCapturePreEncode(const std::int16_t*, std::size_t, int) override { return true; }
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t length, std::size_t, int) override { bytes += length; }
    std::uint32_t getCaptureCodecType() override { return codec; }
    int getCaptureFramingMs() override { return 20; }
    int getCaptureBlockCount() override { return 0; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}
    std::uint32_t codec;
    std::size_t bytes = 0;
};

void BM_CaptureBlock(benchmark::State& state)
{
    NullLogger quiet;
    // The logger lives on this stack frame, so each way out of the function calls
    // setLogger(nullptr) before it goes out of scope.
    setLogger(&quiet);
    // mkdtemp writes the real name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char directory[] = "/tmp/ostrel-audiomix-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        setLogger(nullptr);
        return;
    }
    Engine engine;
    engine.performInitialization();
    // Reports an empty device list, so the run does not depend on the machine's audio hardware.
    engine.setWaveDeviceSourceForTesting([](bool) { return std::vector<AudioUtils::WaveDevice>{}; });
    engine.setUserIdentity("{}");
    // The directory is spliced into the JSON unescaped, which works because its path has no quotes
    // or backslashes. The audio section names the same format that the input is given below.
    const std::string policy =
        R"({"dataDirectory":")" + std::string(directory)
        + R"(","security":{"certificate":{"certificate":"bench","key":"bench"}},)"
          R"("timelines":{"disableSigningAndVerification":true},)"
          R"("internals":{"watchdog":{"enabled":false}},"audio":{"internalRate":16000,"internalChannels":2}})";
    if (!engine.setPolicy(policy.c_str())) {
        state.SkipWithError("policy refused");
        engine.performCleanup();
        std::filesystem::remove_all(directory);
        setLogger(nullptr);
        return;
    }
    const int pcm = engine.getRtpPayloadManager()->keyForCodecName("ctPcm");
    const int g711 = engine.getRtpPayloadManager()->keyForCodecName("ctG711ulaw");
    auto* input = new AudioInput();
    input->addRef();
    input->setEngine(&engine);
    input->setInternalFormat(16000, 2);
    WantingTarget pcmTarget(static_cast<std::uint32_t>(pcm));
    WantingTarget g711Target(static_cast<std::uint32_t>(g711));
    bool added = false;
    bool failed = false;
    input->registerNotificationTarget(&pcmTarget, &added, &failed);
    input->registerNotificationTarget(&g711Target, &added, &failed);
    // Two encoders mean that each target got an entry of its own. This count decides whether the
    // run goes ahead; the added and failed flags are not read.
    if (input->encoderCount() != 2) {
        state.SkipWithError("codecs not found");
    } else {
        // 20 ms of 16000 Hz stereo: 16000 * 2 * 0.02 = 640 samples.
        std::vector<std::int16_t> block(640);
        // A repeatable pattern between -1000 and 999. The arithmetic is unsigned, so i = 0 wraps
        // below zero and the narrowing cast brings it back to -1000; i = 30 gives 1110 - 1000 =
        // 110.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
        for (auto _ : state) {
            input->notifyTargets(block.data(), block.size());
            // The empty task queues behind the work that notifyTargets handed over, so waiting for
            // it brings that work into the timed iteration and keeps blocks from piling up.
            engine.getMainQueue()->submitAndWait("bench", [] {});
        }
        // A total for both targets over all iterations, not a figure per block.
        state.counters["payloadBytes"] = static_cast<double>(pcmTarget.bytes + g711Target.bytes);
    }
    // The targets are locals and the input holds pointers to them, so they are unregistered first.
    // The input is then released while the engine it was given still exists, and the data
    // directory is deleted after the engine's cleanup.
    input->unregisterAllNotificationTargets();
    input->release();
    engine.stop();
    engine.performCleanup();
    std::filesystem::remove_all(directory);
    setLogger(nullptr);
}
BENCHMARK(BM_CaptureBlock);

} // namespace
