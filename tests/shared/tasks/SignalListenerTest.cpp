/*
 * Checks SignalListener against real named semaphores, with the test itself, and once a forked
 * child, acting as the other process. SemaphoreName gives a test its own name and makes the
 * releases; the listener answers each with a callback, usually onSignal, which records in an Owner
 * what the test checks. Tests first wait for the expected calls, often pause so that an extra one
 * would show, and stop the listener before comparing final counts. A release that no one took is
 * found again in the semaphore's count.
 */
#include "shared/tasks/SignalListener.hpp"

#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace SignalListenerTests {

namespace {

// inside is the number of callbacks in progress and overlaps the number that began while another
// was still in progress.
struct Owner {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int slowMs = 0;
    std::mutex mutex;
    std::string threadName; // guarded by mutex
};

void onSignal(void* user)
{
    auto* owner = static_cast<Owner*>(user);
    // fetch_add returns the value from before the addition, so anything but 0 means another
    // callback has not left yet.
    if (owner->inside.fetch_add(1) != 0) {
        ++owner->overlaps;
    }
    {
        char name[64];
        platformGetThreadName(name, sizeof(name));
        std::lock_guard<std::mutex> lock(owner->mutex);
        owner->threadName = name;
    }
    if (owner->slowMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(owner->slowMs));
    }
    --owner->inside;
    // Raised last, so a test that sees the count reach n knows that n callbacks have finished
    // their recording and their delay.
    ++owner->calls;
}

// The state letter of /proc/<pid>/stat ('S': asleep in a wait); 0 when it cannot be read.
char processState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold spaces; the state follows the last ") ".
    const size_t end = text.rfind(") ");
    // In "12 (a b) S 1" the match is at the closing parenthesis and the letter stands two places
    // on. A file that could not be opened leaves the text empty, which gives npos and so 0.
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

// Returns as soon as the count is reached or passed, so tests that need an exact number compare it
// again afterwards.
bool waitForCalls(const Owner& owner, int count, int timeoutMs)
{
    return eventually([&] { return owner.calls >= count; }, std::chrono::milliseconds(timeoutMs));
}

// A semaphore name of this test alone, removed again at the end.
class SemaphoreName {
public:
    // The process id keeps test processes running at the same time from sharing a semaphore.
    explicit SemaphoreName(const char* what) : name(std::string("ostrel-test.") + what + "." + std::to_string(getpid()))
    {
        // A semaphore left under this name by an earlier process could still hold releases, which
        // would appear as extra callbacks.
        NamedSemaphore::unlink(name);
    }
    ~SemaphoreName() { NamedSemaphore::unlink(name); }

    // Releases the semaphore the way another process would.
    void post(int times = 1) const
    {
        // Opens the semaphore if it exists and otherwise creates it with count 0, so releases can
        // be made before any listener has started. The mode and the 0 matter only on creation.
        sem_t* semaphore = sem_open(("/" + name).c_str(), O_CREAT, 0600, 0);
        ASSERT_NE(SEM_FAILED, semaphore);
        for (int i = 0; i < times; ++i) {
            ASSERT_EQ(0, sem_post(semaphore));
        }
        sem_close(semaphore);
    }

    // Gives -1 when the semaphore cannot be opened. Without O_CREAT, looking at the count never
    // creates the semaphore.
    int value() const
    {
        sem_t* semaphore = sem_open(("/" + name).c_str(), 0);
        if (semaphore == SEM_FAILED) {
            return -1;
        }
        int count = -1;
        sem_getvalue(semaphore, &count);
        sem_close(semaphore);
        return count;
    }

    const std::string name;
};

} // namespace

TEST(SignalListener, EveryReleaseIsOneCallback)
{
    SemaphoreName name("three");
    Owner owner;
    // The three releases arrive well within the first 60 ms callback, so callbacks run in parallel
    // would be caught as overlaps.
    owner.slowMs = 60;
    ScopedCapturingLogger capture;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name.name, &onSignal, &owner));
    name.post(3);
    ASSERT_TRUE(waitForCalls(owner, 3, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    listener.stop();
    EXPECT_EQ(3, owner.calls.load());
    EXPECT_EQ(0, owner.overlaps.load()) << "one call after another";
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ("sigListener:" + name.name, owner.threadName);
    }
    EXPECT_EQ(3, capture.logger.count(ILogger::levelDebug, "Sys", "semaphore '" + name.name + "' signalled"));
}

TEST(SignalListener, CreatedForOwnerOnly)
{
    SemaphoreName name("mode");
    Owner owner;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name.name, &onSignal, &owner));
    struct stat info {};
    // Linux keeps a named semaphore as a file in /dev/shm with "sem." before its name, so its
    // permissions can be read with stat.
    ASSERT_EQ(0, stat(("/dev/shm/sem." + name.name).c_str(), &info));
    // The mask keeps the group and other bits: 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(0u, info.st_mode & 077) << std::oct << info.st_mode;
    listener.stop();
}

