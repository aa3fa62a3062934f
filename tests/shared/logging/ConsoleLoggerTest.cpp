/*
 * Tests a console logger from the outside: how a line is built, where it goes (stdout, a
 * descriptor or a hook), and what becomes of lines under disable, a full queue, destruction and
 * fork. Loggers under test come from makeLogger, so the switches set for the test run cannot
 * change a result. Another thread writes the console and descriptor lines, so tests wait for it
 * before they read what arrived. Descriptor output runs through a DrainedPipe and is split by
 * frames, while hook output collects in globals. Where a test needs a busy writer, it holds the
 * stdout lock or leaves a pipe undrained, then polls until the logger reaches the wanted state.
 */
#include "shared/logging/ConsoleLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace ConsoleLoggerTests {

namespace logger_tests {

using namespace std::chrono_literals;
using Console = ::ConsoleLogger;

// makeLogger saves, clears and restores exactly these names. A variable passed to it but missing
// here would stay set for the tests that follow.
const char* const switches[] = {"OSTREL_LOG_LEVEL", "OSTREL_LOG_USE_COLORS", "OSTREL_LOG_USE_EMOJI"};

// Builds a logger under exactly the given logging switches (the others unset), then puts the
// environment back.
std::unique_ptr<Console> makeLogger(const std::map<std::string, std::string>& environment = {})
{
    // The optional keeps "was unset" apart from "was set to an empty string", so both are restored
    // as they were.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : switches) {
        const char* value = std::getenv(name);
        // Copied before unsetenv, because the pointer from getenv need not stay valid once the
        // environment changes.
        saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        unsetenv(name);
    }
    for (const auto& [name, value] : environment)
        setenv(name.c_str(), value.c_str(), 1);
    // The switches count only if they are read during construction: the old environment is back
    // before the caller gets the logger.
    auto logger = std::make_unique<Console>("com.vellumar.ostrel.test");
    for (const auto& [name, value] : saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    return logger;
}

// A pipe whose read side is drained by a thread until the write side is closed. A paused pipe
// reads nothing until resume(), so writers block once it is full; it holds a few kilobytes only.
class DrainedPipe {
public:
    explicit DrainedPipe(bool paused = false)
    {
        // Close-on-exec does not affect fork: a forked child still holds a copy of the write side,
        // and the reader sees the end only once that copy is closed too.
        if (pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        if (paused)
            fcntl(fds[1], F_SETPIPE_SZ, 4096); // the system rounds it up to its smallest pipe
        else
            go.notify();
        reader = std::thread([this] {
            // Passes at once for an unpaused pipe, as the constructor has already notified. Only
            // this first wait matters; later notifications change nothing for the reader.
            go.wait();
            char buffer[65536];
            for (;;) {
                const ssize_t n = read(fds[0], buffer, sizeof(buffer));
                // Zero means that every write side is closed; an error ends the thread as well, so
                // finish() can join it either way.
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> lock(mutex);
                received.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~DrainedPipe() { finish(); }
    int writeFd() const { return fds[1]; }
    void resume() { go.notify(); }
    // Closes the write side and returns everything that came through.
    std::string finish()
    {
        // A write side of -1 marks the pipe as finished, so the destructor may follow an explicit
        // finish(). The order matters: notify lets a paused reader start, closing the write side
        // gives it an end to find, and only then can join return. The read side is closed last,
        // when nobody reads from it.
        if (fds[1] != -1) {
            go.notify();
            close(fds[1]);
            fds[1] = -1;
            reader.join();
            close(fds[0]);
        }
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    int fds[2] = {-1, -1};
    OstrelSemaphore go;
    std::thread reader;
    std::mutex mutex;
    std::string received;
};

// The lines framed as 0x02 line 0x03; anything outside a frame fails the test.
std::vector<std::string> frames(const std::string& bytes)
{
    std::vector<std::string> result;
    size_t pos = 0;
    while (pos < bytes.size()) {
        EXPECT_EQ(bytes[pos], '\x02') << "at byte " << pos;
        const size_t end = bytes.find('\x03', pos);
        // Stops at the first bad frame, which also keeps npos out of the arithmetic below. The
        // frames found so far are still returned.
        if (bytes[pos] != '\x02' || end == std::string::npos) {
            ADD_FAILURE() << "unframed output at byte " << pos;
            break;
        }
        // For 0x02 a b 0x03 at pos 0, end is 3: the line is the 2 bytes from position 1, and the
        // next frame must start at 4.
        result.push_back(bytes.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return result;
}

// Runs fn on a thread registered under name (no name at all when null).
template <typename F> void onThreadNamed(const char* name, F fn)
{
    // Capturing by reference is fine because the join below ends the thread before name and fn go
    // away.
    std::thread t([&] {
        if (name != nullptr)
            platformSetThreadName(name);
        else
            platformForgetThreadName();
        fn();
        // The registration must not outlive the thread it was made for.
        platformForgetThreadName();
    });
    t.join();
}

// What the output hook received; the hook is a plain function, so it records into globals.
struct HookedLine {
    unsigned level;
    std::string tag;
    std::string line;
};
std::mutex g_hookMutex;
std::vector<HookedLine> g_hooked;
void recordingHook(unsigned level, const char* tag, const char* line)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // Tag and line are stored as strings, so the record does not depend on the caller's buffers
    // after the hook returns.
    g_hooked.push_back({level, tag, line});
}
std::vector<HookedLine> takeHooked()
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // Hands over the records and empties the list under one lock. Tests also call this just to
    // drop what an earlier test left behind.
    return std::exchange(g_hooked, {});
}

// Holds the stdout lock, so the "logger" thread stops at its next console line.
class StdoutHold {
public:
    // The lock belongs to the thread that takes it, and that thread may still use stdout itself.
    // release() therefore has to run on the thread that created the object.
    StdoutHold() { flockfile(stdout); }
    ~StdoutHold() { release(); }
    void release()
    {
        // Makes an early release() and the later destructor call unlock just once between them.
        if (held) {
            held = false;
            funlockfile(stdout);
        }
    }

private:
    bool held = true;
};

// An empty fixture that names the suite. Inside this namespace it hides the logger class of the
// same name, which is why the tests use the Console alias.
class ConsoleLogger : public ::testing::Test {};

// Covers date, time with milliseconds, decimal process id and the thread id as eight lower-case
// hex digits, for example "[4711/0x0000abcd-" at its end. It stops before the thread name and has
// no anchor, so each user adds the rest, and a search can find it behind a colour code.
const char* const prefixPattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+/0x[0-9a-f]{8}-)";

TEST_F(ConsoleLogger, LinePrefixNamesTimeProcessThreadLevelAndTag)
{
    struct Case {
        const char* threadName;
        const char* tagExtension;
        std::string expected; // after the common time/process/thread-id part
    };
    // The thread name is right-aligned in 16 columns: "main" gets 12 spaces and a missing name 16,
    // while a name of 19 characters is printed whole. An empty tag extension gives the same line
    // as none.
    const Case cases[] = {
        {"main", nullptr, R"( {12}main\] I/Engine: hello)"},
        {nullptr, nullptr, R"( {16}\] I/Engine: hello)"},
        {"aVeryLongThreadName", nullptr, R"(aVeryLongThreadName\] I/Engine: hello)"},
        {"main", "-x", R"( {12}main\] I/Engine-x: hello)"},
        {"main", "", R"( {12}main\] I/Engine: hello)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Without colours the line starts with the prefix and ends with the newline, so the whole
        // output can be matched.
        auto logger = makeLogger({{"OSTREL_LOG_USE_COLORS", "N"}});
        logger->setTagExtension(c.tagExtension);
        testing::internal::CaptureStdout();
        // The name expected in the line is that of the thread that logs, not of the thread that
        // writes it out.
        onThreadNamed(c.threadName, [&] { logger->i("Engine", "%s", "hello"); });
        ASSERT_TRUE(logger->waitUntilWritten(5000));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + prefixPattern + c.expected + "\n$"))) << out;
    }
}

TEST_F(ConsoleLogger, EachLevelHasItsLetterAndDecoration)
{
    struct LevelCase {
        // A pointer to the variadic member function lets one loop go through all five levels.
        void (Console::*writer)(const char*, const char*, ...);
        const char* letter;
        const char* colour;
        const char* emoji;
    };
    const LevelCase levels[] = {
        {&Console::f, "F", "\033[37;1;41m", " \xF0\x9F\x92\x94 "},
        {&Console::e, "E", "\033[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F "},
        {&Console::w, "W", "\033[33;1m", " \xF0\x9F\x92\x9B "},
        {&Console::i, "I", "\033[32;1m", " \xF0\x9F\x92\x9A "},
        {&Console::d, "D", "\033[37m", " \xF0\x9F\x92\x99 "},
    };
    enum class Mode { colours, emoji, plain, coloursWinOverEmoji };
    // An empty environment means colours, and emoji appear only when colours are switched off.
    // With both switched on, the output must be the same as with colours alone.
    const std::pair<Mode, std::map<std::string, std::string>> modes[] = {
        {Mode::colours, {}},
        {Mode::emoji, {{"OSTREL_LOG_USE_COLORS", "n"}, {"OSTREL_LOG_USE_EMOJI", "y"}}},
        {Mode::plain, {{"OSTREL_LOG_USE_COLORS", "N"}}},
        {Mode::coloursWinOverEmoji, {{"OSTREL_LOG_USE_COLORS", "Yes"}, {"OSTREL_LOG_USE_EMOJI", "Y"}}},
    };
    for (const auto& [mode, environment] : modes) {
        auto logger = makeLogger(environment);
        // The default level is 3, which would drop the debug line and leave that case without
        // output.
        logger->setLevel(ILogger::levelDebug);
        for (const LevelCase& level : levels) {
            SCOPED_TRACE(std::string(level.letter) + " mode " + std::to_string(static_cast<int>(mode)));
            testing::internal::CaptureStdout();
            (logger.get()->*level.writer)("Tag", "n=%d", 7);
            ASSERT_TRUE(logger->waitUntilWritten(5000));
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string line = std::string(level.letter) + "/Tag: n=7";
            std::string before;
            std::string after = "\n";
            // Colours enclose the whole line: the level's code comes before the prefix and the
            // reset just before the newline. An emoji only goes in front.
            if (mode == Mode::colours || mode == Mode::coloursWinOverEmoji) {
                before = level.colour;
                after = "\033[0m\n";
            } else if (mode == Mode::emoji) {
                before = level.emoji;
            }
            // Has to stop the test on short output, as the subtraction below would wrap around.
            // For level E in colours, the line is 10 characters and the ending 5, so the compared
            // tail starts 15 from the end.
            ASSERT_GE(out.size(), before.size() + line.size() + after.size()) << out;
            EXPECT_EQ(out.substr(0, before.size()), before);
            EXPECT_EQ(out.substr(out.size() - line.size() - after.size()), line + after);
            EXPECT_TRUE(std::regex_search(out, std::regex(prefixPattern))) << out;
        }
    }
}

TEST_F(ConsoleLogger, EnvironmentSwitchesFollowTheirRules)
{
    struct Case {
        std::map<std::string, std::string> environment;
        int level;
        bool colours;
        bool emoji;
    };
    // An empty value counts as unset for each switch. Numbers outside the levels (7, -1) fall back
    // to the default 3, but text that is not wholly a number ("abc", "2x") gives 0. "true"
    // switches colours off and "1" leaves emoji off, whereas "yes" and "y" switch them on. The
    // emoji switch reports true even while colours are on too.
    const Case cases[] = {
        {{}, 3, true, false},
        {{{"OSTREL_LOG_LEVEL", "4"}}, 4, true, false},
        {{{"OSTREL_LOG_LEVEL", "0"}}, 0, true, false},
        {{{"OSTREL_LOG_LEVEL", "7"}}, 3, true, false},
        {{{"OSTREL_LOG_LEVEL", "-1"}}, 3, true, false},
        {{{"OSTREL_LOG_LEVEL", "abc"}}, 0, true, false},
        {{{"OSTREL_LOG_LEVEL", "2x"}}, 0, true, false},
        {{{"OSTREL_LOG_LEVEL", ""}}, 3, true, false},
        {{{"OSTREL_LOG_USE_COLORS", "N"}}, 3, false, false},
        {{{"OSTREL_LOG_USE_COLORS", "true"}}, 3, false, false},
        {{{"OSTREL_LOG_USE_COLORS", "yes"}}, 3, true, false},
        {{{"OSTREL_LOG_USE_COLORS", ""}}, 3, true, false},
        {{{"OSTREL_LOG_USE_EMOJI", "y"}}, 3, true, true},
        {{{"OSTREL_LOG_USE_EMOJI", "1"}}, 3, true, false},
        {{{"OSTREL_LOG_USE_EMOJI", ""}}, 3, true, false},
    };
    for (const Case& c : cases) {
        std::string description;
        for (const auto& [name, value] : c.environment)
            description += name + "='" + value + "' ";
        SCOPED_TRACE(description);
        auto logger = makeLogger(c.environment);
        EXPECT_EQ(logger->getLevel(), c.level);
        EXPECT_EQ(logger->isUsingColors(), c.colours);
        EXPECT_EQ(logger->isUsingEmoji(), c.emoji);
    }
}

TEST_F(ConsoleLogger, HookReceivesEveryEnabledLineAndNothingElseIsWritten)
{
    auto logger = makeLogger({{"OSTREL_LOG_USE_COLORS", "N"}});
    // Drops lines recorded by earlier tests, which would upset the count below.
    takeHooked();
    logger->setOutputOverride(&recordingHook);
    testing::internal::CaptureStdout();
    logger->d("T", "debug");
    logger->i("T", "info");
    logger->w("T", "warn");
    logger->e("T", "error");
    logger->f("T", "fatal");
    EXPECT_FALSE(logger->isLevelEnabled(ILogger::levelDebug));
    logger->setLevel(ILogger::levelDebug);
    logger->d("T", "debug2");
    logger->disable();
    logger->f("T", "while disabled");
    EXPECT_FALSE(logger->isLevelEnabled(ILogger::levelFatal));
    logger->enable();
    logger->setLevel(ILogger::levelError);
    logger->w("T", "filtered");
    logger->e("T", "last");
    ASSERT_TRUE(logger->waitUntilWritten(5000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto hooked = takeHooked();
    // Nine lines are logged and six arrive: "debug" is above the default level 3, "while disabled"
    // comes between disable and enable, and "filtered" has level 2 while the limit is 1. Order
    // matters as well as content.
    const std::vector<std::pair<unsigned, std::string>> expected = {
        {3, "I/T: info"}, {2, "W/T: warn"}, {1, "E/T: error"}, {0, "F/T: fatal"}, {4, "D/T: debug2"}, {1, "E/T: last"}};
    ASSERT_EQ(hooked.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(hooked[n].level, expected[n].first);
        EXPECT_EQ(hooked[n].tag, "T");
        // The full line with its prefix and no newline.
        EXPECT_TRUE(std::regex_match(
            hooked[n].line, std::regex(std::string("^") + prefixPattern + ".*\\] " + expected[n].second + "$")))
            << hooked[n].line;
    }
    logger->setOutputOverride(nullptr);
}

TEST_F(ConsoleLogger, DescriptorGetsFramedLinesAndConsoleNothing)
{
    auto logger = makeLogger();
    DrainedPipe pipe;
    logger->setOutputFd(pipe.writeFd());
    testing::internal::CaptureStdout();
    logger->i("Engine", "first");
    logger->e("Engine", "second %s", "line");
    ASSERT_TRUE(logger->waitUntilWritten(5000));
    // Detached before finish() closes the descriptor. The logger outlives the pipe and would
    // otherwise keep a number that the system may give to another file.
    logger->setOutputFd(-1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto lines = frames(pipe.finish());
    ASSERT_EQ(lines.size(), 2u);
    // Colours are at their default, on, yet the anchored pattern wants the prefix first: framed
    // lines carry no colour codes and no newline.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + prefixPattern + ".*\\] I/Engine: first$")));
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(std::string("^") + prefixPattern + ".*\\] E/Engine: second line$")));
}

TEST_F(ConsoleLogger, LongLinesAreCutToTheBuffer)
{
    auto logger = makeLogger();
    takeHooked();
    logger->setOutputOverride(&recordingHook);
    const std::string huge(40000, 'x');
    logger->i("T", "%s", huge.c_str());
    logger->i("T", "%s", huge.substr(0, 100).c_str());
    // There is no waitUntilWritten here: the test counts on the hook having run by the time i()
    // returns.
    const auto hooked = takeHooked();
    ASSERT_EQ(hooked.size(), 2u);
    // The limit includes the prefix. The last character is still an x, so the end of the message
    // is what gets lost.
    EXPECT_EQ(hooked[0].line.size(), Console::maxLineLength);
    EXPECT_EQ(hooked[0].line.back(), 'x');
    // The short line after the huge one shows that nothing of the earlier text is carried over:
    // 100 characters and a prefix stay below 200.
    EXPECT_LT(hooked[1].line.size(), 200u);
    logger->setOutputOverride(nullptr);
}

TEST_F(ConsoleLogger, LinesFromManyThreadsKeepTheirOrder)
{
    auto logger = makeLogger();
    DrainedPipe pipe;
    logger->setOutputFd(pipe.writeFd());
    constexpr int threads = 4;
    // 2000 lines in all must fit without a refusal, because the refusal message does not match the
    // pattern below and would fail the test.
    constexpr int perThread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int n = 0; n < perThread; ++n)
                logger->i("Order", "t%d n%d", t, n);
        });
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(logger->waitUntilWritten(10000));
    logger->setOutputFd(-1);

    // The number expected next from each thread. Lines of different threads may mix freely; only
    // the order within one thread is checked.
    int next[threads] = {};
    const std::regex body(R"(I/Order: t(\d) n(\d+)$)");
    for (const std::string& line : frames(pipe.finish())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, body)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
        // Continues from the number received, so one gap gives one failure: after 0, 1, 3, 4 only
        // the 3 is reported. Lines missing at the end show up in the final check.
        next[t] = std::stoi(m[2]) + 1;
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], perThread);
}

