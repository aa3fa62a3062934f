/*
 * Checks how a Group and a list of groups are read from JSON text and written back. Most tests
 * feed short texts through a helper that expects the read to succeed, compare members, then
 * inspect the written JSON. A member's value can come from three places: the text, the default its
 * section's reader uses when the section is present, or the clear value when the section is
 * absent. The tests also pin which keys are written under a condition, what survives clearing,
 * copying and moving, and what a failed read leaves behind. They share only constant text and
 * helpers, so their order does not matter.
 */
#include "shared/config/Group.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace GroupTests {

using ConfigurationObjects::Group;
using ConfigurationObjects::OrlGroupsConfiguration;
using ConfigurationObjects::Quaystone;
using nlohmann::json;
using namespace JsonTestSupport;

namespace {

// A multicast audio group as a host or the recorder's groups file describes it: rx/tx addresses,
// codec, timeline, presence, a relay cluster and the odd list of every kind.
const char* const kFullGroup = R"({
  "type": 1,
  "id": "{5c1b0e52-3d6a-4e55-8f1e-0e4f2c9a7b10}",
  "name": "Operations North",
  "spokenName": "operations north",
  "interfaceName": "eth0",
  "rx": {"address": "239.42.42.1", "port": 42000},
  "tx": {"address": "239.42.42.1", "port": 42000},
  "txOptions": {"priority": 1, "ttl": 16},
  "cryptoPassword": "00112233445566778899aabbccddeeff",
  "lbCrypto": true,
  "alias": "NORTH-DISPATCH",
  "txAudio": {"encoder": 25, "framingMs": 40, "fdx": false, "maxTxSecs": 120,
              "customRtpPayloadType": 96, "resetRtpOnTx": false, "dtx": true},
  "presence": {"format": 1, "intervalSecs": 20, "minIntervalSecs": 3, "listenOnly": false},
  "quaystoneCluster": {
    "connectionStrategy": 1, "rolloverSecs": 30, "connectionTimeoutSecs": 7,
    "transactionTimeoutMs": 8000,
    "quaystones": [
      {"host": {"address": "wss://relay-a.example.net/vtq", "port": 8443}, "protocol": 1,
       "verifyPeer": true, "caCertificates": ["@certstore://relay-ca"], "sni": "relay-a.example.net",
       "tcpTxOptions": {"priority": 1, "ttl": 32}},
      {"host": {"address": "relay-b.example.net", "port": 7443}, "certificate": "@file:///etc/ostrel/c.pem",
       "certificateKey": "@file:///etc/ostrel/k.pem", "transactionTimeoutMs": 5000}
    ]
  },
  "audio": {"enabled": true, "inputId": 2, "outputId": 3, "outputLevelLeft": 80, "outputMuted": true},
  "timeline": {"enabled": true, "maxAudioTimeMs": 60000, "recordAudio": true},
  "blockAdvertising": true,
  "enableMulticastFailover": true,
  "multicastFailoverSecs": 15,
  "rtcpPresenceRx": {"address": "239.42.42.1", "port": 42001},
  "presenceGroupAffinities": ["Alpha", "bravo"],
  "rfc4733RtpPayloadId": 101,
  "inboundRtpPayloadTypeTranslations": [{"external": 98, "ostrel": 118}, {"external": 0, "ostrel": 0}],
  "priorityTranslation": {"rx": {"address": "239.42.42.2", "port": 42002},
                          "tx": {"address": "239.42.42.2", "port": 42002}, "priority": 200},
  "defaultAudioPriority": {"tx": 100, "rx": 50},
  "bridgeTargetOutputDetail": {"mode": 2, "mixedStreamTxParams": {"priority": 7, "alias": "BRIDGE",
                                "audioUri": {"uri": "file:///tmp/x.wav", "repeatCount": 2}}},
  "anonymousAlias": "UNKNOWN",
  "appTransport": {"enabled": false, "id": ""},
  "allowLoopback": false,
  "rtpProfile": {"jitterMinMs": 60, "inboundProcessorInactivityMs": 750},
  "rangerPackets": {"hangTimerSecs": 20, "count": 3},
  "txImpairment": {"jitterMs": 5, "lossPercentage": 1, "errorPercentage": 0},
  "rxImpairment": {},
  "specializerAffinities": [1, 2, 65535],
  "securityLevel": 4,
  "ignoreSources": [{"nodeId": "{0b3c8f1e-7d2a-4c55-9e1f-aa4f2c9a7b11}", "alias": ""}, {"alias": "NOISY"}],
  "languageCode": "en-GB",
  "synVoice": "",
  "rxCapture": {"enabled": true, "maxMb": 25, "filePrefix": "north-"},
  "txCapture": {},
  "blobRtpPayloadType": 67,
  "inboundAliasGenerationPolicy": 1,
  "gateIn": {"enabled": true, "coefficient": 2.5},
  "ignoreAudioTraffic": false,
  "_attached": {"site": "north", "tags": [1, 2, 3]}
})";

