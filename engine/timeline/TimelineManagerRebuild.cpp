// The rebuild of the events table from the stored event files, run at start after an unclean stop,
// and again later while the database refuses it for now or its file system lacks the room.
//
// It goes in batches of rebuildBatchFiles files, in the order of their paths, each batch one
// transaction that writes (or rewrites) their rows and the path of its last file, followed by a
// checkpoint that truncates the write-ahead log: the log never holds more than one batch, a batch
// begins only when the index's file system holds what it may write and the margin kept for the
// recordings, and a rebuild interrupted (a kill, a stop, a full disk) keeps what its batches wrote
// and goes on after the last path written. Once every file has its row, the rows of files that are
// gone are deleted, in batches as well, and the path is cleared with the last of them. Until then
// the index counts as incomplete, so a stop leaves no clean-shutdown mark and the next start goes on.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/Utils.hpp"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* TAG = "TimelineManager";

constexpr const char* progressKey = TimelineDatabase::rebuildProgressKey;

constexpr const char* insertSql =
    "INSERT OR REPLACE INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, "
    "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Writes the row of one event (replacing the one of the same id); SQLite's code of the step.
// groupId and uri: the folder the file lies in and the file's own URI.
int insertRow(sqlite3_stmt* statement, const TimelineEvent& event, const std::string& metadata,
              const std::string& groupId, const std::string& uri)
{
    const std::string empty;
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
    sqlite3_bind_text(statement, 9, uri.c_str(), int(uri.size()), SQLITE_TRANSIENT);
    const std::string& nodeId = event.nodeId().isSet() ? event.nodeId().value() : empty;
    const std::string& alias = event.alias().isSet() ? event.alias().value() : empty;
    sqlite3_bind_text(statement, 10, nodeId.c_str(), int(nodeId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 11, alias.c_str(), int(alias.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 12, event.rxTxFlags().value());
    sqlite3_bind_text(statement, 13, metadata.c_str(), int(metadata.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 14, event.archived() ? 1 : 0);
    sqlite3_bind_int64(statement, 15, sqlite3_int64(event.txId().value()));
    return sqlite3_step(statement);
}

// One file's row, read before the batch's transaction begins.
struct PendingRow {
    TimelineEvent event;
    std::string metadata;
    std::string groupId;
    std::string uri;
};

// The errno of a read of the file's first byte; 0 when it reads. Without blocking: a FIFO put in
// the file's place since the scan must not hold the rebuild.
int readError(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    char byte = 0;
    const int error = ::pread(fd, &byte, 1, 0) < 0 ? errno : 0;
    ::close(fd);
    return error;
}

enum class FileRead {
    read,
    failed, // the file could not be read (a permission, a disk error): it may be readable later
    refused, // what it holds is no event
};

// Reads the event of a stored file; each outcome but read is logged, naming the file.
FileRead readEventFile(const std::string& path, TimelineEvent& event, std::string& metadata)
{
    event.reset();
    metadata.clear();
    const bool recording = endsWith(path, ".wav");
    bool loaded = false;
    if (recording) {
        int channels = 0, rate = 0;
        size_t samples = 0;
        loaded = RiffUtils::readRiff(path, {.channels = &channels,
                                            .samplingRate = &rate,
                                            .sampleCount = &samples,
                                            .metadata = &metadata,
                                            .synthesizeMetadata = true});
    } else if (endsWith(path, ".json")) {
        metadata = Utils::readFile(path);
        loaded = !metadata.empty();
    } else {
        return FileRead::refused;
    }
    if (!loaded) {
        if (const int error = readError(path)) {
            getLogger()->e(TAG, "database: cannot read stored event file '%s' (%s) - a row it has is kept",
                           path.c_str(), std::error_code(error, std::generic_category()).message().c_str());
            return FileRead::failed;
        }
        getLogger()->e(TAG, "database: cannot load event file '%s'", path.c_str());
        return FileRead::refused;
    }
    if (metadata.empty() || !event.deserialize(metadata)) {
        getLogger()->e(TAG,
                       recording ? "database: invalid event metadata in/from file '%s'"
                                 : "database: invalid metadata in file '%s'",
                       path.c_str());
        return FileRead::refused;
    }
    return FileRead::read;
}

// The row of a file names that file: a recording moved into another group's folder, or renamed,
// keeps its old place in its metadata (its id, group and URI), and a row taken from that named a
// file that is not there while the file had no row of its own. The event id is the file's name
// without its extension, as grooming and the index's other users take it, and the group is the
// folder the file lies in, where the group's queries, grooming and the check for a file gone look
// for it. The row's copy of the metadata says the same (a query returns it); the file itself is
// left as it is, signed as it was. id: the file's event id. moved: the metadata named another place. False (logged)
// when the metadata cannot be made to say it.
bool placeAt(const std::string& path, const std::string& id, const std::string& folder, TimelineEvent& event,
             std::string& metadata, std::string& uri, bool& moved)
{
    uri = "file://" + path;
    const bool sameGroup = !event.groupId().isSet() || event.groupId().value() == folder;
    const bool sameUri = event.uri().empty() || event.uri() == uri;
    moved = !(event.id() == id && sameGroup && sameUri);
    if (!moved)
        return true;
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJson(std::string_view(metadata), parsed) || !parsed.is_object()
        || !parsed.contains("ostrelEvent") || !parsed["ostrelEvent"].is_object()) {
        getLogger()->e(TAG, "database: invalid event metadata in/from file '%s'", path.c_str());
        return false;
    }
    nlohmann::json& object = parsed["ostrelEvent"];
    object["id"] = id;
    if (object.contains("groupId"))
        object["groupId"] = folder;
    if (object.contains("uri"))
        object["uri"] = uri;
    metadata = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!event.deserialize(metadata)) {
        getLogger()->e(TAG, "database: invalid event metadata in/from file '%s'", path.c_str());
        return false;
    }
    return true;
}

// What a batch may put in the log and the file: each row rewrites a page of the table and one of
// each of its indexes (and, as a replacement, the pages of the row it replaces), never more pages
// than the index has and the rows add; then the bytes the rows add to the file when the log is
// copied into it, and an eighth more for the log's own headers.
uint64_t batchWrites(sqlite3* db, size_t rows, uint64_t rowBytes)
{
    uint64_t pageSize = 0;
    uint64_t pages = 0;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT page_size, page_count FROM pragma_page_size, pragma_page_count;", -1, &statement,
                           nullptr)
            == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW) {
        pageSize = uint64_t(sqlite3_column_int64(statement, 0));
        pages = uint64_t(sqlite3_column_int64(statement, 1));
    }
    sqlite3_finalize(statement);
    if (pageSize == 0)
        pageSize = 4096;
    constexpr uint64_t pagesPerRow = 16;
    const uint64_t added = rowBytes + rows * 1024;
    const uint64_t touched = std::min(rows * pagesPerRow, pages + added / pageSize + 1) + 16;
    const uint64_t writes = touched * pageSize + added;
    return writes + writes / 8;
}

