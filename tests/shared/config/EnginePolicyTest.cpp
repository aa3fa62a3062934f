/*
 * Checks the engine policy as a whole: text is parsed into a policy, compared by field or as an
 * object, and written back through to_json or serialize. Table rows are often wrapped in a small
 * document, so a section is exercised through the complete policy. Reading keeps odd values as
 * they are; the tests near the end call section methods directly for the values the engine uses
 * instead, and then check copying and moving.
 */
#include "shared/config/EnginePolicy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace EnginePolicyTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

// Records a parse failure without stopping the test, so the caller goes on with whatever policy
// came out.
EnginePolicy readPolicy(const std::string& text)
{
    EnginePolicy policy;
    EXPECT_TRUE(policy.deserialize(text)) << text;
    return policy;
}

json writePolicy(const EnginePolicy& policy)
{
    json j;
    to_json(j, policy);
    return j;
}

TEST(EnginePolicy, EmptyObjectEqualsNewPolicy)
{
    EnginePolicy fresh;
    // Non-object JSON such as 5 or [] still counts as readable and yields the defaults, unlike
    // text that does not parse.
    for (const char* text : {"{}", "  {}\n", "5", "[]"}) {
        EXPECT_EQ(readPolicy(text), fresh) << text;
    }

    // Pins the actual numbers: the comparisons above could still hold if a default changed, since
    // both sides would change together.
    EXPECT_TRUE(fresh.dataDirectory.empty());
    EXPECT_EQ(fresh.logging.maxLevel, 4);
    EXPECT_FALSE(fresh.logging.enableSyslog);
    EXPECT_EQ(fresh.database.type, 0);
    EXPECT_TRUE(fresh.database.fixedFileName.empty());
    EXPECT_FALSE(fresh.database.forceMaintenance);
    EXPECT_FALSE(fresh.database.reclaimSpace);
    EXPECT_TRUE(fresh.timelines.enabled);
    EXPECT_EQ(fresh.timelines.maxStorageMb, 1024);
    EXPECT_EQ(fresh.timelines.maxMemMb, 1024);
    EXPECT_EQ(fresh.timelines.maxAudioEventMemMb, 1024);
    EXPECT_EQ(fresh.timelines.maxDiskMb, 1024);
    EXPECT_EQ(fresh.timelines.maxEventAgeSecs, 2592000);
    EXPECT_EQ(fresh.timelines.maxEvents, 1000);
    EXPECT_EQ(fresh.timelines.groomingIntervalSecs, 1800);
    EXPECT_EQ(fresh.timelines.autosaveIntervalSecs, 5);
    EXPECT_FALSE(fresh.timelines.disableSigningAndVerification);
    EXPECT_FALSE(fresh.timelines.ephemeral);
    EXPECT_FALSE(fresh.statusReport.enabled);
    EXPECT_EQ(fresh.statusReport.intervalSecs, 60);
    EXPECT_TRUE(fresh.statusReport.fileName.empty());
    EXPECT_TRUE(fresh.statusReport.runCmd.empty());
    EXPECT_TRUE(fresh.externalCodecs.empty());
    EXPECT_TRUE(fresh.rtpMap.empty());
    EXPECT_EQ(fresh.internals, EnginePolicyInternals());
    EXPECT_EQ(fresh.audio, EnginePolicyAudio());
    EXPECT_EQ(fresh.discovery, DiscoveryConfiguration());
}

TEST(EnginePolicy, BadTextFailsAndLeavesPolicyUntouched)
{
    EnginePolicy policy;
    policy.dataDirectory = "/var/lib/x";
    // Covers empty text, text after the object, an unclosed object, a comment and a cut-off
    // literal. The policy may not be cleared until parsing has succeeded.
    for (const char* text : {"", "{} x", "{\"a\":1", "// c\n{}", "nul"}) {
        EXPECT_FALSE(policy.deserialize(text)) << text;
        EXPECT_EQ(policy.dataDirectory, "/var/lib/x");
    }
    EXPECT_FALSE(policy.deserialize(static_cast<const char*>(nullptr)));
}

TEST(EnginePolicy, ReadStartsFromCleanPolicy)
{
    // Old values sit in a string, a list and nested sections, and the text names only logging, so
    // the final equality proves that reading replaces the policy and does not merge into it.
    EnginePolicy policy;
    policy.dataDirectory = "/old";
    policy.rtpMap.emplace_back();
    policy.audio.internalRate = 8000;
    policy.timelines.maxDiskMb = 5;
    ASSERT_TRUE(policy.deserialize(R"({"logging":{"maxLevel":2}})"));
    EnginePolicy expected;
    expected.logging.maxLevel = 2;
    EXPECT_EQ(policy, expected);
}

