// The queued request exports: gate, debug line, task name, queue or lane, and what reaches the
// engine, checked through a recording fake put behind the exports; a few paths through the real
// engine. Every test sets the library up and shuts it down itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/api/RequestEngine.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/tasks/ApiCallPacer.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace RequestExportsTests {

namespace {

const char* const tag = Interface::logTag;

// One engine operation as the fake saw it, with the queue and task it ran in.
struct SeenCall {
    std::string text;
    std::string queue;
    std::string task;
};

std::string bytesText(const IRequestEngine::Bytes& bytes, size_t size)
{
    return bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), size) : std::string("null");
}

class RecordingEngine final : public IRequestEngine {
public:
    std::vector<SeenCall> calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }

    void createGroup(const char* json) override { record("createGroup(" + s(json) + ")"); }
    void deleteGroup(const char* id) override { record("deleteGroup(" + s(id) + ")"); }
    void joinGroup(const char* id) override { record("joinGroup(" + s(id) + ")"); }
    void leaveGroup(const char* id) override { record("leaveGroup(" + s(id) + ")"); }
    void reconfigureGroup(const char* id, const char* json) override
    {
        record("reconfigureGroup(" + s(id) + ", " + s(json) + ")");
    }
    void setGroupRules(const char* id, const char* json) override
    {
        record("setGroupRules(" + s(id) + ", " + s(json) + ")");
    }
    void muteGroupRx(const char* id) override { record("muteGroupRx(" + s(id) + ")"); }
    void unmuteGroupRx(const char* id) override { record("unmuteGroupRx(" + s(id) + ")"); }
    void muteGroupTx(const char* id) override { record("muteGroupTx(" + s(id) + ")"); }
    void unmuteGroupTx(const char* id) override { record("unmuteGroupTx(" + s(id) + ")"); }
    void setGroupRxTag(const char* id, uint16_t rxTag) override
    {
        record("setGroupRxTag(" + s(id) + ", " + std::to_string(rxTag) + ")");
    }
    void setGroupRxVolume(const char* id, int left, int right) override
    {
        record("setGroupRxVolume(" + s(id) + ", " + std::to_string(left) + ", " + std::to_string(right) + ")");
    }
    void beginGroupTx(const char* id, int priority, unsigned flags) override
    {
        record("beginGroupTx(" + s(id) + ", " + std::to_string(priority) + ", " + std::to_string(flags) + ")");
    }
    void beginGroupTxAdvanced(const char* id, const char* json, bool reBegin) override
    {
        record("beginGroupTxAdvanced(" + s(id) + ", " + s(json) + ", " + b(reBegin) + ")");
    }
    void endGroupTx(const char* id) override { record("endGroupTx(" + s(id) + ")"); }
    void updatePresenceDescriptor(const char* id, const char* json, bool now) override
    {
        record("updatePresenceDescriptor(" + s(id) + ", " + s(json) + ", " + b(now) + ")");
    }
    void setMissionId(const char* id) override { record("setMissionId(" + s(id) + ")"); }
    void enableWatchdog(bool on) override { record("enableWatchdog(" + b(on) + ")"); }
    void sendGroupBlob(const char* id, Bytes bytes, size_t size, const char* json) override
    {
        record("sendGroupBlob(" + s(id) + ", " + bytesText(bytes, size) + ", " + std::to_string(size) + ", " + s(json)
               + ")");
    }
    void sendGroupRaw(const char* id, Bytes bytes, size_t size, const char* json) override
    {
        record("sendGroupRaw(" + s(id) + ", " + bytesText(bytes, size) + ", " + std::to_string(size) + ", " + s(json)
               + ")");
    }
    void sendGroupRtp(const char* id, Bytes bytes, size_t size, const char* json) override
    {
        record("sendGroupRtp(" + s(id) + ", " + bytesText(bytes, size) + ", " + std::to_string(size) + ", " + s(json)
               + ")");
    }
    void registerGroupRtpHandler(const char* id, uint16_t payloadId) override
    {
        record("registerGroupRtpHandler(" + s(id) + ", " + std::to_string(payloadId) + ")");
    }
    void unregisterGroupRtpHandler(const char* id, uint16_t payloadId) override
    {
        record("unregisterGroupRtpHandler(" + s(id) + ", " + std::to_string(payloadId) + ")");
    }
    void addGroupTimelineEvent(const char* id, const char* json, Bytes bytes, size_t size) override
    {
        record("addGroupTimelineEvent(" + s(id) + ", " + s(json) + ", " + bytesText(bytes, size) + ", "
               + std::to_string(size) + ")");
    }
    void updateGroupTimelineEvent(const char* id, const char* json, Bytes bytes, size_t size) override
    {
        record("updateGroupTimelineEvent(" + s(id) + ", " + s(json) + ", " + bytesText(bytes, size) + ", "
               + std::to_string(size) + ")");
    }
    void deleteGroupTimelineEvent(const char* id, const char* eventId) override
    {
        record("deleteGroupTimelineEvent(" + s(id) + ", " + s(eventId) + ")");
    }
    void requestGroupTimelineReport(const char* id, const char* json) override
    {
        record("requestGroupTimelineReport(" + s(id) + ", " + s(json) + ")");
    }
    void requestGroupHealthReport(const char* id) override { record("requestGroupHealthReport(" + s(id) + ")"); }
    void requestGroupStatsReport(const char* id) override { record("requestGroupStatsReport(" + s(id) + ")"); }
    void createBridge(const char* json) override { record("createBridge(" + s(json) + ")"); }
    void deleteBridge(const char* id) override { record("deleteBridge(" + s(id) + ")"); }
    void beginFileRecording(const char* json) override { record("beginFileRecording(" + s(json) + ")"); }
    void endFileRecording(const char* id) override { record("endFileRecording(" + s(id) + ")"); }
    void beginGroupPcmPowerTracking(const char* id) override { record("beginGroupPcmPowerTracking(" + s(id) + ")"); }
    void endGroupPcmPowerTracking(const char* id) override { record("endGroupPcmPowerTracking(" + s(id) + ")"); }

