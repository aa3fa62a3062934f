#include "recorder/OrlServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <semaphore.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recorder/OrlProcess.hpp"
#include "shared/tasks/TaskExecutorWatchdog.hpp"
#include "tests/recorder/OstrelStub.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace OrlServerTests {

namespace {

using ConfigurationObjects::OrlServerConfiguration;

OrlServerConfiguration quietConfiguration()
{
    OrlServerConfiguration configuration;
    configuration.id = "node1";
    configuration.configurationCheckSignalName.clear();
    // Off: on a starved machine the main queue can miss the watchdog's probe for its 2 s and the
    // watchdog would end the test binary; no test here is about hangs.
    configuration.internals.watchdog.enabled = false;
    return configuration;
}

int count(CapturingLogger& logger, int level, const std::string& text)
{
    return logger.count(level, "OrlServer", text);
}

class OrlServerGroupsTest : public ::testing::Test {
protected:
    ScopedCapturingLogger log;
    OstrelStub stub;
    // The housekeeping's time: creations the engine leaves unanswered are given up on only when a
    // test moves it, however long the machine takes between steps.
    ManualClock clock;
    std::unique_ptr<OrlServer> server;

    void SetUp() override
    {
        server = std::make_unique<OrlServer>(quietConfiguration());
        server->setClockForTesting(&clock);
        ASSERT_TRUE(server->start());
        stub.takeCalls();
    }
    void TearDown() override
    {
        server.reset();
        orlProcess().quaystoneOverride.reset();
    }

    // The groups go in a slice per task, and the last queues the housekeeping pass behind itself.
    void feed(const std::string& text)
    {
        server->processGroupsConfigurationContentChange(text.data(), text.size());
        waitUntilApplied();
    }
    // The groups go in, then the housekeeping behind the last slice brings the engine's groups to
    // them, in slices as well.
    void waitUntilApplied()
    {
        for (int pass = 0; pass < 2; ++pass) {
            bool applying = true;
            while (applying)
                ASSERT_TRUE(server->runOnMainQueue([&] { applying = server->isApplyingGroups(); }));
            server->runOnMainQueue([] {});
        }
    }
    GroupEntry entry(const std::string& id)
    {
        for (const GroupEntry& e : server->groupsSnapshot())
            if (e.id == id)
                return e;
        ADD_FAILURE() << "no entry " << id;
        return {};
    }
    std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        for (const GroupEntry& e : server->groupsSnapshot())
            out.push_back(e.id);
        return out;
    }
};

const char* const twoGroups = R"({"groups":[{"id":"b","type":1,"name":"B"},{"id":"a","type":1,"name":"A"}]})";

TEST_F(OrlServerGroupsTest, NewGroupsAreCreatedInIdOrderWithForcedValues)
{
    feed(twoGroups);
    std::vector<std::string> calls = stub.takeGroupCalls();
    ASSERT_EQ(2u, calls.size());
    std::vector<std::string> created;
    for (const std::string& call : calls) {
        ASSERT_EQ(0u, call.rfind("create ", 0)) << call;
        nlohmann::json group = nlohmann::json::parse(call.substr(7));
        created.push_back(group["id"]);
        EXPECT_EQ(false, group["audio"]["enabled"]);
        EXPECT_EQ(1, group["txAudio"]["encoder"]);
        EXPECT_EQ(true, group["timeline"]["enabled"]);
        EXPECT_EQ(true, group["disablePacketEvents"]);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), created);
    EXPECT_EQ(GroupEntry::stCreating, entry("a").state);
}

TEST_F(OrlServerGroupsTest, OnlyAChangedGroupIsRecreatedAndADroppedOneDeleted)
{
    feed(twoGroups);
    stub.takeCalls();

    feed(R"({"groups":[{"id":"b","type":1,"name":"B"},{"id":"a","type":1,"name":"A2"}]})");
    std::vector<std::string> calls = stub.takeGroupCalls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("delete a", calls[0]);
    EXPECT_EQ(0u, calls[1].rfind("create {", 0));
    EXPECT_EQ("A2", nlohmann::json::parse(calls[1].substr(7))["name"]);
    EXPECT_EQ(1, count(log.logger, ILogger::levelDebug, "processGroupsConfiguration nothing to do for group b"));
    // The name shown in reports is the one configured now.
    EXPECT_EQ("A2", entry("a").name);

    feed(R"({"groups":[{"id":"b","type":1,"name":"B"}]})");
    EXPECT_EQ((std::vector<std::string>{"delete a"}), stub.takeGroupCalls());
    EXPECT_EQ((std::vector<std::string>{"b"}), ids());

    feed(R"({"groups":[]})");
    EXPECT_EQ((std::vector<std::string>{"delete b"}), stub.takeGroupCalls());
    EXPECT_TRUE(ids().empty());
}

