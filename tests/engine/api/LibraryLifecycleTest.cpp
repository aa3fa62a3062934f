// The lifecycle exports on the static engine: each test starts from a library that was never set
// up, in a process of its own or after other tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "engine/api/EventRelay.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/api/LibraryLifecycle.hpp"
#include "ostrel.h"
#include "shared/logging/ConsoleLogger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/engine/timeline/TimelineStoreTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace LibraryLifecycleTests {

namespace {

const char* const tag = Interface::logTag;

// The engine takes any non-empty identity texts; the watchdogs stay off for slow sanitizer runs.
std::string lifecyclePolicy(const TemporaryDirectory& dir)
{
    return nlohmann::json{{"dataDirectory", dir.path("data")},
                          {"networking", {{"defaultNic", "lo"}}},
                          {"security",
                           {{"certificate",
                             {{"certificate", "test-certificate"},
                              {"key", "-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\n-----END PRIVATE KEY-----\n"}}}}},
                          {"timelines", {{"disableSigningAndVerification", true}}},
                          {"internals", {{"watchdog", {{"enabled", false}}}}}}
        .dump();
}

struct LifecycleEvents {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> payloads;
    std::vector<std::thread::id> threads;
};
LifecycleEvents events;

void onStarted(const char* payload)
{
    std::lock_guard<std::mutex> lock(events.mutex);
    events.names.push_back("onEngineStarted");
    events.payloads.push_back(payload);
    events.threads.push_back(std::this_thread::get_id());
}

void onStopped(const char* payload)
{
    std::lock_guard<std::mutex> lock(events.mutex);
    events.names.push_back("onEngineStopped");
    events.payloads.push_back(payload);
    events.threads.push_back(std::this_thread::get_id());
}

size_t eventCount()
{
    std::lock_guard<std::mutex> lock(events.mutex);
    return events.names.size();
}

void registerLifecycleCallbacks()
{
    OstrelEventCallbacks callbacks{};
    callbacks.onEngineStarted = onStarted;
    callbacks.onEngineStopped = onStopped;
    ASSERT_EQ(0, ostrelRegisterEventCallbacks(&callbacks));
}

class LibraryLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibraryTestSupport::returnToNeverSetUp();
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            events.names.clear();
            events.payloads.clear();
            events.threads.clear();
        }
        ASSERT_TRUE(ostrelWin32LibraryInit());
        // The set-up installed its own logger; lines are watched from here on.
        setLogger(&capture);
    }
    void TearDown() override
    {
        ostrelShutdown();
        setLogger(nullptr);
    }

    std::vector<std::string> runStateLines()
    {
        std::vector<std::string> out;
        for (const std::string& text : capture.texts(ILogger::levelInformation, tag)) {
            if (text.rfind("run state transitioning", 0) == 0)
                out.push_back(text);
        }
        return out;
    }

    TemporaryDirectory dir;
    CapturingLogger capture;
};

TEST_F(LibraryLifecycleTest, ResultCodesThroughTheWholeLife)
{
    // Before ostrelInitialize: -2 with the export's own name.
    EXPECT_EQ(-2, ostrelLogMsg(3, "host", "hello"));
    EXPECT_EQ(-2, ostrelStart());
    EXPECT_EQ(-2, ostrelStop());
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag, "not initialized in ostrelLogMsg"));
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag, "not initialized in ostrelStart"));
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag, "not initialized in ostrelStop"));
    EXPECT_EQ(-2, ostrelShutdown());

    const std::string policy = lifecyclePolicy(dir);
    EXPECT_EQ(-1, ostrelInitialize(policy.c_str(), nullptr, nullptr));
    EXPECT_EQ(-1, ostrelInitialize(policy.c_str(), "", nullptr));
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    EXPECT_EQ(-3, ostrelInitialize(policy.c_str(), "{}", nullptr));
    EXPECT_EQ(1, capture.count(ILogger::levelError, tag, "already initialized"));

    EXPECT_EQ(-5, ostrelStop());
    ASSERT_EQ(0, ostrelStart());
    EXPECT_EQ(-6, ostrelStart());
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag, "already started or starting in ostrelStart"));
    EXPECT_EQ(0, ostrelStop());
    EXPECT_TRUE(eventually([] { return Interface::getRunState() == rsStopped; }));
    EXPECT_EQ(-5, ostrelStop());

    const size_t linesBefore = capture.lines().size();
    EXPECT_EQ(0, ostrelShutdown());
    capture.clear();
    EXPECT_EQ(-2, ostrelShutdown());
    EXPECT_TRUE(capture.lines().empty()) << "a second shutdown is silent";
    EXPECT_GT(linesBefore, 0u);
}

