// The rebuild of the events table from the stored event files, run at start after an unclean stop,
// and again later while the database refuses it for now. The old rows are deleted inside the same
// exclusive transaction that inserts the new ones, so a rebuild that fails part-way leaves the
// table as it was.
#include <algorithm>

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
    size_t files = 0;
    bool ok = false;
    bool begun = false;
    int code = SQLITE_OK;
    sqlite3_stmt* statement = nullptr;
    std::string error;
    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
    try {
        do {
            if ((code = TimelineDatabase::execCode(db, "BEGIN EXCLUSIVE TRANSACTION;", error)) != SQLITE_OK)
                break;
            begun = true;
            // What made the index incomplete is undone by this rebuild if it commits; what makes it
            // incomplete from here on (a row left meanwhile) sets the flag again.
            const bool wasIncomplete = indexIncomplete_.exchange(false);
            if ((code = TimelineDatabase::execCode(db, "DELETE FROM timeline_events;", error)) != SQLITE_OK) {
                indexIncomplete_ = indexIncomplete_ || wasIncomplete;
                break;
            }
            code = sqlite3_prepare_v2(db, insertSql, -1, &statement, nullptr);
            if (code != SQLITE_OK) {
                error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(code) + "]";
                indexIncomplete_ = indexIncomplete_ || wasIncomplete;
                break;
            }
            uint64_t total = 0;
            const std::vector<StoredEventFile> records = scanStorage(policy_.storageRoot, total);
            files = records.size();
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
            if ((code = TimelineDatabase::execCode(db, "COMMIT TRANSACTION;", error)) != SQLITE_OK) {
                indexIncomplete_ = true;
                break;
            }
            begun = false;
            ok = true;
            // Every stored file now has its row: what earlier runs left is no longer missing, and
            // no row of a groomed file is left.
            TimelineSaveActivity::clearRowsLeft();
            rowDeletes_.forget();
        } while (false);
    } catch (const std::exception& e) {
        error = e.what();
        code = SQLITE_ERROR;
        indexIncomplete_ = true;
    }
    sqlite3_finalize(statement);
    if (begun && sqlite3_get_autocommit(db) == 0)
        TimelineDatabase::exec(db, "ROLLBACK TRANSACTION;");
    if (ok) {
        if (rebuildWaiting_.exchange(false))
            getLogger()->i(TAG, "database: the index is rebuilt now - %zu stored events", attempted);
        rebuildRetryDelayMs_ = 0;
        TimelineSaveActivity::setRebuildFilesWaiting(0);
    } else if (TimelineDatabase::RowWrite::isTransient(code)) {
        rebuildRefused(error, files);
    } else {
        getLogger()->e(TAG, "database: rebuild failed (%s)", error.c_str());
        getLogger()->w(TAG, "database: disabling database usage due to error");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            database_ = nullptr;
        }
        rebuildWaiting_ = false;
        TimelineSaveActivity::setRebuildFilesWaiting(0);
        indexIncomplete_ = true;
    }
    const double ns = double(Utils::getMonotonicNs() - startNs);
    markDatabaseForCleanup();
    getLogger()->d(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", attempted, ns,
                   ns / 1000000.0);
    return ok;
}

void TimelineManager::rebuildRefused(const std::string& error, size_t files)
{
    // A lock or a full disk passes: the index stays incomplete until the rebuild is done, and rows
    // of new recordings go on being written meanwhile.
    indexIncomplete_ = true;
    rebuildWaiting_ = true;
    if (files == 0) {
        // Refused before the scan: count what it has to go through all the same.
        uint64_t total = 0;
        files = scanStorage(policy_.storageRoot, total).size();
    }
    TimelineSaveActivity::setRebuildFilesWaiting(files);
    const int64_t nowMs = Utils::getMonotonicMs();
    rebuildRetryDelayMs_ = std::clamp<int64_t>(rebuildRetryDelayMs_ * 2, rebuildRetryFirstMs, rebuildRetryMaxMs);
    rebuildRetryAtMs_ = nowMs + rebuildRetryDelayMs_;
    if (const char* note = rebuildRefusalLines_.admit(nowMs))
        getLogger()->e(TAG,
                       "database: the rebuild of the index waits for the database (%s) - %zu stored events may lack "
                       "their rows until it is done; tried again every few seconds%s",
                       error.c_str(), files, note);
}
