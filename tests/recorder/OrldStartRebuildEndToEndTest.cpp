// orld's start after an unclean stop, which rebuilds the index from the stored files before it
// joins a group: a stop asked for meanwhile is answered within the guard's 10 s, the rebuild
// keeping its progress for the next start, and the rebuilt index names the files as they lie,
// recordings moved to another group's folder or renamed included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tools/talker/Talker.hpp"

namespace OrldStartRebuildEndToEndTests {

namespace {

using namespace OrldHarness;

class OrldStartRebuild : public ::testing::Test {
protected:
    std::string databasePath() const { return dir.path("data/ostrel-engine.sqlite"); }
    std::string storageRoot() const { return dir.path("data/timelines"); }

    // groups: those orld records; timelines: settings added to the policy's.
    void configure(const Json& groups = Json::array())
    {
        identity = CryptoTestSupport::makeIdentity();
        Json policy = recorderEnginePolicy(dir, identity);
        policy["timelines"].update({{"maxEvents", 100000}, {"maxDiskMb", 4096}});
        writeRecorderFiles(dir, policy, groups);
    }
    std::vector<std::string> arguments() const { return {"-cfg:" + dir.path("orld_conf.json"), "-loglevel:4"}; }

    uint64_t indexRows() const
    {
        const auto rows = Database(databasePath()).rows("SELECT COUNT(*) FROM timeline_events;");
        return rows.empty() ? 0 : std::stoull(rows[0][0]);
    }
    std::string rebuildProgress() const
    {
        const auto rows =
            Database(databasePath())
                .rows("SELECT key_value FROM engine_kv_pairs WHERE key_name = 'timeline_rebuild_through'");
        return rows.empty() ? std::string() : rows[0][0];
    }
    // Every stored event file under the storage root, by its path.
    std::set<std::string> storedFiles() const
    {
        std::set<std::string> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(storageRoot()))
            if (entry.is_regular_file() && (entry.path().extension() == ".wav" || entry.path().extension() == ".json"))
                paths.insert(entry.path().string());
        return paths;
    }
    bool runs(ChildProcess& orld)
    {
        return eventually(
            [&] {
                pollPause();
                return orld.text().find("reached non-interactive running state") != std::string::npos;
            },
            120s);
    }
    void cleanStop(ChildProcess& orld)
    {
        kill(orld.pid, SIGTERM);
        const int status = orld.wait(orldStopLimit);
        ASSERT_NE(-1, status) << "no exit within the stop limit";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    TemporaryDirectory dir{"ostrel-start-rebuild"};
    CryptoTestSupport::Identity identity;
};

// SIGTERM while the start rebuilds the index of thousands of recordings, held there so that it
// cannot finish whatever the machine's speed: orld exits 0 within the guard's 10 s with the
// rebuild never let go, having kept the rows of the batches it wrote and its progress. The stop
// does not mark the index clean (it is not complete), so the next start rebuilds, going on after
// the last recording written, and ends with a row for every recording and a clean stop.
TEST_F(OrldStartRebuild, ASigtermDuringTheStartsRebuildIsAnsweredWithinTheGuardsTimeAndTheNextStartGoesOn)
{
    constexpr int storedEvents = 3000;
    constexpr int batchesBeforeTheStop = 5;
    IsolatedNetwork::run([&] {
        configure();
        ASSERT_NO_FATAL_FAILURE(makeIndexLeftByAKill(databasePath()));
        ASSERT_NO_FATAL_FAILURE(storeEarlierEvents(storageRoot() + "/earlier-group", storedEvents));
        const std::set<std::string> stored = storedFiles();
        const std::vector<std::string> paths(stored.begin(), stored.end());
        const std::string hold = dir.path("rebuild-hold");
        std::ofstream(hold) << batchesBeforeTheStop << "\n";
        const size_t written = size_t(batchesBeforeTheStop) * 128;
        const std::string through = paths.at(written - 1);
        {
            const ScopedVariable variable("ORLD_TEST_REBUILD_HOLD", hold);
            ChildProcess orld(arguments(), dir.path("orld.log"), ORLD_REJOINING_HOST);
            TailOnFailure tail(orld);
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(hold + ".holding"); }, 120s));
            kill(orld.pid, SIGTERM);
            const auto signalled = std::chrono::steady_clock::now();
            const int status = orld.wait(orldStopLimit);
            const auto took = std::chrono::steady_clock::now() - signalled;
            ASSERT_NE(-1, status) << "no exit within " << orldStopLimit.count() << " ms of SIGTERM";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_LT(took, std::chrono::milliseconds(OrlStopGuard::hungStopMs));
            EXPECT_TRUE(std::filesystem::exists(hold)) << "the rebuild was let go";
            const std::string log = orld.text();
            EXPECT_NE(std::string::npos, log.find("stop asked for during the start - the start is cut short"));
            EXPECT_NE(std::string::npos,
                      log.find("database: the rebuild of the index stops for the stop asked for during the start - "
                               + std::to_string(storedEvents - written) + " of " + std::to_string(storedEvents)
                               + " stored events left; the next start goes on after '" + through + "'"));
            EXPECT_EQ(std::string::npos, log.find("killing process due to hung shutdown"));
        }
        EXPECT_EQ(written, indexRows());
        EXPECT_EQ(through, rebuildProgress());
        EXPECT_EQ("0", shutdownOk(databasePath())) << "an incomplete index marked clean";

