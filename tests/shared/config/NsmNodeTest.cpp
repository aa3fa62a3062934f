/*
 * Checks how JSON text becomes an NsmNode: which defaults apply, what happens to values of the
 * wrong type and which list entries survive. The tests go through readNode, which parses a literal
 * and hands the result to from_json, and then compare single fields or whole nodes. Whole-node
 * comparison rests on the node's own equality operator, so a field that operator skipped would go
 * unnoticed there. Each test builds its own nodes, so they can run in any order. The assertions at
 * the end work at compile time and keep the types that hold secrets without a JSON writer.
 */
#include "shared/config/NsmNode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace NsmNodeTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

// json::parse throws on malformed text, so a typo in a test's literal ends that test with an
// exception instead of passing as a node full of defaults. The node is new for each call, so
// nothing from an earlier read can show up in the result.
NsmNode readNode(const char* text)
{
    NsmNode node;
    from_json(json::parse(text), node);
    return node;
}

// With no keys to read, each value here is a default. The first comparison ties the reader's
// defaults to the constructor's, and the literals below pin the numbers themselves, so changing
// both places together still fails.
TEST(NsmNode, EmptyObjectEqualsConstructedNode)
{
    NsmNode node = readNode("{}");
    EXPECT_EQ(node, NsmNode());
    // The placeholder stays in the text as written: reading does not replace ${id} with the node's
    // id.
    EXPECT_EQ(node.configurationCheckSignalName, "vtq.7b392d1.${id}");
    EXPECT_EQ(node.ipFamily, 4);
    EXPECT_EQ(node.fixedToken, -1);
    EXPECT_EQ(node.defaultPriority, 0);
    EXPECT_EQ(node.logging.level, 3);
    EXPECT_EQ(node.watchdog, WatchdogSettings());
    EXPECT_EQ(node.stateMachine.tokenStart, 1000000);
    EXPECT_EQ(node.stateMachine.tokenEnd, 2000000);
    EXPECT_EQ(node.stateMachine.intervalSecs, 1);
    EXPECT_EQ(node.stateMachine.transitionSecsFactor, 3);
    EXPECT_EQ(node.stateMachine.goingActiveRandomDelayMs, 500);
    // Port 0 belongs to a node without a networking section. An empty section already gives
    // another port, which the next test covers.
    EXPECT_EQ(node.stateMachine.networking.port, 0);
    EXPECT_EQ(node.stateMachine.networking.ttl, 1);
    EXPECT_EQ(node.stateMachine.networking.priority, 3);
    EXPECT_EQ(node.stateMachine.networking.maxUdpPayloadBytes, 800);
    EXPECT_FALSE(node.rxCapture.enabled);
    EXPECT_EQ(node.rxCapture.maxMb, 10u);
    EXPECT_EQ(node.txCapture.maxMb, 10u);
    EXPECT_EQ(node.cot.idleIntervalSecs, 30);
    EXPECT_EQ(node.cot.locationPoll.intervalSecs, 10);
    EXPECT_TRUE(node.cot.locationPoll.failClosed);
    EXPECT_EQ(node.electionGate.intervalSecs, 2);
    EXPECT_TRUE(node.electionGate.failClosed);
    EXPECT_EQ(node.activeHealthCheck.intervalSecs, 5);
    EXPECT_EQ(node.activeHealthCheck.unhealthyGraceMs, 5000);
    EXPECT_EQ(node.activeHealthCheck.releaseCooldownSecs, 30);
    EXPECT_EQ(node.statusReport.intervalSecs, 60);
    EXPECT_EQ(node.statusReport.immediate.minIntervalSecs, 3);
    EXPECT_TRUE(node.statusReport.immediate.onStateChange);
    EXPECT_TRUE(node.statusReport.immediate.onOwnerChange);
    EXPECT_EQ(node.statusUpload.timeoutSecs, 3);
}

