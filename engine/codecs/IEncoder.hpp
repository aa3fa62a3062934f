#pragma once

// A codec's encoder: collects captured samples in the engine's internal format and cuts them into
// RTP payloads of framingMs milliseconds each, converting to the codec's own format on the way.
// Driven by one thread at a time (the capture delivery on "engineMainQ"); no lock.

#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/ICaptureEncoder.hpp"
#include "shared/memory/SmartBuffer.hpp"

#include <cstddef>
#include <cstdint>

class IEncoder : public AudioEntity, public ICaptureEncoder {
public:
    // setFramingMs refuses framings whose payload exceeds ICaptureEncoder::kMaxPayloadBytes.
    static constexpr std::size_t kReservedPendingSamples = 4000;
    static constexpr std::uint16_t kDefaultFramingMs = 20;

    explicit IEncoder(const char* logTag);
    ~IEncoder() override;

    // Both bases declare them; the codec's own start and stop serve both.
    bool start() override = 0;
    void stop() override = 0;

    // Appends count internal-format samples. A null samples pointer with a count only reserves room;
    // null with 0 frees the pending storage. Pending audio is held to one second beyond a payload:
    // older samples are dropped (and counted) so a framing that never cuts payloads cannot grow it
    // without bound. voiceState: 0 none, 2 voice, 3 silence (only module encoders use it).
    void pushSamples(const short* samples, std::size_t count, int voiceState) override;
    // Writes at most one payload of at most capacity bytes; returns its length, 0 when not enough
    // samples are pending (or the payload would not fit). samplesOut: the RTP clock units the
    // payload stands for, written only when the result is above 0.
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override = 0;
    // Applies the family's rule, then refuses (20 ms, with a warning) a framing whose payload would
    // not fit kMaxPayloadBytes; also sets the buffer duration.
    void setFramingMs(std::uint16_t ms) override;
    std::uint16_t getFramingMs() override;
    void setBlockCount(std::uint16_t count) override;
    std::uint16_t getBlockCount() override;
    virtual void setRtpTsMultiplier(std::uint16_t multiplier);
    std::uint16_t getRtpTsMultiplier() override;
    virtual void dropSamples(std::size_t count);
    virtual int getCodecSamplingRate() = 0;
    virtual int getCodecChannels() = 0;
    double getSmoothingTxMs() override;

    // Empties the pending samples unless they are locked.
    void reset() override;

    const char* logTag() const { return tag_; }
    std::size_t pendingSamples() const { return pending_.length(); }
    // Samples dropped because too much audio was pending.
    std::uint64_t overflowedSamples() const { return overflowedSamples_; }

    // Internal-format samples per payload: (r / 100) x c x (f / 10).
    std::size_t internalSamplesPerPayload();
    // Codec-format samples per payload: (f / 10) x (R / 100) x C.
    std::size_t codecSamplesPerPayload();
    // The same two counts for any framing.
    std::size_t internalSamplesFor(std::uint16_t ms);
    std::size_t codecSamplesFor(std::uint16_t ms);

    std::uint16_t getRtpPayloadType() const override { return rtpPayloadType; }
    std::uint16_t rtpPayloadType = 0;

protected:
    // How a family treats a conversion that did not give exactly M samples.
    enum class ShortConversion {
        keepWhenAtLeast, // at least M accepted (the first M used); fewer: keep pending
        keepUnlessExact, // exactly M accepted; otherwise keep pending
        logUnlessExact, // exactly M accepted; otherwise log and keep pending
        dropUnlessExact, // exactly M accepted; otherwise log and drop the N pending samples
    };

    // The family's framing rule; returns the framing to store.
    virtual std::uint16_t adjustFramingMs(std::uint16_t ms) { return ms; }
    // Largest payload in bytes the family writes for this framing.
    virtual std::size_t payloadBytesFor(std::uint16_t ms) = 0;

    // Where every encode starts: waits for N pending internal samples, then converts them to the
    // codec's format when the two differ. Returns the M codec samples to encode (converted or
    // pending), or null when fewer than N samples are pending or the conversion was refused (then
    // already handled as the rule says). n receives N.
    const short* takeCodecSamples(ShortConversion rule, std::size_t* n);
    // Debug "created" message, then the resampler from the internal to the codec format when they
    // differ and none exists.
    void setUpResampler();

    const char* tag_;
    std::uint16_t framingMs_ = kDefaultFramingMs;
    std::uint16_t blockCount_ = 0;
    std::uint16_t rtpTsMultiplier_ = 8;
    SmartBuffer<short> pending_;
    std::uint64_t overflowedSamples_ = 0;
};
