// The rebuild of the events table from the stored event files, run at start after an unclean stop.
// The old rows are deleted inside the same exclusive transaction that inserts the new ones, so a
// rebuild that fails part-way leaves the table as it was.
#include <sqlite3.h>

#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "TimelineManager";

constexpr const char* insertSql =
    "INSERT INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, "
    "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Inserts the row of one event; a failure is logged, not fatal. False when the row is missing for
// another reason than a second file of the same event id.
bool insertRow(sqlite3* db, sqlite3_stmt* statement, const TimelineEvent& event, const std::string& metadata)
{
    const std::string empty;
    const std::string& groupId = event.groupId().isSet() ? event.groupId().value() : empty;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    sqlite3_bind_text(statement, 1, event.id().c_str(), int(event.id().size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, groupId.c_str(), int(groupId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 3, event.type());
    sqlite3_bind_int(statement, 4, event.direction().value());
    sqlite3_bind_text(statement, 5, event.thisNodeId().value().c_str(), int(event.thisNodeId().value().size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 6, sqlite3_int64(event.started()));
    sqlite3_bind_int64(statement, 7, sqlite3_int64(event.ended()));
    sqlite3_bind_int(statement, 8, event.inProgress() ? 1 : 0);
    sqlite3_bind_text(statement, 9, event.uri().c_str(), int(event.uri().size()), SQLITE_TRANSIENT);
    const std::string& nodeId = event.nodeId().isSet() ? event.nodeId().value() : empty;
    const std::string& alias = event.alias().isSet() ? event.alias().value() : empty;
    sqlite3_bind_text(statement, 10, nodeId.c_str(), int(nodeId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 11, alias.c_str(), int(alias.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 12, event.rxTxFlags().value());
    sqlite3_bind_text(statement, 13, metadata.c_str(), int(metadata.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 14, event.archived() ? 1 : 0);
    sqlite3_bind_int64(statement, 15, sqlite3_int64(event.txId().value()));
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE)
        return true;
    getLogger()->e(TAG, "database: error %d on INSERT - id='%s' groupId='%s'", rc, event.id().c_str(), groupId.c_str());
    const int extended = sqlite3_extended_errcode(db);
    return extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE;
}

} // namespace

bool TimelineManager::rebuildLocked()
{
    sqlite3* db = database();
    if (db == nullptr)
        return true;
    const int64_t startNs = Utils::getMonotonicNs();
    size_t attempted = 0;
    bool ok = false;
    bool begun = false;
    sqlite3_stmt* statement = nullptr;
    std::string error;
    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
    try {
        do {
            if (!TimelineDatabase::exec(db, "BEGIN EXCLUSIVE TRANSACTION;", &error))
                break;
            begun = true;
            if (!TimelineDatabase::exec(db, "DELETE FROM timeline_events;", &error))
                break;
            const int rc = sqlite3_prepare_v2(db, insertSql, -1, &statement, nullptr);
            if (rc != SQLITE_OK) {
                error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(rc) + "]";
                break;
            }
            uint64_t total = 0;
            const std::vector<StoredEventFile> records = scanStorage(policy_.storageRoot, total);
            TimelineEvent event;
            for (const StoredEventFile& record : records) {
                event.reset();
                std::string metadata;
                if (endsWith(record.path, ".wav")) {
                    int channels = 0, rate = 0;
                    size_t samples = 0;
                    if (!RiffUtils::readRiff(record.path, {.channels = &channels,
                                                           .samplingRate = &rate,
                                                           .sampleCount = &samples,
                                                           .metadata = &metadata,
                                                           .synthesizeMetadata = true})) {
                        getLogger()->e(TAG, "database: cannot load event file '%s'", record.path.c_str());
                        continue;
                    }
                    if (metadata.empty() || !event.deserialize(metadata)) {
                        getLogger()->e(TAG, "database: invalid event metadata in/from file '%s'", record.path.c_str());
                        continue;
                    }
                } else if (endsWith(record.path, ".json")) {
                    metadata = Utils::readFile(record.path);
                    if (metadata.empty()) {
                        getLogger()->e(TAG, "database: cannot load event file '%s'", record.path.c_str());
                        continue;
                    }
                    if (!event.deserialize(metadata)) {
                        getLogger()->e(TAG, "database: invalid metadata in file '%s'", record.path.c_str());
                        continue;
                    }
                } else {
                    continue;
                }
                if (!insertRow(db, statement, event, metadata))
                    indexIncomplete_ = true;
                ++attempted;
            }
            sqlite3_finalize(statement);
            statement = nullptr;
            if (!TimelineDatabase::exec(db, "COMMIT TRANSACTION;", &error))
                break;
            begun = false;
            ok = true;
            // Every stored file now has its row: what earlier runs left is no longer missing.
            TimelineSaveActivity::clearRowsLeft();
        } while (false);
    } catch (const std::exception& e) {
        error = e.what();
    }
    sqlite3_finalize(statement);
    if (!ok) {
        if (begun)
            TimelineDatabase::exec(db, "ROLLBACK TRANSACTION;");
        getLogger()->e(TAG, "database: rebuild failed (%s)", error.c_str());
        getLogger()->w(TAG, "database: disabling database usage due to error");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            database_ = nullptr;
        }
        indexIncomplete_ = true;
    }
    const double ns = double(Utils::getMonotonicNs() - startNs);
    markDatabaseForCleanup();
    getLogger()->d(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", attempted, ns,
                   ns / 1000000.0);
    return ok;
}
