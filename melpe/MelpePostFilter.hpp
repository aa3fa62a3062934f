// The decoder's output post-filter: every finished 180-sample frame passes once through a formant
// emphasis built from the frame's LSFs over four 45-sample subframes, a pre-emphasis switched on
// only for strongly resonant spectra, a gain control that keeps each subframe's level, a fixed
// attenuation and two fixed second-order sections. 600 bit/s filters harder than the other rates.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// Post-filters frame[0..179] in place; prevLsf and curLsf are the ordered LSFs of the previous and
// of this frame. The first call fixes the filter strengths for the rate.
void melpePostFilter(MelpeDecoderState* dec, std::int16_t* frame, const std::int16_t* prevLsf,
                     const std::int16_t* curLsf, std::int16_t rate);
// Pre-emphasis of one subframe: y[n] = x[n] - tilt x[n-1], x[-1] from memory, which takes x[44].
// Returns the sum of |x| (|-32768| counted as 32768).
std::int32_t melpePostTilt(const std::int16_t* x, std::int16_t* y, std::int16_t* memory, std::int16_t tilt);
// The pole-zero filter over 45 samples: x and o each have their ten previous values in front;
// c holds the ten zero coefficients, then the ten negated pole coefficients, oldest tap first.
void melpePostPoleZero(const std::int16_t* x, std::int16_t* o, const std::int16_t* c);
// The level gain (Q14) that brings a subframe of output level eout back to the input level ein;
// below an output level of 64 the previous gain stays. Never above 32767.
std::int16_t melpePostLevelGain(std::int32_t ein, std::int32_t eout, std::int16_t previous);
// out[n] = o[n] times the gain moving from previous toward next in steps of 730 / 32768.
void melpePostGain(std::int16_t* out, const std::int16_t* o, std::int16_t previous, std::int16_t next);
