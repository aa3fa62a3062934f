/*
 * Splits pushed audio into one queue per channel, runs WebRTC's gain control over each whole
 * frame, and holds the result, interleaved again, until it is pulled. Nothing is processed before
 * configure() succeeds; push() recognises that state by a non-null first instance. Both input
 * queues advance by the same amount, which keeps left and right aligned. There is no locking here,
 * so calls on one object must not overlap.
 */
#include "engine/dsp/Agc.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "engine/dsp/WebRtcLegacy.hpp"

#include <algorithm>
#include <cstring>

namespace AudioUtils {

Agc::~Agc()
{
    freeInstances();
}

void Agc::freeInstances()
{
    for (void*& instance : instance_) {
        if (instance != nullptr) {
            WebRtcAgc_Free(instance);
            instance = nullptr;
        }
    }
}

bool Agc::configure(int rate, int channels, int mode, int minLevel, int maxLevel, int compressionGainDb, bool limiter,
                    int targetLevelDb)
{
    // Old instances and queued audio go before the arguments are checked, so a refused call leaves
    // the object idle and samples not yet pulled are lost.
    freeInstances();
    input_[0].clear();
    input_[1].clear();
    output_.clear();
    if ((rate != 8000 && rate != 16000) || (channels != 1 && channels != 2)) {
        return false;
    }
    channels_ = channels;
    frameLength_ = rate == 8000 ? 80 : 160;

    WebRtcAgcConfig config{};
    // Clamped before narrowing: 40000 becomes 32767 instead of wrapping to -25536.
    config.targetLevelDbfs = static_cast<int16_t>(std::clamp(targetLevelDb, -32768, 32767));
    config.compressionGaindB = static_cast<int16_t>(std::clamp(compressionGainDb, -32768, 32767));
    config.limiterEnable = limiter ? 1 : 0;
    for (int c = 0; c < channels; ++c) {
        instance_[c] = WebRtcAgc_Create();
        if (instance_[c] == nullptr
            || WebRtcAgc_Init(instance_[c], minLevel, maxLevel, static_cast<int16_t>(mode), static_cast<uint32_t>(rate))
                   != 0
            || WebRtcAgc_set_config(instance_[c], config) != 0) {
            freeInstances();
            return false;
        }
    }
    return true;
}

void Agc::push(const short* samples, std::size_t count)
{
    if (samples == nullptr || count == 0 || instance_[0] == nullptr) {
        return;
    }
    if (channels_ == 1) {
        input_[0].append(samples, count);
    } else {
        // An odd last sample has no partner and is ignored: 321 samples give 160 pairs.
        const std::size_t frames = count / 2;
        scratch_.ensureCapacity(frames);
        short* lane = scratch_.data();
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < frames; ++i) {
                lane[i] = samples[2 * i + c];
            }
            input_[c].append(lane, frames);
        }
    }

    const std::size_t length = frameLength_;
    scratch_.ensureCapacity(length * 4); // both channels' output, then them interleaved
    std::size_t processed = 0;
    // With 500 samples queued and a frame of 160, three frames run, processed ends at 480 and 20
    // samples wait for the next push. The queues are trimmed once, after the loop.
    while (input_[0].length() - processed >= length && (channels_ == 1 || input_[1].length() - processed >= length)) {
        short* out[2] = {scratch_.data(), scratch_.data() + length};
        bool failed = false;
        for (int c = 0; c < channels_ && !failed; ++c) {
            const int16_t* in = input_[c].data() + processed;
            int16_t* dst = out[c];
            int32_t micLevel = 0;
            uint8_t saturation = 0;
            failed = WebRtcAgc_Process(instance_[c], &in, 1, length, &dst, 0, &micLevel, 0, &saturation) != 0;
        }
        // A frame the library refused is dropped with the processed ones, so that a lasting failure
        // cannot make the queue grow without bound.
        processed += length;
        // Whole frames behind the refused one stay queued until the next push.
        if (failed) {
            break;
        }
        if (channels_ == 1) {
            output_.append(out[0], length);
        } else {
            short* interleaved = scratch_.data() + 2 * length;
            for (std::size_t i = 0; i < length; ++i) {
                interleaved[2 * i] = out[0][i];
                interleaved[2 * i + 1] = out[1][i];
            }
            output_.append(interleaved, 2 * length);
        }
    }
    input_[0].removeFront(processed);
    if (channels_ == 2) {
        input_[1].removeFront(processed);
    }
}

std::size_t Agc::pull(short* destination, std::size_t count)
{
    if (destination == nullptr || count == 0) {
        return 0;
    }
    // The count is not rounded to pairs; with two channels the caller keeps it even, or its next
    // pull starts on a right sample.
    const std::size_t n = std::min(count, output_.length());
    if (n != 0) {
        std::memcpy(destination, output_.data(), n * sizeof(short));
        output_.removeFront(n);
    }
    return n;
}

} // namespace AudioUtils
