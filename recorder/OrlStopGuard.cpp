#include "recorder/OrlStopGuard.hpp"

bool OrlStopGuard::expired(int64_t nowMs, bool read, uint64_t inProgress, uint64_t begun)
{
    if (read) {
        // The first figure is only the baseline: saves begun before the stop say nothing of it.
        if (inProgress > 0 || (sampled && begun != lastBegun)) {
            active = true;
            lastActiveMs = nowMs;
        }
        sampled = true;
        lastBegun = begun;
    }
    const int64_t elapsedMs = nowMs - startedMs;
    if (elapsedMs < hungStopMs)
        return false;
    const bool closingYet = closingSinceMs >= 0 && nowMs - closingSinceMs < maxCloseMs;
    const bool justClosed = closedMs >= 0 && nowMs - closedMs < afterCloseMs;
    if (closingYet || justClosed) {
        extended_ = true;
        return false;
    }
    const bool saving = active && nowMs - lastActiveMs < quietMs;
    const bool rebuilding = rebuildStepMs >= 0 && nowMs - rebuildStepMs < rebuildQuietMs;
    if ((saving || rebuilding) && elapsedMs < maxStopMs) {
        extended_ = true;
        return false;
    }
    return true;
}

void OrlStopGuard::takeGroupActivity(int64_t nowMs, bool read, uint64_t ended)
{
    if (!read)
        return;
    // As for saves, the first figure is only the baseline.
    if (groupsSampled && ended != lastEnded) {
        active = true;
        lastActiveMs = nowMs;
    }
    groupsSampled = true;
    lastEnded = ended;
}

void OrlStopGuard::takeIndexClose(int64_t nowMs, bool read, uint64_t closing)
{
    if (!read)
        return;
    if (closing > 0) {
        if (closingSinceMs < 0)
            closingSinceMs = nowMs;
        return;
    }
    if (closingSinceMs >= 0) {
        closingSinceMs = -1;
        closedMs = nowMs;
    }
}

void OrlStopGuard::takeStart(int64_t nowMs, bool starting)
{
    if (!starting)
        return;
    active = true;
    lastActiveMs = nowMs;
}

void OrlStopGuard::takeRebuild(int64_t nowMs, bool read, uint64_t running, uint64_t steps)
{
    if (!read)
        return;
    // A rebuild first seen running counts from then: the stop has only just begun to wait for it.
    // Its end is its last step: what follows it in the stop (the index's close among them) has not
    // begun yet.
    if (running == 0) {
        if (rebuildRunning)
            rebuildStepMs = nowMs;
        rebuildRunning = false;
    } else {
        if (!rebuildRunning || steps != lastRebuildSteps)
            rebuildStepMs = nowMs;
        rebuildRunning = true;
    }
    lastRebuildSteps = steps;
}