TEST_F(LibraryLifecycleTest, RunStateMovesInOrderAndEventsArriveOnOneThread)
{
    registerLifecycleCallbacks();
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    ASSERT_EQ(0, ostrelStop());
    ASSERT_TRUE(eventually([] { return eventCount() == 2; }, std::chrono::seconds(30)));
    ASSERT_EQ(0, ostrelShutdown());

    EXPECT_EQ((std::vector<std::string>{"run state transitioning from rsStopped to rsStarting",
                                        "run state transitioning from rsStarting to rsStarted",
                                        "run state transitioning from rsStarted to rsStopping",
                                        "run state transitioning from rsStopping to rsStopped"}),
              runStateLines());

    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ((std::vector<std::string>{"onEngineStarted", "onEngineStopped"}), events.names);
    EXPECT_EQ((std::vector<std::string>{"", ""}), events.payloads);
    EXPECT_EQ(events.threads[0], events.threads[1]);
    EXPECT_NE(std::this_thread::get_id(), events.threads[0]);
}

TEST_F(LibraryLifecycleTest, ShutdownWhileStartedStopsTheEngineFirst)
{
    registerLifecycleCallbacks();
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    EXPECT_EQ(0, ostrelShutdown());
    EXPECT_EQ(rsStopped, Interface::getRunState());
    EXPECT_FALSE(Interface::isInitialized());
    // Every export that needs an initialised library says so afterwards.
    EXPECT_EQ(-2, ostrelStart());
    EXPECT_EQ(-2, ostrelLogMsg(3, "host", "late"));
    // And the library can be initialised again.
    EXPECT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
}

TEST_F(LibraryLifecycleTest, UnreadablePolicyIsReportedWithoutQuotingIt)
{
    const std::string broken = "{\"security\":{\"certificate\":{\"key\":\"-----BEGIN PRIVATE KEY-----SECRET";
    EXPECT_EQ(-1, ostrelInitialize(broken.c_str(), "{}", nullptr));
    const std::string trailing = "{\"security\":{\"certificate\":{\"key\":\"SECRET\"}}} SECRET";
    EXPECT_EQ(-1, ostrelInitialize(trailing.c_str(), "{}", nullptr));
    const auto errors = capture.texts(ILogger::levelError, tag);
    ASSERT_EQ(2u, errors.size());
    for (const std::string& line : errors) {
        EXPECT_EQ(0u, line.rfind("cannot deserialize engine policy", 0)) << line;
        EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
    }
    // A failed read leaves nothing behind: the library is not initialised.
    EXPECT_EQ(-2, ostrelStart());
}

TEST_F(LibraryLifecycleTest, AFailedInitialisationLeavesNothingBehind)
{
    registerLifecycleCallbacks();
    // No identity certificate: the engine refuses the policy and ostrelInitialize answers -4.
    const std::string policy =
        nlohmann::json{{"dataDirectory", dir.path("data")}, {"networking", {{"defaultNic", "lo"}}}}.dump();
    ASSERT_EQ(-4, ostrelInitialize(policy.c_str(), "{}", nullptr));
    EXPECT_EQ(nullptr, Interface::apiCallQueue.load());
    EXPECT_EQ(nullptr, Interface::notificationQueue.load());
    EXPECT_EQ(nullptr, getInterfaceEngine());
    // The same failure again, not "already initialized".
    EXPECT_EQ(-4, ostrelInitialize(policy.c_str(), "{}", nullptr));

    capture.clear();
    EXPECT_EQ(-2, ostrelStart());
    EXPECT_EQ(-2, ostrelShutdown());
    EXPECT_EQ(rsStopped, Interface::getRunState());
    EXPECT_EQ(0, capture.count(ILogger::levelDebug, "MyEngineNotifications", "onEngineStarted"));
    EXPECT_EQ(0u, eventCount()) << "no engine-started event without a started engine";
    // A mended policy succeeds at once.
    const std::string mended = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(mended.c_str(), "{}", nullptr));
    EXPECT_EQ(0, ostrelStart());
}