// A failed read is reported together with its text but does not end the test, because EXPECT_TRUE
// is not fatal; the caller goes on with whatever the group then holds. Texts that are meant to
// fail therefore call deserialize directly.
Group read(const std::string& text)
{
    Group g;
    EXPECT_TRUE(g.deserialize(text.c_str())) << text;
    return g;
}

} // namespace

TEST(Group, RequiredKeysAndTheirTypes)
{
    struct Case {
        const char* text;
        bool ok;
    };
    // Both keys must be present with a usable type, and nothing may follow the object. Trailing
    // text or a comment is refused even though the beginning would pass, and so is well-formed
    // JSON whose top level is not an object.
    const std::vector<Case> cases = {
        {R"({"type":1,"id":"g1"})", true},
        {R"({"type":2.7,"id":"g1"})", true}, // enumerations take any number, truncated
        {R"({"type":99,"id":""})", true}, // any value is stored; the empty id is a text
        {R"({"id":"g1"})", false},
        {R"({"type":1})", false},
        {R"({"type":"1","id":"g1"})", false},
        {R"({"type":true,"id":"g1"})", false}, // enumerations refuse booleans
        {R"({"type":null,"id":"g1"})", false},
        {R"({"type":1,"id":5})", false},
        {R"({"type":1,"id":null})", false},
        {R"({"Type":1,"id":"g1"})", false}, // keys are case-sensitive
        {"{}", false},
        {"5", false},
        {"[]", false},
        {R"({"type":1,"id":"g1"} x)", false},
        {R"({"type":1,"id":"g1"} // c)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A new group for each text keeps members taken by one case from showing up in the next.
        Group g;
        EXPECT_EQ(g.deserialize(c.text), c.ok) << c.text;
    }
    Group g;
    EXPECT_FALSE(g.deserialize(nullptr));
    ASSERT_TRUE(g.deserialize(R"({"type":2.7,"id":"g1","inboundAliasGenerationPolicy":-3.9})"));
    // Truncation goes towards zero, not down: 2.7 gives 2 and -3.9 gives -3, where rounding down
    // would give -4.
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.inboundAliasGenerationPolicy, -3);
}

// Two kinds of failure leave different states. Text that does not parse is rejected before the
// group is changed, while a parsed object that lacks a required key is rejected midway, after the
// group was cleared and some members were taken. A caller that needs the old values after such a
// failure has to read into a separate group.
TEST(Group, BadTextLeavesGroupUntouchedAndReadStopsAtFailingKey)
{
    // The name is filled in so that the last checks can tell a cleared member from an untouched
    // one.
    Group g = read(R"({"type":1,"id":"keep","name":"n"})");
    EXPECT_FALSE(g.deserialize(""));
    EXPECT_FALSE(g.deserialize("{"));
    EXPECT_EQ(g.id, "keep");
    EXPECT_EQ(g.name, "n");

    // The reader stops at the failing required key: "type" and "bridgeTargetOutputDetail" come before
    // "id", "name" after it.
    EXPECT_FALSE(g.deserialize(R"({"type":3,"bridgeTargetOutputDetail":{"mode":2},"name":"x"})"));
    EXPECT_EQ(g.type, 3);
    EXPECT_EQ(g.bridgeTargetOutputDetail.mode, 2);
    // The text holds the name "x" and the group held "n" before. An empty name therefore shows
    // both that the old values were cleared and that reading never got as far as this key.
    EXPECT_EQ(g.name, "");
    EXPECT_EQ(g.id, "");
}

