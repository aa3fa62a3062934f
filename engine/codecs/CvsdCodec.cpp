/*
 * Turns samples into CVSD bits and back, with a CvsdState on each side doing the coding. Encoding
 * takes samples from pending_ already converted to the codec's format; decoding writes codec
 * samples into the caller's buffer and converts them there through finishDecode. start() only sets
 * up the resampler, and stop() does nothing.
 */
#include "engine/codecs/CvsdCodec.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>

CVSDEncoder::CVSDEncoder() : IEncoder("CVSDEncoder") {}

CVSDEncoder::~CVSDEncoder()
{
    getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
}

bool CVSDEncoder::start()
{
    getLogger()->d(tag_, "{%p} created encoder", static_cast<void*>(this));
    setUpResampler();
    return true;
}

void CVSDEncoder::stop() {}

std::size_t CVSDEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    const std::size_t m = codecSamplesPerPayload();
    const std::size_t bytes = (m + 7) / 8;
    // Tested before any sample is taken, so a refused call changes neither pending_ nor state_.
    if (destination == nullptr || bytes > capacity) {
        return 0;
    }
    std::size_t n = 0;
    const short* samples = takeCodecSamples(ShortConversion::logUnlessExact, &n);
    if (samples == nullptr) {
        return 0;
    }
    // m counts codec samples, while n is the amount to remove from pending_, which may be in
    // another format.
    state_.encode(samples, m, destination);
    pending_.removeFront(n);
    if (samplesOut != nullptr) {
        *samplesOut = m;
    }
    getLogger()->d(tag_, "produced %zu bytes", bytes);
    return bytes;
}

CVSDDecoder::CVSDDecoder() : CodecDecoder("CVSDDecoder") {}

CVSDDecoder::~CVSDDecoder()
{
    getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool CVSDDecoder::start()
{
    getLogger()->d(tag_, "{%p} created decoder", static_cast<void*>(this));
    setUpResampler();
    return true;
}

void CVSDDecoder::stop() {}

std::int32_t CVSDDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                 std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    if (payload == nullptr || pcm == nullptr) {
        return 0;
    }
    // Each byte yields 8 samples: room for 160 codec samples admits 20 bytes. Bytes beyond that
    // are skipped and do not advance state_.
    const std::size_t bytes = std::min(length, codecSamplesFitting(capacity) / 8);
    state_.decode(payload, bytes, pcm);
    return finishDecode(pcm, bytes * 8, capacity);
}
