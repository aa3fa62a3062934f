// The engine's SQLite database: a key/value table that records whether the previous run stopped
// cleanly, and the index of timeline events kept beside the recording files.
//
// The free functions are how the engine and the timeline code run SQL on the one connection.
// EngineDatabase owns that connection: opening with the schema and its upgrade, the clean-shutdown
// mark and the maintenance decision drawn from it, compaction and closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/timeline/TimelineDatabase.hpp" // execSql, shared with the timeline code

struct sqlite3;
// The key_value of the row whose key_name is key; a NULL value reads as the empty text. When no row
// matches, value keeps what the caller put there. The key is bound, never pasted into the statement;
// table must be one of the engine's fixed table names (a plain identifier).
bool kvGet(sqlite3* database, const char* table, const char* key, std::string& value, std::string* error = nullptr);
// Inserts (key, value), replacing a row of the same key_name. Key and value are bound.
bool kvSet(sqlite3* database, const char* table, const char* key, const char* value, std::string* error = nullptr);
// value becomes 0, then the first column of the first row read as an unsigned decimal (NULL: 0).
bool queryUnsigned(sqlite3* database, const char* sql, uint64_t& value, std::string* error = nullptr);

class EngineDatabase {
public:
    static constexpr const char* kvTable = "engine_kv_pairs";
    static constexpr const char* shutdownKey = "shutdown_ok";
    // How long a statement waits for a lock held by another connection to the same file (the
    // timeline code's own connections) before it gives up with SQLITE_BUSY.
    static constexpr int busyTimeoutMs = 5000;
    // Beside a file database: its presence makes the next open rebuild the index. Left while the
    // database refuses the running-state mark (another process holds it, a full disk), so that a
    // crash before the mark is written is still followed by a rebuild; removed once it is written.
    static constexpr const char* rebuildMarkerSuffix = "-rebuild";

    // Compaction pays only once more than 1/compactionFreeShare of the file's pages is free: below
    // that, rows written later take the free pages anyway, and rewriting the index (hundreds of
    // megabytes on a recorder of long standing) every minute would cost far more than it gives back.
    static constexpr uint64_t compactionFreeShare = 4;
    // A compaction goes in steps of at most this many pages, each its own transaction followed by
    // a checkpoint that truncates the write-ahead log: a step holds the connection for moments
    // only, an interrupted compaction keeps what its steps gave back, and the log never grows by
    // more than one step.
    static constexpr uint64_t compactionStepPages = 256;
    // A step writes its pages to the write-ahead log before the file shrinks, and the whole rewrite
    // of an earlier index also a copy of the live pages into SQLite's temporary folder
    // (TimelineDatabase::temporaryFolder): it begins only when each file system it writes to holds
    // what it may write and this much more, which is left to the recordings that usually share it.
    static constexpr uint64_t compactionRoomMarginBytes = TimelineDatabase::roomMarginBytes;

    // unfinished: a step was made and free pages remain; noRoom: a file system lacks the room for
    // the next step (nothing was written); logHeld: a reader keeps the write-ahead log from being
    // truncated, so the step (or the end of the compaction) waits until it lets go.
    enum class CompactResult { noDatabase, notNeeded, compacted, unfinished, noRoom, logHeld, failed };

    EngineDatabase() = default;
    EngineDatabase(const EngineDatabase&) = delete;
    EngineDatabase& operator=(const EngineDatabase&) = delete;
    ~EngineDatabase();

    // Opens the file (the empty name for SQLite's private temporary database, ":memory:" for memory),
    // creates or upgrades the schema, decides on maintenance and marks the run as not yet cleanly
    // stopped. Nothing happens when a database is already open. False, with the reason logged and
    // kept in lastError(), when any step fails; the connection is then closed without touching the
    // clean-shutdown mark, so a crash before this run stays visible to the next, and a file database
    // gets the rebuild marker (this run's recordings get no rows).
    // A refused running-state mark does not fail the open: the rebuild marker stands in for it
    // and it is tried again before rows are written (recordRunningState).
    bool open(const std::string& name, bool forceMaintenance);
    // Records the clean shutdown (unless told not to, the timeline index was marked incomplete, or
    // the running state was never recorded) and closes. Waits for a compaction in progress;
    // nothing when no database is open.
    void close(bool markCleanShutdown);
    // Closes running now in the process, from the wait for a compaction step to the connection's
    // end. A close writes the clean-shutdown mark, then copies the write-ahead log into the file and
    // truncates it, each step waiting for the disk: seconds on a loaded one, after every recording
    // is saved. A host that bounds its stop reads it to tell that from a hang. Any thread.
    static uint64_t closesInProgress() { return closing.load(); }
    // For tests: called by close() once it counts as in progress, before it writes anything; null
    // for none. A slow disk made to order.
    using CloseHook = void (*)();
    static void setCloseHookForTesting(CloseHook hook) { closeHook.store(hook); }
    // True once a crash would be followed by a rebuild at the next start: the running state is
    // recorded in the database (tried again here when it was refused, at most once every
    // runningStateRetryMs) or, until it is, the rebuild marker stands. Any thread.
    bool recordRunningState();
    bool isRunningStateRecorded() const { return runningStateRecorded.load(); }
    static constexpr int64_t runningStateRetryMs = 250;
    // From here on a statement that finds the database held by another connection gives up at
    // once instead of waiting out busyTimeoutMs: a stop must not hang on a lock it cannot get.
    // What is not written then is left to the next start's rebuild. Until the next open.
    void stopWaitingForLocks() { lockWaitsEnded.store(true); }
    // The same for the database open now or opened next, until the engine closes it: a host asked
    // to stop while a start waits for another process's lock calls it from a thread of its own,
    // whether the start has reached the open yet or not.
    static void stopWaitingForLocksUntilClose() { lockWaitsEndedUntilClose.store(true); }
    static void resumeWaitingForLocks() { lockWaitsEndedUntilClose.store(false); }
    // The timelines could not bring the index up to date: the next start must rebuild it even when
    // this run stops cleanly.
    void markIndexIncomplete() { indexIncomplete.store(true); }

