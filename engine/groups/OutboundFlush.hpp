// A bounded wait for datagrams already queued to leave the process, for a leaving group whose last
// announcement must go out before its connections close. It blocks the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

namespace OutboundFlush {

// Checks drained() at once and then every millisecond until it holds (true) or limitMs have passed
// since the call (false).
bool waitUntilDrained(const std::function<bool()>& drained, int64_t limitMs);

} // namespace OutboundFlush
