// Queries of a group's stored events. The filtered list binds every text it compares, so no value
// changes the statement. A free statement from the host is held to reading: exactly one statement,
// prepared under an authorizer that admits only reads, confirmed read-only by SQLite. Both run on a
// read-only connection of their own (or, for a database without a file, on the engine's connection
// with no transaction), so nothing a free statement does can change the table or take part in a row
// write, and a lock another process holds on the file is waited for only as long as the query may
// run.
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "Timeline";
// How often a query waiting for another connection's lock looks again.
constexpr int lockPollMs = 10;

std::string dbError(const char* message, int code)
{
    return std::string(message != nullptr ? message : sqlite3_errstr(code)) + " [dberror=" + std::to_string(code) + "]";
}

std::string columnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)));
}

struct ReadOnlyAuthorizer {
    std::thread::id preparingThread;
};

// Admits reading only, and only judges statements prepared by the thread that set it: the engine's
// connection is shared with the saver's row writes.
int authorizeRead(void* context, int action, const char*, const char*, const char*, const char*)
{
    const auto* authorizer = static_cast<const ReadOnlyAuthorizer*>(context);
    if (std::this_thread::get_id() != authorizer->preparingThread)
        return SQLITE_OK;
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

// What ends a query's database work: its deadline, and the owner's flag turning false (a stopping
// engine). Whoever runs a query waits for it, so it must end in time whatever the host asked for
// and whoever holds the file's lock.
struct QueryLimits {
    enum class Ended { no, deadline, stopped };

    std::thread::id runningThread;
    int64_t deadlineMs = 0;
    const std::atomic<bool>* keepGoing = nullptr;
    Ended ended = Ended::no;

    bool mustEnd()
    {
        if (keepGoing != nullptr && !keepGoing->load())
            ended = Ended::stopped;
        else if (Utils::getMonotonicMs() >= deadlineMs)
            ended = Ended::deadline;
        return ended != Ended::no;
    }
};

// Ends a statement once its query must end, and only one run by the thread that set it: the
// engine's connection is shared with the saver's row writes.
int interruptWhenDue(void* context)
{
    auto* limits = static_cast<QueryLimits*>(context);
    if (std::this_thread::get_id() != limits->runningThread)
        return 0;
    return limits->mustEnd() ? 1 : 0;
}

// Waits for another connection's lock in short sleeps while the query may go on; set only on the
// query's own connection.
int waitForLock(void* context, int)
{
    if (static_cast<QueryLimits*>(context)->mustEnd())
        return 0;
    sqlite3_sleep(lockPollMs);
    return 1;
}

// The result's error text for a step or prepare that gave rc.
std::string failure(sqlite3* db, int rc, const QueryLimits& limits)
{
    if (limits.ended == QueryLimits::Ended::stopped)
        return dbError("query ended - the engine is stopping", rc);
    if (limits.ended == QueryLimits::Ended::deadline && rc == SQLITE_INTERRUPT) {
        const std::string why = "statement ran longer than " + std::to_string(Timeline::maxQueryMs) + " ms";
        return dbError(why.c_str(), rc);
    }
    return dbError(sqlite3_errmsg(db), rc);
}

bool onlyBlanksAndSemicolons(const char* text)
{
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\f' && *p != '\v')
            return false;
    }
    return true;
}

// Prepares the host's statement under the read-only rules; null with the reason in error.
sqlite3_stmt* prepareFreeStatement(sqlite3* db, const std::string& sql, const QueryLimits& limits, std::string& error)
{
    ReadOnlyAuthorizer authorizer{std::this_thread::get_id()};
    sqlite3_set_authorizer(db, authorizeRead, &authorizer);
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &statement, &tail);
    if (rc != SQLITE_OK)
        error = failure(db, rc, limits);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (statement == nullptr) {
        error = dbError("no statement", SQLITE_ERROR);
        return nullptr;
    }
    if (!onlyBlanksAndSemicolons(tail)) {
        sqlite3_finalize(statement);
        error = dbError("only one statement is allowed", SQLITE_ERROR);
        return nullptr;
    }
    // Reading statements all give columns; VACUUM and the like give none.
    if (!sqlite3_stmt_readonly(statement) || sqlite3_column_count(statement) == 0) {
        sqlite3_finalize(statement);
        error = dbError("only reading statements are allowed", SQLITE_AUTH);
        return nullptr;
    }
    return statement;
}