TEST_F(OrlServerGroupsTest, TextsThatDoNotReadWholeOrRepeatChangeNothing)
{
    feed(twoGroups);
    stub.takeCalls();
    const std::vector<std::string> ignored = {
        "0", // the command has nothing new
        "0{\"groups\":[]}", // a leading 0 whatever follows
        "{\"groups\":[", // not JSON
        R"({"groups":[{"id":"a","type":1},{"id":"c"}]})", // one group without "type"
        R"({"groups":{}})", // not an array
        R"({"other":1})", // no groups at all
        twoGroups, // the same text again
    };
    for (const std::string& text : ignored) {
        feed(text);
        EXPECT_TRUE(stub.takeGroupCalls().empty()) << text;
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids()) << text;
    }
    EXPECT_GE(count(log.logger, ILogger::levelError, "loadGroupsConfigurationFromJson cannot deserialize json"), 4);
}

// Two entries of one id: the later is the group, a warning names both, and reading the same text
// again changes nothing (each entry was compared with the other's and the group recreated).
TEST_F(OrlServerGroupsTest, ARepeatedIdTakesTheLaterEntryWithAWarning)
{
    const std::string text =
        R"({"groups":[{"id":"a","type":1,"name":"first"},{"id":"b","type":1},{"id":"a","type":1,"name":"second"}]})";
    feed(text);
    std::vector<std::string> calls = stub.takeGroupCalls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("second", nlohmann::json::parse(calls[0].substr(7))["name"]);
    EXPECT_EQ(1, count(log.logger, ILogger::levelWarning,
                       "groups configuration names group 'a' more than once - entry 3 is used, entry 1 ignored"));
    feed(text);
    EXPECT_TRUE(stub.takeGroupCalls().empty());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids());
}

// An empty file (one being written, or emptied by mistake) keeps the groups and is no fatal error;
// a file that cannot be read still says so at the fatal level.
TEST_F(OrlServerGroupsTest, AnEmptyGroupsFileKeepsTheGroupsWithAWarning)
{
    feed(twoGroups);
    stub.takeCalls();
    TemporaryDirectory directory;
    const std::string empty = directory.path("groups.json");
    std::ofstream(empty).close();
    server->processGroupsConfigurationFileChange(empty);
    const std::string missing = directory.path("none.json");
    server->processGroupsConfigurationFileChange(missing);
    server->runOnMainQueue([] {});
    EXPECT_TRUE(stub.takeGroupCalls().empty());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids());
    EXPECT_EQ(1, count(log.logger, ILogger::levelWarning,
                       "groups configuration '" + empty + "' is empty - groups kept as they are"));
    EXPECT_EQ(std::vector<std::string>{"could not read groups configuration from '" + missing + "' err=2"},
              log.logger.texts(ILogger::levelFatal, "OrlServer"));
}

// A group whose "_attached" nests the given number of arrays.
std::string nestedGroups(const std::string& id, size_t depth)
{
    return R"({"groups":[{"id":")" + id + R"(","type":1,"name":"deep","_attached":)" + std::string(depth, '[')
           + std::string(depth, ']') + "}]}";
}

// A text nested deeper than the engine reads never reaches it: a changed group is deleted before it
// is created again, so the refusal would cost the running group. Deep nesting also overflowed the
// stack of the thread that read, compared or wrote it.
TEST_F(OrlServerGroupsTest, TextsNestedTooDeepKeepTheRunningGroups)
{
    feed(twoGroups);
    stub.takeCalls();
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"100,000 levels", nestedGroups("a", 100000)},
        {"600 levels", nestedGroups("a", 600)},
        {"one level over the limit", nestedGroups("a", 510)},
    };
    for (const auto& c : refused) {
        feed(c.text);
        EXPECT_TRUE(stub.takeGroupCalls().empty()) << c.what;
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids()) << c.what;
        EXPECT_EQ("A", entry("a").group.name) << c.what;
    }
    const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, "OrlServer");
    EXPECT_EQ(3,
              std::count(errors.begin(), errors.end(),
                         "groups configuration kept as it was: not valid JSON, or nested more than 512 levels deep"));

    // At the limit the group reads, and its nesting reaches the engine whole.
    feed(nestedGroups("a", 509));
    const std::vector<std::string> calls = stub.takeGroupCalls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("delete a", calls[0]);
    EXPECT_EQ("delete b", calls[1]);
    EXPECT_NE(std::string::npos, calls[2].find(std::string(509, '['))) << calls[2].substr(0, 100);
}

