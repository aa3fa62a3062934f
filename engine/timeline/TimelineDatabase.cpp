#include "engine/timeline/TimelineDatabase.hpp"

#include <sqlite3.h>

#include "engine/api/InterfaceServices.hpp"
#include "engine/core/EngineDatabase.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Clock.hpp"

namespace TimelineDatabase {

namespace {
constexpr const char* TAG = "TimelineEvent";
}

void markForCleanup()
{
    ::markDatabaseForCleanup();
}

bool exec(sqlite3* database, const char* sql, std::string* error)
{
    return execSql(database, nullptr, nullptr, sql, error);
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += c;
    }
    out += "'";
    return out;
}

RowWrite::RowWrite(sqlite3_stmt* statement, std::string eventId, std::atomic<bool>* indexIncomplete)
    : statement_(statement), eventId_(std::move(eventId)), indexIncomplete_(indexIncomplete)
{
}

RowWrite::~RowWrite()
{
    if (statement_ != nullptr) {
        getLogger()->e(TAG, "row of event %s was never written", eventId_.c_str());
        sqlite3_finalize(statement_);
        if (indexIncomplete_ != nullptr)
            indexIncomplete_->store(true);
    }
}

bool RowWrite::run()
{
    if (statement_ == nullptr)
        return false;
    const int64_t startNs = Utils::getMonotonicNs();
    const int rc = sqlite3_step(statement_);
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    const bool ok = rc == SQLITE_DONE;
    if (!ok) {
        getLogger()->e(TAG, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
        if (indexIncomplete_ != nullptr)
            indexIncomplete_->store(true);
    }
    markForCleanup();
    getLogger()->d(TAG, "database i/o operation for %s completed in %f milliseconds", eventId_.c_str(),
                   double(Utils::getMonotonicNs() - startNs) / 1000000.0);
    return ok;
}

void RowWrite::drop()
{
    if (statement_ != nullptr) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

} // namespace TimelineDatabase