// The port has two defaults, chosen by whether the "networking" key exists: 0 without it, 8513
// with it when no port is given. A change that merged the two would alter nodes that never mention
// networking.
TEST(NsmNode, NetworkingPortDefaultsOnlyWhenSectionPresent)
{
    EXPECT_EQ(readNode(R"({"stateMachine":{"networking":{}}})").stateMachine.networking.port, 8513);
    // A number where an object belongs still counts as a present section, so the port becomes 8513
    // and not 0.
    EXPECT_EQ(readNode(R"({"stateMachine":{"networking":5}})").stateMachine.networking.port, 8513);
    EXPECT_EQ(readNode(R"({"stateMachine":{"networking":{"port":9000}}})").stateMachine.networking.port, 9000);
    EXPECT_EQ(readNode(R"({"stateMachine":{}})").stateMachine.networking.port, 0);
    // A boolean is not taken as the number 1: the priority keeps its default of 3.
    EXPECT_EQ(readNode(R"({"stateMachine":{"networking":{"priority":true}}})").stateMachine.networking.priority, 3);
}

// The name stands in whenever the id ends up empty: when it is absent, when it is "" and when it
// has the wrong type. The number 5 is not turned into the text "5", so that row gives "dn". An id
// with text in it wins over the name.
TEST(NsmNode, DomainNameFillsAnEmptyDomainId)
{
    const struct {
        const char* text;
        const char* domainId;
    } cases[] = {
        {R"({"domainName":"dn"})", "dn"},
        {R"({"domainId":"","domainName":"dn"})", "dn"},
        {R"({"domainId":"di","domainName":"dn"})", "di"},
        {R"({"domainId":5,"domainName":"dn"})", "dn"},
        {R"({"domainId":"di"})", "di"},
    };
    for (const auto& c : cases) {
        // The streamed text names the failing row, since all rows share this one check.
        EXPECT_EQ(readNode(c.text).domainId, c.domainId) << c.text;
    }
}

// Of the five entries two survive, in their original order: "a" and "b". The entry without an id,
// the number 5 and the entry with an empty id are dropped, and none of them stops the entries
// around it from being read.
TEST(NsmNode, ResourcesKeepOnlyObjectsWithAnId)
{
    NsmNode node =
        readNode(R"({"stateMachine":{"resources":[{"id":"a","priority":2},{"priority":9},{"id":"b"},5,{"id":""}]}})");
    // A fatal check, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(node.stateMachine.resources.size(), 2u);
    EXPECT_EQ(node.stateMachine.resources[0].id, "a");
    EXPECT_EQ(node.stateMachine.resources[0].priority, 2);
    EXPECT_EQ(node.stateMachine.resources[1].id, "b");
    // An entry without a priority gets -1, which keeps it apart from an explicit 0.
    EXPECT_EQ(node.stateMachine.resources[1].priority, -1);

    // A single object is not treated as a list of one, even though it has a valid id.
    EXPECT_TRUE(readNode(R"({"stateMachine":{"resources":{"id":"a"}}})").stateMachine.resources.empty());
}

// Unlike resources, this list drops nothing: the text "x" becomes a default entry, so the size is
// 2 and each entry keeps its position. Only a value that is not an array at all gives an empty
// list.
TEST(NsmNode, PeriodicsFollowTheArrayRule)
{
    NsmNode node = readNode(R"({"periodics":[{"id":"p","intervalSecs":9,"command":"run"},"x"]})");
    ASSERT_EQ(node.periodics.size(), 2u);
    EXPECT_EQ(node.periodics[0].command, "run");
    EXPECT_EQ(node.periodics[0].intervalSecs, 9);
    EXPECT_EQ(node.periodics[1], NsmNodePeriodic());
    EXPECT_TRUE(readNode(R"({"periodics":"x"})").periodics.empty());
}

