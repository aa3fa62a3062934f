// The decoder's parameter decoding: the quantiser indices read from a channel frame become one
// parameter set per 22.5 ms frame (one at 2400 bit/s, three at 1200, four at 600), with the
// concealment of erased frames and channel errors. The dequantisers mirror the encoder's quantisers
// and read the same codebooks. The per-rate drivers (melpeDequant2400/1200/600) are declared with
// the other stages in MelpeStages.hpp.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// Pitch of the 600 bit/s levels in Q7 samples and their frequencies in Q6 Hz: 32 levels (P5, F5) and
// 64 levels (P6, F6) spaced evenly in log from 20 to 160 samples.
extern const std::int16_t kMelpePitch600x5[32];
extern const std::int16_t kMelpeFreq600x5[32];
extern const std::int16_t kMelpePitch600x6[64];
extern const std::int16_t kMelpeFreq600x6[64];

// 2400 bit/s: the LSFs of the four stage indices (Q15).
void melpeLsfDecode2400(std::int16_t* lsf, const std::uint16_t* stageIndices);
// 2400 bit/s: both gains of a frame (Q8 dB) from the two gain indices; updates lastGain2 and
// gainJumpHeld.
void melpeGainDecode2400(MelpeDecoderState* dec, std::int16_t* gains, const std::uint16_t* gainIndices);

// 1200 bit/s: the floor, spacing and ceiling the LSFs of a voiced or unvoiced frame are held to;
// returns whether the last two were in order before any sorting.
std::int16_t melpeLsfLimit1200(std::int16_t* lsf, std::int16_t n);
void melpeSortAscending(std::int16_t* x, std::int16_t n);

// 600 bit/s: the codebooks of one pair of frames.
struct MelpeLsfCodebooks600 {
    const std::int16_t* mean; // 20 words
    const std::int16_t* stage[4]; // row 0 of each stage, 20 words a row
    std::int16_t stages;
};
// The codebooks of pair k's class and option (also sets its lsfStages and lsfBits).
MelpeLsfCodebooks600 melpeLsfCodebookSelect600(std::int16_t pair, MelpeIndices600* indices);
// The 20 LSFs of pair k: words 0..9 for its first frame, 10..19 for its second.
void melpeLsfDecode600(std::int16_t* lsf, std::int16_t pair, MelpeIndices600* indices);
// Gain 1 and gain 2 of frames 0..3.
void melpeGainDecode600(std::int16_t* gains, const MelpeIndices600* indices);
// The four frames' pitch; updates lastPitch600 and lastPitchFreq600.
void melpePitchDecode600(MelpeDecoderState* dec, MelpeFrameParams* frames, const MelpeIndices600* indices);
