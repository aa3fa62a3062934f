/*
 * Searches incoming audio for one of a set of +1/-1 chip sequences, one per identifier, and
 * reports the best match. extractEnterpriseId appends samples to a ring buffer and, once
 * checkInterval new ones have arrived, has correlate score the sequences in turn. The ring and its
 * counters persist between calls, so a mark may span many small buffers. The index masks require
 * historySize to be a power of two.
 */
#include "engine/codecs/Watermarking.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* logTag = "Watermarking";

// One step of a 7-bit shift register: the XOR of the two tapped bits enters at bit 6 while the
// rest moves down. With taps 0 and 1, a register of 1 becomes 64.
unsigned step(unsigned reg, const unsigned taps[2])
{
    const unsigned bit = ((reg >> taps[0]) ^ (reg >> taps[1])) & 1u;
    return (reg >> 1) | (bit << 6);
}

// The sequences depend on the key only: built once for the process, shared by every reader.
const std::vector<Watermarking::Sequence>& allSequences()
{
    static const std::vector<Watermarking::Sequence> built = [] {
        std::vector<Watermarking::Sequence> list;
        list.reserve(Watermarking::maxIdentifier);
        for (unsigned n = 1; n <= Watermarking::maxIdentifier; ++n)
            list.push_back(Watermarking::chipSequence(static_cast<std::uint16_t>(n)));
        return list;
    }();
    return built;
}

} // namespace

Watermarking::Watermarking() : history(historySize, 0), sequences(allSequences()) {}

Watermarking::Sequence Watermarking::chipSequence(std::uint16_t identifier)
{
    // The remainder by 127 fits the seven bits of the register. A seed of 0 is replaced below,
    // because step would keep it at 0 for good.
    unsigned a = static_cast<unsigned>((identifier * multiplierA) % 127u);
    unsigned b = static_cast<unsigned>((identifier * multiplierB) % 127u);
    if (a == 0)
        a = 1;
    if (b == 0)
        b = 1;
    Sequence sequence{};
    for (std::size_t k = 0; k < chips; ++k) {
        sequence[k] = (a & 1u) != (b & 1u) ? 1 : -1;
        a = step(a, tapsA);
        b = step(b, tapsB);
    }
    return sequence;
}

// Needs at least span samples in the ring, as fill - span is unsigned; extractEnterpriseId checks
// that first. The score runs from 0 to 1: chip amplitudes of 100 that follow the sequence exactly
// give t = 100 * chips and s = 10000 * chips, hence 1. An inverted signal scores the same.
double Watermarking::correlate(const Sequence& sequence) const
{
    constexpr std::size_t span = chips * chipLength;
    constexpr std::size_t mask = historySize - 1;
    constexpr double half = static_cast<double>(chipLength / 2);
    // At most two alignments are tried, offsets 0 and 32. With exactly span samples the window is
    // 0 and so is the score.
    const std::size_t window = std::min<std::size_t>(fill - span, 64);
    double best = 0.0;
    for (std::size_t offset = 0; offset < window; offset += 32) {
        // The window ends offset samples before the newest one (never past it).
        const std::size_t start = (writeIndex + historySize - span - offset) & mask;
        double s = 0.0;
        double t = 0.0;
        for (std::size_t k = 0; k < chips; ++k) {
            std::int64_t sum = 0;
            const std::size_t chipStart = start + k * chipLength;
            for (std::size_t j = 0; j < chipLength; j += 2)
                sum += history[(chipStart + j) & mask];
            const double amplitude = static_cast<double>(sum) / half;
            s += amplitude * amplitude;
            t += sequence[k] * amplitude;
        }
        // Skips near silence, which also rules out a division by zero.
        if (s > 1.0)
            best = std::max(best, std::fabs(t) / std::sqrt(static_cast<double>(chips) * s));
    }
    return best;
}

Watermarking::Result Watermarking::extractEnterpriseId(const std::int16_t* samples, std::size_t count)
{
    if (samples == nullptr)
        throw std::invalid_argument("Buffer cannot be null");
    ILogger* log = getLogger();
    log->d(logTag, "Starting extractEnterpriseId with %zu samples", count);
    for (std::size_t i = 0; i < count; ++i) {
        history[writeIndex] = samples[i];
        writeIndex = (writeIndex + 1) & (historySize - 1);
        if (fill < historySize)
            ++fill;
    }
    sinceLastScan += count;
    log->d(logTag, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", fill, sinceLastScan);
    if (sinceLastScan < checkInterval) {
        log->d(logTag, "Not enough samples since last check (%zu < %zu)", sinceLastScan, checkInterval);
        return Result{};
    }
    // Reset rather than reduced by checkInterval, so surplus samples do not count towards the next
    // scan, and one call runs at most one scan.
    sinceLastScan = 0;
    if (fill < chipLength * chips) {
        log->d(logTag, "Not enough samples in history (%zu < %zu)", fill, chipLength * chips);
        return Result{};
    }
    log->d(logTag, "Starting enterprise ID scan");
    double best = 0.0;
    std::uint16_t bestId = 0;
    bool tested122 = false;
    unsigned scanned = 0;
    for (std::uint16_t n = 1; n <= maxIdentifier; ++n) {
        ++scanned;
        const double c = correlate(sequences[static_cast<std::size_t>(n - 1)]);
        if (n == 122) {
            log->i(logTag, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", c,
                   static_cast<double>(threshold), c >= threshold ? "DETECTED!" : "below threshold");
            tested122 = true;
        }
        if (n >= 120 && n <= 125)
            log->i(logTag, "Enterprise ID %u correlation: %.3f", static_cast<unsigned>(n), c);
        if (c > best) {
            log->d(logTag, "New best correlation %.3f for ID %u", c, static_cast<unsigned>(n));
            best = c;
            bestId = n;
        }
        // Later identifiers are then not compared at all, even if one would score higher.
        if (best > 0.8) {
            log->d(logTag, "Found very high correlation (%.3f) - early termination", best);
            break;
        }
    }
    log->d(logTag, "Checked %u enterprise IDs, best correlation: %.3f", scanned, best);
    if (!tested122)
        log->w(logTag, "Enterprise ID 122 was not tested (outside search range or limit)");
    // Only a scan updates these; the early returns above leave the previous values. The best
    // identifier is stored and returned even when it stays below the threshold, so callers must
    // check the found flag.
    lastCorrelation = best;
    lastIdentifier = bestId;
    const bool found = best > threshold;
    log->d(logTag, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", found ? 1 : 0,
           static_cast<unsigned>(bestId), best);
    return Result{found, bestId, best};
}
