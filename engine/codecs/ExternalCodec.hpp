// Encoder and decoder of a codec served by an external module: every operation goes to the
// module's instance, samples in the internal format both ways. Each codec holds a reference on its
// module, so the library stays loaded while the codec lives. What the module answers is checked
// before it is believed: a length past the buffer it was given fails the call.
#pragma once

#include <cstdint>

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/ExternalCodecModule.hpp"
#include "engine/codecs/IEncoder.hpp"

class ExternalEncoder : public IEncoder {
public:
    explicit ExternalEncoder(ExternalCodecModule* module);
    ~ExternalEncoder() override;

    // False when the module cannot make (or would not be able to free) an instance.
    bool start() override;
    void stop() override;
    void pushSamples(const short* samples, std::size_t count, int voiceState) override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    void reset() override;
    int getCodecSamplingRate() override;
    int getCodecChannels() override;
    double getSmoothingTxMs() override { return 0.0; }

protected:
    std::size_t payloadBytesFor(std::uint16_t ms) override
    {
        (void)ms;
        return 0; // the module's own business
    }

private:
    RefPtr<ExternalCodecModule> module;
    ExternalCodecModule::Handle handle = 0;
    std::int64_t lastErrorMs = -1;
};

class ExternalDecoder : public CodecDecoder {
public:
    explicit ExternalDecoder(ExternalCodecModule* module);
    ~ExternalDecoder() override;

    bool start() override;
    void stop() override;
    // A module result below 0 or above capacity gives 0 with status 1.
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    void reset() override;
    int getCodecSamplingRate() override;
    int getCodecChannels() override;

private:
    RefPtr<ExternalCodecModule> module;
    ExternalCodecModule::Handle handle = 0;
    std::int64_t lastErrorMs = -1;
};
