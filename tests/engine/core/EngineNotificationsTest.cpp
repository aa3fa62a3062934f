/*
 * Raises the engine's notification callbacks one by one and compares what the subscriber recorded,
 * as lines of the form name|group|arguments. A callback does not deliver at once: it hands a task
 * to the engine's main queue, so the tests call drain() before they read the subscriber or the
 * log. Between the callback and the host sit the filters tested here: the group must be
 * registered, a subscriber must be set, joins and transmissions must pair up, and a blob must not
 * be meant for another node. The later tests cover tracing, logging, ordering across threads and
 * what still gets through after the engine has stopped.
 */
#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/LogLevels.hpp"

namespace EngineNotificationsTests {

namespace {

using namespace EngineEventTesting;

// The blob filter rows rely on the engine running under this id. The same digits in upper case or
// without braces must pass, while a last digit of a in place of 9 must be refused.
constexpr const char* ownNodeId = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

using EngineRelayTest = EngineEventTest;

// Joins and leaves, and transmission starts and ends, reach the host strictly alternating.
TEST_F(EngineRelayTest, PairingKeepsJoinsAndTransmissionsAlternating)
{
    using Raise = std::function<void(Engine&)>;
    // Each kind of raise carries its own letter as extra text, so a delivered line shows that the
    // text belongs to the event it came with.
    const Raise joined = [](Engine& e) { e.onGroupJoined("G1", "j"); };
    const Raise left = [](Engine& e) { e.onGroupLeft("G1", "l"); };
    const Raise started = [](Engine& e) { e.onGroupTxStarted("G1", "s"); };
    const Raise ended = [](Engine& e) { e.onGroupTxEnded("G1", "e"); };
    struct Row {
        const char* name;
        std::vector<Raise> raised;
        std::vector<std::string> delivered;
    };
    // A raise that repeats the current state is swallowed. In the third row the second leave finds
    // the group already left and disappears, but the join after it is a real change again, so four
    // raises give three lines.
    const std::vector<Row> rows = {
        {"two joins", {joined, joined}, {"onGroupJoined|G1|j"}},
        {"leave without join", {left}, {}},
        {"join, leave, leave, join",
         {joined, left, left, joined},
         {"onGroupJoined|G1|j", "onGroupLeft|G1|l", "onGroupJoined|G1|j"}},
        {"start, start, end, end", {started, started, ended, ended}, {"onGroupTxStarted|G1|s", "onGroupTxEnded|G1|e"}},
        {"end without start", {ended}, {}},
    };
    // Every row registers G1 anew and deletes it at the end, because the pairing state belongs to
    // the group: a join left over from one row would swallow the first join of the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RefPtr<TestGroup> group = addGroup("G1");
        // Cleared only after the group is added, so that neither the registration nor the deletion
        // at the end of the previous row shows up in this row's result.
        subscriber.clear();
        for (const Raise& raise : row.raised)
            raise(*engine);
        drain();
        EXPECT_EQ(row.delivered, subscriber.events());
        // Rows that end joined, such as the first, make the deletion raise a leave of its own. The
        // drain below lets those events arrive before the next row clears the subscriber.
        engine->deleteGroup("G1");
        drain();
    }
}

// An event for a group that is not registered (deleted before its task ran) is dropped, except
// the timeline events, the grooming report and the health and statistics reports.
TEST_F(EngineRelayTest, EventsOfAnUnknownGroupAreDroppedExceptTimelineAndReports)
{
    // No group is added in this test, so G1 is unknown to every call below. The braced numbers
    // differ from call to call, which ties each surviving line to the call that raised it.
    Engine& e = *engine;
    e.onGroupCreated("G1", "x");
    e.onGroupCreateFailed("G1", "x");
    e.onGroupDeleted("G1", "x");
    e.onGroupConnected("G1", "x");
    e.onGroupConnectFailed("G1", "x");
    e.onGroupDisconnected("G1", "x");
    e.onGroupJoined("G1", "x");
    e.onGroupJoinFailed("G1", "x");
    e.onGroupLeft("G1", "x");
    e.onGroupTxStarted("G1", "x");
    e.onGroupTxEnded("G1", "x");
    e.onGroupTxFailed("G1", "x");
    e.onGroupTxUsurpedByPriority("G1", "x");
    e.onGroupMaxTxTimeExceeded("G1", "x");
    e.onGroupRxStarted("G1", "x");
    e.onGroupRxEnded("G1", "x");
    e.onGroupRxSpeakersChanged("G1", "{}", "x");
    e.onGroupRxMuted("G1", "x");
    e.onGroupRxUnmuted("G1", "x");
    e.onGroupTxMuted("G1", "x");
    e.onGroupTxUnmuted("G1", "x");
    e.onGroupMembershipCountChanged("G1", 3, "x");
    e.onGroupNodeDiscovered("G1", "{}", "x");
    e.onGroupNodeRediscovered("G1", "{}", "x");
    e.onGroupNodeUndiscovered("G1", "{}", "x");
    e.onGroupBlobSent("G1", "x");
    e.onGroupBlobSendFailed("G1", "x");
    e.onGroupBlobReceived("G1", "{}", reinterpret_cast<const uint8_t*>("b"), 1, "x");
    e.onGroupRtpSent("G1", "x");
    e.onGroupRtpSendFailed("G1", "x");
    e.onGroupRtpReceived("G1", "{}", reinterpret_cast<const uint8_t*>("r"), 1, "x");
    e.onGroupRawSent("G1", "x");
    e.onGroupRawSendFailed("G1", "x");
    e.onGroupRawReceived("G1", reinterpret_cast<const uint8_t*>("w"), 1, "x");
    e.onGroupTimelineEventStarted("G1", "{38}", "x");
    e.onGroupTimelineEventUpdated("G1", "{39}", "x");
    e.onGroupTimelineEventEnded("G1", "{40}", "x");
    // The report that answers a timeline query is not one of the exceptions: for an unknown group
    // it is dropped like the failure reports, whereas the grooming, health and statistics reports
    // pass.
    e.onGroupTimelineReport("G1", "{41}", "x");
    e.onGroupTimelineReportFailed("G1", "x");
    e.onGroupTimelineGroomed("G1", "{43}", "x");
    e.onGroupHealthReport("G1", "{44}", "x");
    e.onGroupHealthReportFailed("G1", "x");
    e.onGroupStatsReport("G1", "{46}", "x");
    e.onGroupStatsReportFailed("G1", "x");
    e.onGroupRxVolumeChanged("G1", 1, 2, "x");
    e.onGroupRxDtmf("G1", "{}", "x");
    e.onGroupReconfigured("G1", "x");
    e.onGroupReconfigurationFailed("G1", "x");
    drain();
    EXPECT_EQ(
        (std::vector<std::string>{"onGroupTimelineEventStarted|G1|{38}|x", "onGroupTimelineEventUpdated|G1|{39}|x",
                                  "onGroupTimelineEventEnded|G1|{40}|x", "onGroupTimelineGroomed|G1|{43}|x",
                                  "onGroupHealthReport|G1|{44}|x", "onGroupStatsReport|G1|{46}|x"}),
        subscriber.events());
    // Only the three callbacks that bring received bytes log an error when the group is unknown.
    // Since the whole list is compared, an error line from any other dropped event would fail the
    // test.
    EXPECT_EQ((std::vector<std::string>{"onGroupBlobReceived: G1 for an unknown group!",
                                        "onGroupRtpReceived: G1 for an unknown group!",
                                        "onGroupRawReceived: G1 for an unknown group!"}),
              engineLines(kError));
}

// Texts reach the subscriber as the producer gave them, a null extra or optional detail as "",
// on "engineMainQ"; received bytes are a copy, so the producer may reuse its buffer at once.
TEST_F(EngineRelayTest, RegisteredGroupEventsArriveWithTheirArguments)
{
    RefPtr<TestGroup> group = addGroup("G1");
    std::string buffer = "rtp payload";
    // With both the detail and the extra null, the line ends in two bars with nothing between or
    // after them.
    engine->onGroupRxSpeakersChanged("G1", nullptr, nullptr);
    engine->onGroupRxDtmf("G1", nullptr, "x");
    // The largest unsigned 64-bit value shows that the count is neither narrowed nor turned signed
    // on its way; a signed 64-bit step would print -1.
    engine->onGroupMembershipCountChanged("G1", 18446744073709551615ull, "m");
    engine->onGroupRxVolumeChanged("G1", -5, 9, "v");
    engine->onGroupRtpReceived("G1", R"({"pt":96})", reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(),
                               nullptr);
    // Overwrites the buffer before the drain, keeping its length. If the engine had kept only the
    // pointer, the subscriber could see eleven '#' characters instead of "rtp payload".
    buffer.assign(buffer.size(), '#');
    engine->onGroupRawReceived("G1", reinterpret_cast<const uint8_t*>("raw"), 3, "r");
    engine->onGroupTxFailed("G1", R"({"groupTxDetail":{"status":-2}})");
    drain();
    EXPECT_EQ((std::vector<std::string>{
                  "onGroupRxSpeakersChanged|G1||", "onGroupRxDtmf|G1||x",
                  "onGroupMembershipCountChanged|G1|18446744073709551615|m", "onGroupRxVolumeChanged|G1|-5,9|v",
                  R"(onGroupRtpReceived|G1|{"pt":96}|rtp payload|)", "onGroupRawReceived|G1|raw|r",
                  R"(onGroupTxFailed|G1|{"groupTxDetail":{"status":-2}})"}),
              subscriber.events());
    // The subscriber notes the name of the thread for its events; a callback delivered directly on
    // the test's thread would show up here.
    for (const std::string& thread : subscriber.threads())
        EXPECT_EQ(Engine::mainQueueName, thread);
}

// A received blob goes to the host unless it is addressed to another node; the target is compared
// as a UUID, so case and braces do not matter.
TEST_F(EngineRelayTest, ReceivedBlobTargetFilter)
{
    struct Row {
        const char* target;
        bool passed;
    };
    // Only a target that parses as a UUID and differs from the engine's own id stops a blob. Text
    // such as "xyz" names no other node and therefore passes.
    const std::vector<Row> rows = {
        {"", true},
        {"xyz", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"{00000000-0000-0000-0000-000000000000}", true},
        {ownNodeId, true},
        {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", true},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa}", false},
        {"11111111-2222-3333-4444-555555555555", false},
    };
    RefPtr<TestGroup> group = addGroup("G1");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        subscriber.clear();
        // The log is cleared for each row as well, so that the two checks at the end of the loop
        // speak for this row alone.
        log.logger.clear();
        // The same text serves as input and as part of the expected line, so the blob info must
        // reach the host unchanged and not rewritten with a normalized id.
        const std::string info = nlohmann::json{{"target", row.target}}.dump();
        engine->onGroupBlobReceived("G1", info.c_str(), reinterpret_cast<const uint8_t*>("blob"), 4, "");
        drain();
        const std::vector<std::string> expected =
            row.passed ? std::vector<std::string>{"onGroupBlobReceived|G1|" + info + "|blob|"}
                       : std::vector<std::string>{};
        EXPECT_EQ(expected, subscriber.events());
        // Refusing a blob meant for another node is ordinary traffic: it leaves neither a warning
        // nor an error, just like a blob that passes.
        EXPECT_TRUE(engineLines(kWarning).empty());
        EXPECT_TRUE(engineLines(kError).empty());
    }

