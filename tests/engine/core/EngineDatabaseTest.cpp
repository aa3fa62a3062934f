/*
 * Checks how EngineDatabase opens, marks, upgrades, compacts and closes its SQLite file, and how
 * the free SQL helpers behave on a bare connection. Most tests seed a file if they need to, open
 * it, look at what the open decided or logged, close it and look at the file again. The
 * shutdown_ok row links one run to the next: an open sets it to 0 and close(true) to 1, so a 0
 * found by a later open tells of a run that was cut short. Checks of the file mostly use a second
 * connection, which sees nothing but committed data.
 */
#include "engine/core/EngineDatabase.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineDatabaseTests {

namespace {

// A connection of the test's own, so what is checked does not go through the code under test.
// Rows 1 to count (their tx_id), each with a metadata text of 400 bytes.
bool insertRows(sqlite3* db, int count)
{
    // The recursive part adds x + 1 while x is below count, so a count of 3 yields 1, 2 and 3. The
    // starting row is there before the condition is tested, so a count of 0 would still insert one
    // row. Since tx_id equals x, a later DELETE with tx_id <= n removes exactly the first n rows.
    const std::string sql = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
                            + std::to_string(count)
                            + ") INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, "
                              "in_progress, metadata, tx_id) SELECT 'event-' || x, 'group', 1, 1, x, 0, "
                              "printf('%.400c', 'm'), x FROM n;";
    return execSql(db, nullptr, nullptr, sql.c_str());
}

// Owns one raw SQLite handle from construction to destruction. It can seed a file before the
// engine opens it, watch it while the engine has it open, or hold a lock or a read transaction
// against it. Failures are reported to the running test, not returned.
class Inspector {
public:
    explicit Inspector(const std::string& file)
    {
        // SQLITE_OPEN_CREATE lets a test seed a file that does not exist yet. Its directory must
        // exist, since SQLite creates no directories.
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file;
    }
    ~Inspector() { sqlite3_close(db); }

    // Returns the first column of each row as text, in the order of the statement. A statement
    // without rows, such as BEGIN or COMMIT, still runs and gives an empty vector, which is how
    // the tests use it to start and end a read transaction.
    std::vector<std::string> column(const std::string& sql)
    {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        // A failed prepare leaves the statement null, so the early return has nothing to finalize.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // SQLite owns this text and may free it at the next step or at the finalize, so it is
            // copied into a string at once. SQL NULL comes back as a null pointer and is turned
            // into "<null>", which keeps it apart from an empty text.
            const unsigned char* text = sqlite3_column_text(statement, 0);
            out.push_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
        }
        // Without the finalize, sqlite3_close in the destructor would refuse with SQLITE_BUSY and
        // the handle would stay open.
        sqlite3_finalize(statement);
        return out;
    }
    std::string shutdownMark()
    {
        const std::vector<std::string> rows =
            column("SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'");
        // An absent row reads "<missing>" and a row holding NULL reads "<null>", so a test that
        // expects "0" or "1" shows which of the two it met.
        return rows.empty() ? "<missing>" : rows.front();
    }
    // The assertion returns from exec alone: a failed statement marks the test as failed, but the
    // caller goes on with its next line.
    void exec(const char* sql) { ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql; }

private:
    sqlite3* db = nullptr;
};

// Googletest builds a new fixture for each test, so each one starts with its own directory and log
// capture. Tests that loop over cases have to make a fresh directory or clear the log themselves.
class EngineDatabaseTest : public ::testing::Test {
protected:
    std::string file() const { return dir.path("engine.sqlite"); }

    TemporaryDirectory dir;
    ScopedCapturingLogger log;
};