TEST_F(ConsoleLogger, DisableDiscardsQueuedLinesAndEnableStartsAgain)
{
    auto logger = makeLogger({{"OSTREL_LOG_USE_COLORS", "N"}});
    testing::internal::CaptureStdout();
    StdoutHold hold;
    logger->i("T", "being written");
    // The "logger" thread takes it and waits for stdout.
    ASSERT_TRUE(eventually([&] { return logger->queuedLineCount() == 0; }));
    // With the writer stuck on stdout, these two stay in the queue until disable() discards them.
    logger->i("T", "queued 1");
    logger->i("T", "queued 2");
    // disable() needs its own thread: it waits for a line that cannot finish until this thread
    // releases stdout.
    std::thread disabler([&] { logger->disable(); }); // waits for the line being written
    // Shows that disable() has begun; the pause after it gives the call time to reach its wait
    // before stdout is released.
    ASSERT_TRUE(eventually([&] { return !logger->isWriterRunning(); }));
    std::this_thread::sleep_for(50ms);
    hold.release();
    disabler.join();
    logger->i("T", "while disabled");
    logger->enable();
    logger->i("T", "after enable");
    ASSERT_TRUE(logger->waitUntilWritten(5000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("I/T: being written\n"), std::string::npos) << out;
    EXPECT_NE(out.find("I/T: after enable\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("queued"), std::string::npos) << out;
    EXPECT_EQ(out.find("while disabled"), std::string::npos) << out;
}

TEST_F(ConsoleLogger, FullQueueRefusesLinesWithOneMessageFromTheCaller)
{
    auto logger = makeLogger({{"OSTREL_LOG_USE_COLORS", "N"}});
    DrainedPipe refusals;
    int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_NE(nullFd, -1);
    testing::internal::CaptureStdout();
    {
        StdoutHold hold;
        logger->i("T", "being written");
        // The "logger" thread takes it and waits for stdout.
        ASSERT_TRUE(eventually([&] { return logger->queuedLineCount() == 0; }));
        // Fills the queue exactly. The writer already holds its line and takes no other, so the
        // next line logged has to be refused.
        for (size_t n = 0; n < Console::maxQueuedLines; ++n)
            logger->i("T", "queued %zu", n);
        // Only the caller's refusal message goes here; the queued lines go to /dev/null later.
        logger->setOutputFd(refusals.writeFd());
        logger->i("T", "refused");
        // Switched again before the block ends and frees stdout, so the queued lines miss the
        // refusals pipe. The line being written had already chosen stdout and still appears there.
        logger->setOutputFd(nullFd);
    }
    ASSERT_TRUE(logger->waitUntilWritten(10000));
    logger->setOutputFd(-1);
    close(nullFd);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("I/T: being written\n"), std::string::npos);
    // One refused line must give exactly one message, framed like any other line.
    EXPECT_EQ(frames(refusals.finish()), std::vector<std::string>{"Logger failed to submit the i/o task"});
}

// Callers whose lines find the queue full write the refusal message themselves while the "logger"
// thread writes queued lines: neither may split the other's frame.
TEST_F(ConsoleLogger, RefusalsKeepTheDescriptorFramesWhole)
{
    auto logger = makeLogger();
    DrainedPipe pipe(/*paused=*/true); // the "logger" thread blocks once the pipe is full
    logger->setOutputFd(pipe.writeFd());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int n = 0; n < 4000; ++n)
                logger->i("Flood", "t%d n%d", t, n);
        });
    // Nothing drains the pipe yet, so the 16000 lines are sure to meet a full queue as long as it
    // holds fewer than that. Resuming earlier could let the writer keep up.
    ASSERT_TRUE(eventually([&] { return logger->queuedLineCount() == Console::maxQueuedLines; }));
    pipe.resume();
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(logger->waitUntilWritten(20000));
    logger->setOutputFd(-1);

    size_t refusals = 0;
    const std::regex line(std::string("^") + prefixPattern + R"(.*\] I/Flood: t\d n\d+$)");
    for (const std::string& frame : frames(pipe.finish())) {
        if (frame == "Logger failed to submit the i/o task")
            ++refusals;
        else
            EXPECT_TRUE(std::regex_match(frame, line)) << frame;
    }
    // Without a single refusal the two kinds of writer never met, and the test would have shown
    // nothing.
    EXPECT_GT(refusals, 0u);
}