// A group whose id the engine would refuse fails alone, as a group whose creation failed: it is
// never handed to the engine nor tried again until its configuration changes, while every other
// group is created, and the groups already running stay as they are.
TEST_F(OrlServerGroupsTest, AGroupTheEngineWouldRefuseFailsAloneAndTheOthersRun)
{
    feed(R"({"groups":[{"id":"../x","type":1,"name":"X"},{"id":"a","type":1,"name":"A"}]})");
    std::vector<std::string> calls = stub.takeGroupCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("a", nlohmann::json::parse(calls[0].substr(7))["id"]);
    EXPECT_EQ((std::vector<std::string>{"../x", "a"}), ids());
    EXPECT_EQ(GroupEntry::stFailed, entry("../x").state);
    EXPECT_EQ("X", entry("../x").name);
    const std::string refusedX =
        "group 0 ('../x') would be refused by the engine: id begins with '.' - the group is not created";
    EXPECT_EQ(1, count(log.logger, ILogger::levelError, refusedX));
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "a");
    server->runOnMainQueue([] {});
    stub.takeCalls();

    // An edit that adds a refusable group leaves the running one alone; the same list again says
    // nothing new.
    const std::string withY =
        R"({"groups":[{"id":"../x","type":1,"name":"X"},{"id":"a","type":1,"name":"A"},{"id":"y/z","type":1}]})";
    for (int pass = 0; pass < 2; ++pass) {
        feed(withY);
        EXPECT_TRUE(stub.takeGroupCalls().empty()) << pass;
        EXPECT_EQ((std::vector<std::string>{"../x", "a", "y/z"}), ids());
        EXPECT_EQ(GroupEntry::stCreated, entry("a").state);
        EXPECT_EQ(GroupEntry::stFailed, entry("y/z").state);
    }
    EXPECT_EQ(1, count(log.logger, ILogger::levelError, refusedX));
    EXPECT_EQ(1, count(log.logger, ILogger::levelError,
                       "group 2 ('y/z') would be refused by the engine: id holds a path separator - the group is not "
                       "created"));

    // The refused ones leave without a call to the engine (it never had them); the mended id is
    // a new group.
    feed(R"({"groups":[{"id":"a","type":1,"name":"A"},{"id":"y","type":1}]})");
    calls = stub.takeGroupCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("y", nlohmann::json::parse(calls[0].substr(7))["id"]);
    EXPECT_EQ((std::vector<std::string>{"a", "y"}), ids());
    EXPECT_EQ(GroupEntry::stCreated, entry("a").state);
}

TEST(OrlServerTest, GroupsFileTooDeepAtStartIsRefusedAndTheServerRuns)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    const std::string file = directory.path() + "/groups.json";
    std::ofstream(file) << nestedGroups("a", 100000);
    OrlServerConfiguration configuration = quietConfiguration();
    configuration.groupsConfigurationFileName = file;
    configuration.groupsConfigurationFileCheckSecs = 0; // one look at start only
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(eventually([&] {
        return log.logger.count(ILogger::levelError, "OrlServer",
                                "loadGroupsConfigurationFromJson cannot deserialize json")
               == 1;
    }));
    server.runOnMainQueue([] {});
    EXPECT_TRUE(server.groupsSnapshot().empty());
    EXPECT_TRUE(stub.takeGroupCalls().empty());
    server.stop();
}

