/*
 * Sends requests to an engine and checks what comes out of them. A test queues one or more
 * requests, calls drain() so that the queued tasks have run, and then compares up to three
 * records: the calls a TestGroup noted, the events the subscriber received, and the "Engine" lines
 * in the captured log. A request's boolean result says whether the engine took it, while what
 * became of it shows in those records after the drain. Tests that compare exact lists first clear
 * what their own setup left in the log or the subscriber.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/discovery/DiscoveryManager.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/LogLevels.hpp"

namespace EngineRequestsTests {

namespace {

using namespace EngineEventTesting;

// Copies the characters without a terminating null, so the size handed over beside the block must
// be the text's own length: "blob" goes with 4, "blob bytes" with 10. The result owns the array,
// and passing it to a send gives that ownership away.
Engine::Bytes block(const std::string& text)
{
    Engine::Bytes bytes(new uint8_t[text.size()]);
    std::memcpy(bytes.get(), text.data(), text.size());
    return bytes;
}

// Matches whole lines, not parts of them. It serves the debug log, where other lines may stand
// beside the expected one; where the full output is known, the tests compare complete vectors
// instead.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& each : lines) {
        if (each == line)
            return true;
    }
    return false;
}

using EngineRequestsTest = EngineEventTest;

// Requests for an id that names no group: the line each writes (and at which level), and the
// failure it reports straight to the subscriber. Sends hand over blocks that LeakSanitizer
// watches: each must be freed by the task.
TEST_F(EngineRequestsTest, MissingGroupRowsLogAndReportDirectly)
{
    // One request for the unknown id "G9". The events are the exact list the subscriber must hold
    // afterwards, in order, so an empty list demands that nothing was reported.
    struct Row {
        const char* name;
        // Calling through a function delays the request, and with it the block() allocation inside
        // the send rows, until the loop runs the row. The table itself therefore holds no blocks
        // that could be left over.
        std::function<bool(Engine&)> request;
        int level;
        const char* line;
        std::vector<std::string> events;
    };
    const std::vector<Row> rows = {
        {"beginGroupTx",
         [](Engine& e) { return e.beginGroupTx("G9", 3, 0); },
         kWarning,
         "beginGroupTx/group 'G9' not found",
         {R"(onGroupTxFailed|G9|{"groupTxDetail":{"id":"G9","localPriority":0,"status":-9,"txId":0}})"}},
        {"beginGroupTxAdvanced",
         [](Engine& e) { return e.beginGroupTxAdvanced("G9", "{}", true); },
         kWarning,
         "beginGroupTxAdvanced/group 'G9' not found",
         {R"(onGroupTxFailed|G9|{"groupTxDetail":{"id":"G9","localPriority":0,"status":-9,"txId":0}})"}},
        {"joinGroup",
         [](Engine& e) { return e.joinGroup("G9"); },
         kWarning,
         "joinGroup/group 'G9' not found",
         {"onGroupJoinFailed|G9|<null>"}},
        {"leaveGroup", [](Engine& e) { return e.leaveGroup("G9"); }, kDebug, "leaveGroup/group 'G9' not found", {}},
        {"endGroupTx", [](Engine& e) { return e.endGroupTx("G9"); }, kWarning, "endGroupTx/group 'G9' not found", {}},
        {"muteGroupRx",
         [](Engine& e) { return e.muteGroupRx("G9"); },
         kWarning,
         "muteGroupRx/group 'G9' not found",
         {}},
        {"unmuteGroupTx",
         [](Engine& e) { return e.unmuteGroupTx("G9"); },
         kWarning,
         "unmuteGroupTx/group 'G9' not found",
         {}},
        {"sendGroupBlob",
         [](Engine& e) { return e.sendGroupBlob("G9", block("blob"), 4, "{}"); },
         kWarning,
         "sendGroupBlob/group 'G9' not found",
         {}},
        {"sendGroupRaw",
         [](Engine& e) { return e.sendGroupRaw("G9", block("raw!"), 4, "{}"); },
         kWarning,
         "sendGroupRaw/group 'G9' not found",
         {}},
        {"sendGroupRtp",
         [](Engine& e) { return e.sendGroupRtp("G9", block("rtp!"), 4, "{}"); },
         kWarning,
         "sendGroupRtp/group 'G9' not found",
         {}},
        {"addGroupTimelineEvent",
         [](Engine& e) { return e.addGroupTimelineEvent("G9", "{}", block("ev"), 2); },
         kWarning,
         "addGroupTimelineEvent/group 'G9' not found",
         {}},
        {"updateGroupTimelineEvent",
         [](Engine& e) { return e.updateGroupTimelineEvent("G9", "{}", nullptr, 0); },
         kWarning,
         "updateGroupTimelineEvent/group 'G9' not found",
         {}},
        {"requestGroupHealthReport",
         [](Engine& e) { return e.requestGroupHealthReport("G9"); },
         kWarning,
         "requestGroupHealthReport/group 'G9' not found",
         {"onGroupHealthReportFailed|G9|<null>"}},
        {"requestGroupStatsReport",
         [](Engine& e) { return e.requestGroupStatsReport("G9"); },
         kWarning,
         "requestGroupStatsReport/group 'G9' not found",
         {"onGroupStatsReportFailed|G9|<null>"}},
        {"requestGroupTimelineReport",
         [](Engine& e) { return e.requestGroupTimelineReport("G9", "{}"); },
         kWarning,
         "requestGroupTimelineReport/group 'G9' not found",
         {"onGroupTimelineReportFailed|G9|<null>"}},
        {"setGroupRxVolume",
         [](Engine& e) { return e.setGroupRxVolume("G9", 1, 2); },
         kWarning,
         "setGroupRxVolume/group 'G9' not found",
         {}},
        {"deleteGroup", [](Engine& e) { return e.deleteGroup("G9"); }, kDebug, "deleteGroup/group 'G9' not found", {}},
    };
    addGroup("g9"); // ids match exactly: letter case makes another group
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing for each row is what makes the count of exactly 1 below meaningful: lines from
        // addGroup or from earlier rows would otherwise be counted too.
        log.logger.clear();
        subscriber.clear();
        // True even though the group is missing, because the result tells that the request was
        // accepted. The group is looked up by the queued task, so the failure shows up after
        // drain() and not here.
        EXPECT_TRUE(row.request(*engine));
        drain();
        EXPECT_EQ(1, log.logger.count(row.level, "Engine", row.line));
        // For leaveGroup and deleteGroup a missing group is worth a debug line and no more, so
        // these two rows also check that no warning was written. The other rows expect their line
        // at warning level.
        if (row.level == kDebug) {
            EXPECT_TRUE(engineLines(kWarning).empty());
        }
        EXPECT_EQ(row.events, subscriber.events());
    }
}

// Unlike the requests in the table above, these three neither warn nor report when "G9" is not
// registered. Debug lines do not fail the test, since engineLines(kWarning) leaves them out.
TEST_F(EngineRequestsTest, RequestsWithoutAGroupOrDiscoveryAreSilent)
{
    // The loop keeps the temporary vector alive until it ends, and each function is copied out of
    // it, so no named table is needed.
    for (auto request : std::vector<std::function<bool(Engine&)>>{
             [](Engine& e) { return e.advertiseGroup("G9", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); },
             [](Engine& e) { return e.updatePresenceForGroup("G9"); },
             [](Engine& e) { return e.unadvertiseGroup("G9"); }}) {
        EXPECT_TRUE(request(*engine));
    }
    drain();
    EXPECT_TRUE(engineLines(kWarning).empty());
    EXPECT_TRUE(subscriber.events().empty());
}

// Each request reaches the group with its arguments, in the order the requests were made, and a
// handed-over block arrives whole.
TEST_F(EngineRequestsTest, FoundGroupsGetTheirCallsInRequestOrder)
{
    RefPtr<TestGroup> group = addGroup("G1");
    // Nothing drains between these requests, so they are queued one behind the other. The recorded
    // calls then show that the queue keeps the order in which the requests were made, not merely
    // that each one arrives.
    engine->joinGroup("G1");
    engine->muteGroupTx("G1");
    engine->unmuteGroupTx("G1");
    engine->muteGroupRx("G1");
    engine->unmuteGroupRx("G1");
    engine->beginGroupTx("G1", 200, 7);
    engine->beginGroupTxAdvanced("G1", R"({"alias":"x"})", true);
    engine->setGroupRules("G1", "[rules]");
    // The largest unsigned 16-bit value: if the tag passed through a signed 16-bit type on its
    // way, the group would note -1 and not 65535.
    engine->setGroupRxTag("G1", 65535);
    engine->setGroupRxVolume("G1", -3, 40);
    engine->registerGroupRtpHandler("G1", 96);
    engine->unregisterGroupRtpHandler("G1", 96);
    engine->requestGroupHealthReport("G1");
    engine->requestGroupStatsReport("G1");
    engine->requestGroupTimelineReport("G1", "{q}");
    // Above the signed 32-bit maximum of 2147483647. Narrowed to a signed type the value would be
    // noted as -294967296, so the expected text "drained(4000000000)" proves that it stays
    // unsigned throughout.
    engine->onNotifyGroupInboundRtpProcessorDrained("G1", 4000000000u);
    engine->sendGroupBlob("G1", block("blob bytes"), 10, R"({"payloadType":5})");
    drain();
    EXPECT_EQ("blob bytes", group->sentBytes);
    // Drained separately from the next event because timelineBytes holds the bytes of one call.
    // "meta" has to be read before the following call replaces it.
    engine->addGroupTimelineEvent("G1", "{ev}", block("meta"), 4);
    drain();
    EXPECT_EQ("meta", group->timelineBytes);
    // An event without a payload is valid: null with size 0 still reaches the group, which notes
    // it as "<null>" and so shows that no empty block was made up for it.
    engine->addGroupTimelineEvent("G1", "{ev2}", nullptr, 0);
    drain();
    EXPECT_EQ("<null>", group->timelineBytes);

    const std::vector<std::string> expected = {"join",
                                               "muteTx",
                                               "unmuteTx",
                                               "muteRx",
                                               "unmuteRx",
                                               "beginTx(200,7)",
                                               R"(beginTxAdvanced({"alias":"x"},true))",
                                               "setRules([rules])",
                                               "setRxTag(65535)",
                                               "setRxVolume(-3,40)",
                                               "registerRtpPayloadId(96)",
                                               "unregisterRtpPayloadId(96)",
                                               "requestHealthReport",
                                               "requestStatsReport",
                                               "requestTimelineReport({q})",
                                               "drained(4000000000)",
                                               R"(sendBlob({"payloadType":5},true))",
                                               "addTimelineEvent({ev})",
                                               "addTimelineEvent({ev2})"};
    // Comparing the whole list catches an extra, a missing or a swapped call, as well as a wrong
    // argument.
    EXPECT_EQ(expected, group->calls);
    const std::vector<std::string> debug = engineLines(kDebug);
    EXPECT_TRUE(contains(debug, "beginGroupTx/starting tx on group 'G1' with priority 200"));
    EXPECT_TRUE(contains(debug, "setGroupRxVolume/set rx volume on group 'G1' : -3,40"));
    EXPECT_TRUE(contains(debug, "sendGroupBlob/send blob of 10 bytes on group 'G1'"));
    EXPECT_TRUE(subscriber.events().empty());
}

TEST_F(EngineRequestsTest, ReconfigurationOutcomes)
{
    // groupExists decides whether "G1" is registered for the row; result and throws tell the
    // TestGroup how to answer the reconfiguration, and mean nothing when there is no group.
    struct Row {
        const char* name;
        const char* json;
        bool groupExists;
        bool result;
        bool throws;
        std::string event;
        const char* warning; // null: no warning or error line at all
    };
    // Text that does not parse gives status -3 even though the group exists, and a missing group
    // gives -6 with a warning. Once the group has been asked the status is 1 in all three rows, so
    // a refusal or an exception differs from success by the event's name alone. The exception must
    // not leave the task.
    const std::vector<Row> rows = {
        {"not json", "not json", true, true, false,
         R"(onGroupReconfigurationFailed|G1|{"groupReconfigurationDetail":{"id":"G1","status":-3}})", nullptr},
        {"unknown id", R"({"id":"G1","type":1})", false, true, false,
         R"(onGroupReconfigurationFailed|G1|{"groupReconfigurationDetail":{"id":"G1","status":-6}})",
         "reconfigureGroup/group 'G1' not found"},
        {"reconfigured", R"({"id":"G1","type":1})", true, true, false,
         R"(onGroupReconfigured|G1|{"groupReconfigurationDetail":{"id":"G1","status":1}})", nullptr},
        {"refused", R"({"id":"G1","type":1})", true, false, false,
         R"(onGroupReconfigurationFailed|G1|{"groupReconfigurationDetail":{"id":"G1","status":1}})", nullptr},
        {"throws", R"({"id":"G1","type":1})", true, true, true,
         R"(onGroupReconfigurationFailed|G1|{"groupReconfigurationDetail":{"id":"G1","status":1}})", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RefPtr<TestGroup> group;
        if (row.groupExists) {
            group = addGroup("G1");
            group->reconfigureResult = row.result;
            group->reconfigureThrows = row.throws;
        }
        log.logger.clear();
        subscriber.clear();
        engine->reconfigureGroup("G1", row.json);
        drain();
        EXPECT_EQ(std::vector<std::string>{row.event}, subscriber.events());
        const std::vector<std::string> warnings = engineLines(kWarning);
        if (row.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{row.warning}, warnings);
        }
        if (row.groupExists) {
            // Takes "G1" out again so that the next row starts without it, which "unknown id"
            // depends on after the first row registered one. The events of this deletion are
            // dropped by the clear in the next round.
            engine->deleteGroup("G1");
            drain();
        }
    }
}

// leaveGroup reports the leave itself, before the events its own Group call raised, and the
// group's own later report of the same leave is dropped; a second leave reports nothing, not even
// the end of a connection it reported ended already.
TEST_F(EngineRequestsTest, LeaveOfAJoinedGroupIsReportedOnce)
{
    RefPtr<TestGroup> group = addGroup("G1");
    // The engine reports a leave for a group whose join it has reported, so the join has to go
    // through first. Its own event is then cleared away.
    engine->onGroupJoined("G1", "joined");
    drain();
    subscriber.clear();

    engine->leaveGroup("G1");
    drain();
    EXPECT_EQ((std::vector<std::string>{"onGroupLeft|G1|<null>", "onGroupDisconnected|G1|"}), subscriber.events());
    EXPECT_TRUE(contains(engineLines(kDebug), "leaveGroup/leaving group 'G1'"));

    subscriber.clear();
    engine->leaveGroup("G1");
    drain();
    EXPECT_TRUE(subscriber.events().empty());
    // Both requests reach the group, so the second one is held back from the subscriber and not
    // from the group. The argument is true here, while deleteGroup calls leave(false).
    EXPECT_EQ((std::vector<std::string>{"leave(true)", "leave(true)"}), group->calls);
}

TEST_F(EngineRequestsTest, EndOfAReportedTransmissionIsReportedOnce)
{
    RefPtr<TestGroup> group = addGroup("G1");
    engine->endGroupTx("G1"); // no start reported: the group ends, nothing is reported
    drain();
    EXPECT_TRUE(subscriber.events().empty());

    // The start and both ends are queued before a single drain, so the second end has to find the
    // state the first one left behind. Of the three ends in this test, the middle one alone
    // follows a reported start and raises an event.
    engine->onGroupTxStarted("G1", "started");
    engine->endGroupTx("G1");
    engine->endGroupTx("G1");
    drain();
    EXPECT_EQ((std::vector<std::string>{
                  "onGroupTxStarted|G1|started",
                  R"(onGroupTxEnded|G1|{"groupTxDetail":{"id":"G1","localPriority":0,"status":2,"txId":0}})"}),
              subscriber.events());
    EXPECT_EQ((std::vector<std::string>{"endTx(2)", "endTx(2)", "endTx(2)"}), group->calls);
}

// Deleting reports left (only when a join was reported), disconnected and deleted in that order;
// the group leaves without its own leave report and is gone from the registry, so its later events
// are dropped; presence groups it was covered by are told.
TEST_F(EngineRequestsTest, DeleteGroupReportsAndUnregisters)
{
    RefPtr<TestGroup> group = addGroup("G1");
    RefPtr<TestGroup> presence = addGroup("P1", Group::typePresence);
    // No join is ever reported for "G2", so its deletion raises no onGroupLeft, while the
    // disconnected and deleted events still come.
    RefPtr<TestGroup> quiet = addGroup("G2");
    engine->onGroupJoined("G1", "");
    drain();
    subscriber.clear();

    engine->deleteGroup("G1");
    engine->deleteGroup("G2");
    drain();
    EXPECT_EQ(
        (std::vector<std::string>{"onGroupLeft|G1|<null>", "onGroupDisconnected|G1|<null>", "onGroupDeleted|G1|<null>",
                                  "onGroupDisconnected|G2|<null>", "onGroupDeleted|G2|<null>"}),
        subscriber.events());
    EXPECT_EQ(std::vector<std::string>{"leave(false)"}, group->calls);
    EXPECT_EQ((std::vector<std::string>{"removed G1", "removed G2"}), presence->presenceItems);
    // The registry is looked at inside onMain and not directly from the test's thread.
    onMain([&] {
        EXPECT_EQ(nullptr, engine->getGroup("G1"));
        EXPECT_EQ(presence.get(), engine->getGroup("P1"));
    });
    EXPECT_EQ(1, group->count()); // only the test's own reference is left
}

TEST_F(EngineRequestsTest, DeleteAllGroupsDeletesEveryRegisteredGroup)
{
    addGroup("A");
    addGroup("B");
    addGroup("C", Group::typePresence);
    EXPECT_TRUE(engine->deleteAllGroups());
    drain();
    std::vector<std::string> deleted;
    for (const std::string& event : subscriber.events()) {
        // rfind with position 0 can match at the very start only, which makes it a prefix test.
        // The filter is needed because a deletion raises other events as well, such as
        // onGroupDisconnected.
        if (event.rfind("onGroupDeleted|", 0) == 0)
            deleted.push_back(event);
    }
    EXPECT_EQ(3u, deleted.size());
    onMain([&] { EXPECT_EQ(0u, engine->groupCount()); });
}

// The presence item of a group: bit 0 joined, bit 1 connected, bit 2 muted (audio groups only),
// and the alias for audio groups; offered to every presence group it has affinity with.
TEST_F(EngineRequestsTest, PresenceItemStatusBits)
{
    struct Row {
        int32_t type;
        bool joined, connected, rxMuted, txMuted;
        const char* item;
    };
    // The bits add up: joined 1, connected 2 and muted 4 give 7. Muting either direction sets the
    // same bit, as the row with txMuted alone gives 4. The raw group has all four flags set and
    // still gives 3, with nothing between the slashes where the alias would be.
    const std::vector<Row> rows = {
        {Group::typeAudio, false, false, false, false, "G1/alias-G1/0"},
        {Group::typeAudio, true, false, false, false, "G1/alias-G1/1"},
        {Group::typeAudio, true, true, false, false, "G1/alias-G1/3"},
        {Group::typeAudio, true, true, true, false, "G1/alias-G1/7"},
        {Group::typeAudio, false, false, false, true, "G1/alias-G1/4"},
        {Group::typeRaw, true, true, true, true, "G1//3"},
    };
    RefPtr<TestGroup> presence = addGroup("P1", Group::typePresence);
    RefPtr<TestGroup> unrelated = addGroup("P2", Group::typePresence);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        RefPtr<TestGroup> group = addGroup("G1", row.type);
        group->joined = row.joined;
        group->connected = row.connected;
        group->rxMuted = row.rxMuted;
        group->txMuted = row.txMuted;
        group->affinityOnly = "P1";
        // Deleting the group at the end of the previous row leaves a "removed G1" entry here. The
        // list of P2 is not cleared at all, so its staying empty also shows that groups without
        // affinity hear nothing of those removals.
        presence->presenceItems.clear();
        engine->updatePresenceForGroup("G1");
        drain();
        EXPECT_EQ(std::vector<std::string>{row.item}, presence->presenceItems);
        EXPECT_TRUE(unrelated->presenceItems.empty());
        engine->deleteGroup("G1");
        drain();
    }
}

TEST_F(EngineRequestsTest, PresenceDescriptorGoesToPresenceGroupsOnly)
{
    RefPtr<TestGroup> first = addGroup("P1", Group::typePresence);
    RefPtr<TestGroup> second = addGroup("P2", Group::typePresence);
    RefPtr<TestGroup> audio = addGroup("A1");
    // An empty id addresses every presence group, while a given id must match exactly. The last
    // argument comes back in the record as "now" for true and "later" for false.
    engine->updatePresenceDescriptor("", R"({"comment":"all"})", true);
    engine->updatePresenceDescriptor("P2", R"({"comment":"one"})", false);
    // Neither this request nor the next changes anything: "A1" is not a presence group, and "p1"
    // differs from "P1" in letter case.
    engine->updatePresenceDescriptor("A1", R"({"comment":"audio"})", false);
    engine->updatePresenceDescriptor("p1", R"({"comment":"case"})", false);
    // The broken JSON is caught inside the task, which writes one debug line and leaves both
    // presence groups as they were.
    engine->updatePresenceDescriptor("", "{broken", false);
    drain();
    EXPECT_EQ(std::vector<std::string>{"all/now"}, first->presenceDescriptors);
    EXPECT_EQ((std::vector<std::string>{"all/now", "one/later"}), second->presenceDescriptors);
    EXPECT_TRUE(audio->presenceDescriptors.empty());
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "updatePresenceDescriptor exception detected"));
}

TEST_F(EngineRequestsTest, AdvertisingReachesTheDiscoveryManagerForRegisteredGroups)
{
    addGroup("G1");
    engine->advertiseGroup("G1", 1, "239.1.1.1", 5000, "239.1.1.2", 5001);
    // Same arguments as the line before but for an unregistered id, so the group lookup is what
    // keeps "G9" from being advertised.
    engine->advertiseGroup("G9", 1, "239.1.1.1", 5000, "239.1.1.2", 5001);
    drain();
    DiscoveryManager* discovery = engine->getDiscoveryManager();
    ASSERT_NE(nullptr, discovery);
    EXPECT_TRUE(discovery->isAdvertising("G1"));
    EXPECT_FALSE(discovery->isAdvertising("G9"));
    engine->unadvertiseGroup("G1");
    drain();
    EXPECT_FALSE(discovery->isAdvertising("G1"));
}

// Once the stop task has closed intake a request is dropped: the caller learns it from the result
// and the log, and a handed-over block is still freed (LeakSanitizer).
TEST_F(EngineRequestsTest, RequestsAfterStopReturnFalseAndWarn)
{
    engine->stop();
    log.logger.clear();
    EXPECT_FALSE(engine->joinGroup("G1"));
    EXPECT_FALSE(engine->sendGroupRaw("G1", block("payload"), 7, "{}"));
    EXPECT_FALSE(engine->deleteAllGroups());
    // Three requests, three lines, each starting with the name of the request that was refused and
    // in the order of the calls.
    EXPECT_EQ((std::vector<std::string>{"joinGroup/request dropped - the engine is not taking requests",
                                        "sendGroupRaw/request dropped - the engine is not taking requests",
                                        "deleteAllGroups/request dropped - the engine is not taking requests"}),
              engineLines(kWarning));

    engine->performCleanup();
    EXPECT_FALSE(engine->leaveGroup("G1")); // no queue at all any more
}

} // namespace

} // namespace EngineRequestsTests
