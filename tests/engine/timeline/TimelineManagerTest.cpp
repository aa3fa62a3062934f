#include "engine/timeline/TimelineManager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/StagedFile.hpp"
#include "shared/Utils.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace TimelineManagerTests {

namespace {

using TimelineStoreTest::EventsDatabase;
using TimelineStoreTest::RebuildHold;
using TimelineStoreTest::RecordingNotifier;

bool exists(const std::string& path)
{
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0;
}

// A file holding the text (by default, size bytes) whose modification time lies ageSecs in the past.
int64_t nowSecs()
{
    return Utils::getEpochMs() / 1000;
}

// Files whose order by age matters are stored against one reading of the clock: read per file, a
// second boundary between two of them gives the younger the elder's time.
void storedFile(const std::string& path, int ageSecs, size_t size = 10, const std::string& text = "",
                int64_t now = nowSecs())
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << (text.empty() ? std::string(size, 'x') : text);
    struct timeval times[2] = {{time_t(now - ageSecs), 0}, {time_t(now - ageSecs), 0}};
    ::utimes(path.c_str(), times);
}

std::string eventJson(const std::string& id, const std::string& group, uint64_t started = 1000, uint32_t txId = 0)
{
    return "{\"ostrelEvent\":{\"groupId\":\"" + group + "\",\"id\":\"" + id
           + "\",\"started\":" + std::to_string(started) + ",\"ended\":" + std::to_string(started + 500)
           + (txId != 0 ? ",\"txId\":" + std::to_string(txId) : std::string()) + ",\"type\":1}}";
}

// Collects the text of every statement the connection runs.
int traceStatement(unsigned, void* context, void* statement, void*)
{
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr)
        static_cast<std::vector<std::string>*>(context)->push_back(sql);
    sqlite3_free(sql);
    return 0;
}

class TimelineManagerFixture : public testing::Test {
protected:
    TimelineManagerFixture() : db(dir.path("events.db"))
    {
        worker.setName("slowIo");
        worker.start(0);
        policy.storageRoot = dir.path("root");
        manager.setWorkerQueue(&worker);
        manager.setNodeId("node-self");
        manager.setNotifier(&notifier);
    }
    ~TimelineManagerFixture() override
    {
        notifier.openGate();
        manager.stop();
        worker.stop();
    }

    void configureAndStart(bool rebuild = false, sqlite3* database = reinterpret_cast<sqlite3*>(-1))
    {
        ASSERT_TRUE(manager.configure(policy, database == reinterpret_cast<sqlite3*>(-1) ? db.db : database, rebuild));
        ASSERT_TRUE(manager.start());
    }

    std::string path(const std::string& relative) const { return dir.path("root/" + relative); }

    // A stored event with its row.
    void stored(const std::string& group, const std::string& id, int ageSecs, size_t size = 10)
    {
        storedFile(path(group + "/" + id + ".json"), ageSecs, size);
        db.insert(id, group, 1000, 2000, false, eventJson(id, group));
    }

    std::vector<std::string> storedIds(const std::string& group)
    {
        std::vector<std::string> ids;
        std::error_code ec;
        for (auto& entry : std::filesystem::directory_iterator(path(group), ec))
            ids.push_back(entry.path().stem().string());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::vector<std::string> rowIds()
    {
        std::vector<std::string> ids;
        for (auto& row : db.rows("SELECT event_id FROM timeline_events ORDER BY event_id;"))
            ids.push_back(row["event_id"]);
        return ids;
    }

    TemporaryDirectory dir;
    EventsDatabase db;
    TaskExecutor worker;
    RecordingNotifier notifier;
    ConfigurationObjects::EnginePolicyTimelines policy;
    TimelineManager manager;
};

TEST_F(TimelineManagerFixture, QueriesRunOnTheWorkerAtMostEightWaitingAndAStopAnswersThoseLeft)
{
    ScopedCapturingLogger log;
    configureAndStart();
    stored("g1", "e1", 10);
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g1", "G"));
    ASSERT_TRUE(timeline);
    std::promise<std::string> first;
    ASSERT_TRUE(manager.runQuery(*timeline, "{}", [&](const std::string& report) { first.set_value(report); }));
    nlohmann::json result = nlohmann::json::parse(first.get_future().get());
    EXPECT_TRUE(result.at("success").get<bool>()) << result.dump();
    EXPECT_EQ(1u, result.at("count").get<size_t>());

    // The worker is busy: queries wait, up to the bound.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    worker.submit("busy", [released] { released.wait(); });
    std::mutex lock;
    std::vector<std::string> reports;
    const auto collect = [&](const std::string& report) {
        std::lock_guard<std::mutex> hold(lock);
        reports.push_back(report);
    };
    for (int i = 0; i < TimelineManager::maxWaitingQueries; ++i)
        EXPECT_TRUE(manager.runQuery(*timeline, "{}", collect));
    EXPECT_FALSE(manager.runQuery(*timeline, "{}", collect));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "timeline query of group g1 refused - 8 queries are waiting"));

    // The stop answers the waiting queries without running them, and takes no more.
    std::thread stopping([&] { manager.stop(); });
    ASSERT_TRUE(eventually([&] { return !manager.isRunning(); }));
    release.set_value();
    stopping.join();
    ASSERT_EQ(size_t(TimelineManager::maxWaitingQueries), reports.size());
    for (const std::string& report : reports)
        EXPECT_EQ(R"("query ended - the engine is stopping [dberror=9]")",
                  nlohmann::json::parse(report).at("errorMessage").dump());
    EXPECT_FALSE(manager.runQuery(*timeline, "{}", collect));
}

TEST_F(TimelineManagerFixture, QuotaGrantsWhatIsLeftAndNeverGoesNegative)
{
    ScopedCapturingLogger log;
    policy.maxMemMb = 1;
    configureAndStart();
    EXPECT_EQ(999900u, manager.allocateQuotaBytes(999900));
    EXPECT_EQ(100u, manager.allocateQuotaBytes(200));
    EXPECT_EQ(1, log.logger.count(
                     ILogger::levelWarning, "TimelineManager",
                     "allocateQuotaBytes had a request for 200 bytes but we're low on available space - 100 returned"));
    EXPECT_EQ(0u, manager.allocateQuotaBytes(200));
    EXPECT_EQ(1, log.logger.count(
                     ILogger::levelError, "TimelineManager",
                     "allocateQuotaBytes had a request for 200 bytes but we're out of available space - 0 returned"));
    manager.releaseQuotaBytes(2000000);
    EXPECT_EQ(0u, manager.memoryInUseBytes());
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                  "releaseQuotaBytes of 2000000 results in negative use count"));
    EXPECT_EQ(0u, manager.allocateQuotaBytes(0));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager", "request for 0 bytes!!"));
}

