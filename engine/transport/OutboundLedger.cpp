#include "engine/transport/OutboundLedger.hpp"

#include <algorithm>

void OutboundLedger::lost(std::uint64_t number)
{
    {
        std::lock_guard<std::mutex> lock(runsMutex);
        Run* newest = runCount == 0 ? nullptr : &runs[(runHead + runCount - 1) % keptRuns];
        if (newest != nullptr && number + 1 >= newest->first && number <= newest->last + 1) {
            newest->first = std::min(newest->first, number);
            newest->last = std::max(newest->last, number);
        } else {
            if (runCount == keptRuns) {
                const Run& oldest = runs[runHead];
                forgottenFrom = forgottenThrough == 0 ? oldest.first : std::min(forgottenFrom, oldest.first);
                forgottenThrough = std::max(forgottenThrough, oldest.last);
                runHead = (runHead + 1) % keptRuns;
                --runCount;
            }
            runs[(runHead + runCount) % keptRuns] = Run{number, number};
            ++runCount;
        }
    }
    lostItems.fetch_add(1, std::memory_order_relaxed);
    // Settled after the run is noted: whoever sees the stretch settled sees the loss too.
    settled.fetch_add(1, std::memory_order_release);
}

OutboundLedger::Fate OutboundLedger::fate(std::uint64_t from, std::uint64_t to) const
{
    if (settledCount() < to)
        return Fate::waiting;
    if (to <= from)
        return Fate::left;
    // The asker (a transmission's end, on "engineMainQ") never waits for a sender that holds the
    // lock to note a loss: it looks again later.
    std::unique_lock<std::mutex> lock(runsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return Fate::waiting;
    if (forgottenThrough > from && forgottenFrom <= to)
        return Fate::notAllLeft;
    for (std::size_t i = 0; i < runCount; ++i) {
        const Run& run = runs[(runHead + i) % keptRuns];
        if (run.first <= to && run.last > from)
            return Fate::notAllLeft;
    }
    return Fate::left;
}