// These are the values for absent sections, and several differ from those for an empty section in
// the next test: encoder 0 against 21, presence format 0 against 1, hang timer -1 against 11,
// minimum jitter 100 against 20. The two sets are separate, so changing a default on one side
// leaves the other as it is.
TEST(Group, MinimalGroupHoldsTheClearValues)
{
    const Group g = read(R"({"type":1,"id":"g1"})");
    EXPECT_EQ(g.type, 1);
    EXPECT_EQ(g.id, "g1");
    // Sections whose key is absent keep the group's clear values, not their readers' defaults.
    EXPECT_EQ(g.txAudio.encoder, 0);
    EXPECT_EQ(g.txAudio.framingMs, 60);
    EXPECT_TRUE(g.txAudio.enabled);
    EXPECT_EQ(g.presence.format, 0);
    EXPECT_EQ(g.rangerPackets.hangTimerSecs, -1);
    EXPECT_EQ(g.rangerPackets.count, 5);
    EXPECT_EQ(g.rtpProfile.jitterMinMs, 100);
    // The signalled time is four times the inactivity given in a profile: 1000 gives 4000 and 750
    // gives 3000 in the tests below. Without a section it holds 2000.
    EXPECT_EQ(g.rtpProfile.signalledInboundProcessorInactivityMs, 2000);
    EXPECT_FALSE(g.rtpProfilePresent);
    EXPECT_EQ(g.multicastFailoverSecs, 10);
    EXPECT_EQ(g.stickyTidHangSecs, 10);
    EXPECT_EQ(g.blobRtpPayloadType, 66);
    EXPECT_EQ(g.txOptions.priority, 3);
    EXPECT_EQ(g.txOptions.ttl, 1);
    EXPECT_EQ(g.quaystoneCluster.rolloverSecs, 10);
    EXPECT_EQ(g.quaystoneCluster.connectionTimeoutSecs, 5);
    EXPECT_EQ(g.quaystoneCluster.transactionTimeoutMs, 10000);
    EXPECT_EQ(g.gateIn.hangMs, 1500u);
    EXPECT_DOUBLE_EQ(g.gateIn.coefficient, 1.75);
    EXPECT_EQ(g.rxCapture.maxMb, 10u);
    EXPECT_TRUE(g.attached.is_null());

    // A read without any optional key gives exactly what a new group writes.
    Group fresh;
    // Only the two required members are set by hand, so any difference in the written JSON would
    // come from the read itself.
    fresh.type = 1;
    fresh.id = "g1";
    EXPECT_EQ(writtenOf(g), writtenOf(fresh));
}

