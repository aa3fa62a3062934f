#include "engine/timeline/TimelineSaver.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/timeline/RecordingChunkPool.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/Utils.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace TimelineSaverTests {

namespace {

using TimelineStoreTest::EventsDatabase;
using TimelineStoreTest::SyncGate;

bool exists(const std::string& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

size_t filesIn(const std::string& directory, const std::string& extension)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(directory, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n += it->path().extension() == extension ? 1 : 0;
    return n;
}

// One second of 8000 Hz mono, ended (and so handed to the saver).
RefPtr<TimelineEvent> recordSecond(Timeline& timeline)
{
    RefPtr<TimelineEvent> event(timeline.beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((i * 37) % 2000 - 1000);
    event->writeAudio(samples.data(), samples.size());
    event->end();
    return event;
}

bool verifies(const std::string& path)
{
    RecordingTest::EvpVerifier verifier;
    return RiffUtils::readRiff(path, {.verifier = &verifier});
}

// Recordings under dir's "root", unsigned, with a memory quota of maxMemMb.
ConfigurationObjects::EnginePolicyTimelines unsignedPolicy(const TemporaryDirectory& dir, int maxMemMb)
{
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = dir.path("root");
    policy.disableSigningAndVerification = true;
    policy.maxMemMb = maxMemMb;
    return policy;
}

class TimelineSaverStore : public testing::Test {
protected:
    TimelineSaverStore() : db(dir.path("events.db")), timeline(new Timeline("group-1", "Group One"))
    {
        timeline->setThisNodeId("node-self");
        timeline->setQuotaManager(&quota);
        timeline->setDirectory(root());
        timeline->setDatabase(db.db);
        timeline->setSaver(&saver);
        timeline->setIndexIncompleteFlag(&incomplete);
    }
    ~TimelineSaverStore() override { saver.stop(); }

    std::string root() const { return dir.path("store/group-1"); }
    // The rows of the timeline's files of these events.
    std::vector<TimelineDatabase::RowOfFile> rowsOf(const std::vector<std::string>& ids) const
    {
        std::vector<TimelineDatabase::RowOfFile> rows;
        for (const std::string& id : ids)
            rows.push_back({id, timeline->groupId()});
        return rows;
    }
    // Saves of one path run one after the other, each with its syncs, whose time a loaded disk
    // multiplies: the wait gives up only once the saver stops moving.
    void drain()
    {
        ASSERT_TRUE(eventuallyWhileProgressing([&] { return saver.isIdle(); },
                                               [&] {
                                                   const TimelineSaver::Stats s = saver.stats();
                                                   return s.filesWritten + s.filesFailed + s.rowsWritten + s.rowsLeft
                                                          + s.rowRetries;
                                               }));
    }

    ScopedCapturingLogger log; // outlives the saver's threads
    TemporaryDirectory dir;
    EventsDatabase db;
    TimelineStoreTest::UnlimitedQuota quota;
    std::atomic<bool> incomplete{false};
    TimelineSaver saver;
    RefPtr<Timeline> timeline;
};

TEST_F(TimelineSaverStore, RowsComeOnlyOnceTheirFilesAreDurableAndShareTransactions)
{
    saver.start(4);
    SyncGate gate;
    gate.close();
    std::vector<RefPtr<TimelineEvent>> events;
    for (int i = 0; i < 50; ++i)
        events.push_back(recordSecond(*timeline));
    // Every worker the group's saves may take (past its share, three of the four) is held in a
    // sync: no row may name a file that is not yet on disk.
    ASSERT_TRUE(eventually([&] { return gate.syncs() >= 3; }));
    EXPECT_EQ(0u, db.count());
    gate.open();
    drain();
    EXPECT_EQ(50u, db.count("in_progress = 0"));
    for (const RefPtr<TimelineEvent>& event : events)
        EXPECT_TRUE(exists(root() + "/" + event->id() + ".wav"));
    const TimelineSaver::Stats stats = saver.stats();
    EXPECT_EQ(50u, stats.filesWritten);
    EXPECT_EQ(50u, stats.rowsWritten);
    EXPECT_LT(stats.batches, 50u);
    EXPECT_LT(stats.transactions, 50u);
    // One directory sync per batch, not per file.
    EXPECT_LT(gate.syncs(), 50 + 50);
    EXPECT_FALSE(incomplete.load());
}

TEST_F(TimelineSaverStore, LaterSavesOfOnePathWaitForTheEarlierAndTheLastWins)
{
    saver.start(8);
    RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(event->setJsonAttachment("{\"n\":" + std::to_string(i) + "}"));
        ASSERT_TRUE(timeline->save());
    }
    event->end();
    drain();
    const std::string text = Utils::readFile(root() + "/" + event->id() + ".json");
    EXPECT_EQ("{\"ostrelEvent\":" + event->serialize(false) + "}", text);
    EXPECT_EQ(text, db.rows("SELECT metadata FROM timeline_events;").at(0).at("metadata"));
    EXPECT_EQ(0u, filesIn(root(), ".tmp"));
}

// A save that notes when its file is committed; the first one made holds its worker until let go.
class OrderedSave : public TimelineSaver::Job {
public:
    OrderedSave(std::string name, bool behind, std::vector<std::string>& order, std::shared_future<void> hold = {},
                std::atomic<bool>* entered = nullptr)
        : order_(order), hold_(std::move(hold)), entered_(entered)
    {
        path = "/nonexistent/" + name;
        behindFloods = behind;
    }
    void stageFile() override
    {
        if (entered_ != nullptr)
            *entered_ = true;
        if (hold_.valid())
            hold_.wait();
    }
    bool commitFile() override
    {
        order_.push_back(path.substr(path.rfind('/') + 1));
        return false;
    }

    // Of this group's, handed over at this time (of the group's share).
    OrderedSave* of(SaveBacklogAccount& group, int64_t atMs = 0)
    {
        account = &group;
        submittedNs = atMs * 1000000;
        return this;
    }

private:
    std::vector<std::string>& order_;
    std::shared_future<void> hold_;
    std::atomic<bool>* entered_;
};

std::unique_ptr<TimelineSaver::Job> ordered(std::string name, bool behind, std::vector<std::string>& order,
                                            SaveBacklogAccount& group, int64_t atMs = 0)
{
    auto save = std::make_unique<OrderedSave>(std::move(name), behind, order);
    save->of(group, atMs);
    return save;
}

// A hundred recordings of flooded groups wait, and then three of a quiet group come: the quiet
// group's are written next, and the stop writes the flood's after them.
TEST(TimelineSaverOrder, SavesOfFloodedGroupsWaitBehindTheOthers)
{
    TimelineSaver saver;
    saver.start(1, 4);
    std::vector<std::string> order; // the one worker's alone
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<bool> entered{false};
    SaveBacklogAccount flooded;
    SaveBacklogAccount quiet;
    auto first = std::make_unique<OrderedSave>("first", false, order, held, &entered);
    first->of(quiet);
    ASSERT_TRUE(saver.submit(std::move(first)));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(saver.submit(ordered("flood" + std::to_string(i), true, order, flooded)));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(saver.submit(ordered("quiet" + std::to_string(i), false, order, quiet)));
    release.set_value();
    saver.stop();
    ASSERT_EQ(order.size(), 104u);
    EXPECT_EQ(order[0], "first");
    for (size_t k = 1; k <= 3; ++k)
        EXPECT_EQ(order[k].rfind("quiet", 0), 0u) << k << ": " << order[k];
    // The flood's in the order they came.
    for (size_t k = 4; k < order.size(); ++k)
        EXPECT_EQ(order[k], "flood" + std::to_string(k - 4));
}

// Every worker would otherwise be writing a batch of a flood's saves when a quiet group's comes, and
// the quiet one would wait behind a batch on each: with the flood's saves held in their writing, the
// quiet group's is written meanwhile, and the flood's all follow.
TEST(TimelineSaverOrder, AQuietGroupsSaveFindsAWorkerTheFloodsLeaveFree)
{
    for (const int workers : {2, 4, 32}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        TimelineSaver saver;
        saver.start(workers, 4);
        std::vector<std::string> order;
        std::mutex orderMutex;
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        // Held once written (past the workers' shared staging), and noted under a lock of its own:
        // several workers commit at once here.
        class LockedSave : public OrderedSave {
        public:
            LockedSave(std::string name, bool behind, std::vector<std::string>& order, std::mutex& mutex,
                       std::shared_future<void> hold, std::atomic<int>* holding = nullptr)
                : OrderedSave(std::move(name), behind, order), mutex_(mutex), hold_(std::move(hold)), holding_(holding)
            {
            }
            bool commitFile() override
            {
                if (holding_ != nullptr)
                    ++*holding_;
                if (hold_.valid())
                    hold_.wait();
                std::lock_guard<std::mutex> lock(mutex_);
                return OrderedSave::commitFile();
            }

        private:
            std::mutex& mutex_;
            std::shared_future<void> hold_;
            std::atomic<int>* holding_;
        };
        const int floods = workers * 4 * 2;
        std::atomic<int> holding{0};
        SaveBacklogAccount flooded;
        SaveBacklogAccount quiet;
        for (int i = 0; i < floods; ++i) {
            auto save =
                std::make_unique<LockedSave>("flood" + std::to_string(i), true, order, orderMutex, held, &holding);
            save->of(flooded);
            ASSERT_TRUE(saver.submit(std::move(save)));
        }
        // The workers the flood's saves may take are all held; a moment more for any other to
        // take a batch of them too (which none may: the verdict does not hang on the moment).
        ASSERT_TRUE(eventually([&] { return holding.load() >= workers - std::max(1, workers / 4); }));
        eventually([&] { return holding.load() >= workers; }, std::chrono::milliseconds(300));
        auto quietSave = std::make_unique<LockedSave>("quiet", false, order, orderMutex, std::shared_future<void>());
        quietSave->of(quiet);
        ASSERT_TRUE(saver.submit(std::move(quietSave)));
        const bool quietFirst = eventually([&] {
            std::lock_guard<std::mutex> lock(orderMutex);
            return std::find(order.begin(), order.end(), "quiet") != order.end();
        });
        release.set_value();
        saver.stop();
        EXPECT_TRUE(quietFirst) << "the quiet save waited for the flood's";
        EXPECT_EQ(order.size(), static_cast<size_t>(floods) + 1);
        if (!order.empty())
            EXPECT_EQ(order.front(), "quiet");
    }
}

// A spoof that sends as a talker does for a quarter second (four datagrams 84 ms apart) proves
// nothing a flood cannot: 50 groups get one such recording a second each, in rotation, on a disk
// that keeps up for 15 s and then stalls. A quiet group's crowd then talks: its talks are written
// next, ahead of the backlog the flood left, and its short talk (no proved talker) ahead of most of
// it; the flood's saves come after in each group's order.
TEST(TimelineSaverOrder, AQuietGroupsTalksGoAheadOfAFloodWhateverItsSourcesProve)
{
    TimelineSaver saver;
    saver.start(1, 4);
    std::vector<std::string> order; // the one worker's alone
    constexpr int groups = 50;
    std::vector<SaveBacklogAccount> flooded(groups);
    const auto flood = [&](int fromS, int toS) {
        for (int second = fromS; second < toS; ++second) {
            for (int g = 0; g < groups; ++g) {
                const std::string name = "flood" + std::to_string(g) + "-" + std::to_string(second);
                ASSERT_TRUE(saver.submit(ordered(name, false, order, flooded[size_t(g)], second * 1000 + g)));
            }
        }
    };
    flood(0, 15);
    ASSERT_TRUE(eventually([&] { return saver.isIdle(); }));
    const size_t writtenBefore = order.size();
    ASSERT_EQ(writtenBefore, size_t(15 * groups));

    std::promise<void> release;
    std::atomic<bool> entered{false};
    SaveBacklogAccount stalled;
    auto held = std::make_unique<OrderedSave>("held", false, order, release.get_future().share(), &entered);
    held->of(stalled, 15000);
    ASSERT_TRUE(saver.submit(std::move(held)));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    flood(15, 30);
    SaveBacklogAccount quiet;
    for (int talker = 0; talker < 6; ++talker)
        ASSERT_TRUE(saver.submit(ordered("quiet" + std::to_string(talker), false, order, quiet, 30000 + talker)));
    ASSERT_TRUE(saver.submit(ordered("quietShort", true, order, quiet, 30010)));
    release.set_value();
    saver.stop();

    const size_t backlog = size_t(15 * groups);
    ASSERT_EQ(order.size(), writtenBefore + 1 + backlog + 7);
    EXPECT_EQ(order[writtenBefore], "held");
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(order[writtenBefore + 1 + k], "quiet" + std::to_string(k));
    const size_t shortAt = size_t(std::find(order.begin(), order.end(), "quietShort") - order.begin());
    EXPECT_LT(shortAt - writtenBefore, backlog / 2) << "the short talk waited for most of the flood's backlog";
    // Each flooded group's own saves keep their order.
    std::vector<int> lastSecond(groups, -1);
    for (const std::string& name : order) {
        int g = 0;
        int second = 0;
        if (std::sscanf(name.c_str(), "flood%d-%d", &g, &second) != 2)
            continue;
        EXPECT_LT(lastSecond[size_t(g)], second) << name;
        lastSecond[size_t(g)] = second;
    }
}

// What the stop's test saves wait on: commits held until the disk is let go, as a disk whose syncs
// take many times longer than usual holds a worker per batch.
class SlowDisk {
public:
    std::shared_future<void> syncs() const { return gate_; }
    void letGo() { release_.set_value(); }

private:
    std::promise<void> release_;
    std::shared_future<void> gate_{release_.get_future().share()};
};

// A recording handed to the saver (admitted when it began, as every recording is).
class RecordingSave : public TimelineSaver::Job {
public:
    RecordingSave(std::string name, bool behind, SaveBacklogAccount& group, int64_t atMs,
                  std::vector<std::string>& written, std::mutex& mutex, std::shared_future<void> disk)
        : name_(std::move(name)), written_(written), mutex_(mutex), disk_(std::move(disk))
    {
        path = "/nonexistent/" + name_;
        behindFloods = behind;
        account = &group;
        submittedNs = atMs * 1000000;
        admitted = true;
        heldBytes = 100;
    }
    void stageFile() override {}
    bool commitFile() override
    {
        disk_.wait();
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back(name_);
        return false;
    }

private:
    std::string name_;
    std::vector<std::string>& written_;
    std::mutex& mutex_;
    std::shared_future<void> disk_;
};

// A stop after a thin flood on a slow disk: 40 groups got a recording a second each for 30 s (four
// datagrams apiece, enough to pass for talks) and a few more of a couple of datagrams (no proved
// talker); the disk holds every worker. Three quiet groups each have a talk and a short talk (too
// short to prove its talker) waiting. The stop's time for the flood's saves has run out: every
// quiet and every short talk is written, the flood's saves still waiting are dropped, counted and
// said in a line, and the stop ends.
TEST(TimelineSaverStop, WhatTheStopHasNoTimeForIsTheFloodsAndEveryQuietTalkIsWritten)
{
    ScopedCapturingLogger log;
    TimelineSaver saver;
    saver.start(2, 4);
    SlowDisk disk;
    std::vector<std::string> written;
    std::mutex writtenMutex;
    constexpr int groups = 40;
    std::vector<SaveBacklogAccount> flooded(groups);
    size_t floodSaves = 0;
    for (int second = 0; second < 30; ++second) {
        for (int g = 0; g < groups; ++g, ++floodSaves) {
            const bool proved = g % 4 != 0;
            ASSERT_TRUE(saver.submit(std::make_unique<RecordingSave>(
                "flood", !proved, flooded[size_t(g)], second * 1000 + g, written, writtenMutex, disk.syncs())));
        }
    }
    std::vector<SaveBacklogAccount> quiet(3);
    for (size_t q = 0; q < quiet.size(); ++q) {
        ASSERT_TRUE(saver.submit(
            std::make_unique<RecordingSave>("talk", false, quiet[q], 30000, written, writtenMutex, disk.syncs())));
        ASSERT_TRUE(saver.submit(
            std::make_unique<RecordingSave>("short", true, quiet[q], 30001, written, writtenMutex, disk.syncs())));
    }
    const uint64_t failedBefore = TimelineSaveActivity::failed();
    // The stop began as long ago as its time for the flood's saves: they go now, the rest has the
    // time left before every save would be dropped.
    auto stopped = std::async(std::launch::async, [&] {
        saver.stop(TimelineSaver::stopRowGraceMs, Utils::getMonotonicMs() - TimelineSaver::stopLaterSavesMs);
    });
    const bool dropping = eventually([&] { return saver.stats().savesDropped > 0; });
    disk.letGo();
    const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stopped.wait();
    ASSERT_TRUE(dropping) << "nothing of the flood was dropped";
    ASSERT_TRUE(ended);

    const TimelineSaver::Stats stats = saver.stats();
    const auto count = [&](const std::string& name) {
        return size_t(std::count(written.begin(), written.end(), name));
    };
    EXPECT_EQ(count("talk"), quiet.size());
    EXPECT_EQ(count("short"), quiet.size());
    EXPECT_EQ(count("flood") + stats.savesDropped, floodSaves);
    // Those past their groups' shares (most of each group's after its first dozen or so).
    EXPECT_GT(stats.savesDropped, floodSaves / 4);
    EXPECT_EQ(stats.savesDropped, stats.savesDroppedPastShare);
    EXPECT_EQ(TimelineSaveActivity::failed() - failedBefore, stats.savesDropped);
    const std::vector<std::string> lines = log.logger.texts(ILogger::levelError, "TimelineSaver");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("stop: " + std::to_string(stats.savesDropped) + " recordings dropped unwritten", 0), 0u)
        << lines[0];
}

// The same stop through the timeline manager, with real recordings on a disk whose syncs are held:
// the quiet group's talks are written, the flood's recordings past their groups' shares are
// dropped (their staged files removed, their rows not written, what they held given back), and the
// stop ends.
TEST(TimelineSaverStop, AStopOutOfTimeLeavesNothingOfWhatItDropped)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    EventsDatabase db(dir.path("events.db"));
    TimelineManager manager;
    manager.setSaveWorkers(2, 4);
    ASSERT_TRUE(manager.configure(unsignedPolicy(dir, 64), db.db, false));
    ASSERT_TRUE(manager.start());
    constexpr int groups = 5;
    constexpr int each = int(TimelineSaver::laneBurst) + 4;
    std::vector<RefPtr<Timeline>> flooded;
    for (int g = 0; g < groups; ++g)
        flooded.push_back(RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("F" + std::to_string(g), "F")));
    RefPtr<Timeline> quiet = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("QUIET", "Q"));

    SyncGate gate;
    gate.close();
    for (int k = 0; k < each; ++k) {
        for (const RefPtr<Timeline>& timeline : flooded)
            recordSecond(*timeline);
    }
    recordSecond(*quiet);
    recordSecond(*quiet);
    auto stopped = std::async(std::launch::async,
                              [&] { return manager.stop(Utils::getMonotonicMs() - TimelineSaver::stopLaterSavesMs); });
    const bool dropping = eventually([&] { return manager.saver().stats().savesDropped > 0; });
    gate.open();
    const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stopped.wait();
    ASSERT_TRUE(dropping);
    ASSERT_TRUE(ended);

    const TimelineSaver::Stats stats = manager.saver().stats();
    EXPECT_EQ(filesIn(dir.path("root/QUIET"), ".wav"), 2u);
    size_t floodFiles = 0;
    for (int g = 0; g < groups; ++g) {
        const std::string folder = dir.path("root/F" + std::to_string(g));
        floodFiles += filesIn(folder, ".wav");
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            EXPECT_EQ(it->path().extension(), ".wav") << "left behind: " << it->path();
    }
    EXPECT_EQ(stats.savesDropped, size_t(groups * (each - int(TimelineSaver::laneBurst))));
    EXPECT_EQ(floodFiles + stats.savesDropped, size_t(groups * each));
    EXPECT_EQ(db.count(), floodFiles + 2);
    EXPECT_EQ(manager.saver().heldSaveBytes(), 0u);
    flooded.clear();
    quiet.reset();
}

