// Compaction of the engine database ("cleanDatabase"), checked every minute while rows are written.
// BM_CleanDatabase: the time of one check on an index with a tenth of it groomed away.
// BM_CompactionBytesOverTenMinutes: the bytes written to the database's files by the compactions of
// ten minutes of a recorder with a large index and one transmission every 10 s (a row written, the
// oldest groomed), the housekeeping steps called directly on simulated time. Arg 0 is the
// unconditional VACUUM that every check used to run, arg 1 the engine's compaction.
// BM_CompactionOfALargeIndex: one compaction of a 400,000-row index with about a third of it free
// (the oldest rows groomed), while another thread writes a row every 10 ms as the saves do: the
// bytes written to the database's files, the longest and the mean time a row write took (waiting
// on the database included), and the largest the write-ahead log grew. Arg 0 frees every page in one transaction (as
// compaction did before it went in steps), arg 1 the engine's steps, spaced as the engine spaces them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "engine/core/EngineDatabase.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "shared/text/Uuid.hpp"

namespace {

// Rows shaped like saved receive events, with a metadata text of a few hundred bytes.
void fillTimeline(sqlite3* db, int64_t rows, int64_t groomed = -1)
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
    // Grooming removes the oldest (a tenth unless told), which is what leaves the file with space to
    // reclaim.
    execSql(db, nullptr, nullptr,
            ("DELETE FROM timeline_events WHERE tx_id < " + std::to_string(groomed < 0 ? rows / 10 : groomed)).c_str());
}

// A new folder for a bench's files; empty when it cannot be made.
std::string benchFolder()
{
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    return mkdtemp(pattern) == nullptr ? std::string() : std::string(pattern);
}

// The default file system, with every byte written to any of the database's files counted.
class CountingVfs {
public:
    static std::atomic<uint64_t> bytesWritten;

