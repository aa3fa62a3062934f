// The decoder's speech synthesis: one decoded parameter set becomes 180 samples, pitch period by
// pitch period. Each period interpolates the parameters between the previous frame and this one,
// builds mixed excitation in the frequency domain (harmonics with fixed phases below the voicing
// cutoff, random phases above it), shapes it with the spectral enhancement, tilt and LPC synthesis
// filters, scales it to the interpolated gain and disperses it. A period that runs past the end of
// the frame waits in the state's leftover buffer and opens the next frame. melpeSynthesizeFrame
// itself is declared with the other stages in MelpeStages.hpp.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// Tracks the background noise level (Q8 dB) from one gain: up by about 9, down by about 35 per call,
// held to 10..80 dB.
void melpeNoiseEstimate(std::int16_t gain, std::int16_t* noiseLevel);
// Lowers a gain (Q8 dB) close to the noise level by up to 6 dB.
void melpeGainAttenuate(std::int16_t* gain, std::int16_t noiseLevel);
// Quantises the band strengths in place and returns 8 times the voicing cutoff in Hz (0 when the
// lowest band is unvoiced).
std::int16_t melpeVoicingCutoff(std::int16_t* bpvc);
// One period of T samples (Q7 pitch P, Q15 jitter j): advances the seed once.
std::int16_t melpePeriodLength(std::int16_t pitch, std::int16_t jitter, std::int32_t* seed);
// One period of mixed excitation from the magnitudes m[0..T-1]; advances the seed (T >> 1) + 1 times.
void melpeExcitation(MelpeDecoderState* dec, const std::int16_t* m, std::int16_t* out, std::int16_t cutoff8,
                     std::int16_t T);
// The inverse DFT of one period: harmonic magnitudes M[0..T/2] (scaled in place) at phases ph (in
// samples).
void melpeHarmonicSum(std::int16_t* M, const std::int16_t* ph, std::int16_t* out, std::int16_t T);
// Scales one period to the log amplitude L (Q12), ramping from the previous period's gain over the
// first nine samples.
void melpeScaleToGain(MelpeDecoderState* dec, std::int16_t* x, std::int16_t L, std::int16_t T);