// Save workers the scheduler starves while they hold the saver's lock: once starved, each worker
// that looks for work is held there until fed.
class StarvedWorkers {
public:
    StarvedWorkers()
    {
        starved_ = 0;
        TimelineSaver::setHeldLockHookForTesting(&StarvedWorkers::hook);
    }
    ~StarvedWorkers()
    {
        feed();
        TimelineSaver::setHeldLockHookForTesting(nullptr);
    }
    void starve() { starve_ = true; }
    void feed() { starve_ = false; }
    int count() const { return starved_.load(); }

private:
    static void hook()
    {
        if (!starve_.load())
            return;
        ++starved_;
        while (starve_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static inline std::atomic<bool> starve_{false};
    static inline std::atomic<int> starved_{0};
};

// The main queue ends recordings while every save worker that holds the saver's lock gets no CPU
// (held there, as the scheduler holds a background thread on cores the voice threads keep busy):
// each save is handed over all the same, and written once the workers run again.
TEST(TimelineSaverHandOver, ASaveIsHandedOverWhileTheWorkersHoldingTheLockAreStarved)
{
    StarvedWorkers starved;
    TimelineSaver saver;
    saver.start(4, 4);
    std::vector<std::string> written;
    std::mutex writtenMutex;
    std::promise<void> diskReady;
    diskReady.set_value();
    const std::shared_future<void> disk = diskReady.get_future().share();
    SaveBacklogAccount group;
    const auto recording = [&] {
        return std::make_unique<RecordingSave>("r", false, group, 0, written, writtenMutex, disk);
    };
    starved.starve();
    ASSERT_TRUE(saver.submit(recording()));
    ASSERT_TRUE(eventually([&] { return starved.count() >= 1; }));

    std::promise<void> handedOver;
    std::thread mainQueue([&] {
        for (int i = 0; i < 20; ++i)
            saver.submit(recording());
        handedOver.set_value();
    });
    const bool returned = handedOver.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    starved.feed();
    mainQueue.join();
    EXPECT_TRUE(returned) << "ending a recording waited for a starved worker";
    saver.stop();
    EXPECT_EQ(written.size(), 21u);
}

TEST_F(TimelineSaverStore, RowsPastTheBacklogBoundAreLeftToTheRebuildWithOneLine)
{
    saver.setBacklogLimits(TimelineSaver::maxHeldSaveBytes, 1);
    saver.start(2);
    for (int i = 0; i < 10; ++i) {
        RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
        event->end();
    }
    drain();
    EXPECT_EQ(10u, filesIn(root(), ".json"));
    EXPECT_EQ(0u, db.count());
    EXPECT_EQ(10u, saver.stats().rowsLeft);
    EXPECT_TRUE(incomplete.load());
    EXPECT_EQ(1u, log.logger.texts(ILogger::levelError, "TimelineSaver").size());
}

// The database held by another connection (as by another process) for longer than the busy
// time-out: every file is written, the rows wait (counted as not written) and are all written
// once the database answers again, while running, not only at the next start's rebuild.
TEST_F(TimelineSaverStore, RowsTheDatabaseRefusedAreWrittenOnceItAnswers)
{
    sqlite3_busy_timeout(db.db, 50);
    EventsDatabase other(dir.path("events.db"));
    const uint64_t unwrittenBefore = TimelineSaveActivity::rowsUnwritten();
    saver.start(4);
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
    std::vector<RefPtr<TimelineEvent>> events;
    for (int i = 0; i < 20; ++i)
        events.push_back(recordSecond(*timeline));
    ASSERT_TRUE(eventually([&] { return filesIn(root(), ".wav") == 20; }, std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return TimelineSaveActivity::rowsUnwritten() == unwrittenBefore + 20; },
                           std::chrono::seconds(30)));
    EXPECT_GE(saver.stats().rowRetries, 1u);

    ASSERT_TRUE(other.exec("ROLLBACK;"));
    EXPECT_TRUE(eventually([&] { return db.count("in_progress = 0") == 20; }, std::chrono::seconds(30)));
    drain();
    EXPECT_EQ(unwrittenBefore, TimelineSaveActivity::rowsUnwritten());
    EXPECT_EQ(20u, saver.stats().rowsWritten);
    EXPECT_EQ(0u, saver.stats().rowsLeft);
    EXPECT_FALSE(incomplete.load());
    EXPECT_EQ(1,
              log.logger.count(ILogger::levelInformation, "TimelineSaver",
                               "the database takes the rows of saved events again - every row that waited is written"));
}

// Files groomed while their rows wait for a database that refuses them: their rows no longer count
// as unwritten and are never written; and with none left waiting, the row of a later recording
// still reaches the database once it answers.
TEST_F(TimelineSaverStore, RowsOfGroomedFilesStopWaitingAndLaterRowsAreWritten)
{
    sqlite3_busy_timeout(db.db, 50);
    EventsDatabase other(dir.path("events.db"));
    const uint64_t unwrittenBefore = TimelineSaveActivity::rowsUnwritten();
    const auto unwritten = [&](uint64_t rows) {
        return eventually([&] { return TimelineSaveActivity::rowsUnwritten() == unwrittenBefore + rows; },
                          std::chrono::seconds(30));
    };
    saver.start(2);
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
    std::vector<std::string> groomed;
    for (int i = 0; i < 5; ++i)
        groomed.push_back(recordSecond(*timeline)->id());
    ASSERT_TRUE(unwritten(5));
    for (const std::string& id : groomed)
        ASSERT_TRUE(std::filesystem::remove(root() + "/" + id + ".wav"));
    saver.forgetRowsOf(rowsOf(groomed));
    EXPECT_TRUE(unwritten(0));
    // Past the writer's pause before its next try: it then waits for new rows, and must be woken
    // by the next one although the database refused the last rows it tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(TimelineSaver::rowRetryMaxMs));

    const std::string later = recordSecond(*timeline)->id();
    ASSERT_TRUE(unwritten(1));
    ASSERT_TRUE(other.exec("ROLLBACK;"));
    EXPECT_TRUE(eventually([&] { return db.count() == 1; }, std::chrono::seconds(30)));
    drain();
    EXPECT_EQ(1u, db.count("event_id = '" + later + "'"));
    EXPECT_EQ(1u, db.count());
    EXPECT_TRUE(unwritten(0));
    EXPECT_FALSE(incomplete.load());
}

// Grooming forgets the rows of the files it deleted while a save worker that holds the saver's lock
// gets no CPU: it goes on all the same, and the rows are dropped once the workers run again, so
// only the rows of the files still there reach the database.
TEST_F(TimelineSaverStore, GroomingForgetsRowsWithoutWaitingForAStarvedWorker)
{
    sqlite3_busy_timeout(db.db, 50);
    EventsDatabase other(dir.path("events.db"));
    const uint64_t unwrittenBefore = TimelineSaveActivity::rowsUnwritten();
    const auto unwritten = [&](uint64_t rows) {
        return eventually([&] { return TimelineSaveActivity::rowsUnwritten() == unwrittenBefore + rows; },
                          std::chrono::seconds(30));
    };
    saver.start(2);
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
    const std::string groomed = recordSecond(*timeline)->id();
    const std::string kept = recordSecond(*timeline)->id();
    ASSERT_TRUE(unwritten(2));

    StarvedWorkers starved;
    starved.starve();
    const std::string later = recordSecond(*timeline)->id();
    ASSERT_TRUE(eventually([&] { return starved.count() >= 1; }));
    ASSERT_TRUE(std::filesystem::remove(root() + "/" + groomed + ".wav"));
    std::promise<void> forgot;
    std::thread grooming([&] {
        saver.forgetRowsOf(rowsOf({groomed}));
        forgot.set_value();
    });
    const bool returned = forgot.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    starved.feed();
    grooming.join();
    ASSERT_TRUE(returned) << "grooming waited for a starved save worker";

    EXPECT_TRUE(unwritten(2));
    ASSERT_TRUE(other.exec("ROLLBACK;"));
    EXPECT_TRUE(eventually([&] { return db.count() == 2; }, std::chrono::seconds(30)));
    drain();
    EXPECT_EQ(1u, db.count("event_id = '" + kept + "'"));
    EXPECT_EQ(1u, db.count("event_id = '" + later + "'"));
    EXPECT_EQ(2u, db.count());
    EXPECT_TRUE(unwritten(0));
    EXPECT_FALSE(incomplete.load());
}

// Holds the saver's connection in its busy handler while closed: the row writer then waits with
// its batch taken, as it does for another process's lock. Let go, the write is refused.
class BusyGate : public TimelineStoreTest::Gate {
public:
    explicit BusyGate(sqlite3* database) : database_(database)
    {
        sqlite3_busy_handler(database_, &BusyGate::handler, this);
    }
    ~BusyGate()
    {
        open();
        // Waits for the connection, so for any call of the handler to return.
        sqlite3_busy_handler(database_, nullptr, nullptr);
    }

private:
    static int handler(void* self, int)
    {
        static_cast<BusyGate*>(self)->pass();
        return 0; // refused: the database is busy
    }

