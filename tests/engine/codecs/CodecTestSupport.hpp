// Helpers shared by the codec tests: codecs built the way the engine builds them, a speech-like
// test signal and energy measurements.
#pragma once

#include "engine/codecs/RtpPayloadManager.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CodecTestSupport {

struct Format {
    int rate;
    int channels;
};

inline const Format kRecorderFormat{8000, 1};
inline const Format kDefaultFormat{16000, 2};

// A manager holding the default codec table in the given internal format.
inline std::unique_ptr<RtpPayloadManager> makeManager(Format format)
{
    auto manager = std::make_unique<RtpPayloadManager>();
    manager->setInternalFormat(format.rate, format.channels);
    manager->setCodecTable(RtpPayloadManager::defaultCodecList());
    return manager;
}

inline std::unique_ptr<IEncoder> makeEncoder(const std::string& name, Format format, bool dtx = false)
{
    auto manager = makeManager(format);
    return manager->createEncoder(manager->keyForCodecName(name), dtx);
}

inline std::unique_ptr<CodecDecoder> makeDecoder(const std::string& name, Format format)
{
    auto manager = makeManager(format);
    return manager->createDecoder(manager->keyForCodecName(name));
}

// frames of a voiced, speech-like signal (a 150 Hz fundamental with decaying harmonics and a slow
// syllable envelope), the same value on every channel.
inline std::vector<short> speechLike(Format format, std::size_t frames)
{
    std::vector<short> samples(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / format.rate;
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t);
        double value = 0;
        for (int h = 1; h <= 8; ++h) {
            value += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        }
        const auto s = static_cast<short>(5000.0 * envelope * value);
        for (int c = 0; c < format.channels; ++c) {
            samples[i * static_cast<std::size_t>(format.channels) + static_cast<std::size_t>(c)] = s;
        }
    }
    return samples;
}

inline std::vector<short> tone(Format format, std::size_t frames, double hz = 440.0, double amplitude = 8000.0)
{
    std::vector<short> samples(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const auto s = static_cast<short>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / format.rate));
        for (int c = 0; c < format.channels; ++c) {
            samples[i * static_cast<std::size_t>(format.channels) + static_cast<std::size_t>(c)] = s;
        }
    }
    return samples;
}

inline double meanSquare(const short* samples, std::size_t count)
{
    if (count == 0) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return sum / static_cast<double>(count);
}

struct Payload {
    std::vector<unsigned char> bytes;
    std::size_t samplesOut;
};

// Pushes the samples in blocks of blockSamples and collects every payload the encoder cuts.
inline std::vector<Payload> encodeAll(IEncoder& encoder, const std::vector<short>& samples, std::size_t blockSamples)
{
    std::vector<Payload> payloads;
    std::vector<unsigned char> buffer(IEncoder::kMaxPayloadBytes);
    for (std::size_t offset = 0; offset < samples.size(); offset += blockSamples) {
        const std::size_t count = std::min(blockSamples, samples.size() - offset);
        encoder.pushSamples(samples.data() + offset, count, 0);
        for (;;) {
            std::size_t samplesOut = 0;
            const std::size_t length = encoder.encode(buffer.data(), buffer.size(), &samplesOut);
            if (length == 0) {
                break;
            }
            payloads.push_back({std::vector<unsigned char>(buffer.begin(), buffer.begin() + length), samplesOut});
        }
    }
    return payloads;
}

// Decodes every payload in order and appends what comes out.
inline std::vector<short> decodeAll(IDecoder& decoder, const std::vector<Payload>& payloads,
                                    std::size_t capacity = 40000)
{
    std::vector<short> out;
    std::vector<short> pcm(capacity);
    for (const Payload& p : payloads) {
        const std::int32_t n = decoder.decode(p.bytes.data(), p.bytes.size(), pcm.data(), pcm.size());
        if (n > 0) {
            out.insert(out.end(), pcm.begin(), pcm.begin() + n);
        }
    }
    return out;
}

} // namespace CodecTestSupport