TEST(Group, PresentSectionsTakeTheirReadersDefaults)
{
    // The fragment is a bare key with its value, without braces or commas, because the loop puts
    // it in as the last member of an otherwise valid group.
    struct Case {
        const char* extra;
        std::function<void(const Group&)> check;
    };
    // Optional values of the wrong type do not fail the read. The text "12" leaves maxRxSecs at 0
    // and the number 1 does not count as true for allowLoopback, although true counts as 1 for a
    // plain number. Numbers out of range wrap to the width of the member: -1 becomes 65535 in 16
    // bits and 4294967295 in 32 bits.
    const std::vector<Case> cases = {
        {R"("txAudio":{})",
         [](const Group& g) {
             // The mere presence of the key moves the encoder from its clear value 0 to 21, while
             // the framing is 60 either way.
             EXPECT_EQ(g.txAudio.encoder, 21);
             EXPECT_EQ(g.txAudio.framingMs, 60);
         }},
        {R"("txAudio":7)",
         [](const Group& g) {
             // A section that is not an object is read like an empty one, so the number 7 gives
             // the same encoder as {}.
             EXPECT_EQ(g.txAudio.encoder, 21);
             EXPECT_EQ(g.txAudio.customRtpPayloadType, -1);
         }},
        {R"("txAudio":{"encoder":21,"framingMs":25})", [](const Group& g) { EXPECT_EQ(g.txAudio.framingMs, 25); }},
        {R"("presence":{})",
         [](const Group& g) {
             // The default applies only to a missing format. The next case gives 0 explicitly and
             // keeps it, so 0 is a real value here and not a sign of absence.
             EXPECT_EQ(g.presence.format, 1);
             EXPECT_EQ(g.presence.intervalSecs, 30);
         }},
        {R"("presence":{"format":0})", [](const Group& g) { EXPECT_EQ(g.presence.format, 0); }},
        {R"("rangerPackets":{})",
         [](const Group& g) {
             // The hang timer goes from -1 to 11 because the key is there. The null case after
             // this one gives 11 as well, so null counts as a present section.
             EXPECT_EQ(g.rangerPackets.hangTimerSecs, 11);
             EXPECT_EQ(g.rangerPackets.count, 5);
         }},
        {R"("rangerPackets":null)", [](const Group& g) { EXPECT_EQ(g.rangerPackets.hangTimerSecs, 11); }},
        {R"("rtpProfile":{})",
         [](const Group& g) {
             EXPECT_TRUE(g.rtpProfilePresent);
             EXPECT_EQ(g.rtpProfile.jitterMinMs, 20);
             EXPECT_EQ(g.rtpProfile.signalledInboundProcessorInactivityMs, 2000);
         }},
        {R"("rtpProfile":"x")",
         [](const Group& g) {
             // Even a mistyped section counts as read: the flag is set and the minimum jitter
             // becomes 20 instead of the clear value 100.
             EXPECT_TRUE(g.rtpProfilePresent);
             EXPECT_EQ(g.rtpProfile.jitterMinMs, 20);
         }},
        {R"("rtpProfile":{"inboundProcessorInactivityMs":1000})",
         [](const Group& g) { EXPECT_EQ(g.rtpProfile.signalledInboundProcessorInactivityMs, 4000); }},
        {R"("blobRtpPayloadType":65602)", [](const Group& g) { EXPECT_EQ(g.blobRtpPayloadType, 66); }},
        {R"("blobRtpPayloadType":-1)", [](const Group& g) { EXPECT_EQ(g.blobRtpPayloadType, 65535); }},
        {R"("securityLevel":-1)", [](const Group& g) { EXPECT_EQ(g.securityLevel, 4294967295u); }},
        {R"("maxRxSecs":"12")", [](const Group& g) { EXPECT_EQ(g.maxRxSecs, 0); }},
        {R"("maxRxSecs":true)", [](const Group& g) { EXPECT_EQ(g.maxRxSecs, 1); }},
        {R"("multicastFailoverSecs":null)", [](const Group& g) { EXPECT_EQ(g.multicastFailoverSecs, 10); }},
        {R"("allowLoopback":1)", [](const Group& g) { EXPECT_FALSE(g.allowLoopback); }},
        {R"("specializerAffinities":[1,"2"])", [](const Group& g) { EXPECT_TRUE(g.specializerAffinities.empty()); }},
        {R"("specializerAffinities":[1,65537])",
         [](const Group& g) {
             // Only the low 16 bits are kept, so 65537 - 65536 = 1 and the list ends up with a
             // duplicate, which stays. An element that is not a number is treated differently: in
             // the case above, one text empties the whole list.
             EXPECT_EQ(g.specializerAffinities, (std::vector<uint16_t>{1, 1}));
         }},
        {R"("priorityTranslation":{"tx":{"address":"a","port":1},"priority":9})",
         [](const Group& g) {
             // Without rx the section is given up before tx is looked at, so neither the address
             // "a" nor the priority 9 is taken.
             EXPECT_EQ(g.priorityTranslation.tx.address, "");
             EXPECT_EQ(g.priorityTranslation.priority, 0);
             EXPECT_EQ(g.name, "after"); // the group read goes on
         }},
        {R"("priorityTranslation":{"rx":{"port":5},"priority":9})",
         [](const Group& g) {
             // Here rx is read first and keeps its port 5, then the missing tx ends the section
             // before the priority. A section that fails this way can stay half filled.
             EXPECT_EQ(g.priorityTranslation.rx.port, 5);
             EXPECT_EQ(g.priorityTranslation.priority, 0);
         }},
        {R"("quaystones":[{"host":{"address":"a"}},{"certificate":"no host"}])",
         [](const Group& g) {
             // One relay without a host discards the whole list, including the good entry before
             // it, but not the rest of the group.
             EXPECT_TRUE(g.quaystones.empty());
             EXPECT_EQ(g.name, "after");
         }},
        {R"("ignoreSources":[3,{"alias":"A"}])",
         [](const Group& g) {
             // Unlike the relays, a bad entry here stays in the list as an empty one, so later
             // entries keep their positions. The size is asserted because the next lines index the
             // list; a failure leaves only this function, not the whole test.
             ASSERT_EQ(g.ignoreSources.size(), 2u);
             EXPECT_EQ(g.ignoreSources[0].alias, "");
             EXPECT_EQ(g.ignoreSources[1].alias, "A");
         }},
    };
    for (const auto& c : cases) {
        // All cases run through the same loop, so the trace is what tells which fragment a failed
        // check belongs to.
        SCOPED_TRACE(c.extra);
        const Group g = read(std::string(R"({"type":1,"id":"g1","name":"after",)") + c.extra + "}");
        c.check(g);
    }
}