// A certificate whose key does not load, or is another certificate's, would save every recording
// unsigned or with a signature that never verifies: the set-up is refused, for the identity as for
// the timelines' own pair, with a fatal line saying what is wrong. So is a certificate that does not
// load at all in the pair that signs recordings, as a host that records has asked for signed ones;
// a host that keeps no signed recordings may still start on a placeholder identity. Each refusal
// holds for every set-up, not most.
TEST_F(LibraryLifecycleTest, IdentityOrSigningPairThatCannotSignIsRefusedEveryTime)
{
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity();
    CryptoTestSupport::writeFile(dir.path("identity.pem"), identity.certificatePem);
    CryptoTestSupport::writeFile(dir.path("identity.key"), identity.keyPem);
    const std::string certificateFile = "@file://" + dir.path("identity.pem");
    const std::string keyFile = "@file://" + dir.path("identity.key");
    const std::string missingFile = "@file://" + dir.path("missing.key");
    CryptoTestSupport::writeFile(dir.path("key-as-certificate.pem"), identity.keyPem);
    const std::string keyAsCertificateFile = "@file://" + dir.path("key-as-certificate.pem");
    const std::string missingCertificateFile = "@file://" + dir.path("missing.pem");
    const nlohmann::json good = {{"certificate", certificateFile}, {"key", keyFile}};
    const nlohmann::json placeholder = {{"certificate", "test-certificate"}, {"key", "test-key"}};
    const std::string doesNotLoad = "the key does not load (PEM_read_bio_PrivateKey() failed)";
    const std::string certificateDoesNotLoad = "the certificate does not load (PEM_read_bio_X509() failed)";
    const std::string another = "the key belongs to another certificate (X509_check_private_key() failed)";
    const std::string identityLine = "default identity certificate and key cannot be used: ";
    const std::string signingLine = "timeline signing certificate and key cannot sign recordings: ";
    struct Case {
        const char* what;
        nlohmann::json identity;
        nlohmann::json timelines;
        std::string line; // empty: accepted
    };
    const Case cases[] = {
        {"its own key", good, nlohmann::json::object(), ""},
        {"a key file that does not exist",
         {{"certificate", certificateFile}, {"key", missingFile}},
         nlohmann::json::object(),
         identityLine + doesNotLoad},
        {"another certificate's key",
         {{"certificate", identity.certificatePem}, {"key", other.keyPem}},
         nlohmann::json::object(),
         identityLine + another},
        {"another's key, recordings unsigned",
         {{"certificate", identity.certificatePem}, {"key", other.keyPem}},
         {{"disableSigningAndVerification", true}},
         identityLine + another},
        {"the timelines' pair without its key file",
         good,
         {{"security", {{"certificate", certificateFile}, {"key", missingFile}}}},
         signingLine + doesNotLoad},
        {"the timelines' pair with another's key",
         good,
         {{"security", {{"certificate", other.certificatePem}, {"key", identity.keyPem}}}},
         signingLine + another},
        {"the timelines' bad pair, recordings unsigned",
         good,
         {{"disableSigningAndVerification", true},
          {"security", {{"certificate", other.certificatePem}, {"key", identity.keyPem}}}},
         ""},
        {"the timelines' bad pair, timelines off",
         good,
         {{"enabled", false}, {"security", {{"certificate", other.certificatePem}, {"key", identity.keyPem}}}},
         ""},
        {"a certificate file that does not exist",
         {{"certificate", missingCertificateFile}, {"key", keyFile}},
         nlohmann::json::object(),
         identityLine + certificateDoesNotLoad},
        {"a PEM block that is not a certificate",
         {{"certificate", keyAsCertificateFile}, {"key", keyFile}},
         nlohmann::json::object(),
         identityLine + certificateDoesNotLoad},
        {"the host's placeholder", placeholder, nlohmann::json::object(), identityLine + certificateDoesNotLoad},
        {"the timelines' pair without its certificate file",
         good,
         {{"security", {{"certificate", missingCertificateFile}, {"key", keyFile}}}},
         signingLine + certificateDoesNotLoad},
        {"the timelines' pair with a key as its certificate",
         placeholder,
         {{"security", {{"certificate", identity.keyPem}, {"key", identity.keyPem}}}},
         signingLine + certificateDoesNotLoad},
        {"the placeholder, timelines off", placeholder, {{"enabled", false}}, ""},
        {"the placeholder, recordings unsigned", placeholder, {{"disableSigningAndVerification", true}}, ""},
        {"the placeholder beside the timelines' own pair", placeholder, {{"security", good}}, ""},
    };
    constexpr int setUps = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json policy = nlohmann::json::parse(lifecyclePolicy(dir));
        policy["security"]["certificate"] = c.identity;
        policy["timelines"] = c.timelines;
        policy["timelines"]["storageRoot"] = dir.path("timelines");
        const std::string text = policy.dump();
        for (int round = 0; round < (c.line.empty() ? 1 : setUps); ++round) {
            capture.clear();
            const int result = ostrelInitialize(text.c_str(), "{}", nullptr);
            const std::vector<std::string> fatal = capture.texts(ILogger::levelFatal, "Engine");
            if (c.line.empty()) {
                EXPECT_EQ(0, result);
                EXPECT_TRUE(fatal.empty()) << fatal.front();
                EXPECT_EQ(0, ostrelStart());
                EXPECT_EQ(0, ostrelShutdown());
            } else {
                ASSERT_EQ(-4, result) << "set-up " << round;
                ASSERT_EQ(std::vector<std::string>{c.line}, fatal) << "set-up " << round;
            }
        }
    }
}

// A host's log hook that takes its time over every line.
struct SlowLogHook {
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;

    static void hook(int, const char*, const char* line)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> hold(mutex);
        lines.emplace_back(line);
    }
    static void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        lines.clear();
    }
    static size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
};

