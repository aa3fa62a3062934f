/*
 * Runs a block-based vocoder core at 8000 Hz mono behind the engine's encoder and decoder
 * interfaces. Both codecs keep the core's working memory in a byte vector that is non-empty only
 * between start() and stop(), so it doubles as the started flag. The encoder cuts payloads by
 * block count, since the base class's count in whole tens of milliseconds cannot express a frame
 * of, say, 22.5 ms; it therefore has its own sample count and converter and does not use
 * takeCodecSamples(). The decoder writes whole frames into the caller's buffer and leaves the rest
 * to finishDecode().
 */
#include "engine/codecs/MelpeCodec.hpp"

#include <algorithm>
#include <atomic>

#include "melpe/Melpe.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// Casts the opaque state to the type each core function expects. It has no fields of its own; each
// codec passes in its own state, so one instance can serve encoders and decoders alike.
class BuiltInMelpeCore final : public IMelpeCore {
public:
    int encoderStateSize() override
    {
        // Preset to 0, so a call that leaves the size unset ends as a refused start, which
        // requires a size above 0.
        std::int32_t size = 0;
        melpeEncoderStateSize(&size);
        return size;
    }
    int decoderStateSize() override
    {
        std::int32_t size = 0;
        melpeDecoderStateSize(&size);
        return size;
    }
    void encoderInit(void* state) override { melpeEncoderInit(static_cast<MelpeEncoderState*>(state)); }
    void decoderInit(void* state) override { melpeDecoderInit(static_cast<MelpeDecoderState*>(state)); }
    void encodeFrame(void* state, std::int16_t* samples, int skip, int rate, unsigned char* frame) override
    {
        melpeEncodeFrame(static_cast<MelpeEncoderState*>(state), samples, skip, static_cast<std::int16_t>(rate), frame);
    }
    void decodeFrame(void* state, std::int16_t* pcm, int flag, int samplesPerFrame, int rate,
                     const unsigned char* frame) override
    {
        melpeDecodeFrame(static_cast<MelpeDecoderState*>(state), pcm, flag, static_cast<std::int16_t>(samplesPerFrame),
                         static_cast<std::int16_t>(rate), frame);
    }
    // Both outputs are optional. *configured turns false only when the core's reason is the one
    // for tables that were not configured.
    bool available(const char** reason, bool* configured) override
    {
        const char* why = nullptr;
        const bool ok = melpeAvailability(&why);
        if (reason != nullptr)
            *reason = why;
        if (configured != nullptr)
            *configured = why != kMelpeNoTablesConfigured;
        return ok;
    }
    int frameBytes(int rate) override { return melpeFrameBytes(rate); }
    double frameDurationMs(int rate) override { return melpeFrameDurationMs(rate); }
    int samplesPerFrame(int rate) override { return melpeSamplesPerFrame(rate); }
};

} // namespace

// The flag is shared by all callers and tags in the process and is touched only after a failure.
// If an encoder and then a decoder fail on refused tables, the encoder logs an error and the
// decoder a debug line.
bool melpeCoreReady(IMelpeCore& core, const char* tag, bool quietAfterFirst)
{
    static std::atomic<bool> said{false};
    const char* reason = nullptr;
    // Starts as true so that a core which fails without filling it in is reported as an error.
    bool configured = true;
    if (core.available(&reason, &configured))
        return true;
    if (reason == nullptr)
        reason = "unknown";
    // exchange() reads and sets in one step, so of several threads failing together exactly one
    // sees false and logs at the higher level.
    if (said.exchange(true)) {
        if (!quietAfterFirst)
            getLogger()->d(tag, "MELPe unavailable: %s", reason);
    } else if (configured)
        getLogger()->e(tag, "MELPe unavailable: %s", reason);
    else
        getLogger()->i(tag, "MELPe unavailable: %s", reason);
    return false;
}

// Created on first use and kept until the process ends, which lets the codecs hold it by
// reference.
IMelpeCore& builtInMelpeCore()
{
    static BuiltInMelpeCore core;
    return core;
}

