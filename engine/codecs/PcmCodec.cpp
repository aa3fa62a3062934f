/*
 * Packs queued 16-bit samples into little-endian bytes and turns such bytes back into samples,
 * without compression. The encoder draws on pending_ one whole payload at a time, while the
 * decoder handles each payload on its own. With nothing to set up, start and stop do no work.
 */
#include "engine/codecs/PcmCodec.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"

#include <algorithm>
#include <cstdint>

PcmEncoder::PcmEncoder() : IEncoder("PcmEncoder")
{
    getLogger()->d(tag_, "{%p} created pcm encoder", static_cast<void*>(this));
}

PcmEncoder::~PcmEncoder()
{
    getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
}

bool PcmEncoder::start()
{
    return true;
}

void PcmEncoder::stop() {}

std::size_t PcmEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    const std::size_t n = internalSamplesPerPayload();
    // Less than a full payload stays queued for a later call. A payload of 320 samples needs 640
    // bytes of room.
    if (n == 0 || pending_.length() < n || destination == nullptr || 2 * n > capacity) {
        return 0;
    }
    const short* samples = pending_.data();
    for (std::size_t i = 0; i < n; ++i) {
        Utils::writeLittleEndian16(destination + 2 * i, static_cast<std::uint16_t>(samples[i]));
    }
    // Only after the copy, because samples points into this queue.
    pending_.removeFront(n);
    if (samplesOut != nullptr) {
        *samplesOut = n;
    }
    return 2 * n;
}

PcmDecoder::PcmDecoder() : CodecDecoder("PcmDecoder")
{
    getLogger()->d(tag_, "{%p} created pcm decoder", static_cast<void*>(this));
}

PcmDecoder::~PcmDecoder()
{
    getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool PcmDecoder::start()
{
    return true;
}

void PcmDecoder::stop() {}

std::int32_t PcmDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    if (payload == nullptr || pcm == nullptr) {
        return 0;
    }
    // An odd last byte is dropped, as are samples beyond capacity: 7 bytes with ample room give 3
    // samples. The INT32_MAX bound keeps the returned count in range.
    const std::size_t count = std::min({length / 2, capacity, static_cast<std::size_t>(INT32_MAX)});
    for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = static_cast<std::int16_t>(Utils::readLittleEndian16(payload + 2 * i));
    }
    return static_cast<std::int32_t>(count);
}
