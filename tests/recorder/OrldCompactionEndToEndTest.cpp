// orld started over a large index with a third of it free, so that a compaction is due at once:
// the start and the main queue do not wait for it, and on a file system with little room beside
// the index and the recordings it never takes the room the recordings need, while giving the
// space back as orld runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "engine/core/EngineDatabase.hpp"
#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/recorder/support/OrldKeptTalks.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldCompactionEndToEndTests {

namespace {

using namespace OrldHarness;

constexpr int keptRows = 400000;
constexpr int groomedRows = 200000; // the oldest, deleted: about a third of the file free

void exec(sqlite3* db, const std::string& sql)
{
    char* message = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message)) << (message ? message : "");
}

// An index as an orld of long standing leaves it at a clean stop, its oldest third groomed away;
// made before incremental vacuum (an earlier orld's) or after.
void makeLargeIndex(const std::string& path, bool incremental, int kept = keptRows, int groomed = groomedRows)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    std::string schema = std::string("PRAGMA auto_vacuum=") + (incremental ? "INCREMENTAL" : "NONE")
                         + "; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                           "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"
                           "INSERT INTO engine_kv_pairs VALUES('shutdown_ok', '1');"
                           "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) "
                           "NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
                           "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri "
                           "TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT "
                           "NULL, archived BOOL NULL, tx_id INT NULL);";
    const std::pair<const char*, const char*> indexes[] = {
        {"event_id", "event_id"},
        {"group_id", "group_id"},
        {"type", "type"},
        {"direction", "direction"},
        {"ts_started", "ts_started"},
        {"ts_ended", "ts_ended"},
        {"in_progress", "in_progress"},
        {"node_id", "node_id"},
        {"alias", "alias"},
        {"gts", "group_id, type, ts_started"},
        {"archived", "archived"},
        {"tx_id", "tx_id"},
    };
    for (const auto& [name, columns] : indexes)
        schema += std::string("CREATE ") + (std::strcmp(name, "event_id") == 0 ? "UNIQUE " : "")
                  + "INDEX idx_timeline_events_" + name + " ON timeline_events(" + columns + ");";
    exec(db, schema);
    exec(db, "BEGIN; WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
                 + std::to_string(kept + groomed)
                 + ") INSERT INTO timeline_events SELECT printf('{%08d-0000-4000-8000-000000000000}', x), "
                   "'{earlier-group}', 1, 1, '{node}', 1700000000000 + x * 1000, 1700000000000 + x * 1000 + 800, 0, "
                   "printf('file:///var/lib/orld/gone/%08d.wav', x), '{talker}', 'alias', 0, printf('%.300c', 'm'), "
                   "0, x FROM n; COMMIT;");
    exec(db, "DELETE FROM timeline_events WHERE tx_id <= " + std::to_string(groomed) + ";");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);
}

struct Pages {
    uint64_t count = 0;
    uint64_t free = 0;
    uint64_t autoVacuum = 0;
};

Pages pagesOf(const std::string& path)
{
    Pages pages;
    const Database db(path);
    const auto read = [&](const char* pragma) {
        const auto rows = db.rows(pragma);
        return rows.empty() ? 0 : std::stoull(rows[0][0]);
    };
    pages.count = read("PRAGMA page_count;");
    pages.free = read("PRAGMA freelist_count;");
    pages.autoVacuum = read("PRAGMA auto_vacuum;");
    return pages;
}

// The page and free-page counts as the index's file header gives them, read without SQLite: a probe
// that opened the index would be a reader of its log, and hold up the very truncation a test waits
// for. They are the index's own once its log has been checkpointed into the file.
Pages pagesInHeader(const std::string& path)
{
    Pages pages;
    unsigned char header[100] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header))
        return pages;
    const auto at = [&](int offset) {
        return (uint64_t(header[offset]) << 24) | (uint64_t(header[offset + 1]) << 16)
               | (uint64_t(header[offset + 2]) << 8) | uint64_t(header[offset + 3]);
    };
    pages.count = at(28);
    pages.free = at(36);
    return pages;
}