// Each group's recordings draw on the quota through the group's account: a group holds at most an
// equal part among the groups holding memory, counting one more for a group yet to start, so a
// group that fills its part leaves room for the others; beyond it, its new recordings are refused
// with one warning per ten seconds, and what it holds stops growing.
TEST_F(TimelineManagerFixture, AGroupHoldsAtMostItsShareAndNewRecordingsAreRefusedFirst)
{
    ScopedCapturingLogger log;
    policy.maxMemMb = 12;
    configureAndStart();
    constexpr uint64_t full = 480000;
    RefPtr<Timeline> flooded = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("FLOODED", "flooded"));
    RefPtr<Timeline> quiet = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("QUIET", "quiet"));
    IQuotaManager* a = flooded->quotaManager();
    IQuotaManager* b = quiet->quotaManager();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);

    // Alone, a group may hold half: 6 MB. New recordings stop when less than a full one is left.
    uint64_t held = 0;
    int admitted = 0;
    while (a->admitEvent(full)) {
        ++admitted;
        held += a->allocateQuotaBytes(full);
    }
    EXPECT_EQ(admitted, 12);
    EXPECT_EQ(held, 12 * full);
    EXPECT_FALSE(a->admitEvent(full));
    EXPECT_EQ(manager.refusedEventCount("FLOODED"), 2u);
    // The same transmission asking again is not another refusal.
    EXPECT_FALSE(a->admitEvent(full, true));
    EXPECT_EQ(manager.refusedEventCount("FLOODED"), 2u);
    // What it holds may still grow to the share, not beyond.
    EXPECT_EQ(a->allocateQuotaBytes(full), 6000000u - 12 * full);
    EXPECT_EQ(a->allocateQuotaBytes(1), 0u);
    EXPECT_EQ(manager.groupMemoryInUseBytes("FLOODED"), 6000000u);

    // The quiet group finds room and records; the flooded one is now over its share of a third.
    ASSERT_TRUE(b->admitEvent(full));
    EXPECT_EQ(b->allocateQuotaBytes(full), full);
    EXPECT_FALSE(a->admitEvent(full));
    EXPECT_EQ(a->allocateQuotaBytes(1000), 0u);
    EXPECT_EQ(manager.memoryInUseBytes(), 6000000u + full);

    // Giving memory back brings the flooded group under its share again.
    a->releaseQuotaBytes(6000000u);
    EXPECT_EQ(manager.groupMemoryInUseBytes("FLOODED"), 0u);
    EXPECT_TRUE(a->admitEvent(full));
    b->releaseQuotaBytes(full);
    EXPECT_EQ(manager.memoryInUseBytes(), 0u);

    int refusals = 0;
    for (const std::string& line : log.logger.texts(ILogger::levelWarning, "TimelineManager"))
        refusals += line.find("group FLOODED holds") == 0 ? 1 : 0;
    EXPECT_EQ(refusals, 1);
    // A share smaller than one full-length recording is raised to one.
    IQuotaManager* small = manager.groupQuota("SMALL");
    EXPECT_TRUE(small->admitEvent(20000000));
    EXPECT_EQ(small->allocateQuotaBytes(20000000), 12000000u);
    small->releaseQuotaBytes(12000000);
}

// With many groups an equal part of the quota is less than a recording; each may still hold the
// recordings waiting for the disk beside a new one, up to a few full-length ones.
TEST_F(TimelineManagerFixture, ManyGroupsEachHoldWaitingSavesBesideANewRecording)
{
    ScopedCapturingLogger log;
    policy.maxMemMb = 12;
    configureAndStart();
    constexpr uint64_t full = 480000;
    constexpr uint64_t twoSeconds = 34000;
    std::vector<IQuotaManager*> groups;
    for (int i = 0; i < 40; ++i) {
        groups.push_back(manager.groupQuota("G" + std::to_string(i)));
        ASSERT_TRUE(groups.back()->admitEvent(full));
        ASSERT_EQ(groups.back()->allocateQuotaBytes(twoSeconds), twoSeconds);
    }
    // An equal part is now 12 MB / 41, under one recording: the floor holds.
    for (IQuotaManager* group : groups)
        EXPECT_TRUE(group->admitEvent(full));
    IQuotaManager* busy = groups.front();
    EXPECT_EQ(busy->allocateQuotaBytes(3 * full), 3 * full);
    EXPECT_FALSE(busy->admitEvent(full)); // three and more held: a full one no longer fits
    EXPECT_EQ(manager.refusedEventCount("G0"), 1u);
    busy->releaseQuotaBytes(3 * full + twoSeconds);
    for (size_t i = 1; i < groups.size(); ++i)
        groups[i]->releaseQuotaBytes(twoSeconds);
    EXPECT_EQ(manager.memoryInUseBytes(), 0u);
}