// Each section is given only in part, so the keys it names must be taken while the rest fall back
// to defaults. Two values have the wrong type on purpose: the gate's interval is a boolean and the
// signal name is a number.
TEST(NsmNode, NestedSectionsResetToTheirOwnDefaults)
{
    // The adjacent literals are joined into one JSON text before it is parsed, so the commas at
    // their ends matter.
    NsmNode node = readNode(R"({"statusReport":{"immediate":{"enabled":true}},)"
                            R"("cot":{"useCot":true,"callsign":"R1","locationPoll":{"enabled":true}},)"
                            R"("activeHealthCheck":{"runCmd":"check"},"electionGate":{"intervalSecs":true},)"
                            R"("logging":{"dashboard":true},"configurationCheckSignalName":7,"ipFamily":6})");
    EXPECT_TRUE(node.statusReport.immediate.enabled);
    // Enabling immediate reports does not disturb their other settings: the interval stays 3 and
    // both triggers stay on.
    EXPECT_EQ(node.statusReport.immediate.minIntervalSecs, 3);
    EXPECT_TRUE(node.statusReport.immediate.onStateChange);
    EXPECT_TRUE(node.statusReport.immediate.onOwnerChange);
    EXPECT_TRUE(node.cot.useCot);
    EXPECT_EQ(node.cot.callsign, "R1");
    EXPECT_TRUE(node.cot.locationPoll.enabled);
    EXPECT_EQ(node.cot.locationPoll.intervalSecs, 10);
    EXPECT_EQ(node.activeHealthCheck.runCmd, "check");
    EXPECT_EQ(node.activeHealthCheck.unhealthyGraceMs, 5000);
    // With the section present and a boolean as its interval the result is 1, not the 2 of a node
    // that has no electionGate section.
    EXPECT_EQ(node.electionGate.intervalSecs, 1);
    EXPECT_EQ(node.logging.level, 3);
    EXPECT_TRUE(node.logging.dashboard);
    // The number 7 is not text, so the default name applies. The wrong type does not end the read
    // either: ipFamily below still takes its 6.
    EXPECT_EQ(node.configurationCheckSignalName, "vtq.7b392d1.${id}");
    EXPECT_EQ(node.ipFamily, 6);
}

// clear() is checked field by field because it does not undo everything a read has set: the
// restriction type outlives it.
TEST(NsmNode, ClearKeepsTheUploadRestrictionKinds)
{
    NsmNode node = readNode(R"({"id":"n","statusUpload":{"apiKey":"secret","timeoutSecs":9,)"
                            R"("tls":{"subjectRestrictions":{"type":2,"elements":["cn=a"]},"verifyPeers":false}}})");
    EXPECT_EQ(node.statusUpload.apiKey, "secret");
    EXPECT_EQ(node.statusUpload.timeoutSecs, 9);
    EXPECT_FALSE(node.statusUpload.tls.verifyPeers);
    // The type must be 2 before the clear, or finding 2 afterwards would not show that it was
    // kept.
    ASSERT_EQ(node.statusUpload.tls.subjectRestrictions.type, 2);

    node.clear();
    EXPECT_TRUE(node.id.empty());
    EXPECT_TRUE(node.statusUpload.apiKey.empty());
    EXPECT_EQ(node.statusUpload.timeoutSecs, 3);
    EXPECT_TRUE(node.statusUpload.tls.verifyPeers);
    // The elements go but the type stays, so code that reuses a cleared node must not expect the
    // type to be reset.
    EXPECT_TRUE(node.statusUpload.tls.subjectRestrictions.elements.empty());
    EXPECT_EQ(node.statusUpload.tls.subjectRestrictions.type, 2);
}

