/*
 * Encodes and decodes G.729 by driving a bcg729 channel one 10 ms frame at a time. start() opens
 * the channel and then sets up the resampler; stop() closes it, and the destructors call stop()
 * too. While no channel is open, encode and decode return 0. Channel state carries over from frame
 * to frame, so frames must be processed in order.
 */
#include "engine/codecs/G729Codec.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <cstdint>

// bcg729's headers declare C functions without a C++ guard.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

G729Encoder::G729Encoder() : IEncoder("G729Encoder"), state_(closeBcg729EncoderChannel, "encoder") {}

G729Encoder::~G729Encoder()
{
    stop();
}

// Framing must be a multiple of 20 ms, although a codec frame lasts 10 ms: 10 and 30 both become
// 20, while 40 stays.
std::uint16_t G729Encoder::adjustFramingMs(std::uint16_t ms)
{
    if (ms % 20 != 0) {
        getLogger()->w(tag_, "{%p} framingMs is not a multiple of 20 - defaulting to 20", static_cast<void*>(this));
        return 20;
    }
    return ms;
}

bool G729Encoder::start()
{
    // The argument 0 switches voice activity detection off.
    if (!state_.open([] { return initBcg729EncoderChannel(0); }, tag_, this)) {
        return false;
    }
    setUpResampler();
    return true;
}

void G729Encoder::stop()
{
    state_.close(tag_, this);
}

std::size_t G729Encoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    // At 20 ms this gives 2 frames, which need 20 bytes of room and 160 samples.
    const std::size_t frames = framingMs_ / 10;
    if (state_.get() == nullptr || destination == nullptr || frames * kFrameBytes > capacity) {
        return 0;
    }
    std::size_t n = 0;
    const short* samples = takeCodecSamples(ShortConversion::dropUnlessExact, &n);
    if (samples == nullptr) {
        return 0;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint8_t frameLength = 0;
        // The library reports each frame's size, and the next frame is written directly after it,
        // so the payload has no gaps and the return value is the sum of the sizes.
        bcg729Encoder(state_.get(), samples + i * kFrameSamples, destination + length, &frameLength);
        length += frameLength;
    }
    pending_.removeFront(n);
    if (samplesOut != nullptr) {
        *samplesOut = frames * kFrameSamples;
    }
    return length;
}

G729Decoder::G729Decoder() : CodecDecoder("G729Decoder"), state_(closeBcg729DecoderChannel, "decoder") {}

G729Decoder::~G729Decoder()
{
    stop();
}

bool G729Decoder::start()
{
    if (!state_.open([] { return initBcg729DecoderChannel(); }, tag_, this)) {
        return false;
    }
    setUpResampler();
    return true;
}

void G729Decoder::stop()
{
    state_.close(tag_, this);
}

std::int32_t G729Decoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                 std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    // A payload shorter than one frame gives no samples, yet the status remains kStatusOk.
    if (state_.get() == nullptr || payload == nullptr || pcm == nullptr || length < G729Encoder::kFrameBytes) {
        return 0;
    }
    // Only whole frames count, limited by input and output: 25 bytes hold 2 frames, and the last 5
    // bytes are ignored.
    const std::size_t frames =
        std::min(length / G729Encoder::kFrameBytes, codecSamplesFitting(capacity) / G729Encoder::kFrameSamples);
    for (std::size_t i = 0; i < frames; ++i) {
        // The three zeros say that the frame was not lost, is not a silence description and is not
        // an RFC 3389 payload.
        bcg729Decoder(state_.get(), payload + i * G729Encoder::kFrameBytes, G729Encoder::kFrameBytes, 0, 0, 0,
                      pcm + i * G729Encoder::kFrameSamples);
    }
    return finishDecode(pcm, frames * G729Encoder::kFrameSamples, capacity);
}
