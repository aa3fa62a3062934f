// Compaction of the engine database ("cleanDatabase"): VACUUM rewrites the whole file, so its time
// grows with the timeline index and is paid on "slowIo" after every grooming pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "engine/core/EngineDatabase.hpp"
#include "shared/text/Uuid.hpp"

namespace {

// Rows shaped like saved receive events, with a metadata text of a few hundred bytes.
void fillTimeline(sqlite3* db, int64_t rows)
{
    execSql(db, nullptr, nullptr, "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO timeline_events(event_id, group_id, type, direction, this_node_id, ts_started, "
                       "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) "
                       "VALUES(?1, ?2, 1, 1, ?3, ?4, ?5, 0, ?6, ?3, 'alias', 0, ?7, 0, ?8)",
                       -1, &insert, nullptr);
    const std::string group = Utils::generateUuid();
    const std::string node = Utils::generateUuid();
    const std::string metadata(320, 'm');
    for (int64_t n = 0; n < rows; ++n) {
        const std::string event = Utils::generateUuid();
        const std::string uri = "/var/lib/recordings/" + group + "/" + event + ".wav";
        sqlite3_bind_text(insert, 1, event.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, group.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, node.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, 1700000000000 + n * 1000);
        sqlite3_bind_int64(insert, 5, 1700000000000 + n * 1000 + 800);
        sqlite3_bind_text(insert, 6, uri.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, metadata.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 8, n);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    execSql(db, nullptr, nullptr, "COMMIT;");
    // Grooming removes the oldest tenth, which is what leaves the file with space to reclaim.
    execSql(db, nullptr, nullptr, ("DELETE FROM timeline_events WHERE tx_id < " + std::to_string(rows / 10)).c_str());
}

void BM_CleanDatabase(benchmark::State& state)
{
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string file = std::string(pattern) + "/engine.sqlite";
    {
        EngineDatabase database;
        if (!database.open(file, false)) {
            state.SkipWithError("open failed");
            return;
        }
        fillTimeline(database.handle(), state.range(0));
        for (auto _ : state) {
            if (database.compact() != EngineDatabase::CompactResult::compacted)
                state.SkipWithError("VACUUM failed");
        }
        database.close(true);
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
    std::remove(file.c_str());
    rmdir(pattern);
}

BENCHMARK(BM_CleanDatabase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