private:
    static std::string s(const char* text) { return text == nullptr ? "<null>" : text; }
    static std::string b(bool value) { return value ? "true" : "false"; }
    void record(std::string text)
    {
        TaskExecutor* queue = TaskExecutor::current();
        SeenCall call{std::move(text), queue != nullptr ? queue->getName() : "",
                      queue != nullptr ? queue->getCurrentTaskName() : ""};
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::move(call));
    }

    std::mutex mutex;
    std::vector<SeenCall> seen;
};

const uint8_t threeBytes[] = {'a', 'b', 'c'};

enum class Level { started, initialized };
enum class Road { queue, lane };

struct ExportCase {
    const char* name;
    std::function<int()> call;
    Level level;
    Road road;
    const char* debugLine;
    const char* engineCall;
};

// Every queued export, called with recognisable arguments.
std::vector<ExportCase> exportCases()
{
    const Level S = Level::started;
    const Road Q = Road::queue;
    return {
        {"ostrelCreateGroup", [] { return ostrelCreateGroup(R"({"id":"G1"})"); }, S, Road::lane,
         "ostrelCreateGroup(-cfg-)", R"(createGroup({"id":"G1"}))"},
        {"ostrelDeleteGroup", [] { return ostrelDeleteGroup("G1"); }, S, Q, "ostrelDeleteGroup(G1)", "deleteGroup(G1)"},
        {"ostrelJoinGroup", [] { return ostrelJoinGroup("G1"); }, S, Road::lane, "ostrelJoinGroup(G1)",
         "joinGroup(G1)"},
        {"ostrelLeaveGroup", [] { return ostrelLeaveGroup("G1"); }, S, Road::lane, "ostrelLeaveGroup(G1)",
         "leaveGroup(G1)"},
        {"ostrelReconfigureGroup", [] { return ostrelReconfigureGroup("G1", R"({"id":"G1"})"); }, S, Q,
         "ostrelReconfigureGroup()", R"(reconfigureGroup(G1, {"id":"G1"}))"},
        {"ostrelSetGroupRules", [] { return ostrelSetGroupRules("G1", "{}"); }, S, Q, "ostrelSetGroupRules(G1, {})",
         "setGroupRules(G1, {})"},
        {"ostrelMuteGroupRx", [] { return ostrelMuteGroupRx("G1"); }, S, Q, "ostrelMuteGroupRx(G1)", "muteGroupRx(G1)"},
        {"ostrelUnmuteGroupRx", [] { return ostrelUnmuteGroupRx("G1"); }, S, Q, "ostrelUnmuteGroupRx(G1)",
         "unmuteGroupRx(G1)"},
        {"ostrelMuteGroupTx", [] { return ostrelMuteGroupTx("G1"); }, S, Q, "ostrelMuteGroupTx(G1)", "muteGroupTx(G1)"},
        {"ostrelUnmuteGroupTx", [] { return ostrelUnmuteGroupTx("G1"); }, S, Q, "ostrelUnmuteGroupTx(G1)",
         "unmuteGroupTx(G1)"},
        {"ostrelSetGroupRxTag", [] { return ostrelSetGroupRxTag("G1", 65535); }, S, Q, "ostrelSetGroupRxTag(G1, 65535)",
         "setGroupRxTag(G1, 65535)"},
        {"ostrelSetGroupRxVolume", [] { return ostrelSetGroupRxVolume("G1", -3, 250); }, S, Q,
         "ostrelSetGroupRxVolume(G1, -3, 250)", "setGroupRxVolume(G1, -3, 250)"},
        {"ostrelBeginGroupTx", [] { return ostrelBeginGroupTx("G1", -1, 4294967295u); }, S, Q,
         "ostrelBeginGroupTx(G1, -1, 4294967295)", "beginGroupTx(G1, -1, 4294967295)"},
        {"ostrelBeginGroupTxAdvanced", [] { return ostrelBeginGroupTxAdvanced("G1", R"({"reBegin": true})"); }, S, Q,
         R"(ostrelBeginGroupTxAdvanced(G1, {"reBegin": true}))",
         R"(beginGroupTxAdvanced(G1, {"reBegin": true}, true))"},
        {"ostrelEndGroupTx", [] { return ostrelEndGroupTx("G1"); }, S, Q, "ostrelEndGroupTx(G1)", "endGroupTx(G1)"},
        {"ostrelUpdatePresenceDescriptor", [] { return ostrelUpdatePresenceDescriptor("G1", "{}", 1); }, S, Q,
         "ostrelUpdatePresenceDescriptor()", "updatePresenceDescriptor(G1, {}, true)"},
        {"ostrelSetMissionId", [] { return ostrelSetMissionId("M7"); }, Level::initialized, Q, "ostrelSetMissionId(M7)",
         "setMissionId(M7)"},
        {"ostrelEnableWatchdog", [] { return ostrelEnableWatchdog(7); }, Level::initialized, Q,
         "ostrelEnableWatchdog(7)", "enableWatchdog(true)"},
        {"ostrelSendGroupBlob", [] { return ostrelSendGroupBlob("G1", threeBytes, 3, nullptr); }, S, Q,
         "ostrelSendGroupBlob(G1, 3 bytes)", "sendGroupBlob(G1, abc, 3, )"},
        {"ostrelSendGroupRaw", [] { return ostrelSendGroupRaw("G1", threeBytes, 2, "{}"); }, S, Q,
         "ostrelSendGroupRaw(G1, 2 bytes)", "sendGroupRaw(G1, ab, 2, {})"},
        {"ostrelSendGroupRtp", [] { return ostrelSendGroupRtp("G1", threeBytes, 3, R"({"pt":100})"); }, S, Q,
         "ostrelSendGroupRtp(G1, 3 bytes)", R"(sendGroupRtp(G1, abc, 3, {"pt":100}))"},
        {"ostrelRegisterGroupRtpHandler", [] { return ostrelRegisterGroupRtpHandler("G1", 100); }, S, Q,
         "ostrelRegisterGroupRtpHandler(G1, 100)", "registerGroupRtpHandler(G1, 100)"},
        {"ostrelUnregisterGroupRtpHandler", [] { return ostrelUnregisterGroupRtpHandler("G1", 101); }, S, Q,
         "ostrelUnregisterGroupRtpHandler(G1, 101)", "unregisterGroupRtpHandler(G1, 101)"},
        {"ostrelAddGroupTimelineEvent", [] { return ostrelAddGroupTimelineEvent("G1", "{}", threeBytes, 3); }, S, Q,
         "ostrelAddGroupTimelineEvent()", "addGroupTimelineEvent(G1, {}, abc, 3)"},
        {"ostrelUpdateGroupTimelineEvent", [] { return ostrelUpdateGroupTimelineEvent("G1", nullptr, nullptr, 9); }, S,
         Q, "ostrelUpdateGroupTimelineEvent()", "updateGroupTimelineEvent(G1, , null, 9)"},
        {"ostrelDeleteGroupTimelineEvent", [] { return ostrelDeleteGroupTimelineEvent("G1", "E1"); }, S, Q,
         "ostrelDeleteGroupTimelineEvent()", "deleteGroupTimelineEvent(G1, E1)"},
        {"ostrelQueryGroupTimeline", [] { return ostrelQueryGroupTimeline("G1", R"({"maxCount":5})"); }, S, Q,
         R"(ostrelQueryGroupTimeline(G1, {"maxCount":5}))", R"(requestGroupTimelineReport(G1, {"maxCount":5}))"},
        {"ostrelQueryGroupHealth", [] { return ostrelQueryGroupHealth("G1"); }, S, Q, "ostrelQueryGroupHealth(G1)",
         "requestGroupHealthReport(G1)"},
        {"ostrelQueryGroupStats", [] { return ostrelQueryGroupStats(nullptr); }, S, Q, "ostrelQueryGroupStats()",
         "requestGroupStatsReport()"},
        {"ostrelCreateBridge", [] { return ostrelCreateBridge(R"({"id":"B1"})"); }, S, Road::lane,
         "ostrelCreateBridge(-cfg-)", R"(createBridge({"id":"B1"}))"},
        {"ostrelDeleteBridge", [] { return ostrelDeleteBridge("B1"); }, S, Q, "ostrelDeleteBridge(B1)",
         "deleteBridge(B1)"},
        {"ostrelBeginFileRecording", [] { return ostrelBeginFileRecording(R"({"id":"R1"})"); }, S, Q,
         R"(ostrelBeginFileRecording({"id":"R1"}))", R"(beginFileRecording({"id":"R1"}))"},
        {"ostrelEndFileRecording", [] { return ostrelEndFileRecording("R1"); }, S, Q, "ostrelEndFileRecording(R1)",
         "endFileRecording(R1)"},
        {"ostrelBeginGroupPcmPowerTracking", [] { return ostrelBeginGroupPcmPowerTracking("G1"); }, S, Q,
         "ostrelBeginGroupPcmPowerTracking(G1)", "beginGroupPcmPowerTracking(G1)"},
        {"ostrelEndGroupPcmPowerTracking", [] { return ostrelEndGroupPcmPowerTracking("G1"); }, S, Q,
         "ostrelEndGroupPcmPowerTracking(G1)", "endGroupPcmPowerTracking(G1)"},
    };
}

