// Reads an enterprise identifier hidden in received speech as a spread-spectrum watermark: for
// identifier n, 127 chips of +1 or -1 (from two 7-bit shift registers seeded from n), each chip
// spread over chipLength samples. The reader keeps the most recent samples and, at most once per
// checkInterval samples, correlates the newest 127 chips' worth with the sequence of every
// identifier from 1 to 500. The key (multipliers and feedback taps) is shared with the embedder.
// One reader per inbound processor, called on its thread only; no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class Watermarking {
public:
    // The watermark's parameters and key, in one place.
    static constexpr float threshold = 0.6f;
    static constexpr std::size_t checkInterval = 4000;
    static constexpr std::size_t chipLength = 32;
    static constexpr std::size_t chips = 127;
    static constexpr std::uint16_t maxIdentifier = 500;
    static constexpr std::uint32_t multiplierA = 37;
    static constexpr std::uint32_t multiplierB = 89;
    // Feedback bits of each register (bit 6 takes their exclusive-or); both give period 127.
    static constexpr unsigned tapsA[2] = {0, 1};
    static constexpr unsigned tapsB[2] = {0, 3};
    static constexpr std::size_t historySize = 32768;
    static_assert(chipLength >= 2 && chipLength * chips <= historySize, "a chip needs two samples and 127 must fit");
    static_assert(multiplierA % 127 != 0 && multiplierB % 127 != 0 && multiplierA % 127 != multiplierB % 127,
                  "the two registers need different non-zero seeds");

    struct Result {
        bool found = false;
        std::uint16_t identifier = 0;
        double correlation = 0.0;
    };
    using Sequence = std::array<std::int8_t, chips>;

    Watermarking();

    // Adds the samples to the history and scans when one is due. Null samples throw
    // std::invalid_argument("Buffer cannot be null").
    Result extractEnterpriseId(const std::int16_t* samples, std::size_t count);

    // The chip sequence of an identifier (identifiers past 127 repeat those below).
    static Sequence chipSequence(std::uint16_t identifier);

private:
    double correlate(const Sequence& sequence) const;

    std::vector<std::int16_t> history;
    std::size_t writeIndex = 0;
    std::size_t fill = 0;
    std::size_t sinceLastScan = 0;
    double lastCorrelation = 0.0;
    std::uint16_t lastIdentifier = 0;
    // The sequences of identifiers 1 to maxIdentifier, built once for the process.
    const std::vector<Sequence>& sequences;
};