TEST(EnginePolicy, TimelineQuotasChainFromStorage)
{
    // maxMemMb and maxDiskMb fall back to maxStorageMb, and maxAudioEventMemMb falls back to
    // maxMemMb. With storage 200 and memory 50, audio events get 50 but disk gets 200. The string
    // "200" is not converted, so all four end at 1024.
    const struct {
        const char* timelines;
        int32_t storage, mem, audioEventMem, disk;
    } cases[] = {
        {R"({"maxStorageMb":200,"maxDiskMb":300})", 200, 200, 200, 300},
        {R"({"maxStorageMb":200})", 200, 200, 200, 200},
        {R"({"maxStorageMb":200,"maxMemMb":50})", 200, 50, 50, 200},
        {R"({"maxMemMb":50,"maxAudioEventMemMb":7})", 1024, 50, 7, 1024},
        {R"({"maxStorageMb":"200"})", 1024, 1024, 1024, 1024},
        {R"({})", 1024, 1024, 1024, 1024},
        {R"(null)", 1024, 1024, 1024, 1024},
    };
    for (const auto& c : cases) {
        EnginePolicy policy = readPolicy(std::string(R"({"timelines":)") + c.timelines + "}");
        EXPECT_EQ(policy.timelines.maxStorageMb, c.storage) << c.timelines;
        EXPECT_EQ(policy.timelines.maxMemMb, c.mem) << c.timelines;
        EXPECT_EQ(policy.timelines.maxAudioEventMemMb, c.audioEventMem) << c.timelines;
        EXPECT_EQ(policy.timelines.maxDiskMb, c.disk) << c.timelines;
    }
}

TEST(EnginePolicy, StorageQuotaIsNeverWritten)
{
    EnginePolicy policy = readPolicy(R"({"timelines":{"maxStorageMb":200,"maxDiskMb":300}})");
    const json written = writePolicy(policy);
    EXPECT_FALSE(written["timelines"].contains("maxStorageMb"));
    EXPECT_EQ(written["timelines"]["maxMemMb"], json(200));
    EXPECT_EQ(written["timelines"]["maxAudioEventMemMb"], json(200));
    EXPECT_EQ(written["timelines"]["maxDiskMb"], json(300));

    // The derived quotas were written as explicit values, so they survive the round trip although
    // maxStorageMb itself comes back as the default 1024.
    EnginePolicy back = readPolicy(policy.serialize());
    EXPECT_EQ(back.timelines.maxStorageMb, 1024);
    EXPECT_EQ(back.timelines.maxMemMb, 200);
    EXPECT_EQ(back.timelines.maxAudioEventMemMb, 200);
    EXPECT_EQ(back.timelines.maxDiskMb, 300);
    back.timelines.maxStorageMb = 200;
    // The written discovery sections are present on the way back, so their addresses take the
    // well-known defaults.
    back.discovery = policy.discovery;
    EXPECT_EQ(back, policy);
}

TEST(EnginePolicy, WritesEverySectionAndReadsBack)
{
    // ssdp is named even though it is empty: a present discovery section gets its address on the
    // first read, so nothing new appears on the second. maxStorageMb is left out because it is not
    // written and would come back as 1024.
    EnginePolicy policy = readPolicy(R"({
        "dataDirectory": "$OSTREL_DATA",
        "security": {"certificate": {"certificate": "@certstore://me", "key": "@certstore://me"}},
        "networking": {"defaultNic": "eth0"},
        "audio": {"internalRate": 8000, "registry": {"inputs": [{"name": "Mic"}]}},
        "discovery": {"sap": {"enabled": true}, "ssdp": {}},
        "logging": {"enableSyslog": true},
        "internals": {"maxTxSecs": 60, "tuning": {"maxActiveRtpProcessors": 8}},
        "timelines": {"storageRoot": "/rec", "ephemeral": true, "maxEventAgeSecs": 0},
        "database": {"type": 2, "fixedFileName": "e.sqlite", "forceMaintenance": true},
        "namedAudioDevices": {"outputs": [{"name": "Speaker", "isDefault": true}]},
        "externalCodecs": [{"name": "m", "file": "libm.so", "configuration": {"a": [1, 2]}}],
        "rtpMap": [{"name": "ctOpus8000", "ostrelType": 1, "rtpPayloadType": 96}],
        "statusReport": {"enabled": true, "fileName": "/tmp/s.json", "runCmd": "cat ${fn}"}
    })");
    EXPECT_EQ(policy.timelines.maxEventAgeSecs, 0); // kept as read; only the engine replaces it

    const json written = writePolicy(policy);
    // The input names all thirteen top-level keys. The counts catch a key gained or lost, which a
    // round trip alone could miss.
    EXPECT_EQ(written.size(), 13u);
    EXPECT_EQ(written["logging"].size(), 2u);
    EXPECT_EQ(written["database"].size(), 4u);
    EXPECT_EQ(written["timelines"].size(), 12u);
    EXPECT_EQ(written["statusReport"].size(), 6u);
    EXPECT_EQ(written["timelines"]["maxEventAgeSecs"], json(0));

    EnginePolicy back = readPolicy(policy.serialize(2));
    EXPECT_EQ(back, policy);
    EXPECT_EQ(back.serialize(), policy.serialize());
}