nlohmann::json basePolicy(const TemporaryDirectory& dir)
{
    return nlohmann::json{{"dataDirectory", dir.path("data")},
                          {"networking", {{"defaultNic", "lo"}}},
                          {"security",
                           {{"certificate",
                             {{"certificate", "test-certificate"},
                              {"key", "-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\n-----END PRIVATE KEY-----\n"}}}}},
                          {"timelines", {{"disableSigningAndVerification", true}}},
                          {"internals", {{"watchdog", {{"enabled", false}}}}}};
}

// Holds "apiCallQ" busy until released, so that what is queued behind it waits.
class QueueBlocker {
public:
    QueueBlocker()
    {
        std::promise<void> running;
        std::future<void> isRunning = running.get_future();
        Interface::apiCallQueue.load()->submit(
            "blocker", [released = release.get_future(), running = std::move(running)]() mutable {
                running.set_value();
                released.wait();
            });
        isRunning.wait();
    }
    ~QueueBlocker() { open(); }
    void open()
    {
        if (!opened) {
            opened = true;
            release.set_value();
        }
    }

private:
    std::promise<void> release;
    bool opened = false;
};

class RequestExportsTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        capture.setLevel(ILogger::levelDebug);
    }
    void TearDown() override
    {
        ostrelShutdown();
        Interface::setRequestEngineOverride(nullptr);
        setLogger(nullptr);
    }

    void initialize(const nlohmann::json& policy)
    {
        ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), "{}", nullptr));
    }
    void initializeAndStart()
    {
        initialize(basePolicy(dir));
        Interface::setRequestEngineOverride(&fake);
        ASSERT_EQ(0, ostrelStart());
    }
    // Returns once every task queued on "apiCallQ" so far has run.
    static void drainApiCallQueue()
    {
        ASSERT_TRUE(Interface::apiCallQueue.load()->submitAndWait("drain", [] {}));
    }
    int debugCount(const std::string& line) { return capture.count(ILogger::levelDebug, tag, line); }

    RecordingEngine fake;
};