struct QueryOutcome {
    bool ok = false;
    std::string error;
    uint64_t count = 0;
    bool truncated = false;
};

// The connection a query runs on: a read-only one of its own (own, closed by the caller) for a
// database with a file, else the engine's; null with the reason in error. Its own connection
// waits for another's lock only while the limits allow; the engine's has no file to lock.
sqlite3* connectionForQuery(sqlite3* db, sqlite3*& own, QueryLimits& limits, std::string& error)
{
    if (db == nullptr) {
        error = dbError("no database", SQLITE_MISUSE);
        return nullptr;
    }
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0')
        return db;
    const int rc = sqlite3_open_v2(file, &own, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = dbError(own != nullptr ? sqlite3_errmsg(own) : nullptr, rc);
        return nullptr;
    }
    sqlite3_busy_handler(own, waitForLock, &limits);
    return own;
}

// Steps a prepared free statement to its end, each row a record of column texts, and finalizes it.
void collectRecords(sqlite3* db, sqlite3_stmt* statement, const QueryLimits& limits, nlohmann::json& records,
                    QueryOutcome& outcome)
{
    int rc;
    const int columns = sqlite3_column_count(statement);
    // The result travels as one text through an event; a statement that selects a whole
    // table of audio must not build it without end.
    size_t bytes = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (outcome.count >= Timeline::maxFreeStatementRows) {
            outcome.truncated = true;
            break;
        }
        nlohmann::json record = nlohmann::json::object();
        size_t rowBytes = 0;
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(statement, c);
            std::string value = columnText(statement, c);
            rowBytes += value.size() + (name != nullptr ? std::strlen(name) : 0);
            if (bytes + rowBytes > Timeline::maxFreeStatementBytes)
                break;
            record[name != nullptr ? name : ""] = std::move(value);
        }
        if (bytes + rowBytes > Timeline::maxFreeStatementBytes) {
            outcome.truncated = true;
            break;
        }
        bytes += rowBytes;
        records.push_back(std::move(record));
        ++outcome.count;
    }
    if (outcome.truncated) {
        rc = SQLITE_DONE;
        getLogger()->w(TAG, "free statement result truncated after %llu rows",
                       static_cast<unsigned long long>(outcome.count));
    }
    outcome.ok = rc == SQLITE_DONE;
    if (!outcome.ok)
        outcome.error = failure(db, rc, limits);
    sqlite3_finalize(statement);
}

// The host's own statement; its rows go to the result's "records".
QueryOutcome runFreeStatement(sqlite3* db, const std::string& sql, const QueryLimits& limits, nlohmann::json& result)
{
    QueryOutcome outcome;
    nlohmann::json records = nlohmann::json::array();
    if (sqlite3_stmt* statement = prepareFreeStatement(db, sql, limits, outcome.error))
        collectRecords(db, statement, limits, records, outcome);
    if (outcome.ok)
        result["records"] = std::move(records);
    return outcome;
}

// The listing's statement: the filters' texts are bound (?1 the group, ?2 the alias, ?3 the node
// id), their numbers written in.
std::string listingStatement(const TimelineQueryParameters& parameters)
{
    std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?1";
    if (parameters.onlyCommitted)
        sql += " AND NOT in_progress";
    if (!parameters.onlyAlias.empty())
        sql += " AND alias = ?2";
    if (!parameters.onlyNodeId.empty())
        sql += " AND node_id = ?3";
    if (parameters.onlyDirection > 0)
        sql += " AND direction = " + std::to_string(parameters.onlyDirection);
    if (parameters.onlyType > 0)
        sql += " AND type = " + std::to_string(parameters.onlyType);
    if (parameters.onlyTxId > 0)
        sql += " AND tx_id = " + std::to_string(parameters.onlyTxId);
    if (parameters.startedOnOrAfter != 0)
        sql += " AND ts_started >= " + std::to_string(parameters.startedOnOrAfter);
    if (parameters.endedOnOrBefore != 0)
        sql += " AND ts_ended <= " + std::to_string(parameters.endedOnOrBefore);
    sql += " ORDER BY ts_started";
    if (parameters.mostRecentFirst)
        sql += " DESC";
    if (parameters.maxCount > 0)
        sql += " LIMIT " + std::to_string(parameters.maxCount);
    sql += ";";
    return sql;
}

