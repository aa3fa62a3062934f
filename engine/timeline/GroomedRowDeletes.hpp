// The rows of groomed files, deleted from the index after the files. Grooming deletes a file first
// and its row after, the row of that file only (its event id in its group: a copy of the same name
// in another folder keeps the row it has); a database that refuses the delete for now (another connection holds it past
// the busy time-out, a full disk) keeps the rows here, and they are deleted at a later try, after a
// pause that doubles from retryFirstMs to retryMaxMs as the saver's refused rows do, until every
// one is gone. While any waits, the index names files that are gone: its owner reports it
// incomplete, so that a stop before then is followed by a rebuild at the next start. A refusal
// that will not pass (a damaged or read-only database) and rows beyond maxWaiting are left to that
// rebuild as well (the caller flags the index).
//
// Everything under its owner's upkeep lock but waitingCount and isRetryDue, which any thread may
// ask. The rows waiting are published in TimelineSaveActivity::groomedRowsWaiting (process-wide).
// Log tag "TimelineManager".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/timeline/TimelineDatabase.hpp"
#include "shared/logging/LogThrottle.hpp"

struct sqlite3;

class GroomedRowDeletes {
public:
    // Some 4 MB of event ids: a database held for days by another process while recordings come
    // and go.
    static constexpr size_t maxWaiting = 100000;
    static constexpr int64_t retryFirstMs = 250;
    static constexpr int64_t retryMaxMs = 5000;

    enum class Outcome {
        deleted, // every row that waited is gone
        waiting, // the database refused for now: the rows wait for the next try
        leftToRebuild, // some rows were given up: the index must be rebuilt from the files
    };

    using Row = TimelineDatabase::RowOfFile;

    // Adds the rows of files just deleted (beyond maxWaiting they are given up), then deletes
    // every waiting row in one transaction, under the database's write lock. Without a database
    // there is nothing to delete.
    Outcome deleteRows(sqlite3* database, std::vector<Row> rows, int64_t nowMs);
    // Tries the waiting rows again (nothing when none waits).
    Outcome retry(sqlite3* database, int64_t nowMs) { return deleteRows(database, {}, nowMs); }
    // A stop: gives up the waiting rows and those of files just deleted without writing to the
    // database, and says how many the index holds (read when it can be; else all are counted);
    // leftToRebuild when there were any (the caller flags the index).
    Outcome leave(sqlite3* database, std::vector<Row> rows, int64_t nowMs);
    // A rebuild has made the index match the files: no row of a groomed file is left in it.
    void forget();

    size_t waitingCount() const { return waitingCount_.load(std::memory_order_relaxed); }
    // Rows wait and their pause has passed.
    bool isRetryDue(int64_t nowMs) const
    {
        return waitingCount() != 0 && nowMs >= retryAtMs_.load(std::memory_order_relaxed);
    }

private:
    // The outcome of one transaction: 0 when it committed, else the SQLite code of the refusal,
    // whose text goes into error.
    static int runTransaction(sqlite3* database, const std::vector<Row>& rows, std::string& error);
    // The database refused the deletes: of the rows not looked up yet, keeps those the index holds
    // a row of. A groomed file whose row was never written (it waited for the same database) is
    // no delete to wait for, and a row of a file that is gone is never written after its
    // grooming. Keeps them all when the index cannot be read either. Under the write lock.
    void keepIndexedOnly(sqlite3* database);
    void publish();

    std::vector<Row> waiting_;
    size_t lookedUp_ = 0; // waiting_ up to here holds rows of the index as last read
    std::atomic<size_t> waitingCount_{0};
    std::atomic<int64_t> retryAtMs_{0};
    int64_t retryDelayMs_ = 0;
    bool refusalSaid_ = false; // a refusal line was written since every row was last deleted
    LogThrottle refusalLines_;
    LogThrottle givenUpLines_;
};