// Begins an immediate transaction; SQLite's code.
int begin(sqlite3* db, std::string& error)
{
    return TimelineDatabase::execCode(db, "BEGIN IMMEDIATE TRANSACTION;", error);
}

// Commits; on any failure before or at the commit, rolls back. SQLite's code of the failure.
int finish(sqlite3* db, int rc, std::string& error)
{
    if (rc == SQLITE_OK)
        rc = TimelineDatabase::execCode(db, "COMMIT TRANSACTION;", error);
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) {
        std::string ignored;
        TimelineDatabase::execCode(db, "ROLLBACK TRANSACTION;", ignored);
    }
    return rc;
}

// The engine's key/value table is there (a database of the timelines alone has none: its rebuild
// keeps no progress).
bool keepsProgress(sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    bool there = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'engine_kv_pairs';", -1,
                           &statement, nullptr)
        == SQLITE_OK)
        there = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return there;
}

int setProgress(sqlite3* db, const std::string* path, std::string& error)
{
    if (!keepsProgress(db))
        return SQLITE_OK;
    sqlite3_stmt* statement = nullptr;
    const char* sql = path != nullptr ? "INSERT OR REPLACE INTO engine_kv_pairs (key_name, key_value) VALUES (?1, ?2);"
                                      : "DELETE FROM engine_kv_pairs WHERE key_name = ?1;";
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, progressKey, -1, SQLITE_STATIC);
        if (path != nullptr)
            sqlite3_bind_text(statement, 2, path->c_str(), int(path->size()), SQLITE_STATIC);
        rc = sqlite3_step(statement);
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    if (rc != SQLITE_OK)
        error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(rc) + "]";
    sqlite3_finalize(statement);
    return rc;
}

