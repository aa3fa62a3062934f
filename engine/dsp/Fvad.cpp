/*
 * Pairs a WebRTC detector with the sample rate, which has to be handed over on each call, and
 * folds its results into 0, 1 and -1. A handle from fvad_new belongs to the caller until
 * fvad_free.
 */
#include "engine/dsp/Fvad.hpp"

#include "engine/dsp/WebRtcLegacy.hpp"

namespace AudioUtils {

struct Fvad {
    VadInst* vad = nullptr;
    int rate = 8000;
};

Fvad* fvad_new()
{
    VadInst* vad = WebRtcVad_Create();
    if (vad == nullptr) {
        return nullptr;
    }
    // The WebRTC detector refuses a mode until it is initialised.
    if (WebRtcVad_Init(vad) != 0) {
        WebRtcVad_Free(vad);
        return nullptr;
    }
    Fvad* inst = new Fvad;
    inst->vad = vad;
    return inst;
}

void fvad_free(Fvad* inst)
{
    if (inst != nullptr) {
        WebRtcVad_Free(inst->vad);
        delete inst;
    }
}

void fvad_reset(Fvad* inst)
{
    if (inst != nullptr) {
        WebRtcVad_Init(inst->vad);
        // The rate is kept here and not in the detector, so initialising again does not touch it.
        inst->rate = 8000;
    }
}

int fvad_set_mode(Fvad* inst, int mode)
{
    if (inst == nullptr || mode < 0 || mode > 3) {
        return -1;
    }
    return WebRtcVad_set_mode(inst->vad, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int rate)
{
    if (inst == nullptr || (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)) {
        return -1;
    }
    inst->rate = rate;
    return 0;
}

int fvad_process(Fvad* inst, const int16_t* frame, std::size_t length)
{
    // Length is judged against the stored rate: 160 samples are 10 ms at 16000 Hz but 5 ms at
    // 32000 Hz, which gives -1.
    if (inst == nullptr || frame == nullptr || WebRtcVad_ValidRateAndFrameLength(inst->rate, length) != 0) {
        return -1;
    }
    const int r = WebRtcVad_Process(inst->vad, inst->rate, frame, length);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

} // namespace AudioUtils