    // Info that is not JSON at all differs from a target that is merely no UUID: the blob is
    // dropped, and a warning says why.
    subscriber.clear();
    engine->onGroupBlobReceived("G1", "not json", reinterpret_cast<const uint8_t*>("blob"), 4, "");
    drain();
    EXPECT_TRUE(subscriber.events().empty());
    EXPECT_EQ(std::vector<std::string>{"onGroupBlobReceived: G1 cannot deserialize blob info"}, engineLines(kWarning));
}

// Round-trip figures come from the link's detail; a detail without them gives zeros, and nothing a
// link passes may throw on its thread.
TEST_F(EngineRelayTest, RelayLinkEventsCarryHostAndCompactDetail)
{
    RefPtr<TestLink> link(new TestLink(engine.get(), "relay.example.net"));
    // The delivered line puts the round-trip time before the rating, the reverse of their order in
    // the detail: rtMs 12 and rating 90 become 12|90.
    engine->onLeafRoundtripReport(link.get(), nullptr,
                                  nlohmann::json::parse(R"({"quaystoneConnectionDetail":{"rating":90,"rtMs":12}})"));
    engine->onLeafRoundtripReport(link.get(), nullptr, nlohmann::json::parse(R"({"other":1})"));
    // A rating given as text and a time of 1e12, which does not fit a 32-bit integer, both come
    // out as 0, while the detail itself still carries them. The parser reads 1e12 as a
    // floating-point number, so it is printed as 1000000000000.0.
    engine->onLeafRoundtripReport(
        link.get(), nullptr, nlohmann::json::parse(R"({"quaystoneConnectionDetail":{"rating":"high","rtMs":1e12}})"));
    engine->onLeafRoundtripReport(link.get(), nullptr, nlohmann::json(nullptr));
    engine->onLeafConnected(link.get(), nullptr, nlohmann::json{{"state", "up"}});
    // The bytes ff and fe are not valid UTF-8, and the JSON library's default dump throws on them.
    // The expected line has the replacement character, EF BF BD, once for each bad byte, so the
    // text has to be written with replacement instead.
    engine->onLeafDisconnected(link.get(), nullptr, nlohmann::json{{"bad", std::string("\xff\xfe")}});
    drain();
    EXPECT_EQ(
        (std::vector<std::string>{
            R"(onQsLeafRoundtripReport|relay.example.net|12|90|{"quaystoneConnectionDetail":{"rating":90,"rtMs":12}})",
            R"(onQsLeafRoundtripReport|relay.example.net|0|0|{"other":1})",
            R"(onQsLeafRoundtripReport|relay.example.net|0|0|{"quaystoneConnectionDetail":{"rating":"high","rtMs":1000000000000.0}})",
            "onQsLeafRoundtripReport|relay.example.net|0|0|null",
            R"(onQsLeafConnected|relay.example.net|{"state":"up"})",
            "onQsLeafDisconnected|relay.example.net|{\"bad\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"}),
        subscriber.events());
}