    sqlite3* database_;
};

// A recording groomed while its row is on its way to the database, where grooming's look at the
// waiting rows cannot see it: between its file's name and the list of waiting rows (its folder
// being synced), or in the row writer's batch while the database refuses it. Whatever the order,
// the row neither counts as unwritten nor is written, and the row that still waits does both.
class RowGroomedOnItsWay : public TimelineSaverStore {
protected:
    enum class Window { beforeTheWaitingRows, inTheWritersBatch };

    void groomIn(Window window)
    {
        const auto fileOf = [&](const std::string& id) { return root() + "/" + id + ".wav"; };
        const uint64_t unwrittenBefore = TimelineSaveActivity::rowsUnwritten();
        const auto unwritten = [&](uint64_t rows) {
            return eventually([&] { return TimelineSaveActivity::rowsUnwritten() == unwrittenBefore + rows; });
        };
        saver.start(1);
        // The group's folder made, so that each recording syncs its file and then its folder.
        recordSecond(*timeline);
        drain();
        ASSERT_EQ(1u, db.count());

        SyncGate syncs;
        BusyGate busy(db.db);
        EventsDatabase other(dir.path("events.db"));
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
        busy.close();
        const std::string waiting = recordSecond(*timeline)->id();
        ASSERT_TRUE(eventually([&] { return busy.calls() == 1; }));

        // The first row's file is written: the writer holds its row.
        const int syncsBefore = syncs.syncs();
        syncs.close();
        const std::string groomed = recordSecond(*timeline)->id();
        ASSERT_TRUE(eventually([&] { return syncs.syncs() == syncsBefore + 1; }));
        syncs.closeAfter(0); // the file's sync goes, its folder's is held: the file has its name
        ASSERT_TRUE(eventually([&] { return syncs.syncs() == syncsBefore + 2; }));
        ASSERT_TRUE(exists(fileOf(groomed)));
        const uint64_t batches = saver.stats().batches;
        if (window == Window::beforeTheWaitingRows) {
            busy.open();
            ASSERT_TRUE(unwritten(1));
            ASSERT_TRUE(std::filesystem::remove(fileOf(groomed)));
            saver.forgetRowsOf(rowsOf({groomed}));
            syncs.open();
            ASSERT_TRUE(eventually([&] { return saver.stats().batches == batches + 1; }));
        } else {
            syncs.open();
            ASSERT_TRUE(eventually([&] { return saver.stats().batches == batches + 1; }));
            // The first row's try goes once the second waits too: the next try takes both.
            const uint64_t retries = saver.stats().rowRetries;
            busy.closeAfter(0);
            ASSERT_TRUE(eventually([&] { return busy.calls() == 2; }));
            ASSERT_EQ(retries + 1, saver.stats().rowRetries);
            ASSERT_TRUE(std::filesystem::remove(fileOf(groomed)));
            saver.forgetRowsOf(rowsOf({groomed}));
            busy.open();
            ASSERT_TRUE(eventually([&] { return saver.stats().rowRetries == retries + 2; }));
        }
        EXPECT_EQ(unwrittenBefore + 1, TimelineSaveActivity::rowsUnwritten());

        ASSERT_TRUE(other.exec("ROLLBACK;"));
        EXPECT_TRUE(eventually([&] { return db.count("event_id = '" + waiting + "'") == 1; }));
        drain();
        EXPECT_EQ(0u, db.count("event_id = '" + groomed + "'"));
        EXPECT_EQ(2u, db.count());
        EXPECT_TRUE(unwritten(0));
        EXPECT_FALSE(incomplete.load());
    }
};

TEST_F(RowGroomedOnItsWay, BeforeItJoinsTheWaitingRows)
{
    groomIn(Window::beforeTheWaitingRows);
}

TEST_F(RowGroomedOnItsWay, InTheRowWritersRefusedBatch)
{
    groomIn(Window::inTheWritersBatch);
}

// Rows left to the next start's rebuild (past the backlog bound) count as unwritten until their
// files are groomed: the index then lacks nothing of them.
TEST_F(TimelineSaverStore, RowsLeftToTheRebuildStopCountingOnceTheirFilesAreGroomed)
{
    const uint64_t unwrittenBefore = TimelineSaveActivity::rowsUnwritten();
    saver.setBacklogLimits(TimelineSaver::maxHeldSaveBytes, 1);
    saver.start(2);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
        event->end();
        ids.push_back(event->id());
    }
    drain();
    ASSERT_EQ(unwrittenBefore + 4, TimelineSaveActivity::rowsUnwritten());
    // A copy of the same name groomed in another folder is not this file.
    saver.forgetRowsOf({{ids[0], "copy"}});
    EXPECT_EQ(unwrittenBefore + 4, TimelineSaveActivity::rowsUnwritten());
    const std::vector<std::string> groomed = {ids[0], ids[1]};
    for (const std::string& id : groomed)
        ASSERT_TRUE(std::filesystem::remove(root() + "/" + id + ".json"));
    saver.forgetRowsOf(rowsOf(groomed));
    EXPECT_EQ(unwrittenBefore + 2, TimelineSaveActivity::rowsUnwritten());
}

