#include "engine/core/EngineDatabase.hpp"

#include "engine/timeline/TimelineDatabase.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include "engine/timeline/RiffUtils.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* logTag = "Engine";

void setError(std::string* error, const char* message, int code)
{
    if (error == nullptr)
        return;
    *error = message == nullptr ? std::string() : std::string(message);
    *error += " [dberror=" + std::to_string(code) + "]";
}

// Table names go into statement text, so only plain identifiers are taken.
bool isPlainIdentifier(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9' && p != name);
        if (!ok)
            return false;
    }
    return true;
}

struct Statement {
    sqlite3_stmt* statement = nullptr;
    ~Statement() { sqlite3_finalize(statement); }
};

bool prepare(sqlite3* database, const std::string& sql, Statement& out, std::string* error)
{
    const int rc = sqlite3_prepare_v2(database, sql.c_str(), -1, &out.statement, nullptr);
    if (rc != SQLITE_OK) {
        setError(error, sqlite3_errmsg(database), rc);
        return false;
    }
    return true;
}

int firstUnsignedColumn(void* context, int columnCount, char** values, char**)
{
    uint64_t* value = static_cast<uint64_t*>(context);
    if (columnCount > 0 && values != nullptr && values[0] != nullptr) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long parsed = std::strtoull(values[0], &end, 10);
        // A negative or unreadable column is not an unsigned number: keep 0.
        if (end != values[0] && errno == 0 && values[0][0] != '-')
            *value = parsed;
    }
    return 1; // the first row is all that is wanted
}

struct IndexStatement {
    const char* sql;
    const char* failureMessage;
};

const IndexStatement indexes[] = {
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);",
     "database: failed to create index 'idx_timeline_events_event_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);",
     "database: failed to create index 'idx_timeline_events_group_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);",
     "database: failed to create index 'idx_timeline_events_type' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);",
     "database: failed to create index 'idx_timeline_events_direction' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);",
     "database: failed to create index 'idx_timeline_events_ts_started' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);",
     "database: failed to create index 'idx_timeline_events_ts_ended' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);",
     "database: failed to create index 'idx_timeline_events_in_progress' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);",
     "database: failed to create index 'idx_timeline_events_node_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);",
     "database: failed to create index 'idx_timeline_events_alias' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);",
     "database: failed to create index 'idx_timeline_events_gts' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);",
     "database: failed to create index 'idx_timeline_events_archived' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);",
     "database: failed to create index 'idx_timeline_events_tx_id' (%s)"},
};

// The folder of a file's path ("." for a bare name).
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::mutex configureMutex;
bool libraryConfigured = false; // guarded by configureMutex

} // namespace

bool kvGet(sqlite3* database, const char* table, const char* key, std::string& value, std::string* error)
{
    if (database == nullptr || !isPlainIdentifier(table) || key == nullptr) {
        setError(error, database == nullptr ? "no database" : "invalid table or key", SQLITE_MISUSE);
        return false;
    }
    Statement statement;
    if (!prepare(database, std::string("SELECT key_value FROM ") + table + " WHERE key_name = ?1;", statement, error))
        return false;
    int rc = sqlite3_bind_text(statement.statement, 1, key, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        setError(error, sqlite3_errmsg(database), rc);
        return false;
    }
    rc = sqlite3_step(statement.statement);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.statement, 0);
        const int length = sqlite3_column_bytes(statement.statement, 0);
        value = text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), length);
        return true;
    }
    if (rc == SQLITE_DONE)
        return true;
    setError(error, sqlite3_errmsg(database), rc);
    return false;
}