// The flag rtpProfilePresent, not the profile's values, decides whether the section is written.
// This keeps "no profile" apart from "a profile full of defaults" across a round trip, which
// matters because the two read back with different jitter values.
TEST(Group, RtpProfileIsWrittenOnlyWhenItWasRead)
{
    const Group without = read(R"({"type":1,"id":"g1"})");
    EXPECT_FALSE(writtenOf(without).contains("rtpProfile"));
    // A second pass through text must not make the key appear, or an unset profile would turn into
    // a set one merely by being saved.
    EXPECT_FALSE(writtenOf(read(without.serialize(-1))).contains("rtpProfile"));

    const Group with = read(R"({"type":1,"id":"g1","rtpProfile":{}})");
    const json j = writtenOf(with);
    ASSERT_TRUE(j.contains("rtpProfile"));
    // The defaults taken by the reader are written out as numbers, so the next reader gets 20 from
    // the text and no longer relies on its own default.
    EXPECT_EQ(j["rtpProfile"]["jitterMinMs"], 20);
    const Group again = read(with.serialize(-1));
    EXPECT_TRUE(again.rtpProfilePresent);
    EXPECT_EQ(again.rtpProfile.jitterMinMs, 20);
    EXPECT_EQ(writtenOf(again), j);
}

TEST(Group, AttachedTravelsWithTheGroup)
{
    Group g = read(R"({"type":1,"id":"g1","_attached":{"x":1}})");
    EXPECT_EQ(writtenOf(g)["_attached"], json({{"x", 1}}));
    // The first check compares parsed values; this one looks at the raw text, where an indent of
    // -1 gives the compact form without spaces.
    EXPECT_NE(g.serialize(-1).find(R"("_attached":{"x":1})"), std::string::npos);

    // Neither clear nor a read without the key drops it; clear keeps example mode as well.
    g.fillWithExampleValues();
    g.clear();
    EXPECT_EQ(g.attached, json({{"x", 1}}));
    EXPECT_TRUE(g.isExampleFilled());
    // The empty id proves that clear really ran, so the attachment and the flag above were kept by
    // it and not merely never reached.
    EXPECT_EQ(g.id, "");
    // Since clear does not reset example mode, the flag has to be put back by hand before the
    // checks on ordinary reading and writing.
    g.exampleFilled = false;
    ASSERT_TRUE(g.deserialize(R"({"type":1,"id":"g2"})"));
    EXPECT_EQ(g.attached, json({{"x", 1}}));

    // A present key replaces it, whatever it holds; null is not written.
    ASSERT_TRUE(g.deserialize(R"({"type":1,"id":"g3","_attached":[1,"a"]})"));
    EXPECT_EQ(g.attached, json::parse(R"([1,"a"])"));
    ASSERT_TRUE(g.deserialize(R"({"type":1,"id":"g3","_attached":null})"));
    EXPECT_TRUE(g.attached.is_null());
    EXPECT_FALSE(writtenOf(g).contains("_attached"));
}

