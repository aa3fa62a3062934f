// The 1200 bit/s superframe quantisers: the three frames' LSFs by a voicing-dependent choice of
// vector quantisers with interpolation from the previous superframe, log pitch by a vector
// quantiser, the six gains by one codebook, band voicing classes, one jitter flag and one Fourier
// magnitude code. melpeQuantSuper1200 (declared with the other encoder stages) runs them in order.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

void melpeQuantLsf1200(MelpeEncoderState* enc, MelpeFrameParams* frames);
void melpeQuantPitch1200(MelpeEncoderState* enc, MelpeFrameParams* frames);
void melpeQuantGain1200(MelpeEncoderState* enc, MelpeFrameParams* frames);
// The 512-entry unvoiced LSF codebook: the best (many = 0) or the five best codevectors.
void melpeLsfVq512(const std::int16_t* lsf, const std::int16_t* w, std::int16_t* out, std::int16_t* codes,
                   std::int16_t many);
// The four-stage 10-word LSF codebook with eight survivors: the best or the five best (4 codes each).
void melpeMsvq10(const std::int16_t* lsf, const std::int16_t* w, std::int16_t* out, std::int16_t* codes,
                 std::int16_t many);
// The first 2 or 4 stages of the 20-word residual codebook: the best candidate.
void melpeMsvq20(const std::int16_t* res, const std::int16_t* w, std::int16_t* out, std::int16_t stages,
                 std::int16_t* codes);
void melpeJitterFlag1200(MelpeEncoderState* enc, const MelpeFrameParams* frames);
void melpeQuantFsmag1200(MelpeEncoderState* enc, MelpeFrameParams* frames);