// A save worker gives a written recording's memory back while the scheduler starves it (held in
// the midst of its give-back, as a background thread is on cores the voice threads keep busy): a
// recording's begin and growth on the main queue go on all the same.
TEST_F(TimelineManagerFixture, ABeginAndAGrowthDoNotWaitForAWorkerStarvedGivingMemoryBack)
{
    static std::atomic<bool> starve{false};
    static std::atomic<int> starved{0};
    struct Seam {
        Seam()
        {
            starved = 0;
            TimelineManager::setGiveBackHookForTesting(&Seam::hook);
        }
        ~Seam()
        {
            starve = false;
            TimelineManager::setGiveBackHookForTesting(nullptr);
        }
        static void hook()
        {
            if (!starve.load())
                return;
            ++starved;
            while (starve.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } seam;
    policy.maxMemMb = 12;
    configureAndStart();
    constexpr uint64_t full = 480000;
    IQuotaManager* written = manager.groupQuota("WRITTEN");
    IQuotaManager* talking = manager.groupQuota("TALKING");
    ASSERT_EQ(written->allocateQuotaBytes(full), full);
    starve = true;
    std::thread saveWorker([&] { written->releaseQuotaBytes(full); });
    const bool held = eventually([&] { return starved.load() == 1; });
    if (!held) {
        starve = false;
        saveWorker.join();
    }
    ASSERT_TRUE(held);

    std::promise<void> answered;
    bool admitted = false;
    uint64_t granted = 0;
    std::thread mainQueue([&] {
        admitted = talking->admitEvent(full);
        granted = talking->allocateQuotaBytes(full);
        answered.set_value();
    });
    const bool returned = answered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    starve = false;
    saveWorker.join();
    mainQueue.join();
    ASSERT_TRUE(returned) << "a recording's begin waited for a starved save worker";
    EXPECT_TRUE(admitted);
    EXPECT_EQ(granted, full);
    talking->releaseQuotaBytes(full);
    EXPECT_EQ(manager.memoryInUseBytes(), 0u);
}

// Save workers give memory back while the main queue begins and grows recordings of the same
// groups: once all is given back, no byte is left counted, in a group or in the quota, and no
// group still counts as holding memory (a new group may hold half the quota, not a smaller part).
TEST_F(TimelineManagerFixture, GiveBacksRacingGrantsLeaveEveryByteAccountedFor)
{
    ScopedCapturingLogger log;
    policy.maxMemMb = 12;
    configureAndStart();
    constexpr uint64_t full = 480000;
    constexpr int groups = 6;
    std::vector<IQuotaManager*> accounts;
    for (int g = 0; g < groups; ++g)
        accounts.push_back(manager.groupQuota("G" + std::to_string(g)));
    std::mutex grantsMutex;
    std::condition_variable grantsReady;
    std::deque<std::pair<IQuotaManager*, uint64_t>> grants;
    bool granting = true;
    std::vector<std::thread> saveWorkers;
    for (int w = 0; w < 4; ++w) {
        saveWorkers.emplace_back([&] {
            std::unique_lock<std::mutex> lock(grantsMutex);
            while (true) {
                grantsReady.wait(lock, [&] { return !grants.empty() || !granting; });
                if (grants.empty())
                    return;
                const auto [account, bytes] = grants.front();
                grants.pop_front();
                lock.unlock();
                // In two parts, as a recording's chunks go back one by one.
                account->releaseQuotaBytes(bytes / 2);
                account->releaseQuotaBytes(bytes - bytes / 2);
                lock.lock();
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        IQuotaManager* account = accounts[size_t(i % groups)];
        account->admitEvent(full);
        if (const uint64_t bytes = account->allocateQuotaBytes(4096 + uint64_t(i % 7))) {
            std::lock_guard<std::mutex> lock(grantsMutex);
            grants.emplace_back(account, bytes);
            grantsReady.notify_one();
        }
    }
    {
        std::lock_guard<std::mutex> lock(grantsMutex);
        granting = false;
        grantsReady.notify_all();
    }
    for (std::thread& worker : saveWorkers)
        worker.join();
    EXPECT_EQ(manager.memoryInUseBytes(), 0u);
    for (int g = 0; g < groups; ++g)
        EXPECT_EQ(manager.groupMemoryInUseBytes("G" + std::to_string(g)), 0u) << g;
    IQuotaManager* fresh = manager.groupQuota("FRESH");
    EXPECT_EQ(fresh->allocateQuotaBytes(12000000), 6000000u);
    fresh->releaseQuotaBytes(6000000);
    EXPECT_EQ(manager.memoryInUseBytes(), 0u);
}

// When the quota runs out under thousands of groups, the shortfall is one line over all of them
// (naming the first group), not one per group.
TEST_F(TimelineManagerFixture, GroupsShortOfMemoryShareOneThrottledLine)
{
    ScopedCapturingLogger log;
    policy.maxMemMb = 1;
    configureAndStart();
    EXPECT_EQ(manager.allocateQuotaBytes(1000000), 1000000u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(manager.groupQuota("G" + std::to_string(i))->allocateQuotaBytes(1000), 0u);
    const std::vector<std::string> lines = log.logger.texts(ILogger::levelError, "TimelineManager");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("out of available space - 0 returned (group G0)"), std::string::npos) << lines[0];
    manager.releaseQuotaBytes(1000000);
}

TEST_F(TimelineManagerFixture, QuotasComeFromThePolicy)
{
    ScopedCapturingLogger log;
    configureAndStart();
    EXPECT_EQ(1024000000u, manager.memoryQuotaBytes());
    EXPECT_EQ(1024000000u, manager.diskQuotaBytes());
    EXPECT_EQ(1, log.logger.count(ILogger::levelInformation, "TimelineManager",
                                  "timeline manager configured for 1024000000 memory bytes, 1024000000 disk bytes"));
    ConfigurationObjects::EnginePolicyTimelines small;
    ASSERT_TRUE(small.deserialize("{\"maxMemMb\":10}"));
    ASSERT_TRUE(manager.configure(small, nullptr, false));
    EXPECT_EQ(10000000u, manager.memoryQuotaBytes());
    EXPECT_EQ(1024000000u, manager.diskQuotaBytes());
    EXPECT_FALSE(manager.configure(nullptr, nullptr, false));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager", "no configuration provided"));
}

TEST_F(TimelineManagerFixture, OneTimelinePerGroupWithSigningAsThePolicySays)
{
    ScopedCapturingLogger log;
    policy.disableSigningAndVerification = true;
    configureAndStart();
    RefPtr<Timeline> first = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g1", "G"));
    RefPtr<Timeline> again = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g1", "G"));
    RefPtr<Timeline> other = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g2", "G"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(path("g1"), first->directory());
    EXPECT_FALSE(first->isSigningAvailable());
    EXPECT_EQ(db.db, first->database());
    EXPECT_EQ(2, log.logger.count(
                     ILogger::levelWarning, "TimelineManager",
                     "timeline has been prevented from performing tamper-proof signing and verification operations"));
    manager.removeTimeline("absent");
    manager.removeTimeline("g1");
    RefPtr<Timeline> fresh = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g1", "G"));
    EXPECT_NE(first.get(), fresh.get());
}

TEST_F(TimelineManagerFixture, MissingSigningMaterialIsWarned)
{
    ScopedCapturingLogger log;
    policy.security.key = "key";
    configureAndStart();
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g1", "G"));
    EXPECT_FALSE(timeline->isSigningAvailable());
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "timeline will not be able to perform tamper-proofing signing operations"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "timeline will not be able to perform tamper-proofing verification operations"));
}

// The pair its owner loaded and checked signs every timeline, whatever the configured references
// read now. Without one the manager reads them itself: a pair that cannot sign validly (here a key
// of another certificate) is said once and gives the timelines no key, so each save says so.
TEST_F(TimelineManagerFixture, TimelinesSignWithTheGivenPairElseSayTheirOwnCannotSign)
{
    ScopedCapturingLogger log;
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity();
    policy.security.certificate = other.certificatePem;
    policy.security.key = RecordingTest::testIdentity().privateKeyPem;
    const std::shared_ptr<const EventSigner::Key> given = EventSigner::Key::load(
        RecordingTest::testIdentity().certificatePem, RecordingTest::testIdentity().privateKeyPem);
    ASSERT_NE(nullptr, given);
    manager.setSigningKey(given);
    configureAndStart();
    RefPtr<Timeline> signedByGiven = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g1", "G"));
    EXPECT_EQ(given, signedByGiven->signingKey());

    TimelineManager own;
    own.setWorkerQueue(&worker);
    ASSERT_TRUE(own.configure(policy, nullptr, false));
    ASSERT_TRUE(own.start());
    for (const char* group : {"g1", "g2"}) {
        RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(own.getOrCreateTimeline(group, "G"));
        EXPECT_EQ(nullptr, timeline->signingKey()) << group;
    }
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                  "timeline signing certificate and key do not load or do not belong together - "
                                  "recordings are saved unsigned"));
    own.stop();
}

TEST_F(TimelineManagerFixture, GroupIdsThatCouldLeaveTheStorageRootGetNoTimeline)
{
    ScopedCapturingLogger log;
    configureAndStart();
    const std::string ids[] = {
        "../x", "", ".hidden", "..", "a/b", "a\\b", std::string("a\x01z"), std::string(256, 'g')};
    for (const std::string& id : ids) {
        EXPECT_EQ(nullptr, manager.getOrCreateTimeline(id, "G")) << id;
    }
    EXPECT_FALSE(exists(dir.path("x")));
    EXPECT_EQ(int(std::size(ids)), int(log.logger.texts(ILogger::levelError, "TimelineManager").size()));
    RefPtr<Timeline> longest = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline(std::string(255, 'g'), "G"));
    EXPECT_TRUE(longest);
}

// The first grooming comes one interval after the start, then one each interval, whatever the
// monotonic clock read at the start: on a machine up for weeks (it came at the first offer, at
// once) as on one just booted (it came once the uptime passed the interval).
TEST_F(TimelineManagerFixture, GroomingIsPostedOneIntervalAfterTheStartThenOncePerInterval)
{
    policy.groomingIntervalSecs = 60;
    policy.maxEventAgeSecs = 1;
    for (const int64_t startMs : {int64_t(20000), int64_t(40) * 86400 * 1000}) {
        SCOPED_TRACE(startMs);
        TimelineManager own;
        own.setWorkerQueue(&worker);
        own.setNotifier(&notifier);
        ASSERT_TRUE(own.configure(policy, db.db, false));
        ASSERT_TRUE(own.start(startMs));
        storedFile(path("g/old.json"), 10);
        std::vector<int64_t> posted;
        // Offered every 5 s, as the engine's housekeeping does.
        for (int64_t t = startMs; t < startMs + 150000; t += 5000) {
            const size_t before = worker.getStatistics().opsExecuted;
            own.groomEvents(t);
            ASSERT_TRUE(eventually([&] { return worker.isIdle(); }));
            if (worker.getStatistics().opsExecuted > before)
                posted.push_back(t - startMs);
            if (t - startMs == 55000)
                EXPECT_TRUE(exists(path("g/old.json"))) << "groomed before the first interval had passed";
        }
        EXPECT_EQ((std::vector<int64_t>{60000, 120000}), posted);
        EXPECT_FALSE(exists(path("g/old.json")));
        own.stop();
    }
}

TEST_F(TimelineManagerFixture, GroomingByCountDeletesTheOldestFilesAndRows)
{
    policy.maxEvents = 3;
    configureAndStart();
    const std::pair<const char*, int> events[] = {{"a10", 10}, {"b50", 50}, {"c20", 20}, {"d40", 40}, {"e30", 30}};
    for (auto& [id, age] : events)
        stored("g", id, age);
    manager.performGrooming();
    EXPECT_EQ((std::vector<std::string>{"a10", "c20", "e30"}), storedIds("g"));
    EXPECT_EQ((std::vector<std::string>{"a10", "c20", "e30"}), rowIds());
    auto groomed = notifier.reports("groomed");
    ASSERT_EQ(1u, groomed.size());
    EXPECT_EQ("g", groomed[0].groupId);
    EXPECT_EQ("{\"events\":[\"b50\",\"d40\"]}", groomed[0].json);
}

TEST_F(TimelineManagerFixture, GroomingByAgeIncludesTheLimitItself)
{
    policy.maxEventAgeSecs = 100;
    configureAndStart();
    stored("g", "limit", 100);
    stored("g", "older", 500);
    stored("g", "young", 90);
    manager.performGrooming();
    EXPECT_EQ(std::vector<std::string>{"young"}, storedIds("g"));
    EXPECT_EQ(std::vector<std::string>{"young"}, rowIds());
}