TEST_F(OrlServerGroupsTest, RelayOverrideIsEveryGroupsOnlyRelayAndIsNoChangeByItself)
{
    orlProcess().quaystoneOverride = std::make_unique<ConfigurationObjects::Quaystone>();
    ASSERT_TRUE(orlProcess().quaystoneOverride->deserialize(R"({"host":{"address":"relay.test"}})"));
    // A relay group, a cluster group (the engine refuses a group with both lists filled) and a
    // multicast group all get the override as their only relay server.
    const char* text = R"({"groups":[{"id":"a","type":1,"quaystones":[{"host":{"address":"other.test"}}]},
        {"id":"b","type":1,"quaystoneCluster":{"quaystones":[{"host":{"address":"c1.test"}},{"host":{"address":"c2.test"}}]}},
        {"id":"c","type":1,"rx":{"address":"239.1.2.3","port":5000}}]})";
    feed(text);
    std::vector<std::string> calls = stub.takeGroupCalls();
    ASSERT_EQ(3u, calls.size());
    for (const std::string& call : calls) {
        SCOPED_TRACE(call);
        nlohmann::json group = nlohmann::json::parse(call.substr(7));
        ASSERT_EQ(1u, group["quaystones"].size());
        EXPECT_NE(std::string::npos, group["quaystones"][0].dump().find("relay.test"));
        EXPECT_TRUE(!group.contains("quaystoneCluster") || group["quaystoneCluster"]["quaystones"].empty());
    }
    feed(text);
    EXPECT_TRUE(stub.takeGroupCalls().empty());
}

TEST_F(OrlServerGroupsTest, EngineEventsSetTheEntryStates)
{
    feed(R"({"groups":[{"id":"a","type":1}]})");
    stub.takeCalls();
    struct Step {
        size_t slot;
        int32_t state;
    };
    const Step steps[] = {
        {OrlEventCallbacks::onGroupCreated, GroupEntry::stCreated},
        {OrlEventCallbacks::onGroupConnected, GroupEntry::stConnected},
        {OrlEventCallbacks::onGroupJoined, GroupEntry::stJoined},
        {OrlEventCallbacks::onGroupDisconnected, GroupEntry::stJoined},
        {OrlEventCallbacks::onGroupLeft, GroupEntry::stLeft},
        {OrlEventCallbacks::onGroupConnectFailed, GroupEntry::stFailed},
        {OrlEventCallbacks::onGroupJoinFailed, GroupEntry::stFailed},
        {OrlEventCallbacks::onGroupDeleted, GroupEntry::stDeleted},
    };
    for (const Step& step : steps) {
        stub.raiseGroup(step.slot, "a");
        stub.raiseGroup(step.slot, "unknown"); // no entry: nothing happens
        server->runOnMainQueue([] {});
        EXPECT_EQ(step.state, entry("a").state) << step.slot;
        EXPECT_EQ((std::vector<std::string>{"a"}), ids());
    }
    EXPECT_EQ(1, count(log.logger, ILogger::levelError, "onGroupJoinFailed : 'a'"));
    EXPECT_EQ(1, count(log.logger, ILogger::levelDebug, "onGroupDisconnected : 'a'"));
    // Only the created event joins.
    EXPECT_EQ((std::vector<std::string>{"join a"}), stub.takeGroupCalls());
    // Once its group is gone, what the engine says of the id is not about the recorder's group.
    stub.raiseGroup(OrlEventCallbacks::onGroupConnected, "a");
    server->runOnMainQueue([] {});
    EXPECT_EQ(GroupEntry::stDeleted, entry("a").state);
}

// A discovered device's group may hold a configured id in the engine for a while: the recorder
// follows only the group it asked for, and an asset's creation answer is never taken for its own.
TEST_F(OrlServerGroupsTest, OnlyTheGroupsTheRecorderAskedForAreItsOwn)
{
    // Before the recorder asks: the device's group is made, and its events are not the entry's.
    stub.raiseGroupPayload(OrlEventCallbacks::onGroupAssetDiscovered, "a", "{}");
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "a");
    feed(R"({"groups":[{"id":"a","type":1},{"id":"b","type":1}]})");
    const std::vector<std::string> created = stub.takeGroupCalls();
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].rfind("create ", 0), 0u);
    stub.raiseGroup(OrlEventCallbacks::onGroupConnected, "a");
    // After it asked: an asset announced first answers first, then the engine replaces its group.
    stub.raiseGroupPayload(OrlEventCallbacks::onGroupAssetDiscovered, "b", "{}");
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "b");
    server->runOnMainQueue([] {});
    EXPECT_EQ(GroupEntry::stCreating, entry("a").state);
    EXPECT_EQ(GroupEntry::stCreating, entry("b").state);
    EXPECT_TRUE(stub.takeGroupCalls().empty()) << "no join of a device's group";

    for (const char* id : {"a", "b"}) {
        stub.raiseGroup(OrlEventCallbacks::onGroupDisconnected, id);
        stub.raiseGroup(OrlEventCallbacks::onGroupDeleted, id);
    }
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "a");
    stub.raiseGroup(OrlEventCallbacks::onGroupCreateFailed, "b");
    server->runOnMainQueue([] {});
    EXPECT_EQ(GroupEntry::stCreated, entry("a").state);
    EXPECT_EQ(GroupEntry::stFailed, entry("b").state);
    EXPECT_EQ((std::vector<std::string>{"join a"}), stub.takeGroupCalls());
    EXPECT_EQ(1, count(log.logger, ILogger::levelWarning,
                       "onGroupAssetDiscovered : 'b' - a discovered device's group holds the id of a configured "
                       "group until the recorder makes its own"));
}