uint64_t fileBytes(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

uint64_t freeBytes(const std::string& folder)
{
    struct statvfs fs {};
    return statvfs(folder.c_str(), &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
}

// The least free space a file system had while it was watched.
class FreeSpaceWatch {
public:
    explicit FreeSpaceWatch(std::string folder)
        : folder_(std::move(folder)), thread_([this] {
              while (watching_) {
                  least_ = std::min<uint64_t>(least_, freeBytes(folder_));
                  std::this_thread::sleep_for(2ms);
              }
          })
    {
    }
    ~FreeSpaceWatch() { stop(); }
    uint64_t stop()
    {
        if (watching_.exchange(false))
            thread_.join();
        return least_;
    }

private:
    const std::string folder_;
    std::atomic<bool> watching_{true};
    std::atomic<uint64_t> least_{UINT64_MAX};
    std::thread thread_;
};

// Fills the file system of the path until free bytes are left.
void fillUntil(const std::string& path, uint64_t free)
{
    const uint64_t now = freeBytes(std::filesystem::path(path).parent_path().string());
    ASSERT_GT(now, free);
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'f');
    uint64_t left = now - free;
    for (; left >= block.size(); left -= block.size())
        out.write(block.data(), std::streamsize(block.size()));
    out.write(block.data(), std::streamsize(left));
    out.close();
    ASSERT_TRUE(out.good());
}

class OrldCompactionTest : public ::testing::Test {
protected:
    std::string databasePath() const { return dir.path("data/ostrel-engine.sqlite"); }
    std::string reportPath() const { return dir.path("status.json"); }
    std::string recordingsFolder() const { return dir.path("data/timelines/" + groupId); }

    // timelines: settings added to the policy's.
    void configure(const Json& timelines = Json::object())
    {
        identity = CryptoTestSupport::makeIdentity();
        multicast = "239." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250) + "."
                    + std::to_string(random() % 250 + 1);
        mediaPort = static_cast<uint16_t>(20000 + random() % 20000);
        Json policy = recorderEnginePolicy(dir, identity);
        policy["timelines"].update(timelines);
        writeRecorderFiles(dir, policy,
                           {{{"id", groupId},
                             {"type", 1},
                             {"name", "Compaction"},
                             {"rx", {{"address", multicast}, {"port", mediaPort}}},
                             {"tx", {{"address", multicast}, {"port", mediaPort}}},
                             {"txAudio", {{"encoder", 1}}}}});
    }
    bool reportsConnected()
    {
        const Json state = field(readJson(reportPath()), "/groups/detail/0/state");
        return state.is_number_integer() && state.get<int>() == 1;
    }
    // Transmissions on the group, one after the other, each kept in talks with its send times.
    void transmit(int count) { transmitTalks(talks, groupId, multicast, mediaPort, count, random); }
    // Every talk sent is kept as sent (one recording, or split only where the sender paused) in
    // the group's recordings, and nothing else is.
    void expectTalksKept() { expectKeptAsSent(talks, keptInFiles(recordingsFolder()), inactivityMsOf(dir, groupId)); }
    // Every talk sent is in the recordings stored, and each recording stored has its finished row.
    // What a compaction step or a whole rewrite writes as it goes: the index and its log change size.
    // A wait for what comes after one lasts while they change, however slow a loaded machine makes it.
    uint64_t indexProgress() const { return fileBytes(databasePath()) * 3 + fileBytes(databasePath() + "-wal"); }
    bool recordingsIndexed()
    {
        return eventuallyWhileProgressing(
            [&] {
                pollPause();
                const std::set<std::string> stored = storedIds(recordingsFolder());
                std::set<std::string> indexed;
                for (const auto& row : Database(databasePath())
                                           .rows("SELECT event_id FROM timeline_events WHERE group_id = '" + groupId
                                                 + "' AND in_progress = 0"))
                    indexed.insert(row[0]);
                return talksComplete(keptInFiles(recordingsFolder()), talks) && indexed == stored;
            },
            [&] { return indexProgress(); }, 60s);
    }
    // The compaction is over while orld runs: no free page left, the file smaller than before and
    // the write-ahead log truncated.
    bool compactedWhileRunning(uint64_t pagesBefore)
    {
        return eventuallyWhileProgressing(
            [&] {
                pollPause();
                const Pages now = pagesOf(databasePath());
                return now.free == 0 && now.count < pagesBefore && now.autoVacuum == 2
                       && fileBytes(databasePath() + "-wal") < (1u << 20);
            },
            [&] { return indexProgress(); }, 120s);
    }
    void cleanStop(ChildProcess& orld)
    {
        kill(orld.pid, SIGTERM);
        const int status = orld.wait(orldStopLimit);
        ASSERT_NE(-1, status) << "no exit within the stop limit";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::vector<std::string> arguments() const { return {"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"}; }
    void startSession(bool incremental);
    void littleRoomSession(uint64_t freeMb, bool compacts);
    uint64_t indexRows() const
    {
        const auto rows = Database(databasePath()).rows("SELECT COUNT(*) FROM timeline_events;");
        return rows.empty() ? 0 : std::stoull(rows[0][0]);
    }
    static size_t occurrences(const std::string& text, const std::string& line)
    {
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }

    TemporaryDirectory dir{"ostrel-compaction"};
    CryptoTestSupport::Identity identity;
    std::mt19937 random{std::random_device{}()};
    SentTalks talks;
    std::string multicast;
    uint16_t mediaPort = 0;
    const std::string groupId = "compaction-group";
};

// The compaction is due as orld starts. The start does not wait for it and the main queue asks
// nothing of it: the group's joined state is reported while the index still has pages to give
// back (its steps leave the queues free in between), a transmission is recorded, and the space
// comes back, the log truncated, while orld runs. An earlier orld's index is rewritten once (its
// one whole step) with the same outcome.
void OrldCompactionTest::startSession(bool incremental)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configure();
        ASSERT_NO_FATAL_FAILURE(makeLargeIndex(databasePath(), incremental));
        const Pages before = pagesOf(databasePath());
        ASSERT_GT(before.free * 3, before.count * 9 / 10) << "a third free";

        ChildProcess orld(arguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        Pages whenJoined;
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                if (!reportsConnected())
                    return false;
                whenJoined = pagesOf(databasePath());
                return true;
            },
            60s))
            << "the group was never reported joined";
        if (incremental)
            EXPECT_GT(whenJoined.free, 0u) << "the compaction held the start or the main queue";
        transmit(1);
        EXPECT_TRUE(recordingsIndexed());
        EXPECT_TRUE(compactedWhileRunning(before.count)) << pagesOf(databasePath()).free << " pages free";
        EXPECT_EQ(keptRows,
                  std::stoi(Database(databasePath())
                                .rows("SELECT COUNT(*) FROM timeline_events WHERE group_id = '{earlier-group}'")
                                .at(0)
                                .at(0)));
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        expectTalksKept();
        EXPECT_EQ(std::string::npos, orld.text().find("database cleanup failed"));
    });
}

