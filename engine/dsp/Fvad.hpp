#pragma once

// A voice activity detector shaped like the small fvad interface, over the WebRTC detector that the
// audio processing library exports: creation includes initialisation, modes 0 to 3, rates 8000,
// 16000, 32000 and 48000 Hz (8000 until set), frames of 10, 20 or 30 ms.

#include <cstddef>
#include <cstdint>

namespace AudioUtils {

struct Fvad;

// Null when the detector cannot be created or initialised.
Fvad* fvad_new();
void fvad_free(Fvad* inst);
// Back to mode 0 and 8000 Hz with a fresh detector state.
void fvad_reset(Fvad* inst);
// 0 on success, -1 for a mode outside 0..3 (the mode stays).
int fvad_set_mode(Fvad* inst, int mode);
// 0 on success, -1 for a rate the detector does not run at (the previous rate stays).
int fvad_set_sample_rate(Fvad* inst, int rate);
// 1 voice, 0 silence, -1 for a frame length that is not 10, 20 or 30 ms at the set rate.
int fvad_process(Fvad* inst, const int16_t* frame, std::size_t length);

} // namespace AudioUtils
