/*
 * Encodes and decodes mono Opus packets with libopus at the engine's internal rate. In the encoder
 * the framing and the library's frame duration have to agree, so adjustFramingMs() and start()
 * fall back to 60 ms for both together. encode() takes one framing of samples from the base class
 * and removes them only after the library has produced a packet. The decoder remembers the size of
 * the last decoded frame, from which conceal() fills a gap of the same length. In both classes a
 * null state_ means not started.
 */
#include "engine/codecs/OpusCodec.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <climits>

#include <opus/opus.h>

OpusCodecEncoder::OpusCodecEncoder(int bitRate)
    : IEncoder("OpusCodecEncoder"), bitRate_(bitRate), frameDurationCode_(OPUS_FRAMESIZE_60_MS)
{
    // The frame duration starts at 60 ms; the framing matches it so an encoder started without a
    // framing of its own still cuts frames the library accepts.
    framingMs_ = kDefaultFramingMs;
    // The base constructor ran with its own 20 ms; kDefaultFramingMs here is this class's 60, so
    // the buffer duration has to be set again.
    setBufferMs(framingMs_);
    // The RTP clock of Opus is 48000 Hz whatever the audio rate, which makes 48 ticks per
    // millisecond.
    rtpTsMultiplier_ = 48;
}

OpusCodecEncoder::~OpusCodecEncoder()
{
    stop();
}

// 0 stands for no match, as no OPUS_FRAMESIZE constant has that value. Durations not listed, 10 ms
// among them, become 60 in adjustFramingMs().
int OpusCodecEncoder::frameDurationCodeFor(std::uint16_t ms)
{
    switch (ms) {
    case 20:
        return OPUS_FRAMESIZE_20_MS;
    case 40:
        return OPUS_FRAMESIZE_40_MS;
    case 60:
        return OPUS_FRAMESIZE_60_MS;
    case 80:
        return OPUS_FRAMESIZE_80_MS;
    case 100:
        return OPUS_FRAMESIZE_100_MS;
    case 120:
        return OPUS_FRAMESIZE_120_MS;
    default:
        return 0;
    }
}

// Besides returning the framing, this records the duration code and hands it to a running encoder.
// Before start() only the code is stored, and start() applies it. Asking for 30 finds no code and
// gives 60.
std::uint16_t OpusCodecEncoder::adjustFramingMs(std::uint16_t ms)
{
    int code = frameDurationCodeFor(ms);
    if (code == 0) {
        getLogger()->w(tag_, "framing rate of %ums is not supported by Opus - selected 60ms",
                       static_cast<unsigned>(ms));
        ms = 60;
        code = OPUS_FRAMESIZE_60_MS;
    }
    if (code != frameDurationCode_) {
        frameDurationCode_ = code;
        // A running encoder must learn the new duration too, or it refuses every frame.
        if (state_ != nullptr
            && opus_encoder_ctl(state_, OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_)) != OPUS_OK) {
            getLogger()->e(tag_, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
            // Code and framing go back to 60 together; if only one did, encode() would hand over
            // frames of a length the library was not set to.
            frameDurationCode_ = OPUS_FRAMESIZE_60_MS;
            ms = 60;
            opus_encoder_ctl(state_, OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_));
        }
    }
    return ms;
}

