/*
 * Checks reading and writing of a Quaystone and of the QuaystoneCluster that holds a list of them.
 * A single entry is read with deserialize, which needs an object with a "host" key, while a
 * cluster is read with from_json and has a default for each setting. Results are mostly compared
 * as JSON through writtenOf, so these tests cover the writer as well as the reader. The peer check
 * gets special care: it must be on unless the text turns it off with a real false.
 */
#include "shared/config/Quaystone.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace QuaystoneTests {

using ConfigurationObjects::Quaystone;
using ConfigurationObjects::QuaystoneCluster;
using nlohmann::json;
using namespace JsonTestSupport;

namespace {

// The full output for an entry of which only the host address was given. It is compared as parsed
// JSON, so line breaks and key order do not matter, but a missing or an additional key does.
const char* const kHostOnlyWritten = R"({"host":{"address":"relay.example.net","port":0},"certificate":"",
    "certificateKey":"","verifyPeer":true,"allowSelfSignedCertificate":false,"caCertificates":[],
    "transactionTimeoutMs":0,"disableMessageSigning":false,"connectionTimeoutSecs":0,
    "tcpTxOptions":{"priority":3,"ttl":-1},"sni":"","protocol":0,"path":"","additionalProtocols":""})";

} // namespace

// The key must be present and spelt exactly: "Host" is refused, while "host" may hold a value of
// any type. An array around a valid entry is refused too.
TEST(Quaystone, DeserializeAcceptsOnlyObjectsWithHost)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({"host":{"address":"relay.example.net"}})", true},
        {R"({"host":5})", true}, // a host that is not an object leaves address and port empty
        {R"({"host":null})", true},
        {"{}", false},
        {"[]", false},
        {R"([{"host":{}}])", false},
        {"5", false},
        {"null", false},
        {R"({"Host":{}})", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        Quaystone q;
        EXPECT_EQ(q.deserialize(c.text), c.ok) << c.text;
    }
    Quaystone q;
    // A null pointer counts as a failed read.
    EXPECT_FALSE(q.deserialize(nullptr));
}