// A stop while the database refuses the rows (another process holds it): every file is written,
// and the rows are left to the next start's rebuild as soon as the database refuses them again,
// not once the stop's grace for rows has run out (the stop no longer waits for locks then, so
// each later try would be refused as well).
TEST_F(TimelineSaverStore, AStopLeavesRefusedRowsAtOnceInsteadOfWaitingOutItsGrace)
{
    sqlite3_busy_timeout(db.db, 50);
    EventsDatabase other(dir.path("events.db"));
    saver.start(2);
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
    for (int i = 0; i < 5; ++i)
        recordSecond(*timeline);
    ASSERT_TRUE(eventually([&] { return saver.stats().rowRetries >= 1; }, std::chrono::seconds(30)));

    // A grace far beyond the wait below: only a stop that leaves refused rows at once ends in it.
    auto stopped = std::async(std::launch::async, [&] { saver.stop(3600 * 1000); });
    const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ASSERT_TRUE(other.exec("ROLLBACK;")); // lets a stop still in its grace end
    stopped.wait();
    ASSERT_TRUE(ended) << "the stop waited out its grace for rows the database refused";
    EXPECT_EQ(5u, filesIn(root(), ".wav"));
    EXPECT_EQ(0u, db.count());
    EXPECT_EQ(5u, saver.stats().rowsLeft);
    EXPECT_TRUE(incomplete.load());
}

