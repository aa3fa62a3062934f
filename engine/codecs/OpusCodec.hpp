#pragma once

// Opus over libopus: the internal rate, one channel, one frame of framingMs per payload. Once the
// frame duration is set the library refuses shorter frames and codes only the set duration of a
// longer one, so the encoder always hands it exactly one framing's worth of samples.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"

struct OpusEncoder;
struct OpusDecoder;

class OpusCodecEncoder : public IEncoder {
public:
    static constexpr std::size_t kMaxPayloadBytes = 2048;
    static constexpr std::uint16_t kDefaultFramingMs = 60;

    explicit OpusCodecEncoder(int bitRate);
    ~OpusCodecEncoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return getInternalRate(); }
    int getCodecChannels() override { return 1; }
    int getBitRate() const { return bitRate_; }
    int getFrameDurationCode() const { return frameDurationCode_; }

protected:
    std::uint16_t adjustFramingMs(std::uint16_t ms) override;
    std::size_t payloadBytesFor(std::uint16_t) override { return kMaxPayloadBytes; }

private:
    static int frameDurationCodeFor(std::uint16_t ms);

    OpusEncoder* state_ = nullptr;
    int bitRate_;
    int frameDurationCode_;
};

class OpusCodecDecoder : public CodecDecoder {
public:
    // The most samples one Opus packet decodes to at the rates used here (120 ms at 48 kHz is 5760).
    static constexpr int kFrameLimit = 40000;

    OpusCodecDecoder();
    ~OpusCodecDecoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    bool supportsConcealment() override { return true; }
    std::int32_t conceal(std::int16_t* pcm, std::size_t capacity) override;
    int getCodecSamplingRate() override { return getInternalRate(); }
    int getCodecChannels() override { return 1; }
    int getLastFrameSize() const { return lastFrameSize_; }

private:
    OpusDecoder* state_ = nullptr;
    int lastFrameSize_ = 0;
};
