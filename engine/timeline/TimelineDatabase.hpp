// What the timeline code needs of the engine database beyond plain statements: the request to
// compact it later, the row write of a saved event, and a flag that says the index no longer
// matches the stored files (so the engine must not declare the database clean at stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class ITimelineDatabaseOwner;

// A row callback of sqlite3_exec: returning non-zero stops the query, which still counts as success.
using SqlRowCallback = int (*)(void* context, int columnCount, char** values, char** columnNames);

// Runs the text with sqlite3_exec. True on success or when the callback stopped the query. On
// failure the error text (when given) receives SQLite's message followed by " [dberror=<code>]".
bool execSql(sqlite3* database, SqlRowCallback callback, void* context, const char* sql, std::string* error = nullptr);

namespace TimelineDatabase {

// Held around every write of the events table and every transaction on the engine's connection
// (the save's rows, grooming, purge, rebuild, compaction): the connection is shared by several
// threads, and a transaction open on it would take in whatever another thread ran meanwhile.
std::mutex& writeMutex();

// Sets the connection up for a steady stream of row writes (a page cache that holds the indexes a
// row touches, checkpoints of the write-ahead log far enough apart that a page written by many
// transactions reaches the file once). Logs what it cannot set; the rows are written either way.
void prepareForRows(sqlite3* database);

// Runs the SQL text; false with SQLite's message and " [dberror=<code>]" in error (when given).
bool exec(sqlite3* database, const char* sql, std::string* error = nullptr);
// As exec, for a caller that tells a refusal for now from one that will not pass: SQLite's result
// code (SQLITE_OK on success); error receives the message and code on failure.
int execCode(sqlite3* database, const char* sql, std::string& error);
// The text as an SQL string literal: in single quotes, each quote inside doubled.
std::string quoted(const std::string& text);

// The row of one stored file: its event id (the file's name without its extension) and its group
// (the folder it lies in). A file of the same name in another folder (an operator's copy) has the
// same event id but is not the row's file: a row is deleted only for its own.
struct RowOfFile {
    std::string eventId;
    std::string groupId;
    bool operator==(const RowOfFile&) const = default;
};
// The statements that delete the rows, at most perStatement of one group each, by group:
// "DELETE FROM timeline_events WHERE event_id IN ('a', 'b') AND ifnull(group_id, '') = 'g';".
std::vector<std::string> deleteStatements(const std::vector<RowOfFile>& rows, size_t perStatement = 32);
// One text per row, for sets of rows: the group, a NUL, the event id.
std::string rowKey(const std::string& groupId, const std::string& eventId);

// Room for the index's own upkeep (the rebuild, compaction). Everything such a write puts on a
// file system (the index's log and file, SQLite's temporary copies) must fit there with
// roomMarginBytes to spare, which is left to the recordings that usually share it.
constexpr uint64_t roomMarginBytes = 8ull << 20;
// The folder SQLite puts its temporary files in, found as SQLite finds it on this platform: the
// first of SQLITE_TMPDIR, TMPDIR, /var/tmp, /usr/tmp, /tmp and "." that is a folder this process
// may write to.
std::string temporaryFolder();
// Bytes an unprivileged writer may still put on the file system of the path; max when unknown.
uint64_t freeBytesIn(const std::string& path);
// What a write of the index needs: bytes on the index's file system and in the temporary folder.
// Empty when both fit with the margin (a file system both share holds the sum), else why not.
// Nothing is checked for a database without a file.
std::string roomShortfall(sqlite3* database, uint64_t indexBytes, uint64_t temporaryBytes);
// Copies the write-ahead log into the file and truncates it. False when a reader kept it (or
// another error); true for a database without a log.
bool truncateLog(sqlite3* database);
// Bytes the write-ahead log holds now (0 without one).
uint64_t logBytes(sqlite3* database);
// Bytes as the index's lines give them: millions with one decimal and " MB" ("0.3 MB").
std::string megabytes(uint64_t bytes);

// The key of the engine's key/value table that holds the path of the last file a rebuild under way
// has written the row of; there only while a rebuild is under way (a later start goes on after it).
constexpr const char* rebuildProgressKey = "timeline_rebuild_through";

// The values of one event's row, taken when the event is saved.
struct RowValues {
    std::string eventId;
    std::string groupId;
    std::string thisNodeId;
    std::string uri;
    std::string nodeId;
    std::string alias;
    std::string metadata;
    int32_t type = 0;
    int32_t direction = 0;
    int32_t rxTxFlags = 0;
    int64_t started = 0;
    int64_t ended = 0;
    bool inProgress = false;
    bool archived = false;
    uint32_t txId = 0;
};

// The row write of a saved event, run once on the worker queue. The statement is prepared there
// too: the connection is serialized, and a thread that prepared it while the worker held the
// connection (a write, a checkpoint) would wait for all of it. A write that never runs or fails
// sets the index-incomplete flag (when given): the row of a stored file is missing.
class RowWrite {
public:
    // A written row asks the database owner (when given) to compact the database later.
    RowWrite(sqlite3* database, RowValues values, std::atomic<bool>* indexIncomplete,
             ITimelineDatabaseOwner* databaseOwner = nullptr);
    RowWrite(const RowWrite&) = delete;
    RowWrite& operator=(const RowWrite&) = delete;
    ~RowWrite();