TEST_F(TimelineManagerFixture, GroomingByDiskSpaceDeletesTheOldestUntilUnderTheQuota)
{
    policy.maxDiskMb = 8;
    configureAndStart();
    const int64_t now = nowSecs();
    for (int i = 0; i < 10; ++i)
        storedFile(path("g/e" + std::to_string(i) + ".wav"), 100 + i, 1000000, "", now);
    manager.performGrooming();
    auto ids = storedIds("g");
    EXPECT_EQ(8u, ids.size());
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "e9"));
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "e8"));
}

// A disk quota below 1 MB is no quota: clamped to 0 bytes, every grooming deleted every recording.
TEST(TimelineManagerDiskLimit, MaxDiskMbBelowOneMeansNoDiskLimit)
{
    for (const int32_t maxDiskMb : {-5, 0}) {
        ScopedCapturingLogger log;
        TemporaryDirectory dir;
        TaskExecutor worker;
        worker.start(0);
        ConfigurationObjects::EnginePolicyTimelines policy;
        policy.storageRoot = dir.path("root");
        policy.maxDiskMb = maxDiskMb;
        TimelineManager manager;
        manager.setWorkerQueue(&worker);
        ASSERT_TRUE(manager.configure(policy, nullptr, false));
        ASSERT_TRUE(manager.start());
        for (int i = 0; i < 3; ++i)
            storedFile(dir.path("root/g/e" + std::to_string(i) + ".wav"), 100 + i, 1000000);
        manager.performGrooming();
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(exists(dir.path("root/g/e" + std::to_string(i) + ".wav"))) << maxDiskMb << " e" << i;
        EXPECT_EQ(TimelineManager::noDiskLimit, manager.diskQuotaBytes()) << maxDiskMb;
        EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                      "maxDiskMb of " + std::to_string(maxDiskMb)
                                          + " is below 1 - recordings are not groomed by disk space"));
        manager.stop();
        worker.stop();
    }
}

// A link planted as a group's folder leads nowhere: the start's removal of leftovers, the rebuild
// and grooming see only real folders, and the files the link points at stay as they were.
TEST_F(TimelineManagerFixture, LinksBelowTheStorageRootAreNeverFollowed)
{
    policy.maxEventAgeSecs = 100;
    const std::string outside = dir.path("outside");
    storedFile(outside + "/out.json", 500, 0, eventJson("out", "planted"));
    storedFile(outside + "/.out.json.tmp", 500);
    storedFile(path("g/old.json"), 500, 0, eventJson("old", "g"));
    std::filesystem::create_directory_symlink(outside, path("planted"));
    configureAndStart(true);
    EXPECT_EQ(std::vector<std::string>{"old"}, rowIds()) << "rebuilt from the files behind the link";
    manager.performGrooming();
    EXPECT_TRUE(exists(outside + "/out.json"));
    EXPECT_TRUE(exists(outside + "/.out.json.tmp"));
    EXPECT_FALSE(exists(path("g/old.json")));
    EXPECT_TRUE(rowIds().empty());
}

TEST_F(TimelineManagerFixture, EventStillRecordingKeepsItsFile)
{
    ScopedCapturingLogger log;
    policy.maxEvents = 1;
    policy.maxEventAgeSecs = 100;
    configureAndStart();
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));
    RefPtr<TimelineEvent> live(timeline->beginEvent(1, TimelineEvent::contentJson, 1, 0));
    RefPtr<TimelineEvent> young(timeline->beginEvent(1, TimelineEvent::contentJson, 1, 0));
    storedFile(path("g/" + live->id() + ".json"), 1000);
    storedFile(path("g/" + young->id() + ".json"), 5);
    stored("g", "done", 500);
    manager.performGrooming();
    EXPECT_TRUE(exists(path("g/" + live->id() + ".json")));
    EXPECT_TRUE(exists(path("g/" + young->id() + ".json")));
    EXPECT_EQ(2u, timeline->eventCount());
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "event '" + path("g/" + young->id() + ".json")
                                      + "' targeted for removal by count is still in progress"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "event '" + path("g/" + live->id() + ".json")
                                      + "' targeted for removal by age is still in progress"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "could not groom all events (max=1) - likely due to some being in progress"));
    EXPECT_FALSE(exists(path("g/done.json")));
    live->end();
    young->end();
    // The ends queue their writes on the saver, which logs them: they must be done before
    // this test's logger goes.
    EXPECT_TRUE(manager.stop());
}

TEST_F(TimelineManagerFixture, SeventyGroomedEventsGoInThreeDeletesOfOneTransaction)
{
    policy.maxEventAgeSecs = 100;
    configureAndStart();
    for (int i = 0; i < 70; ++i)
        stored(i % 2 == 0 ? "even" : "odd", "e" + std::to_string(100 + i), 200 + i);
    stored("odd", "it's", 300);
    stored("odd", "kept", 1);
    std::vector<std::string> statements;
    sqlite3_trace_v2(db.db, SQLITE_TRACE_STMT, traceStatement, &statements);
    manager.performGrooming();
    sqlite3_trace_v2(db.db, 0, nullptr, nullptr);

    EXPECT_EQ(std::vector<std::string>{"kept"}, rowIds());
    // Each row by its event id in its group: a file of the same name in another folder is not its.
    std::vector<std::pair<std::string, size_t>> batches;
    for (const std::string& sql : statements) {
        if (sql.rfind("DELETE FROM timeline_events WHERE event_id IN (", 0) != 0)
            continue;
        const size_t ids = sql.find(") AND ifnull(group_id, '') = '");
        ASSERT_NE(std::string::npos, ids) << sql;
        batches.emplace_back(sql.substr(ids + 30),
                             size_t(std::count(sql.begin(), sql.begin() + ptrdiff_t(ids), ',')) + 1);
    }
    EXPECT_EQ((std::vector<std::pair<std::string, size_t>>{{"even';", 32}, {"even';", 3}, {"odd';", 32}, {"odd';", 4}}),
              batches);
    ASSERT_GE(statements.size(), 5u);
    EXPECT_EQ("BEGIN EXCLUSIVE TRANSACTION;", statements.front());
    EXPECT_EQ("COMMIT TRANSACTION;", statements.back());

    auto groomed = notifier.reports("groomed");
    ASSERT_EQ(2u, groomed.size());
    EXPECT_EQ("even", groomed[0].groupId);
    EXPECT_EQ("odd", groomed[1].groupId);
    EXPECT_EQ(35u, nlohmann::json::parse(groomed[0].json).at("events").size());
    EXPECT_EQ(36u, nlohmann::json::parse(groomed[1].json).at("events").size());
}

