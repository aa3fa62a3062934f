// Half-frame work of the 1200 and 600 bit/s encoder: for two 90-sample half frames ahead of each
// frame, the best pitch candidates of a whitened signal and a voiced / unvoiced / silence class with
// the measures behind it. The superframe smoothing reads the records these leave in the history.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// Both half frames of frame j (analysis origin o) into history slots 2 j + 3 and 2 j + 4; r is the
// frame's normalised autocorrelation r[0..16]. Nothing at 2400 bit/s.
void melpeHalfFrames(MelpeEncoderState* enc, std::int16_t origin, std::int16_t frameIndex, std::int16_t rate,
                     const std::int16_t* r);

// Pre-filter, whitening and candidate search on the 90 new samples of a half frame.
void melpeHalfFrameSearch1200(MelpeEncoderState* enc, const std::int16_t* in, MelpePitchCandidates* cand,
                              MelpeClassRecord* rec);
void melpeHalfFrameSearch600(MelpeEncoderState* enc, const std::int16_t* in, MelpePitchCandidates* cand,
                             MelpeClassRecord* rec);
// Shifts y[220] by 90 and appends the 90 filtered new samples x.
void melpePreFilter(const std::int16_t* x, std::int16_t* y);
// Shifts w[220] by 90 and appends y[130..219] through the inverse filter fitted to all of y.
void melpeWhiten(std::int16_t* w, const std::int16_t* y);
// Normalised correlation over lags 20..147 of w[220]; the best 8 or 10 peaks.
void melpePitchCandidates8(const std::int16_t* w, MelpePitchCandidates* cand, MelpeClassRecord* rec);
void melpePitchCandidates10(const std::int16_t* w, MelpePitchCandidates* cand, MelpeClassRecord* rec);
// Measures and class of the half frame p[0..89] (p[-65..154] must be readable); prev is the record
// of the slot before, r the frame's autocorrelation r[0..16]. rec's bestLag and bestCorr must be set.
void melpeClassifyHalfFrame(MelpeEncoderState* enc, const std::int16_t* p, MelpeClassRecord* rec,
                            const MelpeClassRecord* prev, const std::int16_t* r);
// Largest normalised correlation of x[220] at lags within 5 of lag (Q15).
std::int16_t melpeLocalCorrelation(const std::int16_t* x, std::int16_t lag);
// dst = sat16(src - mean(src)); dst may be src.
void melpeRemoveMean(const std::int16_t* src, std::int16_t* dst, std::int16_t n);
