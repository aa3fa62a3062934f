#include "shared/platform/Platform.hpp"
#include "shared/platform/Debugger.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace PlatformTests {

namespace {

// Runs body in a forked child and returns the raw wait status.
template <typename Body> int runInChild(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore); // the abort test must not leave core files behind
        body();
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

TEST(Platform, SocketLayerStartsOnceAndEndsWithTheLastUser)
{
    const PlatformState& s = platformState();
    while (s.socketStartCount > 0) // earlier tests in this process leave nothing behind
        platformCleanup();
    const int starts = s.socketLayerStarts;
    const int stops = s.socketLayerStops;

    ASSERT_TRUE(platformInitialize());
    ASSERT_TRUE(platformInitialize());
    EXPECT_EQ(s.socketStartCount, 2);
    EXPECT_EQ(s.socketLayerStarts, starts + 1);

    platformCleanup();
    EXPECT_EQ(s.socketLayerStops, stops);
    platformCleanup();
    EXPECT_EQ(s.socketLayerStops, stops + 1);
    EXPECT_EQ(s.socketStartCount, 0);

    platformCleanup(); // surplus: nothing happens
    EXPECT_EQ(s.socketStartCount, 0);
    EXPECT_EQ(s.socketLayerStops, stops + 1);
}

TEST(Platform, InitializeReadsTheSwitchesEachTime)
{
    const PlatformState& s = platformState();
    ::setenv("OSTREL_PLATFORM_DEBUG_ON_ABORT", "1", 1);
    ::setenv("OSTREL_PLATFORM_USE_FILE_SECRETS", "yes", 1);
    ASSERT_TRUE(platformInitialize());
    EXPECT_TRUE(s.debugOnAbort);
    EXPECT_TRUE(s.useFileSecrets);
    EXPECT_TRUE(s.audioSystemOnline);

    ::setenv("OSTREL_PLATFORM_DEBUG_ON_ABORT", "", 1);
    ::unsetenv("OSTREL_PLATFORM_USE_FILE_SECRETS");
    ASSERT_TRUE(platformInitialize());
    EXPECT_FALSE(s.debugOnAbort);
    EXPECT_FALSE(s.useFileSecrets);

    ::unsetenv("OSTREL_PLATFORM_DEBUG_ON_ABORT");
    platformCleanup();
    platformCleanup();
}

// Runs platformAbort in a forked child with the debug switch set to debugSwitch (null: unset).
// With traced the parent plays the debugger: it counts the breakpoints the child stops at and lets
// it go on past them; other signals are passed on. Returns the child's final wait status.
int abortInChild(const char* debugSwitch, bool traced, int& breakpoints)
{
    breakpoints = 0;
    const pid_t child = fork();
    if (child == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore); // the abort must not leave core files behind
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(2);
        if (debugSwitch != nullptr)
            ::setenv("OSTREL_PLATFORM_DEBUG_ON_ABORT", debugSwitch, 1);
        else
            ::unsetenv("OSTREL_PLATFORM_DEBUG_ON_ABORT");
        platformInitialize();
        platformAbort();
        _exit(42); // the caller carries on
    }
    if (child < 0)
        return -1;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            return -1;
        if (!WIFSTOPPED(status))
            return status;
        const int signal = WSTOPSIG(status);
        if (signal == SIGTRAP)
            ++breakpoints;
        ptrace(PTRACE_CONT, child, nullptr, signal == SIGTRAP ? 0 : signal);
    }
}

TEST(Platform, AbortBreaksIntoAnAttachedDebuggerOnlyWithTheSwitch)
{
    const struct {
        const char* debugSwitch;
        bool traced;
        bool returns; // else the child ends with SIGABRT
        int breakpoints;
    } cases[] = {
        {nullptr, false, false, 0},
        {"0", true, false, 0},
        // Without a debugger to catch the break the switch changes nothing: a fatal condition
        // must not be carried on from unwatched.
        {"1", false, false, 0},
        {"1", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("switch ") + (c.debugSwitch ? c.debugSwitch : "(unset)")
                     + (c.traced ? ", traced" : ", no debugger"));
        int breakpoints = -1;
        const int status = abortInChild(c.debugSwitch, c.traced, breakpoints);
        if (c.returns) {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 42);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), SIGABRT);
        }
        EXPECT_EQ(breakpoints, c.breakpoints);
    }
}