// Engine events carry no group, so their lines hold just the name and the text. Neither
// "[devices]" nor "{ev}" is valid JSON, which shows that the text is passed on without being
// parsed; a null text arrives empty.
TEST_F(EngineRelayTest, EngineEventsReachTheEngineSubscriber)
{
    engine->onEngineAudioDevicesRefreshed("[devices]");
    engine->onEngineGroupByGroupPcmPowerLevels(nullptr);
    engine->onEngineAudioDeviceEvent("{ev}");
    engine->onEngineStarted("ignored"); // the interface layer reports these two itself
    engine->onEngineStopped("ignored");
    drain();
    EXPECT_EQ((std::vector<std::string>{"onEngineAudioDevicesRefreshed|[devices]",
                                        "onEngineGroupByGroupPcmPowerLevels|", "onEngineAudioDeviceEvent|{ev}"}),
              subscriber.events());
}

// A presence group coming up refreshes the presence item of every group, its own included.
TEST_F(EngineRelayTest, ConnectedPresenceGroupRefreshesEveryGroupsPresence)
{
    RefPtr<TestGroup> presence = addGroup("P1", Group::typePresence);
    RefPtr<TestGroup> first = addGroup("A1");
    RefPtr<TestGroup> second = addGroup("A2");
    // An ordinary group that connects must leave the presence items alone; the check after the
    // drain would otherwise find entries that the later step is meant to produce.
    engine->onGroupConnected("A1", "audio up");
    drain();
    EXPECT_TRUE(presence->presenceItems.empty());

    engine->onGroupConnected("P1", "presence up");
    drain();
    EXPECT_EQ((std::vector<std::string>{"onGroupConnected|A1|audio up", "onGroupConnected|P1|presence up"}),
              subscriber.events());
    // Sorted on a copy, because the test does not fix the order in which the groups are refreshed,
    // only that each has exactly one item. The middle part is empty for P1 itself.
    std::vector<std::string> items = presence->presenceItems;
    std::sort(items.begin(), items.end());
    EXPECT_EQ((std::vector<std::string>{"A1/alias-A1/0", "A2/alias-A2/0", "P1//0"}), items);
}

