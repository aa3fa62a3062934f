/*
 * Encodes and decodes GSM full rate through libgsm, one 20 ms frame after another. Both classes
 * create a gsm state in start(), before the resampler is set up, and release it in stop(), which
 * the destructors call as well. The state carries prediction history between frames, so one object
 * serves one stream in one direction.
 */
#include "engine/codecs/GsmCodec.hpp"

#include <algorithm>

extern "C" {
#include <gsm.h>
}

GsmEncoder::GsmEncoder() : IEncoder("GsmEncoder"), state_(gsm_destroy, "encoder") {}

GsmEncoder::~GsmEncoder()
{
    stop();
}

bool GsmEncoder::start()
{
    if (!state_.open([] { return gsm_create(); }, tag_, this)) {
        return false;
    }
    setUpResampler();
    return true;
}

void GsmEncoder::stop()
{
    state_.close(tag_, this);
}

std::size_t GsmEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    // At 40 ms this gives 2 frames, which need 66 bytes of room and 320 samples.
    const std::size_t frames = framingMs_ / 20;
    if (state_.get() == nullptr || destination == nullptr || frames * kFrameBytes > capacity) {
        return 0;
    }
    std::size_t n = 0;
    // Unlike the G.711 and G.729 encoders, this one passes keepWhenAtLeast as the conversion mode.
    const short* samples = takeCodecSamples(ShortConversion::keepWhenAtLeast, &n);
    if (samples == nullptr) {
        return 0;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        // libgsm takes a non-const pointer but only reads the samples.
        gsm_encode(state_.get(), const_cast<gsm_signal*>(samples + i * kFrameSamples), destination + i * kFrameBytes);
    }
    // The queue is shortened only after all frames are encoded, by the amount takeCodecSamples
    // reported.
    pending_.removeFront(n);
    if (samplesOut != nullptr) {
        *samplesOut = frames * kFrameSamples;
    }
    return frames * kFrameBytes;
}

GsmDecoder::GsmDecoder() : CodecDecoder("GsmDecoder"), state_(gsm_destroy, "decoder") {}

GsmDecoder::~GsmDecoder()
{
    stop();
}

bool GsmDecoder::start()
{
    if (!state_.open([] { return gsm_create(); }, tag_, this)) {
        return false;
    }
    setUpResampler();
    return true;
}

void GsmDecoder::stop()
{
    state_.close(tag_, this);
}

std::int32_t GsmDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    // A missing state is reported as a codec failure, whereas null buffers below return 0 with the
    // status still kStatusOk.
    if (state_.get() == nullptr) {
        lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    if (payload == nullptr || pcm == nullptr) {
        return 0;
    }
    // Whole frames only: 70 bytes hold 2 frames of 33, and the remaining 4 bytes are ignored.
    const std::size_t frames =
        std::min(length / GsmEncoder::kFrameBytes, codecSamplesFitting(capacity) / GsmEncoder::kFrameSamples);
    std::size_t decoded = 0;
    for (; decoded < frames; ++decoded) {
        // libgsm refuses a frame without its 0xD signature nibble; it only reads the bytes.
        if (gsm_decode(state_.get(), const_cast<gsm_byte*>(payload + decoded * GsmEncoder::kFrameBytes),
                       pcm + decoded * GsmEncoder::kFrameSamples)
            < 0) {
            // Decoding stops at the first refused frame. Frames before it are kept: if the third
            // of three fails, 320 samples still go to finishDecode, together with the failed
            // status.
            lastDecodeStatus = kStatusCodecFailed;
            break;
        }
    }
    return finishDecode(pcm, decoded * GsmEncoder::kFrameSamples, capacity);
}