TEST_F(OrldCompactionTest, StartOverALargeIndexWithAThirdFreeJoinsRecordsAndCompactsMeanwhile)
{
    startSession(true);
}

TEST_F(OrldCompactionTest, StartOverALargeEarlierIndexWithAThirdFreeJoinsRecordsAndRewritesItOnce)
{
    startSession(false);
}

// The index and the recordings share a small file system. With room for a step and its margin,
// the compaction gives the space back as orld runs without ever leaving less than the margin free,
// and every recording made meanwhile is stored and indexed. Without that room it is skipped with
// one line, nothing written.
void OrldCompactionTest::littleRoomSession(uint64_t freeMb, bool compacts)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configure();
        const std::string made = dir.path("made.sqlite");
        ASSERT_NO_FATAL_FAILURE(makeLargeIndex(made, true));
        const uint64_t indexBytes = fileBytes(made);
        const uint64_t mb = 1 << 20;
        ASSERT_EQ(0, mount("tmpfs", dir.path("data").c_str(), "tmpfs", 0,
                           ("size=" + std::to_string(indexBytes / mb + 1 + freeMb) + "m").c_str()))
            << std::strerror(errno);
        std::filesystem::copy_file(made, databasePath());
        std::filesystem::remove(made);
        const Pages before = pagesOf(databasePath());

        std::atomic<bool> watching{true};
        std::atomic<uint64_t> leastFree{UINT64_MAX};
        std::thread watcher([&] {
            while (watching) {
                leastFree = std::min<uint64_t>(leastFree, freeBytes(dir.path("data")));
                std::this_thread::sleep_for(2ms);
            }
        });
        {
            ChildProcess orld(arguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            EXPECT_TRUE(eventually(
                [&] {
                    pollPause();
                    return reportsConnected();
                },
                60s));
            transmit(3);
            if (compacts) {
                EXPECT_TRUE(compactedWhileRunning(before.count)) << pagesOf(databasePath()).free << " pages free";
            } else {
                EXPECT_TRUE(eventually(
                    [&] {
                        pollPause();
                        return orld.text().find("database cleanup skipped") != std::string::npos;
                    },
                    60s));
            }
            transmit(2);
            EXPECT_TRUE(recordingsIndexed());
            ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
            expectTalksKept();
            const std::string log = orld.text();
            EXPECT_EQ(std::string::npos, log.find("database cleanup failed"));
            size_t skipped = 0;
            for (size_t at = log.find("database cleanup skipped"); at != std::string::npos;
                 at = log.find("database cleanup skipped", at + 1))
                ++skipped;
            EXPECT_EQ(compacts ? 0u : 1u, skipped);
        }
        watching = false;
        watcher.join();
        EXPECT_GE(leastFree.load(), EngineDatabase::compactionRoomMarginBytes)
            << leastFree.load() / mb << " MB free at the least";
        if (!compacts)
            EXPECT_EQ(before.count, pagesOf(databasePath()).count);
    });
}