// The event a listed row's metadata describes; null (logged) for a row that describes none.
RefPtr<TimelineEvent> eventOfRow(sqlite3_stmt* statement)
{
    if (sqlite3_column_count(statement) < 1) {
        getLogger()->e(TAG, "no columns passed to callback");
        return RefPtr<TimelineEvent>();
    }
    const std::string metadata = columnText(statement, 0);
    if (metadata.empty()) {
        getLogger()->e(TAG, "null or empty metadata");
        return RefPtr<TimelineEvent>();
    }
    RefPtr<TimelineEvent> event(new TimelineEvent());
    if (!event->deserialize(metadata)) {
        getLogger()->e(TAG, "cannot deserialize metadata [%s]", metadata.c_str());
        return RefPtr<TimelineEvent>();
    }
    return event;
}

// The group's stored events that pass the filters, each as its event JSON in the result's
// "events", with the earliest start and latest end among them.
QueryOutcome listEvents(sqlite3* db, const std::string& groupId, const TimelineQueryParameters& parameters,
                        QueryLimits& limits, nlohmann::json& result)
{
    QueryOutcome outcome;
    const std::string sql = listingStatement(parameters);
    nlohmann::json events = nlohmann::json::array();
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    uint64_t latest = 0;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, groupId.c_str(), int(groupId.size()), SQLITE_TRANSIENT);
        if (!parameters.onlyAlias.empty())
            sqlite3_bind_text(statement, 2, parameters.onlyAlias.c_str(), int(parameters.onlyAlias.size()),
                              SQLITE_TRANSIENT);
        if (!parameters.onlyNodeId.empty())
            sqlite3_bind_text(statement, 3, parameters.onlyNodeId.c_str(), int(parameters.onlyNodeId.size()),
                              SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            // Most of a long listing's time is spent here, decoding, where SQLite does not look.
            if (limits.mustEnd()) {
                rc = SQLITE_INTERRUPT;
                break;
            }
            RefPtr<TimelineEvent> event = eventOfRow(statement);
            if (!event)
                continue;
            earliest = std::min(earliest, event->started());
            latest = std::max(latest, event->ended());
            events.push_back(event->eventJson());
            ++outcome.count;
        }
    }
    outcome.ok = rc == SQLITE_DONE;
    if (!outcome.ok)
        outcome.error = failure(db, rc, limits);
    sqlite3_finalize(statement);
    if (outcome.ok) {
        if (outcome.count > 0) {
            result["started"] = earliest;
            result["ended"] = latest;
        }
        result["events"] = std::move(events);
    }
    return outcome;
}

} // namespace

std::string Timeline::query(const std::string& parametersText, const std::atomic<bool>* keepGoing)
{
    TimelineQueryParameters parameters;
    if (!parametersText.empty() && !parameters.deserialize(parametersText)) {
        getLogger()->e(TAG, "cannot deserialize query parameters");
        parameters.clear();
    }

    const int64_t startNs = Utils::getMonotonicNs();
    nlohmann::json result = nlohmann::json::object();
    QueryLimits limits{std::this_thread::get_id(), Utils::getMonotonicMs() + maxQueryMs, keepGoing};
    QueryOutcome outcome;
    sqlite3* own = nullptr;
    if (limits.mustEnd()) {
        outcome.error = failure(nullptr, SQLITE_INTERRUPT, limits);
    } else if (sqlite3* db = connectionForQuery(database_, own, limits, outcome.error)) {
        sqlite3_progress_handler(db, 1000, interruptWhenDue, &limits);
        outcome = parameters.sql.empty() ? listEvents(db, groupId_, parameters, limits, result)
                                         : runFreeStatement(db, parameters.sql, limits, result);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
    }
    if (own != nullptr)
        sqlite3_close(own);
    result["success"] = outcome.ok;
    if (outcome.ok) {
        result["count"] = outcome.count;
        if (outcome.truncated)
            result["truncated"] = true;
    } else
        result["errorMessage"] = outcome.error;
    result["execMs"] = double(Utils::getMonotonicNs() - startNs) / 1000000.0;
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