MelpeEncoder::MelpeEncoder(int bitRate, IMelpeCore& melpe) : IEncoder("MelpeEncoder"), rate(bitRate), core(melpe)
{
    // Until a framing is set, 0 makes the base class count no samples per payload, so pending
    // audio is limited to one second.
    framingMs_ = 0;
    blockCount_ = 1;
    rtpTsMultiplier_ = 8;
}

MelpeEncoder::~MelpeEncoder()
{
    MelpeEncoder::stop();
}

bool MelpeEncoder::start()
{
    if (!melpeCoreReady(core, tag_, false))
        return false;
    const int size = core.encoderStateSize();
    // A rate the core does not have gives 0 here, so an unsupported bit rate fails at the start
    // and not on each payload.
    if (size <= 0 || core.samplesPerFrame(rate) <= 0 || core.frameBytes(rate) <= 0) {
        getLogger()->e(tag_, "failed to create encoder");
        return false;
    }
    // A repeated start() zeroes and initializes the memory again, so the coder's history starts
    // over.
    state.assign(static_cast<std::size_t>(size), 0);
    core.encoderInit(state.data());
    getLogger()->d(tag_, "{%p} created encoder", static_cast<void*>(this));
    if (blockCount_ == 0)
        blockCount_ = 1;
    // The cast drops the fraction: one block of 22.5 ms is stored as 22, three as 67. encode()
    // counts samples instead and is not affected.
    framingMs_ = static_cast<std::uint16_t>(core.frameDurationMs(rate) * blockCount_);
    setBufferMs(framingMs_);
    converter.reset();
    const std::size_t frameSamples = static_cast<std::size_t>(core.samplesPerFrame(rate)) * blockCount_;
    if (getInternalRate() != 8000 || getInternalChannels() != 1) {
        // encode() converts only with its own converter; with the base class's one gone,
        // setFramingMs() has nothing to rebuild either.
        removeResampler();
        converter = std::make_unique<AudioUtils::Resampler>(getInternalRate(), getInternalChannels(), 8000, 1);
    }
    // Twice the payload, so a converter that gives more samples than needed still has room;
    // encode() uses only the first half.
    converted.assign(frameSamples * 2, 0);
    return true;
}

void MelpeEncoder::stop()
{
    if (state.empty())
        return;
    state.clear();
    state.shrink_to_fit();
    getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
}

// Before start() any framing is accepted, but start() then replaces it with the value from the
// block count.
std::uint16_t MelpeEncoder::adjustFramingMs(std::uint16_t ms)
{
    // Fixed by the rate and the block count once started.
    return state.empty() ? ms : framingMs_;
}

// The size depends on the blocks, not on ms. A negative frame size is raised to 0 before the cast,
// which would otherwise turn it into a huge count, and a block count of 0 counts as 1, as in
// start().
std::size_t MelpeEncoder::payloadBytesFor(std::uint16_t ms)
{
    (void)ms;
    return static_cast<std::size_t>(std::max(core.frameBytes(rate), 0)) * std::max<std::uint16_t>(blockCount_, 1);
}

// Returns the unrounded duration, 67.5 for three blocks of 22.5 ms where framingMs_ holds 67, and
// follows a changed block count at once.
double MelpeEncoder::getSmoothingTxMs()
{
    return core.frameDurationMs(rate) * blockCount_;
}

