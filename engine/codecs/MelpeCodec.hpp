// MELPe encoder and decoder at 600, 1200 or 2400 bit/s over the MELPe vocoder core, reached through
// one small interface so that the codec can be built (and tested) before and apart from the core.
// Codec format 8000 Hz mono; payloads are whole frames back to back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"
#include "engine/dsp/Resampler.hpp"

// The vocoder core's services.
class IMelpeCore {
public:
    virtual ~IMelpeCore() = default;
    virtual int encoderStateSize() = 0;
    virtual int decoderStateSize() = 0;
    virtual void encoderInit(void* state) = 0;
    virtual void decoderInit(void* state) = 0;
    // Encodes samplesPerFrame(rate) samples (noise pre-processing in place unless skip) into
    // frameBytes(rate) bytes.
    virtual void encodeFrame(void* state, std::int16_t* samples, int skip, int rate, unsigned char* frame) = 0;
    // Decodes one frame into samplesPerFrame samples at 8000 Hz.
    virtual void decodeFrame(void* state, std::int16_t* pcm, int flag, int samplesPerFrame, int rate,
                             const unsigned char* frame) = 0;
    // Whether the core can code at all; otherwise *reason says why and *configured whether the
    // operator named the tables it needs (a core with nothing to configure is always available).
    virtual bool available(const char** reason, bool* configured)
    {
        (void)reason;
        (void)configured;
        return true;
    }
    // 0 (0.0) for a rate the core does not have.
    virtual int frameBytes(int rate) = 0;
    virtual double frameDurationMs(int rate) = 0;
    virtual int samplesPerFrame(int rate) = 0;
};

// The vocoder core of this build (melpe/), shared by every MELPe codec.
IMelpeCore& builtInMelpeCore();
// Whether the core can run; when it cannot, says why once per process (information when the operator
// configured no tables, an error when they were refused), later only at debug level unless quiet.
bool melpeCoreReady(IMelpeCore& core, const char* tag, bool quietAfterFirst);

class MelpeEncoder : public IEncoder {
public:
    // The core is not owned and outlives the encoder.
    MelpeEncoder(int rate, IMelpeCore& core);
    ~MelpeEncoder() override;

    bool start() override;
    void stop() override;
    // samplesOut is the payload's duration at the 8000 Hz codec clock (blocks x samples per frame),
    // which is what the RTP timestamp counts with the multiplier 8.
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }
    double getSmoothingTxMs() override;

protected:
    std::uint16_t adjustFramingMs(std::uint16_t ms) override;
    std::size_t payloadBytesFor(std::uint16_t ms) override;

private:
    int rate;
    IMelpeCore& core;
    std::vector<unsigned char> state;
    std::unique_ptr<AudioUtils::Resampler> converter;
    std::vector<std::int16_t> converted;
};

class MelpeDecoder : public CodecDecoder {
public:
    MelpeDecoder(int rate, IMelpeCore& core);
    ~MelpeDecoder() override;

    bool start() override;
    void stop() override;
    // Decodes only the whole frames whose output fits capacity; the rest of the payload is ignored.
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }

private:
    int rate;
    IMelpeCore& core;
    std::vector<unsigned char> state;
};
