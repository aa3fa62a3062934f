#pragma once

#include <cstddef>
#include <cstdint>

// What the receive path needs of a codec's decoder: one RTP payload into 16-bit PCM, loss
// concealment, the outcome of the last call and the decoder's lifecycle. Packets reach every codec
// through this one contract; the engine's decoders are audio entities as well.
class IDecoder {
public:
    // lastDecodeStatus values.
    static constexpr std::int32_t kStatusOk = 0;
    static constexpr std::int32_t kStatusCodecFailed = 1;
    // The converter kept the samples for its next output: the payload counts as decoded.
    static constexpr std::int32_t kStatusNoConverterOutput = 2;

    virtual ~IDecoder() = default;

    // Creates the codec state; false when it cannot be created.
    virtual bool start() { return true; }
    virtual void stop() {}

    // Decodes payloadLength bytes into at most maxSamples samples of output and never writes past
    // them. Returns the number of samples written; 0 or a negative value (a codec library's error
    // code) on failure.
    virtual std::int32_t decode(const unsigned char* payload, std::size_t payloadLength, std::int16_t* output,
                                std::size_t maxSamples) = 0;

    virtual bool supportsConcealment() { return false; }
    // Writes at most maxSamples samples standing in for one lost payload; returns their number.
    virtual std::int32_t conceal(std::int16_t* output, std::size_t maxSamples)
    {
        (void)output;
        (void)maxSamples;
        return 0;
    }

    // Outcome of the last decode or conceal (kStatus...).
    std::int32_t getLastDecodeStatus() const { return lastDecodeStatus; }

    // Payload type of the codec table entry the decoder was made for; written by its factory.
    std::uint16_t rtpPayloadType = 0;

protected:
    std::int32_t lastDecodeStatus = kStatusOk;
};