TEST(SignalListener, StopNeverHangsOrSignalsAnotherWaiter)
{
    SemaphoreName name("shared");
    Owner owner;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name.name, &onSignal, &owner));

    // Another process waits on the same name without a time limit.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    std::fflush(stdout);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    // The child leaves only through _exit, so it runs no destructors; that of name would unlink
    // the semaphore the parent is still using. Its exit code tells which step failed, and 0 means
    // the wait got a release.
    if (other == 0) {
        close(ready[0]);
        sem_t* semaphore = sem_open(("/" + name.name).c_str(), 0);
        if (semaphore == SEM_FAILED) {
            _exit(2);
        }
        alarm(10); // never outlive the test
        // Past this write the child's only blocking call is the wait.
        if (write(ready[1], "r", 1) != 1) {
            _exit(4);
        }
        _exit(sem_wait(semaphore) == 0 ? 0 : 3);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 instead of blocking for good.
    close(ready[1]);
    char mark = 0;
    ASSERT_EQ(1, read(ready[0], &mark, 1)) << "the other waiter never opened the semaphore";
    close(ready[0]);
    // Stopping is checked against a waiter that is blocked already, however late it got there.
    ASSERT_TRUE(eventually([&] { return processState(other) == 'S'; })) << "the other waiter never blocked";

    // The listener looks at its flag every 100 ms: only a stop that hangs fails.
    EXPECT_TRUE(returnsWithin([&] { listener.stop(); }));
    EXPECT_EQ(0, owner.calls.load());

    int status = 0;
    // With WNOHANG, 0 means the child is still running, so stopping the listener did not wake it.
    EXPECT_EQ(0, waitpid(other, &status, WNOHANG)) << "the other waiter got a release nobody made";
    EXPECT_EQ(0, name.value()) << "stopping left the count alone";

    // A real release still reaches the other waiter.
    name.post();
    const int64_t giveUp = Utils::getMonotonicMs() + 5000;
    pid_t ended = 0;
    // waitpid gives 0 while the child runs, its pid once it has ended and -1 on an error; the last
    // two end the loop at once.
    while ((ended = waitpid(other, &status, WNOHANG)) == 0 && Utils::getMonotonicMs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
        // The child is killed and then reaped, so a failed test leaves no process behind.
        kill(other, SIGKILL);
        waitpid(other, &status, 0);
        FAIL() << "the other waiter never woke";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0, owner.calls.load());
}

TEST(SignalListener, TwoListenersShareOneSemaphore)
{
    SemaphoreName name("pair");
    Owner first;
    Owner second;
    Sys::SignalListener a;
    Sys::SignalListener b;
    ASSERT_TRUE(a.start(name.name, &onSignal, &first));
    ASSERT_TRUE(b.start(name.name, &onSignal, &second));
    name.post();
    // Either listener may take the release, so only the sum of both counts is certain.
    EXPECT_TRUE(eventually([&] { return first.calls + second.calls >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.stop();
    b.stop();
    EXPECT_EQ(1, first.calls + second.calls) << "each release wakes exactly one listener";
}

TEST(SignalListener, RestartWithAnotherName)
{
    SemaphoreName oldName("old");
    SemaphoreName newName("new");
    Owner owner;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(oldName.name, &onSignal, &owner));
    // Starting again under another name moves a running listener over without a stop() in between.
    ASSERT_TRUE(listener.start(newName.name, &onSignal, &owner));
    EXPECT_TRUE(listener.isRunning());
    oldName.post();
    newName.post();
    ASSERT_TRUE(waitForCalls(owner, 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    listener.stop();
    EXPECT_EQ(1, owner.calls.load());
    EXPECT_EQ(1, oldName.value()) << "the old name is no longer listened to";
}

TEST(SignalListener, ReleasesMadeBeforeStartArePending)
{
    SemaphoreName name("pending");
    // The semaphore is created here with a count of 2, and start() has to open it without
    // resetting that count.
    name.post(2);
    Owner owner;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name.name, &onSignal, &owner));
    ASSERT_TRUE(waitForCalls(owner, 2, 5000));
    listener.stop();
    EXPECT_EQ(2, owner.calls.load());
}

TEST(SignalListener, BadNameFailsWithTheErrorLine)
{
    ScopedCapturingLogger capture;
    Owner owner;
    Sys::SignalListener listener;
    EXPECT_FALSE(listener.start("no/slashes/allowed", &onSignal, &owner));
    EXPECT_FALSE(listener.isRunning());
    const std::vector<CapturedLine> lines = capture.logger.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ILogger::levelError, lines[0].level);
    EXPECT_EQ("Sys", lines[0].tag);
    // Position 0 means the text begins with this phrase; the errno value after it is left open.
    EXPECT_EQ(0u, lines[0].text.find("CreateSemaphoreA failed with errno=")) << lines[0].text;
    listener.stop();
}

TEST(SignalListener, StopWithoutStart)
{
    Sys::SignalListener listener;
    listener.stop();
    listener.stop();
    EXPECT_FALSE(listener.isRunning());
}

TEST(SignalListener, StopFromTheCallbackEndsListening)
{
    struct Context {
        // The listener and its count share one object, so the callback can reach both through its
        // single user pointer.
        Sys::SignalListener listener;
        std::atomic<int> calls{0};
    };
    SemaphoreName name("selfstop");
    ScopedCapturingLogger capture;
    Context context;
    ASSERT_TRUE(context.listener.start(
        name.name,
        [](void* user) {
            auto* self = static_cast<Context*>(user);
            ++self->calls;
            self->listener.stop();
        },
        &context));
    // Both releases are made at once, so the second is normally pending when the first callback
    // stops the listener.
    name.post(2);
    ASSERT_TRUE(eventually([&] { return !context.listener.isRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    context.listener.stop(); // joins the ended thread
    EXPECT_EQ(1, context.calls.load());
    EXPECT_EQ(1, name.value()) << "the second release is left for the next listener";
    char self[32];
    // The expected log line begins with the listener's address, so it is formatted here in the
    // same way.
    std::snprintf(self, sizeof(self), "{%p} ", static_cast<void*>(&context.listener));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelError, "Sys",
                                      self + std::string("stop() called from the listener's own callback")));
}

} // namespace SignalListenerTests
