// A process saving signed events is killed at random moments; after each restart the rebuild must
// find every stored file whole and verifiable, no temporary file left, and one row per file.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

// POSIX leaves it to the program to declare this array; the parent copies it so that the child
// keeps the whole environment plus one setting.
extern char** environ;

namespace TimelineKillTests {

namespace {

// Parent and child share no memory, since the child is a fresh run of this binary, so the storage
// root travels in this environment variable.
constexpr const char* rootVariable = "OSTREL_TIMELINE_KILL_ROOT";

// Built from the same root by the child and by each restart, so both work on one store and sign
// with one identity.
ConfigurationObjects::EnginePolicyTimelines killPolicy(const std::string& root)
{
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = root + "/store";
    policy.security.certificate = RecordingTest::testIdentity().certificatePem;
    policy.security.key = RecordingTest::testIdentity().privateKeyPem;
    return policy;
}

// Finished event files only: the temporary names of writes in progress begin with '.', and two of
// them (a JSON event and a signed recording) may stand there together before either is complete.
size_t countFiles(const std::string& directory)
{
    // The group's folder does not exist until the child's first save. With the error code the
    // iterator then reports a failure instead of throwing, and the count is 0.
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(directory, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->path().filename().string()[0] != '.')
            ++n;
    return n;
}

} // namespace

// Runs only as the child of TimelineKill.SignedSavesSurviveKills: saves until killed. ctest does
// not list *Child suites.
TEST(TimelineKillChild, SaveUntilKilled)
{
    const char* root = std::getenv(rootVariable);
    ASSERT_NE(nullptr, root) << "runs only as the child of the kill test";
    // If the parent dies first, the kernel kills this child too, so no writer is left running on
    // its own.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    getLogger()->setLevel(ILogger::levelWarning);
    TimelineStoreTest::EventsDatabase db(std::string(root) + "/events.db");
    TaskExecutor worker;
    worker.setName("slowIo");
    worker.start(0);
    TimelineManager manager;
    manager.setWorkerQueue(&worker);
    // No rebuild is asked for here: the parent's restart has already rebuilt the index of the
    // earlier rounds.
    ASSERT_TRUE(manager.configure(killPolicy(root), db.db, false));
    ASSERT_TRUE(manager.start());
    Timeline* timeline = manager.getOrCreateTimeline("kill-group", "K");
    // 1600 samples at 8000 Hz are 0.2 s of audio. The largest value, 1599 * 7 = 11193, fits in
    // int16_t.
    std::vector<int16_t> samples(1600);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(i * 7);
    // Bounds a child that is never killed. It is longer than the parent's wait of 30 s plus at
    // most 299 ms, so the kill normally comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        // Even turns save a .wav and odd turns a .json, so a kill can hit either kind of write.
        const bool audio = n % 2 == 0;
        RefPtr<TimelineEvent> event(
            timeline->beginEvent(1, audio ? TimelineEvent::contentAudio : TimelineEvent::contentJson, 1, 0));
        if (audio) {
            event->audioBuffer()->setSamplingRate(8000);
            event->audioBuffer()->setChannels(1);
            event->writeAudio(samples.data(), samples.size());
        }
        // The end queues the write and the loop goes straight on, so a kill may find several saves
        // unfinished.
        event->end();
    }
    timeline->release();
}

