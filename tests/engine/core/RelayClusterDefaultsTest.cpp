/*
 * Checks how a group's relay settings and the engine's policy become one cluster, both for a plain
 * list of servers and for a cluster of the group's own. Each test parses a group from JSON, calls
 * clusterFor with the same policy values and compares the returned cluster and its servers field
 * by field. The policy's numbers differ from those the group and the cluster bring, so an expected
 * number shows where it came from. The first test also reads the log to see what was defaulted.
 */
#include "engine/core/RelayClusterDefaults.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/shared/support/CapturingLogger.hpp"

namespace RelayClusterDefaultsTests {

namespace {

using ConfigurationObjects::EnginePolicy;
using ConfigurationObjects::Group;
using ConfigurationObjects::QuaystoneCluster;

// The time-outs of 7 and 7000 must stay different from the cluster's own 5 and 10000, or the first
// test could not tell the two sources apart.
EnginePolicy policyWithDefaults()
{
    EnginePolicy policy;
    policy.internals.qsClusterStrategy = 1;
    policy.internals.qsClusterRolloverSecs = 33;
    policy.internals.qsConnectionTimeoutSecs = 7;
    policy.internals.qsTransactionTimeoutMs = 7000;
    policy.security.certificate.certificate = "engine-cert";
    policy.security.certificate.key = "engine-key";
    policy.security.caCertificates = {"ca-1", "ca-2"};
    return policy;
}

// Goes through the real parser, so settings absent from the JSON hold what a parsed group has. A
// failed parse is reported, but the test goes on.
Group groupFrom(const nlohmann::json& json)
{
    Group group;
    EXPECT_TRUE(group.deserialize(json.dump())) << json.dump();
    return group;
}

// Keys in extra replace equal ones whole, so a "host" passed there would have to bring its own
// port.
nlohmann::json server(const std::string& host, const nlohmann::json& extra = nlohmann::json::object())
{
    nlohmann::json entry = {{"host", {{"address", host}, {"port", 7443}}}};
    entry.update(extra);
    return entry;
}

// A plain list becomes a cluster with the policy's strategy and rollover but the cluster's own
// time-outs; servers keep what they set and take the rest.
TEST(RelayClusterDefaults, PlainListTakesPolicyStrategyAndClusterTimeouts)
{
    ScopedCapturingLogger log;
    // The first server sets nothing, the second sets all that can be defaulted here, and the third
    // sets a key without a certificate.
    const Group group = groupFrom({{"id", "G1"},
                                   {"type", 3},
                                   {"quaystones",
                                    {server("a.test"),
                                     server("b.test", {{"certificate", "own-cert"},
                                                       {"certificateKey", "own-key"},
                                                       {"caCertificates", {"own-ca"}},
                                                       {"connectionTimeoutSecs", 2},
                                                       {"transactionTimeoutMs", 1500}}),
                                     server("c.test", {{"certificateKey", "orphan-key"}})}}});
    const QuaystoneCluster cluster = RelayClusterDefaults::clusterFor("G1", group, policyWithDefaults());
    EXPECT_EQ(cluster.connectionStrategy, 1);
    EXPECT_EQ(cluster.rolloverSecs, 33);
    EXPECT_EQ(cluster.connectionTimeoutSecs, 5);
    EXPECT_EQ(cluster.transactionTimeoutMs, 10000);
    ASSERT_EQ(cluster.quaystones.size(), 3u);

    struct Expected {
        const char* certificate;
        const char* key;
        std::vector<std::string> cas;
        int connectSecs;
        int transactionMs;
    };
    const Expected expected[] = {
        {"engine-cert", "engine-key", {"ca-1", "ca-2"}, 5, 10000},
        {"own-cert", "own-key", {"own-ca"}, 2, 1500},
        // A key without its certificate is replaced with the engine's pair, not half of it.
        {"engine-cert", "engine-key", {"ca-1", "ca-2"}, 5, 10000},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& member = cluster.quaystones[i];
        EXPECT_EQ(member.certificate, expected[i].certificate);
        EXPECT_EQ(member.certificateKey, expected[i].key);
        EXPECT_EQ(member.caCertificates, expected[i].cas);
        EXPECT_EQ(member.connectionTimeoutSecs, expected[i].connectSecs);
        EXPECT_EQ(member.transactionTimeoutMs, expected[i].transactionMs);
    }
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "Engine",
                               "assigning default certificate for G1 quaystone connection to 'c.test:7443'"),
              1);
    EXPECT_EQ(
        log.logger.count(ILogger::levelDebug, "Engine",
                         "assigning cluster connectionTimeoutSecs of 5 for G1 quaystone connection to 'a.test:7443'"),
        1);
    // Eight fits four defaults each for a.test and c.test (certificate pair, CA list and two
    // time-outs) and none for b.test, which set its own.
    EXPECT_EQ(log.logger.texts(ILogger::levelDebug, "Engine").size(), 8u);
}

// A cluster of the group's own keeps its strategy; its time-outs below 1 take the policy's, which
// its servers then inherit.
TEST(RelayClusterDefaults, OwnClusterTimeoutsBelowOneTakeThePolicys)
{
    ScopedCapturingLogger log;
    const Group group = groupFrom({{"id", "G2"},
                                   {"type", 3},
                                   {"quaystoneCluster",
                                    {{"connectionStrategy", 0},
                                     {"rolloverSecs", 4},
                                     {"connectionTimeoutSecs", 0},
                                     {"transactionTimeoutMs", -1},
                                     {"quaystones", {server("a.test")}}}}});
    const QuaystoneCluster cluster = RelayClusterDefaults::clusterFor("G2", group, policyWithDefaults());
    // Zero counts as a set strategy and is kept against the policy's 1, while a zero time-out is
    // replaced.
    EXPECT_EQ(cluster.connectionStrategy, 0);
    EXPECT_EQ(cluster.rolloverSecs, 4);
    EXPECT_EQ(cluster.connectionTimeoutSecs, 7);
    EXPECT_EQ(cluster.transactionTimeoutMs, 7000);
    ASSERT_EQ(cluster.quaystones.size(), 1u);
    // The cluster's time-outs have to be settled before its servers inherit them; in the other
    // order this server would get 0 and -1.
    EXPECT_EQ(cluster.quaystones[0].connectionTimeoutSecs, 7);
    EXPECT_EQ(cluster.quaystones[0].transactionTimeoutMs, 7000);
}

} // namespace

} // namespace RelayClusterDefaultsTests