TEST_F(OrldCompactionTest, LittleRoomBesideTheIndexNeverFillsItAndEveryRecordingIsSaved)
{
    littleRoomSession(40, true);
}

TEST_F(OrldCompactionTest, TooLittleRoomForAStepSkipsTheCompactionWithOneLineAndEveryRecordingIsSaved)
{
    littleRoomSession(9, false);
}

// The rebuild after a kill, with the index and the recordings on one small file system whose free
// space is far below what the rebuilt index takes: every batch leaves the margin free, the rebuild
// says once that it waits for room, and every recording made meanwhile is saved and indexed. A kill
// while it waits keeps the rows its batches wrote, and the next start goes on after them; once
// room comes, the rebuild ends without a restart and the clean stop is marked.
// Scaled down from an index of 200,000 rows with 40-60 MB free: 8,000 events of some 3 KB (an
// index of about 30 MB) with 20 MB free, so that the rebuild needs more than the room either way.
TEST_F(OrldCompactionTest, RebuildOnALittleRoomLeavesTheMarginKeepsItsProgressOverAKillAndEndsOnceRoomComes)
{
    constexpr int storedEvents = 8000;
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configure({{"maxEvents", 100000}, {"maxDiskMb", 4096}});
        const uint64_t mb = 1 << 20;
        ASSERT_EQ(0, mount("tmpfs", dir.path("data").c_str(), "tmpfs", 0, "size=100m")) << std::strerror(errno);
        ASSERT_NO_FATAL_FAILURE(makeIndexLeftByAKill(databasePath()));
        ASSERT_NO_FATAL_FAILURE(storeEarlierEvents(dir.path("data/timelines/earlier-group"), storedEvents));
        const std::string filler = dir.path("data/filler");
        ASSERT_NO_FATAL_FAILURE(fillUntil(filler, 20 * mb));
        FreeSpaceWatch watch(dir.path("data"));
        const std::string waits = "the rebuild of the index waits for room";
        uint64_t rowsAtTheKill = 0;
        {
            ChildProcess orld(arguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(eventually(
                [&] {
                    pollPause();
                    return orld.text().find(waits) != std::string::npos && reportsConnected();
                },
                60s));
            transmit(3);
            EXPECT_TRUE(recordingsIndexed());
            rowsAtTheKill = indexRows();
            EXPECT_GT(rowsAtTheKill, 3u) << "no batch was written";
            EXPECT_EQ(1u, occurrences(orld.text(), waits));
            kill(orld.pid, SIGKILL);
            orld.wait(20s);
        }
        EXPECT_EQ(rowsAtTheKill, indexRows()) << "the kill took rows the batches had written";
        std::filesystem::remove(reportPath());
        {
            ChildProcess orld(arguments(), dir.path("orld-again.log"));
            TailOnFailure tail(orld);
            EXPECT_TRUE(eventually(
                [&] {
                    pollPause();
                    return orld.text().find(waits) != std::string::npos && reportsConnected();
                },
                60s));
            EXPECT_NE(std::string::npos, orld.text().find("the rebuild of the index goes on after"));
            transmit(2);
            EXPECT_TRUE(recordingsIndexed());
            std::filesystem::remove(filler);
            EXPECT_TRUE(eventuallyWhileProgressing(
                [&] {
                    pollPause();
                    return orld.text().find("the index is rebuilt now") != std::string::npos;
                },
                [&] { return indexProgress(); }, 60s));
            EXPECT_EQ(uint64_t(storedEvents) + storedIds(recordingsFolder()).size(), indexRows());
            EXPECT_EQ(1u, occurrences(orld.text(), waits));
            ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
            expectTalksKept();
        }
        EXPECT_EQ("1", shutdownOk(databasePath()));
        const uint64_t least = watch.stop();
        EXPECT_GE(least, EngineDatabase::compactionRoomMarginBytes) << least / mb << " MB free at the least";
    });
}