TEST(Platform, NotifyChangeOnlyMovesTheAudioSystemFlag)
{
    ASSERT_TRUE(platformInitialize());
    const PlatformState& s = platformState();
    const struct {
        const char* notice;
        bool online;
    } steps[] = {
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
        {"OSTREL_PLATFORM_CHANGE_APP_PAUSED", false},
        {"ostrel_platform_change_app_audio_system_online", false}, // case-sensitive
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE ", false},
        {nullptr, false},
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE", true},
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE", true},
        {"OSTREL_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON", true},
        {"OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
    };
    for (const auto& step : steps) {
        platformNotifyChange(step.notice);
        EXPECT_EQ(s.audioSystemOnline, step.online) << (step.notice ? step.notice : "(null)");
    }
    ASSERT_TRUE(platformInitialize()); // sets the flag again
    EXPECT_TRUE(s.audioSystemOnline);
    platformCleanup();
    platformCleanup();
}

std::string threadName(size_t size = 1024)
{
    std::vector<char> buffer(size, '#');
    platformGetThreadName(buffer.data(), buffer.size());
    for (size_t i = std::strlen(buffer.data()); i < buffer.size(); ++i) {
        if (buffer[i] != '\0')
            return "buffer not zero-filled";
    }
    return buffer.data();
}

TEST(Platform, ThreadNameRegistry)
{
    std::thread t([] {
        EXPECT_EQ(threadName(), ""); // no entry yet
        platformSetThreadName("engineMainQ");
        EXPECT_EQ(threadName(), "engineMainQ");
        EXPECT_EQ(threadName(4), "eng");
        EXPECT_EQ(threadName(1), "");
        platformSetThreadName("x");
        EXPECT_EQ(threadName(), "x");
        platformForgetThreadName();
        EXPECT_EQ(threadName(), "");
        platformForgetThreadName(); // nothing left to forget
        platformSetThreadName(nullptr);
        EXPECT_EQ(threadName(), "");

        // The registry keeps the whole name; the kernel only its first 15 characters.
        const std::string longName = "relayLinkReader-0123456789-abcdef";
        platformSetThreadName(longName.c_str());
        EXPECT_EQ(threadName(), longName);
        char kernelName[32] = {};
        pthread_getname_np(pthread_self(), kernelName, sizeof(kernelName));
        EXPECT_EQ(std::string(kernelName), longName.substr(0, 15));
        platformForgetThreadName();
    });
    t.join();
    char untouched = '#';
    platformGetThreadName(&untouched, 0);
    EXPECT_EQ(untouched, '#');
}

// A thread named by another copy of the platform layer (the recorder beside the engine library)
// is known to this copy only by its kernel name; a thread nobody named shows nothing.
TEST(Platform, KernelThreadNameShowsThreadsNamedElsewhere)
{
    std::string named, unnamed, cut;
    std::thread([&] {
        pthread_setname_np(pthread_self(), "orlSrvMainQ");
        char buffer[64];
        platformGetKernelThreadName(buffer, sizeof(buffer));
        named = buffer;
        platformGetKernelThreadName(buffer, 4);
        cut = buffer;
    }).join();
    std::thread([&] {
        pthread_setname_np(pthread_self(), std::string(program_invocation_short_name).substr(0, 15).c_str());
        char buffer[64];
        platformGetKernelThreadName(buffer, sizeof(buffer));
        unnamed = buffer;
    }).join();
    EXPECT_EQ("orlSrvMainQ", named);
    EXPECT_EQ("orl", cut);
    EXPECT_EQ("", unnamed);
}

TEST(Platform, ThreadNamesArePerThread)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &wrong] {
            const std::string name = "worker" + std::to_string(i);
            for (int k = 0; k < 2000; ++k) {
                platformSetThreadName(name.c_str());
                if (threadName() != name)
                    ++wrong;
            }
            platformForgetThreadName();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Platform, ThreadNamesAreForgottenWhenTheirThreadsEnd)
{
    const size_t before = platformThreadNameCount();
    for (int round = 0; round < 20; ++round) {
        std::thread([round] {
            // Registered, never forgotten by hand: the thread's end must forget it.
            platformSetThreadName(("short-lived-" + std::to_string(round)).c_str());
            platformSetThreadName("renamed"); // a second registration needs no second guard
        }).join();
    }
    EXPECT_EQ(platformThreadNameCount(), before);

    // A thread that forgot its name by hand ends cleanly too.
    std::thread([] {
        platformSetThreadName("tidy");
        platformForgetThreadName();
    }).join();
    EXPECT_EQ(platformThreadNameCount(), before);
}

TEST(Platform, ThreadIdIsTheKernelThreadId)
{
    EXPECT_EQ(platformGetThreadId(), static_cast<unsigned>(::syscall(SYS_gettid)));
    unsigned other = 0;
    std::thread t([&] { other = platformGetThreadId(); });
    t.join();
    EXPECT_NE(other, platformGetThreadId());
    EXPECT_NE(other, 0u);
}

TEST(Platform, DefaultStoresAppendRoot)
{
    std::vector<std::string> names{"MY"};
    platformAddDefaultOsCertificateStores(names);
    EXPECT_EQ(names, (std::vector<std::string>{"MY", "ROOT"}));
}

TEST(Debugger, SeesATracer)
{
    EXPECT_FALSE(platformIsDebuggerAttached());
    // In the child the parent becomes the tracer.
    const int status = runInChild([] {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(2);
        _exit(platformIsDebuggerAttached() ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

} // namespace PlatformTests