TEST(EnginePolicy, ExternalModuleConfigurationWrittenOnlyWhenNotEmpty)
{
    const struct {
        const char* element;
        bool written;
    } cases[] = {
        {R"({"name":"m"})", false},
        {R"({"configuration":null})", false},
        {R"({"configuration":{}})", false},
        {R"({"configuration":[]})", false},
        {R"({"configuration":5})", true},
        {R"({"configuration":"text"})", true},
        {R"({"configuration":{"k":1}})", true},
        {R"({"configuration":[0]})", true},
        {R"({"configuration":false})", true},
    };
    for (const auto& c : cases) {
        EnginePolicy policy = readPolicy(std::string(R"({"externalCodecs":[)") + c.element + "]}");
        ASSERT_EQ(policy.externalCodecs.size(), 1u) << c.element;
        const json written = writePolicy(policy)["externalCodecs"][0];
        EXPECT_EQ(written.contains("configuration"), c.written) << c.element;
        EXPECT_TRUE(written.contains("name"));
        EXPECT_TRUE(written.contains("file"));
        // The const operator[] of nlohmann::json needs an existing key, so the value is looked up
        // only in rows that expect it.
        if (c.written) {
            EXPECT_EQ(written["configuration"], json::parse(c.element)["configuration"]);
        }
    }
}

TEST(EnginePolicy, ListsFollowTheArrayRule)
{
    // An object in place of a list gives an empty list, not a list of one. An empty element inside
    // a real array still counts and takes its own defaults, with -1 for both type numbers.
    EnginePolicy policy = readPolicy(R"({"externalCodecs":{"name":"m"},"rtpMap":[{}]})");
    EXPECT_TRUE(policy.externalCodecs.empty());
    ASSERT_EQ(policy.rtpMap.size(), 1u);
    EXPECT_EQ(policy.rtpMap[0].name, "");
    EXPECT_EQ(policy.rtpMap[0].ostrelType, -1);
    EXPECT_EQ(policy.rtpMap[0].rtpPayloadType, -1);
    EXPECT_EQ(writePolicy(policy)["rtpMap"][0], json::parse(R"({"name":"","ostrelType":-1,"rtpPayloadType":-1})"));
    EXPECT_EQ(writePolicy(policy)["externalCodecs"], json::array());

    policy = readPolicy(R"({"externalCodecs":[5]})");
    ASSERT_EQ(policy.externalCodecs.size(), 1u);
    EXPECT_EQ(policy.externalCodecs[0], ExternalModule());
    EXPECT_TRUE(policy.externalCodecs[0].configuration.is_null());
}

TEST(EnginePolicy, ConversionRulesInSections)
{
    // Booleans and numbers do not stand in for each other: 1 leaves enableSyslog false, and true
    // leaves type 0. A type of 7 is kept as read, and 2.9 is cut to 2.
    EXPECT_FALSE(readPolicy(R"({"logging":{"enableSyslog":1}})").logging.enableSyslog);
    EXPECT_EQ(readPolicy(R"({"database":{"type":true}})").database.type, 0);
    EXPECT_EQ(readPolicy(R"({"database":{"type":7}})").database.type, 7);
    EXPECT_EQ(readPolicy(R"({"dataDirectory":5})").dataDirectory, "");
    EXPECT_EQ(readPolicy(R"({"statusReport":{"intervalSecs":2.9}})").statusReport.intervalSecs, 2);
}

TEST(EnginePolicy, AudioAndDiscoveryDefaultsThroughThePolicy)
{
    // A section that is present gets its well-known address even while disabled, as ssdp shows
    // with port 1900. cistech is absent, so its address stays empty.
    EnginePolicy policy = readPolicy(R"({"audio":{},"discovery":{"ssdp":{},"sap":{"enabled":true}}})");
    EXPECT_EQ(policy.audio, EnginePolicyAudio());
    EXPECT_EQ(policy.discovery.ssdp.address.address, "255.255.255.255");
    EXPECT_EQ(policy.discovery.ssdp.address.port, 1900);
    EXPECT_FALSE(policy.discovery.ssdp.enabled);
    EXPECT_TRUE(policy.discovery.sap.enabled);
    EXPECT_EQ(policy.discovery.sap.address.address, "224.2.127.254");
    EXPECT_EQ(policy.discovery.sap.address.port, 9875);
    EXPECT_FALSE(policy.discovery.mirolan.enabled);
    EXPECT_TRUE(policy.discovery.cistech.address.address.empty());
}