// The path written last by a rebuild under way; empty when none is.
std::string progress(sqlite3* db)
{
    std::string path;
    if (!keepsProgress(db))
        return path;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key_value FROM engine_kv_pairs WHERE key_name = ?1;", -1, &statement, nullptr)
        == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, progressKey, -1, SQLITE_STATIC);
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
            path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return path;
}

// A group id of the index that can name a folder of the storage tree.
bool isFolderName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

bool fileExists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// The file's folder and name are UTF-8, as every text of the index is.
bool isUtf8Name(const TimelineManager::StoredEventFile& record)
{
    const std::string name = record.name();
    return Utils::utf8ValidLength(record.groupId) == record.groupId.size()
           && Utils::utf8ValidLength(name) == name.size();
}

// The path for a log line: each byte that is not part of well-formed UTF-8 as \xNN.
std::string printablePath(std::string_view path)
{
    std::string out;
    while (!path.empty()) {
        const size_t valid = Utils::utf8ValidLength(path);
        out.append(path.substr(0, valid));
        if (valid == path.size())
            break;
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(static_cast<unsigned char>(path[valid])));
        out += escaped;
        path.remove_prefix(valid + 1);
    }
    return out;
}

// Files of one name in several folders share an event id, which has one row: it stays with the
// file the index's row names (a copy an operator made in another folder takes nothing from it,
// whether that file can be read now or not); without one, the first file of the name read gets it.
// The files that keep the row of their name, by event id, into owners. records: sorted by path.
// SQLite's code: a database that does not answer leaves the rebuild for later, as a batch would.
int rowOwners(sqlite3* db, const std::string& root, const std::vector<TimelineManager::StoredEventFile>& records,
              std::unordered_map<std::string, std::string>& owners, std::string& error)
{
    std::vector<std::string> shared;
    {
        std::unordered_map<std::string_view, size_t> names; // event id (in the record's path) -> files
        names.reserve(records.size());
        for (const TimelineManager::StoredEventFile& record : records) {
            const size_t slash = record.path.rfind('/') + 1;
            const size_t dot = record.path.rfind('.');
            const std::string_view id =
                std::string_view(record.path)
                    .substr(slash, dot != std::string::npos && dot > slash ? dot - slash : std::string_view::npos);
            if (++names[id] == 2)
                shared.push_back(record.eventId());
        }
    }
    if (shared.empty())
        return SQLITE_OK;
    const auto stored = [&](const std::string& path) {
        const auto it = std::lower_bound(
            records.begin(), records.end(), path,
            [](const TimelineManager::StoredEventFile& record, const std::string& p) { return record.path < p; });
        return it != records.end() && it->path == path;
    };
    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT group_id, file_uri FROM timeline_events WHERE event_id = ?1;", -1,
                                &statement, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < shared.size(); ++i) {
        const std::string& id = shared[i];
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, id.c_str(), int(id.size()), SQLITE_STATIC);
        const int stepped = sqlite3_step(statement);
        if (stepped != SQLITE_ROW && stepped != SQLITE_DONE)
            rc = stepped;
        if (stepped != SQLITE_ROW || sqlite3_column_text(statement, 0) == nullptr)
            continue;
        const std::string group = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const auto* uri = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        if (!isFolderName(group))
            continue;
        // A recording and an event of one name in the folder: the one the row's URI names.
        std::string kept;
        for (const char* extension : {".json", ".wav"}) {
            std::string path = root + "/" + group + "/" + id + extension;
            if (!stored(path))
                continue;
            const bool named = uri != nullptr && uri == "file://" + path;
            if (kept.empty() || named)
                kept = std::move(path);
            if (named)
                break;
        }
        if (!kept.empty())
            owners.emplace(id, std::move(kept));
    }
    if (rc != SQLITE_OK)
        error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(rc) + "]";
    sqlite3_finalize(statement);
    return rc;
}

} // namespace

