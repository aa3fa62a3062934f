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

    // Compaction pays only once more than 1/compactionFreeShare of the file's pages is free: below
    // that, rows written later take the free pages anyway, and rewriting the index (hundreds of
    // megabytes on a recorder of long standing) every minute would cost far more than it gives back.
    static constexpr uint64_t compactionFreeShare = 4;

    enum class CompactResult { noDatabase, notNeeded, compacted, failed };

    EngineDatabase() = default;
    EngineDatabase(const EngineDatabase&) = delete;
    EngineDatabase& operator=(const EngineDatabase&) = delete;
    ~EngineDatabase();

    // Opens the file (the empty name for SQLite's private temporary database, ":memory:" for memory),
    // creates or upgrades the schema, decides on maintenance and marks the run as not yet cleanly
    // stopped. Nothing happens when a database is already open. False, with the reason logged and
    // kept in lastError(), when any step fails; the connection is then closed without touching the
    // clean-shutdown mark, so a crash before this run stays visible to the next.
    bool open(const std::string& name, bool forceMaintenance);
    // Records the clean shutdown (unless told not to, or the timeline index was marked incomplete)
    // and closes. Waits for a compaction in progress; nothing when no database is open.
    void close(bool markCleanShutdown);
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

    // Gives free pages back to the file system when more than a quarter of the file is free, and
    // does nothing otherwise (notNeeded). A database made with incremental vacuum moves only the
    // pages past the free ones; one made before that is rewritten whole once, which also switches
    // it to incremental vacuum, so each later compaction costs about what it frees. The connection
    // is held for the whole run, so a close waits for a compaction and one queued before a close
    // finds no database instead of a closed handle.
    CompactResult compact(std::string* error = nullptr);

private:
    // Once per process: checks the library's threading mode and asks for serialized use.
    static bool configureLibrary();
    bool createSchema(sqlite3* db);
    void decideMaintenance(sqlite3* db, bool forceMaintenance);
    void closeLocked(bool markCleanShutdown);
    CompactResult compactLocked(std::string* error);

    mutable std::mutex mutex;
    sqlite3* db = nullptr; // guarded by mutex
    bool maintenance = false;
    std::string failure;
    std::atomic<bool> indexIncomplete{false};
};