TEST_F(EngineDatabaseTest, FreshFileGetsSchemaAndTheRunningMarkThenTheCleanMark)
{
    EngineDatabase database;
    ASSERT_TRUE(database.open(file(), false));
    // No mark at all is not a crash: maintenance without the unexpected-shutdown message.
    EXPECT_TRUE(database.maintenanceRequired());
    EXPECT_EQ(0, log.logger.count(kInfo, "Engine", "database: detected previously unexpected shutdown"));

    // The inspector stays open across the close below, so the same connection sees the mark go
    // from 0 to 1.
    Inspector inspector(file());
    EXPECT_EQ((std::vector<std::string>{"engine_kv_pairs", "timeline_events"}),
              inspector.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
    // Listed in the order that ORDER BY name returns, as the vectors are compared element by
    // element. The LIKE pattern leaves out the indexes SQLite makes for primary keys, whose names
    // begin with sqlite_autoindex.
    const std::vector<std::string> expectedIndexes = {
        "idx_timeline_events_alias",       "idx_timeline_events_archived", "idx_timeline_events_direction",
        "idx_timeline_events_event_id",    "idx_timeline_events_group_id", "idx_timeline_events_gts",
        "idx_timeline_events_in_progress", "idx_timeline_events_node_id",  "idx_timeline_events_ts_ended",
        "idx_timeline_events_ts_started",  "idx_timeline_events_tx_id",    "idx_timeline_events_type"};
    EXPECT_EQ(expectedIndexes, inspector.column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE "
                                                "'idx_%' ORDER BY name"));
    EXPECT_EQ("0", inspector.shutdownMark());

    database.close(true);
    EXPECT_FALSE(database.isOpen());
    EXPECT_EQ("1", inspector.shutdownMark());
}

