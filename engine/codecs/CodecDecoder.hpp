#pragma once

// Base of the engine's decoders: an audio entity seen through the receive path's decoder contract.
// A decoder turns one payload into samples of its codec's own format straight into the caller's
// buffer and converts them there to the internal format. It decodes only the whole codec frames
// whose converted output fits the caller's capacity, so nothing is ever written past it whatever a
// payload claims. Driven by one thread at a time ("engineMainQ"); no lock.

#include "engine/audio/AudioEntity.hpp"
#include "shared/packets/IDecoder.hpp"

#include <cstddef>
#include <cstdint>

class CodecDecoder : public AudioEntity, public IDecoder {
public:
    explicit CodecDecoder(const char* logTag);
    ~CodecDecoder() override;

    bool start() override = 0;
    void stop() override = 0;

    virtual int getCodecSamplingRate() = 0;
    virtual int getCodecChannels() = 0;

    const char* logTag() const { return tag_; }

    // Codec-format samples whose conversion to the internal format fits capacity samples.
    std::size_t codecSamplesFitting(std::size_t capacity);

protected:
    // The resampler from the codec format to the internal format, when they differ.
    void setUpResampler();
    // Converts the count codec samples at the start of pcm in place. Returns the internal-format
    // count; 0 with status 2 when the converter kept them for its next output.
    std::int32_t finishDecode(std::int16_t* pcm, std::size_t count, std::size_t capacity);

    const char* tag_;
};