TEST_F(ConsoleLogger, DestructionWritesQueuedLinesFirst)
{
    struct Case {
        const char* description;
        bool systemLog;
        size_t lineCount;
        size_t lineLength;
        bool stalled; // the descriptor takes nothing until destruction has begun
    };
    const Case cases[] = {
        {"without the system log", false, 300, 10, false},
        {"with the system log", true, 300, 10, false},
        // More than the pipe holds: the "logger" thread is still writing the line when the queue
        // is empty and destruction begins.
        {"line still being written", true, 1, 30000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Lives outside the inner block, so the descriptor stays open while the logger's
        // destructor writes to it.
        DrainedPipe pipe(c.stalled);
        std::thread resumer;
        {
            auto logger = makeLogger();
            logger->setSyslog(c.systemLog);
            logger->setOutputFd(pipe.writeFd());
            // Debug lines: they pass the system-log step without reaching the system log.
            logger->setLevel(ILogger::levelDebug);
            const std::string body(c.lineLength, 'x');
            for (size_t n = 0; n < c.lineCount; ++n)
                logger->d("T", "line %zu %s", n, body.c_str());
            if (c.stalled) {
                // An empty queue here means that the writer has taken the long line and is blocked
                // in the middle of it.
                EXPECT_TRUE(eventually([&] { return logger->queuedLineCount() == 0; }));
                resumer = std::thread([&pipe] {
                    // The delay lets the block end first, so that destruction begins while the
                    // pipe is still stalled. There is no waitUntilWritten: the destructor alone
                    // has to get the lines out.
                    std::this_thread::sleep_for(200ms);
                    pipe.resume();
                });
            }
        }
        if (resumer.joinable())
            resumer.join();
        const auto lines = frames(pipe.finish());
        ASSERT_EQ(lines.size(), c.lineCount);
        EXPECT_NE(lines.back().find("D/T: line " + std::to_string(c.lineCount - 1) + " x"), std::string::npos);
    }
}

// The hook that holds its caller's line: the first line it receives waits until released.
OstrelSemaphore g_lineHeld;
// Notified by the test to let the held line go on; its counterpart above tells the test that the
// line has arrived in the hook.
OstrelSemaphore g_lineReleased;
std::atomic<bool> g_holdNextLine{false};
void holdingHook(unsigned, const char*, const char*)
{
    // Reading and clearing the flag in one step means that a single line is held each time it is
    // set; other lines pass straight through.
    if (g_holdNextLine.exchange(false)) {
        g_lineHeld.notify();
        g_lineReleased.wait();
    }
}

// A fork made while another thread is in the middle of a line: the child finds the logger's locks
// free and writes its lines itself, as it has no "logger" thread. The line is released shortly after
// the fork is asked for: a fork that does not wait for it gives a child whose first line waits for
// ever, and the parent's wait for the child fails at its limit instead.
TEST_F(ConsoleLogger, AForkedChildLogsWhateverTheParentWasWriting)
{
    auto logger = makeLogger({{"OSTREL_LOG_USE_COLORS", "N"}});
    DrainedPipe pipe;
    logger->setOutputOverride(&holdingHook);
    g_holdNextLine = true;
    std::thread midLine([&] { logger->i("T", "held in the middle"); });
    // The fork must not come before the line is inside the hook, or there would be nothing in
    // progress to test.
    g_lineHeld.wait();
    std::atomic<bool> forking{false};
    // Has to run on a separate thread, since the test thread may itself be waiting inside fork()
    // for the held line to finish.
    std::thread releaser([&] {
        while (!forking.load())
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        g_lineReleased.notify();
    });
    // Empties the buffer before fork copies it, so the same text cannot come out of both
    // processes.
    std::fflush(stdout);
    forking = true;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logger->setOutputOverride(nullptr);
        logger->setOutputFd(pipe.writeFd());
        logger->i("T", "from the child");
        // Skips destructors and exit handlers: the child has copies of the logger, the pipe and
        // the thread objects, but not the threads that these would wait for.
        _exit(0);
    }
    releaser.join();
    midLine.join();
    int status = 0;
    // Polls without blocking, so a child that hangs is noticed at the time limit rather than
    // stopping the test run.
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        // A hanging child must be ended before the assertion leaves the test: it holds a copy of
        // the pipe's write side, and the pipe's destructor would wait for ever for the end of the
        // data.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hangs on a lock of the logger";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    logger->setOutputOverride(nullptr);
    const auto lines = frames(pipe.finish());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("I/T: from the child"), std::string::npos) << lines[0];
}