TEST_F(OrlServerGroupsTest, FailedJoinOrCreateMarksTheEntryFailed)
{
    stub.joinResult = -4;
    feed(R"({"groups":[{"id":"a","type":1}]})");
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "a");
    server->runOnMainQueue([] {});
    EXPECT_EQ(GroupEntry::stFailed, entry("a").state);
    EXPECT_EQ(1, count(log.logger, ILogger::levelError, "ostrelJoinGroup faled for : 'a' with code -4"));

    stub.createResult = -5;
    feed(R"({"groups":[{"id":"a","type":1},{"id":"c","type":1}]})");
    EXPECT_EQ(GroupEntry::stFailed, entry("c").state);
}

// Groups "g00".."g<count-1>", beyond the 64 creations the server leaves unanswered at once.
std::string manyGroups(int count, int skipped = -1)
{
    std::string text = R"({"groups":[)";
    for (int i = 0; i < count; ++i) {
        if (i == skipped)
            continue;
        text += std::string(text.back() == '[' ? "" : ",") + R"({"type":1,"id":"g)" + (i < 10 ? "0" : "")
                + std::to_string(i) + "\"}";
    }
    return text + "]}";
}

std::vector<std::string> createdIds(const std::vector<std::string>& calls)
{
    std::vector<std::string> out;
    for (const std::string& call : calls)
        out.push_back(call.rfind("create ", 0) == 0
                          ? "create " + nlohmann::json::parse(call.substr(7))["id"].get<std::string>()
                          : call);
    return out;
}

// Creations go to the engine a window at a time and each answer lets its group's join in before
// the next creation, so joins do not wait behind the creation of every group.
TEST_F(OrlServerGroupsTest, CreationsWaitForRoomAndEachAnswerLetsItsJoinInFirst)
{
    feed(manyGroups(70));
    std::vector<std::string> calls = createdIds(stub.takeGroupCalls());
    ASSERT_EQ(64u, calls.size());
    EXPECT_EQ("create g00", calls.front());
    EXPECT_EQ("create g63", calls.back());
    EXPECT_EQ(GroupEntry::stCreating, entry("g69").state);

    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "g00");
    server->runOnMainQueue([] {});
    EXPECT_EQ((std::vector<std::string>{"join g00", "create g64"}), createdIds(stub.takeGroupCalls()));

    // A group dropped while it waits is never created; a failed creation makes room, and so does
    // dropping a group whose creation is unanswered. An answer about an id the server never asked
    // for is not its own.
    feed(manyGroups(70, 69));
    EXPECT_EQ((std::vector<std::string>{"delete g69"}), stub.takeGroupCalls());
    stub.raiseGroup(OrlEventCallbacks::onGroupCreateFailed, "g01");
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "gone");
    for (const char* id : {"g02", "g03"})
        stub.raiseGroup(OrlEventCallbacks::onGroupCreated, id);
    server->runOnMainQueue([] {});
    EXPECT_EQ((std::vector<std::string>{"create g65", "join g02", "create g66", "join g03", "create g67"}),
              createdIds(stub.takeGroupCalls()));
    EXPECT_EQ(GroupEntry::stFailed, entry("g01").state);
    feed(manyGroups(69, 10));
    EXPECT_EQ((std::vector<std::string>{"delete g10", "create g68"}), createdIds(stub.takeGroupCalls()));
    stub.raiseGroup(OrlEventCallbacks::onGroupCreated, "g10");
    server->runOnMainQueue([] {});
    EXPECT_TRUE(stub.takeGroupCalls().empty()) << "g10's answer is no longer the server's";
}

