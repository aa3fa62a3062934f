// The engine and its timeline store together: a row lost during a run keeps the run from being
// recorded as a clean stop, so the next start rebuilds the index from the stored files.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "engine/core/Engine.hpp"
#include "engine/timeline/Timeline.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineTimelineStoreTests {

namespace {

// Runs a real engine against a temporary data directory, then reads its SQLite file through a
// separate read-only connection to see what reached the disk. Each test starts an engine, records
// an event, shuts the engine down and only then checks the event's row count and the shutdown
// mark. Engines started within one test share the directory, so a later start meets the files, the
// mark and even the triggers left by the earlier one.
std::string singleText(const std::string& file, const char* sql)
{
    sqlite3* db = nullptr;
    // Stays in place when the open, the prepare or the step fails, or when the value is NULL, so a
    // failed lookup can't pass for "0" or "1".
    std::string text = "<missing>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW
            && sqlite3_column_text(statement, 0) != nullptr)
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // The column text belongs to the statement, so it has to be copied into the string before
        // this call.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return text;
}

class EngineTimelineStore : public ::testing::Test {
protected:
    std::unique_ptr<Engine> startedEngine()
    {
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"timelines", {{"disableSigningAndVerification", true}}},
            {"database", {{"type", 2}}}};
        auto engine = std::make_unique<Engine>();
        // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function
        // that returns a value.
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        EXPECT_TRUE(engine->start());
        return engine;
    }

    // Records one application event on group "g" and returns its id.
    static std::string recordEvent(Engine& engine)
    {
        Timeline* timeline = engine.getGroupTimeline("g", "G");
        EXPECT_NE(nullptr, timeline);
        if (timeline == nullptr)
            return std::string();
        RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentJson, 1, 0));
        event->end();
        const std::string id = event->id();
        timeline->release();
        return id;
    }

    static void shutDown(Engine& engine)
    {
        engine.stop();
        engine.performCleanup();
    }

    std::string databaseFile() const { return dir.path("data") + "/ostrel-engine.sqlite"; }
    std::string shutdownMark() const
    {
        return singleText(databaseFile(), "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok';");
    }
    // COUNT(*) yields a row even when nothing matches, so "0" means the event has no row, while
    // "<missing>" means the query itself failed.
    std::string rowCount(const std::string& id) const
    {
        return singleText(databaseFile(),
                          ("SELECT COUNT(*) FROM timeline_events WHERE event_id = '" + id + "';").c_str());
    }

    TemporaryDirectory dir;
    ScopedCapturingLogger log;
};

TEST_F(EngineTimelineStore, SavedEventsGetTheirRowsAndACleanStop)
{
    auto engine = startedEngine();
    const std::string id = recordEvent(*engine);
    shutDown(*engine);
    EXPECT_EQ("1", rowCount(id));
    EXPECT_EQ("1", shutdownMark());
}

TEST_F(EngineTimelineStore, LostRowLeavesTheStopUncleanAndTheNextStartRebuilds)
{
    auto engine = startedEngine();
    // The trigger is stored in the database file, so it outlasts this engine and also refuses
    // inserts during the next start.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(engine->getDatabaseHandle(),
                                      "CREATE TRIGGER refuse BEFORE INSERT ON timeline_events "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                      nullptr, nullptr, nullptr));
    const std::string id = recordEvent(*engine);
    shutDown(*engine);
    EXPECT_EQ("0", rowCount(id));
    EXPECT_EQ("0", shutdownMark());

    // The new engine starts before the assignment destroys the old one, so the old one must
    // already be shut down.
    engine = startedEngine();
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(engine->getDatabaseHandle(), "DROP TRIGGER refuse;", nullptr, nullptr, nullptr));
    shutDown(*engine);
    // The trigger still stood during that start's rebuild: the index is still known incomplete.
    EXPECT_EQ("0", shutdownMark());

    // No event is recorded here: the count can go from "0" to "1" only through the rebuild, now
    // that the trigger is gone.
    engine = startedEngine();
    shutDown(*engine);
    EXPECT_EQ("1", rowCount(id));
    EXPECT_EQ("1", shutdownMark());
}

} // namespace

} // namespace EngineTimelineStoreTests
