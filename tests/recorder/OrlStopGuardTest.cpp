#include "recorder/OrlStopGuard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace OrlStopGuardTests {

namespace {

struct Figures {
    bool read;
    uint64_t inProgress;
    uint64_t begun;
    bool groupsRead = false;
    uint64_t groupsEnded = 0;
};

// Feeds the guard one sample every 100 ms from a stop begun at 5000 ms, the way main's guard task
// does, and gives the time since the stop at which it first said to end the process.
int64_t expiryAfter(const std::function<Figures(int64_t sinceStopMs)>& engine)
{
    const int64_t startMs = 5000;
    OrlStopGuard guard(startMs);
    for (int64_t since = 0; since <= 2 * OrlStopGuard::maxStopMs; since += 100) {
        const Figures f = engine(since);
        guard.takeGroupActivity(startMs + since, f.groupsRead, f.groupsEnded);
        if (guard.expired(startMs + since, f.read, f.inProgress, f.begun))
            return since;
    }
    return -1;
}

TEST(OrlStopGuard, StopRunsPastTenSecondsOnlyWhileRecordingsAreSavedAndNeverPastTheBound)
{
    struct Case {
        const char* description;
        std::function<Figures(int64_t)> engine;
        int64_t expiresAt;
    };
    const Case cases[] = {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.expiresAt, expiryAfter(c.engine));
    }
}

// Thousands of groups take longer than hungStopMs to leave and delete: the stop runs on while
// their count keeps rising, never past the bound, and not for groups ended before it.
TEST(OrlStopGuard, StopRunsPastTenSecondsWhileGroupsAreStillBeingLeftOrDeleted)
{
    struct Case {
        const char* description;
        std::function<Figures(int64_t)> engine;
        int64_t expiresAt;
    };
    const Case cases[] = {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.expiresAt, expiryAfter(c.engine));
    }
}

} // namespace

} // namespace OrlStopGuardTests