    // Makes the counting file system SQLite's default for the rest of the process.
    static void install()
    {
        static bool installed = false;
        if (installed)
            return;
        installed = true;
        real() = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs vfs = *real();
        vfs.zName = "counting";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
        vfs.xOpen = open;
        sqlite3_vfs_register(&vfs, 1);
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static sqlite3_vfs*& real()
    {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<File*>(file)->inner(); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
    {
        File* counted = reinterpret_cast<File*>(file);
        counted->base.pMethods = nullptr;
        const int rc = real()->xOpen(real(), name, counted->inner(), flags, outFlags);
        if (counted->inner()->pMethods != nullptr)
            counted->base.pMethods = &methods;
        return rc;
    }

    static int close(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
    static int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset)
    {
        return inner(f)->pMethods->xRead(inner(f), out, amount, offset);
    }
    static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
    {
        bytesWritten += static_cast<uint64_t>(amount);
        return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); }
    static int sync(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
    static int fileSize(sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); }
    static int lock(sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); }
    static int unlock(sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); }
    static int checkReservedLock(sqlite3_file* f, int* out)
    {
        return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
    }
    static int fileControl(sqlite3_file* f, int op, void* arg)
    {
        return inner(f)->pMethods->xFileControl(inner(f), op, arg);
    }
    static int sectorSize(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
    static int deviceCharacteristics(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
    static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
    {
        return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
    }
    static int shmLock(sqlite3_file* f, int offset, int n, int flags)
    {
        return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
    static int shmUnmap(sqlite3_file* f, int deleteFlag) { return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag); }

    // Version 2: without memory-mapped reads, which a count of writes does not need.
    static constexpr sqlite3_io_methods methods = {2,
                                                   close,
                                                   read,
                                                   write,
                                                   truncate,
                                                   sync,
                                                   fileSize,
                                                   lock,
                                                   unlock,
                                                   checkReservedLock,
                                                   fileControl,
                                                   sectorSize,
                                                   deviceCharacteristics,
                                                   shmMap,
                                                   shmLock,
                                                   shmBarrier,
                                                   shmUnmap,
                                                   nullptr,
                                                   nullptr};
};

std::atomic<uint64_t> CountingVfs::bytesWritten{0};

void BM_CleanDatabase(benchmark::State& state)
{
    const std::string folder = benchFolder();
    if (folder.empty()) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string file = folder + "/engine.sqlite";
    {
        EngineDatabase database;
        if (!database.open(file, false)) {
            state.SkipWithError("open failed");
            return;
        }
        fillTimeline(database.handle(), state.range(0));
        for (auto _ : state) {
            if (database.compact() == EngineDatabase::CompactResult::failed)
                state.SkipWithError("compaction failed");
        }
        database.close(true);
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
    std::remove(file.c_str());
    rmdir(folder.c_str());
}

BENCHMARK(BM_CleanDatabase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CompactionBytesOverTenMinutes(benchmark::State& state)
{
    constexpr int64_t indexRows = 200000;
    constexpr int64_t simulatedMs = 10 * 60 * 1000;
    constexpr int64_t transmissionEveryMs = 10000;
    constexpr int64_t checkEveryMs = 60000; // the housekeeper's compaction check
    const bool engineCompaction = state.range(0) == 1;
    CountingVfs::install();
    const std::string folder = benchFolder();
    if (folder.empty()) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string file = folder + "/engine.sqlite";
    uint64_t compactionBytes = 0;
    uint64_t indexBytes = 0;
    int compactions = 0;
    for (auto _ : state) {
        EngineDatabase database;
        if (!database.open(file, false)) {
            state.SkipWithError("open failed");
            return;
        }
        sqlite3* db = database.handle();
        fillTimeline(db, indexRows);
        uint64_t pages = 0;
        uint64_t pageSize = 0;
        queryUnsigned(db, "PRAGMA page_count;", pages);
        queryUnsigned(db, "PRAGMA page_size;", pageSize);
        indexBytes = pages * pageSize;
        int64_t nextRow = indexRows;
        for (int64_t now = transmissionEveryMs; now <= simulatedMs; now += transmissionEveryMs) {
            // A transmission's row, and grooming at the row limit takes the oldest.
            const std::string row =
                "INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, "
                "in_progress, metadata, tx_id) VALUES('tx-"
                + std::to_string(nextRow) + "', 'g', 1, 1, " + std::to_string(nextRow) + ", 0, printf('%.320c', 'm'), "
                + std::to_string(nextRow)
                + "); DELETE FROM timeline_events WHERE tx_id = " + std::to_string(nextRow - indexRows) + ";";
            execSql(db, nullptr, nullptr, row.c_str());
            ++nextRow;
            // Every row marks the database for clean-up, so every check goes on to the task.
            if (now % checkEveryMs != 0)
                continue;
            const uint64_t before = CountingVfs::bytesWritten.load();
            const bool ran = engineCompaction ? database.compact() == EngineDatabase::CompactResult::compacted
                                              : execSql(db, nullptr, nullptr, "VACUUM;");
            compactionBytes += CountingVfs::bytesWritten.load() - before;
            compactions += ran ? 1 : 0;
        }
        database.close(true);
        std::remove(file.c_str());
        std::remove((file + "-wal").c_str());
        std::remove((file + "-shm").c_str());
    }
    rmdir(folder.c_str());
    state.counters["indexMB"] = static_cast<double>(indexBytes) / 1e6;
    state.counters["compactionMB"] = static_cast<double>(compactionBytes) / 1e6;
    state.counters["shareOfIndex"] = indexBytes == 0 ? 0.0 : static_cast<double>(compactionBytes) / indexBytes;
    state.counters["compactions"] = compactions;
}

BENCHMARK(BM_CompactionBytesOverTenMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// The large index, made once for both arguments: a copy of it for each run.
const std::string& largeIndex(const std::string& folder)
{
    static std::string made;
    if (made.empty()) {
        const std::string path = folder + "/large.sqlite";
        EngineDatabase database;
        if (!database.open(path, false))
            return made;
        fillTimeline(database.handle(), 650000, 250000);
        execSql(database.handle(), nullptr, nullptr, "PRAGMA wal_checkpoint(TRUNCATE);");
        database.close(true);
        made = path;
    }
    return made;
}

void BM_CompactionOfALargeIndex(benchmark::State& state)
{
    constexpr int rowEveryMs = 10;
    constexpr int stepGapMs = 50; // the engine's pause between steps
    const bool steps = state.range(0) == 1;
    CountingVfs::install();
    static const std::string folder = benchFolder(); // kept for the index made once
    if (folder.empty() || largeIndex(folder).empty()) {
        state.SkipWithError("cannot make the index");
        return;
    }
    const std::string file = folder + "/engine.sqlite";
    uint64_t written = 0;
    int64_t longestWaitUs = 0;
    int64_t meanWaitUs = 0;
    int64_t longestStepUs = 0;
    uint64_t largestLog = 0;
    double seconds = 0;
    double freeShare = 0;
    for (auto _ : state) {
        std::filesystem::copy_file(largeIndex(folder), file, std::filesystem::copy_options::overwrite_existing);
        // On the disk before the clock starts, as an index of long standing is: the first
        // checkpoint's sync would otherwise write the whole copy.
        const int copy = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (copy >= 0) {
            ::fsync(copy);
            ::close(copy);
        }
        EngineDatabase database;
        if (!database.open(file, false)) {
            state.SkipWithError("open failed");
            return;
        }
        sqlite3* db = database.handle();
        TimelineDatabase::prepareForRows(db); // as the engine's timelines set it up for their rows
        uint64_t pages = 0;
        uint64_t freePages = 0;
        queryUnsigned(db, "PRAGMA page_count;", pages);
        queryUnsigned(db, "PRAGMA freelist_count;", freePages);
        freeShare = pages == 0 ? 0.0 : static_cast<double>(freePages) / static_cast<double>(pages);
        std::atomic<bool> compacting{true};
        std::atomic<int64_t> longest{0};
        std::atomic<int64_t> waitedUs{0};
        std::atomic<int64_t> rowsWritten{0};
        std::atomic<uint64_t> largest{0};
        std::thread writer([&] {
            for (int64_t n = 0; compacting; ++n) {
                const auto wanted = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
                    const std::string row = "INSERT INTO timeline_events(event_id, group_id, type, direction, "
                                            "ts_started, in_progress, metadata, tx_id) VALUES('bench-"
                                            + std::to_string(n) + "', 'g', 1, 1, 0, 0, printf('%.320c', 'm'), -1);";
                    execSql(db, nullptr, nullptr, row.c_str());
                }
                const int64_t waited =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wanted)
                        .count();
                longest = std::max<int64_t>(longest, waited);
                waitedUs += waited;
                ++rowsWritten;
                std::error_code ec;
                largest = std::max<uint64_t>(largest, std::filesystem::file_size(file + "-wal", ec));
                std::this_thread::sleep_for(std::chrono::milliseconds(rowEveryMs));
            }
        });
        const uint64_t before = CountingVfs::bytesWritten.load();
        const auto began = std::chrono::steady_clock::now();
        if (steps) {
            const auto step = [&](bool underway) {
                const auto stepBegan = std::chrono::steady_clock::now();
                const EngineDatabase::CompactResult result = database.compactStep(underway);
                longestStepUs = std::max<int64_t>(longestStepUs, std::chrono::duration_cast<std::chrono::microseconds>(
                                                                     std::chrono::steady_clock::now() - stepBegan)
                                                                     .count());
                return result;
            };
            EngineDatabase::CompactResult result = step(false);
            while (result == EngineDatabase::CompactResult::unfinished) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stepGapMs));
                result = step(true);
            }
            if (result != EngineDatabase::CompactResult::compacted)
                state.SkipWithError("compaction did not finish");
        } else {
            std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
            execSql(db, nullptr, nullptr, "PRAGMA incremental_vacuum;");
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        written = CountingVfs::bytesWritten.load() - before;
        compacting = false;
        writer.join();
        longestWaitUs = longest;
        meanWaitUs = rowsWritten == 0 ? 0 : waitedUs / rowsWritten;
        largestLog = largest;
        database.close(true);
        std::remove(file.c_str());
        std::remove((file + "-wal").c_str());
        std::remove((file + "-shm").c_str());
    }
    state.counters["freeShare"] = freeShare;
    state.counters["writtenMB"] = static_cast<double>(written) / 1e6;
    state.counters["longestWaitMs"] = static_cast<double>(longestWaitUs) / 1000.0;
    state.counters["meanWaitMs"] = static_cast<double>(meanWaitUs) / 1000.0;
    state.counters["longestStepMs"] = static_cast<double>(longestStepUs) / 1000.0;
    state.counters["largestWalMB"] = static_cast<double>(largestLog) / 1e6;
    state.counters["compactionSecs"] = seconds;
}

BENCHMARK(BM_CompactionOfALargeIndex)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
