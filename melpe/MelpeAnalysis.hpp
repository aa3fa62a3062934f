// The per-frame analysis of the encoder: pitch, band voicing, jitter, LPC and LSFs, two gains and
// (at 1200 and 600 bit/s) the unvoiced flag of one 22.5 ms frame of the high-passed speech buffer.
// Positions are relative to the frame's analysis origin o; its centre is o + 250.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// The 200-word Hamming window of the autocorrelation (and of the harmonic analysis):
// floor(32768 (0.54 - 0.46 cos(2 pi n / 199))).
extern const std::int16_t kMelpeHammingWindow[200];

// Scales x[321] for correlation work; returns the right shift applied (negative: a left shift).
std::int16_t melpeScaleSignal(std::int16_t* x);
// Integer pitch 40..160 of the signal around x[0] (x[-160..159] read).
std::int16_t melpeCoarsePitch(const std::int16_t* x);
// Integer pitch in [lower, upper] with windows of length; corr gets the correlation (Q14).
std::int16_t melpePitchSearch(const std::int16_t* x, std::int16_t* corr, std::int16_t lower, std::int16_t upper,
                              std::int16_t length);
// Refines pitch p (Q7), searching the integer lags within range of it first when range > 0; corr
// gets the correlation at the result (Q14).
std::int16_t melpeFractionalPitch(const std::int16_t* x, std::int16_t* corr, std::int16_t p, std::int16_t range);
// Replaces p by a submultiple that correlates well enough (threshold t, Q7).
std::int16_t melpePitchDoubleCheck(const std::int16_t* x, std::int16_t* corr, std::int16_t p, std::int16_t t);
void melpeBandpassVoicing(MelpeEncoderState* enc, std::int16_t centre, std::int16_t* bpvc, std::int16_t* subPitch);
// Rectified, differentiated and resonated envelope of x[0..n) in place; x[-2], x[-1] hold the
// previous outputs, previousInput the sample before x[0].
void melpeEnvelope(std::int16_t* x, std::int16_t previousInput, std::int16_t n);
// Windowed, normalised and lag-windowed autocorrelation r[0..lags] of x[200] (Q15).
void melpeAutocorrelation(const std::int16_t* x, std::int16_t* r, std::int16_t lags);
// Order-10 LPC coefficients (Q12) from r[0..10].
void melpeSchur(const std::int16_t* r, std::int16_t* a);
void melpeLpcToLsf(const std::int16_t* a, std::int16_t* lsf);
// Peak-to-average ratio of x[160] (Q12).
std::int16_t melpePeakiness(const std::int16_t* x);
std::int16_t melpeSqrtLong(std::int32_t x, std::int16_t q);
std::int16_t melpeFinalPitch(MelpeEncoderState* enc, std::int16_t centre, const std::int16_t* residual,
                             std::int16_t subPitch, std::int16_t average, std::int16_t* corr);
// Gain (Q8 dB) of the speech around x[0] over a window adapted to pitch p (Q7).
std::int16_t melpeGain(const std::int16_t* x, std::int16_t p, std::int16_t minLength, std::int16_t maxLength);
std::int16_t melpePitchAverage(MelpeEncoderState* enc, std::int16_t p, std::int16_t corr);