// Without a writer, a misspelt key would only show as a setting silently left at its default: each
// text gives one key a value other than its default, so the node read from it must differ.
TEST(NsmNode, EveryKeyIsRead)
{
    // Most networking rows spell out "port":0 because the section alone moves the port from 0 to
    // 8513. Without it the node would differ from the defaults even if the key under test were
    // never read. A new key needs a row with a value unlike its default, such as level 1 against
    // 3, or false for a flag that starts true.
    const char* const texts[] = {
        R"({"fipsCrypto":{"enabled":true}})",
        R"({"fipsCrypto":{"path":"p"}})",
        R"({"fipsCrypto":{"debug":true}})",
        R"({"fipsCrypto":{"curves":"c"}})",
        R"({"fipsCrypto":{"ciphers":"c"}})",
        R"({"watchdog":{"enabled":false}})",
        R"({"watchdog":{"intervalMs":1}})",
        R"({"watchdog":{"hangDetectionMs":1}})",
        R"({"watchdog":{"abortOnHang":false}})",
        R"({"watchdog":{"slowExecutionThresholdMs":1}})",
        R"({"id":"x"})",
        R"({"name":"x"})",
        R"({"domainId":"x"})",
        R"({"domainName":"x"})",
        R"({"multicastInterfaceName":"x"})",
        R"({"defaultPriority":1})",
        R"({"fixedToken":1})",
        R"({"dashboardToken":true})",
        R"({"configurationCheckSignalName":"x"})",
        R"({"ipFamily":6})",
        R"({"stateMachine":{"id":"x"}})",
        R"({"stateMachine":{"favorUptime":true}})",
        R"({"stateMachine":{"resources":[{"id":"r"}]}})",
        R"({"stateMachine":{"tokenStart":1}})",
        R"({"stateMachine":{"tokenEnd":1}})",
        R"({"stateMachine":{"intervalSecs":2}})",
        R"({"stateMachine":{"transitionSecsFactor":1}})",
        R"({"stateMachine":{"internalMultiplier":2}})",
        R"({"stateMachine":{"goingActiveRandomDelayMs":1}})",
        R"({"stateMachine":{"logCommandOutput":true}})",
        R"({"stateMachine":{"networking":{"address":"a","port":0}}})",
        R"({"stateMachine":{"networking":{"port":1}}})",
        R"({"stateMachine":{"networking":{"ttl":2,"port":0}}})",
        R"({"stateMachine":{"networking":{"priority":1,"port":0}}})",
        R"({"stateMachine":{"networking":{"txOversend":1,"port":0}}})",
        R"({"stateMachine":{"networking":{"rxImpairment":{"jitterMs":1},"port":0}}})",
        R"({"stateMachine":{"networking":{"txImpairment":{"jitterMs":1},"port":0}}})",
        R"({"stateMachine":{"networking":{"cryptoPassword":"p","port":0}}})",
        R"({"stateMachine":{"networking":{"maxUdpPayloadBytes":1,"port":0}}})",
        R"({"stateMachine":{"resources":[{"id":"r","priority":1}]}})",
        R"({"scripts":{"onIdle":"x"}})",
        R"({"scripts":{"beforeGoingActive":"x"}})",
        R"({"scripts":{"onGoingActive":"x"}})",
        R"({"scripts":{"beforeActive":"x"}})",
        R"({"scripts":{"onActive":"x"}})",
        R"({"scripts":{"inDashboard":"x"}})",
        R"({"scripts":{"onStatusReport":"x"}})",
        R"({"logging":{"level":1}})",
        R"({"logging":{"dashboard":true}})",
        R"({"logging":{"logCommandOutput":true}})",
        R"({"logging":{"logResourceStates":true}})",
        R"({"cot":{"useCot":true}})",
        R"({"cot":{"uid":"x"}})",
        R"({"cot":{"type":"x"}})",
        R"({"cot":{"how":"x"}})",
        R"({"cot":{"lat":"x"}})",
        R"({"cot":{"lon":"x"}})",
        R"({"cot":{"ce":"x"}})",
        R"({"cot":{"hae":"x"}})",
        R"({"cot":{"le":"x"}})",
        R"({"cot":{"callsign":"x"}})",
        R"({"cot":{"detailJson":"x"}})",
        R"({"cot":{"announceWhenIdle":true}})",
        R"({"cot":{"idleIntervalSecs":1}})",
        R"({"cot":{"locationPoll":{"enabled":true}}})",
        R"({"cot":{"locationPoll":{"runCmd":"x"}}})",
        R"({"cot":{"locationPoll":{"intervalSecs":1}}})",
        R"({"cot":{"locationPoll":{"failClosed":false}}})",
        R"({"periodics":[{"id":"p"}]})",
        R"({"periodics":[{"intervalSecs":2}]})",
        R"({"periodics":[{"command":"c"}]})",
        R"({"electionGate":{"enabled":true}})",
        R"({"electionGate":{"runCmd":"x"}})",
        R"({"electionGate":{"intervalSecs":1}})",
        R"({"electionGate":{"failClosed":false}})",
        R"({"activeHealthCheck":{"enabled":true}})",
        R"({"activeHealthCheck":{"runCmd":"x"}})",
        R"({"activeHealthCheck":{"intervalSecs":1}})",
        R"({"activeHealthCheck":{"unhealthyGraceMs":1}})",
        R"({"activeHealthCheck":{"releaseCooldownSecs":1}})",
        R"({"activeHealthCheck":{"failClosed":false}})",
        R"({"statusReport":{"fileName":"x"}})",
        R"({"statusReport":{"intervalSecs":1}})",
        R"({"statusReport":{"enabled":true}})",
        R"({"statusReport":{"runCmd":"x"}})",
        R"({"statusReport":{"includeResourceDetail":true}})",
        R"({"statusReport":{"immediate":{"enabled":true}}})",
        R"({"statusReport":{"immediate":{"minIntervalSecs":1}}})",
        R"({"statusReport":{"immediate":{"onStateChange":false}}})",
        R"({"statusReport":{"immediate":{"onOwnerChange":false}}})",
        R"({"statusUpload":{"baseUrl":"x"}})",
        R"({"statusUpload":{"timeoutSecs":1}})",
        R"({"statusUpload":{"apiKey":"x"}})",
        R"({"statusUpload":{"tls":{"verifyPeers":false}}})",
        R"({"rxCapture":{"enabled":true}})",
        R"({"txCapture":{"maxMb":1}})",
        R"({"tuning":{"maxPooledRtpMb":1}})",
    };
    const NsmNode defaults;
    for (const char* text : texts) {
        // A non-fatal check, so one run reports each key that was not read instead of stopping at
        // the first.
        EXPECT_NE(readNode(text), defaults) << text;
    }
}

