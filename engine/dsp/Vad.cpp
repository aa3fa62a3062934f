/*
 * Decides by majority over consecutive frames fed to one detector, whose state carries over from
 * frame to frame, so configure and process hold the mutex throughout. Without a detector,
 * configure returns false and process answers silence.
 */
#include "engine/dsp/Vad.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "engine/dsp/Fvad.hpp"
#include "shared/logging/Logger.hpp"

namespace AudioUtils {

Vad::Vad() : detector_(fvad_new())
{
    if (detector_ == nullptr) {
        getLogger()->e(logTag, "Vad: cannot create the voice detector");
    }
}

Vad::~Vad()
{
    fvad_free(detector_);
}

bool Vad::configure(int rate, int mode)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (detector_ == nullptr) {
        return false;
    }
    const bool modeSet = fvad_set_mode(detector_, mode) == 0;
    // Applied even when the mode was refused, so one bad argument does not block the other.
    const bool rateSet = fvad_set_sample_rate(detector_, rate) == 0;
    if (!modeSet || !rateSet) {
        getLogger()->w(logTag, "Vad: refused %s (rate %d, mode %d)",
                       modeSet ? "rate" : (rateSet ? "mode" : "rate and mode"), rate, mode);
    }
    return modeSet && rateSet;
}

int Vad::process(const short* samples, std::size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (detector_ == nullptr || samples == nullptr) {
        return silence;
    }
    std::size_t voiceFrames = 0;
    std::size_t silentFrames = 0;
    for (std::size_t offset = 0; offset + frameSamples <= count; offset += frameSamples) {
        const int r = fvad_process(detector_, samples + offset, frameSamples);
        if (r > 0) {
            ++voiceFrames;
        } else if (r == 0) {
            ++silentFrames;
        }
    }
    // A tie is silence, and so is a block with no judged frame, since errors (-1) raise neither
    // count.
    return voiceFrames > silentFrames ? voice : silence;
}

} // namespace AudioUtils