TEST_F(RequestExportsTest, EveryQueuedExportPassesTheGateLogsItselfAndReachesTheEngineInANamedTask)
{
    const std::vector<ExportCase> cases = exportCases();
    ASSERT_EQ(35u, cases.size());

    for (const ExportCase& c : cases) {
        EXPECT_EQ(-2, c.call()) << c.name;
        EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag, std::string("not initialized in ") + c.name)) << c.name;
    }

    initialize(basePolicy(dir));
    Interface::setRequestEngineOverride(&fake);
    for (const ExportCase& c : cases) {
        const int expected = c.level == Level::started ? -5 : 0;
        EXPECT_EQ(expected, c.call()) << c.name;
        EXPECT_EQ(c.level == Level::started ? 1 : 0,
                  capture.count(ILogger::levelWarning, tag, std::string("not started in ") + c.name))
            << c.name;
    }
    drainApiCallQueue();
    EXPECT_EQ(2u, fake.count()) << "only the initialised-level exports queue before the start";
    fake.clear();

    ASSERT_EQ(0, ostrelStart());
    capture.clear();
    for (const ExportCase& c : cases) {
        ASSERT_EQ(0, c.call()) << c.name;
        drainApiCallQueue();
        EXPECT_EQ(1, debugCount(c.debugLine)) << c.name;
        const std::vector<SeenCall> seen = fake.calls();
        ASSERT_EQ(1u, seen.size()) << c.name;
        EXPECT_EQ(c.engineCall, seen[0].text) << c.name;
        EXPECT_EQ("apiCallQ", seen[0].queue) << c.name;
        EXPECT_EQ(c.name, seen[0].task) << c.name;
        fake.clear();
    }
    EXPECT_EQ(35, static_cast<int>(capture.texts(ILogger::levelDebug, tag).size()))
        << "one debug line per export, nothing more";

    // With the topology lane paced and shut, only its requests are refused.
    ConfigurationObjects::ApiCallPacingSettings pacing;
    pacing.topology.intervalMs = 1000;
    ApiCallPacer::instance().configure(&pacing);
    ApiCallPacer::instance().shutdown();
    for (const ExportCase& c : cases)
        EXPECT_EQ(c.road == Road::lane ? -4 : 0, c.call()) << c.name;
}