        std::filesystem::remove(hold);
        ChildProcess orld(arguments(), dir.path("orld-again.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(runs(orld));
        const std::string log = orld.text();
        EXPECT_NE(std::string::npos,
                  log.find("database: the rebuild of the index that an earlier run began is not done - it goes on"));
        EXPECT_NE(std::string::npos, log.find("database: the rebuild of the index goes on after '" + through + "' - "
                                              + std::to_string(storedEvents - written) + " of "
                                              + std::to_string(storedEvents) + " stored events left"));
        EXPECT_EQ(uint64_t(storedEvents), indexRows());
        EXPECT_EQ("", rebuildProgress());
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        EXPECT_EQ("1", shutdownOk(databasePath()));
    });
}

// Recordings orld made, and thousands of stored events, some moved into another group's folder
// and some renamed while orld was down; the next start after an unclean stop rebuilds the index:
// every row names a file that is there, as its group the folder it lies in, and every file has
// its row.
TEST_F(OrldStartRebuild, RecordingsMovedToAnotherGroupsFolderOrRenamedGetRowsThatNameThem)
{
    constexpr int storedEvents = 2000;
    IsolatedNetwork::run([&] {
        routeMulticastThroughLoopback();
        std::mt19937 random{std::random_device{}()};
        const std::string multicast = "239." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250)
                                      + "." + std::to_string(random() % 250 + 1);
        const uint16_t port = static_cast<uint16_t>(20000 + random() % 20000);
        configure({{{"id", "ops-north"},
                    {"type", 1},
                    {"name", "Operations north"},
                    {"rx", {{"address", multicast}, {"port", port}}},
                    {"tx", {{"address", multicast}, {"port", port}}},
                    {"txAudio", {{"encoder", 1}}}}});
        {
            ChildProcess orld(arguments(), dir.path("orld.log"));
            TailOnFailure tail(orld);
            ASSERT_TRUE(eventually([&] {
                pollPause();
                const Json state = field(readJson(dir.path("status.json")), "/groups/detail/0/state");
                return state.is_number_integer() && state.get<int>() == 1;
            }));
            Talker::Sender sender("127.0.0.1");
            ASSERT_TRUE(sender.ok());
            for (int i = 0; i < 4; ++i)
                ASSERT_TRUE(sender.transmit(Talker::Sender::destination(multicast.c_str(), port),
                                            Talker::randomTransmission(random)));
            std::vector<std::vector<std::string>> rows;
            ASSERT_NO_FATAL_FAILURE(finishedRowsThenStop(orld, databasePath(),
                                                         "SELECT event_id, in_progress FROM timeline_events", rows, 4));
        }
        ASSERT_NO_FATAL_FAILURE(storeEarlierEvents(storageRoot() + "/earlier-group", storedEvents));
        // Moved to another group's folder (a new one, and the recorded group's), and renamed.
        const std::set<std::string> recorded = storedIds(storageRoot() + "/ops-north");
        const std::vector<std::string> recordings(recorded.begin(), recorded.end());
        ASSERT_EQ(4u, recordings.size());
        std::filesystem::create_directories(storageRoot() + "/ops-south");
        const auto move = [&](const std::string& from, const std::string& to) {
            std::filesystem::rename(storageRoot() + "/" + from, storageRoot() + "/" + to);
        };
        move("ops-north/" + recordings[0] + ".wav", "ops-south/" + recordings[0] + ".wav");
        move("ops-north/" + recordings[1] + ".wav", "ops-north/renamed-recording.wav");
        move("ops-north/" + recordings[2] + ".wav", "ops-south/moved-and-renamed.wav");
        char id[48];
        for (int i = 0; i < 5; ++i) {
            std::snprintf(id, sizeof id, "{%08d-0000-4000-8000-000000000000}", i * 7);
            move(std::string("earlier-group/") + id + ".json", std::string("ops-south/") + id + ".json");
        }
        for (int i = 0; i < 20; ++i) {
            std::snprintf(id, sizeof id, "{%08d-0000-4000-8000-000000000000}", 1000 + i * 11);
            move(std::string("earlier-group/") + id + ".json", "earlier-group/renamed-" + std::to_string(i) + ".json");
        }
        // As a kill leaves it: the next start rebuilds.
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_open(databasePath().c_str(), &db));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                              "UPDATE engine_kv_pairs SET key_value = '0' WHERE key_name = "
                                              "'shutdown_ok';",
                                              nullptr, nullptr, nullptr));
            sqlite3_close(db);
        }

        ChildProcess orld(arguments(), dir.path("orld-again.log"));
        TailOnFailure tail(orld);
        ASSERT_TRUE(runs(orld));
        const std::set<std::string> files = storedFiles();
        EXPECT_EQ(size_t(storedEvents + 4), files.size());
        std::map<std::string, std::string> groupOfFile; // path -> the group its row names
        for (const auto& row :
             Database(databasePath()).rows("SELECT file_uri, group_id, event_id FROM timeline_events")) {
            ASSERT_EQ(0u, row[0].rfind("file://", 0)) << row[0];
            const std::string path = row[0].substr(7);
            EXPECT_TRUE(files.count(path) != 0) << "a row names a file that is not there: " << path;
            EXPECT_EQ(std::filesystem::path(path).parent_path().filename().string(), row[1]) << path;
            EXPECT_EQ(std::filesystem::path(path).stem().string(), row[2]) << path;
            EXPECT_TRUE(groupOfFile.emplace(path, row[1]).second) << "two rows name " << path;
        }
        for (const std::string& file : files)
            EXPECT_TRUE(groupOfFile.count(file) != 0) << "a file without its row: " << file;
        EXPECT_EQ(files.size(), indexRows());
        ASSERT_NO_FATAL_FAILURE(cleanStop(orld));
        EXPECT_EQ("1", shutdownOk(databasePath()));
    });
}

} // namespace

} // namespace OrldStartRebuildEndToEndTests
