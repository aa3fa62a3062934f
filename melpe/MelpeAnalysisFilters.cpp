/*
 * Runs direct-form second-order sections in Q13 integer arithmetic over 16-bit speech. The tables
 * hold cascades, one row per section, and the caller filters through the rows in turn with a
 * separate memory for each. The block routine gets every output from the single-sample routine and
 * then shifts that memory, so consecutive blocks join without a seam.
 */
#include "melpe/MelpeAnalysisFilters.hpp"

#include "melpe/MelpeMath.hpp"

const std::int16_t kMelpeLowPass1k[3][6] = {
    {713, 1426, 713, -8192, 6884, -1543},
    {798, 1600, 801, -8192, 7723, -2731},
    {1016, 2028, 1012, -8192, 9793, -5657},
};

// The third cascade becomes the fourth by negating the odd-delay coefficients b1 and a1, which
// mirrors the response about a quarter of the sampling rate.
const std::int16_t kMelpeBandFilters[5][3][6] = {
    {{285, 567, 283, -8192, 13772, -6715}, {245, 491, 245, -8192, 11913, -4703}, {227, 455, 228, -8192, 11051, -3770}},
    {{5001, -10001, 5001, -8192, 14036, -7108},
     {429, 857, 429, -8192, 10624, -6408},
     {1359, 0, -1359, -8192, 11585, -5474}},
    {{4470, -8941, 4470, -8192, 9687, -6002},
     {1624, 3248, 1624, -8192, 645, -5339},
     {2399, 0, -2399, -8192, 4799, -3393}},
    {{4470, 8941, 4470, -8192, -9687, -6002},
     {1624, -3248, 1624, -8192, -645, -5339},
     {2399, 0, -2399, -8192, -4799, -3393}},
    {{1020, -2028, 1008, -8192, -9793, -5657},
     {795, -1599, 805, -8192, -7723, -2731},
     {713, -1426, 713, -8192, -6883, -1543}},
};

std::int16_t melpeIirSample(const std::int16_t* c, std::int16_t x, std::int16_t x1, std::int16_t x2, std::int16_t y1,
                            std::int16_t y2)
{
    // Every product and the sum stay well inside 32 bits for these coefficients; 64 bits keeps
    // that true for any.
    const std::int64_t s = static_cast<std::int64_t>(c[0]) * x + static_cast<std::int64_t>(c[1]) * x1
                           + static_cast<std::int64_t>(c[2]) * x2 + static_cast<std::int64_t>(c[4]) * y1
                           + static_cast<std::int64_t>(c[5]) * y2 + 4096;
    // The 4096 added above is half of 2^13, so the shift rounds to nearest before saturation.
    return melpeSat16(s >> 13);
}

void melpeIirSection(std::int16_t* x, const std::int16_t* c, std::int16_t* m, std::int16_t n)
{
    for (int i = 0; i < n; ++i) {
        // The input is saved first because x[i] is overwritten in place and the memory still needs
        // it.
        const std::int16_t in = x[i];
        const std::int16_t y = melpeIirSample(c, in, m[1], m[0], m[3], m[2]);
        m[0] = m[1];
        m[1] = in;
        m[2] = m[3];
        m[3] = y;
        x[i] = y;
    }
}