// The database held by another connection (as by another process) with BEGIN EXCLUSIVE: files are
// written all the same, the stop ends in a bounded time with every recording on disk, and the rows
// it could not write come back with the next start's rebuild.
TEST(TimelineSaverStop, FilesNeverWaitForALockedDatabaseAndTheStopLeavesRowsToTheRebuild)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    EventsDatabase db(dir.path("events.db"));
    EventsDatabase other(dir.path("events.db"));
    TaskExecutor worker;
    worker.setName("slowIo");
    worker.start(0);
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = dir.path("root");
    policy.security.certificate = RecordingTest::testIdentity().certificatePem;
    policy.security.key = RecordingTest::testIdentity().privateKeyPem;
    TimelineManager manager;
    manager.setWorkerQueue(&worker);
    ASSERT_TRUE(manager.configure(policy, db.db, false));
    ASSERT_TRUE(manager.start());
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));

    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back(dir.path("root/g/" + recordSecond(*timeline)->id() + ".wav"));
    EXPECT_TRUE(eventually([&] {
        for (const std::string& path : paths)
            if (!exists(path))
                return false;
        return true;
    })) << "files waited for rows";

    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    // Bounded by the rows' grace and one busy time-out, not by a busy time-out per row.
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(manager.isIndexIncomplete());
    timeline.reset();
    ASSERT_TRUE(other.exec("ROLLBACK;"));
    for (const std::string& path : paths)
        EXPECT_TRUE(verifies(path)) << path;

    TimelineManager next;
    next.setWorkerQueue(&worker);
    ASSERT_TRUE(next.configure(policy, db.db, true));
    ASSERT_TRUE(next.start());
    EXPECT_EQ(40u, db.count("in_progress = 0"));
    next.stop();
    worker.stop();
}