TEST_F(RequestExportsTest, GroupCryptoPasswordIsNeverLogged)
{
    // Selects the group class alone ("[*]" selects everything only as the whole value).
    {
        const ScopedEnvironmentVariable classes("OSTREL_LOG_ARGS_CLASSES", "[*][GROUP]");
        ostrelWin32LibraryDeinit();
        ASSERT_TRUE(ostrelWin32LibraryInit());
    }
    setLogger(&capture);
    capture.setLevel(ILogger::levelDebug);
    initialize(basePolicy(dir));
    ASSERT_EQ(0, ostrelStart());

    const std::string group = R"({"id":"G1","cryptoPassword":"Pw-7f3a9c-secret","type":1})";
    EXPECT_EQ(0, ostrelCreateGroup(group.c_str()));
    EXPECT_EQ(0, ostrelReconfigureGroup("G1", group.c_str()));
    drainApiCallQueue();
    ASSERT_TRUE(getInterfaceEngine()->getMainQueue()->submitAndWait("drain", [] {}));

    EXPECT_EQ(1, debugCount("ostrelCreateGroup(-cfg-)"));
    EXPECT_EQ(1, debugCount("ostrelReconfigureGroup()"));
    // The engine hands the creation's configuration to the argument logger, masked.
    EXPECT_EQ((std::vector<std::string>{R"(func[void __cdecl Engine::createGroup(const char *)], cls[Group], )"
                                        R"(cfg[{"id":"G1","cryptoPassword":"***","type":1}])"}),
              capture.texts(ILogger::levelDebug, "LogArg"));
    for (const CapturedLine& line : capture.lines())
        EXPECT_EQ(std::string::npos, line.text.find("Pw-7f3a9c-secret")) << line.tag << ": " << line.text;
}