TEST(Quaystone, ReadDefaultsAndAllFourteenKeysWritten)
{
    Quaystone q;
    ASSERT_TRUE(q.deserialize(R"({"host":{"address":"relay.example.net"}})"));
    EXPECT_EQ(writtenOf(q), json::parse(kHostOnlyWritten));

    struct Case {
        const char* text;
        const char* key;
        json expected;
    };
    // Each row checks one key of the written result. The number 0 does not turn verifyPeer off,
    // 2.5 is cut to 2, and the text "443" is not converted to a port. One element that is not text
    // empties the whole caCertificates list, so "a" is lost along with the 5.
    const std::vector<Case> cases = {
        {R"({"host":{"address":"h"},"verifyPeer":false})", "verifyPeer", false},
        {R"({"host":{"address":"h"},"verifyPeer":0})", "verifyPeer", true},
        {R"({"host":{"address":"h"},"tcpTxOptions":{"ttl":5}})", "tcpTxOptions",
         json::parse(R"({"priority":3,"ttl":5})")},
        {R"({"host":{"address":"h"},"tcpTxOptions":{"priority":true}})", "tcpTxOptions",
         json::parse(R"({"priority":3,"ttl":-1})")},
        {R"({"host":{"address":"h"},"tcpTxOptions":7})", "tcpTxOptions", json::parse(R"({"priority":3,"ttl":-1})")},
        {R"({"host":{"address":"h"},"protocol":2.5})", "protocol", 2},
        {R"({"host":{"address":"h"},"protocol":true})", "protocol", 0},
        {R"({"host":{"address":"h"},"caCertificates":["a",5]})", "caCertificates", json::array()},
        {R"({"host":{"address":"h"},"caCertificates":["a","@certstore://b"]})", "caCertificates",
         json::parse(R"(["a","@certstore://b"])")},
        {R"({"host":{"address":"h","port":"443"}})", "host", json::parse(R"({"address":"h","port":0})")},
        {R"({"host":[1]})", "host", json::parse(R"({"address":"","port":0})")},
    };
    for (const auto& c : cases) {
        Quaystone e;
        ASSERT_TRUE(e.deserialize(c.text)) << c.text;
        EXPECT_EQ(writtenOf(e)[c.key], c.expected) << c.text;
    }
}

TEST(Quaystone, EntriesBuiltInCodeVerifyPeersLikeEntriesRead)
{
    // A relay peer must not go unchecked just because the entry was built in code rather than read.
    const Quaystone constructed;
    EXPECT_TRUE(constructed.verifyPeer);
    Quaystone q;
    // Both flags are moved away from their defaults first, so that clear() has something to put
    // back.
    ASSERT_TRUE(q.deserialize(R"({"host":{},"verifyPeer":false,"allowSelfSignedCertificate":true})"));
    EXPECT_FALSE(q.verifyPeer);
    q.clear();
    EXPECT_TRUE(q.verifyPeer);
    EXPECT_FALSE(q.allowSelfSignedCertificate);
    EXPECT_EQ(writtenOf(constructed)["tcpTxOptions"], json::parse(R"({"priority":3,"ttl":-1})"));
}

// The two kinds of failure leave different states. Text that does not parse is refused before the
// object is touched; text that parses but lacks "host" has already cleared it.
TEST(Quaystone, FailedReadKeepsTextUntouchedOnParseErrorOnly)
{
    Quaystone q;
    ASSERT_TRUE(q.deserialize(R"({"host":{"address":"keep","port":1},"sni":"s"})"));
    EXPECT_FALSE(q.deserialize("{\"host\":"));
    EXPECT_EQ(q.host.address, "keep");
    EXPECT_FALSE(q.deserialize(R"({"sni":"t"})"));
    EXPECT_EQ(q.host.address, ""); // cleared, then the read stopped at "host"
    // Empty, and neither the old "s" nor the new "t": the read ended before it took "sni" from the
    // text.
    EXPECT_EQ(q.sni, "");
}

TEST(QuaystoneCluster, MembersAreReadWholeOrNotAtAll)
{
    struct Case {
        const char* text;
        size_t members;
        int strategy;
        int rollover;
    };
    const std::vector<Case> cases = {
        {"{}", 0, 0, 10},
        {"null", 0, 0, 10},
        {R"({"quaystones":[{"host":{"address":"a"}}]})", 1, 0, 10},
        // An entry without "host" is dropped with the whole list: a half-read cluster would change
        // the failover order silently.
        {R"({"quaystones":[{"host":{"address":"a"}},{"sni":"no host"}]})", 0, 0, 10},
        {R"({"quaystones":[{"host":{"address":"a"}},7]})", 0, 0, 10},
        {R"({"quaystones":{"host":{"address":"a"}}})", 0, 0, 10},
        {R"({"connectionStrategy":true,"rolloverSecs":30})", 0, 0, 30},
        {R"({"connectionStrategy":1,"rolloverSecs":"30"})", 0, 1, 10},
    };
    for (const auto& c : cases) {
        QuaystoneCluster cluster;
        // The list starts with three entries, so a count of 0 or 1 shows that the reader replaces
        // the old members even when it rejects the new ones.
        cluster.quaystones.resize(3);
        from_json(json::parse(c.text), cluster);
        EXPECT_EQ(cluster.quaystones.size(), c.members) << c.text;
        EXPECT_EQ(cluster.connectionStrategy, c.strategy) << c.text;
        EXPECT_EQ(cluster.rolloverSecs, c.rollover) << c.text;
        // No row mentions the two timeouts, so they must hold their defaults each time.
        EXPECT_EQ(cluster.connectionTimeoutSecs, 5);
        EXPECT_EQ(cluster.transactionTimeoutMs, 10000);
    }
}

TEST(QuaystoneCluster, WritesEveryKeyAndReadsBackEqual)
{
    QuaystoneCluster cluster;
    // Pins the key names and defaults literally. The round trip below shows only that reader and
    // writer agree, and a name misspelt in both would pass it.
    EXPECT_EQ(writtenOf(cluster), json::parse(R"({"connectionStrategy":0,"quaystones":[],"rolloverSecs":10,
        "connectionTimeoutSecs":5,"transactionTimeoutMs":10000})"));
    from_json(json::parse(R"({"connectionStrategy":1,"quaystones":[{"host":{"address":"a","port":1}},
        {"host":{"address":"quic://b:7443/x"},"protocol":2,"verifyPeer":false}],"rolloverSecs":0,
        "connectionTimeoutSecs":-1,"transactionTimeoutMs":250})"),
              cluster);
    const json j = writtenOf(cluster);
    const QuaystoneCluster back = readFrom<QuaystoneCluster>(j);
    // Writing, reading and writing again must give the same JSON, so a key that one side handles
    // and the other drops shows up as a difference.
    EXPECT_EQ(writtenOf(back), j);
    ASSERT_EQ(back.quaystones.size(), 2u);
    // The disabled check must survive the round trip for the second entry without spreading to the
    // first, which never mentioned it.
    EXPECT_FALSE(back.quaystones[1].verifyPeer);
    EXPECT_TRUE(back.quaystones[0].verifyPeer);
}

} // namespace QuaystoneTests