// What the previous run left decides on maintenance.
TEST_F(EngineDatabaseTest, MaintenanceDecisionFollowsThePreviousRun)
{
    // One earlier state of the file and what an open must make of it. The last two fields have
    // defaults, so the rows without a rebuild can leave them out.
    struct Case {
        const char* previousMark; // null: no row
        bool force;
        bool maintenance;
        bool crashMessage;
        // The path a rebuild under way wrote last (null: no rebuild under way); its line.
        const char* rebuildThrough = nullptr;
        bool rebuildMessage = false;
    };
    // Only "1" without force and without a rebuild under way spares the maintenance. A "0" gives
    // the crash message only when nothing else explains the maintenance: with force the policy
    // message takes its place, and with a rebuild under way the rebuild message does. A mark such
    // as "yes" is neither clean nor a crash, so it brings maintenance without a message.
    const Case cases[] = {
        {nullptr, false, true, false},
        {"1", false, false, false},
        {"0", false, true, true},
        {"yes", false, true, false},
        {"1", true, true, false},
        {"0", true, true, false},
        // A rebuild cut short by a stop (or a kill) goes on, whatever else the last run recorded.
        {"0", false, true, false, "/t/g/e.json", true},
        {"1", false, true, false, "/t/g/e.json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.previousMark == nullptr ? "<none>" : c.previousMark) + (c.force ? " forced" : ""));
        // Each case needs a file of its own, because the open in the case before has already
        // written a mark into the old one.
        TemporaryDirectory fresh;
        const std::string path = fresh.path("e.sqlite");
        // The block closes the seeding connection before the engine opens the file. The rebuild
        // row is written only beside a mark, since its table is created here; a case with a
        // rebuild path therefore needs a previousMark.
        if (c.previousMark != nullptr) {
            Inspector seed(path);
            seed.exec("CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);");
            seed.exec(
                (std::string("INSERT INTO engine_kv_pairs VALUES('shutdown_ok','") + c.previousMark + "')").c_str());
            if (c.rebuildThrough != nullptr)
                seed.exec((std::string("INSERT INTO engine_kv_pairs VALUES('timeline_rebuild_through','")
                           + c.rebuildThrough + "')")
                              .c_str());
        }
        // The counts below are per case, so messages from the cases before must go first.
        log.logger.clear();
        EngineDatabase database;
        ASSERT_TRUE(database.open(path, c.force));
        EXPECT_EQ(c.maintenance, database.maintenanceRequired());
        EXPECT_EQ(c.crashMessage ? 1 : 0,
                  log.logger.count(kInfo, "Engine", "database: detected previously unexpected shutdown"));
        EXPECT_EQ(c.force ? 1 : 0, log.logger.count(kInfo, "Engine", "forcing database maintenance as per policy"));
        EXPECT_EQ(c.rebuildMessage ? 1 : 0,
                  log.logger.count(kInfo, "Engine",
                                   "database: the rebuild of the index that an earlier run began is not done - it "
                                   "goes on"));
        // Whatever the case found, the file says "running" as long as the database is open.
        EXPECT_EQ("0", Inspector(path).shutdownMark());
    }
}

// The destructor on its own must not write the clean mark; only an explicit close(true) does. The
// second open then finds the 0 left by the first and reports it once.
TEST_F(EngineDatabaseTest, RunThatDidNotCloseIsSeenByTheNextOpen)
{
    {
        EngineDatabase first;
        ASSERT_TRUE(first.open(file(), false));
        // Dropped without the owner's close: as if the process had died.
    }
    EngineDatabase second;
    ASSERT_TRUE(second.open(file(), false));
    EXPECT_TRUE(second.maintenanceRequired());
    EXPECT_EQ(1, log.logger.count(kInfo, "Engine", "database: detected previously unexpected shutdown"));
}

TEST_F(EngineDatabaseTest, IndexMarkedIncompleteKeepsTheRunningMark)
{
    EngineDatabase database;
    ASSERT_TRUE(database.open(file(), false));
    // The flag outweighs the true passed to close: the mark stays 0, so the next open asks for
    // maintenance. The second half reuses the same object to show that open resets the flag, and
    // that it does not last for the life of the object.
    database.markIndexIncomplete();
    database.close(true);
    EXPECT_EQ("0", Inspector(file()).shutdownMark());

    // A new open starts with a complete index again.
    ASSERT_TRUE(database.open(file(), false));
    database.close(true);
    EXPECT_EQ("1", Inspector(file()).shutdownMark());
}

// Another process holds the database while it opens: the running mark is refused. Until it is
// written, the marker beside the file stands in for it (a stop does not mark the run clean, the
// next open rebuilds); a later try writes it and the marker goes.
TEST_F(EngineDatabaseTest, RunningMarkRefusedAtOpenLeavesTheMarkerUntilItIsWritten)
{
    // The marker is a file named after the database with a suffix, so it can be written while the
    // database itself is locked. The check only asks whether it exists.
    const std::string marker = file() + EngineDatabase::rebuildMarkerSuffix;
    const auto markerLeft = [&] { return access(marker.c_str(), F_OK) == 0; };
    // Opens the database while another connection holds the write lock, and returns with the lock
    // released but the mark still unwritten. What happens next is up to the caller: close at once,
    // or try again later.
    const auto openWhileHeld = [&](EngineDatabase& database) {
        Inspector other(file());
        // BEGIN IMMEDIATE takes the write lock straight away, while a plain BEGIN would wait for
        // the first write. Reads by the engine still work, which is why the open can succeed with
        // just the mark refused.
        other.exec("BEGIN IMMEDIATE;");
        EXPECT_TRUE(database.open(file(), false));
        EXPECT_TRUE(markerLeft());
        EXPECT_FALSE(database.isRunningStateRecorded());
        // Counts the errors since the log was last cleared, so a block that calls this after
        // another has logged must clear the log first.
        EXPECT_EQ(1u, log.logger.texts(kError, "Engine").size());
        // While the lock stays, a try gives up at once and the marker still stands in.
        database.stopWaitingForLocks();
        // True here does not mean that the mark was written. That has to be asked of
        // isRunningStateRecorded, which still says no.
        EXPECT_TRUE(database.recordRunningState());
        EXPECT_FALSE(database.isRunningStateRecorded());
        other.exec("ROLLBACK;");
    };
    {
        // An ordinary run first, so that the file has its tables and a clean mark of 1 before the
        // lock is taken. That stale 1 is what makes the marker necessary: on its own it would tell
        // the next open that all is well.
        EngineDatabase database;
        ASSERT_TRUE(database.open(file(), false));
        database.close(true);
    }
    {
        EngineDatabase database;
        openWhileHeld(database);
        database.close(true);
    }
    EXPECT_TRUE(markerLeft()) << "a stop without the running mark";
    {
        log.logger.clear();
        EngineDatabase database;
        ASSERT_TRUE(database.open(file(), false));
        EXPECT_TRUE(database.maintenanceRequired()) << "the last clean mark was not this run's";
        EXPECT_FALSE(markerLeft());
        EXPECT_EQ("0", Inspector(file()).shutdownMark());
        database.close(true);
    }
    {
        log.logger.clear();
        EngineDatabase database;
        openWhileHeld(database);
        // Sleeps 50 ms longer than the retry interval, so that the next try is due. The lock has
        // gone by then, and the try writes the 0, removes the marker and lets the close write a 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(EngineDatabase::runningStateRetryMs + 50));
        EXPECT_TRUE(database.recordRunningState());
        EXPECT_TRUE(database.isRunningStateRecorded());
        EXPECT_FALSE(markerLeft());
        EXPECT_EQ("0", Inspector(file()).shutdownMark());
        database.close(true);
        EXPECT_EQ("1", Inspector(file()).shutdownMark());
    }
}

// The seeded table has the older columns without tx_id and one row. The first open has to add the
// column and keep the row. The second open has to notice that the column is there, since SQLite
// refuses to add a column twice.
TEST_F(EngineDatabaseTest, OldTableGainsTxIdOnce)
{
    {
        Inspector seed(file());
        seed.exec("CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
                  "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT "
                  "NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) "
                  "NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL);");
        seed.exec("INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, in_progress) "
                  "VALUES('{e}', '{g}', 1, 1, 0, 0)");
    }
    for (int run = 0; run < 2; ++run) {
        EngineDatabase database;
        ASSERT_TRUE(database.open(file(), false)) << database.lastError();
        database.close(true);
        Inspector inspector(file());
        EXPECT_EQ((std::vector<std::string>{"1"}),
                  inspector.column("SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name='tx_id'"));
        EXPECT_EQ((std::vector<std::string>{"{e}"}), inspector.column("SELECT event_id FROM timeline_events"));
    }
}

// Rows of earlier runs held ids of 2^31 and above as negative 32-bit values; after an open they read
// as the unsigned ids the metadata shows, once, and other values stay as they were.
TEST_F(EngineDatabaseTest, NegativeTxIdsOfEarlierRunsBecomeUnsignedOnOpen)
{
    {
        EngineDatabase database;
        ASSERT_TRUE(database.open(file(), false)) << database.lastError();
        database.close(true);
    }
    {
        // Each value serves as event_id and as tx_id, which gives the rows distinct primary keys.
        // The schema comes from the open and close above, so only the values are of an earlier
        // kind.
        Inspector seed(file());
        for (const char* value : {"-1294967296", "-1", "7", "2147483647", "NULL"})
            seed.exec(("INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, in_progress, "
                       "tx_id) VALUES('"
                       + std::string(value) + "', 'g', 1, 1, 0, 0, " + value + ")")
                          .c_str());
    }
    // A negative id gains 2^32: -1294967296 + 4294967296 = 3000000000, and -1 becomes 4294967295.
    // The largest positive 32-bit value, 2147483647, and NULL stay as they are. The second run
    // shows that converted values are not shifted again.
    for (int run = 0; run < 2; ++run) {
        EngineDatabase database;
        ASSERT_TRUE(database.open(file(), false)) << database.lastError();
        database.close(true);
        EXPECT_EQ((std::vector<std::string>{"3000000000", "4294967295", "7", "2147483647", "<null>"}),
                  Inspector(file()).column("SELECT tx_id FROM timeline_events ORDER BY rowid"));
    }
}

// A schema step that fails after a crash must not hide the crash: the mark stays as it was and the
// connection is gone.
TEST_F(EngineDatabaseTest, FailedIndexLeavesTheMarkAndNoConnection)
{
    {
        Inspector seed(file());
        seed.exec("CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);");
        seed.exec("INSERT INTO engine_kv_pairs VALUES('shutdown_ok','0')");
        // Tables and indexes share one namespace in SQLite, so a table with this name makes the
        // creation of the index fail. The table and mark above play a crashed run.
        seed.exec("CREATE TABLE idx_timeline_events_type(x INT);");
    }
    EngineDatabase database;
    EXPECT_FALSE(database.open(file(), false));
    EXPECT_FALSE(database.isOpen());
    EXPECT_EQ(nullptr, database.handle());
    // After a failed open the object answers as one never opened: no handle, no maintenance, and
    // noDatabase from compact. Only lastError still tells what went wrong.
    EXPECT_FALSE(database.maintenanceRequired());
    EXPECT_EQ(EngineDatabase::CompactResult::noDatabase, database.compact());
    EXPECT_NE(std::string::npos, database.lastError().find("[dberror="));

    const std::vector<std::string> errors = log.logger.texts(kError, "Engine");
    ASSERT_EQ(1u, errors.size());
    // A find result of 0 means that the message begins with this text; what follows the bracket is
    // left open.
    EXPECT_EQ(0u, errors[0].find("database: failed to create index 'idx_timeline_events_type' ("));
    EXPECT_EQ("0", Inspector(file()).shutdownMark());
}

TEST_F(EngineDatabaseTest, UnopenableFileFailsWithSqliteMessage)
{
    EngineDatabase database;
    // SQLite creates a missing file but not a missing directory, so this path cannot be opened
    // even with permission to create.
    EXPECT_FALSE(database.open(dir.path("missing/dir/engine.sqlite"), false));
    EXPECT_FALSE(database.isOpen());
    EXPECT_NE(std::string::npos, database.lastError().find("unable to open database file"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelFatal, "Engine", "vtq_sqlite3_open() failed"));
}

// A database in memory ends with its connection. The mark written by close(true) goes with it, and
// the second run finds none, just like the first.
TEST_F(EngineDatabaseTest, MemoryAndTemporaryDatabasesNeedMaintenanceEveryTime)
{
    for (const char* name : {":memory:", ""}) {
        for (int run = 0; run < 2; ++run) {
            EngineDatabase database;
            ASSERT_TRUE(database.open(name, false));
            EXPECT_TRUE(database.maintenanceRequired()) << "'" << name << "' run " << run;
            database.close(true);
        }
    }
}

// SQLite refuses sqlite3_config once anything in the process has used it; the database must open
// anyway.
TEST_F(EngineDatabaseTest, OpensAfterSqliteWasUsedElsewhereInTheProcess)
{
    sqlite3* other = nullptr;
    // Opening a connection initializes the library, after which sqlite3_config returns an error.
    // The connection stays open during the test, and the refusal must not show up as a fatal
    // message either.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &other));
    EngineDatabase database;
    EXPECT_TRUE(database.open(file(), false)) << database.lastError();
    EXPECT_TRUE(log.logger.texts(ILogger::levelFatal, "Engine").empty());
    database.close(true);
    sqlite3_close(other);
}

// The same object passes through all three states: never opened, open and closed. A fresh index
// has no free pages to give back, hence notNeeded rather than compacted.
TEST_F(EngineDatabaseTest, CompactionRunsOnlyOnAnOpenDatabase)
{
    EngineDatabase database;
    EXPECT_EQ(EngineDatabase::CompactResult::noDatabase, database.compact());
    ASSERT_TRUE(database.open(file(), false));
    EXPECT_EQ(EngineDatabase::CompactResult::notNeeded, database.compact());
    database.close(true);
    EXPECT_EQ(EngineDatabase::CompactResult::noDatabase, database.compact());
}

// Rows written after grooming take the free pages again, so the index is compacted only when a
// large share of it is free, and then without rewriting what is in use more than once: a database
// made before incremental vacuum is rewritten by its first compaction only, and switched over.
TEST_F(EngineDatabaseTest, CompactsOnlyWhenMoreThanAQuarterIsFree)
{
    struct Case {
        bool madeBefore; // tables there before the engine first opened it
        int deletedPercent;
        EngineDatabase::CompactResult result;
    };
    // The 20 and 50 percent rows lie on either side of the quarter. The older file appears on both
    // sides too, because it changes its vacuum mode only when a compaction really runs.
    const Case cases[] = {
        {false, 0, EngineDatabase::CompactResult::notNeeded},  {false, 10, EngineDatabase::CompactResult::notNeeded},
        {false, 20, EngineDatabase::CompactResult::notNeeded}, {false, 50, EngineDatabase::CompactResult::compacted},
        {false, 90, EngineDatabase::CompactResult::compacted}, {true, 10, EngineDatabase::CompactResult::notNeeded},
        {true, 50, EngineDatabase::CompactResult::compacted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.madeBefore ? "older file, " : "new file, ") + std::to_string(c.deletedPercent)
                     + "% deleted");
        TemporaryDirectory fresh;
        const std::string path = fresh.path("e.sqlite");
        if (c.madeBefore) {
            Inspector seed(path);
            seed.exec("PRAGMA auto_vacuum=NONE; CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                      "key_value TEXT);");
        }
        EngineDatabase database;
        ASSERT_TRUE(database.open(path, false)) << database.lastError();
        sqlite3* db = database.handle();
        ASSERT_TRUE(insertRows(db, 2000));
        // With 2000 rows one percent is 20 rows, so 50 deletes tx_id 1 to 1000. Neighbouring rows
        // go together, which empties whole pages and puts them on the free list, where scattered
        // deletes would leave pages half full.
        ASSERT_TRUE(
            execSql(db, nullptr, nullptr,
                    ("DELETE FROM timeline_events WHERE tx_id <= " + std::to_string(c.deletedPercent * 20)).c_str()));
        uint64_t pagesBefore = 0;
        uint64_t freeBefore = 0;
        ASSERT_TRUE(queryUnsigned(db, "PRAGMA page_count;", pagesBefore));
        ASSERT_TRUE(queryUnsigned(db, "PRAGMA freelist_count;", freeBefore));

        std::string error;
        EXPECT_EQ(c.result, database.compact(&error)) << error;
        uint64_t pages = 0;
        uint64_t freePages = 0;
        uint64_t autoVacuum = 0;
        ASSERT_TRUE(queryUnsigned(db, "PRAGMA page_count;", pages));
        ASSERT_TRUE(queryUnsigned(db, "PRAGMA freelist_count;", freePages));
        ASSERT_TRUE(queryUnsigned(db, "PRAGMA auto_vacuum;", autoVacuum));
        if (c.result == EngineDatabase::CompactResult::compacted) {
            EXPECT_EQ(0u, freePages);
            EXPECT_LT(pages, pagesBefore);
        } else {
            // A compaction that is not needed must leave the file alone, down to the page counts.
            EXPECT_EQ(freeBefore, freePages);
            EXPECT_EQ(pagesBefore, pages);
        }
        // Incremental from its first compaction on (a new file from the start).
        const bool switched = !c.madeBefore || c.result == EngineDatabase::CompactResult::compacted;
        EXPECT_EQ(switched ? 2u : 0u, autoVacuum);
        EXPECT_EQ(EngineDatabase::CompactResult::notNeeded, database.compact());
        database.close(true);
        // No compaction may lose rows: at 90 percent, 2000 - 1800 = 200 must be left.
        EXPECT_EQ(std::to_string(2000 - c.deletedPercent * 20),
                  Inspector(path).column("SELECT COUNT(*) FROM timeline_events").front());
    }
}

