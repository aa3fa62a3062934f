/*
 * Runs timeline queries against a real SQLite database and checks the JSON text that comes back.
 * The fixture inserts rows directly through its own connection, hands the same connection to a
 * Timeline, and sends parameters as JSON text, so parsing, filtering and result building are all
 * exercised together. The parameterised tests run once per kind of storage. Structured filters
 * answer with "events", while a free SQL statement answers with "records" and is held to row, byte
 * and time limits and to reading only. The last tests cover a lock held by another connection and
 * the parameter reader on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace TimelineQueryTests {

namespace {

using TimelineStoreTest::EventsDatabase;

// The result's events are built from this metadata text and not from the row's columns, so the id
// and times here must agree with those given to the insert. The id is pasted in unescaped and so
// must hold no quotes or backslashes.
std::string metadataOf(const std::string& id, uint64_t started, uint64_t ended)
{
    return "{\"ostrelEvent\":{\"id\":\"" + id + "\",\"started\":" + std::to_string(started)
           + ",\"ended\":" + std::to_string(ended) + ",\"type\":1}}";
}

// Keeps the order of the result, which the tests compare. A result without "events", such as a
// failed query, makes at() throw and so fails the test instead of passing for an empty list.
std::vector<std::string> idsOf(const nlohmann::json& result)
{
    std::vector<std::string> ids;
    for (const auto& event : result.at("events"))
        ids.push_back(event.at("id").get<std::string>());
    return ids;
}

// A timeline over a database (a file, memory, or a file with a write-ahead log) with committed rows e0..e(n-1)
// started at 1000 + i, one in-progress row "live" and one row of another group.
enum class Storage { file, memory, fileWithLog };

class TimelineQueries : public testing::TestWithParam<Storage> {
protected:
    TimelineQueries()
        : db(GetParam() == Storage::memory ? std::string() : dir.path("events.db")),
          timeline(new Timeline("group-1", "G"))
    {
        // The journal mode is set before the timeline gets the connection. Only a file can have a
        // write-ahead log; SQLite does not offer one for a database in memory.
        if (GetParam() == Storage::fileWithLog)
            db.exec("PRAGMA journal_mode=WAL;");
        saver.start(2);
        timeline->setDatabase(db.db);
        timeline->setSaver(&saver);
        timeline->setDirectory(dir.path("store/group-1"));
    }
    // The body runs before any member is destroyed, so the saver stops while the database it
    // writes to is still open.
    ~TimelineQueries() override { saver.stop(); }

    // Spreads the column values so that each filter picks a different subset. Row 6, for example,
    // starts at 1006, ends at 2006, has alias "even", direction 2 (6 % 3 is 0), type 1 (6 % 4 is
    // 2) and transmission id 6.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            const std::string id = "e" + std::to_string(i);
            db.insert(id, "group-1", 1000 + i, 2000 + i, false, metadataOf(id, 1000 + i, 2000 + i),
                      i % 2 == 0 ? "even" : "odd", i % 3 == 0 ? 2 : 1, i % 4 == 0 ? 5 : 1, i);
        }
        // Starts later than every e row, so newest-first order would put it in front if
        // uncommitted rows were not left out.
        db.insert("live", "group-1", 5000, 0, true, metadataOf("live", 5000, 0));
        db.insert("other", "group-2", 1500, 2500, false, metadataOf("other", 1500, 2500));
    }

    nlohmann::json query(const std::string& parameters)
    {
        const std::string text = timeline->query(parameters);
        // With exceptions turned off, bad JSON becomes a discarded value that fails the object
        // check and prints the text. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        nlohmann::json result = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(result.is_object()) << text;
        EXPECT_TRUE(result.contains("execMs")) << text;
        return result;
    }

    // The order of these members matters: the database file lies in the directory, and the
    // timeline holds raw pointers to the database and the saver. Destruction runs in reverse, so
    // the timeline lets go of its reference first and the directory goes last.
    TemporaryDirectory dir;
    EventsDatabase db;
    TimelineSaver saver;
    RefPtr<Timeline> timeline;
};

TEST_P(TimelineQueries, DefaultsGiveFiftyCommittedEventsNewestFirst)
{
    // Ten rows more than the default cap of fifty. Newest first keeps e59 down to e10, so the
    // reported span runs from the earliest start, 1010, to the latest end, 2059.
    fill(60);
    auto result = query("");
    ASSERT_TRUE(result.at("success").get<bool>());
    EXPECT_EQ(50u, result.at("count").get<size_t>());
    auto ids = idsOf(result);
    EXPECT_EQ("e59", ids.front());
    EXPECT_EQ("e10", ids.back());
    EXPECT_EQ(1010u, result.at("started").get<uint64_t>());
    EXPECT_EQ(2059u, result.at("ended").get<uint64_t>());

    // An object that leaves out "mostRecentFirst" reads it as false.
    ids = idsOf(query("{}"));
    EXPECT_EQ("e0", ids.front());
    EXPECT_EQ(50u, ids.size());
}

TEST_P(TimelineQueries, Filters)
{
    fill(12);
    // Still in progress and older than the rest, so that only a filter for its id finds it.
    db.insert("big", "group-1", 500, 0, true, metadataOf("big", 500, 0), "", 1, 1, 3000000000u);
    // Zero and negative values switch a filter or the cap off, and several filters in one object
    // must all hold. The time bounds are inclusive: 2001 as the latest end keeps e0 (2000) and e1
    // (2001). The id 3000000000 does not fit a signed 32-bit integer, so it shows that large ids
    // survive both parsing and comparison.
    struct Case {
        const char* parameters;
        std::vector<std::string> ids;
    } cases[] = {
        {R"({"maxCount":0})", {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10", "e11"}},
        {R"({"maxCount":-1,"onlyDirection":-1,"onlyType":-3})",
         {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10", "e11"}},
        {R"({"maxCount":3,"mostRecentFirst":true})", {"e11", "e10", "e9"}},
        {R"({"onlyDirection":2})", {"e0", "e3", "e6", "e9"}},
        {R"({"onlyType":5})", {"e0", "e4", "e8"}},
        {R"({"onlyTxId":7})", {"e7"}},
        {R"({"onlyTxId":3000000000,"onlyCommitted":false})", {"big"}},
        {R"({"onlyAlias":"even","startedOnOrAfter":1006})", {"e6", "e8", "e10"}},
        {R"({"endedOnOrBefore":2001})", {"e0", "e1"}},
        {R"({"onlyCommitted":false,"startedOnOrAfter":1011})", {"e11", "live"}},
        {R"({"onlyNodeId":"nobody"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        auto result = query(c.parameters);
        ASSERT_TRUE(result.at("success").get<bool>());
        EXPECT_EQ(c.ids, idsOf(result));
        EXPECT_EQ(c.ids.size(), result.at("count").get<size_t>());
        // An empty result is still a success with count 0, but it has no time span, so both keys
        // are absent instead of zero.
        EXPECT_EQ(!c.ids.empty(), result.contains("started"));
        EXPECT_EQ(!c.ids.empty(), result.contains("ended"));
    }
}

TEST_P(TimelineQueries, TextValuesNeverChangeTheStatement)
{
    fill(2);
    db.insert("q1", "group-1", 3000, 3001, false, metadataOf("q1", 3000, 3001), "o'brien");
    db.insert("q2", "group-1", 3002, 3003, false, metadataOf("q2", 3002, 3003), "o'brien' OR '1'='1");
    // The apostrophe would end a quoted literal if the value were pasted into the SQL. The next
    // query goes further: pasted in, its text would make the condition true for other rows too,
    // whereas as a plain value it equals the alias of q2 alone.
    EXPECT_EQ(std::vector<std::string>{"q1"}, idsOf(query(R"({"onlyAlias":"o'brien"})")));
    EXPECT_EQ(std::vector<std::string>{"q2"}, idsOf(query(R"({"onlyAlias":"o'brien' OR '1'='1"})")));
    // The group id takes the same path as the filters. No row carries this literal group, so
    // anything but zero means that the text was read as SQL.
    RefPtr<Timeline> quoted(new Timeline("x' OR '1'='1", "G"));
    quoted->setDatabase(db.db);
    EXPECT_EQ(0u, nlohmann::json::parse(quoted->query("")).at("count").get<size_t>());
}

TEST_P(TimelineQueries, UnreadableParametersAndRowsAreLoggedAndSkipped)
{
    ScopedCapturingLogger log;
    fill(3);
    // Its start of 1500 puts it ahead of e2 in newest-first order, so the reader must skip it and
    // carry on. The count covers only the events returned, hence 3 and not 4.
    db.insert("bad", "group-1", 1500, 1600, false, "not an event");
    // Unreadable parameters do not fail the query. It runs with the constructed defaults, which is
    // why the newest event comes first here, unlike with "{}".
    auto result = query("{nope");
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Timeline", "cannot deserialize query parameters"));
    EXPECT_EQ((std::vector<std::string>{"e2", "e1", "e0"}), idsOf(result));
    EXPECT_EQ(3u, result.at("count").get<size_t>());
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Timeline", "cannot deserialize metadata [not an event]"));
}

TEST_P(TimelineQueries, FreeStatementReturnsRecords)
{
    fill(2);
    // A free statement gets no group or commit filter added: "live" appears although it is in
    // progress, and "other" is missing only because of the statement's own WHERE.
    auto result =
        query(R"({"sql":"SELECT event_id FROM timeline_events WHERE group_id = 'group-1' ORDER BY event_id"})");
    ASSERT_TRUE(result.at("success").get<bool>()) << result.dump();
    EXPECT_EQ(3u, result.at("count").get<size_t>());
    EXPECT_EQ(nlohmann::json::parse(R"([{"event_id":"e0"},{"event_id":"e1"},{"event_id":"live"}])"),
              result.at("records"));
    EXPECT_FALSE(result.contains("events"));

    // Values come back as text and NULL columns are left out, so the second "a" supplies the value
    // "1". Empty statements and blanks after the first one are accepted.
    result = query(R"({"sql":"SELECT NULL AS a, 1 AS a, 'x' AS b;;  "})");
    ASSERT_TRUE(result.at("success").get<bool>()) << result.dump();
    EXPECT_EQ(nlohmann::json::parse(R"([{"a":"1","b":"x"}])"), result.at("records"));

    result = query(R"({"sql":"SELEKT nothing"})");
    EXPECT_FALSE(result.at("success").get<bool>());
    const std::string message = result.at("errorMessage").get<std::string>();
    // Code 1 is SQLITE_ERROR, and 12 is the length of the suffix. The wording before it is not
    // pinned.
    EXPECT_EQ(" [dberror=1]", message.substr(message.size() - 12)) << message;
}

TEST_P(TimelineQueries, FreeStatementResultsStopAtTheirCapsWithAMark)
{
    ScopedCapturingLogger log;
    const uint64_t rowCap = Timeline::maxFreeStatementRows;
    const size_t bigRow = 200000 + 3; // the value and its column name
    struct Case {
        const char* sql;
        uint64_t rows;
        bool truncated;
    };
    // The second case yields exactly as many rows as the cap and must not be marked, so the mark
    // means that a further row existed. In the third, 1000 rows stay below the row cap and only
    // the byte cap can stop the reading; the integer division gives the number of whole rows that
    // fit.
    const Case cases[] = {
        // Endless rows: the query stops reading them.
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", rowCap, true},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10000) SELECT x FROM c", rowCap, false},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) "
         "SELECT hex(zeroblob(100000)) AS big FROM c",
         Timeline::maxFreeStatementBytes / bigRow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto result = query(nlohmann::json{{"sql", c.sql}}.dump());
        ASSERT_TRUE(result.at("success").get<bool>()) << result.at("errorMessage");
        EXPECT_EQ(c.rows, result.at("count").get<uint64_t>());
        EXPECT_EQ(c.rows, result.at("records").size());
        // The key is absent from a complete result, not present with the value false.
        EXPECT_EQ(c.truncated, result.contains("truncated"));
        if (c.truncated) {
            EXPECT_TRUE(result.at("truncated").get<bool>());
        }
    }
    // One warning for each of the two truncated cases; the result that exactly fills the row cap
    // adds none.
    EXPECT_EQ(2, log.logger.count(ILogger::levelWarning, "Timeline", "free statement result truncated after 10000 rows")
                     + log.logger.count(ILogger::levelWarning, "Timeline",
                                        "free statement result truncated after "
                                            + std::to_string(Timeline::maxFreeStatementBytes / bigRow) + " rows"));
}

// A statement that never ends (here one that counts without end before giving its one row)
// would hold the thread that runs it for good.
TEST_P(TimelineQueries, FreeStatementThatRunsPastItsTimeIsEndedAndTheConnectionStillWorks)
{
    fill(1);
    const auto started = std::chrono::steady_clock::now();
    auto result =
        query(R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"})");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.at("success").get<bool>());
    // Code 9 is SQLITE_INTERRUPT: the statement was ended from outside and did not fail by itself.
    EXPECT_EQ("statement ran longer than " + std::to_string(Timeline::maxQueryMs) + " ms [dberror=9]",
              result.at("errorMessage").get<std::string>());
    // The deadline is taken on a clock of whole milliseconds.
    EXPECT_GE(took, std::chrono::milliseconds(Timeline::maxQueryMs - 10));
    // The slack allows for a loaded machine. The statement would never finish by itself, so any
    // finite bound shows that it was stopped.
    EXPECT_LT(took, std::chrono::milliseconds(Timeline::maxQueryMs) + std::chrono::seconds(20));

    // Nothing is left set on the connection: later statements and row writes run to their end.
    result = query(R"({"sql":"SELECT event_id FROM timeline_events WHERE event_id = 'e0'"})");
    ASSERT_TRUE(result.at("success").get<bool>()) << result.dump();
    EXPECT_EQ(1u, result.at("count").get<size_t>());
    EXPECT_TRUE(db.exec("DELETE FROM timeline_events WHERE event_id = 'e0';"));
}

TEST_P(TimelineQueries, FreeStatementsThatWriteAreRefusedAndRowWritesGoOn)
{
    fill(3);
    const std::string attached = dir.path("other.db");
    const std::string vacuumed = dir.path("copy.db");
    // Covers writes as a first statement, behind a harmless SELECT and behind a WITH clause, as
    // well as statements that change no row but would open or end a transaction, reach other
    // files, alter locking or load code.
    const std::string statements[] = {
        "DELETE FROM timeline_events",
        "UPDATE timeline_events SET alias = 'x'",
        "SELECT 1; DELETE FROM timeline_events",
        "BEGIN",
        "COMMIT; DELETE FROM timeline_events",
        "ATTACH DATABASE '" + attached + "' AS other",
        "VACUUM INTO '" + vacuumed + "'",
        "PRAGMA locking_mode=EXCLUSIVE",
        "INSERT INTO timeline_events (event_id) VALUES ('planted')",
        "CREATE TABLE planted (x)",
        "WITH x AS (SELECT 1) DELETE FROM timeline_events",
        "SELECT load_extension('nothing')",
    };
    const size_t rowsBefore = db.count();
    int n = 0;
    for (const std::string& sql : statements) {
        SCOPED_TRACE(sql);
        // The saver writes on the same connection that the refused statement uses. If the refusal
        // also hit the saver's write, this row would be missing from the count below.
        RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentJson, 1, 0));
        event->end(); // its row is queued on the saver while the statement runs
        auto result = query(nlohmann::json{{"sql", sql}}.dump());
        EXPECT_FALSE(result.at("success").get<bool>()) << result.dump();
        EXPECT_TRUE(result.contains("errorMessage"));
        ASSERT_TRUE(eventually([&] { return saver.isIdle(); }));
        ++n;
        // Starts from five rows (three e rows, "live" and "other") and gains one per round, so it
        // is six after the first statement. A lost saver row and a delete that got through would
        // both show here.
        EXPECT_EQ(rowsBefore + size_t(n), db.count());
        EXPECT_EQ(0u, db.count("alias = 'x' OR event_id = 'planted'"));
    }
    EXPECT_EQ(0u, db.rows("SELECT name FROM sqlite_master WHERE name = 'planted';").size());
    // A vacuum into another file changes no row, so only the disk can show it.
    EXPECT_FALSE(std::ifstream(vacuumed).good());
    // The connection still writes and is in no transaction.
    EXPECT_TRUE(sqlite3_get_autocommit(db.db) != 0);
    EXPECT_TRUE(db.exec("DELETE FROM timeline_events WHERE event_id = 'e0';"));
}

INSTANTIATE_TEST_SUITE_P(Databases, TimelineQueries,
                         testing::Values(Storage::file, Storage::memory, Storage::fileWithLog),
                         [](const testing::TestParamInfo<Storage>& info) {
                             // These names become part of the test names, so they must be unique
                             // and made of letters, digits or underscores.
                             return info.param == Storage::file     ? "File"
                                    : info.param == Storage::memory ? "Memory"
                                                                    : "FileWithLog";
                         });

// Another connection holds the file's lock: the query waits for it no longer than its time and
// fails with SQLite's code, and its owner's stop ends the wait at once.
TEST(TimelineQueryLimits, ALockHeldElsewhereFailsTheQueryAndAStopEndsTheWait)
{
    TemporaryDirectory dir;
    EventsDatabase db(dir.path("events.db"));
    db.insert("e0", "group-1", 1000, 2000, false, metadataOf("e0", 1000, 2000));
    RefPtr<Timeline> timeline(new Timeline("group-1", "G"));
    timeline->setDatabase(db.db);
    sqlite3* holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.path("events.db").c_str(), &holder));
    // Takes the lock at once, without waiting for a first write. It shuts readers out only while
    // the file uses a rollback journal; with a write-ahead log they would still get through.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));

    nlohmann::json result = nlohmann::json::parse(timeline->query("{}"));
    EXPECT_FALSE(result.at("success").get<bool>());
    EXPECT_EQ("database is locked [dberror=5]", result.value("errorMessage", std::string()));

    std::atomic<bool> keepGoing{true};
    std::string stopped;
    std::thread running(
        [&] { stopped = timeline->query(R"({"sql":"SELECT event_id FROM timeline_events"})", &keepGoing); });
    // The flag may fall before the query starts or while it waits for the lock, and the result
    // must be the same either way. The text is read only after the join, so the two threads never
    // touch it together.
    keepGoing = false;
    running.join();
    result = nlohmann::json::parse(stopped);
    EXPECT_FALSE(result.at("success").get<bool>());
    // A search that may match only at position 0, so it tests for a prefix and leaves the SQLite
    // code after it open.
    EXPECT_EQ(0u,
              result.value("errorMessage", std::string()).rfind("query ended - the engine is stopping [dberror=", 0))
        << result.dump();

    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    result = nlohmann::json::parse(timeline->query("{}"));
    EXPECT_TRUE(result.at("success").get<bool>()) << result.dump();
    EXPECT_EQ(std::vector<std::string>{"e0"}, idsOf(result));
}

TEST(TimelineQueryParametersTest, ReaderDefaultsDifferOnlyInMostRecentFirst)
{
    TimelineQueryParameters made;
    EXPECT_TRUE(made.mostRecentFirst);
    EXPECT_EQ(50, made.maxCount);
    EXPECT_TRUE(made.onlyCommitted);
    TimelineQueryParameters read;
    ASSERT_TRUE(read.deserialize("{}"));
    EXPECT_FALSE(read.mostRecentFirst);
    EXPECT_EQ(50, read.maxCount);
    EXPECT_TRUE(read.onlyCommitted);
    // Valid JSON that is not an object is accepted and read as if every key were left out; only
    // text that does not parse is refused.
    ASSERT_TRUE(read.deserialize("[1,2]"));
    EXPECT_FALSE(read.mostRecentFirst);
    EXPECT_FALSE(read.deserialize(""));
    EXPECT_FALSE(read.deserialize("{"));
    // Values of the wrong type do not fail the read. Numbers are not taken for booleans and leave
    // the reader's defaults, true becomes the count 1, and a number for a text filter leaves it
    // empty.
    ASSERT_TRUE(read.deserialize(R"({"mostRecentFirst":1,"onlyCommitted":0,"maxCount":true,"onlyAlias":5})"));
    EXPECT_FALSE(read.mostRecentFirst);
    EXPECT_TRUE(read.onlyCommitted);
    EXPECT_EQ(1, read.maxCount);
    EXPECT_EQ("", read.onlyAlias);
}

} // namespace

} // namespace TimelineQueryTests
