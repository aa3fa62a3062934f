// Superframe smoothing of the 1200 and 600 bit/s encoder: pitch doubling, halving and isolated jumps
// are corrected against the neighbouring frames, the previous superframe and a short track through
// the half-frame pitch candidates, guarded by the energy contour; the background and peak energy
// levels of the classifier are kept here, and at 1200 bit/s the band voicing is smoothed.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

std::int16_t melpeRelDiff(std::int16_t a, std::int16_t b);
std::int16_t melpeRelDiff32(std::int16_t a, std::int32_t b);
// Relative distance of the larger value from the nearest multiple of the smaller (Q15).
std::int16_t melpeMultipleDistance(std::int16_t a, std::int16_t b);
// Best first-row pitch (Q7) of a track through the candidate lists of slots h..h + n.
std::int16_t melpePitchTrellis8(MelpeEncoderState* enc, int h, int n);
std::int16_t melpePitchTrellis10(MelpeEncoderState* enc, int h, int n);
// The candidate of slot h that stands for pitch x (Q7).
int melpeNearestCandidate8(const MelpeEncoderState* enc, std::int16_t x, int h);
int melpeNearestCandidate10(const MelpeEncoderState* enc, std::int16_t x, int h);
// Energy-contour tests on slots h - 2 .. h + 2.
int melpeContourRiseTest(const MelpeClassRecord* records, int h);
int melpeContourFallTest(const MelpeClassRecord* records, int h);
// 2048 log10(b 10^(a / 2048) + (1 - b) 10^(c / 2048)), a and c in Q11, b in Q15.
std::int16_t melpeLogSmooth(std::int16_t a, std::int16_t b, std::int16_t c);
