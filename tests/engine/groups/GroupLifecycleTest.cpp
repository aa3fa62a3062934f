/*
 * Drives group creation, joining, leaving and deletion through the engine's public calls and
 * checks the events a subscriber receives. GroupLifecycle starts an engine in a temporary
 * directory, and the helper functions build the JSON group configurations. A test calls the
 * engine, drains its main queue and then reads the recorded lines, because results arrive as
 * events rather than return values. Checks on the engine's group table run as tasks on the main
 * queue. Two of the joining tests run inside an isolated network and poll, since connection events
 * arrive some time after the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/DrainQueue.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/OpenDescriptors.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupLifecycleTests {

using EngineEventTesting::RecordingSubscriber;

namespace {

// A raw group on a multicast address; audio groups would need devices and an encoder.
nlohmann::json rawGroup(const std::string& id)
{
    // Receive and transmit share one address and port, and the join test relies on this when it
    // expects a single UDP socket on port 7000.
    return {{"id", id},
            {"type", 3},
            {"interfaceName", "lo"},
            {"rx", {{"address", "239.7.7.7"}, {"port", 7000}}},
            {"tx", {{"address", "239.7.7.7"}, {"port", 7000}}}};
}

// The recorder's kind of group: audio, receive only, speaker and microphone off.
nlohmann::json recorderGroup(const std::string& id)
{
    // The multicast addresses and the interface stay as rawGroup set them; the timeline is left
    // out, which still counts as recorded: the folder test must switch it off before the id "a/b"
    // is accepted.
    nlohmann::json group = rawGroup(id);
    group["type"] = 1;
    group["audio"] = {{"enabled", false}};
    group["txAudio"] = {{"enabled", false}};
    return group;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. A failed call for
// another reason, such as a missing permission, reads as absent.
bool pathExists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

class GroupLifecycle {
public:
    // The EXPECT forms are used because the ASSERT forms return from the function, which a
    // constructor does not allow. A failed step is therefore recorded and construction carries on.
    explicit GroupLifecycle(const TemporaryDirectory& dir)
    {
        engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        // Data and timelines both live under the test's temporary directory, so the path checks in
        // the tests see just what this engine wrote.
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"timelines", {{"disableSigningAndVerification", true}, {"storageRoot", dir.path("data") + "/timelines"}}}};
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
    }
    // The body runs before the members are destroyed, so the subscriber still exists while the
    // engine stops and cleans up.
    ~GroupLifecycle()
    {
        engine->stop();
        engine->performCleanup();
    }

    void drain() { drainQueue(engine->getMainQueue()); }

    // Names of the events so far, "name|id".
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const std::string& line : subscriber.events()) {
            // The search for the second bar starts just after the first. For
            // "onGroupJoined|G1|{...}" the bars are at 13 and 16, so the first 16 characters
            // remain. A line with fewer than two bars gives npos and is kept whole.
            const auto second = line.find('|', line.find('|') + 1);
            out.push_back(line.substr(0, second));
        }
        return out;
    }

    std::string lastLine() { return subscriber.events().empty() ? "" : subscriber.events().back(); }

    std::unique_ptr<Engine> engine;
    RecordingSubscriber subscriber;
};

} // namespace

TEST(GroupCreation, StatusesAndExactDetails)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    GroupLifecycle t(dir);
    t.engine->createGroup(rawGroup("G1").dump().c_str());
    t.drain();
    ASSERT_EQ(t.lastLine(), R"(onGroupCreated|G1|{"groupCreationDetail":{"id":"G1","status":1}})");

    // This configuration reuses the id G1, which already exists, yet the table expects -2 and not
    // the duplicate's -3: the clash of relay lists is reported ahead of the duplicate id.
    nlohmann::json bothRelayLists = rawGroup("G1");
    bothRelayLists["quaystones"] = {{{"host", {{"address", "relay.test"}, {"port", 7443}}}}};
    bothRelayLists["quaystoneCluster"] = {{"quaystones", bothRelayLists["quaystones"]}};
    nlohmann::json encoderZero = rawGroup("A1");
    encoderZero["type"] = 1;
    encoderZero["audio"] = {{"enabled", false}};
    encoderZero["txAudio"] = {{"enabled", true}, {"encoder", 0}};
    nlohmann::json noDevice = rawGroup("T1");
    noDevice["appTransport"] = {{"enabled", true}, {"id", ""}};
    nlohmann::json badPassword = rawGroup("C1");
    badPassword["cryptoPassword"] = "zz";

    struct Case {
        std::string json;
        std::string event;
    };
    // The cases share one engine and run in order, on top of the G1 created above; that is what
    // makes the plain G1 case a duplicate. Text that cannot be parsed and an object without the
    // needed fields both give -5 with an empty id, even where the object names "X".
    const Case cases[] = {
        {"", R"(onGroupCreateFailed||{"groupCreationDetail":{"id":"","status":-1}})"},
        {"{", R"(onGroupCreateFailed||{"groupCreationDetail":{"id":"","status":-5}})"},
        {R"({"id":"X"})", R"(onGroupCreateFailed||{"groupCreationDetail":{"id":"","status":-5}})"},
        {bothRelayLists.dump(), R"(onGroupCreateFailed|G1|{"groupCreationDetail":{"id":"G1","status":-2}})"},
        {rawGroup("G1").dump(), R"(onGroupCreateFailed|G1|{"groupCreationDetail":{"id":"G1","status":-3}})"},
        {encoderZero.dump(), R"(onGroupCreateFailed|A1|{"groupCreationDetail":{"id":"A1","status":-9}})"},
        {noDevice.dump(), R"(onGroupCreateFailed|T1|{"groupCreationDetail":{"id":"T1","status":-11}})"},
        {badPassword.dump(), R"(onGroupCreateFailed|C1|{"groupCreationDetail":{"id":"C1","status":-6}})"},
        // Ids differing in case are two groups.
        {rawGroup("g1").dump(), R"(onGroupCreated|g1|{"groupCreationDetail":{"id":"g1","status":1}})"},
    };
    for (const Case& c : cases) {
        t.engine->createGroup(c.json.c_str());
        t.drain();
        EXPECT_EQ(t.lastLine(), c.event) << c.json;
    }
    EXPECT_EQ(log.logger.count(ILogger::levelError, "Engine", "encoder 0 is not supported on this platform"), 1);
    EXPECT_GE(log.logger.texts(ILogger::levelError, "Group").size(), 1u);

    // Nothing of a failed group remains.
    t.engine->getMainQueue()->submitAndWait("check", [&] {
        EXPECT_NE(t.engine->getGroup("G1"), nullptr);
        EXPECT_NE(t.engine->getGroup("g1"), nullptr);
        EXPECT_EQ(t.engine->getGroup("A1"), nullptr);
        EXPECT_EQ(t.engine->getGroup("T1"), nullptr);
        EXPECT_EQ(t.engine->getGroup("C1"), nullptr);
        // The two are the first G1 and the later g1. The refused duplicate must neither replace
        // nor remove the existing G1.
        EXPECT_EQ(t.engine->groupCount(), 2u);
    });
}

TEST(GroupCreation, IdsThatCannotBeFoldersAreRefusedWhenRecordedOrCaptured)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    GroupLifecycle t(dir);
    // Covers the empty id, a leading dot, the parent folder, both kinds of separator, a control
    // character and a length of 256.
    const std::string refused[] = {"", ".x", "..", "../x", "a/b", "a\\b", "x\ty", std::string(256, 'g')};
    for (const std::string& id : refused) {
        t.engine->createGroup(recorderGroup(id).dump().c_str());
        t.drain();
        // The expected detail is built as JSON so that the backslash and the tab are escaped as in
        // the event, while the id between the bars is compared unescaped.
        const nlohmann::json detail = {{"groupCreationDetail", {{"id", id}, {"status", -5}}}};
        EXPECT_EQ(t.lastLine(), "onGroupCreateFailed|" + id + "|" + detail.dump()) << id;
    }
    // Captures go to data/capture/<id>, so an id of "../x" taken literally would end up at data/x.
    EXPECT_FALSE(pathExists(dir.path("data") + "/x"));
    EXPECT_FALSE(pathExists(dir.path("data") + "/capture"));

    // A capture prefix with a separator is refused the same way.
    nlohmann::json prefixed = recorderGroup("P1");
    // With the timeline off and a harmless id, the prefix is the one thing left that can cause the
    // refusal.
    prefixed["timeline"] = {{"enabled", false}};
    prefixed["rxCapture"] = {{"enabled", true}, {"filePrefix", "../up-"}};
    t.engine->createGroup(prefixed.dump().c_str());
    t.drain();
    EXPECT_EQ(t.lastLine(), R"(onGroupCreateFailed|P1|{"groupCreationDetail":{"id":"P1","status":-5}})");

    // Neither recorded nor captured: the id never reaches the disk.
    nlohmann::json plain = recorderGroup("a/b");
    plain["timeline"] = {{"enabled", false}};
    t.engine->createGroup(plain.dump().c_str());
    t.drain();
    EXPECT_EQ(t.lastLine(), R"(onGroupCreated|a/b|{"groupCreationDetail":{"id":"a/b","status":1}})");
}

TEST(GroupJoining, MulticastGroupJoinsConnectsLeavesAndIsDeleted)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        // Counted before the fixture exists. The inner scope destroys the engine ahead of the
        // final comparison, so a socket left open by the joins or the deletion would show up.
        const size_t socketsBefore = openSocketCount();
        {
            GroupLifecycle t(dir);
            nlohmann::json config = recorderGroup("G1");
            config["rxCapture"] = {{"enabled", true}, {"filePrefix", "site1-"}};
            t.engine->createGroup(config.dump().c_str());
            t.drain();
            ASSERT_EQ(t.lastLine(), R"(onGroupCreated|G1|{"groupCreationDetail":{"id":"G1","status":1}})");
            t.subscriber.clear();

            t.engine->joinGroup("G1");
            ASSERT_TRUE(eventually([&] {
                t.drain();
                return t.names().size() >= 2;
            }));
            const std::vector<std::string> events = t.subscriber.events();
            EXPECT_EQ(t.names(), (std::vector<std::string>{"onGroupJoined|G1", "onGroupConnected|G1"}));
            EXPECT_EQ(
                events.back(),
                R"(onGroupConnected|G1|{"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"G1","peer":"239.7.7.7:7000/239.7.7.7:7000","reason":""}})");

            // The capture file holds its header from the join on.
            const std::string capture = dir.path("data") + "/capture/G1/site1-rx.pcap";
            std::ifstream file(capture, std::ios::binary | std::ios::ate);
            ASSERT_TRUE(file.good()) << capture;
            // The file is opened at its end, so tellg gives its size. A pcap global header is 24
            // bytes, hence no packet has been written yet.
            EXPECT_EQ(static_cast<long>(file.tellg()), 24L);

            // A second join opens nothing more.
            ASSERT_EQ(udpSocketsOnPort(7000), 1u);
            t.engine->joinGroup("G1");
            t.drain();
            EXPECT_EQ(udpSocketsOnPort(7000), 1u);

            t.subscriber.clear();
            t.engine->leaveGroup("G1");
            t.drain();
            EXPECT_EQ(t.names(), (std::vector<std::string>{"onGroupLeft|G1", "onGroupDisconnected|G1"}));

            t.engine->joinGroup("G1");
            // The list was cleared before the leave, so its two events plus the joined and
            // connected events of this second join make four.
            ASSERT_TRUE(eventually([&] {
                t.drain();
                return t.names().size() >= 4;
            }));
            t.subscriber.clear();
            // The group is still joined here, so the deletion has to leave and disconnect it
            // first, and in that order.
            t.engine->deleteGroup("G1");
            t.drain();
            EXPECT_EQ(t.names(),
                      (std::vector<std::string>{"onGroupLeft|G1", "onGroupDisconnected|G1", "onGroupDeleted|G1"}));
            t.engine->getMainQueue()->submitAndWait("check", [&] { EXPECT_EQ(t.engine->groupCount(), 0u); });
        }
        EXPECT_TRUE(eventually([&] { return openSocketCount() == socketsBefore; }));
    });
}

TEST(GroupJoining, BlackholeJoinsWithoutConnectingAndUnknownNicKeepsFailing)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        GroupLifecycle t(dir);
        nlohmann::json blackhole = rawGroup("B1");
        blackhole["appTransport"] = {{"enabled", true}, {"id", "BLACKHOLE"}};
        nlohmann::json noNic = rawGroup("N1");
        noNic["interfaceName"] = "nosuchnic0";
        // A port no socket can have: the connection refuses its settings at start and never
        // reports anything itself.
        nlohmann::json refused = rawGroup("R1");
        // UDP ports are 16 bits wide, so the highest is 65535.
        refused["rx"]["port"] = 70000;
        t.engine->createGroup(blackhole.dump().c_str());
        t.engine->createGroup(noNic.dump().c_str());
        t.engine->createGroup(refused.dump().c_str());
        t.engine->joinGroup("B1");
        t.engine->joinGroup("N1");
        t.engine->joinGroup("R1");
        // Waiting for a second failure of N1 shows that the connection is tried again after the
        // first one. The events are never cleared in this test, so the counts below cover
        // everything since creation.
        ASSERT_TRUE(eventually(
            [&] {
                t.drain();
                int failures = 0;
                for (const std::string& name : t.names())
                    failures += name == "onGroupConnectFailed|N1";
                return failures >= 2;
            },
            std::chrono::seconds(30)));
        for (const std::string& name : t.names()) {
            EXPECT_NE(name, "onGroupConnected|B1");
            EXPECT_NE(name, "onGroupConnected|N1");
        }
        const auto names = t.names();
        EXPECT_NE(std::find(names.begin(), names.end(), "onGroupJoined|B1"), names.end());
        EXPECT_EQ(std::count(names.begin(), names.end(), "onGroupConnectFailed|R1"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "onGroupConnected|R1"), 0);
        // Reported after the join, never before it.
        EXPECT_LT(std::find(names.begin(), names.end(), "onGroupJoined|R1") - names.begin(),
                  std::find(names.begin(), names.end(), "onGroupConnectFailed|R1") - names.begin());
    });
}

TEST(GroupJoining, DeletedGroupHeldByAPostedTaskDiesAfterIt)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    GroupLifecycle t(dir);
    t.engine->createGroup(rawGroup("G1").dump().c_str());
    t.drain();
    RefPtr<Group> held;
    t.engine->getMainQueue()->submitAndWait("hold", [&] { held = RefPtr<Group>(t.engine->getGroup("G1")); });
    // Stops here on null, since the pointer is dereferenced below.
    ASSERT_TRUE(held);
    // A connection event arriving from a reader thread after the deletion was queued.
    t.engine->deleteGroup("G1");
    held->onPacketReceiverDisconnected(0);
    // Released before the drain, so from here on the group lives only as long as the engine or a
    // queued task holds it, and the drain runs the deletion and the disconnect without the test's
    // help.
    held.reset();
    t.drain();
    t.engine->getMainQueue()->submitAndWait("check", [&] { EXPECT_EQ(t.engine->getGroup("G1"), nullptr); });
}

} // namespace GroupLifecycleTests
