// The records the MELPe stages hand each other: one frame's parameters, the quantiser indices of a
// 2400 bit/s frame or 1200 bit/s superframe, the 600 bit/s index record, and the half-frame records
// of the lower rates' encoder.
#pragma once

#include <cstdint>

// One 22.5 ms frame.
struct MelpeFrameParams {
    std::int16_t pitch; // Q7 samples
    std::int16_t lsf[10]; // Q15, 32768 = 4000 Hz, ascending
    std::int16_t gain[2]; // Q8 dB, first and second half
    std::int16_t jitter; // Q15
    std::int16_t bpvc[5]; // Q14 band voicing, lowest band first
    std::int16_t uvFlag; // 1 when unvoiced
    std::int16_t fsmag[10]; // Q13 Fourier magnitudes
};

// Filled by the quantisers, read by the packers (and the other way round in the decoder).
struct MelpeQuantIndices {
    std::uint16_t pitchIndex;
    std::uint16_t lsfIndexSuper[12];
    std::uint16_t gainIndex[2];
    std::uint16_t jitterIndex[3];
    std::uint16_t bpvcIndex[3];
    std::uint16_t fsmagIndexSuper;
    std::uint16_t uvFlags[3];
    std::uint16_t lsfIndex[4];
    std::uint16_t fsmagIndex;
};

// One 600 bit/s superframe.
struct MelpeIndices600 {
    std::int16_t mode;
    std::int16_t voicingIndex;
    std::int16_t pairClass[2];
    std::int16_t lsfOption[2];
    std::int16_t lsfStages[2];
    std::int16_t lsfBits[2][4];
    std::int16_t lsfIndex[2][4];
    std::int16_t pitchIndex[3]; // level, shape position, shape flag
    std::int16_t gainSet;
    std::int16_t gainStages;
    std::int16_t gainBits[2];
    std::int16_t spare[2];
    std::int16_t gainIndex[2];
};

// One 90-sample half frame of the lower rates' encoder.
struct MelpeClassRecord {
    std::int16_t classCode; // 0 voiced, 1 unvoiced, 3 silence
    std::int16_t energy; // Q11 log10
    std::int16_t zeroCrossings;
    std::int16_t peakiness;
    std::int16_t bestCorr;
    std::int16_t bestLag;
};

// Up to ten candidates in increasing order of lag; 1200 bit/s uses the first eight.
struct MelpePitchCandidates {
    static constexpr int kMaxCandidates = 10;
    std::int16_t candPitch[kMaxCandidates];
    std::int16_t candCorr[kMaxCandidates];
    std::int16_t candCost[kMaxCandidates];
};
