/*
 * Wraps the opencore-amrnb encoder and decoder, one frame per call. Each side holds its library
 * state from start() to stop(), and without it encode and decode return 0. The encoder takes
 * samples from pending_ and puts a lead byte before the library's frame; the decoder strips that
 * byte, checks the length and capacity, and leaves the conversion to finishDecode.
 */
#include "engine/codecs/AmrNbCodec.hpp"

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace {
constexpr unsigned char kPayloadLead = 0xF0;
}

AmrNbEncoder::AmrNbEncoder(bool dtx, int mode)
    : IEncoder("AmrNbEncoder"), state_(Encoder_Interface_exit, "encoder"), mode_(mode), dtx_(dtx ? 1 : 0)
{
    if (mode_ < 0 || mode_ > 7) {
        mode_ = 7;
    }
}

AmrNbEncoder::~AmrNbEncoder()
{
    stop();
}

bool AmrNbEncoder::start()
{
    if (!state_.open([this] { return Encoder_Interface_init(dtx_); }, tag_, this)) {
        return false;
    }
    setUpResampler();
    return true;
}

void AmrNbEncoder::stop()
{
    state_.close(tag_, this);
}

std::size_t AmrNbEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    // The library is not told the capacity, so room for the largest frame is required whatever the
    // mode.
    if (state_.get() == nullptr || destination == nullptr || capacity < kMaxPayloadBytes) {
        return 0;
    }
    std::size_t n = 0;
    const short* samples = takeCodecSamples(ShortConversion::dropUnlessExact, &n);
    if (samples == nullptr) {
        return 0;
    }
    destination[0] = kPayloadLead;
    const int frameBytes =
        Encoder_Interface_Encode(state_.get(), static_cast<Mode>(mode_), samples, destination + 1, 0);
    // Removed only after encoding, as samples may point into pending_, but before the result is
    // tested, so a frame that fails is dropped and not retried.
    pending_.removeFront(n);
    if (frameBytes <= 0) {
        return 0;
    }
    if (samplesOut != nullptr) {
        *samplesOut = kFrameSamples;
    }
    return 1 + static_cast<std::size_t>(frameBytes);
}

AmrNbDecoder::AmrNbDecoder() : CodecDecoder("AmrNbDecoder"), state_(Decoder_Interface_exit, "decoder") {}

AmrNbDecoder::~AmrNbDecoder()
{
    stop();
}

int AmrNbDecoder::frameBytesAfterHeader(unsigned char header)
{
    // Speech bits of modes 0 to 7 and the comfort-noise frame, rounded up to bytes; 15 carries no data.
    static constexpr int kBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
    // Bits 3 to 6 of the header hold the frame type: 0x3C gives 7, hence 31 bytes.
    return kBytes[(header >> 3) & 0x0F];
}

bool AmrNbDecoder::start()
{
    if (!state_.open([] { return Decoder_Interface_init(); }, tag_, this)) {
        return false;
    }
    setUpResampler();
    return true;
}

void AmrNbDecoder::stop()
{
    state_.close(tag_, this);
}

std::int32_t AmrNbDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                  std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    if (state_.get() == nullptr || payload == nullptr || pcm == nullptr || length == 0) {
        return 0;
    }
    // The lead byte is optional. It cannot be mistaken for a usable header, since 0xF0 read as one
    // gives type 14, which is refused.
    if (payload[0] == kPayloadLead) {
        ++payload;
        --length;
    }
    // The library reads as many bytes as the header announces without knowing the length: a payload
    // cut short, or a frame type it cannot decode, is refused here.
    if (length == 0) {
        return 0;
    }
    const int frameBytes = frameBytesAfterHeader(payload[0]);
    if (frameBytes < 0 || length < 1 + static_cast<std::size_t>(frameBytes)) {
        return 0;
    }
    // The library writes all 160 samples at once. For 48000 Hz mono output a capacity of 960 just
    // fits, while 959 allows only 159 and is refused.
    if (codecSamplesFitting(capacity) < AmrNbEncoder::kFrameSamples) {
        return 0;
    }
    Decoder_Interface_Decode(state_.get(), payload, pcm, 0);
    return finishDecode(pcm, AmrNbEncoder::kFrameSamples, capacity);
}