    // Writes the row once; later calls do nothing. False when the row was not written.
    bool run();
    // The row names a file that is now written: from here on the row is written only while that
    // file exists (checked under the write lock, which grooming takes after deleting files and
    // before deleting their rows, so a row never outlives its file).
    void requireFile() { fileRequired_ = true; }
    // For a row whose file was groomed while the row was on its way: drops the write when that
    // file is still gone (it may have been saved anew since). True when dropped. Only by the
    // thread that holds the row.
    bool dropIfFileGone() { return pending_ && !fileStillThere(); }
    // Gives the write up on purpose (its file could not be written): the index stays consistent
    // with the files, so nothing is flagged.
    void drop();
    // Gives the write up although its file is stored (the database could not take it in time):
    // flags the index incomplete, so the next start rebuilds the row from the file. Logs nothing;
    // the caller says once how many rows it left.
    void abandon();
    // The metadata column, for a write whose text is known only once its file is written.
    void setMetadata(std::string metadata) { values_.metadata = std::move(metadata); }
    sqlite3* database() const { return database_; }
    const std::string& eventId() const { return values_.eventId; }
    const std::string& groupId() const { return values_.groupId; }
    // Bytes it holds (for the bound of a backlog of rows).
    size_t heldBytes() const;

    // Writes the rows (all of one database) in one transaction with one prepared statement: one
    // commit for the lot instead of one per row. A row whose insert fails is logged and flagged
    // as run() does and the others go on; when the transaction cannot begin or commit, no row is
    // written, each is flagged and one line says so. Returns the rows written.
    // With retryReason, a database that does not take the rows for now (held by another
    // connection past the busy time-out, full, an I/O error) leaves every row pending, to be run
    // again, and says why there instead of logging; rows whose file has gone are dropped first.
    static size_t runAll(sqlite3* database, const std::vector<RowWrite*>& rows, std::string* retryReason = nullptr);
    bool isPending() const { return pending_; }
    // SQLite result codes worth another try later: the database refuses for now.
    static bool isTransient(int code);

private:
    // False (and the write dropped) when it requires a file that is gone. Under writeMutex().
    bool fileStillThere();
    // Gives the write up with the row missing from the index: flagged, counted.
    void leave();
    int step(sqlite3_stmt* statement);
    // Asks the owners of the rows, once each, to record the running state; false when one cannot.
    static bool runningStateRecorded(const std::vector<RowWrite*>& rows);
    // Asks the owners of the rows, once each, to compact the database later.
    static void markForCleanup(const std::vector<RowWrite*>& rows);

    sqlite3* database_;
    RowValues values_;
    std::atomic<bool>* indexIncomplete_;
    ITimelineDatabaseOwner* databaseOwner_;
    bool pending_ = true;
    bool fileRequired_ = false;
};

} // namespace TimelineDatabase