// A folder of recordings that cannot be deleted (here a read-only mount, as a file system
// remounted read-only or files under a legal hold): those files keep their rows and still count
// toward the limits, so grooming deletes the next oldest in their place; they are not tried again
// at the very next pass, and go with their rows once they can.
TEST(TimelineManagerHeldFiles, FilesThatCannotBeDeletedKeepTheirRowsAndAreTriedAgainLater)
{
    IsolatedNetwork::run([] {
        ScopedCapturingLogger log;
        TemporaryDirectory dir;
        EventsDatabase db(dir.path("events.db"));
        TaskExecutor worker;
        worker.start(0);
        RecordingNotifier notifier;
        ConfigurationObjects::EnginePolicyTimelines policy;
        policy.storageRoot = dir.path("root");
        policy.maxEvents = 2;
        policy.maxEventAgeSecs = 300;
        TimelineManager manager;
        manager.setWorkerQueue(&worker);
        manager.setNotifier(&notifier);
        ASSERT_TRUE(manager.configure(policy, db.db, false));
        ASSERT_TRUE(manager.start());
        const int64_t now = nowSecs();
        const std::pair<const char*, int> events[] = {
            {"held/h500", 500}, {"held/h450", 450}, {"g/a400", 400}, {"g/b300", 300}, {"g/c200", 200}};
        for (auto& [name, age] : events) {
            const std::string group = std::filesystem::path(name).parent_path();
            const std::string id = std::filesystem::path(name).filename();
            storedFile(dir.path("root/" + std::string(name) + ".json"), age, 10, "", now);
            db.insert(id, group, 1000, 2000, false, eventJson(id, group));
        }
        const std::string held = dir.path("root/held");
        ASSERT_EQ(0, mount(held.c_str(), held.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        ASSERT_EQ(0, mount(nullptr, held.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
            << std::strerror(errno);
        const auto rowIds = [&] {
            std::vector<std::string> ids;
            for (auto& row : db.rows("SELECT event_id FROM timeline_events ORDER BY event_id;"))
                ids.push_back(row["event_id"]);
            return ids;
        };

        manager.performGrooming();
        EXPECT_TRUE(exists(held + "/h500.json"));
        EXPECT_TRUE(exists(held + "/h450.json"));
        EXPECT_FALSE(exists(dir.path("root/g/a400.json")));
        EXPECT_FALSE(exists(dir.path("root/g/b300.json")));
        EXPECT_FALSE(exists(dir.path("root/g/c200.json")));
        EXPECT_EQ((std::vector<std::string>{"h450", "h500"}), rowIds());
        // Files past the age limit come in listing order.
        const auto groomedIds = [&](size_t report) {
            std::vector<std::string> ids =
                nlohmann::json::parse(notifier.reports("groomed").at(report).json).at("events");
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        ASSERT_EQ(1u, notifier.reports("groomed").size());
        EXPECT_EQ((std::vector<std::string>{"a400", "b300", "c200"}), groomedIds(0));
        const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, "TimelineManager");
        ASSERT_EQ(1u, errors.size()) << "one line, throttled";
        EXPECT_EQ(0u, errors[0].find("cannot delete '" + held + "/h")) << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find(".json' (errno=" + std::to_string(EROFS)
                                                    + "): its row is kept and grooming tries again later"))
            << errors[0];

        // Deletable again, but the next pass does not try yet.
        ASSERT_EQ(0, umount2(held.c_str(), MNT_DETACH)) << std::strerror(errno);
        manager.performGrooming();
        EXPECT_EQ((std::vector<std::string>{"h450", "h500"}), rowIds());
        EXPECT_TRUE(exists(held + "/h500.json"));

        manager.performGrooming();
        EXPECT_EQ(std::vector<std::string>{}, rowIds());
        EXPECT_FALSE(exists(held));
        ASSERT_EQ(2u, notifier.reports("groomed").size());
        EXPECT_EQ((std::vector<std::string>{"h450", "h500"}), groomedIds(1));
        manager.stop();
        worker.stop();
    });
}

// Between a save's look at its folder and the creation of its file: grooming's clean-up of empty
// group folders, run at every try the save makes, leaves the save's folder alone (an empty folder
// no save uses goes as ever); another hand (an operator, another program) that removes the folder
// there makes the save make it again. Either way nothing is lost.
TEST_F(TimelineManagerFixture, AFolderASaveIsAboutToUseIsKeptFromGroomingAndMadeAgainAfterAnyOtherRemoval)
{
    ScopedCapturingLogger log;
    configureAndStart();
    static TimelineManager* cleaner = nullptr;
    static std::atomic<int> calls{0};
    cleaner = &manager;
    struct Case {
        const char* description;
        StagedFile::BeforeCreateHook remover;
        int callsAtLeast; // the tries the save makes
        bool grooming; // the clean-up, which removes the unused folder
    };
    const Case cases[] = {
        {"grooming's clean-up at every try",
         [](const std::string&) {
             calls.fetch_add(1);
             cleaner->cleanup();
         },
         1, true},
        {"another hand, once",
         [](const std::string& file) {
             if (calls.fetch_add(1) == 0)
                 ::rmdir(std::filesystem::path(file).parent_path().c_str());
         },
         2, false},
    };
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));
    for (const Case& c : cases) {
        StagedFile::setBeforeCreateHook(c.remover);
        for (const int kind : {int(TimelineEvent::contentAudio), int(TimelineEvent::contentJson)}) {
            SCOPED_TRACE(std::string(c.description) + (kind == TimelineEvent::contentAudio ? ", audio" : ", json"));
            calls = 0;
            std::filesystem::remove_all(path("g"));
            std::filesystem::create_directories(path("unused"));
            RefPtr<TimelineEvent> event(timeline->beginEvent(1, kind, 1, 0));
            if (kind == TimelineEvent::contentAudio) {
                event->audioBuffer()->setSamplingRate(8000);
                event->audioBuffer()->setChannels(1);
                const std::vector<int16_t> samples(800, 100);
                event->writeAudio(samples.data(), samples.size());
            }
            event->end();
            const std::string file =
                path("g/" + event->id() + (kind == TimelineEvent::contentAudio ? ".wav" : ".json"));
            ASSERT_TRUE(eventually([&] { return manager.saver().isIdle() && calls >= c.callsAtLeast; }));
            EXPECT_TRUE(exists(file));
            EXPECT_EQ(1u, db.count("event_id = '" + event->id() + "' AND in_progress = 0"));
            EXPECT_EQ(!c.grooming, exists(path("unused")));
        }
    }
    StagedFile::setBeforeCreateHook(nullptr);
    EXPECT_EQ(0u, log.logger.texts(ILogger::levelError, "RiffUtils").size());
    EXPECT_EQ(0u, log.logger.texts(ILogger::levelError, "TimelineEvent").size());
    manager.stop();
}

// A recording groomed between the naming of its file and the write of its row (grooming with
// maxEvents 1 under a directory sync that takes its time): the late row must not name the file
// that is gone.
TEST_F(TimelineManagerFixture, ARowIsNeverWrittenForAFileGroomedBeforeIt)
{
    ScopedCapturingLogger log;
    policy.maxEventAgeSecs = 100;
    configureAndStart();
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));
    TimelineStoreTest::SyncGate gate;
    // The file's own sync goes through; the sync of its folder, after which its row is queued, waits.
    gate.closeAfter(1);
    RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    const std::vector<int16_t> samples(800, 100);
    event->writeAudio(samples.data(), samples.size());
    event->end();
    const std::string file = path("g/" + event->id() + ".wav");
    ASSERT_TRUE(eventually([&] { return gate.syncs() >= 2; }));
    ASSERT_TRUE(exists(file));
    const time_t old = time_t(nowSecs() - 1000); // old enough to be groomed
    struct timeval times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(0, ::utimes(file.c_str(), times));
    manager.performGrooming();
    EXPECT_FALSE(exists(file));
    gate.open();
    ASSERT_TRUE(eventually([&] { return manager.saver().isIdle(); }));
    EXPECT_EQ(0u, db.count());
    EXPECT_FALSE(manager.isIndexIncomplete());
    manager.stop();
}

TEST_F(TimelineManagerFixture, OnlyEventFilesOfGroupDirectoriesAreGroomed)
{
    policy.maxEventAgeSecs = 100;
    configureAndStart();
    storedFile(path("loose.json"), 1000);
    storedFile(path("g/other.txt"), 1000);
    storedFile(path("g/.hidden.json"), 1000);
    storedFile(path(".dot/e.json"), 1000);
    storedFile(path("h/e.json"), 1000);
    manager.performGrooming();
    EXPECT_TRUE(exists(path("loose.json")));
    EXPECT_TRUE(exists(path("g/other.txt")));
    EXPECT_TRUE(exists(path("g/.hidden.json")));
    EXPECT_TRUE(exists(path(".dot/e.json")));
    // Its directory went with its last event.
    EXPECT_FALSE(exists(path("h")));
}

// A folder of millions of entries takes seconds to list: the scan asks for a stop as it lists,
// every scanStopCheckFiles entries whatever they are, and ends there once told to.
TEST_F(TimelineManagerFixture, AScanAsksForTheStopWhileItListsAFolder)
{
    const size_t entries = 3 * TimelineManager::scanStopCheckFiles;
    std::filesystem::create_directories(path("g"));
    for (size_t i = 0; i < entries; ++i)
        std::ofstream(path("g/n" + std::to_string(i) + ".txt"));
    int asked = 0;
    uint64_t total = 0;
    const auto records = manager.scanStorage(policy.storageRoot, total, [&] { return ++asked >= 2; });
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(2, asked) << "the listing did not ask, or went on after the stop";
}

