/*
 * Writes, deletes and measures the rows of timeline_events through SQLite's C interface. A saved
 * event travels as a RowWrite that stays pending until it is written, dropped or left; leaving it
 * raises the index-incomplete flag, so that a rebuild can supply the row from the stored file.
 * run() writes one row and runAll() a batch in one transaction, and both take writeMutex() before
 * they check that the file still exists, because grooming takes the same lock before it deletes
 * rows. The free functions build statement text, set up the connection, and compare free space and
 * log size with what a large write needs.
 */
#include "engine/timeline/TimelineDatabase.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine/timeline/ITimelineDatabaseOwner.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Clock.hpp"

bool execSql(sqlite3* database, SqlRowCallback callback, void* context, const char* sql, std::string* error)
{
    // Answered here in the same form as SQLite's own failures, so callers parse one format: a null
    // database gives "no database [dberror=21]".
    if (database == nullptr || sql == nullptr) {
        if (error != nullptr)
            *error = std::string(database == nullptr ? "no database" : "no statement")
                     + " [dberror=" + std::to_string(SQLITE_MISUSE) + "]";
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(database, sql, callback, context, &message);
    // sqlite3_exec reports SQLITE_ABORT when the callback returned non-zero, which is a caller
    // that has seen enough rows and not a failure.
    const bool ok = rc == SQLITE_OK || rc == SQLITE_ABORT;
    // A query stopped by its callback leaves SQLite's message here although the result is true, so
    // callers must go by the result and not by whether the text is empty.
    if (error != nullptr && message != nullptr)
        *error = message;
    // sqlite3_exec allocates the message with SQLite's own allocator, so it is released with
    // sqlite3_free, which accepts null.
    sqlite3_free(message);
    if (!ok && error != nullptr)
        *error += " [dberror=" + std::to_string(rc) + "]";
    return ok;
}

namespace TimelineDatabase {

namespace {
constexpr const char* TAG = "TimelineEvent";
// An array and not a pointer, so that sizeof gives its length at compile time: 7 characters plus
// the closing NUL, which fileStillThere() subtracts.
constexpr const char filePrefix[] = "file://";
} // namespace

std::mutex& writeMutex()
{
    // Built on first use, which C++ makes thread-safe. The mutex is not recursive:
    // prepareForRows(), run() and runAll() take it themselves and must not be called by a thread
    // that holds it, while exec() and execCode() leave the locking to their caller.
    static std::mutex mutex;
    return mutex;
}

void prepareForRows(sqlite3* database)
{
    // Both settings belong to the connection and are not stored in the file, so each newly opened
    // connection needs this call.
    if (database == nullptr)
        return;
    // Every row goes into a dozen indexes, half of them keyed by random ids: with SQLite's default
    // cache of 2 MB, each row read back pages of them that a bigger cache keeps.
    constexpr const char* cacheSql = "PRAGMA cache_size=-32768;"; // KiB
    // The default checkpoint, every 1000 pages of log, copied the same index pages into the file
    // again and again (and synced the file each time). Commits are not synced in between either
    // way, so this changes nothing of what a power loss can take: rows newer than the last
    // checkpoint, which the next start rebuilds from their files, as the run was not stopped.
    constexpr const char* checkpointSql = "PRAGMA wal_autocheckpoint=16384;"; // pages
    std::lock_guard<std::mutex> writing(writeMutex());
    // Each setting is tried on its own: both only affect speed, so a refusal of the first is no
    // reason to skip the second.
    for (const char* sql : {cacheSql, checkpointSql}) {
        std::string error;
        if (!exec(database, sql, &error))
            getLogger()->w(TAG, "database: cannot apply '%s' (%s)", sql, error.c_str());
    }
}

bool exec(sqlite3* database, const char* sql, std::string* error)
{
    return execSql(database, nullptr, nullptr, sql, error);
}

int execCode(sqlite3* database, const char* sql, std::string& error)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(database, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite may fail without a message, for example when it cannot allocate one;
        // sqlite3_errstr then gives the fixed text of the code. On success error keeps what the
        // caller had in it.
        error = message != nullptr ? message : sqlite3_errstr(rc);
        error += " [dberror=" + std::to_string(rc) + "]";
    }
    sqlite3_free(message);
    return rc;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        // Doubling the quote is the one escape an SQL string literal needs, as a backslash has no
        // meaning there: O'Brien becomes 'O''Brien'.
        if (c == '\'')
            out += c;
    }
    out += "'";
    return out;
}