// A compaction goes in steps of a bounded number of pages: each is committed (another connection
// sees the file shrink) and leaves the write-ahead log truncated, so that an interrupted compaction
// keeps what it gave back and the log never takes more than one step's room.
TEST_F(EngineDatabaseTest, CompactionGoesInCommittedStepsThatTruncateTheLog)
{
    EngineDatabase database;
    ASSERT_TRUE(database.open(file(), false));
    sqlite3* db = database.handle();
    ASSERT_TRUE(insertRows(db, 20000));
    ASSERT_TRUE(execSql(db, nullptr, nullptr, "DELETE FROM timeline_events WHERE tx_id <= 12000;"));
    Inspector other(file());
    // Read through the other connection, so a drop in the count proves that the step was
    // committed.
    const auto freePages = [&] { return std::stoull(other.column("PRAGMA freelist_count;").front()); };
    uint64_t left = freePages();
    // A step frees at most compactionStepPages, so more than three times that many free pages need
    // at least four steps. The check on steps at the end rests on this.
    ASSERT_GT(left, 3 * EngineDatabase::compactionStepPages);
    int steps = 0;
    EngineDatabase::CompactResult result = EngineDatabase::CompactResult::unfinished;
    // The first call passes false, as no compaction has begun, and the later ones true. The loop
    // goes on while a step reports unfinished, and the last step must free pages as well before it
    // reports compacted.
    for (bool underway = false; result == EngineDatabase::CompactResult::unfinished; underway = true) {
        std::string error;
        result = database.compactStep(underway, &error);
        ASSERT_NE(EngineDatabase::CompactResult::failed, result) << error;
        ++steps;
        const uint64_t now = freePages();
        EXPECT_LT(now, left) << "step " << steps;
        EXPECT_LE(left - now, EngineDatabase::compactionStepPages) << "step " << steps;
        EXPECT_EQ(0u, std::filesystem::file_size(file() + "-wal")) << "step " << steps;
        left = now;
    }
    EXPECT_EQ(EngineDatabase::CompactResult::compacted, result);
    EXPECT_EQ(0u, left);
    EXPECT_GT(steps, 3);
    EXPECT_EQ("8000", other.column("SELECT COUNT(*) FROM timeline_events").front());
    database.close(true);
}

