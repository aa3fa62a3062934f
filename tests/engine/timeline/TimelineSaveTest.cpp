/*
 * Saves timeline events and then checks every trace they leave: the file on disk, its row in the
 * SQLite index, the process-wide save counters and the error log. Ending or saving an event hands
 * work to the saver's threads, so a test usually acts, drains the saver and only then looks. A
 * recording's row follows its file and is left out if the file fails, while a JSON event keeps its
 * row even without a file. Other tests hold up the disk or the connection, stop or remove the
 * saver, block the group directory or break the signing pair, to show what is kept, counted and
 * logged in each case.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "shared/Utils.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace TimelineSaveTests {

namespace {

using TimelineStoreTest::EventsDatabase;

// Follows symbolic links, and reports false for any failure of stat, not only for a missing file.
bool exists(const std::string& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

// Collects bare names at any depth, so leftover temporary files show up too. Because of the error
// code, a root that does not exist gives an empty list instead of an exception. The order is
// unspecified, so only lists of at most one name can be compared directly.
std::vector<std::string> filesUnder(const std::string& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            out.push_back(it->path().filename().string());
    return out;
}

class TimelineSave : public testing::Test {
protected:
    TimelineSave() : db(dir.path("events.db")), timeline(new Timeline("group-1", "Group One"))
    {
        saver.start(4);
        timeline->setThisNodeId("node-self");
        timeline->setQuotaManager(&quota);
        timeline->setDirectory(root());
        timeline->setDatabase(db.db);
        timeline->setSaver(&saver);
        // The saving code raises this flag through the pointer when a row is lost, so the flag has
        // to outlive the timeline and the saver's work.
        timeline->setIndexIncompleteFlag(&incomplete);
    }
    // Stops the saver while the database and the flag still exist. One test has already stopped it
    // by then, so a second stop must be harmless.
    ~TimelineSave() override { saver.stop(); }

    std::string root() const { return dir.path("store/group-1"); }

    // After the event has its path: a file takes the group directory's name, so nothing can be
    // written there.
    void blockGroupDirectory()
    {
        std::filesystem::remove_all(root());
        // The parent has to exist, or the stream below would fail to open without a word and
        // nothing would be blocked.
        std::filesystem::create_directories(dir.path("store"));
        std::ofstream(root()) << "in the way";
    }

    // Affects events saved from here on and has no counterpart to undo it, which is why the loops
    // that use it go through the unsigned case first.
    void sign()
    {
        timeline->setCertificate(RecordingTest::testIdentity().certificatePem);
        timeline->setPrivateKey(RecordingTest::testIdentity().privateKeyPem);
    }

    // One second of 8000 Hz mono, ended (and so saved).
    RefPtr<TimelineEvent> recordSecond()
    {
        RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0));
        event->audioBuffer()->setSamplingRate(8000);
        event->audioBuffer()->setChannels(1);
        std::vector<int16_t> samples(8000);
        // A repeating ramp between -1000 and 999, well inside 16 bits: sample 0 is -1000, and
        // sample 100 is 3700 % 2000 - 1000 = 700.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t((i * 37) % 2000 - 1000);
        event->writeAudio(samples.data(), samples.size());
        event->end();
        return event;
    }

    // An idle saver has run the file and row writes queued so far, so results can be read after
    // this. A failed ASSERT leaves only this method, and the test itself goes on.
    void drain()
    {
        ASSERT_TRUE(eventually([&] { return saver.isIdle(); }));
    }

    // The id is pasted into the SQL, which suits the ids that the timeline makes. A missing row
    // gives an empty map, and indexing that yields empty text, so comparisons fail plainly instead
    // of throwing.
    std::map<std::string, std::string> rowOf(const std::string& id)
    {
        auto rows = db.rows("SELECT * FROM timeline_events WHERE event_id = '" + id + "';");
        return rows.empty() ? std::map<std::string, std::string>() : rows[0];
    }

    // Declared in order of dependence: the database file lies in the directory, and the timeline,
    // destroyed first, points to everything above it.
    TemporaryDirectory dir;
    EventsDatabase db;
    TimelineSaver saver;
    TimelineStoreTest::UnlimitedQuota quota;
    std::atomic<bool> incomplete{false};
    RefPtr<Timeline> timeline;
};

TEST_F(TimelineSave, EndedRecordingGetsItsFileThenItsRowSignedOrNot)
{
    for (bool signedFile : {false, true}) {
        SCOPED_TRACE(signedFile ? "signed" : "unsigned");
        if (signedFile)
            sign();
        RefPtr<TimelineEvent> event = recordSecond();
        drain();
        const std::string path = root() + "/" + event->id() + ".wav";
        auto row = rowOf(event->id());
        ASSERT_FALSE(row.empty());
        EXPECT_EQ("0", row["in_progress"]);
        EXPECT_EQ("file://" + path, row["file_uri"]);
        EXPECT_EQ("group-1", row["group_id"]);
        EXPECT_EQ("node-self", row["this_node_id"]);
        EXPECT_EQ("1", row["direction"]);

        std::string metadata;
        size_t count = 0;
        RecordingTest::EvpVerifier verifier;
        // The verifier is passed only for the signed round. The metadata read from the file must
        // equal the row's text exactly, so file and index describe the event in the same words.
        ASSERT_TRUE(RiffUtils::readRiff(
            path, {.sampleCount = &count, .metadata = &metadata, .verifier = signedFile ? &verifier : nullptr}));
        EXPECT_EQ(8000u, count);
        EXPECT_EQ(metadata, row["metadata"]);
        TimelineEvent read;
        ASSERT_TRUE(read.deserialize(metadata));
        EXPECT_EQ(event->id(), read.id());
        // The text was made after the end, so the stored event must no longer claim to be running.
        EXPECT_FALSE(read.inProgress());
    }
    EXPECT_FALSE(incomplete.load());
}

TEST_F(TimelineSave, KeyIsParsedOnceAndKeptForEveryRecording)
{
    // A key read from a file: once parsed, the file is no longer needed.
    const std::string keyFile = dir.path("key.pem");
    std::ofstream(keyFile) << RecordingTest::testIdentity().privateKeyPem;
    timeline->setCertificate(RecordingTest::testIdentity().certificatePem);
    timeline->setPrivateKey("@file://" + keyFile);
    RefPtr<TimelineEvent> first = recordSecond();
    drain();
    // Removed only after the drain, because until then the first signing may still need the file.
    // If the second recording read the key again, it could not be signed and its verification
    // would fail.
    std::filesystem::remove(keyFile);
    RefPtr<TimelineEvent> second = recordSecond();
    drain();
    for (const RefPtr<TimelineEvent>& event : {first, second}) {
        RecordingTest::EvpVerifier verifier;
        EXPECT_TRUE(RiffUtils::readRiff(root() + "/" + event->id() + ".wav", {.verifier = &verifier}));
    }
}

TEST_F(TimelineSave, SavesCountAsInProgressUntilTheirQueuedWritesHaveRun)
{
    sign();
    // The counters belong to the whole process and keep what earlier tests added, so they are
    // compared with their values from before.
    const uint64_t inProgressBefore = TimelineSaveActivity::inProgress();
    const uint64_t begunBefore = TimelineSaveActivity::begun();
    TimelineStoreTest::SyncGate gate;
    // Closed before the recording ends, so its write is sure to be caught halfway: begun, counted
    // as in progress, and with no file yet.
    gate.close();
    RefPtr<TimelineEvent> event = recordSecond();
    const std::string path = root() + "/" + event->id() + ".wav";
    EXPECT_GT(TimelineSaveActivity::begun(), begunBefore);
    EXPECT_EQ(inProgressBefore + 1, TimelineSaveActivity::inProgress()) << "the signed write waits for the disk";
    EXPECT_FALSE(exists(path));
    gate.open();
    drain();
    EXPECT_TRUE(exists(path));
    // Polled instead of read once, since the count need not have dropped at the very moment the
    // saver turns idle.
    EXPECT_TRUE(eventually([&] { return TimelineSaveActivity::inProgress() == inProgressBefore; }));
}

TEST_F(TimelineSave, EndingARecordingNeverWaitsForTheDatabaseConnection)
{
    // The worker holds the connection, as it does through a row write or a checkpoint.
    sqlite3_mutex* connection = sqlite3_db_mutex(db.db);
    ASSERT_NE(nullptr, connection);
    for (bool signedFile : {false, true}) {
        SCOPED_TRACE(signedFile ? "signed" : "unsigned");
        if (signedFile)
            sign();
        OstrelSemaphore holding, letGo;
        // A separate thread holds the mutex because SQLite's connection mutex is recursive and
        // must be left by the thread that entered it. The first semaphore reports that it is held;
        // the second says when to let go.
        std::thread holder([&] {
            sqlite3_mutex_enter(connection);
            holding.notify();
            letGo.wait();
            sqlite3_mutex_leave(connection);
        });
        holding.wait();
        std::atomic<bool> ended{false};
        RefPtr<TimelineEvent> event;
        // The end runs on its own thread so that a blocked end shows up as a timeout and does not
        // hang the test. The event is read only after the join.
        std::thread ender([&] {
            event = recordSecond();
            ended = true;
        });
        // Generous: an unsigned recording is written (and synced) by the ender itself.
        EXPECT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(30)))
            << "the end waited for the connection";
        // Reached even after a timeout, because the check above is an EXPECT. Without the release
        // a blocked ender would never return and the joins would hang.
        letGo.notify();
        ender.join();
        holder.join();
        drain();
        EXPECT_TRUE(exists(root() + "/" + event->id() + ".wav"));
        EXPECT_EQ("0", rowOf(event->id())["in_progress"]);
    }
    EXPECT_FALSE(incomplete.load());
}

TEST_F(TimelineSave, StoppedSaverStillGetsSignedFileAndRow)
{
    sign();
    // With the saver stopped, the ending thread does all the work itself, so file and row are
    // checked without a drain.
    saver.stop();
    RefPtr<TimelineEvent> event = recordSecond();
    const std::string path = root() + "/" + event->id() + ".wav";
    RecordingTest::EvpVerifier verifier;
    EXPECT_TRUE(RiffUtils::readRiff(path, {.verifier = &verifier}));
    EXPECT_EQ("0", rowOf(event->id())["in_progress"]);
}

TEST_F(TimelineSave, TimelineWithoutSaverWritesFileAndRowAtOnce)
{
    // Without a saver nothing is queued, signed or not, so both results must be there as soon as
    // the end returns.
    timeline->setSaver(nullptr);
    for (bool signedFile : {false, true}) {
        if (signedFile)
            sign();
        RefPtr<TimelineEvent> event = recordSecond();
        EXPECT_TRUE(exists(root() + "/" + event->id() + ".wav"));
        EXPECT_EQ("0", rowOf(event->id())["in_progress"]) << signedFile;
    }
}

TEST_F(TimelineSave, FailedRecordingWriteLeavesNoRow)
{
    ScopedCapturingLogger log;
    RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    // Comes after beginEvent, when the event already has its path, so the failure happens in the
    // write and not in choosing a place.
    blockGroupDirectory();
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    std::vector<int16_t> samples(800, 5);
    event->writeAudio(samples.data(), samples.size());
    // The buffer is finalised and saved by hand instead of through end(), so that the value
    // returned by save() can be checked.
    event->audioBuffer()->finalize();
    const uint64_t failedBefore = TimelineSaveActivity::failed();
    EXPECT_TRUE(event->save()); // taken by the saver; the write fails there
    drain();
    EXPECT_EQ(failedBefore + 1, TimelineSaveActivity::failed()) << "a lost recording is counted";
    EXPECT_EQ(0u, db.count());
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineEvent",
                                  "cannot save event " + event->id() + " to '" + root() + "/" + event->id() + ".wav'"));
    // The flag stands for a row that could not be written. Here the row was deliberately left out
    // because its file failed, so the index lacks nothing it should have.
    EXPECT_FALSE(incomplete.load());
}

// A timeline asked to sign whose pair cannot sign validly (a certificate that does not load, a key
// of another certificate) keeps its recordings and events, but unsigned: each counts as a failed
// save, so that a host reading the count sees what it lost.
TEST_F(TimelineSave, EventsLeftUnsignedThoughToBeSignedAreCountedFailed)
{
    ScopedCapturingLogger log;
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity();
    // The first pair has readable PEM text of the wrong kind. In the second both halves load but
    // do not belong together, which only a comparison of key and certificate can reveal.
    const struct {
        const char* what;
        std::string certificate;
    } pairs[] = {
        {"a PEM block that is not a certificate", RecordingTest::testIdentity().privateKeyPem},
        {"another key's certificate", other.certificatePem},
    };
    struct Case {
        const char* what;
        std::function<RefPtr<TimelineEvent>()> make;
        const char* suffix;
    };
    // Recordings and JSON events are saved in different ways, so each pair is tried on both, four
    // rounds in all.
    const Case cases[] = {
        {"recording", [&] { return recordSecond(); }, ".wav"},
        {"event",
         [&] {
             RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
             event->end();
             return event;
         },
         ".json"},
    };
    for (const auto& pair : pairs) {
        timeline->setCertificate(pair.certificate);
        timeline->setPrivateKey(RecordingTest::testIdentity().privateKeyPem);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(pair.what) + ", " + c.what);
            const uint64_t failedBefore = TimelineSaveActivity::failed();
            RefPtr<TimelineEvent> event = c.make();
            drain();
            EXPECT_TRUE(exists(root() + "/" + event->id() + c.suffix)) << "kept all the same";
            EXPECT_EQ("0", rowOf(event->id())["in_progress"]);
            EXPECT_EQ(failedBefore + 1, TimelineSaveActivity::failed());
            // The message names the event's id, so exactly one is expected in each round although
            // the log keeps growing.
            EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineEvent",
                                          "cannot initialize signer for event '" + event->id() + "'"));
        }
    }
    // Signed as asked: not counted.
    sign();
    const uint64_t failedBefore = TimelineSaveActivity::failed();
    recordSecond();
    drain();
    EXPECT_EQ(failedBefore, TimelineSaveActivity::failed());
}

TEST_F(TimelineSave, InProgressRecordingGetsARowButNoFileAndIsSavedAgainAfterWriting)
{
    RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    std::vector<int16_t> samples(160, 1);
    event->writeAudio(samples.data(), samples.size());
    // Saves the timeline while the recording is still running: the row appears, marked as in
    // progress, but the audio is not written out yet.
    EXPECT_TRUE(timeline->save());
    drain();
    EXPECT_EQ("1", rowOf(event->id())["in_progress"]);
    EXPECT_TRUE(filesUnder(dir.path("store")).empty());

    // Nothing changed: nothing is written.
    db.exec("DELETE FROM timeline_events;");
    EXPECT_TRUE(timeline->save());
    drain();
    EXPECT_EQ(0u, db.count());

    event->writeAudio(samples.data(), samples.size());
    EXPECT_TRUE(timeline->save());
    drain();
    EXPECT_EQ(1u, db.count());
    event->end();
    drain();
}

TEST_F(TimelineSave, SignedJsonEventSignsTheCompactEventObjectAlone)
{
    sign();
    RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
    // The keys are given out of alphabetical order, while nlohmann::json sorts the keys of the
    // objects it parses.
    ASSERT_TRUE(event->setJsonAttachment("{\"b\":[1,2],\"a\":\"x\"}"));
    event->end();
    drain();
    const std::string path = root() + "/" + event->id() + ".json";
    const std::string text = Utils::readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('}', text.back());
    const nlohmann::json file = nlohmann::json::parse(text);
    const std::string eventText = file.at("ostrelEvent").dump();
    // The parsed event, dumped again, must appear in the file character for character. This pins
    // the compact, sorted form that the signature covers, so a reader can rebuild the signed bytes
    // from the parsed file.
    EXPECT_NE(std::string::npos, text.find("{\"ostrelEvent\":" + eventText + ",\"signature\":"));
    const std::string sig = file.at("signature").at("sig").get<std::string>();
    // Two hex digits make one byte.
    std::vector<uint8_t> signature(sig.size() / 2);
    ASSERT_EQ(signature.size(), Utils::hexDecode(sig.c_str(), signature.data(), signature.size()));
    // Verified with the certificate stored in the file itself, over the event object alone,
    // without the wrapping key or the signature.
    EXPECT_TRUE(RecordingTest::opensslVerifies(file.at("signature").at("cert").get<std::string>(),
                                               std::vector<uint8_t>(eventText.begin(), eventText.end()), signature));
    // The row keeps the whole file text, signature included.
    EXPECT_EQ(text, rowOf(event->id())["metadata"]);
    // No temporary file stays beside it.
    EXPECT_EQ(std::vector<std::string>{event->id() + ".json"}, filesUnder(dir.path("store")));
}

TEST_F(TimelineSave, JsonEventWhoseFileCannotBeWrittenStillGetsItsRowUnsigned)
{
    ScopedCapturingLogger log;
    sign();
    RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
    // Done after the event has its path. Unlike a recording, a JSON event has its full content in
    // the row, so the row is still worth writing when the file fails.
    blockGroupDirectory();
    const uint64_t failedBefore = TimelineSaveActivity::failed();
    EXPECT_TRUE(event->save());
    drain();
    EXPECT_EQ(failedBefore + 1, TimelineSaveActivity::failed()) << "a lost event file is counted";
    EXPECT_EQ(event->serialize(true), rowOf(event->id())["metadata"]);
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineEvent",
                                  "cannot create directory '" + root() + "', errno=" + std::to_string(EEXIST)));
    // Comes after the counts are checked, since ending saves the event once more while the
    // directory is still blocked.
    event->end();
    drain();
}

// A group folder that cannot be made fails the save of each event that needs it, naming the
// folder; nothing goes elsewhere (the temporary folder was taken once and kept for good), and the
// first event after the folder is usable again is saved in it.
TEST_F(TimelineSave, BlockedGroupFolderFailsItsSavesAndNothingGoesElsewhere)
{
    ScopedCapturingLogger log;
    const std::string outside = dir.path("outside");
    std::filesystem::create_directories(outside);
    struct Blocker {
        const char* what;
        std::function<void()> block;
        std::string line;
    };
    const Blocker blockers[] = {
        {"a file", [&] { blockGroupDirectory(); },
         "cannot create directory '" + root() + "', errno=" + std::to_string(EEXIST)},
        {"a link",
         [&] {
             // The link leads to a real, empty directory, so a write that followed it would
             // succeed and leave a file there for the check below to find.
             std::filesystem::remove_all(root());
             std::filesystem::create_directories(dir.path("store"));
             std::filesystem::create_directory_symlink(outside, root());
         },
         "cannot use directory '" + root() + "': it is a symbolic link"},
    };
    for (const Blocker& blocker : blockers) {
        for (bool signedFile : {false, true}) {
            SCOPED_TRACE(std::string(blocker.what) + (signedFile ? ", signed" : ", unsigned"));
            timeline->setCertificate(signedFile ? RecordingTest::testIdentity().certificatePem : "");
            timeline->setPrivateKey(signedFile ? RecordingTest::testIdentity().privateKeyPem : "");
            blocker.block();
            // The line names only the directory and returns in the signed round of the same
            // blocker, so the test looks for one more than before: 0 to 1, then 1 to 2.
            const int before = log.logger.count(ILogger::levelError, "TimelineEvent", blocker.line);
            RefPtr<TimelineEvent> lost = recordSecond();
            drain();
            // The event still names its place in the group folder, even though nothing could be
            // stored there.
            EXPECT_EQ("file://" + root() + "/" + lost->id() + ".wav", lost->uri());
            EXPECT_EQ(before + 1, log.logger.count(ILogger::levelError, "TimelineEvent", blocker.line));
            EXPECT_EQ(
                1, log.logger.count(ILogger::levelError, "TimelineEvent",
                                    "cannot save event " + lost->id() + " to '" + root() + "/" + lost->id() + ".wav'"));
            EXPECT_TRUE(rowOf(lost->id()).empty());
            EXPECT_TRUE(filesUnder(outside).empty());
            EXPECT_FALSE(exists(Utils::getTempDirectory() + "/" + lost->id() + ".wav"));

            // Removes the blocking file or the link itself, never the link's target. The folder is
            // then simply absent, and the next save has to create it.
            std::filesystem::remove(root());
            RefPtr<TimelineEvent> kept = recordSecond();
            drain();
            EXPECT_TRUE(exists(root() + "/" + kept->id() + ".wav"));
            EXPECT_EQ("file://" + root() + "/" + kept->id() + ".wav", rowOf(kept->id())["file_uri"]);
        }
    }
}

TEST_F(TimelineSave, SaveRecreatesAGroupDirectoryRemovedMeanwhile)
{
    RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
    // Takes away the parent as well, after the event has its path, so the save must create both
    // levels again.
    std::filesystem::remove_all(dir.path("store"));
    event->end();
    drain();
    EXPECT_TRUE(exists(root() + "/" + event->id() + ".json"));
    EXPECT_EQ(1u, db.count());
}

TEST_F(TimelineSave, RowsWithQuotesAndLargeTransmissionIdsAreBound)
{
    RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
    event->setAlias("o'brien\"; DROP TABLE timeline_events;--");
    event->setNodeId("node'2");
    // This is 2147483649, just above the signed 32-bit range; bound as a signed 32-bit value it
    // would be stored as -2147483647.
    event->setTxId(0x80000001u);
    event->end();
    drain();
    auto row = rowOf(event->id());
    EXPECT_EQ("o'brien\"; DROP TABLE timeline_events;--", row["alias"]);
    EXPECT_EQ("node'2", row["node_id"]);
    // As the metadata shows it, so that a query for the id finds the row.
    EXPECT_EQ("2147483649", row["tx_id"]);
}

TEST_F(TimelineSave, LostRowFlagsTheIndexIncomplete)
{
    ScopedCapturingLogger log;
    // The trigger makes every insert fail inside SQLite while the connection stays usable.
    // RAISE(ABORT) reports SQLITE_CONSTRAINT, which is the 19 in the logged line.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON timeline_events BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    RefPtr<TimelineEvent> event(timeline->beginEvent(7, TimelineEvent::contentJson, 2, 0));
    event->end();
    drain();
    // Read after the drain, because the flag is raised by the queued row write and not by end().
    EXPECT_TRUE(incomplete.load());
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "TimelineEvent",
                                  "database error 19 on INSERT OR REPLACE in offloaded event i/o"));
}

} // namespace

} // namespace TimelineSaveTests
