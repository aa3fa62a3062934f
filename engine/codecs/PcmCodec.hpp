/*
 * Declares an encoder and a decoder that carry audio uncompressed and report the internal rate and
 * channel count as the codec's own, so a payload's size follows directly from its duration and the
 * internal format.
 */
#pragma once

// Linear PCM: payloads are the internal-format samples themselves, 16-bit little-endian,
// channels interleaved. No library state, no conversion.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"

class PcmEncoder : public IEncoder {
public:
    PcmEncoder();
    ~PcmEncoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return getInternalRate(); }
    int getCodecChannels() override { return getInternalChannels(); }

protected:
    // Two bytes for each 16-bit sample, matching what encode writes: 640 samples make 1280 bytes.
    std::size_t payloadBytesFor(std::uint16_t ms) override { return 2 * internalSamplesFor(ms); }
};

class PcmDecoder : public CodecDecoder {
public:
    PcmDecoder();
    ~PcmDecoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return getInternalRate(); }
    int getCodecChannels() override { return getInternalChannels(); }
};
