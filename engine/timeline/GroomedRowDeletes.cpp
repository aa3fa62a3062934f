/*
 * Removes the index rows of files that grooming has already deleted, and holds on to rows the
 * database will not delete yet. New rows join waiting_, and deleteRows tries the whole list in one
 * exclusive transaction, so either every row goes or none does. When that fails, keepIndexedOnly
 * thins the list to rows the index really has, and the SQLite code decides whether the rest wait
 * for a later try or are given up. The entries of waiting_ before lookedUp_ have passed that check
 * and are not queried again. Whatever changes the list ends in publish, which is how other threads
 * learn the count.
 */
#include "engine/timeline/GroomedRowDeletes.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>

#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "TimelineManager";
// Ids in one statement.
constexpr size_t idsPerStatement = 32;

// The event ids of the rows from first on, idsPerStatement at most, as an SQL list: ('a', 'b').
std::string idList(const std::vector<GroomedRowDeletes::Row>& rows, size_t first)
{
    // The caller keeps first below rows.size(), otherwise the list would come out empty. With 70
    // rows and first at 64 the end is min(70, 96), so the last list has 6 ids.
    std::string list = "(";
    for (size_t i = first; i < std::min(rows.size(), first + idsPerStatement); ++i) {
        if (i > first)
            list += ", ";
        list += TimelineDatabase::quoted(rows[i].eventId);
    }
    return list + ")";
}

} // namespace

int GroomedRowDeletes::runTransaction(sqlite3* database, const std::vector<Row>& rows, std::string& error)
{
    int rc = TimelineDatabase::execCode(database, "BEGIN EXCLUSIVE TRANSACTION;", error);
    // A failed BEGIN is caught by the check inside the loop, so no delete ever runs outside the
    // transaction.
    for (const std::string& sql : TimelineDatabase::deleteStatements(rows, idsPerStatement)) {
        if (rc != SQLITE_OK)
            break;
        rc = TimelineDatabase::execCode(database, sql.c_str(), error);
    }
    if (rc == SQLITE_OK)
        rc = TimelineDatabase::execCode(database, "COMMIT TRANSACTION;", error);
    // A failed statement or commit may have ended the transaction already (a full disk does).
    if (rc != SQLITE_OK && sqlite3_get_autocommit(database) == 0) {
        // The rollback gets its own string, and its code is dropped, so that the caller still sees
        // the code and text of the first failure.
        std::string ignored;
        TimelineDatabase::execCode(database, "ROLLBACK TRANSACTION;", ignored);
    }
    return rc;
}

GroomedRowDeletes::Outcome GroomedRowDeletes::deleteRows(sqlite3* database, std::vector<Row> rows, int64_t nowMs)
{
    if (database == nullptr) {
        // Without a database (none configured, or given up after a failed rebuild) there are no
        // rows to delete.
        waiting_.clear();
        publish();
        return Outcome::deleted;
    }
    size_t givenUp = 0;
    std::string why = "too many wait";
    for (Row& row : rows) {
        if (waiting_.size() < maxWaiting)
            waiting_.push_back(std::move(row));
        else
            ++givenUp;
    }
    Outcome outcome = Outcome::deleted;
    if (!waiting_.empty()) {
        std::string error;
        // Held through the lookup as well as the transaction, because keepIndexedOnly expects the
        // write lock; released before any logging.
        std::unique_lock<std::mutex> writing(TimelineDatabase::writeMutex());
        const int rc = runTransaction(database, waiting_, error);
        // Refused, for now or for good: only rows the index holds wait or are given up.
        if (rc != SQLITE_OK)
            keepIndexedOnly(database);
        writing.unlock();
        if (rc == SQLITE_OK) {
            waiting_.clear();
            lookedUp_ = 0;
            retryDelayMs_ = 0;
            // The recovery line appears only if a refusal line was really written; one held back
            // by the throttle leaves the flag unset.
            if (std::exchange(refusalSaid_, false))
                getLogger()->i(TAG, "the database deletes the rows of groomed files again - every row that waited "
                                    "is deleted");
        } else if (waiting_.empty()) {
            // None of them had a row: nothing waits.
            retryDelayMs_ = 0;
        } else if (TimelineDatabase::RowWrite::isTransient(rc)) {
            outcome = Outcome::waiting;
            // The first refusal gives clamp(0, 250, 5000) = 250 ms, later ones 500, 1000, 2000,
            // 4000 and then 5000. A success sets the delay back to 0, so the next trouble starts
            // again at 250.
            retryDelayMs_ = std::clamp<int64_t>(retryDelayMs_ * 2, retryFirstMs, retryMaxMs);
            retryAtMs_.store(nowMs + retryDelayMs_, std::memory_order_relaxed);
            if (const char* note = refusalLines_.admit(nowMs)) {
                refusalSaid_ = true;
                getLogger()->e(TAG,
                               "the database does not delete the rows of groomed files (%s) - %zu rows naming deleted "
                               "files wait and are deleted once it does%s",
                               error.c_str(), waiting_.size(), note);
            }
        } else {
            // By now the list holds only rows found in the index, or all of them if it could not
            // be read, so the count does not include files known to have no row.
            givenUp += waiting_.size();
            waiting_.clear();
            lookedUp_ = 0;
            why = error;
        }
    }
    publish();
    if (givenUp == 0)
        return outcome;
    if (const char* note = givenUpLines_.admit(nowMs))
        getLogger()->e(TAG,
                       "%zu rows of groomed files left in the index (%s) - it is rebuilt from the files at the next "
                       "start%s",
                       givenUp, why.c_str(), note);
    // Takes precedence over waiting: when rows beyond maxWaiting were dropped while the others
    // were only refused for now, the caller hears of the rebuild and the others stay queued for
    // retry.
    return Outcome::leftToRebuild;
}