// However far behind the host's log hook is, the line that says why ostrelInitialize refused has
// reached it when the call returns: for the engine's refusals as for one before any queue exists.
TEST_F(LibraryLifecycleTest, ARefusedInitialiseHasHandedItsReasonToTheLogHookWhenItReturns)
{
    // The library's own logger is the one that hands lines to the hook.
    setLogger(Interface::logger.load());
    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&SlowLogHook::hook));
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity();
    nlohmann::json anotherKey = nlohmann::json::parse(lifecyclePolicy(dir));
    anotherKey["security"]["certificate"] = {{"certificate", identity.certificatePem}, {"key", other.keyPem}};
    nlohmann::json noIdentity = anotherKey;
    noIdentity.erase("security");
    struct Case {
        std::string policy;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {anotherKey.dump(), -4, "default identity certificate and key cannot be used: "},
        {noIdentity.dump(), -4, "no default identity certificate and/or key provided"},
        {"{\"networking\":", -1, "cannot deserialize engine policy: not valid JSON"},
    };
    for (int round = 0; round < 33; ++round) {
        const Case& c = cases[round % 3];
        SCOPED_TRACE(std::string(c.line) + ", round " + std::to_string(round));
        SlowLogHook::clear();
        EXPECT_EQ(c.result, ostrelInitialize(c.policy.c_str(), "{}", nullptr));
        EXPECT_EQ(1u, SlowLogHook::count(c.line));
    }
    ostrelSetLoggingOutputOverride(nullptr);
    setLogger(&capture);
}

// The lines of a life's last moments (a stop's account of what it cut short or left) reach the
// output before ostrelShutdown returns, whatever waited in the logger's queue before them, unless
// the output took them no faster than the shutdown's bound. The output is a pipe that the test
// leaves full until a while after the shutdown began, so lines are still queued when the shutdown
// is done with the engine, and how fast this machine commits a line to disk plays no part.
TEST_F(LibraryLifecycleTest, ShutdownWritesTheLinesStillQueuedBeforeItReturns)
{
    ConsoleLogger* logger = Interface::logger.load();
    ASSERT_NE(nullptr, logger);
    setLogger(logger);
    // Drains the pipe, from 300 ms after it is let go, until its writing end closes; the end is
    // closed and the thread joined whichever way the test leaves.
    struct HeldPipe {
        int ends[2] = {-1, -1};
        std::string written;
        std::promise<void> go;
        bool goSet = false;
        std::thread reader;
        HeldPipe()
        {
            if (::pipe(ends) != 0)
                return;
            reader = std::thread([this, gone = go.get_future()] {
                gone.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                char chunk[4096];
                for (ssize_t got; (got = ::read(ends[0], chunk, sizeof(chunk))) != 0;)
                    if (got > 0)
                        written.append(chunk, static_cast<size_t>(got));
            });
        }
        void letGo()
        {
            if (!std::exchange(goSet, true))
                go.set_value();
        }
        void finish()
        {
            if (ends[1] == -1)
                return;
            letGo();
            ::close(std::exchange(ends[1], -1));
            reader.join();
        }
        ~HeldPipe()
        {
            finish();
            if (ends[0] != -1)
                ::close(ends[0]);
        }
    } output;
    ASSERT_NE(-1, output.ends[1]);
    logger->setOutputFd(output.ends[1]);
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    constexpr int lines = 2000;
    for (int n = 0; n < lines; ++n)
        ASSERT_EQ(0, ostrelLogMsg(1, "host", ("line " + std::to_string(n) + " before the shutdown").c_str()));
    const auto shutdownBegan = std::chrono::steady_clock::now();
    output.letGo();
    ASSERT_EQ(0, ostrelShutdown());
    const auto shutdownTook = std::chrono::steady_clock::now() - shutdownBegan;
    logger->setOutputFd(-1);
    output.finish();
    setLogger(&capture);
    const std::string& written = output.written;

    int found = 0;
    for (size_t at = written.find(" before the shutdown"); at != std::string::npos;
         at = written.find(" before the shutdown", at + 1))
        ++found;
    if (found < lines) {
        EXPECT_GE(shutdownTook, std::chrono::milliseconds(retiredLoggerDrainMs))
            << "the shutdown returned with " << lines - found << " of " << lines << " lines unwritten";
        return;
    }
    EXPECT_NE(std::string::npos, written.find("line " + std::to_string(lines - 1) + " before the shutdown"));
}

// A host's log hook that stays inside its first call until the test lets it go.
struct HeldLogHook {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int inside = 0;

    static void hook(int, const char*, const char*)
    {
        std::unique_lock<std::mutex> hold(mutex);
        ++inside;
        changed.wait(hold, [] { return released; });
        --inside;
    }
    static void hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = false;
    }
    static void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    static int held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return inside;
    }
};

