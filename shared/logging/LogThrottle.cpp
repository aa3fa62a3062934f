/*
 * Judges lines by the caller's clock; a held-back line leaves lastMs alone, so a steady flood
 * still gets one line through per interval.
 */
#include "shared/logging/LogThrottle.hpp"

#include <cstdio>

const char* LogThrottle::admit(std::int64_t nowMs)
{
    if (!due(nowMs)) {
        ++heldBack;
        return nullptr;
    }
    return admitAlways(nowMs);
}

const char* LogThrottle::admitAlways(std::int64_t nowMs)
{
    written = true;
    lastMs = nowMs;
    // The note must be built before the count is cleared.
    formatNote(heldBack, note);
    heldBack = 0;
    return note;
}

void LogThrottle::formatNote(std::uint64_t heldBackLines, char (&out)[noteCapacity])
{
    if (heldBackLines == 0)
        out[0] = '\0';
    else
        std::snprintf(out, noteCapacity, " (%llu similar lines held back)",
                      static_cast<unsigned long long>(heldBackLines));
}
