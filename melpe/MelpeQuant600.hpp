// The 600 bit/s superframe quantisers: the four frames' band voicing as one vector code, the mode it
// implies, the LSFs of each frame pair by a mode-dependent multi-stage search with full candidate
// sorting, the pitch track as a level and an interpolation shape, and the eight gains.
// melpeQuantSuper600 (declared with the other encoder stages) runs them in order.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

void melpeQuantVoicing600(MelpeEncoderState* enc, MelpeFrameParams* frames, std::int16_t* voicingIndex);
void melpeVoicingMode600(MelpeEncoderState* enc, MelpeIndices600* x);
void melpeQuantLsf600(const MelpeFrameParams* frames, MelpeIndices600* x, const std::int16_t (*lpc)[10]);
void melpeMsvqPair600(const std::int16_t* lsf, int pair, MelpeIndices600* x, const std::int16_t* w);
void melpeQuantPitch600(MelpeEncoderState* enc, const MelpeFrameParams* frames, MelpeIndices600* x);
void melpeQuantGain600(const MelpeFrameParams* frames, MelpeIndices600* x);
// Sorts keys[0..n) ascending with tags alongside, in the order of the classic 1-based heap sort
// (which is not stable: equal keys end where it leaves them).
void melpeHeapSort(std::int16_t* keys, std::int32_t* tags, int n);
