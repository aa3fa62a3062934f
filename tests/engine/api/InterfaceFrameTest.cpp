// The interface frame: set-up from the environment, run state names, the logging exports, the
// argument logger with its masking, and the host's log hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "ostrel.h"
#include "shared/logging/ConsoleLogger.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace InterfaceFrameTests {

namespace {

TEST(InterfaceFrameRunState, NamesAndUnchangedStateWritesNoLine)
{
    EXPECT_STREQ("rsStopped", Interface::runStateName(0));
    EXPECT_STREQ("rsStarting", Interface::runStateName(1));
    EXPECT_STREQ("rsStarted", Interface::runStateName(2));
    EXPECT_STREQ("rsStopping", Interface::runStateName(3));
    EXPECT_STREQ("***UNKNOWN***", Interface::runStateName(5));
    EXPECT_STREQ("***UNKNOWN***", Interface::runStateName(-1));

    LibraryTestSupport::returnToNeverSetUp();
    ASSERT_TRUE(ostrelWin32LibraryInit());
    ScopedCapturingLogger capture;
    Interface::setRunState(rsStopped);
    EXPECT_TRUE(capture.logger.lines().empty());
    Interface::setRunState(rsStarting);
    EXPECT_EQ(1, capture.logger.count(ILogger::levelInformation, Interface::logTag,
                                      "run state transitioning from rsStopped to rsStarting"));
}

// OSTREL_LOG_LEVEL as read by the set-up: level the logger ends with (its own default is 3).
struct LogLevelCase {
    const char* value;
    int expected;
};

class InterfaceFrameLogLevel : public ::testing::TestWithParam<LogLevelCase> {};

TEST_P(InterfaceFrameLogLevel, EnvironmentSetsTheLevel)
{
    ConsoleLogger reference("reference");
    const int defaultLevel = reference.getLevel();
    LibraryTestSupport::returnToNeverSetUp();
    const ScopedEnvironmentVariable level("OSTREL_LOG_LEVEL", GetParam().value);
    ASSERT_TRUE(ostrelWin32LibraryInit());
    auto* logger = static_cast<ILogger*>(ostrelGetLoggerNative());
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(GetParam().expected < 0 ? defaultLevel : GetParam().expected, logger->getLevel());
}

INSTANTIATE_TEST_SUITE_P(Values, InterfaceFrameLogLevel,
                         ::testing::Values(LogLevelCase{"7", -1}, LogLevelCase{"abc", 0}, LogLevelCase{"4", 4},
                                           LogLevelCase{"", -1}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// OSTREL_LOG_ARGS_CLASSES: which classes the argument logger writes.
struct ArgsClassesCase {
    const char* value;
    bool group;
    bool bridge;
};

class InterfaceFrameArgsClasses : public ::testing::TestWithParam<ArgsClassesCase> {};

TEST_P(InterfaceFrameArgsClasses, SelectsTheNamedClasses)
{
    LibraryTestSupport::returnToNeverSetUp();
    const ScopedEnvironmentVariable classes("OSTREL_LOG_ARGS_CLASSES", GetParam().value);
    ASSERT_TRUE(ostrelWin32LibraryInit());
    EXPECT_EQ(GetParam().group, isArgsClassSelected("Group"));
    EXPECT_EQ(GetParam().bridge, isArgsClassSelected("Bridge"));

    ScopedCapturingLogger capture;
    logArg("createGroup", "Group", "{\"id\":\"g\"}");
    EXPECT_EQ(GetParam().group ? 1 : 0, capture.logger.count(ILogger::levelDebug, "LogArg",
                                                             "func[createGroup], cls[Group], cfg[{\"id\":\"g\"}]"));
}

INSTANTIATE_TEST_SUITE_P(Values, InterfaceFrameArgsClasses,
                         ::testing::Values(ArgsClassesCase{"[*]", true, true},
                                           ArgsClassesCase{"[*][GROUP]", true, false},
                                           ArgsClassesCase{"[group]", true, false},
                                           ArgsClassesCase{"[GROUP][BRIDGE]", true, true},
                                           ArgsClassesCase{"", false, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(InterfaceFrameArgs, SecretsNeverReachTheLog)
{
    LibraryTestSupport::returnToNeverSetUp();
    const ScopedEnvironmentVariable classes("OSTREL_LOG_ARGS_CLASSES", "[*]");
    ASSERT_TRUE(ostrelWin32LibraryInit());
    ScopedCapturingLogger capture;
    const std::string policy = nlohmann::json{
        {"security",
         {{"certificate",
           {{"certificate", "@/etc/identity.pem"},
            {"key", "-----BEGIN EC PRIVATE KEY-----\nAAAASECRET\n-----END EC PRIVATE KEY-----\n"}}}}},
        {"certificateKey", "SECRET2"},
        {"cryptoPassword", "SECRET3"},
        {"other", {{"pem", "-----BEGIN PRIVATE KEY-----\nSECRET4\n-----END PRIVATE KEY-----"}}},
        {"keep", "visible"}}.dump();
    logArg("setPolicy", "EnginePolicy", policy.c_str());
    logArg("setPolicy", "EnginePolicy", nullptr);
    const auto lines = capture.logger.texts(ILogger::levelDebug, "LogArg");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(std::string::npos, lines[0].find("SECRET")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("@/etc/identity.pem"));
    EXPECT_NE(std::string::npos, lines[0].find("\"keep\":\"visible\""));
    EXPECT_NE(std::string::npos, lines[0].find("\"cryptoPassword\":\"***\""));
    EXPECT_EQ("func[setPolicy], cls[EnginePolicy], cfg[null]", lines[1]);
}

TEST(InterfaceFrameArgs, MaskingCopesWithBrokenText)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"{\"key\": \"abc\\\"def\", \"x\":1}", "{\"key\": \"***\", \"x\":1}"},
        {"{\"key\":123}", "{\"key\":\"***\"}"},
        {"{\"key\":\"unterminated", "{\"key\":\"***\""},
        {"{\"a\":\"-----BEGIN RSA PRIVATE KEY-----\\nAB", "{\"a\":\"***"},
        {"-----BEGIN CERTIFICATE-----x-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----x-----END CERTIFICATE-----"},
        {"\"", "\""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, Interface::maskSecrets(c.in)) << c.in;
}

TEST(InterfaceFrameLogging, LevelExportsAndUnsupportedLevel)
{
    LibraryTestSupport::returnToNeverSetUp();
    EXPECT_EQ(nullptr, ostrelGetLoggerNative());
    EXPECT_EQ(0, ostrelSetLogLevel(2)) << "no logger yet: nothing to set, still 0";
    ASSERT_TRUE(ostrelWin32LibraryInit());
    auto* logger = static_cast<ConsoleLogger*>(static_cast<ILogger*>(ostrelGetLoggerNative()));
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(-1, ostrelSetLogLevel(5));
    EXPECT_EQ(-1, ostrelSetLogLevel(-1));
    EXPECT_EQ(0, ostrelSetLogLevel(0));
    EXPECT_EQ(0, logger->getLevel());
    EXPECT_EQ(0, ostrelEnableSyslog(1));
    EXPECT_TRUE(logger->isSyslog());
    EXPECT_EQ(0, ostrelEnableSyslog(2));
    EXPECT_FALSE(logger->isSyslog());
    EXPECT_EQ(0, ostrelSetLogTagExtension("-x"));
    EXPECT_STREQ("-x", logger->getTagExtension());
    EXPECT_EQ(0, ostrelSetLogTagExtension(nullptr));

    TemporaryDirectory dir;
    const std::string policy = nlohmann::json{{"dataDirectory", dir.path("data")},
                                              {"networking", {{"defaultNic", "lo"}}},
                                              {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}},
                                              {"timelines", {{"disableSigningAndVerification", true}}},
                                              {"internals", {{"watchdog", {{"enabled", false}}}}}}
                                   .dump();
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ScopedCapturingLogger capture;
    EXPECT_EQ(0, ostrelLogMsg(7, "host", "hello"));
    EXPECT_EQ(0, ostrelLogMsg(2, "host", "100%s"));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelFatal, "host", "*UNSUPPORTED LOG LEVEL 7 FOR MESSAGE 'hello'"));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelWarning, "host", "100%s"));
    setLogger(logger);
    EXPECT_EQ(0, ostrelShutdown());
}

