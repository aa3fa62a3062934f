// Decides when the recorder's stop has hung. A stop that takes more than hungStopMs is ended,
// unless the engine is still saving recordings (cutting that short loses what was recorded last)
// or still leaving and deleting its groups (thousands take longer than hungStopMs, and the saves
// of their last recordings come with them). Then the stop may run on for as long as that work
// keeps going, up to maxStopMs in all.
//
//     OrlStopGuard guard(nowMs);
//     every 100 ms: guard.takeGroupActivity(nowMs, read, ended);
//                   if (guard.expired(nowMs, read, inProgress, begun)) end the process;
#pragma once

#include <cstdint>

class OrlStopGuard {
public:
    static constexpr int64_t hungStopMs = 10000;
    static constexpr int64_t maxStopMs = 60000;
    // Saves count as happening while one runs or waits, and for quietMs after the last one began:
    // between two groups' saves the engine may run none for a moment. Groups likewise for quietMs
    // after the last one was left or deleted.
    static constexpr int64_t quietMs = 2000;

    explicit OrlStopGuard(int64_t startedMs) : startedMs(startedMs) {}

    // Takes the engine's save figures (read false: the engine cannot tell) and says whether the
    // stop must be ended now.
    bool expired(int64_t nowMs, bool read, uint64_t inProgress, uint64_t begun);
    // Takes the engine's count of groups left or deleted (read false: the engine cannot tell);
    // called before expired() with the same time.
    void takeGroupActivity(int64_t nowMs, bool read, uint64_t ended);
    // True once it has let the stop run past hungStopMs.
    bool extended() const { return extended_; }

private:
    int64_t startedMs;
    bool sampled = false;
    uint64_t lastBegun = 0;
    bool active = false;
    int64_t lastActiveMs = 0;
    bool extended_ = false;
    bool groupsSampled = false;
    uint64_t lastEnded = 0;
};