// Answers the engine's notification queue refused never come; the groups still waiting are
// created after a while instead of never.
TEST_F(OrlServerGroupsTest, UnansweredCreationsHoldTheRestBackOnlyForAWhile)
{
    feed(manyGroups(70));
    EXPECT_EQ(64u, stub.takeGroupCalls().size());
    clock += 5000;
    std::vector<std::string> later;
    EXPECT_TRUE(eventually([&] {
        for (const std::string& call : createdIds(stub.takeGroupCalls()))
            later.push_back(call);
        return later.size() >= 6;
    }));
    EXPECT_EQ(
        (std::vector<std::string>{"create g64", "create g65", "create g66", "create g67", "create g68", "create g69"}),
        later);
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "OrlServer",
                                  "no answer to 64 group creation(s) for 5000 ms - creating the 6 waiting groups"));
}

// The main queue's worker as a machine whose cores are all busy gives it: every group it takes in
// costs it 200 us, and every group it deletes 500 us, so 15,000 groups taken in one task would hold
// it 3 s, and 5,000 deleted in one 2.5 s, past the 2 s its watchdog allows. When the 5,000th is
// taken, the groups file changes again.
class StarvedLogger : public CapturingLogger {
public:
    std::function<void()> atGroup5000;
    void d(const char*, const char* fmt, ...) override
    {
        if (std::strstr(fmt, "checkOnGroups deleting unused group") != nullptr)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (std::strstr(fmt, "processGroupsConfiguration adding group") == nullptr)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (++added == 5000 && atGroup5000)
            atGroup5000();
    }
    std::atomic<int> added{0};
};

std::string numberedGroups(int count, const std::string& renamed = {})
{
    nlohmann::json groups = nlohmann::json::array();
    for (int n = 1; n <= count; ++n) {
        const std::string id = "g" + std::to_string(n);
        groups.push_back({{"id", id}, {"type", 1}, {"name", id == renamed ? "renamed" : id}});
    }
    return nlohmann::json{{"groups", groups}}.dump();
}

// A large groups file goes in a slice at a time, and the groups it no longer names are deleted a
// slice at a time: no task holds the main queue past its watchdog's bound. A change that comes
// while it goes in takes its place, and the table ends as the newest file asks, every group of the
// first not in it gone.
TEST_F(OrlServerGroupsTest, ALargeGroupsFileGoesInSlicesAndTheNewestChangeWins)
{
    StarvedLogger starved;
    setLogger(&starved);
    const std::string later = numberedGroups(8, "g2");
    starved.atGroup5000 = [&] { server->processGroupsConfigurationContentChange(later.data(), later.size()); };
    const std::string first = numberedGroups(15000);
    server->processGroupsConfigurationContentChange(first.data(), first.size());
    waitUntilApplied();
    const std::vector<GroupEntry> table = server->groupsSnapshot();
    setLogger(&log.logger);
    EXPECT_EQ(8u, table.size());
    EXPECT_GE(starved.added.load(), 5000);
    EXPECT_LT(server->mainQueueStatistics().maxExecNanos,
              static_cast<uint64_t>(::TaskExecutorWatchdog::minimumHangDetectionMs) * 1000000)
        << "a task held the main queue past its watchdog's bound";
    for (const GroupEntry& e : table) {
        EXPECT_EQ(e.id == "g2" ? "renamed" : e.id, e.group.name);
        EXPECT_EQ(GroupEntry::stCreating, e.state) << e.id;
    }
    std::vector<std::string> created;
    for (const std::string& call : stub.takeGroupCalls())
        if (call.rfind("create ", 0) == 0)
            created.push_back(nlohmann::json::parse(call.substr(7))["id"]);
    EXPECT_EQ((std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8"}), created);
}

TEST(OrlServerTest, StartForcesThePolicyAndStartsOnce)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    OrlServerConfiguration configuration = quietConfiguration();
    configuration.enginePolicy.timelines.enabled = false;
    configuration.enginePolicy.audio.enabled = false;
    configuration.enginePolicy.audio.hardwareEnabled = true;
    configuration.enginePolicy.audio.internalRate = 48000;
    configuration.enginePolicy.audio.internalChannels = 2;
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.start());
    nlohmann::json policy = nlohmann::json::parse(stub.policyJson);
    EXPECT_EQ(true, policy["timelines"]["enabled"]);
    EXPECT_EQ(true, policy["audio"]["enabled"]);
    EXPECT_EQ(false, policy["audio"]["hardwareEnabled"]);
    EXPECT_EQ(8000, policy["audio"]["internalRate"]);
    EXPECT_EQ(1, policy["audio"]["internalChannels"]);
    // Pools sized for thousands of groups where the configuration leaves the engine's defaults.
    EXPECT_EQ(65536, policy["internals"]["tuning"]["maxActiveBufferObjects"]);
    EXPECT_EQ(32768, policy["internals"]["tuning"]["maxActiveRtpObjects"]);
    EXPECT_EQ(16, policy["internals"]["tuning"]["maxPooledRtpMb"]);
    EXPECT_EQ(0, policy["internals"]["tuning"]["maxActiveBlobObjects"]);
    EXPECT_EQ((std::vector<std::string>{"initialize", "start"}), stub.takeCalls());
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "OrlServer",
                                  "no configurationCheckSignalName provided - signalled change will not be supported"));

    server.stop();
    server.stop();
    EXPECT_EQ((std::vector<std::string>{"stop", "shutdown"}), stub.takeCalls());
}