// While another connection reads the index, its write-ahead log cannot be truncated: a compaction
// waits rather than grow it, and says how much the log holds in tenths of a megabyte (a log under
// 1 MB read as "0 MB").
TEST_F(EngineDatabaseTest, ACompactionWaitsForAReaderOfTheLogAndSaysWhatTheLogHolds)
{
    EngineDatabase database;
    ASSERT_TRUE(database.open(file(), false));
    sqlite3* db = database.handle();
    ASSERT_TRUE(insertRows(db, 400));
    ASSERT_TRUE(execSql(db, nullptr, nullptr, "DELETE FROM timeline_events WHERE tx_id <= 300;"));
    Inspector reader(file());
    // A plain BEGIN takes no snapshot yet; the SELECT after it does, and holds it until COMMIT.
    // Its count of 100 is the 400 rows less the 300 deleted, so the reader stands at the newest
    // state and still keeps the log from being truncated.
    reader.column("BEGIN;");
    ASSERT_EQ("100", reader.column("SELECT COUNT(*) FROM timeline_events;").front());
    std::string error;
    EXPECT_EQ(EngineDatabase::CompactResult::logHeld, database.compactStep(false, &error));
    const uint64_t logBytes = std::filesystem::file_size(file() + "-wal");
    ASSERT_GT(logBytes, 0u);
    char expected[64];
    // Megabytes are counted as 1,000,000 bytes with one decimal, so a log of 240,000 bytes reads
    // "0.2 MB".
    std::snprintf(expected, sizeof expected, "(%.1f MB)", double(logBytes) / 1e6);
    EXPECT_EQ("a reader of the index holds its write-ahead log " + std::string(expected), error);
    reader.column("COMMIT;");
    // With the reader gone the same compaction goes through: 300 of 400 rows were deleted, far
    // more than a quarter.
    EXPECT_EQ(EngineDatabase::CompactResult::compacted, database.compact(&error)) << error;
    database.close(true);
}