// The whole rewrite of an earlier index writes a copy of its live pages into SQLite's temporary
// folder as well as its log. With that folder on the index's own small file system, room for the
// log alone is not enough: the rewrite is skipped with one line, nothing written, the margin kept,
// and every recording saved. As met with 36.7 MB live beside 55 MB free: some 40 MB live beside
// 4 MB more than the log alone needs.
TEST_F(OrldCompactionTest, TheEarlierIndexsRewriteCountsTheTemporaryCopyOnTheSameFileSystem)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configure();
        const std::string made = dir.path("made.sqlite");
        ASSERT_NO_FATAL_FAILURE(makeLargeIndex(made, false, 54000, 27000));
        const uint64_t indexBytes = fileBytes(made);
        const uint64_t mb = 1 << 20;
        ASSERT_EQ(0, mount("tmpfs", dir.path("data").c_str(), "tmpfs", 0,
                           ("size=" + std::to_string(indexBytes / mb + 120) + "m").c_str()))
            << std::strerror(errno);
        std::filesystem::copy_file(made, databasePath());
        std::filesystem::remove(made);
        const Pages before = pagesOf(databasePath());
        const uint64_t live = (before.count - before.free) * 4096;
        const uint64_t logNeeds = live + live / 8 + EngineDatabase::compactionRoomMarginBytes;
        std::filesystem::create_directories(dir.path("data/tmp"));
        ASSERT_NO_FATAL_FAILURE(fillUntil(dir.path("data/filler"), logNeeds + 4 * mb));
        ::unsetenv("SQLITE_TMPDIR");
        ::setenv("TMPDIR", dir.path("data/tmp").c_str(), 1);
        FreeSpaceWatch watch(dir.path("data"));
        {
            ChildProcess orld(arguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            EXPECT_TRUE(eventually(
                [&] {
                    pollPause();
                    const std::string log = orld.text();
                    return reportsConnected()
                           && (log.find("database cleanup skipped") != std::string::npos
                               || log.find("database cleanup failed") != std::string::npos);
                },
                60s));
            transmit(3);
            EXPECT_TRUE(recordingsIndexed());
            ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
            expectTalksKept();
            const std::string log = orld.text();
            EXPECT_EQ(std::string::npos, log.find("database cleanup failed"));
            EXPECT_EQ(1u, occurrences(log, "database cleanup skipped"));
            EXPECT_NE(std::string::npos, log.find("temporary folder " + dir.path("data/tmp")));
        }
        const uint64_t least = watch.stop();
        EXPECT_GE(least, EngineDatabase::compactionRoomMarginBytes) << least / mb << " MB free at the least";
        EXPECT_EQ(before.count, pagesOf(databasePath()).count);
    });
}

// Another connection holds a read while a compaction goes on: the log cannot be truncated then, so
// the compaction waits for it (said once) instead of growing the log or reporting done; once the
// reader lets go, the compaction ends, the log truncated, without a restart.
// The test's own looks at the index read its file's header only: they hold no read of their own.
TEST_F(OrldCompactionTest, AReaderHoldingTheLogHoldsTheCompactionUntilItLetsGoAndTheLogIsThenTruncated)
{
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        configure();
        ASSERT_NO_FATAL_FAILURE(makeLargeIndex(databasePath(), true, 90000, 90000));
        const Pages before = pagesOf(databasePath());
        const std::string log = databasePath() + "-wal";
        ChildProcess orld(arguments(), dir.path("orld.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(eventually(
            [&] {
                pollPause();
                return reportsConnected() && pagesInHeader(databasePath()).free < before.free;
            },
            60s))
            << "no compaction step";
        sqlite3* reader = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(databasePath().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
        exec(reader, "BEGIN; SELECT COUNT(*) FROM engine_kv_pairs;");
        const std::string waits = "database cleanup waits";
        const std::string completed = "database cleanup operation completed";
        EXPECT_TRUE(eventually([&] {
            pollPause();
            const std::string text = orld.text();
            return text.find(waits) != std::string::npos || text.find(completed) != std::string::npos;
        }));
        EXPECT_EQ(std::string::npos, orld.text().find(completed)) << "completed while the log could not be truncated";
        // One step at most went into the log while the reader held it.
        const uint64_t stepBytes = (3 * EngineDatabase::compactionStepPages + 8) * 4096;
        EXPECT_LE(fileBytes(log), 2 * stepBytes + (1u << 20));
        exec(reader, "COMMIT;");
        sqlite3_close(reader);
        EXPECT_TRUE(eventually([&] {
            pollPause();
            const Pages now = pagesInHeader(databasePath());
            return orld.text().find(completed) != std::string::npos && now.free == 0 && fileBytes(log) == 0;
        })) << fileBytes(log)
            << " bytes in the log";
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        const std::string text = orld.text();
        EXPECT_EQ(1u, occurrences(text, waits));
        EXPECT_EQ(std::string::npos, text.find("database cleanup skipped"));
        EXPECT_EQ(std::string::npos, text.find("database cleanup failed"));
    });
}

} // namespace

} // namespace OrldCompactionEndToEndTests
