// Helpers for the timeline store tests: an events database opened the way the engine opens its
// own (serialized, busy time-out, the events table), direct row reads, and a quota manager and
// notifier that record what they are asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/IQuotaManager.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/TimelineManager.hpp"

namespace TimelineStoreTest {

constexpr const char* schemaSql =
    "CREATE TABLE IF NOT EXISTS timeline_events (event_id CHAR(38) PRIMARY KEY, group_id CHAR(38), type INT, "
    "direction INT, this_node_id CHAR(38), ts_started DATETIME, ts_ended DATETIME, in_progress BOOL, file_uri TEXT, "
    "node_id CHAR(38), alias CHAR(16), rxtx_flags INT, metadata TEXT, archived BOOL, tx_id INT NULL);";

// An events database: a file (name given) or memory (empty name), closed on destruction.
class EventsDatabase {
public:
    explicit EventsDatabase(const std::string& file = std::string())
    {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(file.empty() ? ":memory:" : file.c_str(), &db, flags, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open test database");
        sqlite3_busy_timeout(db, 5000);
        exec(schemaSql);
    }
    EventsDatabase(const EventsDatabase&) = delete;
    EventsDatabase& operator=(const EventsDatabase&) = delete;
    ~EventsDatabase() { sqlite3_close_v2(db); }

    bool exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Rows as column name -> text (NULL as "<null>"), in the order of the statement.
    std::vector<std::map<std::string, std::string>> rows(const std::string& sql)
    {
        std::vector<std::map<std::string, std::string>> out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot prepare " + sql + ": " + sqlite3_errmsg(db));
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::map<std::string, std::string> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const unsigned char* text = sqlite3_column_text(statement, c);
                row[sqlite3_column_name(statement, c)] =
                    text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return out;
    }

    size_t count(const std::string& where = std::string())
    {
        auto r = rows("SELECT COUNT(*) AS n FROM timeline_events" + (where.empty() ? "" : " WHERE " + where) + ";");
        return std::stoul(r.at(0).at("n"));
    }

    // A row as the timelines write it, for query and grooming tests.
    void insert(const std::string& id, const std::string& group, uint64_t started, uint64_t ended, bool inProgress,
                const std::string& metadata, const std::string& alias = std::string(), int direction = 1, int type = 1,
                uint32_t txId = 0, const std::string& nodeId = std::string())
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO timeline_events (event_id, group_id, type, direction, this_node_id, "
                           "ts_started, ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, "
                           "archived, tx_id) VALUES (?1, ?2, ?3, ?4, 'self', ?5, ?6, ?7, '', ?8, ?9, 0, ?10, 0, ?11);",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, group.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 3, type);
        sqlite3_bind_int(s, 4, direction);
        sqlite3_bind_int64(s, 5, sqlite3_int64(started));
        sqlite3_bind_int64(s, 6, sqlite3_int64(ended));
        sqlite3_bind_int(s, 7, inProgress ? 1 : 0);
        sqlite3_bind_text(s, 8, nodeId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 9, alias.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 10, metadata.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 11, txId);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            throw std::runtime_error("cannot insert test row");
    }

    sqlite3* db = nullptr;
};

struct Report {
    std::string kind, groupId, json;
};

// Records reports; with a gate closed, onGroupTimelineGroomed blocks until it is opened.
class RecordingNotifier : public IGroupTimelineEventNotifier {
public:
    void onGroupTimelineEventStarted(const char* g, const char* j, const char*) override { add("started", g, j); }
    void onGroupTimelineEventUpdated(const char* g, const char* j, const char*) override { add("updated", g, j); }
    void onGroupTimelineEventEnded(const char* g, const char* j, const char*) override { add("ended", g, j); }
    void onGroupTimelineGroomed(const char* g, const char* j, const char*) override
    {
        add("groomed", g, j);
        std::unique_lock<std::mutex> lock(mutex);
        ++groomedCalls;
        changed.notify_all();
        changed.wait(lock, [this] { return gateOpen; });
    }

    std::vector<Report> reports(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Report> out;
        for (const Report& r : all)
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
    void closeGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = false;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
    template <class Duration> bool waitForGroomed(int calls, Duration timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return groomedCalls >= calls; });
    }

private:
    void add(const char* kind, const char* g, const char* j)
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back({kind, g, j});
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> all;
    bool gateOpen = true;
    int groomedCalls = 0;
};

// Holds the calls that pass it while closed, as a disk or a database that does not answer would,
// and numbers them in the order they came.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        passing = 0;
    }
    // Lets the calls held now and the next n through, and holds the ones after them.
    void closeAfter(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        passing = count + n;
        changed.notify_all();
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = false;
        changed.notify_all();
    }
    // Calls begun so far (a held one counts).
    int calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

protected:
    // A call: held while the gate is closed to it.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        const int number = ++count;
        changed.notify_all();
        changed.wait(lock, [this, number] { return !closed || number <= passing; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int passing = 0; // while closed, calls up to this number go through
    int count = 0;
};

// Holds every file and directory sync of the timeline's writers while closed (through the
// RiffUtils sync hook); counts the syncs. Installed for the life of the object; one at a time.
class SyncGate : public Gate {
public:
    SyncGate()
    {
        instance() = this;
        RiffUtils::setSyncHook(&SyncGate::hook);
    }
    ~SyncGate()
    {
        open();
        RiffUtils::setSyncHook(nullptr);
        instance() = nullptr;
    }

    // Syncs begun so far (a held one counts).
    int syncs() { return calls(); }

private:
    static SyncGate*& instance()
    {
        static SyncGate* gate = nullptr;
        return gate;
    }
    static void hook()
    {
        if (SyncGate* gate = instance())
            gate->pass();
    }
};

class UnlimitedQuota : public IQuotaManager {
public:
    uint64_t allocateQuotaBytes(uint64_t bytes) override { return bytes; }
    void releaseQuotaBytes(uint64_t) override {}
};

// Lets a number of a rebuild's batches through, then holds the rebuild before the next until it is
// released or told to stop, as a rebuild of millions of recordings would still be going on. One at
// a time in a process; its end lets go and gives starts their whole length back.
class RebuildHold {
public:
    explicit RebuildHold(int batches)
    {
        batchesLeft = batches;
        holding = false;
        released = false;
        TimelineManager::setRebuildBatchHoldForTesting(&hold);
    }
    ~RebuildHold()
    {
        release();
        TimelineManager::setRebuildBatchHoldForTesting(nullptr);
        TimelineManager::resumeFullStarts();
    }
    RebuildHold(const RebuildHold&) = delete;
    RebuildHold& operator=(const RebuildHold&) = delete;

    // The rebuild waits at the hold.
    static bool held() { return holding.load(); }
    static void release() { released = true; }

private:
    static bool hold()
    {
        if (released.load() || batchesLeft.fetch_sub(1) > 0)
            return false;
        holding = true;
        return true;
    }

    static inline std::atomic<int> batchesLeft{0};
    static inline std::atomic<bool> holding{false};
    static inline std::atomic<bool> released{false};
};

} // namespace TimelineStoreTest