TEST(OrlServerTest, StartKeepsPoolLimitsTheConfigurationSets)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    OrlServerConfiguration configuration = quietConfiguration();
    configuration.enginePolicy.internals.tuning.maxActiveBufferObjects = 100;
    configuration.enginePolicy.internals.tuning.maxActiveRtpObjects = 200;
    configuration.enginePolicy.internals.tuning.maxPooledRtpMb = 2;
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    const nlohmann::json policy = nlohmann::json::parse(stub.policyJson);
    EXPECT_EQ(100, policy["internals"]["tuning"]["maxActiveBufferObjects"]);
    EXPECT_EQ(200, policy["internals"]["tuning"]["maxActiveRtpObjects"]);
    EXPECT_EQ(2, policy["internals"]["tuning"]["maxPooledRtpMb"]);
    server.stop();
}

// The bound on live sources orld sets from "maxMemMb": the memory given holds that many talking
// sources at what one was measured to hold at most (25 KB with the largest decoder, its audio
// aside), and under the default 10,000 groups with two sources each fit without the engine's floor
// of 2 a group raising it past that memory.
TEST(OrlServerTest, TheLiveSourceLimitFitsTheMemoryGivenAndTenThousandGroups)
{
    constexpr uint64_t measuredTalkingBytes = 25 * 1024;
    struct Case {
        int32_t maxMemMb;
        uint32_t atLeast;
    };
    const Case cases[] = {{1024, 2 * 10000}, {4096, 2 * 10000}, {256, 1024}, {64, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxMemMb);
        ScopedCapturingLogger log;
        OstrelStub stub;
        OrlServerConfiguration configuration = quietConfiguration();
        configuration.enginePolicy.timelines.maxMemMb = c.maxMemMb;
        OrlServer server(configuration);
        ASSERT_TRUE(server.start());
        const auto limit =
            nlohmann::json::parse(stub.policyJson)["internals"]["tuning"]["maxActiveRtpProcessors"].get<uint64_t>();
        EXPECT_GE(limit, c.atLeast);
        EXPECT_LE(limit * measuredTalkingBytes, static_cast<uint64_t>(c.maxMemMb) * 1000000);
        server.stop();
    }
}

TEST(OrlServerTest, StartFailuresAreLoggedWithTheirCode)
{
    struct Case {
        const char* name;
        void (*arrange)(OstrelStub&, OrlServerConfiguration&);
        const char* line;
    };
    const Case cases[] = {
        {"cert store",
         [](OstrelStub& s, OrlServerConfiguration& c) {
             c.certStoreFileName = "/nonexistent.store";
             s.openCertStoreResult = -4;
         },
         "ostrelOpenCertStore() failed with error code -4"},
        {"initialize", [](OstrelStub& s, OrlServerConfiguration&) { s.initializeResult = -3; },
         "ostrelInitialize() failed with error code -3"},
        {"start", [](OstrelStub& s, OrlServerConfiguration&) { s.startResult = -6; },
         "ostrelStart() failed with error code -6"},
        {"fips",
         [](OstrelStub& s, OrlServerConfiguration& c) {
             c.fipsCrypto.enabled = true;
             s.fipsResult = -4;
         },
         "failed to set FIPS crypto"},
    };
    for (const Case& c : cases) {
        ScopedCapturingLogger log;
        OstrelStub stub;
        OrlServerConfiguration configuration = quietConfiguration();
        c.arrange(stub, configuration);
        OrlServer server(configuration);
        EXPECT_FALSE(server.start()) << c.name;
        EXPECT_EQ(1, log.logger.count(ILogger::levelFatal, "OrlServer", c.line)) << c.name;
        server.stop();
    }
}