// A disk that takes no sync at all for a while and a memory quota of 1 MB: what the quota holds
// (running recordings and waiting saves together) stays within it, recordings that find no room
// are counted and said once, and once the disk answers every recording is saved with its row.
TEST(TimelineSaverOverload, SlowDiskKeepsMemoryWithinTheQuotaAndSavesEverythingHeldAfterwards)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    EventsDatabase db(dir.path("events.db"));
    const ConfigurationObjects::EnginePolicyTimelines policy = unsignedPolicy(dir, 1);
    TimelineManager manager;
    ASSERT_TRUE(manager.configure(policy, db.db, false));
    ASSERT_TRUE(manager.start());
    RefPtr<Timeline> timeline = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("g", "G"));

    SyncGate gate;
    gate.close();
    for (int i = 0; i < 100; ++i) {
        recordSecond(*timeline);
        // A group recording alone keeps half the quota free for a group that starts.
        ASSERT_LE(manager.memoryInUseBytes(), manager.memoryQuotaBytes() / 2);
    }
    // 16,000 bytes a recording within 500,000: 31 whole; the 32nd gets 4,000 bytes, too few for its
    // one write of a second, and loses it whole like the 68 after it.
    EXPECT_EQ(69u, manager.recordingsShort());
    EXPECT_EQ(69 * 1000, manager.shortAudioMs());
    std::vector<std::string> shortLines;
    for (const std::string& line : log.logger.texts(ILogger::levelError, "TimelineManager"))
        if (line.find("recording of group ") == 0)
            shortLines.push_back(line);
    ASSERT_EQ(1u, shortLines.size()) << "throttled";
    EXPECT_EQ(0u, shortLines[0].find("recording of group g lost 1000 ms of audio")) << shortLines[0];

    gate.open();
    EXPECT_TRUE(eventually([&] { return manager.saver().isIdle(); }, std::chrono::seconds(60)));
    EXPECT_EQ(100u, filesIn(dir.path("root/g"), ".wav"));
    EXPECT_EQ(100u, db.count());
    EXPECT_EQ(0u, manager.memoryInUseBytes());
    manager.stop();
}