// A refusal waits a bounded time for the log hook to take its lines: a hook that is still inside
// after that (slow, or never returning) is left there, and the call answers while the hook is held.
// When the hook comes back later, its thread ends and nothing of the refused call is in its way.
TEST_F(LibraryLifecycleTest, ARefusedInitialiseAnswersWhileTheLogHookIsStillInside)
{
    setLogger(Interface::logger.load());
    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&HeldLogHook::hook));
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity();
    nlohmann::json anotherKey = nlohmann::json::parse(lifecyclePolicy(dir));
    anotherKey["security"]["certificate"] = {{"certificate", identity.certificatePem}, {"key", other.keyPem}};
    const struct {
        const char* what;
        std::string policy;
        int result;
    } cases[] = {
        {"refused by the engine, its queues made", anotherKey.dump(), -4},
        {"refused before any queue", "{\"networking\":", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldLogHook::hold();
        constexpr int notYet = 1000;
        std::atomic<int> result{notYet};
        std::thread caller([&] { result = ostrelInitialize(c.policy.c_str(), "{}", nullptr); });
        const bool answered = eventually([&] { return result.load() != notYet; });
        // Answered while the hook was still held, not once it had been let go.
        const int heldWhenAnswered = HeldLogHook::held();
        HeldLogHook::release();
        caller.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(1, heldWhenAnswered);
        EXPECT_EQ(c.result, result.load());
        ASSERT_TRUE(eventually([] { return HeldLogHook::held() == 0; }));
    }
    // The library is usable again at once, the hook now prompt.
    EXPECT_EQ(0, ostrelInitialize(lifecyclePolicy(dir).c_str(), "{}", nullptr));
    EXPECT_EQ(0, ostrelShutdown());
    ostrelSetLoggingOutputOverride(nullptr);
    setLogger(&capture);
}

TEST_F(LibraryLifecycleTest, AnEngineThatCannotUseItsStorageIsNotReportedStarted)
{
    registerLifecycleCallbacks();
    // The data directory is a regular file: the engine runs but cannot keep recordings there.
    const std::string blocker = dir.path("blocker");
    FILE* file = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fclose(file);
    nlohmann::json policy = nlohmann::json::parse(lifecyclePolicy(dir));
    policy["dataDirectory"] = blocker + "/data";
    policy["database"] = {{"type", 2}};
    ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), "{}", nullptr));

    EXPECT_EQ(-4, ostrelStart());
    EXPECT_EQ(rsStopped, Interface::getRunState());
    EXPECT_EQ(-5, ostrelStop());
    EXPECT_EQ(0, ostrelShutdown());
    EXPECT_EQ(0u, eventCount()) << "neither a started nor a stopped event";
}

// Blocking lifecycle exports from the interface's own threads would wait for themselves.
std::atomic<int> fromCallbackStart{1};
std::atomic<int> fromCallbackStop{1};
std::atomic<int> fromCallbackShutdown{1};
std::atomic<int> fromCallbackInitialize{1};
std::atomic<bool> callbackRan{false};

std::atomic<int> fromCallbackDeinit{1};
std::atomic<int> fromCallbackLibraryInit{1};

void lifecycleFromCallback(const char*)
{
    fromCallbackStart = ostrelStart();
    fromCallbackStop = ostrelStop();
    fromCallbackShutdown = ostrelShutdown();
    fromCallbackInitialize = ostrelInitialize("{}", "{}", nullptr);
    fromCallbackDeinit = ostrelWin32LibraryDeinit();
    fromCallbackLibraryInit = ostrelWin32LibraryInit() ? 1 : 0;
    callbackRan = true;
}

