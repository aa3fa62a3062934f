#include "engine/codecs/SpeexNbCodec.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <climits>

#include <speex/speex.h>

namespace {

// Whether the library decodes the next frame without writing to stderr. The library reports a
// corrupt stream with a "notification:" line on stderr that nothing can turn off, and a sender can
// make every payload do so. The walk below is the library's own frame header walk (wideband layers
// skipped, in-band requests passed over), step for step and on a copy of the cursor, and stops
// where the library would complain; a frame that passes is decoded by the library without a word.
bool nextFrameDecodesQuietly(const SpeexBits& bits)
{
    constexpr int wbSubmodeBits = 3;
    // The library's lengths of a wideband layer by submode, as it has them: a layer of submode 0 or
    // 5 to 7 moves the cursor back to where the layer began.
    static constexpr int wbLayerBits[8] = {0, 36, 112, 192, 352, 0, 0, 0};
    SpeexBits probe = bits;
    const auto skipLayer = [&probe] {
        const unsigned submode = speex_bits_unpack_unsigned(&probe, wbSubmodeBits);
        speex_bits_advance(&probe, wbLayerBits[submode & 7u] - (wbSubmodeBits + 1));
    };
    for (;;) {
        if (speex_bits_remaining(&probe) < 5) {
            return false;
        }
        if (speex_bits_unpack_unsigned(&probe, 1) != 0) {
            skipLayer();
            if (speex_bits_remaining(&probe) < 5) {
                return false;
            }
            if (speex_bits_unpack_unsigned(&probe, 1) != 0) {
                skipLayer();
                if (speex_bits_unpack_unsigned(&probe, 1) != 0) {
                    return false; // "More than two wideband layers found."
                }
            }
        }
        if (speex_bits_remaining(&probe) < 4) {
            return false;
        }
        const unsigned mode = speex_bits_unpack_unsigned(&probe, 4);
        if (mode <= 8) {
            return true;
        }
        if (mode == 14) {
            // A request for the decoder (none is registered): its length follows from its id.
            const unsigned id = speex_bits_unpack_unsigned(&probe, 4);
            const int skip = id < 2 ? 1 : id < 8 ? 4 : id < 10 ? 8 : id < 12 ? 16 : id < 14 ? 32 : 64;
            speex_bits_advance(&probe, skip);
        } else if (mode == 13) {
            // A request for the application: four bits of length in bytes, then the bytes.
            const int bytes = static_cast<int>(speex_bits_unpack_unsigned(&probe, 4));
            speex_bits_advance(&probe, 5 + 8 * bytes);
        } else {
            // 15 ends the stream; 9 to 12 are invalid ("Invalid mode encountered.").
            return false;
        }
    }
}

} // namespace

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int bitRate)
    : IEncoder("SpeexNbEncoder"), bitRate_(bitRate), vbr_(vbr), dtx_(dtx)
{
}

SpeexNbEncoder::~SpeexNbEncoder()
{
    stop();
}

std::size_t SpeexNbEncoder::payloadBytesFor(std::uint16_t ms)
{
    const std::size_t bitsPerFrame = static_cast<std::size_t>(std::max(bitRate_, 0)) / 50;
    const std::size_t bytes = ((ms / 20) * bitsPerFrame + 7) / 8;
    return bytes > kMaxPayloadBytes ? IEncoder::kMaxPayloadBytes + 1 : bytes;
}

bool SpeexNbEncoder::start()
{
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

void SpeexNbEncoder::stop()
{
    if (state_ != nullptr) {
        speex_encoder_destroy(state_);
        state_ = nullptr;
        speex_bits_destroy(bits_.get());
        bits_.reset();
        getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

std::size_t SpeexNbEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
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

SpeexNbDecoder::~SpeexNbDecoder()
{
    stop();
}

bool SpeexNbDecoder::start()
{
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

void SpeexNbDecoder::stop()
{
    if (state_ != nullptr) {
        speex_decoder_destroy(state_);
        state_ = nullptr;
        speex_bits_destroy(bits_.get());
        bits_.reset();
        getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

std::int32_t SpeexNbDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                    std::size_t capacity)
{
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
        if (!nextFrameDecodesQuietly(*bits_)) {
            break;
        }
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