std::vector<std::string> deleteStatements(const std::vector<RowOfFile>& rows, size_t perStatement)
{
    // The views point into rows, which outlives them, so no id is copied while grouping. The map
    // also puts the statements in order of group, and ids keep their given order within a group.
    std::map<std::string_view, std::vector<std::string_view>> byGroup;
    for (const RowOfFile& row : rows)
        byGroup[row.groupId].push_back(row.eventId);
    std::vector<std::string> statements;
    for (const auto& [group, ids] : byGroup) {
        // Steps through a group in slices: 70 ids with perStatement 32 give statements of 32, 32
        // and 6 ids. perStatement must be at least 1, since the loop advances by it.
        for (size_t first = 0; first < ids.size(); first += perStatement) {
            std::string sql = "DELETE FROM timeline_events WHERE event_id IN (";
            for (size_t i = first; i < std::min(ids.size(), first + perStatement); ++i)
                sql += (i > first ? ", " : "") + quoted(std::string(ids[i]));
            // In SQL a NULL equals nothing, not even ''. ifnull lets a row stored without a group
            // match a RowOfFile whose groupId is empty.
            sql += ") AND ifnull(group_id, '') = " + quoted(std::string(group)) + ";";
            statements.push_back(std::move(sql));
        }
    }
    return statements;
}

std::string rowKey(const std::string& groupId, const std::string& eventId)
{
    std::string key;
    key.reserve(groupId.size() + 1 + eventId.size());
    key += groupId;
    // Without a separator the pairs ("ab", "c") and ("a", "bc") would give the same key.
    key += '\0';
    key += eventId;
    return key;
}