// Short recordings of many groups while the disk takes no sync. Once the quota's audio is used up
// a new recording gets none, but its save still holds its texts and objects, and every recording
// holds whole chunks: what the recordings hold beyond the quota's count is counted toward the
// saver's bound, and at that bound new recordings are refused (counted, one line) rather than
// held. Once the disk answers every recording admitted is saved with its row.
TEST(TimelineSaverOverload, ShortRecordingsOfManyGroupsHoldNoMoreThanTheQuotaAndTheSaversBound)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    EventsDatabase db(dir.path("events.db"));
    const ConfigurationObjects::EnginePolicyTimelines policy = unsignedPolicy(dir, 1);
    TimelineManager manager;
    ASSERT_TRUE(manager.configure(policy, db.db, false));
    ASSERT_TRUE(manager.start());
    constexpr size_t bound = 2u * 1024u * 1024u;
    manager.saver().setBacklogLimits(bound, TimelineSaver::maxHeldRowBytes);
    std::vector<RefPtr<Timeline>> timelines;
    for (int g = 0; g < 40; ++g)
        timelines.push_back(RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("G" + std::to_string(g), "G")));
    RecordingChunkPool& pool = RecordingChunkPool::instance();
    auto chunkBytesHeld = [&] { return (pool.totalChunks() - pool.idleChunks()) * RecordingChunkPool::chunkBytes; };
    const size_t heldBefore = chunkBytesHeld();
    // A 30 s recording at 8 kHz as the group's full length: no group nears its share.
    constexpr uint64_t full = 480000;
    const std::vector<int16_t> packet(160, 1000); // 20 ms; its recording takes an eighth of a second

    SyncGate gate;
    gate.close();
    size_t admitted = 0;
    size_t refused = 0;
    for (int i = 0; i < 3000; ++i) {
        Timeline& timeline = *timelines[size_t(i) % timelines.size()];
        if (!timeline.quotaManager()->admitEvent(full)) {
            ++refused;
            continue;
        }
        ++admitted;
        RefPtr<TimelineEvent> event(timeline.beginEvent(1, TimelineEvent::contentAudio, 1, 0));
        event->audioBuffer()->setSamplingRate(8000);
        event->audioBuffer()->setChannels(1);
        event->writeAudio(packet.data(), packet.size());
        event->end();
        ASSERT_LE(chunkBytesHeld() - heldBefore, manager.memoryInUseBytes() + manager.saver().heldSaveBytes())
            << "recording " << i;
        ASSERT_LE(manager.saver().heldSaveBytes(), bound + 8192) << "recording " << i;
    }
    // 2,000 bytes a recording: 500 fill the quota, and the later ones lose their audio.
    EXPECT_EQ(manager.memoryInUseBytes(), manager.memoryQuotaBytes());
    EXPECT_GT(admitted, 600u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(manager.recordingsShort(), admitted - 500);
    uint64_t counted = 0;
    for (int g = 0; g < 40; ++g)
        counted += manager.refusedEventCount("G" + std::to_string(g));
    EXPECT_EQ(counted, refused);
    size_t refusalLines = 0;
    for (const std::string& line : log.logger.texts(ILogger::levelWarning, "TimelineManager"))
        refusalLines += line.find("saves waiting for the disk hold") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refusalLines, 1u) << "throttled";

    gate.open();
    EXPECT_TRUE(eventually([&] { return manager.saver().isIdle(); }, std::chrono::seconds(60)));
    size_t files = 0;
    for (int g = 0; g < 40; ++g)
        files += filesIn(dir.path("root/G" + std::to_string(g)), ".wav");
    EXPECT_EQ(admitted, files);
    EXPECT_EQ(admitted, db.count());
    EXPECT_EQ(0u, manager.memoryInUseBytes());
    EXPECT_EQ(0u, manager.saver().heldSaveBytes());
    EXPECT_EQ(heldBefore, chunkBytesHeld());
    EXPECT_TRUE(timelines.front()->quotaManager()->admitEvent(full));
    timelines.clear();
    manager.stop();
}

