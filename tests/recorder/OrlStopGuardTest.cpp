#include "recorder/OrlStopGuard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

namespace OrlStopGuardTests {

namespace {

struct Figures {
    bool read;
    uint64_t inProgress;
    uint64_t begun;
    bool groupsRead = false;
    uint64_t groupsEnded = 0;
    bool closeRead = false;
    uint64_t closing = 0;
    bool starting = false;
    bool rebuildRead = false;
    uint64_t rebuilds = 0;
    uint64_t rebuildSteps = 0;
};

// Feeds the guard one sample every 100 ms from a stop begun at 5000 ms, the way main's guard task
// does, and gives the time since the stop at which it first said to end the process.
int64_t expiryAfter(const std::function<Figures(int64_t sinceStopMs)>& engine)
{
    const int64_t startMs = 5000;
    OrlStopGuard guard(startMs);
    for (int64_t since = 0; since <= 2 * OrlStopGuard::longestStopMs; since += 100) {
        const Figures f = engine(since);
        guard.takeStart(startMs + since, f.starting);
        guard.takeGroupActivity(startMs + since, f.groupsRead, f.groupsEnded);
        guard.takeIndexClose(startMs + since, f.closeRead, f.closing);
        guard.takeRebuild(startMs + since, f.rebuildRead, f.rebuilds, f.rebuildSteps);
        if (guard.expired(startMs + since, f.read, f.inProgress, f.begun))
            return since;
    }
    return -1;
}

// An engine's figures over a stop, and when the guard should say to end the process.
struct StopCase {
    const char* description;
    std::function<Figures(int64_t sinceStopMs)> engine;
    int64_t expiresAt;
};

void expectExpiries(const std::vector<StopCase>& cases)
{
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.expiresAt, expiryAfter(c.engine));
    }
}

// A stop in phases: the start until startedMs, then saves until savedMs, then the index's close until
// closedMs (which the engine tells only when closeRead).
std::function<Figures(int64_t)> phases(int64_t startedMs, int64_t savedMs, int64_t closedMs, bool closeRead = true)
{
    return [=](int64_t t) {
        Figures f{true, t >= startedMs && t < savedMs ? 1u : 0u, 7};
        f.starting = t < startedMs;
        f.closeRead = closeRead;
        f.closing = t >= std::max(startedMs, savedMs) && t < closedMs ? 1 : 0;
        return f;
    };
}

TEST(OrlStopGuard, StopRunsPastTenSecondsOnlyWhileRecordingsAreSavedAndNeverPastTheBound)
{
    expectExpiries({
        {"engine that cannot tell",
         [](int64_t) {
             return Figures{false, 0, 0};
         },
         10000},
        {"nothing to save",
         [](int64_t) {
             return Figures{true, 0, 7};
         },
         10000},
        {"saves that ended at 4 s",
         [](int64_t t) {
             return Figures{true, t < 4000 ? 1u : 0u, 7};
         },
         10000},
        {"a save running until 25 s",
         [](int64_t t) {
             return Figures{true, t < 25000 ? 1u : 0u, 8};
         },
         24900 + OrlStopGuard::quietMs},
        {"short saves begun one after another until 30 s, none caught running",
         [](int64_t t) {
             return Figures{true, 0, uint64_t(std::min<int64_t>(t, 30000) / 700)};
         },
         29400 + OrlStopGuard::quietMs},
        {"saves begun before the stop only",
         [](int64_t) {
             return Figures{true, 0, 1000};
         },
         10000},
        {"saves that never end",
         [](int64_t) {
             return Figures{true, 3, 9};
         },
         OrlStopGuard::maxStopMs},
        {"figures that stop being read while saving",
         [](int64_t t) {
             return t < 15000 ? Figures{true, 1, 1} : Figures{false, 0, 0};
         },
         14900 + OrlStopGuard::quietMs},
    });
}

// Thousands of groups take longer than hungStopMs to leave and delete: the stop runs on while
// their count keeps rising, never past the bound, and not for groups ended before it.
TEST(OrlStopGuard, StopRunsPastTenSecondsWhileGroupsAreStillBeingLeftOrDeleted)
{
    expectExpiries({
        {"groups ended before the stop only",
         [](int64_t) {
             return Figures{true, 0, 7, true, 5000};
         },
         10000},
        {"groups ended one after another until 20 s",
         [](int64_t t) {
             return Figures{true, 0, 7, true, uint64_t(std::min<int64_t>(t, 20000) / 4)};
         },
         20000 + OrlStopGuard::quietMs},
        {"groups ended for ever",
         [](int64_t t) {
             return Figures{true, 0, 7, true, uint64_t(t)};
         },
         OrlStopGuard::maxStopMs},
        {"groups that cannot be read",
         [](int64_t t) {
             return Figures{true, 0, 7, false, uint64_t(t)};
         },
         10000},
        {"groups until 12 s, then saves until 18 s",
         [](int64_t t) {
             return Figures{true, t >= 12000 && t < 18000 ? 1u : 0u, 7, true, uint64_t(std::min<int64_t>(t, 12000))};
         },
         17900 + OrlStopGuard::quietMs},
    });
}

