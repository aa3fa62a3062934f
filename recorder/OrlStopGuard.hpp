// Decides when the recorder's stop has hung. A stop that takes more than hungStopMs is ended,
// unless the engine is still saving recordings (cutting that short loses what was recorded last)
// or still leaving and deleting its groups (thousands take longer than hungStopMs, and the saves
// of their last recordings come with them). Then the stop may run on for as long as that work
// keeps going, up to maxStopMs in all.
//
// A stop asked for during the start is a stop from that moment: the engine cuts its start short
// (a rebuild of the index ends after the batch under way, a wait for another process's lock ends
// at once), and the start's end counts as work of the stop, as saves do: a start that has not
// returned by maxStopMs has hung.
//
// Once the saves are done the engine closes its index: the clean-shutdown mark, then the
// write-ahead log copied into the file and truncated, each waiting for the disk (seconds apiece on
// a loaded one). That is a slow disk, not a hang, and ending the process then turns a clean stop
// into a failure (and loses the mark). A stop closing the index is never ended while the close has
// run less than maxCloseMs, wherever the stop's own time stands (a close that runs longer has
// hung), nor in the afterCloseMs that follow the close.
//
// A rebuild of the index that the engine had resumed when the stop came ends after its batch under
// way, which the stop waits for: on a machine that gives it little CPU, or with a slow disk, that is
// seconds between its steps. It counts as work of the stop while it has taken a step (or ended)
// within rebuildQuietMs, up to maxStopMs in all.
//
//     OrlStopGuard guard(nowMs);
//     every 100 ms: guard.takeStart(nowMs, starting);
//                   guard.takeGroupActivity(nowMs, read, ended);
//                   guard.takeIndexClose(nowMs, read, closing);
//                   guard.takeRebuild(nowMs, read, running, steps);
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
    // The longest an index's close may run, from when it is first seen: a few syncs that take
    // seconds each on a disk under pressure fit many times over.
    static constexpr int64_t maxCloseMs = 60000;
    // What is left of the stop once the index is closed (the engine's last events, the release of
    // its queues and the recorder's own) gets as long as a whole stop without any of it.
    static constexpr int64_t afterCloseMs = hungStopMs;
    // The longest a stop can run before it is ended: saving up to the bound, then closing.
    static constexpr int64_t longestStopMs = maxStopMs + maxCloseMs + afterCloseMs;
    // A rebuild that has taken no step for this long has hung.
    static constexpr int64_t rebuildQuietMs = hungStopMs;

    explicit OrlStopGuard(int64_t startedMs) : startedMs(startedMs) {}

    // Takes the engine's save figures (read false: the engine cannot tell) and says whether the
    // stop must be ended now.
    bool expired(int64_t nowMs, bool read, uint64_t inProgress, uint64_t begun);
    // Takes the engine's count of groups left or deleted (read false: the engine cannot tell);
    // called before expired() with the same time.
    void takeGroupActivity(int64_t nowMs, bool read, uint64_t ended);
    // Takes the engine's count of index closes running (read false: the engine cannot tell, and
    // what was known stands); called before expired() with the same time.
    void takeIndexClose(int64_t nowMs, bool read, uint64_t closing);
    // Whether the start (cut short for this stop) still runs; called before expired() with the
    // same time.
    void takeStart(int64_t nowMs, bool starting);
    // Takes the engine's count of index rebuilds running and of their steps (read false: the engine
    // cannot tell); called before expired() with the same time.
    void takeRebuild(int64_t nowMs, bool read, uint64_t running, uint64_t steps);
    // True while the engine was last seen rebuilding its index.
    bool rebuilding() const { return rebuildRunning; }
    // True while the engine was last seen closing its index.
    bool closing() const { return closingSinceMs >= 0; }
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
    int64_t closingSinceMs = -1; // -1: not closing
    int64_t closedMs = -1; // when the close was last seen to end; -1: never
    bool rebuildRunning = false;
    uint64_t lastRebuildSteps = 0;
    int64_t rebuildStepMs = -1; // when a rebuild was last seen to take a step or end; -1: never
};
