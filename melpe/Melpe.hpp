// The MELPe vocoder core at 2400, 1200 and 600 bit/s: plain functions on a caller-owned state block,
// with no allocation, exceptions or logging. A state block is used by one thread at a time.
//
// The codebooks are not part of the build: they come from the operator's table file (named by
// OSTREL_MELPE_TABLES, described in melpe/TABLES.md), loaded once per process by melpeAvailability.
// Until tables are loaded the encoder writes nothing and the decoder writes silence.
#pragma once

#include <cstddef>
#include <cstdint>

struct MelpeEncoderState;
struct MelpeDecoderState;

// The bytes a caller allocates for a state: 24864 and 1512.
void melpeEncoderStateSize(std::int32_t* out);
void melpeDecoderStateSize(std::int32_t* out);
// Clear the whole block, then set the initial values.
void melpeEncoderInit(MelpeEncoderState* state);
void melpeDecoderInit(MelpeDecoderState* state);

// Codes melpeSamplesPerFrame(rate) samples into melpeFrameBytes(rate) bytes. The noise pre-processor
// rewrites samples in place unless skipNpp is non-zero. A rate other than 600, 1200 or 2400 writes
// nothing.
void melpeEncodeFrame(MelpeEncoderState* state, std::int16_t* samples, std::int32_t skipNpp, std::int16_t rate,
                      std::uint8_t* out);
// Decodes melpeFrameBytes(rate) bytes into count samples; count must be melpeSamplesPerFrame(rate),
// otherwise (or for another rate) nothing is written. skipPost leaves out the output post-filter.
void melpeDecodeFrame(MelpeDecoderState* state, std::int16_t* out, std::int32_t skipPost, std::int16_t count,
                      std::int16_t rate, const std::uint8_t* data);

// Frame geometry: 600 -> 7 bytes, 720 samples, 90 ms; 1200 -> 11, 540, 67.5; 2400 -> 7, 180, 22.5;
// any other rate 0.
int melpeFrameBytes(int rate);
double melpeFrameDurationMs(int rate);
int melpeSamplesPerFrame(int rate);

// The table file.
constexpr std::size_t kMelpeTablesFileBytes = 151512;
// Whether bytes[0..size) is a table file the core can use; on refusal a one-line reason goes to
// reason (when given). Placeholder tables pass only with allowPlaceholder.
bool melpeTablesCheck(const std::uint8_t* bytes, std::size_t size, bool allowPlaceholder, char* reason,
                      std::size_t reasonSize);
// Writes a placeholder table file of kMelpeTablesFileBytes bytes: plausible but invented values,
// never interoperable, for tests, fuzzing and benchmarks.
void melpeTablesMakePlaceholder(std::uint32_t seed, std::uint8_t* bytes);
// Loads the tables named by OSTREL_MELPE_TABLES on the first call (thread-safe; the first result
// stands for the process) and tells whether the core can run; otherwise *reason (when given) says
// why, "no table file configured" when the variable is unset or empty.
bool melpeAvailability(const char** reason);
// The reason melpeAvailability gives while no table file is configured.
extern const char* const kMelpeNoTablesConfigured;
// For tests: before the first melpeAvailability, installs placeholder tables from the seed and makes
// the core available. False when the process had already decided.
bool melpeTablesInstallPlaceholderForTesting(std::uint32_t seed);
