#include "engine/codecs/SpeexNbCodec.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <climits>

#include <speex/speex.h>

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int bitRate)
    : IEncoder("SpeexNbEncoder"), bitRate_(bitRate), vbr_(vbr), dtx_(dtx) {}

SpeexNbEncoder::~SpeexNbEncoder() { stop(); }

std::size_t SpeexNbEncoder::payloadBytesFor(std::uint16_t ms) {
    const std::size_t bitsPerFrame = static_cast<std::size_t>(std::max(bitRate_, 0)) / 50;
    const std::size_t bytes = ((ms / 20) * bitsPerFrame + 7) / 8;
    return bytes > kMaxPayloadBytes ? IEncoder::kMaxPayloadBytes + 1 : bytes;
}

bool SpeexNbEncoder::start() {
    if (state_ != nullptr) {
        return true;
    }
    bits_ = std::make_unique<SpeexBits>();
    speex_bits_init(bits_.get());
    state_ = speex_encoder_init(&speex_nb_mode);
    if (state_ == nullptr) {
        speex_bits_destroy(bits_.get());
        bits_.reset();
        getLogger()->e(tag_, "failed to create encoder");
        return false;
    }
    int value = 8000;
    speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &value);
    value = bitRate_;
    speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &value);
    value = vbr_ ? 1 : 0;
    speex_encoder_ctl(state_, SPEEX_SET_VBR, &value);
    value = dtx_ ? 1 : 0;
    speex_encoder_ctl(state_, SPEEX_SET_DTX, &value);
    int rate = 0;
    int bitRate = 0;
    int vbr = 0;
    int dtx = 0;
    int complexity = 0;
    speex_encoder_ctl(state_, SPEEX_GET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(state_, SPEEX_GET_BITRATE, &bitRate);
    speex_encoder_ctl(state_, SPEEX_GET_VBR, &vbr);
    speex_encoder_ctl(state_, SPEEX_GET_DTX, &dtx);
    speex_encoder_ctl(state_, SPEEX_GET_COMPLEXITY, &complexity);
    getLogger()->d(tag_, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", static_cast<void*>(this), rate,
                   bitRate, vbr, dtx, complexity);
    setUpResampler();
    return true;
}

void SpeexNbEncoder::stop() {
    if (state_ != nullptr) {
        speex_encoder_destroy(state_);
        state_ = nullptr;
        speex_bits_destroy(bits_.get());
        bits_.reset();
        getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

std::size_t SpeexNbEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) {
    const std::size_t frames = framingMs_ / 20;
    if (state_ == nullptr || destination == nullptr || capacity == 0 || frames == 0) {
        return 0;
    }
    if (pending_.length() < internalSamplesPerPayload()) {
        return 0;
    }
    speex_bits_reset(bits_.get());
    std::size_t n = 0;
    const short* samples = takeCodecSamples(ShortConversion::keepUnlessExact, &n);
    if (samples == nullptr) {
        return 0;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        // The library takes a non-const pointer but only reads the frame.
        speex_encode_int(state_, const_cast<spx_int16_t*>(samples + i * kFrameSamples), bits_.get());
    }
    const int limit = static_cast<int>(std::min(capacity, kMaxPayloadBytes));
    const int written = speex_bits_write(bits_.get(), reinterpret_cast<char*>(destination), limit);
    pending_.removeFront(n);
    if (written <= 0) {
        return 0;
    }
    if (samplesOut != nullptr) {
        *samplesOut = frames * kFrameSamples;
    }
    return static_cast<std::size_t>(written);
}

SpeexNbDecoder::SpeexNbDecoder() : CodecDecoder("SpeexNbDecoder") {}

SpeexNbDecoder::~SpeexNbDecoder() { stop(); }

bool SpeexNbDecoder::start() {
    if (state_ != nullptr) {
        return true;
    }
    bits_ = std::make_unique<SpeexBits>();
    speex_bits_init(bits_.get());
    state_ = speex_decoder_init(&speex_nb_mode);
    if (state_ == nullptr) {
        speex_bits_destroy(bits_.get());
        bits_.reset();
        getLogger()->e(tag_, "failed to create decoder");
        return false;
    }
    getLogger()->d(tag_, "{%p} created decoder", static_cast<void*>(this));
    int value = 8000;
    speex_decoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &value);
    value = 1;
    speex_decoder_ctl(state_, SPEEX_SET_ENH, &value);
    setUpResampler();
    return true;
}

void SpeexNbDecoder::stop() {
    if (state_ != nullptr) {
        speex_decoder_destroy(state_);
        state_ = nullptr;
        speex_bits_destroy(bits_.get());
        bits_.reset();
        getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

std::int32_t SpeexNbDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                    std::size_t capacity) {
    lastDecodeStatus = kStatusOk;
    if (state_ == nullptr || payload == nullptr || pcm == nullptr || length == 0 || length > INT_MAX) {
        return 0;
    }
    // Beyond the bit buffer the library would print to stderr and grow it for every such payload;
    // no payload of ours comes near it (at most 512 bytes), and what fits decodes past any capacity.
    const std::size_t usable = std::min(length, static_cast<std::size_t>(std::max(bits_->buf_size, 0)));
    speex_bits_read_from(bits_.get(), reinterpret_cast<const char*>(payload), static_cast<int>(usable));
    if (speex_bits_remaining(bits_.get()) <= 0) {
        return 0;
    }
    // A payload may pack many frames (1400 bytes at 2150 bit/s hold over 250): only those whose
    // converted output fits are decoded.
    const std::size_t maxFrames = codecSamplesFitting(capacity) / SpeexNbEncoder::kFrameSamples;
    std::size_t frames = 0;
    while (frames < maxFrames) {
        if (speex_decode_int(state_, bits_.get(), pcm + frames * SpeexNbEncoder::kFrameSamples) != 0) {
            break;
        }
        ++frames;
        if (speex_bits_remaining(bits_.get()) <= 0) {
            break;
        }
    }
    return finishDecode(pcm, frames * SpeexNbEncoder::kFrameSamples, capacity);
}