int TimelineManager::rebuildBatchLocked(sqlite3* db, const std::vector<PendingRowRef>& rows,
                                        const std::vector<TimelineDatabase::RowOfFile>& deletions,
                                        const std::string* through, std::string& error, std::string& shortfall)
{
    uint64_t rowBytes = 0;
    for (const PendingRowRef& row : rows)
        rowBytes += row.metadata->size() + 512;
    const uint64_t writes = batchWrites(db, rows.size() + deletions.size(), rowBytes);
    shortfall = TimelineDatabase::roomShortfall(db, writes, 0);
    if (!shortfall.empty()) {
        rebuildRoomNeeded_ = writes;
        return SQLITE_FULL;
    }
    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
    // What SQLite keeps aside while a statement runs (a replaced row's pages, a batch's worth at
    // most) stays in memory: the batch writes nothing in the temporary folder, whose file system
    // would need room of its own.
    std::string ignored;
    TimelineDatabase::execCode(db, "PRAGMA temp_store=MEMORY;", ignored);
    int rc = begin(db, error);
    sqlite3_stmt* statement = nullptr;
    if (rc == SQLITE_OK && !rows.empty()) {
        rc = sqlite3_prepare_v2(db, insertSql, -1, &statement, nullptr);
        if (rc != SQLITE_OK)
            error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(rc) + "]";
    }
    for (size_t i = 0; rc == SQLITE_OK && i < rows.size(); ++i) {
        TimelineSaveActivity::noteRebuildStep();
        const TimelineEvent& event = *rows[i].event;
        const int stepped = insertRow(statement, event, *rows[i].metadata, *rows[i].groupId, *rows[i].uri);
        if (stepped == SQLITE_DONE)
            continue;
        if (TimelineDatabase::RowWrite::isTransient(stepped)) {
            rc = stepped;
            error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(rc) + "]";
            break;
        }
        // This row only: the others go on, and the index stays incomplete.
        getLogger()->e(TAG, "database: error %d on INSERT - id='%s' groupId='%s'", stepped, event.id().c_str(),
                       event.groupId().isSet() ? event.groupId().value().c_str() : "");
        indexIncomplete_ = true;
    }
    sqlite3_finalize(statement);
    if (rc == SQLITE_OK) {
        for (const std::string& sql : TimelineDatabase::deleteStatements(deletions)) {
            rc = TimelineDatabase::execCode(db, sql.c_str(), error);
            if (rc != SQLITE_OK)
                break;
        }
    }
    if (rc == SQLITE_OK)
        rc = setProgress(db, through, error);
    TimelineSaveActivity::noteRebuildStep();
    rc = finish(db, rc, error);
    TimelineSaveActivity::noteRebuildStep();
    TimelineDatabase::execCode(db, "PRAGMA temp_store=DEFAULT;", ignored);
    // After a failure too: what the failed transaction put in the log is of no use.
    TimelineDatabase::truncateLog(db);
    TimelineSaveActivity::noteRebuildStep();
    return rc;
}