bool kvSet(sqlite3* database, const char* table, const char* key, const char* value, std::string* error)
{
    if (database == nullptr || !isPlainIdentifier(table) || key == nullptr) {
        setError(error, database == nullptr ? "no database" : "invalid table or key", SQLITE_MISUSE);
        return false;
    }
    Statement statement;
    if (!prepare(database, std::string("INSERT OR REPLACE INTO ") + table + " (key_name, key_value) VALUES (?1, ?2);",
                 statement, error))
        return false;
    int rc = sqlite3_bind_text(statement.statement, 1, key, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        rc = value == nullptr ? sqlite3_bind_null(statement.statement, 2)
                              : sqlite3_bind_text(statement.statement, 2, value, -1, SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement.statement);
    if (rc == SQLITE_DONE)
        return true;
    setError(error, sqlite3_errmsg(database), rc);
    return false;
}

bool queryUnsigned(sqlite3* database, const char* sql, uint64_t& value, std::string* error)
{
    value = 0;
    return execSql(database, firstUnsignedColumn, &value, sql, error);
}

EngineDatabase::~EngineDatabase()
{
    // The owner closes with the mark when it stops; an object dropped without that left a run that
    // did not stop cleanly, and the next open must see it.
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked(false);
}

bool EngineDatabase::configureLibrary()
{
    std::lock_guard<std::mutex> lock(configureMutex);
    if (libraryConfigured)
        return true;
    const int threadsafe = sqlite3_threadsafe();
    if (threadsafe != 1) {
        getLogger()->f(logTag, "vtq_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
        return false;
    }
    const int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    if (rc == SQLITE_MISUSE) {
        // Something in the process used SQLite first, which fixes the configuration. The library is
        // serialized by default and the connection is opened serialized anyway.
        getLogger()->w(logTag,
                       "vtq_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d (library already in use, "
                       "connections are opened serialized)",
                       rc);
    } else if (rc != SQLITE_OK) {
        getLogger()->f(logTag, "vtq_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
        return false;
    }
    libraryConfigured = true;
    return true;
}

bool EngineDatabase::open(const std::string& name, bool forceMaintenance)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (db != nullptr)
            return true;
    }
    failure.clear();
    maintenance = false;
    indexIncomplete.store(false);
    runningStateRecorded.store(false);
    rebuildMarkerLeft.store(false);
    lockWaitsEnded.store(false);
    compactionsEnded.store(false);
    nextRunningStateTryMs.store(0);
    const bool fileDatabase = !name.empty() && name != ":memory:" && name.rfind("file:", 0) != 0;
    markerPath = fileDatabase ? name + rebuildMarkerSuffix : std::string();

    if (!configureLibrary()) {
        failure = "the SQLite library cannot be used in serialized mode";
        return false;
    }

    sqlite3* connection = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &connection,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        failure = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
        failure += " [dberror=" + std::to_string(rc) + "]";
        getLogger()->f(logTag, "vtq_sqlite3_open() failed");
        // A failed open may still hand back a connection that must be closed.
        sqlite3_close_v2(connection);
        leaveRebuildMarker();
        return false;
    }
    sqlite3_busy_handler(connection, onBusy, this);
    {
        std::lock_guard<std::mutex> lock(mutex);
        db = connection;
    }

    if (!createSchema(connection)) {
        close(false);
        // Recordings of this run get no rows: the next start must index them.
        leaveRebuildMarker();
        return false;
    }
    decideMaintenance(connection, forceMaintenance);
    // A write-ahead log keeps every timeline row write from waiting for two syncs of the file.
    if (fileDatabase && !execSql(connection, nullptr, nullptr, "PRAGMA journal_mode=WAL;"))
        getLogger()->w(logTag, "database: cannot use a write-ahead log, keeping the rollback journal");
    // Synced at once (see writeRunningStateLocked); later commits are synced at checkpoints only,
    // and a power loss can then take the last rows, which the rebuild restores from the files.
    if (fileDatabase)
        execSql(connection, nullptr, nullptr, "PRAGMA synchronous=NORMAL;");
    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    if (!writeRunningStateLocked(error)) {
        // The database may keep refusing for the whole run, and a crash would then find the mark
        // of the last clean stop: the marker stands in until the mark is written.
        const bool marked = leaveRebuildMarker();
        getLogger()->e(logTag,
                       "database: failed to record the running state (%s) - %s; tried again before rows are written",
                       error.c_str(),
                       marked ? "the next start rebuilds the index unless it is recorded"
                              : "no rebuild marker either, rows wait until it is recorded");
    }
    return true;
}

bool EngineDatabase::writeRunningStateLocked(std::string& error)
{
    // The mark must survive a power loss, as it is what makes the next start rebuild the index:
    // its commit is synced whatever the connection's usual setting.
    const bool fileDatabase = !markerPath.empty();
    if (fileDatabase)
        execSql(db, nullptr, nullptr, "PRAGMA synchronous=FULL;");
    const bool written = kvSet(db, kvTable, shutdownKey, "0", &error);
    if (fileDatabase)
        execSql(db, nullptr, nullptr, "PRAGMA synchronous=NORMAL;");
    if (!written)
        return false;
    runningStateRecorded.store(true);
    removeRebuildMarker();
    return true;
}