// Waits until a whole payload is pending, brings it to 8000 Hz mono in converted and codes it
// block by block, each at its own offset in destination. Pending samples are removed only at the
// end, so a return of 0 leaves them queued.
std::size_t MelpeEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    const std::size_t s = static_cast<std::size_t>(std::max(core.samplesPerFrame(rate), 0));
    const std::size_t f = static_cast<std::size_t>(std::max(core.frameBytes(rate), 0));
    if (state.empty() || destination == nullptr || s == 0 || f == 0 || blockCount_ == 0)
        return 0;
    // The lower count is stored and holds for later payloads too. With 7-byte frames, 10 blocks
    // and a capacity of 50, the 70 bytes do not fit, so 50 / 7 = 7 blocks go out as 49 bytes.
    if (blockCount_ * f > capacity) {
        const auto fitting = static_cast<std::uint16_t>(capacity / f);
        getLogger()->w(tag_, "{%p} %u blocks of %zu bytes do not fit %zu bytes - encoding %u per payload",
                       static_cast<void*>(this), static_cast<unsigned>(blockCount_), f, capacity,
                       static_cast<unsigned>(fitting));
        blockCount_ = fitting;
        if (blockCount_ == 0)
            return 0;
        framingMs_ = static_cast<std::uint16_t>(core.frameDurationMs(rate) * blockCount_);
    }
    const std::size_t b = blockCount_;
    const std::size_t r = static_cast<std::size_t>(getInternalRate());
    const std::size_t c = static_cast<std::size_t>(getInternalChannels());
    // Multiplied before dividing to keep precision: one block of 180 samples from 48000 Hz stereo
    // needs 180 x 2 x 48000 / 8000 = 2160 internal samples.
    const std::size_t needed = b * s * c * r / 8000;
    if (needed == 0 || pending_.length() < needed)
        return 0;
    // The block count may have been raised since start() sized this area.
    if (converted.size() < b * s * 2)
        converted.assign(b * s * 2, 0);
    if (converter) {
        const std::size_t obtained = converter->process(pending_.data(), needed, converted.data(), converted.size());
        if (obtained < b * s)
            return 0;
    } else {
        // Copied because encodeFrame() may alter the samples it is given while pre-processing
        // them.
        std::copy(pending_.data(), pending_.data() + b * s, converted.begin());
    }
    for (std::size_t i = 0; i < b; ++i)
        core.encodeFrame(state.data(), converted.data() + i * s, 0, rate, destination + i * f);
    pending_.removeFront(needed);
    if (samplesOut != nullptr)
        *samplesOut = b * s;
    return b * f;
}

MelpeDecoder::MelpeDecoder(int bitRate, IMelpeCore& melpe) : CodecDecoder("MelpeDecoder"), rate(bitRate), core(melpe) {}

MelpeDecoder::~MelpeDecoder()
{
    MelpeDecoder::stop();
}

bool MelpeDecoder::start()
{
    if (!melpeCoreReady(core, tag_, false))
        return false;
    const int size = core.decoderStateSize();
    if (size <= 0 || core.samplesPerFrame(rate) <= 0 || core.frameBytes(rate) <= 0) {
        getLogger()->e(tag_, "failed to create decoder");
        return false;
    }
    state.assign(static_cast<std::size_t>(size), 0);
    core.decoderInit(state.data());
    getLogger()->d(tag_, "{%p} created decoder", static_cast<void*>(this));
    setUpResampler();
    return true;
}

// Empty memory makes later decode() calls return 0 and lets the destructor follow an explicit stop
// without a second message.
void MelpeDecoder::stop()
{
    if (state.empty())
        return;
    state.clear();
    state.shrink_to_fit();
    getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
}

// Consecutive frames share one state, so they are decoded in payload order. A decoder that is not
// started, a null pointer or a payload shorter than one frame gives 0 with the status left at
// kStatusOk.
std::int32_t MelpeDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                  std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    const std::size_t s = static_cast<std::size_t>(std::max(core.samplesPerFrame(rate), 0));
    const std::size_t f = static_cast<std::size_t>(std::max(core.frameBytes(rate), 0));
    if (state.empty() || payload == nullptr || pcm == nullptr || s == 0 || f == 0)
        return 0;
    // Whole frames only, and only as many as fit the caller's buffer once converted.
    const std::size_t frames = std::min(length / f, codecSamplesFitting(capacity) / s);
    if (frames == 0)
        return 0;
    for (std::size_t i = 0; i < frames; ++i)
        core.decodeFrame(state.data(), pcm + i * s, 0, static_cast<int>(s), rate, payload + i * f);
    return finishDecode(pcm, frames * s, capacity);
}
