/*
 * Replaces unusable internals settings with working values and records each replacement. The
 * helpers change a member and append to the caller's list in one step, so the list matches what
 * was changed. The streaming interval is instead rounded on each call, and its member keeps the
 * configured number.
 */
#include "shared/config/EnginePolicyInternals.hpp"

namespace ConfigurationObjects {

namespace {

constexpr uint32_t kDefaultPooledMb = 4;
constexpr uint32_t kDefaultActiveObjects = 4096;
constexpr int32_t kDefaultQsConnectionTimeoutSecs = 5;
constexpr int32_t kDefaultQsTransactionTimeoutMs = 10000;
constexpr int32_t kDefaultStickyTidHangSecs = 10;
constexpr int32_t kUriStreamingStepMs = 10;

// The record keeps the key pointer, not a copy of the text, so pass a string literal.
void defaultIfZero(uint32_t& member, uint32_t value, const char* key, std::vector<PolicyCorrection>& out)
{
    if (member == 0) {
        member = value;
        out.push_back({key, value, true});
    }
}

// The engine's pools never get an object-count limit on their free lists: the byte limit governs.
void forceZero(uint32_t& member, const char* key, std::vector<PolicyCorrection>& out)
{
    if (member != 0) {
        member = 0;
        // Marked as not logged, unlike the defaults; a count that is already 0 adds no record.
        out.push_back({key, 0, false});
    }
}

} // namespace

void PolicyCorrection::defaultIfBelowOne(int32_t& member, int32_t value, const char* key,
                                         std::vector<PolicyCorrection>& out)
{
    if (member < 1) {
        member = value;
        // The record holds an unsigned number, so the default must not be negative.
        out.push_back({key, static_cast<uint32_t>(value), true});
    }
}

std::vector<PolicyCorrection> EnginePolicyInternals::applyEngineCorrections()
{
    std::vector<PolicyCorrection> out;
    // The order of these calls is the order of the returned list. Each value put in passes its own
    // check, so a second run returns an empty list.
    defaultIfZero(tuning.maxPooledRtpMb, kDefaultPooledMb, "maxPooledRtpMb", out);
    defaultIfZero(tuning.maxActiveRtpObjects, kDefaultActiveObjects, "maxActiveRtpObjects", out);
    defaultIfZero(tuning.maxPooledBlobMb, kDefaultPooledMb, "maxPooledBlobMb", out);
    defaultIfZero(tuning.maxActiveBlobObjects, kDefaultActiveObjects, "maxActiveBlobObjects", out);
    defaultIfZero(tuning.maxPooledBufferMb, kDefaultPooledMb, "maxPooledBufferMb", out);
    defaultIfZero(tuning.maxActiveBufferObjects, kDefaultActiveObjects, "maxActiveBufferObjects", out);
    forceZero(tuning.maxPooledRtpObjects, "maxPooledRtpObjects", out);
    forceZero(tuning.maxPooledBlobObjects, "maxPooledBlobObjects", out);
    forceZero(tuning.maxPooledBufferObjects, "maxPooledBufferObjects", out);

    // Both relay time-outs are 0 unless configured, so an untouched section gets 5 seconds and
    // 10000 ms here.
    PolicyCorrection::defaultIfBelowOne(qsConnectionTimeoutSecs, kDefaultQsConnectionTimeoutSecs,
                                        "qsConnectionTimeoutSecs", out);
    PolicyCorrection::defaultIfBelowOne(qsTransactionTimeoutMs, kDefaultQsTransactionTimeoutMs,
                                        "qsTransactionTimeoutMs", out);
    PolicyCorrection::defaultIfBelowOne(stickyTidHangSecs, kDefaultStickyTidHangSecs, "stickyTidHangSecs", out);
    return out;
}

int32_t EnginePolicyInternals::effectiveUriStreamingIntervalMs() const
{
    // Division drops the remainder: 65 gives 6 steps and 60 ms, while 9 gives 0 steps, raised to
    // one, so 10 ms.
    const int32_t steps = uriStreamingIntervalMs / kUriStreamingStepMs;
    return (steps < 1 ? 1 : steps) * kUriStreamingStepMs;
}

} // namespace ConfigurationObjects
