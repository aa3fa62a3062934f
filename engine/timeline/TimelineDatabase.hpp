// What the timeline code needs of the engine database beyond plain statements: the request to
// compact it later, the row write of a saved event, and a flag that says the index no longer
// matches the stored files (so the engine must not declare the database clean at stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace TimelineDatabase {

// Asks the engine to compact its database later.
void markForCleanup();

// Runs the SQL text; false with SQLite's message and " [dberror=<code>]" in error (when given).
bool exec(sqlite3* database, const char* sql, std::string* error = nullptr);
// The text as an SQL string literal: in single quotes, each quote inside doubled.
std::string quoted(const std::string& text);

// One prepared row statement of a saved event, run once on the worker queue. A write that never
// runs or fails sets the index-incomplete flag (when given): the row of a stored file is missing.
class RowWrite {
public:
    RowWrite(sqlite3_stmt* statement, std::string eventId, std::atomic<bool>* indexIncomplete);
    RowWrite(const RowWrite&) = delete;
    RowWrite& operator=(const RowWrite&) = delete;
    ~RowWrite();

    // Runs the statement once and releases it; later calls do nothing. False when the row was not
    // written.
    bool run();
    // Releases the statement unrun, on purpose (its file could not be written): the index stays
    // consistent with the files, so nothing is flagged.
    void drop();

private:
    sqlite3_stmt* statement_;
    std::string eventId_;
    std::atomic<bool>* indexIncomplete_;
};

} // namespace TimelineDatabase