bool TimelineManager::rebuildStopsBeforeBatch(const std::function<bool()>& stopping)
{
    while (!stopping()) {
        const RebuildBatchHold hold = rebuildBatchHold_.load();
        if (hold == nullptr || !hold())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool TimelineManager::rebuildLocked(bool atStart)
{
    sqlite3* db = database();
    if (db == nullptr)
        return true;
    const TimelineSaveActivity::RebuildToken rebuilding;
    const int64_t startNs = Utils::getMonotonicNs();
    // Waiting for room: nothing is scanned or written until a batch fits.
    if (rebuildRoomShort_ && !TimelineDatabase::roomShortfall(db, rebuildRoomNeeded_, 0).empty()) {
        rebuildRetryAtMs_ = Utils::getMonotonicMs() + rebuildRetryMaxMs;
        return false;
    }
    // A stop ends a retry under way between two batches, and one asked for during the start ends
    // the start's own rebuild there too: the batches and their kept progress make that safe.
    const std::function<bool()> stopping = [this, atStart] {
        return !started_.load() || (atStart && isStartCutShort());
    };
    uint64_t total = 0;
    std::vector<StoredEventFile> records;
    if (!stopping())
        records = scanStorage(policy_.storageRoot, total, stopping);
    // A scan a stop ended found only some of the files: what is left is not known.
    const bool scanned = !stopping();
    std::sort(records.begin(), records.end(),
              [](const StoredEventFile& a, const StoredEventFile& b) { return a.path < b.path; });
    // What made the index incomplete is undone by this rebuild if it ends; what makes it incomplete
    // from here on (a row left meanwhile) sets the flag again.
    indexIncomplete_ = false;
    std::string through;
    {
        std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
        through = progress(db);
    }
    size_t next = 0;
    if (!through.empty() && !stopping()) {
        next = size_t(
            std::upper_bound(records.begin(), records.end(), through,
                             [](const std::string& path, const StoredEventFile& record) { return path < record.path; })
            - records.begin());
        getLogger()->i(TAG, "database: the rebuild of the index goes on after '%s' - %zu of %zu stored events left",
                       through.c_str(), records.size() - next, records.size());
    }
    size_t attempted = 0;
    size_t moved = 0;
    std::string firstMoved;
    int code = SQLITE_OK;
    std::string error;
    std::string shortfall;
    // Event id -> the path of the file that has its row in this pass.
    std::unordered_map<std::string, std::string> seen;
    std::unordered_set<std::string> unreadable; // paths: the read failed (a permission, a disk error)
    std::unordered_set<std::string> refused; // paths of files not indexed (named in a line each)
    std::vector<std::unique_ptr<PendingRow>> pending;
    pending.reserve(rebuildBatchFiles);
    // Writes the rows of the batch's files: false when the rebuild stops here.
    // Every file up to this one has its row once the first pass is through.
    const std::string allWritten = records.empty() ? through : records.back().path;
    const auto writeRecords = [&](const std::vector<const StoredEventFile*>& batch, const std::string& progressPath) {
        pending.clear();
        for (const StoredEventFile* record : batch) {
            TimelineSaveActivity::noteRebuildStep();
            const std::string id = record->eventId();
            if (!isUtf8Name(*record)) {
                // Its id could only be stored altered, and a row of another name is no row of it.
                getLogger()->e(TAG, "database: the name of stored event file '%s' is not UTF-8 - it is not indexed",
                               printablePath(record->path).c_str());
                refused.insert(record->path);
                continue;
            }
            const auto owner = seen.find(id);
            if (owner != seen.end() && owner->second != record->path) {
                getLogger()->e(TAG,
                               "database: stored event file '%s' has the name of '%s' - it is not indexed (an event "
                               "id has one row)",
                               record->path.c_str(), owner->second.c_str());
                refused.insert(record->path);
                continue;
            }
            auto read = std::make_unique<PendingRow>();
            PendingRow& row = *read;
            const FileRead outcome = readEventFile(record->path, row.event, row.metadata);
            if (outcome != FileRead::read) {
                (outcome == FileRead::failed ? unreadable : refused).insert(record->path);
                continue;
            }
            ++attempted;
            bool elsewhere = false;
            if (!placeAt(record->path, id, record->groupId, row.event, row.metadata, row.uri, elsewhere)) {
                refused.insert(record->path);
                continue;
            }
            seen.emplace(id, record->path);
            if (elsewhere && moved++ == 0)
                firstMoved = record->path;
            row.groupId = record->groupId;
            pending.push_back(std::move(read));
        }
        std::vector<PendingRowRef> rows;
        rows.reserve(pending.size());
        for (const auto& row : pending)
            rows.push_back({&row->event, &row->metadata, &row->groupId, &row->uri});
        code = rebuildBatchLocked(db, rows, {}, &progressPath, error, shortfall);
        return code == SQLITE_OK;
    };
    const auto stopped = [&] {
        code = SQLITE_INTERRUPT;
        error = "stopping";
        return false;
    };
    bool ok = !stopping() || stopped();
    if (ok) {
        code = rowOwners(db, policy_.storageRoot, records, seen, error);
        ok = code == SQLITE_OK;
    }
    std::vector<const StoredEventFile*> batch;
    while (ok && next < records.size()) {
        if (rebuildStopsBeforeBatch(stopping)) {
            ok = stopped();
            break;
        }
        batch.clear();
        const size_t end = std::min(records.size(), next + rebuildBatchFiles);
        for (size_t i = next; i < end; ++i)
            batch.push_back(&records[i]);
        ok = writeRecords(batch, batch.back()->path);
        if (ok) {
            next = end;
            through = batch.back()->path;
        }
    }
    // Every stored file has its row now but those an earlier pass wrote before a kill may not: the
    // rows the index holds are read, missing ones are written, and rows of files gone are deleted.
    // A row names its file by its event id and group: a row of the same name in another folder is
    // not the row of this file.
    std::unordered_set<std::string> indexed; // TimelineDatabase::rowKey of rows naming a stored file
    std::vector<TimelineDatabase::RowOfFile> stale;
    if (ok) {
        std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT event_id, group_id FROM timeline_events;", -1, &statement, nullptr);
        // A file the rebuild could not read or will not index is still stored: the row it has stays.
        std::unordered_set<std::string> stored;
        stored.reserve(records.size());
        for (const StoredEventFile& record : records)
            stored.insert(TimelineDatabase::rowKey(record.groupId, record.eventId()));
        size_t read = 0;
        while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
            TimelineSaveActivity::noteRebuildStep();
            // Millions of rows take seconds to read.
            if (++read % scanStopCheckFiles == 0 && stopping()) {
                rc = SQLITE_INTERRUPT;
                break;
            }
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto* group = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            TimelineDatabase::RowOfFile row{id != nullptr ? id : "", group != nullptr ? group : ""};
            std::string key = TimelineDatabase::rowKey(row.groupId, row.eventId);
            if (stored.count(key) != 0)
                indexed.insert(std::move(key));
            else
                stale.push_back(std::move(row));
            rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
        if (rc == SQLITE_INTERRUPT) {
            ok = stopped();
        } else if (rc != SQLITE_DONE) {
            ok = false;
            code = rc;
            error = std::string(sqlite3_errmsg(db)) + " [dberror=" + std::to_string(rc) + "]";
        }
    }
    if (ok) {
        std::vector<const StoredEventFile*> missing;
        for (const StoredEventFile& record : records) {
            if (indexed.count(TimelineDatabase::rowKey(record.groupId, record.eventId())) == 0
                && unreadable.count(record.path) == 0 && refused.count(record.path) == 0)
                missing.push_back(&record);
        }
        for (size_t first = 0; ok && first < missing.size(); first += rebuildBatchFiles) {
            if (rebuildStopsBeforeBatch(stopping)) {
                ok = stopped();
                break;
            }
            batch.assign(missing.begin() + ptrdiff_t(first),
                         missing.begin() + ptrdiff_t(std::min(missing.size(), first + rebuildBatchFiles)));
            ok = writeRecords(batch, allWritten);
        }
    }
    // Files that could not be read and have no row of their own (nor another file of their name
    // one): the pass is not complete for them, and the next start reads them again.
    size_t unreadUnindexed = 0;
    std::string firstUnreadUnindexed;
    if (ok) {
        for (const StoredEventFile& record : records) {
            if (unreadable.count(record.path) == 0)
                continue;
            const std::string id = record.eventId();
            if (indexed.count(TimelineDatabase::rowKey(record.groupId, id)) != 0 || seen.count(id) != 0)
                continue;
            if (unreadUnindexed++ == 0)
                firstUnreadUnindexed = record.path;
        }
    }
    if (ok) {
        // Rows of files that are gone, but not of events recorded now: a file saved since the
        // scan, or an event in progress, keeps its row.
        std::vector<TimelineDatabase::RowOfFile> deletions;
        for (TimelineDatabase::RowOfFile& row : stale) {
            if (isFolderName(row.groupId)) {
                const std::string stem = policy_.storageRoot + "/" + row.groupId + "/" + row.eventId;
                if (fileExists(stem + ".wav") || fileExists(stem + ".json"))
                    continue;
                RefPtr<Timeline> timeline;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    const auto it = timelines_.find(row.groupId);
                    if (it != timelines_.end())
                        timeline = it->second;
                }
                if (timeline && timeline->findEvent(row.eventId))
                    continue;
            }
            deletions.push_back(std::move(row));
        }
        // Until then a kill leaves the progress at the last file: every file has its row.
        size_t first = 0;
        do {
            if (rebuildStopsBeforeBatch(stopping)) {
                ok = stopped();
                break;
            }
            const size_t end = std::min(deletions.size(), first + rebuildBatchFiles);
            const std::vector<TimelineDatabase::RowOfFile> some(deletions.begin() + ptrdiff_t(first),
                                                                deletions.begin() + ptrdiff_t(end));
            // The last batch clears the rebuild's progress with its deletions.
            const bool last = end == deletions.size();
            code = rebuildBatchLocked(db, {}, some, last ? nullptr : &allWritten, error, shortfall);
            ok = code == SQLITE_OK;
            first = end;
        } while (ok && first < deletions.size());
    }
    if (moved > 0)
        getLogger()->w(TAG,
                       "database: %zu stored events lie elsewhere than their metadata says (moved to another "
                       "group's folder or renamed, as '%s') - each is indexed as the file it is, where it lies",
                       moved, firstMoved.c_str());
    if (ok) {
        // Every stored file now has its row but those it could not read: what earlier runs left
        // is no longer missing, and no row of a groomed file is left.
        TimelineSaveActivity::clearRowsLeft();
        rowDeletes_.forget();
        if (unreadUnindexed > 0) {
            indexIncomplete_ = true;
            getLogger()->w(TAG,
                           "database: %zu stored event files that cannot be read have no row (as '%s') - the index "
                           "counts as incomplete, and the next start reads them again",
                           unreadUnindexed, firstUnreadUnindexed.c_str());
        }
        if (rebuildWaiting_.exchange(false))
            getLogger()->i(TAG, "database: the index is rebuilt now - %zu stored events", records.size());
        rebuildRetryDelayMs_ = 0;
        rebuildRoomShort_ = false;
        TimelineSaveActivity::setRebuildFilesWaiting(0);
    } else {
        const size_t left = next < records.size() ? records.size() - next : 0;
        if (code == SQLITE_INTERRUPT && error == "stopping") {
            indexIncomplete_ = true;
            rebuildWaiting_ = true;
            TimelineSaveActivity::setRebuildFilesWaiting(std::max<size_t>(left, 1));
            if (atStart && started_.load())
                rebuildCutShort(scanned ? left : 0, scanned ? records.size() : 0, through);
        } else if (code == SQLITE_FULL) {
            // Refused for room (or the disk filled meanwhile): it waits until a batch fits, and is
            // never tried into a full disk.
            rebuildWaitsForRoom(shortfall.empty() ? error : shortfall, std::max<size_t>(left, 1));
        } else if (TimelineDatabase::RowWrite::isTransient(code)) {
            rebuildRefused(error, std::max<size_t>(left, 1));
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
    }
    const double ns = double(Utils::getMonotonicNs() - startNs);
    markDatabaseForCleanup();
    getLogger()->d(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", attempted, ns,
                   ns / 1000000.0);
    return ok;
}

void TimelineManager::rebuildCutShort(size_t left, size_t files, const std::string& through)
{
    // A retry comes at the next grooming offer for an engine that runs on; a stopped one leaves it
    // to the next start.
    rebuildRetryAtMs_ = 0;
    if (files == 0)
        getLogger()->i(TAG,
                       "database: the rebuild of the index stops for the stop asked for during the start - the "
                       "next start goes on%s%s%s",
                       through.empty() ? "" : " after '", through.c_str(), through.empty() ? "" : "'");
    else if (through.empty())
        getLogger()->i(TAG,
                       "database: the rebuild of the index stops for the stop asked for during the start - %zu of %zu "
                       "stored events left; the next start goes on",
                       left, files);
    else
        getLogger()->i(TAG,
                       "database: the rebuild of the index stops for the stop asked for during the start - %zu of %zu "
                       "stored events left; the next start goes on after '%s'",
                       left, files, through.c_str());
}

void TimelineManager::rebuildWaitsForRoom(const std::string& shortfall, size_t files)
{
    indexIncomplete_ = true;
    rebuildWaiting_ = true;
    TimelineSaveActivity::setRebuildFilesWaiting(files);
    if (rebuildRoomNeeded_ == 0)
        rebuildRoomNeeded_ = batchWrites(database(), rebuildBatchFiles, rebuildBatchFiles * 4096);
    rebuildRetryAtMs_ = Utils::getMonotonicMs() + rebuildRetryMaxMs;
    if (!rebuildRoomShort_.exchange(true))
        getLogger()->e(TAG,
                       "database: the rebuild of the index waits for room (%s) - %zu stored events may lack their "
                       "rows until it is done; it goes on once a batch fits",
                       shortfall.c_str(), files);
}

void TimelineManager::rebuildRefused(const std::string& error, size_t files)
{
    // A lock passes: the index stays incomplete until the rebuild is done, and rows of new
    // recordings go on being written meanwhile.
    indexIncomplete_ = true;
    rebuildWaiting_ = true;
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