std::string temporaryFolder()
{
    // SQLite's own order on this platform (its unix VFS), for a library without a temporary
    // folder set by its host (this engine sets none).
    const char* candidates[] = {std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp"};
    for (const char* folder : candidates) {
        struct stat status;
        // An unset environment variable gives null and is skipped. Creating a file in a folder
        // takes both write and search permission, hence W_OK and X_OK together.
        if (folder != nullptr && ::stat(folder, &status) == 0 && S_ISDIR(status.st_mode)
            && ::access(folder, W_OK | X_OK) == 0)
            return folder;
    }
    return ".";
}

uint64_t freeBytesIn(const std::string& path)
{
    struct statvfs fs {};
    // An unknown amount counts as plenty: roomShortfall() looks for less room than needed, so a
    // file system that cannot be queried does not block the write.
    if (::statvfs(path.c_str(), &fs) != 0)
        return UINT64_MAX;
    // Both factors are widened before they are multiplied, because the product can exceed 32 bits
    // on platforms where these fields are that small.
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

std::string megabytes(uint64_t bytes)
{
    char text[32];
    // Divides by a million and not by 2^20, so the margin of 8 << 20 bytes (8388608) prints as
    // "8.4 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

namespace {

std::string folderOf(const std::string& path)
{
    // "/data/index.db" gives "/data", "/index.db" gives "/", and a bare "index.db" gives ".", the
    // working folder it is relative to.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string roomShortfall(sqlite3* database, uint64_t indexBytes, uint64_t temporaryBytes)
{
    const char* file = database != nullptr ? sqlite3_db_filename(database, "main") : nullptr;
    // A database in memory or a temporary one has no file name, so there is no file system to
    // check.
    if (file == nullptr || *file == '\0')
        return {};
    const std::string indexFolder = folderOf(file);
    const std::string temporary = temporaryFolder();
    struct stat indexStatus {};
    struct stat temporaryStatus {};
    // Equal device numbers mean one file system. When either folder cannot be examined the two are
    // treated as separate, and each is then checked for its own need.
    const bool shared = temporaryBytes != 0 && ::stat(indexFolder.c_str(), &indexStatus) == 0
                        && ::stat(temporary.c_str(), &temporaryStatus) == 0
                        && indexStatus.st_dev == temporaryStatus.st_dev;
    // On a shared file system both amounts exist at the same time: 100 MB for the index and 60 MB
    // of temporary files need 160 MB, plus the margin.
    const uint64_t indexNeeds = indexBytes + (shared ? temporaryBytes : 0);
    const uint64_t indexRoom = freeBytesIn(indexFolder);
    if (indexRoom < indexNeeds + roomMarginBytes)
        return megabytes(indexRoom) + " free on the index's file system, it needs " + megabytes(indexNeeds)
               + (shared ? " (" + megabytes(temporaryBytes) + " of it in the temporary folder " + temporary + ")"
                         : std::string())
               + " and leaves " + megabytes(roomMarginBytes) + " to the recordings";
    // Skipped when shared, as the temporary bytes are already part of the sum checked above.
    if (temporaryBytes != 0 && !shared) {
        const uint64_t temporaryRoom = freeBytesIn(temporary);
        if (temporaryRoom < temporaryBytes + roomMarginBytes)
            return megabytes(temporaryRoom) + " free in the temporary folder " + temporary + ", it needs "
                   + megabytes(temporaryBytes) + " and leaves " + megabytes(roomMarginBytes);
    }
    return {};
}

bool truncateLog(sqlite3* database)
{
    if (database == nullptr)
        return true;
    // TRUNCATE waits for readers and writers through the connection's busy handler and then gives
    // up with SQLITE_BUSY. It also fails while this connection has a write transaction open, so
    // call it outside of one.
    return sqlite3_wal_checkpoint_v2(database, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

uint64_t logBytes(sqlite3* database)
{
    const char* file = database != nullptr ? sqlite3_db_filename(database, "main") : nullptr;
    if (file == nullptr || *file == '\0')
        return 0;
    struct stat status;
    const std::string log = std::string(file) + "-wal";
    // This is the size of the file. An ordinary checkpoint lets SQLite reuse the log from its
    // start without shrinking it, so the number can exceed the data still to be copied until
    // truncateLog() succeeds.
    return ::stat(log.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
}

namespace {

// A row the database refuses for good (a read-only index file, a damaged one) is refused for every
// recording: one line per interval says so, with the count of those held back.
void sayRowRefused(int code)
{
    static std::mutex mutex;
    static LogThrottle lines;
    std::lock_guard<std::mutex> lock(mutex);
    // A null result means this line is held back; otherwise the returned text is put at the end of
    // the line.
    if (const char* note = lines.admit(Utils::getMonotonicMs()))
        getLogger()->e(TAG, "database error %d on INSERT OR REPLACE in offloaded event i/o%s", code, note);
}

// The numbers after the question marks tie each value to its column, so a change to the column
// list must be matched in bindRow(). OR REPLACE removes a row with the same unique key first, so
// writing an event again replaces its row.
constexpr const char* rowSql =
    "INSERT OR REPLACE INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, "
    "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";

int bindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    // The values outlive the statement's one step.
    return sqlite3_bind_text(statement, index, text.c_str(), int(text.size()), SQLITE_STATIC);
}

int bindRow(sqlite3_stmt* statement, const RowValues& row)
{
    const int results[] = {
        bindText(statement, 1, row.eventId),
        bindText(statement, 2, row.groupId),
        sqlite3_bind_int(statement, 3, row.type),
        sqlite3_bind_int(statement, 4, row.direction),
        bindText(statement, 5, row.thisNodeId),
        sqlite3_bind_int64(statement, 6, sqlite3_int64(row.started)),
        sqlite3_bind_int64(statement, 7, sqlite3_int64(row.ended)),
        sqlite3_bind_int(statement, 8, row.inProgress ? 1 : 0),
        bindText(statement, 9, row.uri),
        bindText(statement, 10, row.nodeId),
        bindText(statement, 11, row.alias),
        sqlite3_bind_int(statement, 12, row.rxTxFlags),
        bindText(statement, 13, row.metadata),
        sqlite3_bind_int(statement, 14, row.archived ? 1 : 0),
        // The id as the metadata shows it: 2^31 and above stay positive.
        sqlite3_bind_int64(statement, 15, sqlite3_int64(row.txId)),
    };
    // All fifteen binds have run by now; the first failure becomes the result, and callers treat
    // it like a failed insert.
    for (int result : results) {
        if (result != SQLITE_OK)
            return result;
    }
    return SQLITE_OK;
}

} // namespace

RowWrite::RowWrite(sqlite3* database, RowValues values, std::atomic<bool>* indexIncomplete,
                   ITimelineDatabaseOwner* databaseOwner)
    : database_(database), values_(std::move(values)), indexIncomplete_(indexIncomplete), databaseOwner_(databaseOwner)
{
}

void RowWrite::markForCleanup(const std::vector<RowWrite*>& rows)
{
    ITimelineDatabaseOwner* marked = nullptr;
    for (const RowWrite* row : rows) {
        // Only the previous owner is remembered, which is enough for a run of rows with the same
        // owner to cost a single call.
        if (row->databaseOwner_ != nullptr && row->databaseOwner_ != marked) {
            marked = row->databaseOwner_;
            marked->markDatabaseForCleanup();
        }
    }
}

bool RowWrite::runningStateRecorded(const std::vector<RowWrite*>& rows)
{
    ITimelineDatabaseOwner* asked = nullptr;
    for (const RowWrite* row : rows) {
        // Rows without an owner have nobody to ask and do not hold up the batch.
        if (row->databaseOwner_ != nullptr && row->databaseOwner_ != asked) {
            asked = row->databaseOwner_;
            if (!asked->recordRunningState())
                return false;
        }
    }
    return true;
}

RowWrite::~RowWrite()
{
    // Catches a write discarded before its turn, such as one still queued at shutdown. The file is
    // stored but has no row, so it is flagged like a failed write.
    if (pending_) {
        getLogger()->e(TAG, "row of event %s was never written", values_.eventId.c_str());
        leave();
    }
}

bool RowWrite::isTransient(int code)
{
    // Extended result codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY. A read-only or corrupt database falls to the default, as
    // waiting does not cure it.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
        return true;
    default:
        return false;
    }
}

void RowWrite::leave()
{
    pending_ = false;
    // The flag is only ever raised here, so one missing row is enough to keep it set however many
    // later writes succeed.
    if (indexIncomplete_ != nullptr)
        indexIncomplete_->store(true);
    TimelineSaveActivity::noteRowLeft(rowKey(values_.groupId, values_.eventId));
}

bool RowWrite::fileStillThere()
{
    if (!fileRequired_)
        return true;
    const size_t prefix = sizeof(filePrefix) - 1;
    // A uri of another form names no local path to test, so its row is kept.
    if (values_.uri.compare(0, prefix, filePrefix) != 0)
        return true;
    struct stat status;
    // Only ENOENT proves that the file is gone; after another error, such as a denied permission,
    // the row is still written. lstat looks at the name itself, so a link counts as present even
    // when its target is missing.
    if (::lstat(values_.uri.c_str() + prefix, &status) == 0 || errno != ENOENT)
        return true;
    // Groomed between its save and its row: the index keeps nothing of it, as of any groomed file.
    pending_ = false;
    getLogger()->d(TAG, "row of event %s not written: its file is gone", values_.eventId.c_str());
    return false;
}

bool RowWrite::run()
{
    if (!pending_)
        return false;
    const int64_t startNs = Utils::getMonotonicNs();
    // Written all the same when the running state cannot be recorded: this one row has nowhere to
    // wait, and a clean stop is then not marked, so only a crash could leave it out of the index.
    if (databaseOwner_ != nullptr)
        databaseOwner_->recordRunningState();
    std::lock_guard<std::mutex> writing(writeMutex());
    // Must come after the lock: checked earlier, the file could be groomed between the check and
    // the insert, and the row would outlive it.
    if (!fileStillThere())
        return false;
    // Cleared before the attempt, so a failed write is not repeated by a second run(); the failure
    // is recorded through leave() instead.
    pending_ = false;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(database_, rowSql, -1, &statement, nullptr);
    if (rc == SQLITE_OK)
        rc = bindRow(statement, values_);
    // Tells a failed prepare or bind from a failed insert. With no transaction begun here, the
    // single step also commits the row.
    const bool stepped = rc == SQLITE_OK;
    if (stepped)
        rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    const bool ok = stepped && rc == SQLITE_DONE;
    if (!ok) {
        sayRowRefused(rc);
        leave();
    }
    // Depends on the insert having been attempted and not on its success.
    if (stepped && databaseOwner_ != nullptr)
        databaseOwner_->markDatabaseForCleanup();
    getLogger()->d(TAG, "database i/o operation for %s completed in %f milliseconds", values_.eventId.c_str(),
                   double(Utils::getMonotonicNs() - startNs) / 1000000.0);
    return ok;
}

void RowWrite::drop()
{
    pending_ = false;
}

void RowWrite::abandon()
{
    // A row already written, dropped or left must not raise the flag a second time.
    if (!pending_)
        return;
    leave();
}

size_t RowWrite::heldBytes() const
{
    // An estimate: it counts the characters in use, not the capacity the strings have reserved.
    return sizeof(*this) + values_.eventId.size() + values_.groupId.size() + values_.thisNodeId.size()
           + values_.uri.size() + values_.nodeId.size() + values_.alias.size() + values_.metadata.size();
}

int RowWrite::step(sqlite3_stmt* statement)
{
    int rc = bindRow(statement, values_);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement);
    // Makes the statement ready for the next row. The bindings are cleared too, since they point
    // straight into this row's strings, which may be gone before the statement is.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

size_t RowWrite::runAll(sqlite3* database, const std::vector<RowWrite*>& rows, std::string* retryReason)
{
    if (rows.empty())
        return 0;
    // A lone row gains nothing from an explicit transaction. With retryReason it still takes the
    // long way, because run() cannot leave a row pending for another try.
    if (rows.size() == 1 && retryReason == nullptr)
        return rows[0]->run() ? 1 : 0;
    // A row written before the database knows this run is going on would not be rebuilt after a
    // crash: the rows wait until the running state is recorded (or stands in a marker).
    if (retryReason != nullptr && !runningStateRecorded(rows)) {
        *retryReason = "the running state of the index is not recorded yet";
        return 0;
    }
    const int64_t startNs = Utils::getMonotonicNs();
    std::lock_guard<std::mutex> writing(writeMutex());
    std::vector<RowWrite*> live;
    live.reserve(rows.size());
    for (RowWrite* row : rows) {
        // fileStillThere() itself ends the write of a row whose file has gone, so such rows are no
        // longer pending when the caller looks at them.
        if (row->pending_ && row->fileStillThere())
            live.push_back(row);
    }
    if (live.empty())
        return 0;
    // Leaves the pending state of the rows alone, which is what lets the caller pass them again.
    // It writes through retryReason, so it is called only where that was found to be non-null.
    auto retryLater = [&](const std::string& error) {
        *retryReason = error;
        getLogger()->d(TAG, "rows of %zu saved events wait for the database (%s)", live.size(), error.c_str());
        return size_t(0);
    };
    std::string error;
    // IMMEDIATE: the write lock is taken (or waited for) once, here, not half-way through.
    const int begun = execCode(database, "BEGIN IMMEDIATE TRANSACTION;", error);
    if (begun != SQLITE_OK) {
        if (retryReason != nullptr && isTransient(begun))
            return retryLater(error);
        getLogger()->e(TAG, "cannot write the rows of %zu saved events (%s) - left to the next start's rebuild",
                       live.size(), error.c_str());
        for (RowWrite* row : live)
            row->leave();
        return 0;
    }
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(database, rowSql, -1, &statement, nullptr);
    // Starts with the result of the prepare, so that when no statement could be made each row
    // carries that code and is handled below like a failed insert.
    std::vector<int> results(live.size(), prepared);
    if (prepared == SQLITE_OK) {
        for (size_t i = 0; i < live.size(); ++i) {
            results[i] = live[i]->step(statement);
            // The whole batch is tried again rather than some of its rows.
            if (retryReason != nullptr && isTransient(results[i]))
                break;
        }
    }
    sqlite3_finalize(statement);
    for (int rc : results) {
        // With five rows and SQLITE_BUSY (5) on the third, results holds 101, 101, 5, 0, 0. The 5
        // is found before the untouched zeros matter, and the rollback also undoes the first two
        // rows, which stay pending.
        if (rc != SQLITE_DONE && retryReason != nullptr && isTransient(rc)) {
            execCode(database, "ROLLBACK TRANSACTION;", error);
            return retryLater(sqlite3_errstr(rc) + std::string(" [dberror=") + std::to_string(rc) + "]");
        }
    }
    const int committed = execCode(database, "COMMIT TRANSACTION;", error);
    if (committed != SQLITE_OK) {
        // A separate text, so that the rollback's outcome does not overwrite the reason the commit
        // failed. The rollback is needed because a refused COMMIT can leave the transaction open
        // on the shared connection.
        std::string rollbackError;
        execCode(database, "ROLLBACK TRANSACTION;", rollbackError);
        if (retryReason != nullptr && isTransient(committed))
            return retryLater(error);
        getLogger()->e(TAG, "cannot commit the rows of %zu saved events (%s) - left to the next start's rebuild",
                       live.size(), error.c_str());
        for (RowWrite* row : live)
            row->leave();
        return 0;
    }
    size_t written = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        if (results[i] == SQLITE_DONE) {
            // Only after the commit is the row really stored; cleared any earlier, a failed commit
            // would lose it without a trace.
            live[i]->pending_ = false;
            ++written;
        } else {
            sayRowRefused(results[i]);
            live[i]->leave();
        }
    }
    markForCleanup(live);
    getLogger()->d(TAG, "database i/o operation for %zu rows completed in %f milliseconds", live.size(),
                   double(Utils::getMonotonicNs() - startNs) / 1000000.0);
    return written;
}

} // namespace TimelineDatabase
