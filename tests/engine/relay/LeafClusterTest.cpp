/*
 * Drives Leaf's cluster configuration without any connection: it builds clusters in memory, hands
 * them to configureCluster and reads back the resolved trackers, the current address and the
 * captured log lines. The fixture swaps a capturing logger in for the duration of a test, so the
 * exact wording and order of the lines count as results. Most cases come from tables, and where a
 * case needs a clean start it gets a Leaf of its own, since a configured one keeps its trackers,
 * its current member and its redirect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/relay/Leaf.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"

namespace LeafClusterTests {

namespace {

using ConfigurationObjects::Quaystone;
using ConfigurationObjects::QuaystoneCluster;

// The values are chosen so that a member is accepted as it stands: certificate and key are
// nonempty, both time-outs are positive, and with verifyPeer off no CA certificates are asked for.
// Tests then break one setting at a time. Port 0 and protocol 0 count as not given, which lets the
// address text decide.
Quaystone member(const std::string& address, int port = 0, int protocol = 0)
{
    Quaystone q;
    q.host.address = address;
    q.host.port = port;
    q.protocol = protocol;
    q.certificate = "cert";
    q.certificateKey = "key";
    q.verifyPeer = false;
    q.transactionTimeoutMs = 2000;
    q.connectionTimeoutSecs = 3;
    return q;
}

// Everything but the members keeps the cluster's own defaults. The vector is taken by value and
// moved, so callers can pass a braced list.
QuaystoneCluster clusterOf(std::vector<Quaystone> members)
{
    QuaystoneCluster cluster;
    cluster.quaystones = std::move(members);
    return cluster;
}

// The logger is global, so a test here must not leave log installed after the fixture has gone.
// SetUp and TearDown bracket each test for that reason.
class LeafClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = getLogger();
        setLogger(&log);
        // Created after the logger is installed. The two null pointers mean that no owner receives
        // events, which configuration alone does not need.
        leaf = RefPtr<Leaf>(new Leaf(nullptr, nullptr, "device", "node"));
    }
    void TearDown() override
    {
        // The leaf goes first, while log is still installed, so that anything written during its
        // destruction is captured; only then is the earlier logger put back.
        leaf.reset();
        setLogger(previous);
    }
    // Filters by level and by the "Leaf" tag, so lines other components write cannot upset the
    // exact comparisons below.
    std::vector<std::string> lines(int level) { return log.texts(level, "Leaf"); }

    CapturingLogger log;
    ILogger* previous = nullptr;
    RefPtr<Leaf> leaf;
};

TEST_F(LeafClusterTest, MemberAddressesTakeSchemePortAndPathWithDefaults)
{
    struct Case {
        const char* address;
        int hostPort;
        int protocol;
        const char* path; // the member's path
        bool ok;
        std::uint32_t protocolOut;
        const char* host;
        int port;
        const char* pathOut;
        const char* error;
    };
    // Schemes are matched without regard to case, and https and wss both give protocol 1. Where no
    // port is given, protocol 1 gets 8443 and quic 7443. A member's nonzero protocol must agree
    // with the scheme: HTTPS with protocol 2 is refused as a conflict, while a bare 'h' with
    // protocol 1 simply takes it. An address path of '/ws' is used, '/p' from the member fills in
    // when the address has none, and with neither the path is '/'.
    const Case cases[] = {
        {"HTTPS://h:9000/ws", 0, 0, "", true, 1, "h", 9000, "/ws", ""},
        {"HTTPS://h:9000/ws", 0, 2, "", false, 0, "", 0, "", "conflicting protocol 'wss' in URL 'HTTPS://h:9000/ws'"},
        {"quic://h", 0, 0, "", true, 2, "h", 7443, "/", ""},
        {"wss://h", 0, 0, "", true, 1, "h", 8443, "/", ""},
        {"h", 0, 1, "", true, 1, "h", 8443, "/", ""},
        {"tcp://h", 9001, 0, "/p", true, 0, "h", 9001, "/p", ""},
        {"tcp://h:65535", 9001, 0, "", true, 0, "h", 65535, "/", ""},
        {"udp://h", 0, 0, "", false, 0, "", 0, "", "invalid protocol 'udp' in URL 'udp://h'"},
        {"wss://h", 0, 3, "", false, 0, "", 0, "", "invalid protocol '3'"},
        {"tcp://h:70000", 0, 0, "", false, 0, "", 0, "", "invalid port in URL 'tcp://h:70000'"},
        {"h", 70000, 0, "", false, 0, "", 0, "", "invalid port 70000 for quaystone 'h'"},
        {"h", -1, 0, "", false, 0, "", 0, "", "invalid port -1 for quaystone 'h'"},
        {"tcp://:9000/x", 0, 0, "", false, 0, "", 0, "", "no host in quaystone address 'tcp://:9000/x'"},
        {"", 9000, 0, "", false, 0, "", 0, "", "no host in quaystone address ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A fresh link for each case: a failed configuration must be seen to leave no current
        // address, which an earlier success on the same link would hide.
        RefPtr<Leaf> link(new Leaf(nullptr, nullptr, "device", "node"));
        log.clear();
        Quaystone q = member(c.address, c.hostPort, c.protocol);
        q.path = c.path;
        EXPECT_EQ(link->configureCluster(clusterOf({q})), c.ok);
        Leaf::QsTracker::Address current;
        EXPECT_EQ(link->currentAddress(current), c.ok);
        if (c.ok) {
            EXPECT_EQ(current.protocol, c.protocolOut);
            EXPECT_EQ(current.host, c.host);
            EXPECT_EQ(current.port, c.port);
            EXPECT_EQ(current.path, c.pathOut);
            EXPECT_TRUE(lines(ILogger::levelError).empty());
        } else {
            // A refused member leaves the link without a current server, and it logs one error
            // line and no more, so the whole list is compared.
            EXPECT_EQ(link->serverHost(), "");
            EXPECT_EQ(lines(ILogger::levelError), std::vector<std::string>{c.error});
        }
    }
}

// A member that verifies its server without CA certificates of its own still verifies against the
// system's roots when those are used; only without them is verification bound to fail.
TEST_F(LeafClusterTest, MissingCaCertificatesAreAnErrorOnlyWithoutTheSystemRoots)
{
    struct Case {
        bool systemRoots;
        bool selfSigned;
        int level;
        const char* line;
    };
    const Case cases[] = {
        {true, false, ILogger::levelInformation,
         "no CA certificates provided - verifying against the system's trusted roots"},
        {true, true, ILogger::levelInformation,
         "no CA certificates provided - verifying against the system's trusted roots"},
        {false, false, ILogger::levelError, "no CA certificates provided - verification will always fail"},
        {false, true, ILogger::levelError,
         "no CA certificates provided - verification will fail on non self-signed certificates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.systemRoots ? "system roots" : "no system roots")
                     + (c.selfSigned ? ", self-signed allowed" : ""));
        // This switch belongs to no link but to the process. It is set before the link is
        // configured, because the choice of message depends on it, and the test puts it back to
        // true at its end.
        Crypto::setUseOsTrustStore(c.systemRoots);
        log.clear();
        QuaystoneCluster cluster = clusterOf({member("a")});
        // Verification on and no CA certificates is the combination under test; member() supplies
        // neither.
        cluster.quaystones[0].verifyPeer = true;
        cluster.quaystones[0].allowSelfSignedCertificate = c.selfSigned;
        RefPtr<Leaf> link(new Leaf(nullptr, nullptr, "device", "node"));
        ASSERT_TRUE(link->configureCluster(cluster));
        const std::vector<std::string> errors = lines(ILogger::levelError);
        // The information cases must log no error at all, and the error cases exactly the one
        // line. The check after it only searches, because other lines may share the level.
        EXPECT_EQ(c.level == ILogger::levelError ? std::vector<std::string>{c.line} : std::vector<std::string>{},
                  errors);
        const std::vector<std::string> at = lines(c.level);
        EXPECT_NE(std::find(at.begin(), at.end(), c.line), at.end());
    }
    Crypto::setUseOsTrustStore(true);
}

TEST_F(LeafClusterTest, TimeOutsAndSecuritySettingsAreFilledInAndWarnedAbout)
{
    QuaystoneCluster cluster = clusterOf({member("a"), member("b"), member("c")});
    // With the cluster defaults at 0 too, member 0 falls through both steps: its own 0, then the
    // cluster's 0, then the hardcoded 10000 ms and 10 s. Member 1 has valid values and never
    // consults the defaults.
    cluster.transactionTimeoutMs = 0;
    cluster.connectionTimeoutSecs = 0;
    cluster.quaystones[0].transactionTimeoutMs = 0;
    cluster.quaystones[0].connectionTimeoutSecs = 0;
    cluster.quaystones[0].caCertificates = {"not a certificate"}; // not loaded: verifyPeer is off
    cluster.quaystones[1].verifyPeer = true;
    cluster.quaystones[1].certificateKey.clear();
    cluster.quaystones[1].caCertificates = {"not a certificate"}; // not loaded: no client key
    CryptoTestSupport::Identity ca = CryptoTestSupport::makeIdentity();
    cluster.quaystones[2].verifyPeer = true;
    cluster.quaystones[2].allowSelfSignedCertificate = true;
    // One entry may hold several certificates, and the same one twice counts twice: the junk entry
    // is reported and passed over, the second yields two, hence the size of 2 below.
    cluster.quaystones[2].caCertificates = {"junk", ca.certificatePem + ca.certificatePem};
    // Neither the missing client key nor the junk CA entry makes the configuration fail; they are
    // only logged as errors.
    ASSERT_TRUE(leaf->configureCluster(cluster));

    EXPECT_EQ(leaf->tracker(0).member.transactionTimeoutMs, 10000);
    EXPECT_EQ(leaf->tracker(0).member.connectionTimeoutSecs, 10);
    EXPECT_EQ(leaf->tracker(1).member.transactionTimeoutMs, 2000);
    EXPECT_TRUE(leaf->tracker(0).caCertificates.empty());
    EXPECT_TRUE(leaf->tracker(1).caCertificates.empty());
    EXPECT_EQ(leaf->tracker(2).caCertificates.size(), 2u);
    // The order is part of the check: member 0's time-outs, then its switched-off verification,
    // then member 2's self-signed setting. Each invalid value gives two lines here because the
    // cluster default is invalid as well.
    EXPECT_EQ(lines(ILogger::levelWarning),
              (std::vector<std::string>{
                  "invalid transactionTimeoutMs of 0, using cluster default of 0",
                  "invalid transactionTimeoutMs cluster default is invalid - using hardcoded value of 10000",
                  "invalid connectionTimeoutSecs of 0, using cluster default of 0",
                  "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10",
                  "peer verification has been disabled - this is a major security threat!",
                  "allowing self-signed server certificates is a major security threat!",
              }));
    EXPECT_EQ(lines(ILogger::levelError),
              (std::vector<std::string>{
                  "invalid or null quaystone leaf certificate data - connectivity may not be possible",
                  "failed to load ca certificate(s) 'junk'",
              }));

    // The middle step of the fallback: the member's 0 is replaced by a valid cluster default of
    // 3000, so the hardcoded value is not reached.
    QuaystoneCluster one = clusterOf({member("a")});
    one.transactionTimeoutMs = 3000;
    one.quaystones[0].transactionTimeoutMs = 0;
    RefPtr<Leaf> link(new Leaf(nullptr, nullptr, "device", "node"));
    ASSERT_TRUE(link->configureCluster(one));
    EXPECT_EQ(link->tracker(0).member.transactionTimeoutMs, 3000);

    log.clear();
    RefPtr<Leaf> empty(new Leaf(nullptr, nullptr, "device", "node"));
    // An empty cluster is refused outright, unlike the faulty members above.
    EXPECT_FALSE(empty->configureCluster(QuaystoneCluster()));
    EXPECT_EQ(lines(ILogger::levelError),
              std::vector<std::string>{"no quaystones in cluster - connectivity will not be possible"});
}

TEST_F(LeafClusterTest, ClustersCompareMemberByMemberInAnyOrder)
{
    Quaystone a = member("tcp://a:1");
    a.caCertificates = {"A"};
    Quaystone b = member("tcp://b:1");
    const QuaystoneCluster stored = clusterOf({a, b});
    ASSERT_TRUE(leaf->configureCluster(stored));

    // Copies stored, lets the change edit the copy and returns it, so each case differs from the
    // configured cluster in one setting only.
    auto with = [&](auto change) {
        QuaystoneCluster other = stored;
        change(other);
        return other;
    };
    struct Case {
        const char* name;
        QuaystoneCluster other;
        bool same;
    };
    // Order, rolloverSecs, cluster time-outs, ttl and additionalProtocols do not make a cluster
    // different; strategy, CA entries, sni, priority and port do. Members pair one to one: against
    // [a, b], the cluster [a, a] has the right count, but once the first a is paired the second
    // has no partner left.
    const Case cases[] = {
        {"equal", stored, true},
        {"other order", clusterOf({b, a}), true},
        {"rolloverSecs", with([](QuaystoneCluster& c) { c.rolloverSecs = 99; }), true},
        {"cluster time-outs", with([](QuaystoneCluster& c) { c.transactionTimeoutMs = 1; }), true},
        {"ttl", with([](QuaystoneCluster& c) { c.quaystones[0].tcpTxOptions.ttl = 9; }), true},
        {"additionalProtocols", with([](QuaystoneCluster& c) { c.quaystones[1].additionalProtocols = "x"; }), true},
        {"strategy", with([](QuaystoneCluster& c) { c.connectionStrategy = 1; }), false},
        {"a CA entry", with([](QuaystoneCluster& c) { c.quaystones[0].caCertificates = {"B"}; }), false},
        {"one member fewer", clusterOf({a}), false},
        {"a member twice", clusterOf({a, a}), false},
        {"sni", with([](QuaystoneCluster& c) { c.quaystones[1].sni = "s"; }), false},
        {"priority", with([](QuaystoneCluster& c) { c.quaystones[1].tcpTxOptions.priority = 1; }), false},
        {"host port", with([](QuaystoneCluster& c) { c.quaystones[1].host.port = 5; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leaf->isSameCluster(c.other), c.same);
    }

    // CA entries pair one to one as well: [A, A] is not [A, B].
    Quaystone twice = member("tcp://a:1");
    // A lookup in one direction would be fooled here, since both stored A entries can be found in
    // [B, A]. Only using up each match exposes the unpaired B.
    twice.caCertificates = {"A", "A"};
    Quaystone mixed = twice;
    mixed.caCertificates = {"B", "A"};
    RefPtr<Leaf> link(new Leaf(nullptr, nullptr, "device", "node"));
    ASSERT_TRUE(link->configureCluster(clusterOf({twice})));
    EXPECT_FALSE(link->isSameCluster(clusterOf({mixed})));
    EXPECT_TRUE(link->isSameCluster(clusterOf({twice})));
}

TEST_F(LeafClusterTest, ServerTextsFollowTheCurrentMemberAndItsRedirect)
{
    // The scheme and protocol 1 agree, so there is no conflict, and the port comes from the
    // address text.
    Quaystone first = member("wss://h:9000/ws", 0, 1);
    Quaystone second = member("10.0.0.1", 7000);
    second.sni = "relay.example";
    ASSERT_TRUE(leaf->configureCluster(clusterOf({first, second})));
    EXPECT_EQ(leaf->serverAddressText(), "h:9000");
    EXPECT_EQ(leaf->serverHost(), "h");
    EXPECT_EQ(leaf->expectedPeerName(), "h");
    EXPECT_STREQ(leaf->tracker(0).protocolName(), "wss");

    Leaf::QsTracker::Address redirect;
    redirect.host = "r";
    redirect.port = 9443;
    redirect.protocol = 1;
    // The flag decides whether the redirect counts. While it is 1, address and expected name both
    // come from the redirect; setting the same redirect with 0 brings the member's own 'h' back.
    redirect.active = 1;
    leaf->setRedirect(redirect);
    EXPECT_EQ(leaf->serverAddressText(), "r:9443");
    EXPECT_EQ(leaf->expectedPeerName(), "r");
    redirect.active = 0;
    leaf->setRedirect(redirect);
    EXPECT_EQ(leaf->serverHost(), "h");

    leaf->useMember(1);
    EXPECT_EQ(leaf->serverAddressText(), "10.0.0.1:7000");
    EXPECT_EQ(leaf->expectedPeerName(), "relay.example");
    EXPECT_STREQ(leaf->tracker(1).protocolName(), "tcp");
    leaf->useMember(2); // out of range: ignored
    EXPECT_EQ(leaf->serverHost(), "10.0.0.1");
}

} // namespace

} // namespace LeafClusterTests