TEST_F(RequestExportsTest, AdvancedTransmitParametersAreReadBeforeQueuingAndPresenceFlagIsExactlyOne)
{
    initializeAndStart();
    struct Case {
        const char* json;
        int result;
        const char* engineCall; // null: nothing queued
    };
    const Case cases[] = {
        {"{}", 0, "beginGroupTxAdvanced(G1, {}, false)"},
        {R"({ "reBegin" : true, "alias":"x" })", 0,
         R"(beginGroupTxAdvanced(G1, { "reBegin" : true, "alias":"x" }, true))"},
        {R"({"reBegin":false})", 0, R"(beginGroupTxAdvanced(G1, {"reBegin":false}, false))"},
        {"", -4, nullptr},
        {"{", -4, nullptr},
        {nullptr, -4, nullptr},
        {R"({"reBegin":true} {})", -4, nullptr},
    };
    for (const Case& c : cases) {
        capture.clear();
        EXPECT_EQ(c.result, ostrelBeginGroupTxAdvanced("G1", c.json)) << (c.json ? c.json : "null");
        drainApiCallQueue();
        const std::vector<SeenCall> seen = fake.calls();
        if (c.engineCall == nullptr) {
            EXPECT_TRUE(seen.empty()) << (c.json ? c.json : "null");
            EXPECT_EQ(1, capture.count(ILogger::levelError, tag, "failed to deserialize group tx advanced params"));
        } else {
            ASSERT_EQ(1u, seen.size());
            EXPECT_EQ(c.engineCall, seen[0].text);
        }
        fake.clear();
    }

    for (int flag : {1, 2, 0, -1})
        EXPECT_EQ(0, ostrelUpdatePresenceDescriptor("G1", "{}", flag));
    drainApiCallQueue();
    const std::vector<SeenCall> seen = fake.calls();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("updatePresenceDescriptor(G1, {}, true)", seen[0].text);
    EXPECT_EQ("updatePresenceDescriptor(G1, {}, false)", seen[1].text);
    EXPECT_EQ("updatePresenceDescriptor(G1, {}, false)", seen[2].text);
    EXPECT_EQ("updatePresenceDescriptor(G1, {}, false)", seen[3].text);
}

TEST_F(RequestExportsTest, SendsRefuseEmptyBlocksAndCopyTheHostBufferBeforeReturning)
{
    using Send = int (*)(const char*, const uint8_t*, size_t, const char*);
    const Send sends[] = {ostrelSendGroupBlob, ostrelSendGroupRaw, ostrelSendGroupRtp};

    initialize(basePolicy(dir));
    Interface::setRequestEngineOverride(&fake);
    for (Send send : sends)
        EXPECT_EQ(-5, send("G1", threeBytes, 0, "{}")) << "the gate comes first";
    ASSERT_EQ(0, ostrelStart());

    capture.clear();
    for (Send send : sends) {
        EXPECT_EQ(-1, send("G1", threeBytes, 0, "{}"));
        EXPECT_EQ(-1, send("G1", nullptr, 5, "{}"));
        EXPECT_EQ(-1, send("G1", nullptr, 0, "{}"));
    }
    drainApiCallQueue();
    EXPECT_EQ(0u, fake.count());
    EXPECT_TRUE(capture.texts(ILogger::levelDebug, tag).empty()) << "a refused send writes no line";

    // The copy is read only after the host has overwritten its buffer.
    std::vector<uint8_t> buffer(1500);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>('A' + i % 26);
    const std::string original(buffer.begin(), buffer.end());
    {
        QueueBlocker blocker;
        EXPECT_EQ(0, ostrelSendGroupRtp("G1", buffer.data(), buffer.size(), "{}"));
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    drainApiCallQueue();
    EXPECT_EQ(1, debugCount("ostrelSendGroupRtp(G1, 1500 bytes)"));
    const std::vector<SeenCall> seen = fake.calls();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("sendGroupRtp(G1, " + original + ", 1500, {})", seen[0].text);
}

TEST_F(RequestExportsTest, TimelineEventsCarryAnAttachmentOnlyWhenThereIsOne)
{
    initializeAndStart();
    EXPECT_EQ(0, ostrelAddGroupTimelineEvent("G1", "{}", nullptr, 0));
    EXPECT_EQ(0, ostrelAddGroupTimelineEvent("G1", "{}", threeBytes, 0));
    EXPECT_EQ(0, ostrelUpdateGroupTimelineEvent("G1", "{}", threeBytes, 2));
    drainApiCallQueue();
    const std::vector<SeenCall> seen = fake.calls();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("addGroupTimelineEvent(G1, {}, null, 0)", seen[0].text);
    EXPECT_EQ("addGroupTimelineEvent(G1, {}, null, 0)", seen[1].text);
    EXPECT_EQ("updateGroupTimelineEvent(G1, {}, ab, 2)", seen[2].text);
}

TEST_F(RequestExportsTest, PacedTopologyRequestsAreBoundedAndOvertakenWhileTheWatchdogSwitchJumpsTheQueue)
{
    nlohmann::json policy = basePolicy(dir);
    policy["internals"]["apiCallPacing"] = {{"topology", {{"intervalMs", 1000}, {"maxQueueDepth", 2}}}};
    initialize(policy);
    Interface::setRequestEngineOverride(&fake);
    ASSERT_EQ(0, ostrelStart());

    {
        QueueBlocker blocker;
        std::vector<int> results;
        for (int i = 0; i < 5; ++i)
            results.push_back(ostrelCreateGroup(("{\"id\":\"C" + std::to_string(i) + "\"}").c_str()));
        EXPECT_EQ((std::vector<int>{0, 0, -4, -4, -4}), results);
        EXPECT_EQ(0, ostrelDeleteGroup("D1"));
        EXPECT_EQ(0, ostrelEnableWatchdog(0));
    }
    ASSERT_TRUE(eventually([&] { return fake.count() >= 4; }));
    const std::vector<SeenCall> seen = fake.calls();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("enableWatchdog(false)", seen[0].text);
    EXPECT_EQ("deleteGroup(D1)", seen[1].text);
    EXPECT_EQ(R"(createGroup({"id":"C0"}))", seen[2].text);
    EXPECT_EQ(R"(createGroup({"id":"C1"}))", seen[3].text);
    EXPECT_EQ("ostrelCreateGroup", seen[3].task);
}

TEST_F(RequestExportsTest, RequestDiscardedByTheApiCallQueueIsReportedAndItsBlockFreed)
{
    initializeAndStart();
    TaskExecutor* queue = Interface::apiCallQueue.load();
    queue->setAcceptingTasks(false);
    EXPECT_EQ(-4, ostrelDeleteGroup("G1"));
    EXPECT_EQ(-4, ostrelSendGroupBlob("G1", threeBytes, 3, "{}"));
    EXPECT_EQ(-4, ostrelAddGroupTimelineEvent("G1", "{}", threeBytes, 3));
    queue->setAcceptingTasks(true);
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag,
                               "ostrelDeleteGroup: request dropped - \"apiCallQ\" is not taking requests"));
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, tag,
                               "ostrelSendGroupBlob: request dropped - \"apiCallQ\" is not taking requests"));

    // Blocks still waiting when the queue stops go with their tasks (the leak checker watches).
    {
        QueueBlocker blocker;
        EXPECT_EQ(0, ostrelSendGroupRaw("G1", threeBytes, 3, "{}"));
        EXPECT_EQ(0, ostrelUpdateGroupTimelineEvent("G1", "{}", threeBytes, 3));
        std::thread stopper([queue] { queue->stop(); });
        ASSERT_TRUE(eventually([queue] { return !queue->isRunning(); }));
        blocker.open();
        stopper.join();
    }
    queue->start(0);
    EXPECT_EQ(0u, fake.count());
}

