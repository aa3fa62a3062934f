#include "engine/codecs/CodecDecoder.hpp"

#include <algorithm>
#include <cstdint>

CodecDecoder::CodecDecoder(const char* logTag) : tag_(logTag)
{
    setInternalFormat(getSamplingRate(), getChannels());
}

CodecDecoder::~CodecDecoder() = default;

std::size_t CodecDecoder::codecSamplesFitting(std::size_t capacity)
{
    const std::int64_t codecRate = getCodecSamplingRate();
    const std::int64_t codecChannels = getCodecChannels();
    const std::int64_t rate = getInternalRate();
    const std::int64_t channels = getInternalChannels();
    if (codecRate <= 0 || codecChannels <= 0 || rate <= 0 || channels <= 0) {
        return 0;
    }
    // Converted count = codec count x (rate x channels) / (codec rate x codec channels). The codec
    // samples are decoded into the same buffer first, so they must fit as they are too.
    // Results are 32-bit counts; no caller's area is larger.
    capacity = std::min<std::size_t>(capacity, INT32_MAX);
    const std::int64_t num = codecRate * codecChannels;
    const std::int64_t den = rate * channels;
    const std::size_t converted = static_cast<std::size_t>(static_cast<std::int64_t>(capacity) * num / den);
    return converted < capacity ? converted : capacity;
}

void CodecDecoder::setUpResampler()
{
    const int codecRate = getCodecSamplingRate();
    const int codecChannels = getCodecChannels();
    if (codecRate != getInternalRate() || codecChannels != getInternalChannels()) {
        setResampler(codecRate, codecChannels, getInternalRate(), getInternalChannels());
    }
}

std::int32_t CodecDecoder::finishDecode(std::int16_t* pcm, std::size_t count, std::size_t capacity)
{
    if (count == 0) {
        return 0;
    }
    AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr) {
        return static_cast<std::int32_t>(count);
    }
    const std::size_t converted = converter->process(pcm, count, pcm, capacity);
    if (converted == 0) {
        lastDecodeStatus = kStatusNoConverterOutput;
        return 0;
    }
    return static_cast<std::int32_t>(converted);
}
