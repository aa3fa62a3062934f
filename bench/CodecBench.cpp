// Decode cost of one 20 ms payload per codec, at the recorder's internal format (8000 Hz mono) and
// the default one (16000 Hz stereo), including the conversion to the internal format. Payloads
// come from each codec's own encoder over a fixed speech-like signal and are decoded in a cycle.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CodecPayloads.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "shared/logging/Logger.hpp"

namespace {

const char* const kCodecs[] = {"ctPcm",       "ctG711ulaw",   "ctG711alaw",   "ctGsm610",
                               "ctG729a",     "ctCvsd",       "ctAmrNb12200", "ctAmrNb4750",
                               "ctSpxNb8000", "ctSpxNb24600", "ctOpus8000",   "ctOpus24000"};

void decodeBench(benchmark::State& state, std::string codec, int rate, int channels)
{
    getLogger()->setLevel(0);
    RtpPayloadManager manager;
    manager.setInternalFormat(rate, channels);
    manager.setCodecTable(RtpPayloadManager::defaultCodecList());
    const int key = manager.keyForCodecName(codec);
    auto encoder = manager.createEncoder(key, false);
    auto decoder = manager.createDecoder(key);
    encoder->setFramingMs(20);
    if (!encoder->start() || !decoder->start()) {
        state.SkipWithError("codec did not start");
        return;
    }
    const auto input = CodecPayloads::speechLike(rate, channels, static_cast<std::size_t>(rate) * 2);
    const auto payloads =
        CodecPayloads::encodePayloads(*encoder, input, static_cast<std::size_t>(rate / 50 * channels));
    if (payloads.empty()) {
        state.SkipWithError("no payloads");
        return;
    }
    const std::int64_t samples = CodecPayloads::decodeInCycle(state, *decoder, payloads, 40000);
    state.counters["samplesPerFrame"] =
        benchmark::Counter(static_cast<double>(samples) / static_cast<double>(state.iterations()));
}

const bool registered = [] {
    for (const char* codec : kCodecs) {
        benchmark::RegisterBenchmark((std::string("Decode20ms/") + codec + "/8000x1").c_str(), decodeBench,
                                     std::string(codec), 8000, 1);
        benchmark::RegisterBenchmark((std::string("Decode20ms/") + codec + "/16000x2").c_str(), decodeBench,
                                     std::string(codec), 16000, 2);
    }
    return true;
}();

} // namespace
