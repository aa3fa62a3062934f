/*
 * Declares the GSM encoder and decoder, each with a libgsm state of its own. The decoder uses the
 * encoder's frame constants to split payloads.
 */
#pragma once

// GSM 06.10 full rate over libgsm: 8000 Hz mono, 160 samples to a 33-byte frame.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/CodecLibraryState.hpp"
#include "engine/codecs/IEncoder.hpp"

// Declared here so that including files do not need gsm.h.
struct gsm_state;

class GsmEncoder : public IEncoder {
public:
    static constexpr std::size_t kFrameSamples = 160;
    static constexpr std::size_t kFrameBytes = 33;

    GsmEncoder();
    ~GsmEncoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

protected:
    // A frame covers 20 ms, so other framings fall back to one frame: 30 becomes 20, while 40 is
    // kept.
    std::uint16_t adjustFramingMs(std::uint16_t ms) override { return ms % 20 == 0 ? ms : 20; }
    // 40 ms gives 2 frames, or 66 bytes.
    std::size_t payloadBytesFor(std::uint16_t ms) override { return kFrameBytes * (ms / 20); }

private:
    // Filled by start() and emptied by stop().
    CodecLibraryState<gsm_state> state_;
};

class GsmDecoder : public CodecDecoder {
public:
    GsmDecoder();
    ~GsmDecoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

private:
    CodecLibraryState<gsm_state> state_;
};