TEST(EnginePolicyDatabase, NameOfTheDatabaseTheEngineOpens)
{
    const struct {
        int32_t type;
        const char* fixedFileName;
        const char* name;
    } cases[] = {
        {0, "", ":memory:"},
        {0, "x.sqlite", ":memory:"},
        {1, "", ":pagedmemory:"},
        {2, "", "/data/ostrel-engine.sqlite"},
        {2, "e.sqlite", "/data/e.sqlite"},
        {2, "/srv/e.sqlite", "/srv/e.sqlite"},
        {2, "sub\\e.sqlite", "sub\\e.sqlite"},
        {7, "", ":memory:"},
        {-1, "", ":memory:"},
    };
    for (const auto& c : cases) {
        EnginePolicyDatabase database;
        database.type = c.type;
        database.fixedFileName = c.fixedFileName;
        EXPECT_EQ(database.databaseName("/data"), c.name) << c.type << " " << c.fixedFileName;
    }
}

TEST(EnginePolicyTimelines, EngineCorrections)
{
    SecurityCertificate identity;
    identity.certificate = "ID-CERT";
    identity.key = "ID-KEY";

    EnginePolicyTimelines timelines;
    bool replaced = false;
    // A new section has no certificate pair, so it takes the engine's identity. Its numbers are
    // already acceptable, so the list of corrections is empty.
    EXPECT_TRUE(timelines.applyEngineCorrections(identity, &replaced).empty());
    EXPECT_TRUE(replaced);
    EXPECT_EQ(timelines.security, identity);

    // Zero and negative limits are reported with their defaults, while a grooming interval of 1 is
    // left alone. The certificate pair is now complete and stays, so the flag has to go from true
    // back to false.
    timelines.maxEventAgeSecs = 0;
    timelines.maxEvents = -4;
    timelines.groomingIntervalSecs = 1;
    timelines.security.certificate = "OWN";
    timelines.security.key = "OWN-KEY";
    std::vector<PolicyCorrection> corrections = timelines.applyEngineCorrections(identity, &replaced);
    ASSERT_EQ(corrections.size(), 2u);
    EXPECT_STREQ(corrections[0].key, "maxEventAgeSecs");
    EXPECT_EQ(corrections[0].value, 2592000u);
    EXPECT_STREQ(corrections[1].key, "maxEvents");
    EXPECT_EQ(corrections[1].value, 1000u);
    EXPECT_EQ(timelines.groomingIntervalSecs, 1);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(timelines.security.certificate, "OWN");

    // Half a pair cannot sign: both texts are replaced.
    timelines.security.key.clear();
    timelines.applyEngineCorrections(identity, &replaced);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(timelines.security, identity);

    // A megabyte is 1,000,000 bytes here. 3000 of them exceed the 32-bit signed maximum of
    // 2,147,483,647, so the product has to be computed in 64 bits.
    EXPECT_EQ(EnginePolicyTimelines::megabytesToBytes(3000), 3000000000ll);
}

TEST(EnginePolicy, CopiesAreIndependentAndMovesEmptyTheSource)
{
    EnginePolicy source =
        readPolicy(R"({"externalCodecs":[{"name":"m","configuration":{"k":1}}],"rtpMap":[{"name":"a"}],)"
                   R"("discovery":{"ssdp":{"searchTerms":["t"]}}})");
    EnginePolicy copy = source;
    // Changes the source inside a nested JSON value, in a list and deep in discovery, so storage
    // shared with the copy would show up.
    source.externalCodecs[0].configuration["k"] = 2;
    source.rtpMap.clear();
    source.discovery.ssdp.searchTerms.push_back("u");
    EXPECT_EQ(copy.externalCodecs[0].configuration, json::parse(R"({"k":1})"));
    EXPECT_EQ(copy.rtpMap.size(), 1u);
    EXPECT_EQ(copy.discovery.ssdp.searchTerms.size(), 1u);

    ExternalModule module = copy.externalCodecs[0];
    module.attached = 3;
    // The move takes configuration and leaves null behind, as nlohmann::json does when moved from.
    // attached is different: both objects hold 3 afterwards, so the moved-from module is not
    // wholly empty.
    ExternalModule moved = std::move(module);
    EXPECT_EQ(moved.configuration, json::parse(R"({"k":1})"));
    EXPECT_TRUE(module.configuration.is_null()); // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(module.attached, json(3));
    EXPECT_EQ(moved.attached, json(3));
}

} // namespace

} // namespace EnginePolicyTests