// While the disk is stalled, groups ending short recording after recording fill the saver's bound.
// A group whose talker makes a few long recordings holds little of it: its recordings are still
// taken, while the groups that filled the bound are refused; once the disk answers all are saved.
TEST(TimelineSaverOverload, GroupsFillingTheBacklogDoNotCostAQuietGroupItsRecordings)
{
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    EventsDatabase db(dir.path("events.db"));
    const ConfigurationObjects::EnginePolicyTimelines policy = unsignedPolicy(dir, 64);
    TimelineManager manager;
    ASSERT_TRUE(manager.configure(policy, db.db, false));
    ASSERT_TRUE(manager.start());
    constexpr size_t bound = 1024u * 1024u;
    manager.saver().setBacklogLimits(bound, TimelineSaver::maxHeldRowBytes);
    std::vector<RefPtr<Timeline>> flooded;
    for (int g = 0; g < 40; ++g)
        flooded.push_back(RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("F" + std::to_string(g), "F")));
    RefPtr<Timeline> quiet = RefPtr<Timeline>::adopt(manager.getOrCreateTimeline("QUIET", "Q"));
    constexpr uint64_t full = 480000;
    const std::vector<int16_t> packet(160, 1000);

    SyncGate gate;
    gate.close();
    size_t floodRefused = 0;
    size_t floodSaved = 0;
    for (int i = 0; i < 3000 && floodRefused < 200; ++i) {
        Timeline& timeline = *flooded[size_t(i) % flooded.size()];
        if (!timeline.quotaManager()->admitEvent(full)) {
            ++floodRefused;
            continue;
        }
        ++floodSaved;
        RefPtr<TimelineEvent> event(timeline.beginEvent(1, TimelineEvent::contentAudio, 1, 0));
        event->audioBuffer()->setSamplingRate(8000);
        event->audioBuffer()->setChannels(1);
        event->writeAudio(packet.data(), packet.size());
        event->end();
    }
    ASSERT_EQ(floodRefused, 200u) << "the flood fills the bound";
    ASSERT_GE(manager.saver().heldSaveBytes(), bound);
    // The quiet group's talker, one transmission after the other, each waiting for the disk too.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(quiet->quotaManager()->admitEvent(full)) << "transmission " << k;
        recordSecond(*quiet);
        EXPECT_FALSE(flooded[size_t(k)]->quotaManager()->admitEvent(full)) << "transmission " << k;
    }
    EXPECT_EQ(manager.refusedEventCount("QUIET"), 0u);

    gate.open();
    EXPECT_TRUE(eventually([&] { return manager.saver().isIdle(); }, std::chrono::seconds(60)));
    EXPECT_EQ(filesIn(dir.path("root/QUIET"), ".wav"), 3u);
    EXPECT_EQ(floodSaved + 3, db.count());
    EXPECT_EQ(0u, manager.saver().heldSaveBytes());
    EXPECT_TRUE(flooded.front()->quotaManager()->admitEvent(full));
    flooded.clear();
    quiet.reset();
    manager.stop();
}

TEST(TimelineManagerShortfall, OneLineAtOnceThenOnePerIntervalWithWhatCameBetween)
{
    ScopedCapturingLogger log;
    TimelineManager manager;
    manager.onRecordingShort("a", 100, 1000);
    manager.onRecordingShort("b", 200, 2000);
    manager.onRecordingShort("c", 300, 3000);
    manager.onRecordingShort("d", 400, 1000 + TimelineManager::shortfallLogIntervalMs);
    EXPECT_EQ(4u, manager.recordingsShort());
    EXPECT_EQ(1000, manager.shortAudioMs());
    EXPECT_EQ((std::vector<std::string>{
                  "recording of group a lost 100 ms of audio: the timeline memory quota is used up (1 recordings short "
                  "so far; 0 more lost 0 ms since the last such line)",
                  "recording of group d lost 400 ms of audio: the timeline memory quota is used up (4 recordings short "
                  "so far; 2 more lost 500 ms since the last such line)"}),
              log.logger.texts(ILogger::levelError, "TimelineManager"));
}

// Shortfalls that stop coming (new recordings refused, say) are still said, once the interval
// has passed, by the next offer of grooming, and only once.
TEST(TimelineManagerShortfall, HeldBackShortfallsAreSaidOnceTheIntervalHasPassed)
{
    ScopedCapturingLogger log;
    TimelineManager manager;
    manager.onRecordingShort("a", 100, 1000);
    manager.onRecordingShort("b", 200, 2000);
    manager.onRecordingShort("c", 300, 3000);
    manager.groomEvents(1000 + TimelineManager::shortfallLogIntervalMs - 1);
    EXPECT_EQ(1u, log.logger.texts(ILogger::levelError, "TimelineManager").size());
    manager.groomEvents(1000 + TimelineManager::shortfallLogIntervalMs);
    manager.groomEvents(1000 + 3 * TimelineManager::shortfallLogIntervalMs);
    EXPECT_EQ((std::vector<std::string>{
                  "recording of group a lost 100 ms of audio: the timeline memory quota is used up (1 recordings short "
                  "so far; 0 more lost 0 ms since the last such line)",
                  "2 more recordings lost 500 ms of audio: the timeline memory quota is used up (3 recordings short so "
                  "far)"}),
              log.logger.texts(ILogger::levelError, "TimelineManager"));
}

} // namespace

} // namespace TimelineSaverTests