TEST(Group, DeeplyNestedAttachmentIsRefusedInsteadOfOverflowingTheStack)
{
    // "_attached" is copied and written with the group, both of which recurse once per level.
    auto withAttached = [](size_t depth) {
        // The depth counts bracket pairs, so a depth of 2 gives the attachment [[]]. The text
        // stays well-formed at any depth, which means a refusal comes from the nesting and not
        // from a syntax error.
        return R"({"type":1,"id":"g1","_attached":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    Group g;
    // A hundred levels must still pass and go through writing and copying, so that the limit does
    // not hit attachments of moderate depth.
    ASSERT_TRUE(g.deserialize(withAttached(100)));
    EXPECT_NE(g.serialize(-1), "{}");
    EXPECT_EQ(Group(g).attached, g.attached);

    const std::string deep = withAttached(100000);
    EXPECT_FALSE(g.deserialize(deep));
    OrlGroupsConfiguration cfg;
    std::string error;
    // The list reader has to apply the limit as well, since it takes in the same group text one
    // object and one array further down, and it must also say why it refused.
    EXPECT_FALSE(cfg.deserialize(R"({"groups":[)" + deep + "]}", &error));
    EXPECT_FALSE(error.empty());
}

TEST(Group, RelayListsAreWrittenByTheirConditions)
{
    Quaystone a;
    a.host.address = "relay-a";
    Quaystone b;
    b.host.address = "relay-b";

    Group g = read(R"({"type":1,"id":"g1"})");
    json j = writtenOf(g);
    EXPECT_FALSE(j.contains("quaystones"));
    EXPECT_FALSE(j.contains("quaystoneCluster"));

    // With a list of its own and no cluster members, the group writes the list alone. An empty
    // cluster is left out instead of being written as an empty section.
    g.quaystones = {a};
    j = writtenOf(g);
    EXPECT_EQ(j["quaystones"].size(), 1u);
    EXPECT_FALSE(j.contains("quaystoneCluster"));

    // A cluster with members wins: the own list is not written and reads back empty.
    g.quaystoneCluster.quaystones = {a, b};
    j = writtenOf(g);
    // The own list is still in memory at this point, so a group holding both kinds of relay does
    // not come back equal after a round trip: only the two cluster members return.
    EXPECT_FALSE(j.contains("quaystones"));
    EXPECT_EQ(j["quaystoneCluster"]["quaystones"].size(), 2u);
    const Group back = read(g.serialize(-1));
    EXPECT_TRUE(back.quaystones.empty());
    ASSERT_EQ(back.quaystoneCluster.quaystones.size(), 2u);
    EXPECT_EQ(back.quaystoneCluster.quaystones[1].host.address, "relay-b");

    Group example = read(R"({"type":1,"id":"g1"})");
    // Example mode lifts all three conditions at once: the profile was never read and both relay
    // lists are empty, yet each key is written.
    example.fillWithExampleValues();
    EXPECT_TRUE(example.isExampleFilled());
    j = writtenOf(example);
    EXPECT_TRUE(j.contains("rtpProfile"));
    EXPECT_TRUE(j.contains("quaystoneCluster"));
    EXPECT_TRUE(j.contains("quaystones"));
    EXPECT_EQ(example.txAudio.encoder, 0); // example mode changes no value
}

TEST(Group, FullGroupRoundTripIsStable)
{
    const Group first = read(kFullGroup);
    const std::string once = first.serialize(2);
    // The input text cannot be compared with the output directly, because writing adds keys the
    // input left out. The first output is therefore read and written again, and from then on
    // nothing may change.
    const std::string twice = read(once).serialize(2);
    EXPECT_EQ(once, twice);
    EXPECT_EQ(read(once).serialize(-1), first.serialize(-1));

    // Spot checks that the text really was read, not defaulted.
    EXPECT_EQ(first.rx.address, "239.42.42.1");
    EXPECT_EQ(first.tx.port, 42000);
    EXPECT_EQ(first.txAudio.encoder, 25);
    EXPECT_EQ(first.txAudio.framingMs, 40);
    EXPECT_TRUE(first.txAudio.dtx);
    EXPECT_EQ(first.timeline.maxAudioTimeMs, 60000);
    EXPECT_EQ(first.presence.intervalSecs, 20);
    ASSERT_EQ(first.quaystoneCluster.quaystones.size(), 2u);
    EXPECT_EQ(first.quaystoneCluster.connectionStrategy, 1);
    EXPECT_EQ(first.quaystoneCluster.quaystones[0].protocol, 1);
    EXPECT_EQ(first.quaystoneCluster.quaystones[0].tcpTxOptions.ttl, 32);
    // The second relay gives neither verifyPeer nor tcpTxOptions, so true and -1 are the defaults
    // for a relay, next to the explicit ttl of 32 in the first one.
    EXPECT_TRUE(first.quaystoneCluster.quaystones[1].verifyPeer);
    EXPECT_EQ(first.quaystoneCluster.quaystones[1].tcpTxOptions.ttl, -1);
    EXPECT_EQ(first.rtpProfile.jitterMinMs, 60);
    EXPECT_EQ(first.rtpProfile.signalledInboundProcessorInactivityMs, 3000);
    EXPECT_EQ(first.defaultAudioPriority.tx, 100);
    EXPECT_EQ(first.bridgeTargetOutputDetail.mixedStreamTxParams.audioUri.repeatCount, 2);
    EXPECT_EQ(first.ignoreSources.size(), 2u);
    EXPECT_EQ(first.attached["site"], "north");

    // Every always-written key, the conditional ones this group qualifies for, nothing else; in
    // ascending byte order ("_attached" before the small letters).
    const std::vector<std::string> expectedKeys = {"_attached",
                                                   "alias",
                                                   "allowLoopback",
                                                   "anonymousAlias",
                                                   "appTransport",
                                                   "audio",
                                                   "blobRtpPayloadType",
                                                   "blockAdvertising",
                                                   "bridgeTargetOutputDetail",
                                                   "cryptoPassword",
                                                   "defaultAudioPriority",
                                                   "disablePacketEvents",
                                                   "enableMulticastFailover",
                                                   "gateIn",
                                                   "id",
                                                   "ignoreAudioTraffic",
                                                   "ignoreSources",
                                                   "inboundAliasGenerationPolicy",
                                                   "inboundRtpPayloadTypeTranslations",
                                                   "interfaceName",
                                                   "languageCode",
                                                   "lbCrypto",
                                                   "maxRxSecs",
                                                   "multicastFailoverSecs",
                                                   "name",
                                                   "presence",
                                                   "presenceGroupAffinities",
                                                   "priorityTranslation",
                                                   "quaystoneCluster",
                                                   "rangerPackets",
                                                   "rfc4733RtpPayloadId",
                                                   "rtcpPresenceRx",
                                                   "rtpProfile",
                                                   "rx",
                                                   "rxCapture",
                                                   "rxImpairment",
                                                   "securityLevel",
                                                   "source",
                                                   "specializerAffinities",
                                                   "spokenName",
                                                   "stickyTidHangSecs",
                                                   "synVoice",
                                                   "timeline",
                                                   "tx",
                                                   "txAudio",
                                                   "txCapture",
                                                   "txImpairment",
                                                   "txOptions",
                                                   "type"};
    // The parsed object keeps its keys sorted, so the comparison does not depend on the order of
    // writing. Keys such as maxRxSecs and source are expected although the sample lacks them,
    // while quaystones is missing because the cluster has members. A new written key must be added
    // to the list above.
    const json j = json::parse(once);
    std::vector<std::string> keys;
    for (const auto& item : j.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, expectedKeys);
}

TEST(Group, CopyAndMoveCarryMembersWithoutKeys)
{
    Group g = read(std::string(kFullGroup));
    // These members are set by hand to values the sample text does not supply, so a copy that went
    // through JSON or forgot a member would be noticed.
    g.txAudio.resolvedEncoder = 77;
    g.ignoreSources[1].aliasPadded[0] = 'N';
    g.ignoreSources[0].nodeIdUuid[15] = 0xab;
    g.fillWithExampleValues();

    const Group copy(g);
    EXPECT_EQ(copy.txAudio.resolvedEncoder, 77);
    EXPECT_EQ(copy.ignoreSources[1].aliasPadded[0], 'N');
    EXPECT_EQ(copy.ignoreSources[0].nodeIdUuid[15], 0xab);
    EXPECT_TRUE(copy.rtpProfilePresent);
    EXPECT_TRUE(copy.isExampleFilled());
    EXPECT_EQ(copy.attached, g.attached);

    // The attachment and the example flag must be found in both objects afterwards, so the move
    // has to copy these two and not take them from the source.
    Group moved(std::move(g));
    EXPECT_EQ(moved.txAudio.resolvedEncoder, 77);
    EXPECT_EQ(moved.attached["site"], "north");
    EXPECT_TRUE(moved.isExampleFilled());
    // The source keeps its base members.
    EXPECT_EQ(g.attached["site"], "north"); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(g.isExampleFilled());

    // resolvedEncoder is never written, so it reads back as 0.
    EXPECT_EQ(read(moved.serialize(-1)).txAudio.resolvedEncoder, 0);
}

TEST(Group, SerializeReplacesInvalidUtf8AndKeepsTheRest)
{
    Group g = read(R"({"type":1,"id":"g1"})");
    // The byte 0xff can never occur in UTF-8, and the JSON library throws on such text by default.
    // The writer has to replace it with U+FFFD, the bytes EF BF BD, so that one bad name does not
    // cost the whole group.
    g.name = std::string("bad\xff");
    json written = json::parse(g.serialize(-1));
    EXPECT_EQ(written["name"], "bad\xef\xbf\xbd");
    EXPECT_EQ(written["id"], "g1");
    g.name = "Zürich";
    EXPECT_NE(g.serialize(-1).find("Zürich"), std::string::npos);
}

TEST(OrlGroupsConfiguration, ReadsEveryGroupOrFailsNamingTheBadOne)
{
    struct Case {
        const char* text;
        bool ok;
        size_t count;
        const char* errorPart; // must appear in the error text on failure
    };
    // Two groups with the same id are accepted and both kept. A bad entry is named by its
    // zero-based index, as groups[1] for the second, or by its id when it has one.
    const std::vector<Case> cases = {
        {R"({"groups":[]})", true, 0, ""},
        {R"({"groups":[{"type":1,"id":"a"},{"type":1,"id":"a"}]})", true, 2, ""},
        {R"({"groups":[{"type":1,"id":"a"},{"type":1}]})", false, 0, "groups[1]"},
        {R"({"groups":[{"type":1,"id":"a"},{"type":"x","id":"b"}]})", false, 0, "'b'"},
        {R"({"groups":[3]})", false, 0, "groups[0]"},
        {R"({"groups":{}})", false, 0, "groups"},
        {R"({"groups":null})", false, 0, "groups"},
        {"{}", false, 0, "groups"},
        {"[]", false, 0, "groups"},
        {"{", false, 0, "JSON"},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OrlGroupsConfiguration cfg;
        std::string error;
        // The list starts empty for each text, so a count of 0 after a failure shows that good
        // groups ahead of the bad one were not added.
        EXPECT_EQ(cfg.deserialize(c.text, &error), c.ok);
        EXPECT_EQ(cfg.groups.size(), c.count);
        if (c.ok) {
            EXPECT_TRUE(error.empty()) << error;
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    OrlGroupsConfiguration cfg;
    // The error text is optional; this call passes no place for it and must still return false for
    // a null text.
    EXPECT_FALSE(cfg.deserialize(nullptr));
}

TEST(OrlGroupsConfiguration, FailedReadKeepsThePreviousGroups)
{
    // The recorder compares the list with its running groups: a typo must not look like "no groups".
    OrlGroupsConfiguration cfg;
    ASSERT_TRUE(cfg.deserialize(R"({"groups":[{"type":1,"id":"a"},{"type":1,"id":"b","name":"B"}]})"));
    ASSERT_EQ(cfg.groups.size(), 2u);
    EXPECT_EQ(cfg.groups[1].name, "B");

    // The first group in this text is fine and only the second lacks its type. The list must not
    // be replaced until every entry has been read.
    EXPECT_FALSE(cfg.deserialize(R"({"groups":[{"type":1,"id":"a"},{"id":"b"}]})"));
    ASSERT_EQ(cfg.groups.size(), 2u);
    EXPECT_EQ(cfg.groups[0].id, "a");

    // An explicit empty list is a successful read and does replace the old groups, which is what
    // sets "no groups" apart from a mistake in the text.
    ASSERT_TRUE(cfg.deserialize(R"({"groups":[]})"));
    EXPECT_TRUE(cfg.groups.empty());

    ASSERT_TRUE(cfg.deserialize(std::string(R"({"groups":[)") + kFullGroup + "]}"));
    ASSERT_EQ(cfg.groups.size(), 1u);
    EXPECT_EQ(cfg.groups[0].name, "Operations North");
}

} // namespace GroupTests
