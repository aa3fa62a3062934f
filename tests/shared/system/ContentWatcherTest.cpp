/*
 * Runs a real watcher thread against a file in a temporary directory, or against a command given
 * after "@", and checks what it reports, when, and how quickly it stops. A Recorder supplies the
 * callback and stores each call under a mutex; the test thread polls it with waitForCount and then
 * examines a snapshot. Expected reports are waited for, while the absence of a report is checked
 * after a fixed sleep. The recorder and the logger are declared before the watcher, so they are
 * still there when the watcher is destroyed.
 */
#include "shared/system/ContentWatcher.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "shared/platform/Platform.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace ContentWatcherTests {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One callback call, with the data copied into a string. dataIsNull is kept apart because a null
// pointer and an empty output both give an empty string.
struct Notification {
    ContentWatcher::NotificationType_t type;
    std::string data;
    bool dataIsNull;
    std::string threadName;
};

// Collects the watcher's notifications.
class Recorder {
public:
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // watching.
    ContentWatcher::Callback callback()
    {
        return [this](ContentWatcher*, ContentWatcher::NotificationType_t type, void* owner, const void* data,
                      size_t length) {
            char name[64];
            // Asked for inside the callback, since it is the calling thread's name that the test
            // wants.
            platformGetThreadName(name, sizeof(name));
            std::lock_guard<std::mutex> lock(mutex);
            ownerSeen = owner;
            notes.push_back({type,
                             data != nullptr ? std::string(static_cast<const char*>(data), length) : std::string(),
                             data == nullptr, name});
        };
    }
    std::vector<Notification> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notes;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notes.size();
    }
    // True as soon as at least count calls have come; more may have arrived by then, so exact
    // numbers are checked separately with size().
    bool waitForCount(size_t count, std::chrono::milliseconds limit = 6000ms)
    {
        return eventually([&] { return size() >= count; }, limit);
    }
    void* ownerSeen = nullptr;

private:
    std::mutex mutex;
    std::vector<Notification> notes;
};

// Gives each test a directory of its own and the path of a file in it. The file does not exist
// until write() is called, which lets a test start with it missing.
class ContentWatcherFixture : public ::testing::Test {
protected:
    void write(const std::string& content)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void setModified(time_t seconds, long nanoseconds)
    {
        // The first entry is the access time, the second the modification time; both are set
        // alike.
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    TemporaryDirectory directory{"ostrel-watcher"};
    // Built from directory, so it must stay declared after it: members are initialised in order of
    // declaration.
    const std::string file = directory.path("watched.json");
};

namespace watcher_tests {

// Suites are named after the class under test.
using ContentWatcher = ContentWatcherFixture;

TEST_F(ContentWatcher, FileReportedAtOnceThenOnEveryChange)
{
    ScopedCapturingLogger log;
    write("{}");
    const time_t second = 1700000000;
    // A fixed time lets the later steps change only the nanoseconds, or only the size, and so test
    // each sign of a change by itself.
    setModified(second, 100);

    Recorder recorder;
    int owner = 0;
    ::ContentWatcher watcher;
    watcher.start(file, 1, &owner, recorder.callback());
    ASSERT_TRUE(recorder.waitForCount(1));
    auto notes = recorder.snapshot();
    EXPECT_EQ(notes[0].type, ::ContentWatcher::ntFirstSeen);
    // For a file the callback gets no content, just the news that there is something to read.
    EXPECT_TRUE(notes[0].dataIsNull);
    EXPECT_EQ(notes[0].threadName, "contentWatcher");
    EXPECT_EQ(recorder.ownerSeen, &owner);

    // Unchanged through the next look: nothing.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(recorder.size(), 1u);

    // Same second, same size, another nanosecond: a second edit within one second.
    write("[]");
    setModified(second, 200);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.snapshot()[1].type, ::ContentWatcher::ntChanged);

    // Size changed while the time was put back.
    write("[1]");
    setModified(second, 200);
    ASSERT_TRUE(recorder.waitForCount(3));
    EXPECT_EQ(recorder.snapshot()[2].type, ::ContentWatcher::ntChanged);

    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "ContentWatcher", "started for '" + file + "'"), 1);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "ContentWatcher", "'" + file + "' changed for the first time"), 1);
    // The edit by nanoseconds and the edit by size; the first sighting has a message of its own.
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "ContentWatcher", "'" + file + "' changed"), 2);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "ContentWatcher", "completed for '" + file + "'"), 1);
}