TEST_F(TimelineManagerFixture, BlockedNotifierDoesNotBlockQuotaOrTimelines)
{
    policy.maxEventAgeSecs = 100;
    policy.groomingIntervalSecs = 1;
    configureAndStart();
    stored("g", "old", 1000);
    notifier.closeGate();
    manager.groomEvents(Utils::getMonotonicMs() + 10000);
    ASSERT_TRUE(notifier.waitForGroomed(1, std::chrono::seconds(10)));
    auto done = std::async(std::launch::async, [&] {
        const uint64_t granted = manager.allocateQuotaBytes(100);
        Timeline* timeline = manager.getOrCreateTimeline("other", "O");
        const bool ok = timeline != nullptr && granted == 100;
        if (timeline != nullptr)
            timeline->release();
        return ok;
    });
    EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    notifier.openGate();
    EXPECT_TRUE(done.get());
}

TEST_F(TimelineManagerFixture, StartRemovesEmptyGroupDirectoriesAndInterruptedWrites)
{
    std::filesystem::create_directories(path("empty"));
    storedFile(path("g/.e1.wav.tmp"), 1);
    storedFile(path("g/.tmp0123456789ab"), 1);
    storedFile(path("g/e2.json"), 1);
    storedFile(path("g/keep.tmp"), 1);
    storedFile(path("g/.tmp0123456789aB"), 1);
    configureAndStart();
    EXPECT_FALSE(exists(path("empty")));
    EXPECT_FALSE(exists(path("g/.e1.wav.tmp")));
    EXPECT_FALSE(exists(path("g/.tmp0123456789ab")));
    EXPECT_TRUE(exists(path("g/e2.json")));
    EXPECT_TRUE(exists(path("g/keep.tmp")));
    EXPECT_TRUE(exists(path("g/.tmp0123456789aB")));
}

TEST_F(TimelineManagerFixture, EphemeralStorageIsPurgedAtStartAndAfterTheWorkerDrainsAtStop)
{
    ScopedCapturingLogger log;
    policy.ephemeral = true;
    stored("g", "before", 1);
    configureAndStart();
    EXPECT_FALSE(exists(path("")));
    EXPECT_EQ(0u, db.count());
    EXPECT_EQ(1, log.logger.count(ILogger::levelInformation, "TimelineManager", "purged 3 events and containers"));

    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));
    RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentJson, 1, 0));
    event->end();
    manager.stop();
    EXPECT_FALSE(exists(path("")));
    EXPECT_EQ(0u, db.count());
}

TEST_F(TimelineManagerFixture, StopWaitsForAQueuedSignedSave)
{
    policy.security.certificate = RecordingTest::testIdentity().certificatePem;
    policy.security.key = RecordingTest::testIdentity().privateKeyPem;
    configureAndStart();
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));
    // Holds the disk so the save stays unfinished.
    TimelineStoreTest::SyncGate gate;
    gate.close();
    RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    std::vector<int16_t> samples(8000, 3);
    event->writeAudio(samples.data(), samples.size());
    event->end();
    const std::string file = path("g/" + event->id() + ".wav");
    EXPECT_FALSE(exists(file));
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(300)));
    gate.open();
    EXPECT_TRUE(stopped.get());
    RecordingTest::EvpVerifier verifier;
    EXPECT_TRUE(RiffUtils::readRiff(file, {.verifier = &verifier}));
    EXPECT_EQ(1u, db.count("in_progress = 0"));
}

TEST_F(TimelineManagerFixture, RebuildIndexesEveryReadableEventFile)
{
    ScopedCapturingLogger log;
    stored("g", "stale", 1);
    std::filesystem::remove(path("g/stale.json"));
    // A signed recording, a recording without metadata, a JSON event, and one that is not JSON.
    RecordingTest::EvpSigner signer;
    ASSERT_TRUE(signer.begin(RecordingTest::testIdentity().certificatePem.c_str(),
                             RecordingTest::testIdentity().privateKeyPem.c_str()));
    std::vector<int16_t> samples(800, 7);
    std::filesystem::create_directories(path("g"));
    const std::string signedMetadata = eventJson("signed", "g", 1000, 3000000000u);
    ASSERT_TRUE(RiffUtils::writeRiff(path("g/signed.wav"), 1, 8000, samples.data(), samples.size(),
                                     signedMetadata.c_str(), &signer));
    ASSERT_TRUE(RiffUtils::writeRiff(path("g/bare.wav"), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    std::ofstream(path("g/app.json")) << eventJson("app", "g");
    std::ofstream(path("g/broken.json")) << "{not json";
    configureAndStart(true);

    EXPECT_EQ((std::vector<std::string>{"app", "bare", "signed"}), rowIds());
    auto rows = db.rows("SELECT * FROM timeline_events WHERE event_id = 'bare';");
    TimelineEvent bare;
    ASSERT_TRUE(bare.deserialize(rows.at(0)["metadata"]));
    EXPECT_EQ("g", rows[0]["group_id"]);
    rows = db.rows("SELECT metadata, tx_id FROM timeline_events WHERE event_id = 'signed';");
    EXPECT_EQ(signedMetadata, rows.at(0)["metadata"]);
    EXPECT_EQ("3000000000", rows[0]["tx_id"]);
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                  "database: invalid metadata in file '" + path("g/broken.json") + "'"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelInformation, "TimelineManager",
                                  "rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_FALSE(manager.isIndexIncomplete());
}

// Rows the database refuses for good (here a trigger) keep what the index held and flag it; the
// database stays in use. A rebuild whose transaction cannot be had at all drops the database.
TEST_F(TimelineManagerFixture, RefusedRebuildRowsKeepTheEarlierRowsAndFlagTheIndex)
{
    ScopedCapturingLogger log;
    for (const char* id : {"earlier", "second"}) {
        storedFile(path(std::string("g/") + id + ".json"), 1, 0, eventJson(id, "g"));
        db.insert(id, "g", 1000, 2000, false, eventJson(id, "g"));
    }
    db.exec("CREATE TRIGGER keep BEFORE INSERT ON timeline_events BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    configureAndStart(true);
    EXPECT_EQ((std::vector<std::string>{"earlier", "second"}), rowIds());
    EXPECT_TRUE(manager.isIndexIncomplete());
    EXPECT_NE(nullptr, manager.database());
    EXPECT_EQ(2, log.logger.count(ILogger::levelError, "TimelineManager",
                                  "database: error 19 on INSERT - id='earlier' groupId='g'")
                     + log.logger.count(ILogger::levelError, "TimelineManager",
                                        "database: error 19 on INSERT - id='second' groupId='g'"));
}

TEST_F(TimelineManagerFixture, FailedRebuildKeepsTheEarlierRowsAndFlagsTheIndex)
{
    ScopedCapturingLogger log;
    for (const char* id : {"earlier", "second"}) {
        storedFile(path(std::string("g/") + id + ".json"), 1, 0, eventJson(id, "g"));
        db.insert(id, "g", 1000, 2000, false, eventJson(id, "g"));
    }
    // A statement of the rebuild that fails for good: rows cannot be written.
    db.exec("CREATE TABLE shadow AS SELECT * FROM timeline_events; DROP TABLE timeline_events; "
            "CREATE VIEW timeline_events AS SELECT * FROM shadow;");
    configureAndStart(true);
    EXPECT_EQ(2u, db.count());
    EXPECT_TRUE(manager.isIndexIncomplete());
    EXPECT_EQ(nullptr, manager.database());
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "database: disabling database usage due to error"));
    // Later timelines work without the database.
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));
    EXPECT_EQ(nullptr, timeline->database());
}