TEST_F(LibraryLifecycleTest, LifecycleExportsFromACallbackAreRefused)
{
    callbackRan = false;
    OstrelEventCallbacks callbacks{};
    callbacks.onEngineStarted = lifecycleFromCallback;
    ASSERT_EQ(0, ostrelRegisterEventCallbacks(&callbacks));
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    ASSERT_TRUE(eventually([] { return callbackRan.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(-1, fromCallbackStart.load());
    EXPECT_EQ(-1, fromCallbackStop.load());
    EXPECT_EQ(-1, fromCallbackShutdown.load());
    EXPECT_EQ(-3, fromCallbackInitialize.load());
    EXPECT_EQ(0, fromCallbackDeinit.load());
    EXPECT_EQ(0, fromCallbackLibraryInit.load());
    EXPECT_EQ(rsStarted, Interface::getRunState());
    EXPECT_EQ(0, ostrelShutdown());
}

TEST_F(LibraryLifecycleTest, LifecycleExportsFromAnApiCallTaskAreRefused)
{
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    int start = 1, shutdown = 1;
    ASSERT_TRUE(Interface::apiCallQueue.load()->submitAndWait("test", [&] {
        start = ostrelStart();
        shutdown = ostrelShutdown();
    }));
    EXPECT_EQ(-1, start);
    EXPECT_EQ(-1, shutdown);
    EXPECT_EQ(2u, capture.texts(ILogger::levelError, tag).size());
    EXPECT_EQ(0, ostrelShutdown());
}

TEST_F(LibraryLifecycleTest, DetachReleasesTheProcessState)
{
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelShutdown());
    setLogger(nullptr);
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
    EXPECT_EQ(nullptr, Interface::globalVars.load());
    EXPECT_EQ(nullptr, ostrelGetLoggerNative());
    // Everything copes with the missing state.
    EXPECT_EQ(-2, ostrelLogMsg(3, "host", "after"));
    EXPECT_EQ(-2, ostrelShutdown());
    EXPECT_EQ(0, ostrelSetLogLevel(2));
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
    // A new set-up works.
    EXPECT_TRUE(ostrelWin32LibraryInit());
    setLogger(&capture);
}

TEST_F(LibraryLifecycleTest, DeinitWithoutShutdownReleasesEverything)
{
    registerLifecycleCallbacks();
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    setLogger(nullptr);
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
    EXPECT_EQ(nullptr, Interface::apiCallQueue.load());
    EXPECT_EQ(nullptr, Interface::notificationQueue.load());
    EXPECT_EQ(nullptr, getInterfaceEngine());
    EXPECT_EQ(nullptr, Interface::globalVars.load());
    EXPECT_EQ(nullptr, ostrelGetLoggerNative());
    EXPECT_EQ(-2, ostrelLogMsg(3, "host", "after deinit"));
    EXPECT_EQ(-2, ostrelShutdown());

    // Set up again, the library initialises afresh.
    ASSERT_TRUE(ostrelWin32LibraryInit());
    setLogger(&capture);
    EXPECT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    EXPECT_EQ(0, ostrelStart());
}

// The process's end (the library's unloading) stops the engine but leaves threads a host left
// running with the state they use; a later set-up takes it up again, so a shutdown ends them.
TEST_F(LibraryLifecycleTest, UnloadWithoutShutdownLeavesWhatRunningThreadsUse)
{
    registerLifecycleCallbacks();
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    setLogger(nullptr);
    int processEnding = 1;
    EXPECT_EQ(1, libraryAttachDetach(nullptr, libraryProcessDetach, &processEnding));
    EXPECT_EQ(rsStopped, Interface::getRunState());
    EXPECT_NE(nullptr, Interface::globalVars.load());
    EXPECT_NE(nullptr, ostrelGetLoggerNative());
    ASSERT_TRUE(eventually([] { return eventCount() == 2; }, std::chrono::seconds(30)));
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g", nullptr);

    GlobalVars* const kept = Interface::globalVars.load();
    ASSERT_TRUE(ostrelWin32LibraryInit());
    EXPECT_EQ(kept, Interface::globalVars.load());
    EXPECT_EQ(0, ostrelShutdown());
    EXPECT_EQ(nullptr, Interface::apiCallQueue.load());
    EXPECT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
}

// Installs a logger for the scope and gives the fixture's capture back at its end.
class LoggerSwap {
public:
    LoggerSwap(ILogger* during, ILogger* after) : after(after) { setLogger(during); }
    ~LoggerSwap() { setLogger(after); }

private:
    ILogger* after;
};

// Threads started together by go(), joined at the end of the scope (also when a check fails).
class ThreadsAtOnce {
public:
    ~ThreadsAtOnce() { join(); }
    void add(std::function<void()> body)
    {
        threads.emplace_back([this, body = std::move(body)] {
            while (!released.load())
                std::this_thread::yield();
            body();
        });
    }
    void go() { released = true; }
    void join()
    {
        released = true;
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
    }

private:
    std::atomic<bool> released{false};
    std::vector<std::thread> threads;
};

// Runs call on two threads at once and returns both results, smaller first.
std::vector<int> twoAtOnce(int (*call)(const std::string&), const std::string& argument)
{
    std::vector<int> results(2, 1);
    {
        ThreadsAtOnce pair;
        pair.add([&] { results[0] = call(argument); });
        pair.add([&] { results[1] = call(argument); });
        pair.go();
    }
    std::sort(results.begin(), results.end());
    return results;
}

TEST_F(LibraryLifecycleTest, RequestsFromOtherThreadsMeetEveryStageOfTheLifecycle)
{
    // Threads calling requests against a library going up and down get a warning for almost every
    // call: none is formatted.
    NullLogger silent;
    silent.setLevel(ILogger::levelError);
    const LoggerSwap swap(&silent, &capture);
    const std::string policy = lifecyclePolicy(dir);
    const std::vector<std::function<int()>> requests = {
        [] { return ostrelCreateGroup(R"({"id":"G1","type":99})"); },
        [] { return ostrelJoinGroup("G1"); },
        [] { return ostrelQueryGroupHealth("G1"); },
        [] { return ostrelSetMissionId("M1"); },
    };
    std::vector<std::atomic<uint64_t>> accepted(requests.size());
    std::atomic<int> unexpected{0};
    std::atomic<bool> done{false};
    ThreadsAtOnce callers;
    // Set before the callers are joined, also when a check below gives up half way.
    struct StopCallers {
        std::atomic<bool>& done;
        ~StopCallers() { done = true; }
    } stopCallers{done};
    for (size_t i = 0; i < requests.size(); ++i) {
        callers.add([&, i] {
            while (!done.load()) {
                const int result = requests[i]();
                if (result == 0)
                    ++accepted[i];
                else if (result != -2 && result != -4 && result != -5)
                    unexpected = result;
            }
        });
    }
    callers.go();

    const auto everyCallerAcceptedSince = [&](const std::vector<uint64_t>& before) {
        for (size_t i = 0; i < requests.size(); ++i) {
            if (accepted[i].load() <= before[i])
                return false;
        }
        return true;
    };
    for (int cycle = 0; cycle < 6; ++cycle) {
        ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
        ASSERT_EQ(0, ostrelStart());
        // Every caller gets requests in while the engine runs, so every shutdown meets them.
        std::vector<uint64_t> before;
        for (const std::atomic<uint64_t>& count : accepted)
            before.push_back(count.load());
        ASSERT_TRUE(eventually([&] { return everyCallerAcceptedSince(before); }, std::chrono::seconds(60)));
        ASSERT_EQ(0, ostrelShutdown());
        EXPECT_FALSE(Interface::isInitialized());
    }
    done = true;
    callers.join();
    EXPECT_EQ(0, unexpected.load());
}

int initializeWith(const std::string& policy)
{
    return ostrelInitialize(policy.c_str(), "{}", nullptr);
}

TEST_F(LibraryLifecycleTest, TwoThreadsCallingTheSameLifecycleExportAtOnceGetOneSuccess)
{
    const std::string policy = lifecyclePolicy(dir);
    for (int round = 0; round < 4; ++round) {
        // The second caller finds the state the first one left.
        EXPECT_EQ((std::vector<int>{-3, 0}), twoAtOnce(initializeWith, policy)) << round;
        EXPECT_EQ((std::vector<int>{-6, 0}), twoAtOnce([](const std::string&) { return ostrelStart(); }, ""));
        EXPECT_EQ(rsStarted, Interface::getRunState());
        EXPECT_EQ((std::vector<int>{-2, 0}), twoAtOnce([](const std::string&) { return ostrelShutdown(); }, ""));
        EXPECT_FALSE(Interface::isInitialized());
        EXPECT_EQ(rsStopped, Interface::getRunState());
    }
}

// Deinit waits for the calls under way, never for one it refused, however long that one takes to
// return. One call is under way as deinit begins and ends only once a second caller has been
// refused; the second keeps its refused call open until deinit returns (or a generous minute
// has passed, when deinit is waiting for it).
TEST_F(LibraryLifecycleTest, DeinitWaitsForCallsUnderWayButNotForOnesItRefused)
{
    const std::string policy = lifecyclePolicy(dir);
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    using SteadyClock = std::chrono::steady_clock;
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    std::atomic<bool> underWay{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> deinitReturned{false};
    std::atomic<bool> gaveUp{false};
    std::thread first([&] {
        const Interface::GlobalsHold hold;
        underWay = hold ? true : false;
        while (!refused && SteadyClock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(eventually([&] { return underWay.load(); }, std::chrono::seconds(60)));
    std::thread second([&] {
        while (SteadyClock::now() < until) {
            const Interface::GlobalsHold hold;
            if (hold)
                continue;
            refused = true;
            while (!deinitReturned && SteadyClock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gaveUp = !deinitReturned;
            return;
        }
    });
    setLogger(nullptr);
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
    deinitReturned = true;
    first.join();
    second.join();
    EXPECT_TRUE(refused.load());
    EXPECT_FALSE(gaveUp.load()) << "the deinit waited for the refused call";
    ASSERT_TRUE(ostrelWin32LibraryInit());
    setLogger(&capture);
}

TEST(LibraryLifecycleFailedSetUp, LeavesNoHalfMadeState)
{
    LibraryTestSupport::returnToNeverSetUp();
    Interface::setPlatformStartForTesting([] { return false; });
    EXPECT_FALSE(ostrelWin32LibraryInit());
    EXPECT_FALSE(Interface::globalsCreated.load());
    EXPECT_EQ(nullptr, Interface::globalVars.load());
    EXPECT_EQ(-4, ostrelInitialize("{}", "{}", nullptr));
    EXPECT_EQ(-2, ostrelLogMsg(3, "host", "x"));
    EXPECT_EQ(-2, ostrelStart());
    EXPECT_EQ(-2, ostrelShutdown());
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());

    // Once the platform starts, the set-up is tried afresh.
    Interface::setPlatformStartForTesting(nullptr);
    EXPECT_TRUE(ostrelWin32LibraryInit());
    EXPECT_NE(nullptr, Interface::globalVars.load());
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
}

// A host stops the engine from another thread while ostrelStart still rebuilds the index of an
// unclean stop (held there, as a store of millions of recordings would hold it for minutes): the
// start is cut short after the batch under way, ostrelStart returns, and the stop follows at once.
// A store of `events` recordings left by an unclean stop, whose index the next start rebuilds; the
// policy that uses it.
nlohmann::json storeToRebuild(const TemporaryDirectory& dir, int events)
{
    nlohmann::json policy = nlohmann::json::parse(lifecyclePolicy(dir));
    policy["database"] = {{"type", 2}};
    std::filesystem::create_directories(dir.path("data/timelines/g"));
    for (int i = 0; i < events; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "e%04d", i);
        std::ofstream(dir.path("data/timelines/g/") + id + ".json")
            << "{\"ostrelEvent\":{\"groupId\":\"g\",\"id\":\"" << id << "\",\"started\":1000,\"type\":3}}";
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(dir.path("data/ostrel-engine.sqlite").c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value "
                                      "TEXT); INSERT INTO engine_kv_pairs VALUES('shutdown_ok', '0');",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
    return policy;
}

bool saysTheRebuildStoppedForAStop(CapturingLogger& capture)
{
    const std::vector<std::string> lines = capture.texts(ILogger::levelInformation, "TimelineManager");
    return std::any_of(lines.begin(), lines.end(), [](const std::string& text) {
        return text.find("the rebuild of the index stops for the stop asked for during the start") != std::string::npos;
    });
}

TEST_F(LibraryLifecycleTest, AStopFromAnotherThreadDuringTheStartsRebuildIsAnsweredWhenTheBatchEnds)
{
    registerLifecycleCallbacks();
    const nlohmann::json policy = storeToRebuild(dir, 1000);
    TimelineStoreTest::RebuildHold hold(2);
    ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), "{}", nullptr));

    std::atomic<int> started{1};
    std::thread starter([&] { started = ostrelStart(); });
    const bool held = eventually([] { return TimelineStoreTest::RebuildHold::held(); }, std::chrono::seconds(60));
    auto stop = std::async(std::launch::async, [] { return ostrelStop(); });
    const bool answered = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    TimelineStoreTest::RebuildHold::release();
    starter.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(answered) << "the stop waited for the whole rebuild";
    EXPECT_EQ(0, started.load());
    EXPECT_EQ(0, stop.get());
    EXPECT_TRUE(eventually([] { return eventCount() == 2; }, std::chrono::seconds(60)));
    const std::vector<std::string> lines = capture.texts(ILogger::levelInformation, "TimelineManager");
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& text) {
                  return text.rfind(
                             "database: the rebuild of the index stops for the stop asked for during the start - "
                             "744 of 1000 stored events left",
                             0)
                         == 0;
              }));
}

// A cut asked for while no start runs (the engine stopped, or not yet started; and in an earlier
// life, before a deinit) is refused and leaves the next start whole: its rebuild goes through every
// recording, and no line blames a stop nobody asked for.
TEST_F(LibraryLifecycleTest, ACutWithNoStartRunningLeavesTheNextStartWhole)
{
    for (const bool acrossADeinit : {false, true}) {
        SCOPED_TRACE(acrossADeinit ? "cut in an earlier life" : "cut before the start");
        TemporaryDirectory store;
        const nlohmann::json policy = storeToRebuild(store, 300);
        if (acrossADeinit) {
            ASSERT_EQ(0, ostrelInitialize(lifecyclePolicy(dir).c_str(), "{}", nullptr));
            ASSERT_EQ(0, ostrelStart());
            ASSERT_EQ(0, ostrelStop());
            EXPECT_EQ(-5, ostrelCutStartShort());
            ASSERT_EQ(1, ostrelWin32LibraryDeinit());
            ASSERT_TRUE(ostrelWin32LibraryInit());
            setLogger(&capture);
            EXPECT_EQ(-5, ostrelCutStartShort());
            ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), "{}", nullptr));
        } else {
            ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), "{}", nullptr));
            EXPECT_EQ(-5, ostrelCutStartShort());
        }
        ASSERT_EQ(0, ostrelStart());
        uint64_t rebuildWaiting = 1;
        EXPECT_EQ(0, ostrelGetTimelineIndexWaits(nullptr, &rebuildWaiting));
        EXPECT_EQ(0u, rebuildWaiting) << "the start's rebuild was cut short";
        EXPECT_FALSE(saysTheRebuildStoppedForAStop(capture));
        // Cut while it runs, it answers 0 (and holds until the stop).
        EXPECT_EQ(0, ostrelCutStartShort());
        EXPECT_EQ(0, ostrelShutdown());
        capture.clear();
    }
}

} // namespace

} // namespace LibraryLifecycleTests