// Before the interface layer has set its subscriber, events are dropped, and pairing state is not
// touched by the dropped ones.
TEST_F(EngineRelayTest, EventsBeforeASubscriberIsSetAreDropped)
{
    // A second engine is built by hand because this test needs a stretch of time in which no
    // subscriber is set.
    Engine bare;
    ASSERT_TRUE(bare.performInitialization());
    RefPtr<TestGroup> group(new TestGroup(&bare, "G1"));
    // Registration runs as a task on the main queue and is waited for, so the group is known
    // before the first join is raised and the missing subscriber is the only reason left to drop
    // it.
    bare.getMainQueue()->submitAndWait("register", [&] { bare.registerGroup(group.get()); });
    bare.onGroupJoined("G1", "");
    // Timeline events get through without a registered group, but not without a subscriber.
    bare.onGroupTimelineEventEnded("G1", "{}", nullptr);
    // Must finish before the subscriber is set. Otherwise the two events above could still be
    // waiting in the queue and would then find a subscriber to go to.
    bare.getMainQueue()->submitAndWait("drain", [] {});
    bare.setGroupNotificationSubscriber(&subscriber);
    // The same join again, now delivered. Had the dropped one marked the group as joined, this one
    // would be swallowed as a repeat.
    bare.onGroupJoined("G1", "");
    // Deleting a joined group raises leave, disconnect and delete in that order. These have no
    // extra text, and the subscriber records them with <null> and not with an empty string.
    bare.deleteGroup("G1");
    bare.getMainQueue()->submitAndWait("drain", [] {});
    bare.stop();
    bare.performCleanup();
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined|G1|", "onGroupLeft|G1|<null>", "onGroupDisconnected|G1|<null>",
                                        "onGroupDeleted|G1|<null>"}),
              subscriber.events());
}