    bool isOpen() const;
    // The connection, for the timeline code; null when closed. It stays valid until close(), which
    // the engine calls only after the timeline manager has stopped.
    sqlite3* handle() const;
    // Decided by the last successful open().
    bool maintenanceRequired() const { return maintenance; }
    // SQLite's message (or our own) for the last failed open().
    const std::string& lastError() const { return failure; }

    // One step of giving free pages back to the file system. A compaction begins only when more
    // than a quarter of the file is free (notNeeded otherwise); once underway, steps go on until
    // no free page is left and the write-ahead log is truncated (compacted); while a reader holds
    // the log, steps answer logHeld without writing. A database made with incremental vacuum moves at most
    // compactionStepPages pages per step; one made before that is rewritten whole in one step,
    // which also switches it to incremental vacuum, so later compactions cost about what they free.
    // Each step holds the connection for its own length only, and a close waits for at most that.
    CompactResult compactStep(bool underway, std::string* error = nullptr);
    // Steps until the compaction ends (or waits for a reader); its last result.
    CompactResult compact(std::string* error = nullptr);
    // No step begins from here until the next open, and a whole rewrite under way is interrupted
    // (it rolls back and is tried again at the next run): a stop does not wait for a compaction.
    void endCompactions();

private:
    // Once per process: checks the library's threading mode and asks for serialized use.
    static bool configureLibrary();
    bool createSchema(sqlite3* db);
    void decideMaintenance(sqlite3* db, bool forceMaintenance);
    void closeLocked(bool markCleanShutdown);
    CompactResult compactStepLocked(bool underway, std::string* error);
    // Copies the write-ahead log into the file and truncates it; false when a reader kept it.
    bool truncateLogLocked();
    // The whole rewrite of an earlier index; false when it did not take effect.
    bool rewriteLocked(std::string* error);
    // Tries the running-state mark; true when written (the rebuild marker is then removed).
    // Under mutex, with db open.
    bool writeRunningStateLocked(std::string& error);
    // Leaves (or removes) the rebuild marker of a file database; false when it cannot.
    bool leaveRebuildMarker();
    void removeRebuildMarker();
    // The connection's busy handler: busyTimeoutMs in short sleeps, none once stopWaitingForLocks.
    static int onBusy(void* self, int attempts);

    mutable std::mutex mutex;
    // Set and cleared under mutex; read without it where only the answer "open or not" is wanted,
    // so that a thread asking never waits for a compaction step.
    std::atomic<sqlite3*> db{nullptr};
    bool maintenance = false;
    std::string failure;
    std::atomic<bool> indexIncomplete{false};
    std::atomic<bool> runningStateRecorded{false};
    std::atomic<bool> rebuildMarkerLeft{false};
    std::atomic<bool> lockWaitsEnded{false};
    static inline std::atomic<bool> lockWaitsEndedUntilClose{false};
    static inline std::atomic<uint64_t> closing{0};
    static inline std::atomic<CloseHook> closeHook{nullptr};
    std::atomic<bool> compactionsEnded{false};
    // While a compaction step runs its statements give up soon on a lock another connection
    // holds: the step is tried again later instead of holding the connection meanwhile.
    std::atomic<bool> compacting{false};
    static constexpr int compactionBusyWaitMs = 100;
    std::mutex rewriteMutex; // held while a whole rewrite may be interrupted
    bool rewriting = false; // guarded by rewriteMutex
    std::atomic<int64_t> nextRunningStateTryMs{0};
    std::string markerPath; // empty for a database without a file
};
