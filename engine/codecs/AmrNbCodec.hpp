#pragma once

// AMR-NB over opencore-amr: 8000 Hz mono, one 20 ms frame per payload, sent as the byte 0xF0
// followed by the library's storage-format frame (a header byte, then the frame's bits).

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/CodecLibraryState.hpp"
#include "engine/codecs/IEncoder.hpp"

class AmrNbEncoder : public IEncoder {
public:
    static constexpr std::size_t kFrameSamples = 160;
    // 0xF0, the frame header and the largest frame (12.2 kbit/s, 31 bytes).
    static constexpr std::size_t kMaxPayloadBytes = 1 + 1 + 31;

    AmrNbEncoder(bool dtx, int mode);
    ~AmrNbEncoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }
    int getMode() const { return mode_; }

protected:
    std::uint16_t adjustFramingMs(std::uint16_t) override { return 20; }
    std::size_t payloadBytesFor(std::uint16_t) override { return kMaxPayloadBytes; }

private:
    CodecLibraryState<void> state_;
    int mode_;
    int dtx_;
};

class AmrNbDecoder : public CodecDecoder {
public:
    AmrNbDecoder();
    ~AmrNbDecoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

    // Bytes after the storage-format header byte that a frame of this header announces; -1 for
    // frame types the library does not decode.
    static int frameBytesAfterHeader(unsigned char header);

private:
    CodecLibraryState<void> state_;
};