// Each round spawns this same binary as the child, kills it, then restarts a manager in this
// process over what is left. The rounds share one directory, so every rebuild also covers the
// files of all earlier rounds.
TEST(TimelineKill, SignedSavesSurviveKills)
{
    TemporaryDirectory dir("ostrel-kill");
    char self[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string rootSetting = std::string(rootVariable) + "=" + dir.path();
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.push_back(*e);
    // The array holds only a pointer into rootSetting, which must therefore outlive every spawn
    // below.
    environment.push_back(const_cast<char*>(rootSetting.c_str()));
    environment.push_back(nullptr);
    // Limits the child to its own test; without the filter it would run this one as well and spawn
    // again.
    std::string filter = "--gtest_filter=TimelineKillChild.SaveUntilKilled";
    char* argv[] = {self, filter.data(), nullptr};
    std::mt19937 random(std::random_device{}());

    // OSTREL_TIMELINE_KILL_ROUNDS runs a longer soak (e.g. 20) by hand.
    const char* roundsSetting = std::getenv("OSTREL_TIMELINE_KILL_ROUNDS");
    // Unset gives 4 rounds and "20" gives 20; text that is no number reads as 0 and is raised to
    // 1.
    const int rounds = roundsSetting != nullptr ? std::max(1, std::atoi(roundsSetting)) : 4;
    size_t filesBefore = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = 0;
        ASSERT_EQ(0, posix_spawn(&child, self, nullptr, nullptr, argv, environment.data()));
        // Killed at a random moment once it has saved something new this round.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for two files more than the last round verified, e.g. 12 after 10. The time limit
        // ends the wait for a child that saves nothing, which the count at the round's end then
        // reports.
        while (countFiles(dir.path("store/kill-group")) <= filesBefore + 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped, its open files and database locks are gone, so the restart can
        // open the same database.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // A child that failed an assertion or reached its deadline exits normally and is caught
        // here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

        // The restart: the engine finds the unclean stop and rebuilds.
        TimelineStoreTest::EventsDatabase db(dir.path("events.db"));
        TaskExecutor worker;
        worker.setName("slowIo");
        worker.start(0);
        TimelineManager manager;
        manager.setWorkerQueue(&worker);
        ASSERT_TRUE(manager.configure(killPolicy(dir.path()), db.db, true));
        // The rebuild runs inside the start, so the index can be checked as soon as this returns.
        ASSERT_TRUE(manager.start());
        EXPECT_FALSE(manager.isIndexIncomplete());
        // SQLite answers with the single row "ok" for a sound database, otherwise with rows
        // describing the problems.
        auto integrity = db.rows("PRAGMA integrity_check;");
        ASSERT_EQ(1u, integrity.size());
        EXPECT_EQ("ok", integrity[0].begin()->second);

        const std::string group = dir.path("store/kill-group");
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(group)) {
            const std::string path = entry.path().string();
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(RiffUtils::isTemporaryName(name)) << name;
            // The file's name without its extension is its event id, the key of its row.
            auto rows = db.rows("SELECT metadata FROM timeline_events WHERE event_id = '" + entry.path().stem().string()
                                + "';");
            ASSERT_EQ(1u, rows.size()) << name;
            ++files;
            if (entry.path().extension() == ".wav") {
                std::string metadata;
                RecordingTest::EvpVerifier verifier;
                EXPECT_TRUE(RiffUtils::readRiff(path, {.metadata = &metadata, .verifier = &verifier})) << name;
                EXPECT_EQ(metadata, rows[0]["metadata"]) << name;
            } else {
                const std::string text = Utils::readFile(path);
                EXPECT_EQ(text, rows[0]["metadata"]) << name;
                // Parsing without exceptions turns a torn file into a value that is no object, so
                // the next check fails with the file's name.
                const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
                ASSERT_TRUE(file.is_object()) << name;
                // The signature covers only the compact text of this inner object, not the whole
                // file, so that text is produced again for the check.
                const std::string eventText = file.at("ostrelEvent").dump();
                const std::string sig = file.at("signature").at("sig").get<std::string>();
                // Two hex digits make one byte.
                std::vector<uint8_t> signature(sig.size() / 2);
                Utils::hexDecode(sig.c_str(), signature.data(), signature.size());
                EXPECT_TRUE(RecordingTest::opensslVerifies(file.at("signature").at("cert").get<std::string>(),
                                                           std::vector<uint8_t>(eventText.begin(), eventText.end()),
                                                           signature))
                    << name;
            }
        }
        // Each file was matched to one row above, so equal totals mean that no row names a file
        // that is gone.
        EXPECT_EQ(files, db.count());
        EXPECT_GT(files, filesBefore) << "the child saved nothing this round";
        filesBefore = files;
        // The manager goes first because its work runs on the worker.
        manager.stop();
        worker.stop();
    }
}

} // namespace TimelineKillTests
