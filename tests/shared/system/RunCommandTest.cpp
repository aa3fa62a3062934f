#include "shared/system/CommandRunner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/platform/ProcessSpawn.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/OpenDescriptors.hpp"

namespace RunCommandTests {

namespace {

using Clock = std::chrono::steady_clock;

int64_t millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True when no process of this test (running or zombie) is left to reap.
bool noChildrenLeft()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The live processes whose command line contains this argument (zombies have an empty command
// line and do not count).
std::vector<pid_t> processesWithArgument(const std::string& argument)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        // Plain reads: a process that ends while it is read makes read() fail with ESRCH, which
        // a stream would turn into an exception.
        const int fd = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string cmdline;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0)
            cmdline.append(buffer, static_cast<size_t>(n));
        close(fd);
        for (char& c : cmdline) {
            if (c == '\0')
                c = ' ';
        }
        if (cmdline.find(argument) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    closedir(proc);
    return found;
}

bool processWithArgumentExists(const std::string& argument)
{
    return !processesWithArgument(argument).empty();
}

} // namespace

TEST(RunCommand, ReturnsOutputWithLineEnding)
{
    CapturingLogger logger;
    Utils::CommandResult result;
    EXPECT_EQ(Utils::runCommand(&logger, "Test", "echo hello world", 15000, &result), "hello world\n");
    EXPECT_EQ(result.outcome, Utils::CommandOutcome::completed);
    ASSERT_TRUE(WIFEXITED(result.waitStatus));
    EXPECT_EQ(WEXITSTATUS(result.waitStatus), 0);
    EXPECT_TRUE(logger.lines().empty());
    EXPECT_TRUE(noChildrenLeft());
}

TEST(RunCommand, MergesStandardOutputAndErrorAndCollectsLargeOutput)
{
    CapturingLogger logger;
    EXPECT_EQ(Utils::runCommand(&logger, "Test", "sh -c \"echo out; echo err 1>&2\""), "out\nerr\n");

    // Far more than a pipe holds: the command only finishes because the pipe is drained.
    const std::string numbers = Utils::runCommand(&logger, "Test", "seq 1 60000");
    std::string expected;
    for (int i = 1; i <= 60000; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(numbers, expected);
}

TEST(RunCommand, RunsWithoutShellSoMetacharactersStayPlainText)
{
    CapturingLogger logger;
    EXPECT_EQ(Utils::runCommand(&logger, "Test", "echo \"a;b\" $HOME `id` | cat > x"), "a;b $HOME `id` | cat > x\n");
    // Standard input is empty, so a program reading it ends at once.
    EXPECT_EQ(Utils::runCommand(&logger, "Test", "cat", 5000), "");
}

TEST(RunCommand, OutputChunkEndsAtItsFirstNul)
{
    CapturingLogger logger;
    EXPECT_EQ(Utils::runCommand(&logger, "Test", "printf \"ab\\0cd\""), "ab");
}

TEST(RunCommand, TimedOutCommandAndEverythingItStartedAreEnded)
{
    struct Case {
        const char* command;
        int64_t timeoutMs;
        std::vector<std::string> processes; // command lines that must be gone afterwards
    };
    const Case cases[] = {
        {"sleep 20.271", 1000, {"sleep 20.271"}},
        // Partial output before the time-out is dropped; the background process ends as well.
        {"sh -c \"echo partial; sleep 21.314 & sleep 22.718\"", 800, {"sleep 21.314", "sleep 22.718"}},
        // A time-out of 0 ms times out at the first check, however quick the command.
        {"echo quick", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CapturingLogger logger;
        Utils::CommandResult result;
        const auto start = Clock::now();
        EXPECT_EQ(Utils::runCommand(&logger, "Tag", c.command, c.timeoutMs, &result), "");
        const int64_t elapsed = millisecondsSince(start);
        EXPECT_GE(elapsed, c.timeoutMs - 100);
        // The commands would run for 20 s and more: a time-out that did not end them shows.
        EXPECT_LT(elapsed, c.timeoutMs + 15000);
        EXPECT_EQ(result.outcome, Utils::CommandOutcome::timedOut);
        EXPECT_EQ(logger.count(ILogger::levelError, "Tag", std::string("command '") + c.command + "' timed out"), 1);
        EXPECT_TRUE(noChildrenLeft());
        // Killed grandchildren are reaped by whoever adopted them, a moment later.
        for (const std::string& process : c.processes)
            EXPECT_TRUE(eventually([&] { return !processWithArgumentExists(process); })) << process;
    }
}

TEST(RunCommand, MissingProgramLogsStartFailure)
{
    CapturingLogger logger;
    Utils::CommandResult result;
    EXPECT_EQ(Utils::runCommand(&logger, "Tag", "/nonexistent/program --flag", 15000, &result), "");
    EXPECT_EQ(result.outcome, Utils::CommandOutcome::startFailed);
    EXPECT_EQ(logger.count(ILogger::levelError, "Tag",
                           "CreateProcessA() failed with error 2 for '/nonexistent/program --flag'"),
              1);
    EXPECT_EQ(Utils::runCommand(&logger, "Tag", "ostrel-no-such-program-on-path", 15000, &result), "");
    EXPECT_EQ(result.outcome, Utils::CommandOutcome::startFailed);
    EXPECT_EQ(Utils::runCommand(&logger, "Tag", "   ", 15000, &result), "");
    EXPECT_EQ(result.outcome, Utils::CommandOutcome::startFailed);
    EXPECT_TRUE(noChildrenLeft());
}

TEST(RunCommand, ReturnsWhenCommandEndsEvenIfBackgroundChildKeepsPipeOpen)
{
    CapturingLogger logger;
    Utils::CommandResult result;
    // The background child holds the pipe for 30 s, past the run's time-out: a run that waited for
    // the pipe to close would time out instead of completing, however quick or busy the machine.
    const auto start = Clock::now();
    EXPECT_EQ(Utils::runCommand(&logger, "Tag", "sh -c \"sleep 30.117 & echo done\"", 15000, &result), "done\n");
    EXPECT_EQ(result.outcome, Utils::CommandOutcome::completed);
    EXPECT_LT(millisecondsSince(start), 14000);
    for (pid_t pid : processesWithArgument("sleep 30.117"))
        kill(pid, SIGKILL);
}

TEST(RunCommand, SplitsCommandLineByDoubleQuoteRules)
{
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"prog \"two words\" x", {"prog", "two words", "x"}},
        {"prog \"\" end", {"prog", "", "end"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"say \"\"hi\"\"\"", {"prog", "say \"hi\""}},
        {"prog \\\"quoted\\\"", {"prog", "\"quoted\""}},
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog C:\\dir\\file", {"prog", "C:\\dir\\file"}},
        {"prog \"unterminated arg", {"prog", "unterminated arg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(platformSplitCommandLine(c.line), c.arguments);
    }
}

TEST(RunCommand, CommandSeesOnlyItsStandardDescriptors)
{
    // Even a descriptor opened without close-on-exec stays in this process.
    const int opened = open("/dev/null", O_RDONLY);
    ASSERT_NE(opened, -1);
    // Far above what ls opens for itself; F_DUPFD leaves close-on-exec off.
    const int leaked = fcntl(opened, F_DUPFD, 200);
    close(opened);
    ASSERT_GE(leaked, 200);
    CapturingLogger logger;
    const std::string listing = Utils::runCommand(&logger, "Test", "ls /proc/self/fd");
    close(leaked);
    // ls itself opens the directory it lists (one more descriptor above 2).
    std::vector<std::string> fds;
    std::string current;
    for (char c : listing) {
        if (c == '\n') {
            fds.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    EXPECT_LE(fds.size(), 4u) << listing;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << listing;
}

TEST(RunCommand, LeavesNoDescriptorOpenHoweverTheCommandEnds)
{
    CapturingLogger logger;
    const size_t before = openDescriptorCount();
    Utils::runCommand(&logger, "Test", "echo hello");
    Utils::runCommand(&logger, "Test", "sleep 5.917", 200);
    Utils::runCommand(&logger, "Test", "/nonexistent/program");
    EXPECT_EQ(before, openDescriptorCount());
}

TEST(RunCommand, KeepsAtMostTheCapOfAChattyCommandAndLetsItFinish)
{
    CapturingLogger logger;
    Utils::CommandResult result;
    // Three times the cap; the command only ends if the pipe keeps being drained past the cap.
    const std::string output =
        Utils::runCommand(&logger, "Tag", "sh -c \"head -c 3145728 /dev/zero | tr -c x a\"", 15000, &result);
    EXPECT_EQ(result.outcome, Utils::CommandOutcome::completed);
    EXPECT_EQ(output.size(), Utils::maxCommandOutput);
    EXPECT_EQ(output.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(logger.count(ILogger::levelWarning, "Tag",
                           "output of command 'sh -c \"head -c 3145728 /dev/zero | tr -c x a\"' cut at 1048576 bytes"),
              1);
}

TEST(SpawnedProcess, KillAndReapEndsTheGroupEvenWhenTheChildHasEnded)
{
    SpawnedProcess process;
    int error = 0;
    ASSERT_TRUE(process.start({"sh", "-c", "sleep 23.417 & exit 0"}, error));
    ASSERT_TRUE(eventually([&] { return process.hasExited(); }));
    ASSERT_TRUE(eventually([] { return processWithArgumentExists("sleep 23.417"); }));
    process.killAndReap();
    EXPECT_TRUE(eventually([] { return !processWithArgumentExists("sleep 23.417"); }));
    EXPECT_TRUE(noChildrenLeft());
}

} // namespace RunCommandTests
