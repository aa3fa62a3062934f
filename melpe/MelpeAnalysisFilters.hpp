// The second-order sections of the encoder's analysis: the 1 kHz low-pass of the pitch paths and
// the five voicing band filters (band 0, 0-500 Hz, is also the classifier's low-pass). Coefficients
// are (b0, b1, b2, a0, a1, a2) in Q13 with y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2];
// a0 only records the normalisation and is never read.
#pragma once

#include <cstdint>

extern const std::int16_t kMelpeLowPass1k[3][6];
extern const std::int16_t kMelpeBandFilters[5][3][6];

// One section in place over x[0..n), memory m = (x[-2], x[-1], y[-2], y[-1]) carried across calls.
void melpeIirSection(std::int16_t* x, const std::int16_t* c, std::int16_t* m, std::int16_t n);
// One output sample of a section from its input and the input and output pairs before it.
std::int16_t melpeIirSample(const std::int16_t* c, std::int16_t x, std::int16_t x1, std::int16_t x2, std::int16_t y1,
                            std::int16_t y2);