TEST_F(ContentWatcher, MissingFileIsLoggedAndReportedAsFirstSeenOnceCreated)
{
    ScopedCapturingLogger log;
    Recorder recorder;
    ::ContentWatcher watcher;
    watcher.start(file, 1, nullptr, recorder.callback());
    // At least one, not exactly one: the watcher looks again every second and may fail more than
    // once before the test gets here.
    EXPECT_TRUE(eventually([&] {
        return log.logger.count(ILogger::levelWarning, "ContentWatcher", "stat() failed for '" + file + "'") >= 1;
    }));
    EXPECT_EQ(recorder.size(), 0u);
    write("{}");
    ASSERT_TRUE(recorder.waitForCount(1));
    // Still a first sighting, although earlier looks had failed: what counts is the first time the
    // file is found.
    EXPECT_EQ(recorder.snapshot()[0].type, ::ContentWatcher::ntFirstSeen);
    watcher.stop();
}

TEST_F(ContentWatcher, CommandOutputDeliveredAtEveryLook)
{
    ScopedCapturingLogger log;
    Recorder recorder;
    ::ContentWatcher watcher;
    watcher.start("@echo x", 1, nullptr, recorder.callback());
    // The output is the same each time, yet a second report comes: a command is not compared with
    // its previous result. Two looks a second apart fit well within the 8 seconds.
    ASSERT_TRUE(recorder.waitForCount(2, 8000ms));
    watcher.stop();
    for (const Notification& note : recorder.snapshot()) {
        // A command's output is reported as changed from the very first look, unlike a file.
        EXPECT_EQ(note.type, ::ContentWatcher::ntChanged);
        EXPECT_EQ(note.data, "x\n");
    }
}

TEST_F(ContentWatcher, ZeroIntervalLooksOnceAndStopsPromptly)
{
    ScopedCapturingLogger log;
    Recorder recorder;
    ::ContentWatcher watcher;
    watcher.start("@echo once", 0, nullptr, recorder.callback());
    ASSERT_TRUE(recorder.waitForCount(1));
    // Time in which a watcher that wrongly repeated its look would show up as a second report.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.size(), 1u);
    const auto start = Clock::now();
    watcher.stop();
    EXPECT_LT(Clock::now() - start, 1000ms);

    // Restartable after stop. With an hour's interval only the first look, made at once, can
    // report the file; nor does the long interval delay stop.
    write("{}");
    watcher.start(file, 3600, nullptr, recorder.callback());
    // The recorder still holds the command's report from the first run, so the file's is the
    // second, at index 1.
    ASSERT_TRUE(recorder.waitForCount(2));
    const auto second = Clock::now();
    watcher.stop();
    EXPECT_LT(Clock::now() - second, 10000ms); // far below the hour, far above a loaded machine's delay
    EXPECT_EQ(recorder.snapshot()[1].type, ::ContentWatcher::ntFirstSeen);
}

TEST_F(ContentWatcher, FailingCommandHandsOverEmptyOutput)
{
    ScopedCapturingLogger log;
    Recorder recorder;
    ::ContentWatcher watcher;
    watcher.start("@/nonexistent/groups-command", 0, nullptr, recorder.callback());
    // A command that cannot be started still leads to a report, so the receiver learns of the
    // look; the failure itself is seen in the log.
    ASSERT_TRUE(recorder.waitForCount(1));
    watcher.stop();
    EXPECT_EQ(recorder.snapshot()[0].data, "");
    EXPECT_EQ(log.logger.count(ILogger::levelError, "ContentWatcher",
                               "CreateProcessA() failed with error 2 for '/nonexistent/groups-command'"),
              1);
}

TEST_F(ContentWatcher, StopFromTheCallbackEndsWatching)
{
    ScopedCapturingLogger log;
    // Atomic because the watcher's thread increments it while the test's thread reads it.
    std::atomic<int> calls{0};
    ::ContentWatcher watcher;
    watcher.start("@echo x", 0, nullptr,
                  [&](::ContentWatcher* self, ::ContentWatcher::NotificationType_t, void*, const void*, size_t) {
                      ++calls;
                      self->stop(); // only ends the loop; the join is left to the owner
                  });
    // Turns false without any call from this thread, which shows that the stop inside the callback
    // was enough to end the loop.
    ASSERT_TRUE(eventually([&] { return !watcher.isRunning(); }));
    const auto start = Clock::now();
    // The owner's stop after the loop has ended: it has only a finished thread to join, so it must
    // return promptly and not hang.
    watcher.stop();
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_EQ(calls.load(), 1);
}

} // namespace watcher_tests

} // namespace

} // namespace ContentWatcherTests
