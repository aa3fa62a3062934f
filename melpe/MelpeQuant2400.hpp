// The 2400 bit/s parameter quantisers and the building blocks the lower rates reuse: the uniform
// scalar quantiser, band-pass voicing, LSF weights and the four-stage LSF search, the Fourier
// magnitude measurement with its 512-point real FFT and the magnitude codebook search.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

extern const std::int16_t kMelpeLsfMean2400[10];
// Q14 weights the Fourier magnitude codebook is stored multiplied by.
extern const std::int16_t kMelpeFsmagWeights[10];

// Uniform quantiser over [lo, hi] with n + 1 levels, d = n 2^(15 - s); value becomes its level.
void melpeQuantUniform(std::int16_t* value, std::int16_t* index, std::int16_t lo, std::int16_t hi, std::int16_t n,
                       std::int16_t d, std::int16_t precise, std::int16_t s);
// Band voicing to 0 or 16384 per band and the 4-bit code (band 1 most significant); returns 1 when
// the frame is unvoiced.
std::int16_t melpeQuantBpvc(std::int16_t* bpvc, std::int16_t* code, std::int16_t n);
// Both gains of a frame, against the previous frame's quantised second gain.
void melpeQuantGain2400(MelpeEncoderState* enc, std::int16_t* gain, std::int16_t* gainIndex);
// Perceptual weights (Q11) of the ten LSFs from the frame's LPC coefficients (Q12).
void melpeLsfWeights(std::int16_t* w, const std::int16_t* lsf, const std::int16_t* lpc);
// (x / 2^q)^(b / 32768) in Q(qo); 0 for x = 0.
std::int16_t melpePower(std::int32_t x, std::int16_t b, std::int16_t q, std::int16_t qo);
// sin(x pi / 32768) in Q15; -32768 is read as -32767.
std::int16_t melpeSin(std::int16_t x);
// Four-stage LSF search with eight survivors and its reconstruction; lsf and out may be the same.
void melpeMsvq2400(const std::int16_t* lsf, const std::int16_t* w, std::int16_t* out, std::uint16_t* index);
// Fourier magnitudes (Q13) of the first n harmonics of pitch (Q7) in res[200].
void melpeFsmagMeasure(const std::int16_t* res, std::int16_t* mag, std::int16_t pitch, std::int16_t n);
// Nearest weighted codevector; returns its squared error.
std::int32_t melpeFsmagVq(const std::int16_t* x, std::int16_t* out, std::uint16_t* index);
// 512-point FFT of 512 real samples in place: bin b (1..255) as (x[2b], x[2b + 1]).
void melpeRealFft512(std::int16_t* x);

void melpeVecShlSat(std::int16_t* dst, const std::int16_t* src, std::int16_t s, std::int16_t n);
void melpeVecShr(std::int16_t* dst, const std::int16_t* src, std::int16_t s, std::int16_t n);
void melpeVecSubSat(std::int16_t* dst, const std::int16_t* a, const std::int16_t* b, std::int16_t n);