// Compactions racing a close never use a closed connection (ASan would report it).
TEST_F(EngineDatabaseTest, CloseWaitsForARunningCompaction)
{
    for (int round = 0; round < 2; ++round) {
        EngineDatabase database;
        ASSERT_TRUE(database.open(file(), false));
        std::atomic<bool> go{false};
        // The thread uses the database and the flag by reference, so it must be joined before they
        // leave scope. No assertion that returns early may stand between here and the join, as
        // destroying a joinable thread ends the process.
        std::thread compactor([&] {
            go = true;
            // Ends only when compact reports noDatabase, that is once the close has taken effect.
            // The join below would hang if compact never noticed the close.
            while (database.compact() != EngineDatabase::CompactResult::noDatabase) {}
        });
        // Waits until the thread is running, so that the close meets a compactor at work and not
        // one still to start.
        while (!go) {
            std::this_thread::yield();
        }
        database.close(true);
        compactor.join();
        EXPECT_EQ("1", Inspector(file()).shutdownMark());
    }
}

// Gives each test a bare connection with just the key-value table, without an EngineDatabase. The
// helpers take a plain sqlite3 handle and a table name, so nothing more is needed.
class SqlFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
        ASSERT_TRUE(execSql(db, nullptr, nullptr,
                            "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"));
    }
    void TearDown() override { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

TEST_F(SqlFunctionsTest, KeysAndValuesWithQuotesRoundTripAndCannotChangeTheStatement)
{
    const char* texts[] = {"it's", "say \"hi\"", "'); DROP TABLE engine_kv_pairs; --", "", "\xc3\xa9t\xc3\xa9"};
    for (const char* key : texts) {
        // Each key is written once per value, so all but the first write replace a row. Five keys
        // and five values make 25 writes but must leave five rows. The count afterwards also shows
        // that the text with DROP TABLE was stored as data.
        for (const char* value : texts) {
            ASSERT_TRUE(kvSet(db, "engine_kv_pairs", key, value));
            // A start value that is not among the texts shows that kvGet really wrote its result.
            std::string read = "untouched";
            ASSERT_TRUE(kvGet(db, "engine_kv_pairs", key, read));
            EXPECT_EQ(value, read) << "key " << key;
        }
    }
    uint64_t rows = 0;
    ASSERT_TRUE(queryUnsigned(db, "SELECT COUNT(*) FROM engine_kv_pairs", rows));
    EXPECT_EQ(std::size(texts), rows); // replaced, never duplicated
}

TEST_F(SqlFunctionsTest, MissingKeyKeepsTheCallersValueAndNullReadsEmpty)
{
    std::string value = "initial";
    // True means that the query ran, not that the key was found. A caller sets its default first
    // and keeps it when the row is absent, whereas a row holding NULL overwrites it with an empty
    // text.
    EXPECT_TRUE(kvGet(db, "engine_kv_pairs", "absent", value));
    EXPECT_EQ("initial", value);
    ASSERT_TRUE(kvSet(db, "engine_kv_pairs", "nothing", nullptr));
    EXPECT_TRUE(kvGet(db, "engine_kv_pairs", "nothing", value));
    EXPECT_EQ("", value);
}

TEST_F(SqlFunctionsTest, ErrorsCarrySqliteMessageAndCode)
{
    std::string error;
    EXPECT_FALSE(execSql(db, nullptr, nullptr, "SELEKT 1", &error));
    EXPECT_NE(std::string::npos, error.find("syntax error"));
    EXPECT_NE(std::string::npos, error.find(" [dberror=1]"));

    // Cleared so that the text of the failure above cannot satisfy the next check.
    error.clear();
    std::string value;
    EXPECT_FALSE(kvGet(db, "no_such_table", "k", value, &error));
    EXPECT_NE(std::string::npos, error.find("no such table"));
    // Table names go into the statement text: anything but a plain identifier is refused.
    EXPECT_FALSE(kvSet(db, "engine_kv_pairs; DROP TABLE engine_kv_pairs", "k", "v"));
    // Reading the table still works, so the refused name ran no part of its DROP.
    EXPECT_TRUE(kvGet(db, "engine_kv_pairs", "k", value));

    EXPECT_FALSE(execSql(nullptr, nullptr, nullptr, "SELECT 1", &error));
    EXPECT_FALSE(kvSet(nullptr, "engine_kv_pairs", "k", "v"));
}

TEST_F(SqlFunctionsTest, CallbackThatStopsIsSuccessAndQueryUnsignedReadsTheFirstRow)
{
    int calls = 0;
    // A nonzero return makes sqlite3_exec stop with SQLITE_ABORT. execSql has to treat that as
    // success, since the caller chose to stop; the count of 1 shows that the second row was not
    // delivered.
    auto stopAtOnce = [](void* context, int, char**, char**) -> int {
        ++*static_cast<int*>(context);
        return 1;
    };
    EXPECT_TRUE(execSql(db, stopAtOnce, &calls, "SELECT 1 UNION ALL SELECT 2"));
    EXPECT_EQ(1, calls);

    struct Case {
        const char* sql;
        uint64_t expected;
    };
    // Only the first row counts, and whatever is not a positive number gives 0: NULL, a negative
    // value, a text, or no row at all. The large value is the greatest signed 64-bit integer and
    // must come through whole.
    const Case cases[] = {
        {"SELECT 42 UNION ALL SELECT 7", 42},
        {"SELECT NULL", 0},
        {"SELECT 9223372036854775807", 9223372036854775807ull},
        {"SELECT -5", 0},
        {"SELECT 'x'", 0},
        {"SELECT 1 WHERE 0", 0},
    };
    for (const Case& c : cases) {
        // Starts at 99 so that a 0 must have been written by the call. A failed query sets 0 too,
        // unlike kvGet with a missing key; only the return value tells failure from a real 0.
        uint64_t value = 99;
        EXPECT_TRUE(queryUnsigned(db, c.sql, value)) << c.sql;
        EXPECT_EQ(c.expected, value) << c.sql;
    }
    uint64_t value = 99;
    EXPECT_FALSE(queryUnsigned(db, "SELECT FROM", value));
    EXPECT_EQ(0u, value);
}

} // namespace

} // namespace EngineDatabaseTests