// The host's hook: lines logged before ostrelInitialize come after it, in order, on the
// notification thread.
struct HookLines {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::string> threads;
};
HookLines hookLines;

void hostHook(int, const char*, const char* message)
{
    char thread[64];
    platformGetThreadName(thread, sizeof(thread));
    std::lock_guard<std::mutex> lock(hookLines.mutex);
    hookLines.messages.push_back(message);
    hookLines.threads.push_back(thread);
}

TEST(InterfaceFrameLogHook, LinesBeforeInitialisationArriveAfterItInOrder)
{
    LibraryTestSupport::returnToNeverSetUp();
    {
        std::lock_guard<std::mutex> lock(hookLines.mutex);
        hookLines.messages.clear();
        hookLines.threads.clear();
    }
    ASSERT_TRUE(ostrelWin32LibraryInit());
    ASSERT_EQ(0, ostrelSetLogLevel(4));
    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(hostHook));
    for (int i = 0; i < 50; ++i)
        getLogger()->i("early", "line %d", i);
    EXPECT_GE(Interface::pendingLogLineCount(), 50u);
    {
        std::lock_guard<std::mutex> lock(hookLines.mutex);
        EXPECT_TRUE(hookLines.messages.empty()) << "nothing reaches the host before initialisation";
    }

    // Lines keep coming from another thread while the held ones are replayed.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            getLogger()->i("late", "late %d", i);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    TemporaryDirectory dir;
    const std::string policy = nlohmann::json{{"dataDirectory", dir.path("data")},
                                              {"networking", {{"defaultNic", "lo"}}},
                                              {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}},
                                              {"timelines", {{"disableSigningAndVerification", true}}},
                                              {"internals", {{"watchdog", {{"enabled", false}}}}}}
                                   .dump();
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    writer.join();
    EXPECT_EQ(0u, Interface::pendingLogLineCount());
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(hookLines.mutex);
        for (const std::string& m : hookLines.messages)
            if (m.find("ostrelInitialize") != std::string::npos)
                return true;
        return false;
    }));

    std::lock_guard<std::mutex> lock(hookLines.mutex);
    int nextEarly = 0;
    int lastLate = -1;
    bool lateSeen = false;
    for (size_t i = 0; i < hookLines.messages.size(); ++i) {
        const std::string& m = hookLines.messages[i];
        EXPECT_EQ("apiNotificationQ", hookLines.threads[i]);
        const size_t early = m.find("line ");
        if (m.find("/early") != std::string::npos && early != std::string::npos) {
            EXPECT_FALSE(lateSeen) << "a held line came after a newer one";
            EXPECT_EQ(nextEarly, std::atoi(m.c_str() + early + 5)) << m;
            ++nextEarly;
        }
        const size_t late = m.find("late ");
        if (m.find("/late") != std::string::npos && late != std::string::npos) {
            const int n = std::atoi(m.c_str() + late + 5);
            EXPECT_EQ(lastLate + 1, n) << "late lines in order, none lost";
            lastLate = n;
            lateSeen = true;
            EXPECT_EQ(50, nextEarly) << "no new line overtakes a held one";
        }
    }
    EXPECT_EQ(50, nextEarly);
}

} // namespace

} // namespace InterfaceFrameTests
