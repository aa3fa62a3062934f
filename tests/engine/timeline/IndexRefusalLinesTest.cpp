// What the index's refusals say: a row refused for good (a read-only index file) is said at most
// once per interval however many recordings meet it, and the stop's count of rows of groomed files
// left in the index counts only rows the index holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <sqlite3.h>

#include "engine/timeline/GroomedRowDeletes.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace IndexRefusalLinesTests {

namespace {

using TimelineStoreTest::EventsDatabase;

int linesBeginning(CapturingLogger& logger, int level, const char* tag, const std::string& text)
{
    int n = 0;
    for (const std::string& line : logger.texts(level, tag))
        n += line.rfind(text, 0) == 0 ? 1 : 0;
    return n;
}

TEST(IndexRefusalLines, RowsAReadOnlyIndexRefusesAreSaidAtMostOncePerInterval)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    EventsDatabase writable(dir.path("events.db"));
    sqlite3* readOnly = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.path("events.db").c_str(), &readOnly, SQLITE_OPEN_READONLY, nullptr));
    std::atomic<bool> incomplete{false};
    constexpr int recordings = 50;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < recordings; ++i) {
        TimelineDatabase::RowValues values;
        values.eventId = "event-" + std::to_string(i);
        values.groupId = "g";
        TimelineDatabase::RowWrite row(readOnly, values, &incomplete);
        EXPECT_FALSE(row.run());
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    sqlite3_close(readOnly);
    EXPECT_TRUE(incomplete.load());
    EXPECT_EQ(0u, writable.count());
    // One line per interval that the loop lasted (another test may have used the first).
    EXPECT_LE(linesBeginning(log.logger, ILogger::levelError, "TimelineEvent",
                             "database error 8 on INSERT OR REPLACE in offloaded event i/o"),
              1 + elapsedMs / LogThrottle::defaultIntervalMs);
}

// The stop gives up the rows of files it groomed last and those that waited; its line counts the
// rows the index holds of them, not the files whose rows were never written.
TEST(IndexRefusalLines, TheStopCountsOnlyRowsOfGroomedFilesTheIndexHolds)
{
    struct Case {
        std::vector<GroomedRowDeletes::Row> groomed;
        const char* line; // null: none
        GroomedRowDeletes::Outcome outcome;
    };
    const Case cases[] = {
        {{{"a", "g"}, {"b", "g"}, {"never-written", "g"}, {"a", "copy"}},
         "2 rows of groomed files left in the index",
         GroomedRowDeletes::Outcome::leftToRebuild},
        {{{"never-written", "g"}, {"b", "copy"}}, nullptr, GroomedRowDeletes::Outcome::deleted},
    };
    for (const Case& c : cases) {
        ScopedCapturingLogger log;
        EventsDatabase db;
        db.insert("a", "g", 1000, 2000, false, "{}");
        db.insert("b", "g", 1000, 2000, false, "{}");
        GroomedRowDeletes deletes;
        EXPECT_EQ(c.outcome, deletes.leave(db.db, c.groomed, 0));
        EXPECT_EQ(c.line != nullptr ? 1 : 0, linesBeginning(log.logger, ILogger::levelWarning, "TimelineManager",
                                                            c.line != nullptr ? c.line : "rows of groomed files left"));
        if (c.line == nullptr)
            EXPECT_EQ(0, linesBeginning(log.logger, ILogger::levelWarning, "TimelineManager", "0 rows"));
        EXPECT_EQ(0u, deletes.waitingCount());
    }
}

// A database that refuses the deletes for good (read-only) gives them up at once: the line counts
// the rows it holds of them.
TEST(IndexRefusalLines, DeletesRefusedForGoodCountOnlyRowsTheIndexHolds)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    {
        EventsDatabase db(dir.path("events.db"));
        db.insert("a", "g", 1000, 2000, false, "{}");
    }
    sqlite3* readOnly = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.path("events.db").c_str(), &readOnly, SQLITE_OPEN_READONLY, nullptr));
    GroomedRowDeletes deletes;
    EXPECT_EQ(GroomedRowDeletes::Outcome::leftToRebuild,
              deletes.deleteRows(readOnly, {{"a", "g"}, {"never-written", "g"}}, 0));
    sqlite3_close(readOnly);
    EXPECT_EQ(1, linesBeginning(log.logger, ILogger::levelError, "TimelineManager",
                                "1 rows of groomed files left in the index"));
}

} // namespace

} // namespace IndexRefusalLinesTests