TEST_F(ConsoleLogger, SwitchesKeepTheirValues)
{
    auto logger = makeLogger();
    EXPECT_FALSE(logger->isSyslog());
    logger->forceSyslogOff();
    EXPECT_TRUE(logger->isSyslogForcedOff());
    logger->setSyslog(true); // only callers applying defaults look at the forced-off flag
    EXPECT_TRUE(logger->isSyslog());
    EXPECT_EQ(logger->getOutputFd(), -1);
    logger->setTagExtension("-x");
    EXPECT_STREQ(logger->getTagExtension(), "-x");
    logger->setTagExtension("");
    // An empty extension is reported as null, the same as having none.
    EXPECT_EQ(logger->getTagExtension(), nullptr);

    // System-log copies must not disturb the console output.
    logger->setOutputOverride(nullptr);
    DrainedPipe pipe;
    logger->setOutputFd(pipe.writeFd());
    logger->setLevel(ILogger::levelDebug);
    logger->d("SyslogTest", "debug line, never in the system log");
    logger->f("SyslogTest", "fatal line for the system log");
    ASSERT_TRUE(logger->waitUntilWritten(5000));
    logger->setOutputFd(-1);
    // The system log is still on from above, and both lines must reach the descriptor once each.
    EXPECT_EQ(frames(pipe.finish()).size(), 2u);
}

TEST(Logger, GetLoggerIsNeverNullAndFollowsSetLogger)
{
    ILogger* standard = getLogger();
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(getLogger(), standard);
    auto custom = makeLogger();
    setLogger(custom.get());
    EXPECT_EQ(getLogger(), custom.get());
    // Null brings back the standard logger, the same object as before. It also has to happen
    // before custom is destroyed, so that the global does not keep pointing at it.
    setLogger(nullptr);
    EXPECT_EQ(getLogger(), standard);
    // The standard logger must be the console kind, and its source name differs from the one
    // makeLogger passes.
    auto* console = dynamic_cast<Console*>(standard);
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->getEventSourceName(), "com.vellumar.ostrel");
}

} // namespace logger_tests

} // namespace ConsoleLoggerTests