bool OpusCodecEncoder::start()
{
    if (state_ != nullptr) {
        return true;
    }
    int err = OPUS_OK;
    // libopus creates encoders only for 8000, 12000, 16000, 24000 and 48000 Hz, so an internal
    // rate such as 44100 makes the start fail here. The rate is fixed for the life of this state.
    state_ = opus_encoder_create(getCodecSamplingRate(), 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (state_ == nullptr || err != OPUS_OK) {
        getLogger()->e(tag_, "failed to create encoder err=%d, (%s)", err, opus_strerror(err));
        // A state left behind after an error would make the next start() return true at once.
        if (state_ != nullptr) {
            opus_encoder_destroy(state_);
            state_ = nullptr;
        }
        return false;
    }
    err = opus_encoder_ctl(state_, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
    if (err != OPUS_OK) {
        getLogger()->f(tag_, "OPUS_SET_APPLICATION failed, err=%d, (%s)", err, opus_strerror(err));
    }
    err = opus_encoder_ctl(state_, OPUS_SET_BITRATE(bitRate_));
    if (err != OPUS_OK) {
        getLogger()->e(tag_, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", err,
                       opus_strerror(err));
    } else {
        // A new library state knows nothing of a framing chosen before the start, so the recorded
        // duration is applied here.
        if (opus_encoder_ctl(state_, OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_)) != OPUS_OK) {
            getLogger()->e(tag_, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
            // Written directly and not through setFramingMs(), so the buffer duration has to be
            // updated by hand.
            framingMs_ = 60;
            setBufferMs(framingMs_);
            frameDurationCode_ = OPUS_FRAMESIZE_60_MS;
            opus_encoder_ctl(state_, OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_));
        }
        err = opus_encoder_ctl(state_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        if (err != OPUS_OK) {
            getLogger()->w(tag_, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", err, opus_strerror(err));
        }
        getLogger()->d(tag_, "{%p} created encoder", static_cast<void*>(this));
    }
    // Runs after the fallback above because the converter's output area is sized from the framing.
    // The codec rate equals the internal rate, so a converter is created only when the internal
    // format is not mono.
    setUpResampler();
    return true;
}

// Pending samples, framing and duration code are kept; the next start() creates a fresh library
// state and applies the code again.
void OpusCodecEncoder::stop()
{
    if (state_ != nullptr) {
        opus_encoder_destroy(state_);
        state_ = nullptr;
        getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

std::size_t OpusCodecEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    if (state_ == nullptr || destination == nullptr || capacity == 0) {
        return 0;
    }
    std::size_t n = 0;
    const short* samples = takeCodecSamples(ShortConversion::keepWhenAtLeast, &n);
    if (samples == nullptr) {
        return 0;
    }
    // n counts internal samples, frame counts codec samples: at 48000 Hz stereo and 60 ms, n is
    // 480 x 2 x 6 = 5760 and frame is 2880. The library wants the size per channel, which for mono
    // is the plain count.
    const auto frame = static_cast<int>(codecSamplesPerPayload());
    const auto limit = static_cast<opus_int32>(std::min(capacity, kMaxPayloadBytes));
    const opus_int32 result = opus_encode(state_, samples, frame, destination, limit);
    if (result > 0) {
        // Only possible now, since samples may point into pending_ while the library reads it.
        pending_.removeFront(n);
        if (samplesOut != nullptr) {
            *samplesOut = n;
        }
        return static_cast<std::size_t>(result);
    }
    // A negative result is a library error; emptying the pending audio keeps the same samples from
    // being offered again on the next call.
    if (result < 0) {
        reset();
    }
    getLogger()->w(tag_, "encoder error %d", static_cast<int>(result));
    return 0;
}

OpusCodecDecoder::OpusCodecDecoder() : CodecDecoder("OpusCodecDecoder") {}

OpusCodecDecoder::~OpusCodecDecoder()
{
    stop();
}

bool OpusCodecDecoder::start()
{
    // A decoder that is already running keeps its state, and with it the history later packets
    // build on.
    if (state_ == nullptr) {
        int err = OPUS_OK;
        state_ = opus_decoder_create(getCodecSamplingRate(), 1, &err);
        if (state_ == nullptr || err != OPUS_OK) {
            getLogger()->e(tag_, "failed to create decoder");
            if (state_ != nullptr) {
                opus_decoder_destroy(state_);
                state_ = nullptr;
            }
            return false;
        }
    }
    getLogger()->d(tag_, "{%p} created decoder", static_cast<void*>(this));
    setUpResampler();
    return true;
}

void OpusCodecDecoder::stop()
{
    // Cleared with the state, so after a restart conceal() returns 0 until a packet has been
    // decoded.
    lastFrameSize_ = 0;
    if (state_ != nullptr) {
        opus_decoder_destroy(state_);
        state_ = nullptr;
        getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

// A call before start() gives 0 with kStatusOk, whereas unusable arguments set kStatusCodecFailed.
// A library error is passed on as its negative code.
std::int32_t OpusCodecDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                      std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    if (state_ == nullptr) {
        return 0;
    }
    // An empty payload would make the library conceal instead of decode; a payload beyond int
    // cannot be a datagram's.
    if (payload == nullptr || pcm == nullptr || length == 0 || length > INT_MAX) {
        lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // The library refuses a packet that decodes to more than this limit and does not cut it: 60 ms
    // at 48000 Hz needs room for 2880 samples.
    const int limit = static_cast<int>(std::min<std::size_t>(kFrameLimit, codecSamplesFitting(capacity)));
    const int result = opus_decode(state_, payload, static_cast<opus_int32>(length), pcm, limit, 0);
    if (result <= 0) {
        lastDecodeStatus = kStatusCodecFailed;
        return result;
    }
    // Kept in codec samples, before finishDecode(), because conceal() passes it back to the
    // library.
    lastFrameSize_ = result;
    return finishDecode(pcm, static_cast<std::size_t>(result), capacity);
}

// Takes the missing packet to be as long as the last decoded one: after a frame of 2880 samples it
// produces another 2880. Each call covers one lost packet.
std::int32_t OpusCodecDecoder::conceal(std::int16_t* pcm, std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    if (state_ == nullptr || lastFrameSize_ == 0 || pcm == nullptr) {
        return 0;
    }
    // The frame is produced mono and then converted in place: both must fit.
    if (codecSamplesFitting(capacity) < static_cast<std::size_t>(lastFrameSize_)) {
        getLogger()->w(tag_, "PLC frame size %d exceeds output capacity %zu", lastFrameSize_, capacity);
        return 0;
    }
    // A null payload of length 0 asks libopus to conceal. The frame size must then be the missing
    // duration itself, not just an upper bound as in decode().
    const int result = opus_decode(state_, nullptr, 0, pcm, lastFrameSize_, 0);
    if (result <= 0) {
        lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    return finishDecode(pcm, static_cast<std::size_t>(result), capacity);
}
