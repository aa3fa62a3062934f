#pragma once

// Speex narrowband over libspeex: 8000 Hz mono, 160-sample frames, framingMs / 20 frames packed
// into one bit stream per payload.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"

#include <memory>

struct SpeexBits;

class SpeexNbEncoder : public IEncoder {
public:
    static constexpr std::size_t kFrameSamples = 160;
    // The library's bit stream is written with this limit.
    static constexpr std::size_t kMaxPayloadBytes = 512;

    SpeexNbEncoder(bool dtx, bool vbr, int bitRate);
    ~SpeexNbEncoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }
    int getBitRate() const { return bitRate_; }

protected:
    std::uint16_t adjustFramingMs(std::uint16_t ms) override { return ms % 20 == 0 ? ms : 20; }
    // The nominal bits of framingMs / 20 frames; beyond the library's limit nothing fits.
    std::size_t payloadBytesFor(std::uint16_t ms) override;

private:
    void* state_ = nullptr;
    std::unique_ptr<SpeexBits> bits_;
    int bitRate_;
    bool vbr_;
    bool dtx_;
};

class SpeexNbDecoder : public CodecDecoder {
public:
    SpeexNbDecoder();
    ~SpeexNbDecoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

private:
    void* state_ = nullptr;
    std::unique_ptr<SpeexBits> bits_;
};
