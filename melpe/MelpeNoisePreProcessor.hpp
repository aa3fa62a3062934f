// The noise pre-processor in front of the encoder's analysis: short-time spectral attenuation of
// stationary background noise on 256-sample frames (180 new samples each, overlap-added over 76),
// with a minimum-statistics noise estimate, a decision-directed a priori SNR and a log-spectral
// amplitude gain weighted by the speech presence probability. It delays the signal by 76 samples.
// melpeNoisePreProcess itself is declared with the other encoder stages.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// The 256-point FFT on 256 interleaved complex words; for dir < 0 the bins 1..255 are then reversed,
// which makes it 256 times the inverse transform. Returns the block-scaling shift (the true result is
// the output times 2^shift).
std::int16_t melpeFft256Dir(std::int16_t* x, std::int16_t dir);
// The first noise spectrum and minimum-statistics state, from the first frame[256].
void melpeNppInitialSpectrum(MelpeEncoderState* enc, const std::int16_t* frame);
// The spectral processing of one frame[256] into out[256] (windowed for overlap-add).
void melpeNppFrame(MelpeEncoderState* enc, const std::int16_t* frame, std::int16_t* out);