// Once the saves are done the engine closes its index, whose syncs take seconds apiece on a loaded
// disk: the stop runs on while the close does, wherever the stop's own time stands, and what
// follows the close gets a whole stop's time; a close that never ends is still ended.
TEST(OrlStopGuard, StopRunsOnWhileTheIndexClosesAndAHungCloseIsStillEnded)
{
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    // Saves in progress until savedMs, then the close from savedMs until closedMs.
    const auto stop = [](int64_t savedMs, int64_t closedMs, bool closeRead = true) {
        return phases(0, savedMs, closedMs, closeRead);
    };
    expectExpiries({
        {"a close from 2 s to 14 s", stop(2000, 14000), 14000 + OrlStopGuard::afterCloseMs},
        {"saves until 9 s, then a close until 20 s", stop(9000, 20000), 20000 + OrlStopGuard::afterCloseMs},
        {"saves nearly to the stop's bound, then a close past it", stop(59000, 75000),
         75000 + OrlStopGuard::afterCloseMs},
        {"a close ended by 3 s, then a hang", stop(1000, 3000), 3000 + OrlStopGuard::afterCloseMs},
        {"a close that never ends", stop(3000, never), 3000 + OrlStopGuard::maxCloseMs},
        {"saves until 50 s, then a close that never ends", stop(50000, never), 50000 + OrlStopGuard::maxCloseMs},
        {"a close that cannot be read", stop(2000, never, false), OrlStopGuard::hungStopMs},
    });
}

// A stop asked for during the start: the start, cut short by the engine, still runs a while (the
// batch of the index's rebuild under way). That is work of the stop as saves are, within the same
// bound, and what comes after it is guarded as ever.
// A rebuild the engine resumed before the stop ends after its batch under way, which the stop waits
// for. On a machine that gives it little CPU its steps come seconds apart: the stop runs on while
// they come (its end the last of them), and is ended once they stop for 10 s, or at the bound.
TEST(OrlStopGuard, ARebuildThatMovesKeepsTheStopAndOneThatStandsStillIsEnded)
{
    // A rebuild running until doneMs (-1: for ever), taking a step every stepMs until stillFromMs.
    const auto rebuild = [](int64_t doneMs, int64_t stepMs, int64_t stillFromMs) {
        return [=](int64_t t) {
            Figures f{true, 0, 7};
            f.rebuildRead = true;
            f.rebuilds = doneMs < 0 || t < doneMs ? 1 : 0;
            f.rebuildSteps = uint64_t(std::min(t, stillFromMs) / stepMs);
            return f;
        };
    };
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    expectExpiries({
        {"a step every 3 s, the batch done at 25 s", rebuild(25000, 3000, never), 35000},
        {"no CPU for 8 s at a time, the batch done at 30 s", rebuild(30000, 8000, never), 40000},
        {"standing still from 12 s on", rebuild(-1, 1000, 12000), 22000},
        {"standing still from the stop on", rebuild(-1, 1000, 0), OrlStopGuard::hungStopMs},
        {"moving for ever", rebuild(-1, 1000, never), OrlStopGuard::maxStopMs},
        {"an engine that cannot tell",
         [](int64_t) {
             Figures f{true, 0, 7};
             f.rebuilds = 1;
             f.rebuildSteps = 5;
             return f;
         },
         OrlStopGuard::hungStopMs},
    });
}

TEST(OrlStopGuard, AStartStillRunningAfterTheStopWasAskedForIsWorkOfTheStop)
{
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    const auto stop = [](int64_t startedMs, int64_t savedMs = 0, int64_t closedMs = 0) {
        return phases(startedMs, savedMs, closedMs);
    };
    expectExpiries({
        {"a start that ended at 3 s", stop(3000), OrlStopGuard::hungStopMs},
        {"a start that ended at 25 s", stop(25000), 24900 + OrlStopGuard::quietMs},
        {"a start that never ends", stop(never), OrlStopGuard::maxStopMs},
        {"a start until 20 s, then saves until 30 s", stop(20000, 30000), 29900 + OrlStopGuard::quietMs},
        {"a start until 50 s, then a close until 80 s", stop(50000, 0, 80000), 80000 + OrlStopGuard::afterCloseMs},
    });
}

} // namespace

} // namespace OrlStopGuardTests