TEST_F(TimelineManagerFixture, DuplicateEventIdsGiveOneRow)
{
    ScopedCapturingLogger log;
    std::filesystem::create_directories(path("g"));
    std::filesystem::create_directories(path("h"));
    std::ofstream(path("g/same.json")) << eventJson("same", "g");
    std::ofstream(path("h/same.json")) << eventJson("same", "g");
    configureAndStart(true);
    EXPECT_EQ(1u, db.count());
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                  "database: stored event file '" + path("h/same.json") + "' has the name of '"
                                      + path("g/same.json") + "' - it is not indexed (an event id has one row)"));
    EXPECT_FALSE(manager.isIndexIncomplete());
}

// An operator's copy of a recording in another group's folder has the original's name, and so its
// event id, of which the index holds one row: the original's. Whether the copy's folder sorts
// before the original's or not, the rebuild leaves that row where it is (the copy is named in a
// line), and grooming the copy deletes the copy's file only, never the original's row.
TEST_F(TimelineManagerFixture, ASameNamedCopyInAnotherFolderTakesNothingFromTheOriginalsRow)
{
    ScopedCapturingLogger log;
    policy.maxEventAgeSecs = 100;
    for (const char* original : {"a", "z"}) {
        SCOPED_TRACE(original);
        const std::string copy = original == std::string("a") ? "m" : "b";
        std::filesystem::remove_all(path(""));
        db.exec("DELETE FROM timeline_events;");
        storedFile(path(std::string(original) + "/talk.json"), 10, 0, eventJson("talk", original));
        db.insert("talk", original, 1000, 2000, false, eventJson("talk", original));
        storedFile(path(copy + "/talk.json"), 500, 0, eventJson("talk", original));
        TimelineManager rebuilt;
        ASSERT_TRUE(rebuilt.configure(policy, db.db, true));
        ASSERT_TRUE(rebuilt.start());
        auto rows = db.rows("SELECT event_id, group_id FROM timeline_events;");
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(original, rows[0].at("group_id"));
        EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                      "database: stored event file '" + path(copy + "/talk.json")
                                          + "' has the name of '" + path(std::string(original) + "/talk.json")
                                          + "' - it is not indexed (an event id has one row)"));

        rebuilt.performGrooming();
        rebuilt.stop();
        EXPECT_FALSE(exists(path(copy + "/talk.json")));
        EXPECT_TRUE(exists(path(std::string(original) + "/talk.json")));
        rows = db.rows("SELECT event_id, group_id FROM timeline_events;");
        ASSERT_EQ(1u, rows.size()) << "the copy's grooming took the original's row";
        EXPECT_EQ(original, rows[0].at("group_id"));
    }
}

// Before the rebuild's first batch, after its scan, turns the files into folders of their names.
struct Unreadable {
    static bool onFirstBatch()
    {
        for (const std::string& file : files) {
            std::filesystem::rename(file, file + ".away");
            std::filesystem::create_directory(file);
        }
        files.clear();
        return false;
    }
    static inline std::vector<std::string> files;
};

// A stored file the rebuild cannot read (here one that turned into a folder between the scan and
// the read: a permission or a disk error fails the read the same way, but not for a test run as
// root) is still stored: the row it has stays as it was, and one without a row leaves the index
// incomplete, so that the next start reads it again. Each is named in a line. Readable again, the
// next rebuild indexes both, and the index is complete.
TEST_F(TimelineManagerFixture, AFileTheRebuildCannotReadKeepsItsRowAndIsReadAgain)
{
    ScopedCapturingLogger log;
    for (const char* id : {"kept", "fine", "rowless"})
        storedFile(path(std::string("g/") + id + ".json"), 10, 0, eventJson(id, "g"));
    // The row as an earlier run wrote it.
    db.insert("kept", "g", 1000, 2000, false, eventJson("kept", "g", 7777));
    Unreadable::files = {path("g/kept.json"), path("g/rowless.json")};
    TimelineManager::setRebuildBatchHoldForTesting(&Unreadable::onFirstBatch);
    configureAndStart(true);
    TimelineManager::setRebuildBatchHoldForTesting(nullptr);
    manager.stop();

    EXPECT_EQ((std::vector<std::string>{"fine", "kept"}), rowIds());
    EXPECT_EQ(eventJson("kept", "g", 7777),
              db.rows("SELECT metadata FROM timeline_events WHERE event_id = 'kept';").at(0).at("metadata"));
    EXPECT_TRUE(manager.isIndexIncomplete());
    for (const char* name : {"kept", "rowless"})
        EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                      "database: cannot read stored event file '" + path(std::string("g/") + name)
                                          + ".json' (Is a directory) - a row it has is kept"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "database: 1 stored event files that cannot be read have no row (as '"
                                      + path("g/rowless.json")
                                      + "') - the index counts as incomplete, and the next start reads them again"));

    for (const char* name : {"g/kept.json", "g/rowless.json"}) {
        std::filesystem::remove(path(name));
        std::filesystem::rename(path(name) + ".away", path(name));
    }
    TimelineManager next;
    ASSERT_TRUE(next.configure(policy, db.db, true));
    ASSERT_TRUE(next.start());
    EXPECT_EQ((std::vector<std::string>{"fine", "kept", "rowless"}), rowIds());
    EXPECT_EQ(eventJson("kept", "g"),
              db.rows("SELECT metadata FROM timeline_events WHERE event_id = 'kept';").at(0).at("metadata"));
    EXPECT_FALSE(next.isIndexIncomplete());
    next.stop();
}

// A file name that is not UTF-8 cannot be an event id of the index, whose texts are: such a file
// (its own name, or its folder's) is not indexed, and one line names it, its bad bytes escaped.
// A row written for it by an earlier run under an altered name names no stored file and goes.
TEST_F(TimelineManagerFixture, AFileWhoseNameIsNotUtf8IsNamedInOneLineAndNotIndexed)
{
    ScopedCapturingLogger log;
    storedFile(path("g/fine.json"), 10, 0, eventJson("fine", "g"));
    storedFile(path("g/bad\xff.json"), 10, 0, eventJson("bad", "g"));
    storedFile(path("h\xfe/x.json"), 10, 0, eventJson("x", "h"));
    db.insert("bad\xEF\xBF\xBD", "g", 1000, 2000, false, eventJson("bad\xEF\xBF\xBD", "g"));
    configureAndStart(true);
    EXPECT_EQ(std::vector<std::string>{"fine"}, rowIds());
    for (const char* name : {"g/bad\\xFF.json", "h\\xFE/x.json"})
        EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineManager",
                                      "database: the name of stored event file '" + path(name)
                                          + "' is not UTF-8 - it is not indexed"));
    EXPECT_FALSE(manager.isIndexIncomplete());
}

