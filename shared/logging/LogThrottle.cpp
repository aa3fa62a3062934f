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
    if (heldBack == 0) {
        note[0] = '\0';
    } else {
        std::snprintf(note, sizeof note, " (%llu similar lines held back)", static_cast<unsigned long long>(heldBack));
        heldBack = 0;
    }
    return note;
}