GroomedRowDeletes::Outcome GroomedRowDeletes::leave(sqlite3* database, std::vector<Row> rows, int64_t nowMs)
{
    for (Row& row : rows)
        waiting_.push_back(std::move(row));
    // Only the rows the index holds are left in it: a groomed file whose row was never written
    // leaves none. When the index cannot be read, every one counts.
    if (database != nullptr && lookedUp_ < waiting_.size()) {
        // The lock is taken only when some rows have not been looked up yet.
        std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
        keepIndexedOnly(database);
    }
    // Counted before the list is cleared, since both the log line and the outcome depend on it.
    const size_t left = waiting_.size();
    waiting_.clear();
    lookedUp_ = 0;
    retryDelayMs_ = 0;
    refusalSaid_ = false;
    publish();
    if (left == 0)
        return Outcome::deleted;
    // A stop line: said whatever the throttle holds back.
    getLogger()->w(TAG,
                   "%zu rows of groomed files left in the index (the stop does not wait for the database) - it is "
                   "rebuilt from the files at the next start%s",
                   left, givenUpLines_.admitAlways(nowMs));
    return Outcome::leftToRebuild;
}

void GroomedRowDeletes::forget()
{
    waiting_.clear();
    lookedUp_ = 0;
    retryDelayMs_ = 0;
    refusalSaid_ = false;
    publish();
}

void GroomedRowDeletes::keepIndexedOnly(sqlite3* database)
{
    std::unordered_set<std::string> indexed; // TimelineDatabase::rowKey
    // Starts at lookedUp_, so repeated refusals with a long list query only the rows added since
    // the last successful lookup.
    for (size_t first = lookedUp_; first < waiting_.size(); first += idsPerStatement) {
        const std::string sql =
            "SELECT event_id, group_id FROM timeline_events WHERE event_id IN " + idList(waiting_, first) + ";";
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr);
        // Setting rc back to SQLITE_OK after each row keeps the loop going; it ends with
        // SQLITE_DONE or an error code. If the prepare failed, the loop is skipped and finalizing
        // the null statement does nothing.
        while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto* group = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            indexed.emplace(TimelineDatabase::rowKey(group != nullptr ? group : "", id != nullptr ? id : ""));
            rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
        // Returning before the erase keeps every row, and the unchanged lookedUp_ makes the next
        // refusal look them up again.
        if (rc != SQLITE_DONE)
            return;
    }
    // The query matches on event id alone and may return the same id from another group, so the
    // comparison uses group and id together.
    const auto unindexed = [&](const Row& row) {
        return indexed.count(TimelineDatabase::rowKey(row.groupId, row.eventId)) == 0;
    };
    // Only the part after lookedUp_ is filtered. With 40 rows checked earlier and 10 new ones of
    // which 3 are indexed, 43 remain and lookedUp_ becomes 43.
    waiting_.erase(std::remove_if(waiting_.begin() + ptrdiff_t(lookedUp_), waiting_.end(), unindexed), waiting_.end());
    lookedUp_ = waiting_.size();
}

void GroomedRowDeletes::publish()
{
    // Relaxed order is enough because readers use only the number and never reach into waiting_
    // through it.
    waitingCount_.store(waiting_.size(), std::memory_order_relaxed);
    TimelineSaveActivity::setGroomedRowsWaiting(waiting_.size());
}
