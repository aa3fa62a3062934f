// The trained tables of the MELPe core: the codebooks and the upper half of the real-FFT twiddles,
// which the build does not carry. One read-only block for the whole process, loaded from the
// operator's table file (layout in melpe/TABLES.md).
#pragma once

#include <cstdint>

struct MelpeTables {
    std::int16_t lsf2400[320][10]; // 2400 LSF stages of 128, 64, 64, 64 (Q17)
    std::int16_t fsmag[256][10]; // Fourier magnitudes (Q13, weighted)
    std::int16_t fftUpper[128][2]; // real-FFT W[128..255] (Q15 cos, sin)
    std::int16_t pitch1200x3[2048][3]; // three voiced frames (Q12 log10)
    std::int16_t pitch1200x2[512][3]; // two voiced frames
    std::int16_t gain1200[1024][6]; // Q8 dB
    std::int16_t lsf1200[384][10]; // stages of 256, 64, 32, 32 (Q15)
    std::int16_t lsfUnvoiced1200[512][10]; // Q15
    std::int16_t residual1200[448][20]; // stages of 256, 64, 64, 64 (Q17)
    std::int16_t interpolation1200[16][20]; // Q14
    std::int16_t mean600[11][20]; // class 0, then classes 1..5 options 0, 1 (Q15)
    std::int16_t lsf600[31040]; // stages by (class, option), see melpeLsfStage600
    std::int16_t gain600[6400]; // sets 0, 1, 2 by stage, 8 words a row (Q8 dB)
};

constexpr int kMelpeTableWords = 75740;
constexpr int kMelpeTableCount = 13;
static_assert(sizeof(MelpeTables) == 2 * kMelpeTableWords, "the table block has no padding");

// The tables the frame routines use; null until loaded. Never loads.
const MelpeTables* melpeTablesInUse();

// Row 0 of a stage (0-based) of the staged codebooks.
const std::int16_t* melpeLsfStage2400(const MelpeTables* t, int stage);
const std::int16_t* melpeLsfStage1200(const MelpeTables* t, int stage);
const std::int16_t* melpeResidualStage1200(const MelpeTables* t, int stage);
// Class 0 has one set for both options (option 1 uses its first three stages).
const std::int16_t* melpeMean600(const MelpeTables* t, int pairClass, int option);
const std::int16_t* melpeLsfStage600(const MelpeTables* t, int pairClass, int option, int stage);
const std::int16_t* melpeGainStage600(const MelpeTables* t, int set, int stage);

// How many times the process read a table file (for tests).
int melpeTablesLoadCount();
