// Encode cost per 22.5 ms frame of the MELPe core at 2400, 1200 and 600 bit/s with placeholder
// tables, with the noise pre-processor (as the codec wrapper runs it) and without, beside G.729A
// encoding the same signal (two 10 ms frames and a quarter per 22.5 ms). The counter "frames" is the
// number of 22.5 ms frames per iteration; divide the time by it for the cost of one frame.
//
// Decode cost likewise: the channel frames the encoder makes of the same signal, decoded in a cycle
// (parameter decoding, synthesis and post-filter), beside G.729A decoding its own payloads of it;
// "perFrame" is the time per 22.5 ms of decoded audio. G.729A runs as the engine runs it: codecs
// from the payload manager at the recorder's internal format, 8000 Hz mono.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/support/CodecPayloads.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "melpe/Melpe.hpp"
#include "shared/logging/Logger.hpp"

namespace {

const std::vector<short>& signal()
{
    static const std::vector<short> s = CodecPayloads::speechLike(8000, 1, 8000 * 4);
    return s;
}

// One encoder and one decoder state on placeholder tables, and the signal cut into calls of the
// rate, one call after the other and round again.
class MelpeCodec {
public:
    explicit MelpeCodec(int rate)
        : rate_(rate), samples_(static_cast<std::size_t>(melpeSamplesPerFrame(rate))), work_(samples_)
    {
        melpeTablesInstallPlaceholderForTesting(1);
        std::int32_t size = 0;
        melpeEncoderStateSize(&size);
        encoderBlock_.resize(static_cast<std::size_t>(size));
        melpeEncoderInit(encoder());
        melpeDecoderStateSize(&size);
        decoderBlock_.resize(static_cast<std::size_t>(size));
        melpeDecoderInit(decoder());
    }

    // False, with the benchmark skipped, when the core cannot run.
    static bool available(benchmark::State& state)
    {
        melpeTablesInstallPlaceholderForTesting(1);
        const char* reason = nullptr;
        if (melpeAvailability(&reason))
            return true;
        state.SkipWithError(reason != nullptr ? reason : "MELPe unavailable");
        return false;
    }

    MelpeEncoderState* encoder() { return reinterpret_cast<MelpeEncoderState*>(encoderBlock_.data()); }
    MelpeDecoderState* decoder() { return reinterpret_cast<MelpeDecoderState*>(decoderBlock_.data()); }
    std::size_t samples() const { return samples_; }
    std::int16_t* work() { return work_.data(); }

    // Codes the next call of the signal into out; the pre-processor rewrites its copy in place.
    void encodeNext(bool npp, std::uint8_t* out)
    {
        const std::vector<short>& in = signal();
        if (at_ + samples_ > in.size())
            at_ = 0;
        for (std::size_t i = 0; i < samples_; ++i)
            work_[i] = in[at_ + i];
        at_ += samples_;
        melpeEncodeFrame(encoder(), work_.data(), npp ? 0 : 1, static_cast<std::int16_t>(rate_), out);
    }

    // The channel frames of the whole signal, as the wrapper codes them.
    std::vector<std::uint8_t> encodeSignal()
    {
        const std::size_t bytes = static_cast<std::size_t>(melpeFrameBytes(rate_));
        std::vector<std::uint8_t> stream;
        at_ = 0;
        for (std::size_t call = 0; call < signal().size() / samples_; ++call) {
            std::uint8_t out[16];
            encodeNext(true, out);
            stream.insert(stream.end(), out, out + bytes);
        }
        return stream;
    }

private:
    int rate_;
    std::size_t samples_;
    std::vector<std::int16_t> work_;
    std::size_t at_ = 0;
    std::vector<unsigned char> encoderBlock_;
    std::vector<unsigned char> decoderBlock_;
};

// G.729A from the payload manager at 8000 Hz mono, with 10 ms payloads.
struct G729Codecs {
    G729Codecs()
    {
        getLogger()->setLevel(0);
        manager.setInternalFormat(8000, 1);
        manager.setCodecTable(RtpPayloadManager::defaultCodecList());
        const int key = manager.keyForCodecName("ctG729a");
        encoder = manager.createEncoder(key, false);
        decoder = manager.createDecoder(key);
    }
    // False, with the benchmark skipped, when either codec did not start.
    bool start(benchmark::State& state)
    {
        if (encoder != nullptr && decoder != nullptr) {
            encoder->setFramingMs(10);
            if (encoder->start() && decoder->start())
                return true;
        }
        state.SkipWithError("G.729 did not start");
        return false;
    }
    RtpPayloadManager manager;
    std::unique_ptr<IEncoder> encoder;
    std::unique_ptr<CodecDecoder> decoder;
};

void melpeEncode(benchmark::State& state, int rate, bool npp)
{
    if (!MelpeCodec::available(state))
        return;
    MelpeCodec codec(rate);
    std::uint8_t out[16];
    for (auto _ : state) {
        codec.encodeNext(npp, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames"] = static_cast<double>(codec.samples() / 180);
}

void g729Encode(benchmark::State& state)
{
    G729Codecs g729;
    if (!g729.start(state))
        return;
    const std::vector<short>& in = signal();
    // 22.5 ms per iteration: 180 samples in, every whole 10 ms frame out.
    std::vector<unsigned char> buffer(IEncoder::kMaxPayloadBytes);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + 180 > in.size())
            at = 0;
        g729.encoder->pushSamples(in.data() + at, 180, 0);
        at += 180;
        std::size_t samplesOut = 0;
        while (g729.encoder->encode(buffer.data(), buffer.size(), &samplesOut) != 0)
            benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["frames"] = 1;
}

void melpeDecode(benchmark::State& state, int rate)
{
    if (!MelpeCodec::available(state))
        return;
    MelpeCodec codec(rate);
    const std::vector<std::uint8_t> stream = codec.encodeSignal();
    const std::size_t bytes = static_cast<std::size_t>(melpeFrameBytes(rate));
    const std::size_t calls = stream.size() / bytes;
    std::size_t next = 0;
    for (auto _ : state) {
        melpeDecodeFrame(codec.decoder(), codec.work(), 0, static_cast<std::int16_t>(codec.samples()),
                         static_cast<std::int16_t>(rate), stream.data() + next * bytes);
        benchmark::DoNotOptimize(codec.work());
        next = next + 1 == calls ? 0 : next + 1;
    }
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(codec.samples() / 180);
    state.counters["perFrame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void g729Decode(benchmark::State& state)
{
    G729Codecs g729;
    if (!g729.start(state))
        return;
    const auto payloads = CodecPayloads::encodePayloads(*g729.encoder, signal(), 80);
    if (payloads.empty()) {
        state.SkipWithError("no payloads");
        return;
    }
    const std::int64_t decoded = CodecPayloads::decodeInCycle(state, *g729.decoder, payloads, 4000);
    state.counters["perFrame"] = benchmark::Counter(static_cast<double>(decoded) / 180.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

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