TEST_F(RequestExportsTest, ApiCallQueueHoldsABoundedNumberOfRequestsButNeverRefusesTheLifecycle)
{
    initializeAndStart();
    capture.setLevel(ILogger::levelWarning); // no debug line per request
    const size_t bound = Interface::apiCallQueueBound;
    size_t accepted = 0;
    int refusal = 0;
    {
        QueueBlocker blocker;
        while (accepted <= bound) {
            refusal = ostrelSetMissionId("M");
            if (refusal != 0)
                break;
            ++accepted;
        }
        EXPECT_EQ(bound, accepted);
        EXPECT_EQ(-4, refusal);
        // Front-of-queue requests and the topology lane meet the same bound.
        EXPECT_EQ(-4, ostrelEnableWatchdog(1));
        EXPECT_EQ(-4, ostrelJoinGroup("G1"));
        // The stop is queued behind them all.
        EXPECT_EQ(0, ostrelStop());
    }
    EXPECT_TRUE(eventually([] { return Interface::getRunState() == rsStopped; }, std::chrono::seconds(60)));
    EXPECT_EQ(bound, fake.count());
    // A host calling into a full queue hears of each refusal from its result; the log once.
    EXPECT_EQ((std::vector<std::string>{"ostrelSetMissionId: request dropped - \"apiCallQ\" is not taking requests"}),
              capture.texts(ILogger::levelWarning, tag));
}

