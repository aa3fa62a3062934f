/*
 * Declares the G.729 encoder and decoder, each owning one bcg729 channel through a
 * CodecLibraryState member. The decoder borrows the encoder's frame constants, so both directions
 * split payloads the same way.
 */
#pragma once

// G.729A over bcg729: 8000 Hz mono, 10 ms frames of 80 samples and 10 bytes. Voice activity
// detection stays off, so the encoder never sends silence-description frames.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/CodecLibraryState.hpp"
#include "engine/codecs/IEncoder.hpp"

// Forward declarations are enough for the state_ members and keep the bcg729 headers out of every
// file that includes this one.
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

class G729Encoder : public IEncoder {
public:
    static constexpr std::size_t kFrameSamples = 80;
    static constexpr std::size_t kFrameBytes = 10;

    G729Encoder();
    ~G729Encoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

protected:
    std::uint16_t adjustFramingMs(std::uint16_t ms) override;
    // Ten bytes per full 10 ms: 20 ms gives 20 bytes. The division drops any remainder.
    std::size_t payloadBytesFor(std::uint16_t ms) override { return kFrameBytes * (ms / 10); }

private:
    // Holds the channel between start() and stop(); get() gives null while there is none.
    CodecLibraryState<bcg729EncoderChannelContextStruct_struct> state_;
};

class G729Decoder : public CodecDecoder {
public:
    G729Decoder();
    ~G729Decoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

private:
    CodecLibraryState<bcg729DecoderChannelContextStruct_struct> state_;
};