// Recordings moved into another group's folder or renamed while the recorder was down keep their
// old place in their metadata. The rebuild indexes each as the file it read, where it lies: its id
// the file's name, its group the folder, its URI the file's, in the columns and in the row's copy
// of the metadata that queries return; every file has its row, no row names a file that is not
// there, and grooming finds the rows of what it deletes. A file in its own place keeps its
// metadata as it was, byte for byte.
TEST_F(TimelineManagerFixture, RebuildIndexesMovedAndRenamedRecordingsWhereTheyLie)
{
    ScopedCapturingLogger log;
    const auto metadata = [&](const std::string& id, const std::string& group, const char* extension) {
        return "{\"ostrelEvent\":{\"groupId\":\"" + group + "\",\"id\":\"" + id + "\",\"started\":1000,\"ended\":1500,"
               + "\"type\":1,\"uri\":\"file://" + path(group + "/" + id + extension) + "\"}}";
    };
    const std::string inPlace = metadata("kept", "g", ".json");
    storedFile(path("g/kept.json"), 100, 0, inPlace);
    // Moved from g to h, with the row it had there; renamed in g, with its row under the old name.
    storedFile(path("h/moved.json"), 100, 0, metadata("moved", "g", ".json"));
    db.insert("moved", "g", 1000, 1500, false, metadata("moved", "g", ".json"));
    storedFile(path("g/renamed-later.json"), 100, 0, metadata("renamed", "g", ".json"));
    db.insert("renamed", "g", 1000, 1500, false, metadata("renamed", "g", ".json"));
    // A signed recording, moved and renamed at once.
    RecordingTest::EvpSigner signer;
    ASSERT_TRUE(signer.begin(RecordingTest::testIdentity().certificatePem.c_str(),
                             RecordingTest::testIdentity().privateKeyPem.c_str()));
    std::vector<int16_t> samples(800, 7);
    std::filesystem::create_directories(path("h"));
    ASSERT_TRUE(RiffUtils::writeRiff(path("h/talk-2.wav"), 1, 8000, samples.data(), samples.size(),
                                     metadata("talk", "g", ".wav").c_str(), &signer));
    const struct timeval aged[2] = {{time_t(nowSecs() - 100), 0}, {time_t(nowSecs() - 100), 0}};
    ASSERT_EQ(0, ::utimes(path("h/talk-2.wav").c_str(), aged));
    policy.maxEventAgeSecs = 50;
    configureAndStart(true);

    struct Row {
        std::string id, group, file;
    };
    const Row expected[] = {
        {"kept", "g", "g/kept.json"},
        {"moved", "h", "h/moved.json"},
        {"renamed-later", "g", "g/renamed-later.json"},
        {"talk-2", "h", "h/talk-2.wav"},
    };
    const auto rows = db.rows("SELECT event_id, group_id, file_uri, metadata FROM timeline_events ORDER BY event_id;");
    ASSERT_EQ(std::size(expected), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const std::string uri = "file://" + path(expected[i].file);
        EXPECT_EQ(expected[i].id, rows[i].at("event_id"));
        EXPECT_EQ(expected[i].group, rows[i].at("group_id"));
        EXPECT_EQ(uri, rows[i].at("file_uri"));
        EXPECT_TRUE(exists(path(expected[i].file)));
        const nlohmann::json copy = nlohmann::json::parse(rows[i].at("metadata")).at("ostrelEvent");
        EXPECT_EQ(expected[i].id, copy.at("id"));
        EXPECT_EQ(expected[i].group, copy.at("groupId"));
        EXPECT_EQ(uri, copy.at("uri"));
    }
    EXPECT_EQ(inPlace, rows[0].at("metadata"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                  "database: 3 stored events lie elsewhere than their metadata says (moved to another "
                                  "group's folder or renamed, as '"
                                      + path("g/renamed-later.json")
                                      + "') - each is indexed as the file it is, where it lies"));
    EXPECT_FALSE(manager.isIndexIncomplete());

    // The group's query finds what lies in its folder, as it lies there.
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("h", "H"));
    std::promise<std::string> answered;
    ASSERT_TRUE(manager.runQuery(*timeline, "{}", [&](const std::string& report) { answered.set_value(report); }));
    const nlohmann::json result = nlohmann::json::parse(answered.get_future().get());
    std::vector<std::string> uris;
    for (const nlohmann::json& event : result.at("events"))
        uris.push_back(event.at("uri"));
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ((std::vector<std::string>{"file://" + path("h/moved.json"), "file://" + path("h/talk-2.wav")}), uris);

    // Grooming deletes the rows of the files it deletes.
    policy.maxEventAgeSecs = 1;
    ASSERT_TRUE(manager.configure(policy, db.db, false));
    manager.performGrooming();
    EXPECT_EQ(0u, db.count());
}

class RebuildCutShort : public TimelineManagerFixture {
protected:
    static constexpr int files = 1000;
    static constexpr int batchesBeforeTheStop = 3;

    RebuildCutShort()
    {
        db.exec("CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);");
        for (int i = 0; i < files; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "e%04d", i);
            const std::string group = i % 2 == 0 ? "g" : "h";
            storedFile(path(group + "/" + id + ".json"), 100, 0, eventJson(id, group));
        }
    }

    // Starts the manager with a rebuild that is held after some batches, and asks for the stop
    // there: the start must end without the hold being let go.
    void startCutShort()
    {
        ASSERT_TRUE(manager.configure(policy, db.db, true));
        auto started = std::async(std::launch::async, [&] { return manager.start(); });
        ASSERT_TRUE(eventually([] { return RebuildHold::held(); }));
        TimelineManager::cutStartShort();
        const bool ended = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        RebuildHold::release();
        EXPECT_TRUE(ended) << "the start waited for its rebuild";
        EXPECT_TRUE(started.get());
    }

    // The path of the last file the rebuild wrote, as the index keeps it.
    std::string progress()
    {
        const auto rows = db.rows("SELECT key_value FROM engine_kv_pairs WHERE key_name = 'timeline_rebuild_through';");
        return rows.empty() ? std::string() : rows[0].at("key_value");
    }
    std::vector<std::string> sortedPaths()
    {
        std::vector<std::string> paths;
        for (const char* group : {"g", "h"})
            for (const auto& entry : std::filesystem::directory_iterator(path(group)))
                paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

// A stop asked for during the start's rebuild ends the rebuild after the batch under way, keeps its
// progress, and leaves the index marked incomplete; the next start goes on after it and ends with a
// row for every file.
TEST_F(RebuildCutShort, AStopDuringTheStartsRebuildEndsItAfterItsBatchAndTheNextStartGoesOnAfterIt)
{
    ScopedCapturingLogger log;
    const std::string through = sortedPaths().at(batchesBeforeTheStop * TimelineManager::rebuildBatchFiles - 1);
    {
        RebuildHold hold(batchesBeforeTheStop);
        ASSERT_NO_FATAL_FAILURE(startCutShort());
        EXPECT_EQ(size_t(batchesBeforeTheStop * TimelineManager::rebuildBatchFiles), db.count());
        EXPECT_EQ(through, progress());
        EXPECT_TRUE(manager.isIndexIncomplete());
        const size_t left = files - batchesBeforeTheStop * TimelineManager::rebuildBatchFiles;
        EXPECT_EQ(1, log.logger.count(ILogger::levelInformation, "TimelineManager",
                                      "database: the rebuild of the index stops for the stop asked for during the "
                                      "start - "
                                          + std::to_string(left) + " of " + std::to_string(files)
                                          + " stored events left; the next start goes on after '" + through + "'"));
        manager.stop();
        EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "TimelineManager",
                                      "the rebuild of the index still waits - it goes on at the next start"));
    }
    TimelineManager next;
    next.setWorkerQueue(&worker);
    ASSERT_TRUE(next.configure(policy, db.db, true));
    ASSERT_TRUE(next.start());
    EXPECT_EQ(1,
              log.logger.count(ILogger::levelInformation, "TimelineManager",
                               "database: the rebuild of the index goes on after '" + through + "' - "
                                   + std::to_string(files - batchesBeforeTheStop * TimelineManager::rebuildBatchFiles)
                                   + " of " + std::to_string(files) + " stored events left"));
    EXPECT_EQ(size_t(files), db.count());
    EXPECT_EQ("", progress());
    EXPECT_FALSE(next.isIndexIncomplete());
    next.stop();
}

// A host that cut its start short and then runs on after all: the rebuild goes on at the next
// grooming offer, and ends.
TEST_F(RebuildCutShort, AnEngineThatRunsOnAfterItsStartWasCutShortFinishesTheRebuild)
{
    RebuildHold hold(batchesBeforeTheStop);
    ASSERT_NO_FATAL_FAILURE(startCutShort());
    EXPECT_TRUE(manager.isRebuildWaiting());
    const uint64_t stepsBefore = TimelineSaveActivity::rebuildSteps();
    manager.groomEvents(Utils::getMonotonicMs());
    EXPECT_TRUE(eventually([&] { return !manager.isRebuildWaiting() && worker.isIdle(); }));
    // A stop waiting for it could tell it moved: a step for every recording it read at least.
    EXPECT_GE(TimelineSaveActivity::rebuildSteps() - stepsBefore,
              uint64_t(files - batchesBeforeTheStop * TimelineManager::rebuildBatchFiles));
    EXPECT_EQ(0u, TimelineSaveActivity::rebuildsRunning());
    EXPECT_EQ(size_t(files), db.count());
    EXPECT_EQ("", progress());
    EXPECT_FALSE(manager.isIndexIncomplete());
}

} // namespace

} // namespace TimelineManagerTests
