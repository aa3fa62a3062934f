// Decode cost of one 20 ms payload per codec, at the recorder's internal format (8000 Hz mono) and
// the default one (16000 Hz stereo), including the conversion to the internal format. Payloads
// come from each codec's own encoder over a fixed speech-like signal and are decoded in a cycle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "shared/logging/Logger.hpp"

namespace {

const char* const kCodecs[] = {"ctPcm",         "ctG711ulaw",  "ctG711alaw",   "ctGsm610",
                               "ctG729a",       "ctCvsd",      "ctAmrNb12200", "ctAmrNb4750",
                               "ctSpxNb8000",   "ctSpxNb24600", "ctOpus8000",  "ctOpus24000"};

std::vector<short> speechLike(int rate, int channels, std::size_t frames) {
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

void decodeBench(benchmark::State& state, std::string codec, int rate, int channels) {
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
    const auto input = speechLike(rate, channels, static_cast<std::size_t>(rate) * 2);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<unsigned char> buffer(IEncoder::kMaxPayloadBytes);
    const std::size_t block = static_cast<std::size_t>(rate / 50 * channels);
    for (std::size_t offset = 0; offset + block <= input.size(); offset += block) {
        encoder->pushSamples(input.data() + offset, block, 0);
        std::size_t samplesOut = 0;
        while (const std::size_t n = encoder->encode(buffer.data(), buffer.size(), &samplesOut)) {
            payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
        }
    }
    if (payloads.empty()) {
        state.SkipWithError("no payloads");
        return;
    }
    std::vector<std::int16_t> pcm(40000);
    std::size_t next = 0;
    std::int64_t samples = 0;
    for (auto _ : state) {
        const auto& p = payloads[next];
        next = next + 1 == payloads.size() ? 0 : next + 1;
        const std::int32_t n = decoder->decode(p.data(), p.size(), pcm.data(), pcm.size());
        benchmark::DoNotOptimize(pcm.data());
        samples += n > 0 ? n : 0;
    }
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

}  // namespace