TEST(NsmNode, CopiesAreIndependent)
{
    NsmNode source = readNode(R"({"periodics":[{"id":"p"}],"stateMachine":{"resources":[{"id":"r"}]}})");
    NsmNode copy;
    // Assigning to an existing node exercises copy assignment; initialising it in the declaration
    // would call the copy constructor instead.
    copy = source;
    // The changes reach different depths: a text inside a list element, a whole list and a text in
    // a nested section. Storage shared at one of these places would show up in the copy.
    source.periodics[0].id = "changed";
    source.stateMachine.resources.clear();
    source.stateMachine.networking.cryptoPassword = "pw";
    EXPECT_EQ(copy.periodics[0].id, "p");
    ASSERT_EQ(copy.stateMachine.resources.size(), 1u);
    EXPECT_TRUE(copy.stateMachine.networking.cryptoPassword.empty());
}

// The node carries secrets (crypto password, API key) and is never written back.
template <class T>
concept Writable = requires(const T& object, json& j)
{
    // Satisfied when this call compiles on a const object. Adding such a public method to a type
    // listed below, directly or through a base class, breaks the build.
    object.writeToJson(j);
};
// The parts are checked as well as the node, since a writer on one part alone would be enough to
// put its contents into JSON.
static_assert(!Writable<NsmNode>);
static_assert(!Writable<NsmConfiguration>);
static_assert(!Writable<NsmNetworking>);
static_assert(!Writable<StatusUploadConfiguration>);

} // namespace

} // namespace NsmNodeTests
