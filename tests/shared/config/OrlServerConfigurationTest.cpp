/*
 * Checks how JSON text becomes an OrlServerConfiguration, where "enginePolicy" is the one key the
 * tests treat as required and other settings fall back to defaults. Most tests call deserialize,
 * which reports failure as false, while one calls from_json directly to see the exception behind
 * it. Several tests read into the same object again, which also shows that a new read starts from
 * cleared values. The assertions at the end decide at compile time which types may have a JSON
 * writer.
 */
#include "shared/config/OrlServerConfiguration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace OrlServerConfigurationTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

// This is the smallest text that can be read. Comparing with a constructed object ties the
// reader's defaults to the constructor's, and the literals then pin the values.
TEST(OrlServerConfiguration, EnginePolicyAloneGivesTheDefaults)
{
    OrlServerConfiguration configuration;
    ASSERT_TRUE(configuration.deserialize(R"({"enginePolicy":{}})"));
    EXPECT_EQ(configuration, OrlServerConfiguration());

    EXPECT_TRUE(configuration.id.empty());
    EXPECT_EQ(configuration.serviceConfigurationFileCheckSecs, 60);
    EXPECT_EQ(configuration.groupsConfigurationFileCheckSecs, 60);
    EXPECT_TRUE(configuration.groupsConfigurationFileName.empty());
    EXPECT_TRUE(configuration.groupsConfigurationFileCommand.empty());
    EXPECT_FALSE(configuration.statusReport.enabled);
    EXPECT_EQ(configuration.statusReport.intervalSecs, 60);
    EXPECT_EQ(configuration.externalHealthCheckResponder.listenPort, 0);
    EXPECT_TRUE(configuration.externalHealthCheckResponder.immediateClose);
    EXPECT_EQ(configuration.internals.watchdog, WatchdogSettings());
    EXPECT_EQ(configuration.internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(configuration.internals.tuning, TuningSettings());
    EXPECT_TRUE(configuration.certStoreFileName.empty());
    EXPECT_TRUE(configuration.certStorePasswordHex.empty());
    EXPECT_EQ(configuration.enginePolicy, EnginePolicy());
    EXPECT_EQ(configuration.configurationCheckSignalName, "vtq.9a164fa.${id}");
    EXPECT_FALSE(configuration.fipsCrypto.enabled);
    EXPECT_EQ(configuration.nsm, NsmNode());
}

TEST(OrlServerConfiguration, MissingEnginePolicyFailsTheRead)
{
    // The text holds usable values on both sides of the point where the reader asks for the
    // missing key. That point follows the reader's own order, not the order in the text: "id" is
    // taken, while the signal name and the later sections are not.
    const char* text = R"({"id":"rec1","groupsConfigurationFileName":"/etc/g.json",)"
                       R"("configurationCheckSignalName":"sig","fipsCrypto":{"enabled":true},)"
                       R"("nsm":{"tokenStart":5}})";
    OrlServerConfiguration configuration;
    // A failed read does not restore the object: the new id stays in it. A caller must not go on
    // using an object after false.
    EXPECT_FALSE(configuration.deserialize(text));
    // Read up to the missing key; everything after it keeps its cleared value.
    EXPECT_EQ(configuration.id, "rec1");
    EXPECT_EQ(configuration.configurationCheckSignalName, "vtq.9a164fa.${id}");
    EXPECT_FALSE(configuration.fipsCrypto.enabled);
    EXPECT_EQ(configuration.nsm, NsmNode());

    // The reader itself lets the error out as an exception the caller can report.
    OrlServerConfiguration direct;
    EXPECT_THROW(from_json(json::parse(text), direct), RequiredKeyError);
    // An array and a null value have no keys at all, and they give the same error as an object
    // that lacks the key, not a type error from the JSON library.
    EXPECT_THROW(from_json(json::parse("[]"), direct), RequiredKeyError);
    EXPECT_THROW(from_json(json(), direct), RequiredKeyError);

    // Three of these are not valid JSON. The text "5" parses but has no "enginePolicy", and it
    // must also come back as false, without an exception leaving deserialize.
    for (const char* bad : {"", "{", "5", "{\"enginePolicy\":{}} trailing"}) {
        EXPECT_FALSE(OrlServerConfiguration().deserialize(bad)) << bad;
    }
}

// Only the presence of the key is required. A number in its place counts as present and gives the
// default policy.
TEST(OrlServerConfiguration, EnginePolicyOfAnyTypeIsAccepted)
{
    OrlServerConfiguration configuration;
    EXPECT_TRUE(configuration.deserialize(R"({"enginePolicy":5})"));
    EXPECT_EQ(configuration.enginePolicy, EnginePolicy());
    EXPECT_TRUE(configuration.deserialize(R"({"enginePolicy":{"timelines":{"maxStorageMb":200}}})"));
    // The JSON key and the field have different names: "maxStorageMb" fills maxDiskMb.
    EXPECT_EQ(configuration.enginePolicy.timelines.maxDiskMb, 200);
}

// One text mixes partial sections, a section of the wrong type, a value of the wrong type and odd
// but well-typed values. Only wrong types and absent keys give defaults; an empty text and a
// negative number are kept as read.
TEST(OrlServerConfiguration, SectionsReadWithTheirOwnDefaults)
{
    OrlServerConfiguration configuration;
    ASSERT_TRUE(configuration.deserialize(R"({
        "enginePolicy": {},
        "statusReport": {"enabled": true},
        "externalHealthCheckResponder": 5,
        "internals": {"watchdog": {"abortOnHang": false}, "housekeeperIntervalMs": "x"},
        "configurationCheckSignalName": "",
        "certStorePasswordHex": "00ff",
        "groupsConfigurationFileCheckSecs": -4
    })"));
    EXPECT_TRUE(configuration.statusReport.enabled);
    EXPECT_TRUE(configuration.statusReport.fileName.empty());
    EXPECT_EQ(configuration.statusReport.intervalSecs, 60);
    EXPECT_TRUE(configuration.statusReport.runCmd.empty());
    EXPECT_FALSE(configuration.statusReport.includeGroupDetail);
    EXPECT_EQ(configuration.externalHealthCheckResponder, ExternalHealthCheckResponder());
    // Turning off one watchdog flag leaves the others alone, so enabled is still true.
    EXPECT_FALSE(configuration.internals.watchdog.abortOnHang);
    EXPECT_TRUE(configuration.internals.watchdog.enabled);
    EXPECT_EQ(configuration.internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(configuration.configurationCheckSignalName, ""); // only an absent or non-text name defaults
    EXPECT_EQ(configuration.certStorePasswordHex, "00ff");
    EXPECT_EQ(configuration.groupsConfigurationFileCheckSecs, -4); // the recorder corrects it at start

    // The object still holds the empty name from the read above, so finding the default here shows
    // that the new read put it back. A null counts as non-text.
    ASSERT_TRUE(configuration.deserialize(R"({"enginePolicy":{},"configurationCheckSignalName":null})"));
    EXPECT_EQ(configuration.configurationCheckSignalName, "vtq.9a164fa.${id}");
}

// The "nsm" object may hold the state machine's keys directly or describe a whole node. The first
// text has the short shape, so its tokenStart lands in nsm.stateMachine.
TEST(OrlServerConfiguration, NsmInEitherShape)
{
    OrlServerConfiguration configuration;
    ASSERT_TRUE(configuration.deserialize(R"({"enginePolicy":{},"nsm":{"tokenStart":7}})"));
    // Changing one field of a constructed node and comparing the whole shows that the short shape
    // sets nothing else.
    NsmNode expected;
    expected.stateMachine.tokenStart = 7;
    EXPECT_EQ(configuration.nsm, expected);

    // With one of the node's own section keys the object is a whole node, so a top-level
    // "tokenStart" means nothing.
    ASSERT_TRUE(configuration.deserialize(R"({"enginePolicy":{},"nsm":{"tokenStart":7,"cot":{},"id":"n"}})"));
    EXPECT_EQ(configuration.nsm.stateMachine.tokenStart, 1000000);
    EXPECT_EQ(configuration.nsm.id, "n");

    // In the whole-node shape the token range belongs inside "stateMachine", beside keys such as
    // the interface name.
    ASSERT_TRUE(configuration.deserialize(
        R"({"enginePolicy":{},"nsm":{"multicastInterfaceName":"eth1","stateMachine":{"tokenEnd":9}}})"));
    EXPECT_EQ(configuration.nsm.multicastInterfaceName, "eth1");
    EXPECT_EQ(configuration.nsm.stateMachine.tokenEnd, 9);

    // Not an object: the node stays cleared, also after an earlier read filled it.
    ASSERT_TRUE(configuration.deserialize(R"({"enginePolicy":{},"nsm":[1]})"));
    EXPECT_EQ(configuration.nsm, NsmNode());
}

// Without a writer, a misspelt key would only show as a setting silently left at its default: each
// text gives one key a value other than its default, so the configuration read must differ.
TEST(OrlServerConfiguration, EveryKeyIsRead)
{
    // These are fragments, not complete texts; the loop wraps each one. The last row repeats
    // "enginePolicy": the parser keeps the later of two equal keys, so its dataDirectory replaces
    // the empty policy put in front. The extra "x" is an unknown key and is ignored.
    const char* const keys[] = {
        R"("id":"x")",
        R"("serviceConfigurationFileCheckSecs":1)",
        R"("groupsConfigurationFileName":"x")",
        R"("groupsConfigurationFileCommand":"x")",
        R"("groupsConfigurationFileCheckSecs":1)",
        R"("statusReport":{"fileName":"x"})",
        R"("statusReport":{"intervalSecs":1})",
        R"("statusReport":{"enabled":true})",
        R"("statusReport":{"runCmd":"x"})",
        R"("statusReport":{"includeGroupDetail":true})",
        R"("externalHealthCheckResponder":{"listenPort":1})",
        R"("externalHealthCheckResponder":{"immediateClose":false})",
        R"("internals":{"watchdog":{"enabled":false}})",
        R"("internals":{"housekeeperIntervalMs":1})",
        R"("internals":{"tuning":{"maxActiveRtpProcessors":1}})",
        R"("certStoreFileName":"x")",
        R"("certStorePasswordHex":"00")",
        R"("configurationCheckSignalName":"x")",
        R"("fipsCrypto":{"enabled":true})",
        R"("fipsCrypto":{"path":"x"})",
        R"("fipsCrypto":{"debug":true})",
        R"("fipsCrypto":{"curves":"x"})",
        R"("fipsCrypto":{"ciphers":"x"})",
        R"("nsm":{"tokenEnd":1})",
        R"("enginePolicy":{"dataDirectory":"x"},"x":0)",
    };
    const OrlServerConfiguration defaults;
    for (const char* key : keys) {
        // A new object for each row, so a difference can only come from that row's key.
        OrlServerConfiguration configuration;
        // The required key goes first so that the read can succeed: the first row becomes
        // {"enginePolicy":{},"id":"x"}.
        const std::string text = std::string(R"({"enginePolicy":{},)") + key + "}";
        // Fatal, because a read that stopped halfway could also differ from the defaults and would
        // then look like a key that was read.
        ASSERT_TRUE(configuration.deserialize(text)) << text;
        EXPECT_NE(configuration, defaults) << text;
    }
}

TEST(OrlServerConfiguration, ClearResetsTheNodeWithItsOwnClear)
{
    OrlServerConfiguration configuration;
    // The empty "cot" section makes "nsm" a whole node, so that its statusUpload section is read
    // as such.
    ASSERT_TRUE(configuration.deserialize(
        R"({"id":"a","enginePolicy":{"dataDirectory":"/d"},"configurationCheckSignalName":"s",)"
        R"("nsm":{"cot":{},"statusUpload":{"apiKey":"k","tls":{"subjectRestrictions":{"type":2,"elements":["x"]}}}}})"));
    ASSERT_EQ(configuration.nsm.statusUpload.tls.subjectRestrictions.type, 2);
    configuration.clear();

    // Comparing with a constructed object, adjusted in one field, shows that the id, the engine
    // policy, the signal name and the API key all went back to their defaults.
    OrlServerConfiguration expected;
    expected.nsm.statusUpload.tls.subjectRestrictions.type = 2; // Tls::clear keeps the list kinds
    EXPECT_EQ(configuration, expected);
    EXPECT_EQ(configuration.configurationCheckSignalName, "vtq.9a164fa.${id}");
    EXPECT_TRUE(configuration.nsm.statusUpload.tls.subjectRestrictions.elements.empty());
}

TEST(OrlServerConfiguration, CopyIsIndependent)
{
    OrlServerConfiguration source;
    ASSERT_TRUE(source.deserialize(R"({"id":"a","enginePolicy":{"rtpMap":[{"name":"x"}]},"nsm":{"periodics":[{}]}})"));
    OrlServerConfiguration copy;
    // Assignment to an existing object is what is tested here. The equality check comes before the
    // edits, so that the later checks start from a complete copy.
    copy = source;
    EXPECT_EQ(copy, source);
    source.id = "b";
    source.enginePolicy.rtpMap[0].name = "y";
    source.nsm.periodics.clear();
    source.enginePolicy.timelines.enabled = false;
    EXPECT_EQ(copy.id, "a");
    EXPECT_EQ(copy.enginePolicy.rtpMap[0].name, "x");
    EXPECT_EQ(copy.nsm.periodics.size(), 1u);
    EXPECT_TRUE(copy.enginePolicy.timelines.enabled);
}

// Holds the certificate store password and the engine's keys: no writer, so no way to dump it.
template <class T>
concept Writable = requires(const T& object, json& j)
{
    // The expression only has to compile; it is never run.
    object.writeToJson(j);
};
static_assert(!Writable<OrlServerConfiguration>);
static_assert(!Writable<OrlServerInternals>);
static_assert(!Writable<OrlServerStatusReportConfiguration>);
static_assert(!Writable<ExternalHealthCheckResponder>);
// EnginePolicy does have a writer, which proves that the concept can hold. If its method name or
// signature stopped matching, the negated assertions above would pass for any type, and this one
// would fail.
static_assert(Writable<EnginePolicy>);

} // namespace

} // namespace OrlServerConfigurationTests
