// What a capture chain calls on the objects that consume a microphone's audio (a transmitting
// group, a file recording). All calls arrive on "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>

class IAudioCapturedNotification {
public:
    virtual ~IAudioCapturedNotification() = default;

    // Whether the target wants this block. voiceState: 0 no voice detector, 2 voice, 3 silence.
    virtual bool onAudioCapturePreEncode(const std::int16_t* samples, std::size_t count, int voiceState) = 0;
    // One payload of the target's encoder; samples is what the payload stands for in RTP clock units.
    virtual void onAudioCaptureEncoded(const std::uint8_t* payload, std::size_t length, std::size_t samples,
                                       int voiceState) = 0;
    // The codec the target wants: codec table key (0 means none), framing, block count, dtx.
    virtual std::uint32_t getCaptureCodecType() = 0;
    virtual int getCaptureFramingMs() = 0;
    virtual int getCaptureBlockCount() = 0;
    virtual bool getCaptureDtx() = 0;
    // The parameters of the encoder that serves the target, told once when it subscribes.
    virtual void onAudioCaptureProvidedInfo(std::uint16_t rtpPayloadType, std::uint16_t rtpTsMultiplier,
                                            std::uint16_t framingMs, std::uint16_t blockCount, double smoothingMs) = 0;
};