// Transmission and receive state events are handed to the logger's trace hook with their group.
class TracingLogger : public CapturingLogger {
public:
    // Marks a call without an object with ":null". The expected traces have no such ending, so the
    // test also proves that each traced event passed an object along.
    void flush(const void* object, const char* tag, const char* operation) override
    {
        // Traces are added by whichever thread runs the event while the test may be reading them,
        // so both sides take the lock, and traced() hands out a copy.
        std::lock_guard<std::mutex> lock(traceMutex);
        traces.push_back(std::string(tag) + ":" + operation + (object != nullptr ? "" : ":null"));
    }
    std::vector<std::string> traced()
    {
        std::lock_guard<std::mutex> lock(traceMutex);
        return traces;
    }

private:
    std::mutex traceMutex;
    std::vector<std::string> traces;
};

TEST_F(EngineRelayTest, StateEventsAreTraced)
{
    TracingLogger tracing;
    setLogger(&tracing);
    RefPtr<TestGroup> group = addGroup("G1");
    engine->onGroupTxStarted("G1", "");
    engine->onGroupTxEnded("G1", "");
    engine->onGroupRxStarted("G1", "");
    engine->onGroupRxEnded("G1", "");
    engine->onGroupRxMuted("G1", "");
    engine->onGroupRxUnmuted("G1", "");
    engine->onGroupTxMuted("G1", "");
    engine->onGroupTxUnmuted("G1", "");
    // Joins are not state events for the hook: ten calls are made here, and only the eight for
    // transmission, reception and muting leave a trace.
    engine->onGroupJoined("G1", "");
    engine->onGroupTxUnmuted("G9", ""); // no group: dropped before the hook
    drain();
    // The fixture's logger goes back in after the drain and before the local one is destroyed, so
    // that no later log line reaches a dead object.
    setLogger(&log.logger);
    EXPECT_EQ((std::vector<std::string>{"Engine:onGroupTxStarted", "Engine:onGroupTxEnded", "Engine:onGroupRxStarted",
                                        "Engine:onGroupRxEnded", "Engine:onGroupRxMuted", "Engine:onGroupRxUnmuted",
                                        "Engine:onGroupTxMuted", "Engine:onGroupTxUnmuted"}),
              tracing.traced());
}

TEST_F(EngineRelayTest, DiscoveredGroupsAreOnlyLogged)
{
    addGroup("G1");
    // Discovery of a group stops at the debug log even though G1 is registered. The detail is
    // printed between brackets, and a null detail leaves them empty.
    engine->onGroupDiscovered("G1", "{\"a\":1}");
    engine->onGroupUndiscovered("G1", nullptr);
    drain();
    EXPECT_TRUE(subscriber.events().empty());
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "onGroupDiscovered G1 = [{\"a\":1}]"));
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "onGroupUndiscovered G1 = []"));
}