bool EngineDatabase::recordRunningState()
{
    if (runningStateRecorded.load())
        return true;
    const int64_t nowMs = Utils::getMonotonicMs();
    if (nowMs >= nextRunningStateTryMs.load()) {
        nextRunningStateTryMs.store(nowMs + runningStateRetryMs);
        std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
        std::lock_guard<std::mutex> lock(mutex);
        std::string error;
        if (db != nullptr && !runningStateRecorded.load() && writeRunningStateLocked(error)) {
            getLogger()->i(logTag, "database: the running state is recorded now");
            return true;
        }
    }
    return runningStateRecorded.load() || rebuildMarkerLeft.load();
}

bool EngineDatabase::leaveRebuildMarker()
{
    if (markerPath.empty())
        return false;
    if (rebuildMarkerLeft.load())
        return true;
    const int fd = ::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        getLogger()->e(logTag, "database: cannot leave the rebuild marker '%s' (errno=%d)", markerPath.c_str(), errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    RiffUtils::syncDirectory(folderOf(markerPath));
    if (!synced)
        getLogger()->w(logTag, "database: the rebuild marker '%s' may not survive a power loss", markerPath.c_str());
    rebuildMarkerLeft.store(true);
    return true;
}

void EngineDatabase::removeRebuildMarker()
{
    if (markerPath.empty())
        return;
    // Also one left by an earlier run, whose rebuild the maintenance decision has taken over.
    if (::unlink(markerPath.c_str()) == 0)
        RiffUtils::syncDirectory(folderOf(markerPath));
    rebuildMarkerLeft.store(false);
}

int EngineDatabase::onBusy(void* self, int attempts)
{
    // SQLite's own busy time-out sleeps these steps, then the last one over and over.
    static constexpr int steps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int stepCount = int(sizeof steps / sizeof steps[0]);
    const EngineDatabase* database = static_cast<EngineDatabase*>(self);
    if (database->lockWaitsEnded.load() || lockWaitsEndedUntilClose.load())
        return 0;
    // A compaction step holds the connection: it waits only for a reader about to finish.
    const int limitMs = database->compacting.load() ? compactionBusyWaitMs : busyTimeoutMs;
    int waited = 0;
    for (int i = 0; i < std::min(attempts, stepCount); ++i)
        waited += steps[i];
    if (attempts > stepCount)
        waited += (attempts - stepCount) * steps[stepCount - 1];
    if (waited >= limitMs)
        return 0;
    const int step = attempts < stepCount ? steps[attempts] : steps[stepCount - 1];
    sqlite3_sleep(std::min(step, limitMs - waited));
    return 1;
}

bool EngineDatabase::createSchema(sqlite3* connection)
{
    std::string error;
    // Takes effect only on a database without tables yet; an older one is switched by its first
    // compaction. A failure only means whole-file compactions. Asked only of a new database: the
    // pragma wants the write lock even where it changes nothing, and another process holding it
    // would hold every start for the whole busy time-out.
    uint64_t tables = 0;
    if (queryUnsigned(connection, "SELECT count(*) FROM sqlite_master;", tables, nullptr) && tables == 0)
        execSql(connection, nullptr, nullptr, "PRAGMA auto_vacuum=INCREMENTAL;");
    if (!execSql(connection, nullptr, nullptr,
                 "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);",
                 &error)) {
        getLogger()->e(logTag, "database: failed to create table 'engine_kv_pairs'");
        failure = error;
        return false;
    }
    if (!execSql(connection, nullptr, nullptr,
                 "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id "
                 "CHAR(38) NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
                 "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT "
                 "NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, "
                 "archived BOOL NULL, tx_id INT NULL);",
                 &error)) {
        getLogger()->e(logTag, "database: failed to create table 'timeline_events' (%s)", error.c_str());
        failure = error;
        return false;
    }
    uint64_t count = 0;
    if (!queryUnsigned(connection,
                       "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'",
                       count, &error)) {
        getLogger()->e(logTag, "database: failed to determine if timeline_events/tx_id exists (%s)", error.c_str());
        failure = error;
        return false;
    }
    if (count == 0
        && !execSql(connection, nullptr, nullptr, "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;", &error)) {
        getLogger()->e(logTag, "database: failed to add tx_id column to 'timeline_events' (%s)", error.c_str());
        failure = error;
        return false;
    }
    for (const IndexStatement& index : indexes) {
        if (!execSql(connection, nullptr, nullptr, index.sql, &error)) {
            getLogger()->e(logTag, index.failureMessage, error.c_str());
            failure = error;
            return false;
        }
    }
    // Earlier rows held transmission ids of 2^31 and above as negative 32-bit values; they are
    // written unsigned now, so that one query finds an id whichever run wrote its row. The tx_id
    // index makes the look a read of nothing once done; only a database that still holds such rows
    // is written to, so a start under another process's write lock does not wait for it. A failure
    // leaves them for the next open.
    uint64_t negative = 0;
    if (!queryUnsigned(connection, "SELECT EXISTS (SELECT 1 FROM timeline_events WHERE tx_id < 0);", negative, &error)
        || (negative != 0
            && !execSql(connection, nullptr, nullptr,
                        "UPDATE timeline_events SET tx_id = tx_id + 4294967296 WHERE tx_id < 0;", &error)))
        getLogger()->w(logTag, "database: cannot convert negative tx_id values (%s)", error.c_str());
    return true;
}

void EngineDatabase::decideMaintenance(sqlite3* connection, bool forceMaintenance)
{
    if (forceMaintenance) {
        maintenance = true;
        getLogger()->i(logTag, "forcing database maintenance as per policy");
        return;
    }
    std::string value;
    kvGet(connection, kvTable, shutdownKey, value);
    if (!markerPath.empty() && ::access(markerPath.c_str(), F_OK) == 0) {
        maintenance = true;
        getLogger()->i(logTag, "database: the last run could not record its running state - rebuilding the index");
        return;
    }
    // A rebuild that a stop cut short (or a kill) goes on after the last file it wrote, whatever
    // else the last run recorded.
    std::string through;
    kvGet(connection, kvTable, TimelineDatabase::rebuildProgressKey, through);
    if (!through.empty()) {
        maintenance = true;
        getLogger()->i(logTag, "database: the rebuild of the index that an earlier run began is not done - it goes on");
        return;
    }
    if (value == "1") {
        maintenance = false;
        return;
    }
    maintenance = true;
    if (value == "0")
        getLogger()->i(logTag, "database: detected previously unexpected shutdown");
}

void EngineDatabase::close(bool markCleanShutdown)
{
    if (db.load() == nullptr)
        return;
    // Counted from before the wait for a compaction step: all of it is the close's own work.
    struct Counted {
        Counted() { closing.fetch_add(1); }
        ~Counted() { closing.fetch_sub(1); }
    } counted;
    if (CloseHook hook = closeHook.load())
        hook();
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked(markCleanShutdown);
}

void EngineDatabase::closeLocked(bool markCleanShutdown)
{
    if (db == nullptr)
        return;
    // Without the running state recorded, the last clean stop's mark is still there, and the index
    // may lack rows this run could not write: the rebuild marker stays, the next start rebuilds.
    if (markCleanShutdown && !indexIncomplete.load() && runningStateRecorded.load()) {
        std::string error;
        if (!kvSet(db, kvTable, shutdownKey, "1", &error))
            getLogger()->e(logTag, "database: failed to record the clean shutdown (%s)", error.c_str());
    } else if (markCleanShutdown && !runningStateRecorded.load() && !rebuildMarkerLeft.load()) {
        // Neither the mark nor the marker: one last try, so that the next start rebuilds.
        std::string error;
        if (!kvSet(db, kvTable, shutdownKey, "0", &error))
            getLogger()->e(logTag, "database: the next start may not rebuild the index (%s)", error.c_str());
    }
    // The timeline code may still hold a prepared statement; close_v2 frees the connection once
    // the last one is finalized instead of failing and leaking it.
    sqlite3_close_v2(db);
    db = nullptr;
}

bool EngineDatabase::isOpen() const
{
    return db.load() != nullptr;
}

sqlite3* EngineDatabase::handle() const
{
    return db.load();
}

void EngineDatabase::endCompactions()
{
    compactionsEnded.store(true);
    std::lock_guard<std::mutex> lock(rewriteMutex);
    // Only while the rewrite's statement runs: an interrupt with nothing running is a no-op, so no
    // later statement of another thread can be hit by it.
    if (rewriting)
        sqlite3_interrupt(db.load());
}

EngineDatabase::CompactResult EngineDatabase::compact(std::string* error)
{
    CompactResult result = compactStep(false, error);
    while (result == CompactResult::unfinished)
        result = compactStep(true, error);
    return result;
}

EngineDatabase::CompactResult EngineDatabase::compactStep(bool underway, std::string* error)
{
    if (compactionsEnded.load())
        return CompactResult::noDatabase;
    // Not while the timeline's rows are half-way through a transaction on this connection.
    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
    std::lock_guard<std::mutex> lock(mutex);
    if (db == nullptr || compactionsEnded.load())
        return CompactResult::noDatabase;
    compacting.store(true);
    const CompactResult result = compactStepLocked(underway, error);
    compacting.store(false);
    return result;
}

EngineDatabase::CompactResult EngineDatabase::compactStepLocked(bool underway, std::string* error)
{
    uint64_t pages = 0;
    uint64_t freePages = 0;
    uint64_t autoVacuum = 0;
    uint64_t pageSize = 0;
    if (!queryUnsigned(db, "PRAGMA page_count;", pages, error)
        || !queryUnsigned(db, "PRAGMA freelist_count;", freePages, error)
        || !queryUnsigned(db, "PRAGMA auto_vacuum;", autoVacuum, error)
        || !queryUnsigned(db, "PRAGMA page_size;", pageSize, error))
        return CompactResult::failed;
    if (!underway && (freePages == 0 || freePages * compactionFreeShare <= pages))
        return CompactResult::notNeeded;
    // The log goes into the file first: the rows written since the last checkpoint, or the last
    // step's pages. While a reader holds it, it cannot be truncated and a step would only make it
    // grow: the compaction waits for the reader (and is not over until its log is given back), and
    // the room measured is never short by what the compaction's own log holds.
    if (!truncateLogLocked() && TimelineDatabase::logBytes(db) != 0) {
        if (error != nullptr)
            *error = "a reader of the index holds its write-ahead log ("
                     + TimelineDatabase::megabytes(TimelineDatabase::logBytes(db)) + ")";
        return CompactResult::logHeld;
    }
    if (freePages == 0)
        return CompactResult::compacted;
    constexpr uint64_t incremental = 2;
    const bool stepwise = autoVacuum == incremental;
    const uint64_t stepPages = std::min(freePages, compactionStepPages);
    const uint64_t livePages = pages - freePages;
    // A moved page rewrites its parent and its pointer-map entry as well; a rewrite puts every
    // page in use into the log once, and first a copy of them into a temporary database.
    const uint64_t logWrites = (stepwise ? 3 * stepPages + 8 : livePages + livePages / 8 + 8) * pageSize;
    const uint64_t temporaryWrites = stepwise ? 0 : (livePages + 8) * pageSize;
    if (!markerPath.empty()) {
        const std::string shortfall = TimelineDatabase::roomShortfall(db, logWrites, temporaryWrites);
        if (!shortfall.empty()) {
            if (error != nullptr)
                *error = shortfall;
            return CompactResult::noRoom;
        }
    }
    if (stepwise) {
        const std::string step = "PRAGMA incremental_vacuum(" + std::to_string(stepPages) + ");";
        if (!execSql(db, nullptr, nullptr, step.c_str(), error)) {
            truncateLogLocked();
            return CompactResult::failed;
        }
    } else if (!rewriteLocked(error)) {
        truncateLogLocked();
        return compactionsEnded.load() ? CompactResult::noDatabase : CompactResult::failed;
    }
    // The log took every page moved; truncating it gives that space back now rather than at the
    // stop. When a reader holds it back, the next step waits for the reader first.
    const bool truncated = truncateLogLocked();
    return (stepwise && freePages > stepPages) || !truncated ? CompactResult::unfinished : CompactResult::compacted;
}

bool EngineDatabase::rewriteLocked(std::string* error)
{
    // The one whole rewrite: from now on compactions move only what they free.
    {
        std::lock_guard<std::mutex> interruptible(rewriteMutex);
        rewriting = true;
    }
    std::string failure;
    const bool rewritten = execSql(db, nullptr, nullptr, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;", &failure);
    {
        std::lock_guard<std::mutex> interruptible(rewriteMutex);
        rewriting = false;
    }
    if (rewritten)
        return true;
    // An error said after the rewrite committed (in the clean-up of its temporary copy, say) does
    // not undo it: what counts is whether the index is the rewritten one now.
    if (sqlite3_get_autocommit(db) == 0)
        execSql(db, nullptr, nullptr, "ROLLBACK;");
    uint64_t autoVacuum = 0;
    uint64_t freePages = 1;
    constexpr uint64_t incremental = 2;
    if (!compactionsEnded.load() && queryUnsigned(db, "PRAGMA auto_vacuum;", autoVacuum, nullptr)
        && queryUnsigned(db, "PRAGMA freelist_count;", freePages, nullptr) && autoVacuum == incremental
        && freePages == 0) {
        getLogger()->d(logTag, "database: the rewrite of the index committed though SQLite said '%s'", failure.c_str());
        return true;
    }
    if (error != nullptr)
        *error = failure;
    return false;
}

bool EngineDatabase::truncateLogLocked()
{
    if (markerPath.empty())
        return true; // no log of its own
    return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}