// The full queue's line is held back for an interval after it is written, but only within one run
// of the library: the next run's first refusal is written at once, with nothing held back to report.
TEST_F(RequestExportsTest, EachRunOfTheLibraryReportsItsFullQueueAfresh)
{
    const std::string dropped = "ostrelSetMissionId: request dropped - \"apiCallQ\" is not taking requests";
    for (int run = 0; run < 2; ++run) {
        initializeAndStart();
        capture.setLevel(ILogger::levelWarning);
        {
            QueueBlocker blocker;
            size_t accepted = 0;
            while (accepted <= Interface::apiCallQueueBound && ostrelSetMissionId("M") == 0)
                ++accepted;
            ASSERT_EQ(Interface::apiCallQueueBound, accepted);
            EXPECT_EQ(-4, ostrelSetMissionId("M")); // held back
        }
        EXPECT_EQ(0, ostrelShutdown());
        EXPECT_EQ(run + 1, capture.count(ILogger::levelWarning, tag, dropped)) << run;
        capture.setLevel(ILogger::levelDebug);
    }
}

TEST_F(RequestExportsTest, ValidateConfigurationValidatesNothing)
{
    int reserved = 0;
    EXPECT_EQ(-1, ostrelValidateConfiguration(nullptr, &reserved));
    EXPECT_EQ(-1, ostrelValidateConfiguration("", &reserved));
    EXPECT_EQ(-1, ostrelValidateConfiguration("{}", nullptr));
    EXPECT_EQ(-4, ostrelValidateConfiguration("{}", &reserved));
    EXPECT_EQ(-4, ostrelValidateConfiguration("not json at all", &reserved));
    EXPECT_TRUE(capture.lines().empty());
}

// Through the real engine: what it finds wrong comes back as an event with the request's id.
struct FailureEvents {
    std::mutex mutex;
    std::vector<std::string> seen;
};
FailureEvents failures;

void onJoinFailed(const char* id, const char* extra)
{
    std::lock_guard<std::mutex> lock(failures.mutex);
    failures.seen.push_back(std::string("joinFailed:") + id + ":" + extra);
}

void onCreateFailed(const char* id, const char* extra)
{
    (void)extra;
    std::lock_guard<std::mutex> lock(failures.mutex);
    failures.seen.push_back(std::string("createFailed:") + id);
}

bool failureSeen(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(failures.mutex);
    for (const std::string& text : failures.seen) {
        if (text.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

class RequestExportsRealEngineTest : public RequestExportsTest {
protected:
    void startWithFailureCallbacks()
    {
        {
            std::lock_guard<std::mutex> lock(failures.mutex);
            failures.seen.clear();
        }
        OstrelEventCallbacks callbacks{};
        callbacks.onGroupJoinFailed = onJoinFailed;
        callbacks.onGroupCreateFailed = onCreateFailed;
        ASSERT_EQ(0, ostrelRegisterEventCallbacks(&callbacks));
        initialize(basePolicy(dir));
        ASSERT_EQ(0, ostrelStart());
    }
};

TEST_F(RequestExportsRealEngineTest, UnknownGroupIsReportedWithItsIdAndBlocksForItAreFreed)
{
    startWithFailureCallbacks();
    EXPECT_EQ(0, ostrelJoinGroup("no-such-group"));
    EXPECT_TRUE(eventually([] { return failureSeen("joinFailed:no-such-group:"); }));
    {
        std::lock_guard<std::mutex> lock(failures.mutex);
        EXPECT_EQ((std::vector<std::string>{"joinFailed:no-such-group:"}), failures.seen);
    }

    // Requests the engine cannot serve: accepted here, their copies freed there.
    EXPECT_EQ(0, ostrelQueryGroupTimeline("no-such-group", "{}"));
    EXPECT_EQ(0, ostrelSendGroupBlob("no-such-group", threeBytes, 3, "{}"));
    EXPECT_EQ(0, ostrelAddGroupTimelineEvent("no-such-group", "{}", threeBytes, 3));
    EXPECT_EQ(0, ostrelCreateBridge(R"({"id":"B1"})"));

    // Every export reaches the real engine's operation and is taken.
    for (const ExportCase& c : exportCases())
        EXPECT_EQ(0, c.call()) << c.name;
    drainApiCallQueue();
    ASSERT_TRUE(getInterfaceEngine()->getMainQueue()->submitAndWait("drain", [] {}));
}

TEST_F(RequestExportsRealEngineTest, CreationFromANullTextIsReportedAsFailed)
{
    startWithFailureCallbacks();
    EXPECT_EQ(0, ostrelCreateGroup(nullptr));
    EXPECT_TRUE(eventually([] { return failureSeen("createFailed:"); }));
}

} // namespace

} // namespace RequestExportsTests