TEST_F(EngineRelayTest, NodeEventsNameTheNode)
{
    addGroup("G1");
    // The log line takes the node id from the descriptor's identity and ends in "(self)" when the
    // self flag is true; without the flag, as in the next call, it ends in "(remote)".
    engine->onGroupNodeDiscovered("G1", R"({"identity":{"nodeId":"n-1"},"self":true})", nullptr);
    engine->onGroupNodeUndiscovered("G1", R"({"identity":{"nodeId":"n-2"}})", nullptr);
    engine->onGroupNodeRediscovered("G1", "not json", nullptr);
    drain();
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "onGroupNodeDiscovered: G1 -> nid='n-1' (self)"));
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "onGroupNodeUndiscovered: G1 -> nid='n-2' (remote)"));
    EXPECT_EQ(3u, subscriber.events().size()); // an unreadable descriptor only loses its line
}

// Events raised on several threads reach the subscriber on "engineMainQ", each thread's in the
// order it raised them.
TEST_F(EngineRelayTest, EventsFromSeveralThreadsKeepEachThreadsOrder)
{
    RefPtr<TestGroup> group = addGroup("G1");
    constexpr int threads = 4;
    constexpr int perThread = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. It travels
        // as the first volume and the running number as the second, so every event tells who
        // raised it and when.
        producers.emplace_back([this, t] {
            for (int n = 0; n < perThread; ++n)
                engine->onGroupRxVolumeChanged("G1", t, n, "");
        });
    }
    // All producers must be done before the drain, or events raised after it would be missing from
    // the 4 * 300 = 1200 expected below.
    for (std::thread& producer : producers)
        producer.join();
    drain();
    const std::vector<std::string> events = subscriber.events();
    ASSERT_EQ(static_cast<size_t>(threads * perThread), events.size());
    // Holds for each thread the number its next event must carry. Threads may interleave freely:
    // 0,0 then 1,0 then 0,1 is fine, but 0,1 ahead of 0,0 is not.
    std::vector<int> next(threads, 0);
    for (const std::string& event : events) {
        int t = -1, n = -1;
        ASSERT_EQ(2, std::sscanf(event.c_str(), "onGroupRxVolumeChanged|G1|%d,%d|", &t, &n)) << event;
        // The thread number is used as an index just below, so the range checks have to end the
        // test and not merely record a failure.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(next[t], n);
        // Continues from the number actually seen, so one gap is reported once and not again for
        // each later event of that thread.
        next[t] = n + 1;
    }
    for (const std::string& thread : subscriber.threads())
        EXPECT_EQ(Engine::mainQueueName, thread);
}

TEST_F(EngineRelayTest, EventsAfterStopAreDroppedQuietly)
{
    RefPtr<TestGroup> group = addGroup("G1");
    engine->stop();
    // Clears away whatever the stop itself delivered or logged, so the checks below see only the
    // late events.
    subscriber.clear();
    log.logger.clear();
    engine->onGroupRxStarted("G1", "");
    // An unknown group would log an error for received bytes; here the group exists and the engine
    // has merely stopped, so the event goes without a warning.
    engine->onGroupRawReceived("G1", reinterpret_cast<const uint8_t*>("raw"), 3, "");
    engine->performCleanup();
    engine->onGroupRxEnded("G1", ""); // no queue any more
    EXPECT_TRUE(subscriber.events().empty());
    EXPECT_TRUE(engineLines(kWarning).empty());
}

// A timeline query's answer comes from the query's thread, perhaps after the stop closed the main
// queue: it still reaches the host, from that thread, or the host would wait for it for ever.
TEST_F(EngineRelayTest, TimelineReportAfterStopStillReachesTheHost)
{
    RefPtr<TestGroup> group = addGroup("G1");
    engine->stop();
    subscriber.clear();
    // There is no drain here. The report is delivered on the calling thread, so once that thread
    // has been joined the line must already be there.
    std::thread query([this] { engine->onGroupTimelineReport("G1", "{\"success\":false}", nullptr); });
    query.join();
    EXPECT_EQ((std::vector<std::string>{"onGroupTimelineReport|G1|{\"success\":false}|"}), subscriber.events());
    engine->performCleanup();
}

} // namespace

} // namespace EngineNotificationsTests