TEST(OrlServerTest, StopDoesNotWaitForAStopTheEngineRefused)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    stub.stopResult = -5;
    OrlServer server(quietConfiguration());
    ASSERT_TRUE(server.start());
    std::string text = R"({"groups":[{"id":"a","type":1}]})";
    server.processGroupsConfigurationContentChange(text.data(), text.size());
    server.runOnMainQueue([] {});
    server.stop(); // would block for ever if it waited for the engine-stopped event
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, "OrlServer", "doCleanup deleting group a"));
}

TEST(OrlServerTest, HealthChecksAreCountedOnlyWithAPort)
{
    OstrelStub stub;
    OrlServer without(quietConfiguration());
    ASSERT_TRUE(without.start());
    EXPECT_FALSE(without.hasHealthCheckResponder());
    without.stop();

    int port = 0;
    {
        ScopedSocket probe(AF_INET, SOCK_STREAM);
        sockaddr_storage address = bindLocal(probe.fd, AF_INET, true);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    OrlServerConfiguration configuration = quietConfiguration();
    configuration.externalHealthCheckResponder.listenPort = port;
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.hasHealthCheckResponder());
    EXPECT_TRUE(eventually([&] {
        ScopedSocket client(AF_INET, SOCK_STREAM);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return server.getHealthCheckCount() >= 1;
    }));
    server.stop();
    EXPECT_FALSE(server.hasHealthCheckResponder());
}

TEST(OrlServerTest, ConfigurationCheckSignalRereadsTheGroupsFileAtOnce)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    TemporaryDirectory directory;
    std::string file = directory.path() + "/groups.json";
    std::ofstream(file) << R"({"groups":[{"id":"a","type":1}]})";
    OrlServerConfiguration configuration = quietConfiguration();
    configuration.groupsConfigurationFileName = file;
    configuration.groupsConfigurationFileCheckSecs = 0; // one look at start only
    configuration.configurationCheckSignalName = "orld-test-" + std::to_string(getpid()) + ".${id}";
    OrlServer server(configuration);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return server.groupsSnapshot().size() == 1; }));

    std::ofstream(file) << R"({"groups":[{"id":"a","type":1},{"id":"b","type":1}]})";
    std::string semaphoreName = "/orld-test-" + std::to_string(getpid()) + ".node1";
    sem_t* semaphore = sem_open(semaphoreName.c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(SEM_FAILED, semaphore);
    ASSERT_EQ(0, sem_post(semaphore));
    sem_close(semaphore);
    EXPECT_TRUE(eventually([&] { return server.groupsSnapshot().size() == 2; }));
    server.stop();
    sem_unlink(semaphoreName.c_str());
}

// The configuration-check semaphore is named after the node id, which is made afresh at every
// start when none is configured: the name is removed at stop, or every run would leave one.
TEST(OrlServerTest, ConfigurationCheckSemaphoreIsRemovedAtStop)
{
    ScopedCapturingLogger log;
    OstrelStub stub;
    OrlServerConfiguration configuration = quietConfiguration();
    configuration.configurationCheckSignalName = "orld-test-left-" + std::to_string(getpid()) + ".${id}";
    const std::string semaphoreName = "/orld-test-left-" + std::to_string(getpid()) + ".node1";
    const auto exists = [&] {
        sem_t* semaphore = sem_open(semaphoreName.c_str(), 0);
        if (semaphore == SEM_FAILED)
            return false;
        sem_close(semaphore);
        return true;
    };
    OrlServer server(configuration);
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(exists()) << "run " << run;
        server.stop();
        EXPECT_FALSE(exists()) << "run " << run;
    }
    sem_unlink(semaphoreName.c_str());
}

} // namespace

} // namespace OrlServerTests
