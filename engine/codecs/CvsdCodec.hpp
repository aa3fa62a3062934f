#pragma once

// CVSD encoder and decoder: 8000 Hz mono, one bit per sample, over CvsdState. The state spans the
// object's life; start, stop and reset leave it alone.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/CvsdState.hpp"
#include "engine/codecs/IEncoder.hpp"

class CVSDEncoder : public IEncoder {
public:
    CVSDEncoder();
    ~CVSDEncoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }
    const CvsdState& state() const { return state_; }

protected:
    std::size_t payloadBytesFor(std::uint16_t ms) override { return (codecSamplesFor(ms) + 7) / 8; }

private:
    CvsdState state_;
};

class CVSDDecoder : public CodecDecoder {
public:
    CVSDDecoder();
    ~CVSDDecoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

private:
    CvsdState state_;
};
