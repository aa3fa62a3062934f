#pragma once

// What a microphone's capture chain needs of the encoder it feeds: set it up, hand it samples and
// take its payloads. The codecs implement it (IEncoder); the chain never sees a codec class.

#include <cstddef>
#include <cstdint>

class ICaptureEncoder {
public:
    // The capture chain's payload buffer; an encoder refuses framings whose payload exceeds it.
    static constexpr std::size_t kMaxPayloadBytes = 4096;

    virtual ~ICaptureEncoder() = default;

    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void setFramingMs(std::uint16_t ms) = 0;
    virtual std::uint16_t getFramingMs() = 0;
    virtual void setBlockCount(std::uint16_t count) = 0;
    virtual std::uint16_t getBlockCount() = 0;
    virtual std::uint16_t getRtpTsMultiplier() = 0;
    virtual double getSmoothingTxMs() = 0;
    virtual std::uint16_t getRtpPayloadType() const = 0;
    // Appends count internal-format samples; voiceState: 0 none, 2 voice, 3 silence.
    virtual void pushSamples(const short* samples, std::size_t count, int voiceState) = 0;
    // Writes at most one payload of at most capacity bytes; returns its length, 0 when not enough
    // samples are pending. samplesOut: the RTP clock units the payload stands for.
    virtual std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) = 0;
};
