// The most of a run of times (in order, milliseconds) that fall within any span of spanMs: how many
// of something a test saw in its busiest second.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

inline size_t mostWithin(const std::vector<int64_t>& times, int64_t spanMs = 1000)
{
    size_t most = 0;
    size_t from = 0;
    for (size_t to = 0; to < times.size(); ++to) {
        while (times[to] - times[from] >= spanMs)
            ++from;
        most = std::max(most, to - from + 1);
    }
    return most;
}
