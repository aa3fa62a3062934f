// The relay link's connection attempts and failback probes against the test relay over loopback:
// certificate and name checks, server name indication, address families, time-outs and stops,
// the WebSocket upgrade with its faults and redirects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/relay/Leaf.hpp"
#include "engine/relay/QuicQs.hpp"
#include "engine/relay/WebSocketUpgrade.hpp"
#include "shared/logging/Logger.hpp"
#include "tests/engine/relay/support/LeafFixture.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/engine/relay/support/QuicTestPeer.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"

namespace LeafConnectTests {

namespace {

using namespace RelayTestSupport;
using nlohmann::json;

// The port stays 0 from the zeroed storage, so a bind with this address lets the kernel choose
// one. sockaddr_storage has room for either family, which makes the casts fit.
sockaddr_storage loopback(int family)
{
    sockaddr_storage address{};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return address;
}

// relay.test is 127.0.0.1 and ::1; every other name fails.
bool relayTestLookup(const std::string& host, std::vector<sockaddr_storage>& addresses)
{
    if (host != "relay.test") {
        return false;
    }
    // Both families are returned whatever the link's policy is, so which one is tried, and in what
    // order, is the link's doing and not the lookup's.
    addresses = {loopback(AF_INET), loopback(AF_INET6)};
    return true;
}

// Settings a test can name one by one with designated initializers, which must follow the order of
// the fields. The defaults describe a member that verifies its peer against the test CA under the
// name relay.test.
struct MemberSettings {
    int protocol = 0;
    int port = 0;
    std::string host = "relay.test";
    std::string path = "/ws";
    bool verifyPeer = true;
    bool allowSelfSigned = false;
    std::string sni{};
    std::string additionalProtocols{};
    int connectionTimeoutSecs = 5;
    // A negative value leaves the time to live at the system's default, which the QUIC time-out
    // test sees arrive as 64.
    int ttl = -1;
    std::string certificate{}; // empty: the test client's
};

ConfigurationObjects::Quaystone member(const MemberSettings& settings)
{
    const PeerCertificates& certificates = PeerCertificates::instance();
    ConfigurationObjects::Quaystone m;
    m.host.address = settings.host;
    m.host.port = settings.port;
    m.protocol = settings.protocol;
    m.path = settings.path;
    // Only the certificate can be replaced; the key remains the test client's. A test that passes
    // unreadable certificate text therefore fails on the certificate, not on the key.
    m.certificate = settings.certificate.empty() ? certificates.client.certificatePem : settings.certificate;
    m.certificateKey = certificates.client.keyPem;
    m.verifyPeer = settings.verifyPeer;
    m.allowSelfSignedCertificate = settings.allowSelfSigned;
    m.caCertificates = {certificates.ca.certificatePem};
    m.sni = settings.sni;
    m.additionalProtocols = settings.additionalProtocols;
    m.connectionTimeoutSecs = settings.connectionTimeoutSecs;
    m.transactionTimeoutMs = 2000;
    m.tcpTxOptions.ttl = settings.ttl;
    return m;
}

// Runs connection attempts on the calling thread, so that a test can look at the outcome, the
// owner's events and the log as soon as attempt() returns. The usual round is makeLink, attempt,
// checks, then stop and reset before the next link is made.
class LeafConnectTest : public LeafFixture {
protected:
    // A started link without a reader thread, for the members given; the first is current.
    void makeLink(const std::vector<MemberSettings>& members, std::int32_t policy = 46)
    {
        // The function returns void because the ASSERT macros below return from the function they
        // stand in.
        ConfigurationObjects::QuaystoneCluster cluster;
        for (const MemberSettings& settings : members) {
            cluster.quaystones.push_back(member(settings));
        }
        leaf = RefPtr<Leaf>(new Leaf(&owner, nullptr, "device-1", "node-1"));
        ASSERT_TRUE(leaf->configureCluster(cluster));
        // Set before start(), like the lookup, the policy and the network check, so that start()
        // finds them in place. Without a reader thread nothing else connects or reads, and the
        // test alone decides when an attempt happens.
        leaf->setReaderThreadEnabled(false);
        leaf->setAddressLookup(&relayTestLookup);
        // The digits name address families in the order they are tried: 46 is IPv4 and then IPv6,
        // 64 the reverse. Most tests pass 4, so that one refused or silent address is the whole
        // attempt.
        leaf->setAddressResolutionPolicy(policy);
        // The callback refers to the fixture, so the link must be stopped before the fixture ends.
        leaf->setNetworkAvailable([this] { return networkUp.load(); });
        ASSERT_TRUE(leaf->start());
    }

    Leaf::AttemptOutcome attempt(std::size_t index = 0) { return leaf->attemptConnection(index); }

    bool loggedStart(int level, const std::string& start) { return !lineStarting(level, start).empty(); }
    // Collects the reasons from all disconnected events of the test so far, not just those of the
    // current link; a check after a second makeLink still sees those of the first.
    std::vector<int> disconnectReasons()
    {
        std::vector<int> reasons;
        for (const RecordingOwner::Event& event : owner.named("disconnected")) {
            reasons.push_back(event.detail["quaystoneConnectionDetail"]["reason"].get<int>());
        }
        return reasons;
    }
};

// ---- the upgrade on its own --------------------------------------------------------------------

TEST(WebSocketUpgrade, RequestIsExactAndAdditionalProtocolsFollowTheRelays)
{
    // Compared byte for byte, closing blank line included. An empty list of additional protocols
    // leaves no comma behind the fixed one; "x-a" is joined to it with a comma and no space.
    EXPECT_EQ("GET /ws HTTP/1.1\r\n"
              "Host: relay.test:8443\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: vtq-quaystone-v1\r\n"
              "\r\n",
              WebSocketUpgrade::request("/ws", "relay.test", 8443, "dGhlIHNhbXBsZSBub25jZQ==", ""));
    const std::string withMore = WebSocketUpgrade::request("/ws", "relay.test", 8443, "k", "x-a");
    EXPECT_NE(std::string::npos, withMore.find("\r\nSec-WebSocket-Protocol: vtq-quaystone-v1,x-a\r\n\r\n"));
}

TEST(WebSocketUpgrade, AnswerReadInAnyPiecesUpToItsBlankLine)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: "
                             + RelayTestPeer::acceptFor(key) + "\r\n\r\n";
    const std::string frame = "\x82\x02\xAB\xCD";
    const std::string answer = head + frame;
    // Head and frame come to 129 and 4 bytes. Fed one byte at a time, the head ends a piece
    // exactly and the frame is left unread in answer; in pieces of 7, the nineteenth ends the head
    // and brings all four frame bytes, which land in leftover(). Either way the two parts together
    // must give the frame, with no byte lost or doubled.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, answer.size()}) {
        // What the piece that ends the head brings past it is handed over; the rest was never read.
        WebSocketUpgrade upgrade(key);
        std::size_t at = 0;
        // Feeding stops as soon as the state is decided, as a caller would do, since bytes after
        // that belong to the frame reader.
        while (at < answer.size() && upgrade.state() == WebSocketUpgrade::State::pending) {
            const std::size_t length = std::min(piece, answer.size() - at);
            upgrade.feed(reinterpret_cast<const unsigned char*>(answer.data() + at), length);
            at += length;
        }
        EXPECT_EQ(WebSocketUpgrade::State::ready, upgrade.state()) << piece;
        EXPECT_EQ(frame, upgrade.leftover() + answer.substr(at)) << piece;
    }

    struct Case {
        std::string answer;
        WebSocketUpgrade::State state;
        std::string location;
    };
    // A redirect without Location is still reported as a redirect with an empty location, leaving
    // the decision to the caller. A head that runs on for 9000 bytes without a blank line ends in
    // an error instead of being collected further, while a short unfinished one stays pending.
    const std::vector<Case> cases = {
        {"HTTP/1.1 301 Moved\r\nLocation: https://relay.test:9443/x\r\n\r\n", WebSocketUpgrade::State::redirect,
         "https://relay.test:9443/x"},
        {"HTTP/1.1 302 Found\r\n\r\n", WebSocketUpgrade::State::redirect, ""},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: wrong\r\n\r\n",
         WebSocketUpgrade::State::error, ""},
        // The headers of an upgrade under another status never switched protocols.
        {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
             + RelayTestPeer::acceptFor(key) + "\r\n\r\n",
         WebSocketUpgrade::State::error, ""},
        {"HTTP/1.1 101 Switching Protocols\r\n" + std::string(9000, 'x'), WebSocketUpgrade::State::error, ""},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", WebSocketUpgrade::State::pending, ""},
    };
    for (const Case& c : cases) {
        WebSocketUpgrade upgrade(key);
        upgrade.feed(reinterpret_cast<const unsigned char*>(c.answer.data()), c.answer.size());
        // Only the first 40 characters are printed on failure, as one of the answers is thousands
        // of characters long.
        EXPECT_EQ(c.state, upgrade.state()) << c.answer.substr(0, 40);
        EXPECT_EQ(c.location, upgrade.location());
    }
}

TEST(LeafRedirect, LocationsLeadWhereTheyCanAndNowhereElse)
{
    // The address being redirected from. Its host, port and protocol are the base for a location
    // that is only a path, and its additional protocols are carried along in every case that is
    // followed.
    Leaf::QsTracker::Address from;
    from.host = "relay.test";
    from.port = 8443;
    from.path = "/ws";
    from.protocol = 1;
    from.additionalProtocols = "x-a";
    struct Case {
        std::string location;
        bool follows;
        std::string host;
        int port;
        std::string path;
        std::uint32_t protocol;
    };
    const std::vector<Case> cases = {
        {"https://other.test:9443/x", true, "other.test", 9443, "/x", 1},
        {"WSS://other.test/x", true, "other.test", 8443, "/x", 1},
        {"tcp://other.test", true, "other.test", 7443, "/", 0},
        {"quic://other.test:7000/q", true, "other.test", 7000, "/q", 2},
        {"/elsewhere", true, "relay.test", 8443, "/elsewhere", 1},
        {"http://other.test/x", false, "", 0, "", 0},
        {"ws://other.test/x", false, "", 0, "", 0},
        {"https://other.test:99999/x", false, "", 0, "", 0},
        {"", false, "", 0, "", 0},
    };
    for (const Case& c : cases) {
        Leaf::QsTracker::Address to;
        // Fatal on a mismatch, because the fields of to mean something only when the location is
        // followed.
        ASSERT_EQ(c.follows, Leaf::redirectTarget(c.location, from, to)) << c.location;
        if (c.follows) {
            EXPECT_EQ(c.host, to.host) << c.location;
            EXPECT_EQ(c.port, to.port) << c.location;
            EXPECT_EQ(c.path, to.path) << c.location;
            EXPECT_EQ(c.protocol, to.protocol) << c.location;
            EXPECT_EQ("x-a", to.additionalProtocols);
            // The result is already marked active, so it can be given to setRedirect as it is.
            EXPECT_EQ(1, to.active);
        }
    }
}

// ---- verification ------------------------------------------------------------------------------

TEST_F(LeafConnectTest, CertificatesAndNamesAreCheckedOverTlsWebSocketAndQuic)
{
    struct Row {
        const char* name;
        PeerCertificate certificate;
        bool verifyPeer;
        bool allowSelfSigned;
        bool connects;
        const char* sni = "";
    };
    // Allowing self-signed certificates excuses little: the last two rows set it and still expect
    // failure, for a certificate signed by another key and for one that has expired. The wrong
    // name is accepted only where verification is off or the certificate is self-signed and
    // allowed.
    const std::vector<Row> rows = {
        {"CA-issued, right name", PeerCertificate::server, true, false, true},
        {"CA-issued, wrong name", PeerCertificate::otherName, true, false, false},
        {"wrong name, verification off", PeerCertificate::otherName, false, false, true},
        {"self-signed, allowed", PeerCertificate::selfSigned, true, true, true},
        // Anyone can put any name in a certificate of their own: it is not checked.
        {"self-signed, allowed, other name", PeerCertificate::selfSigned, true, true, true, "x.test"},
        {"self-signed, not allowed", PeerCertificate::selfSigned, true, false, false},
        {"self-issued, other signer", PeerCertificate::forgedSelfIssued, true, true, false},
        {"self-signed, expired", PeerCertificate::expiredSelfSigned, true, true, false},
    };
    // Every row runs over plain TLS, WebSocket and QUIC in turn, because the verdict must not
    // depend on the transport.
    for (const int protocol : {0, 1, 2}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " over " + std::to_string(protocol));
            // Exactly one of the two is made in each round; the port below is taken from whichever
            // exists. Both are declared before the link is made and outlive it, since the link is
            // released at the end of the round.
            std::unique_ptr<RelayTestPeer> peer;
            std::unique_ptr<QuicTestPeer> quicPeer;
            if (protocol == 2) {
                quicPeer = std::make_unique<QuicTestPeer>(QuicTestPeerOptions{.certificate = row.certificate});
            } else {
                peer = std::make_unique<RelayTestPeer>(RelayTestPeerOptions{
                    .webSocket = protocol == 1, .upgrade = protocol == 1, .certificate = row.certificate});
            }
            const int port = peer ? peer->port() : quicPeer->port();
            makeLink({{.protocol = protocol,
                       .port = port,
                       .verifyPeer = row.verifyPeer,
                       .allowSelfSigned = row.allowSelfSigned,
                       .sni = row.sni}},
                     4);
            const Leaf::AttemptOutcome outcome = attempt();
            // Both flags are required, so a link that connected but did not become usable counts
            // as not connecting.
            EXPECT_EQ(row.connects, outcome.connected && outcome.ready);
            if (!row.connects) {
                // A failed QUIC address raises nothing.
                EXPECT_EQ(protocol == 2 ? 0 : 7, outcome.reason);
                // A failed attempt must ask for a pause before the next; 400 ms is the least these
                // tests accept.
                EXPECT_GE(outcome.pauseMs, 400);
            } else {
                EXPECT_NE(nullptr, leaf->readerConnection().ssl);
            }
            leaf->stop();
            leaf.reset();
        }
    }
}

TEST_F(LeafConnectTest, ServerNameIsSentOnlyWhenConfiguredWhateverTheHost)
{
    {
        RelayTestPeer peer;
        // The host is a name and not an address, yet no server name is sent: it has to be
        // configured, and the host is not used in its place.
        makeLink({{.port = peer.port()}});
        ASSERT_TRUE(attempt().ready);
        EXPECT_FALSE(peer.serverNameSent());
        leaf->stop();
        leaf.reset();
    }
    RelayTestPeer peer;
    // The sni is also the name the certificate would be checked against. Verification is off so
    // that the test depends only on what was sent in the handshake.
    makeLink({{.port = peer.port(), .verifyPeer = false, .sni = "x.test"}});
    ASSERT_TRUE(attempt().ready);
    EXPECT_TRUE(peer.serverNameSent());
    EXPECT_EQ("x.test", peer.serverName());
}

TEST_F(LeafConnectTest, WebSocketUpgradeCarriesTheAdditionalProtocolsAndHandsOverWhatFollowsTheHead)
{
    const Bytes frame = RelayTestPeer::serverFrame(0x2, RelayTestPeer::message(4, 7, {}));
    // The same answer arrives whole, split within its head, or with a frame directly behind the
    // head. The upgrade must succeed each time, and only the last may leave bytes over.
    for (const PeerFault fault : {PeerFault::none, PeerFault::splitHead, PeerFault::headWithFrame}) {
        SCOPED_TRACE(static_cast<int>(fault));
        RelayTestPeer peer({.webSocket = true, .upgrade = true, .fault = fault, .firstFrame = frame});
        makeLink({{.protocol = 1, .port = peer.port(), .additionalProtocols = "x-a"}});
        const Leaf::AttemptOutcome outcome = attempt();
        ASSERT_TRUE(outcome.connected && outcome.ready);
        EXPECT_TRUE(leaf->readerConnection().webSocket);
        // The link chooses the key, so the expected request is built with the one the peer
        // received. The Host header must carry the member's name, not the loopback address it
        // resolved to.
        EXPECT_EQ(peer.upgradeRequest(),
                  WebSocketUpgrade::request("/ws", "relay.test", peer.port(), peer.upgradeKey(), "x-a"));
        // These bytes were read from the connection along with the head. If they were not handed
        // over here, the first frame would be lost to whoever reads next.
        EXPECT_EQ(fault == PeerFault::headWithFrame ? std::string(frame.begin(), frame.end()) : std::string(),
                  leaf->readerConnection().leftover);
        leaf->stop();
        leaf.reset();
    }
}

TEST_F(LeafConnectTest, BadAcceptKeyIsAHandshakeErrorWithoutDisconnectNotification)
{
    RelayTestPeer peer({.webSocket = true, .upgrade = true, .fault = PeerFault::badAcceptKey});
    makeLink({{.protocol = 1, .port = peer.port()}});
    const Leaf::AttemptOutcome outcome = attempt();
    EXPECT_FALSE(outcome.connected);
    // Only the start is compared, as the rest of the line quotes the answer.
    EXPECT_TRUE(loggedStart(ILogger::levelError, self() + " not a valid WebSocket upgrade response: "));
    EXPECT_TRUE(logged(ILogger::levelError,
                       self() + " error during websocket handshake (no group, relay server 1 of 1 'relay.test')"));
    // The TLS connection did come up, but a failed upgrade is reported through the log alone and
    // raises no disconnected event.
    EXPECT_TRUE(owner.named("disconnected").empty());
    EXPECT_GE(outcome.pauseMs, 400);
    // The failed attempt must have let go of its connection: no SSL object and no descriptor stay
    // behind in the reader's state.
    EXPECT_EQ(nullptr, leaf->readerConnection().ssl);
    EXPECT_EQ(-1, leaf->readerConnection().socket);
}

TEST_F(LeafConnectTest, RedirectIsFollowedByTheNextAttemptAndOneWithoutLocationClearsIt)
{
    RelayTestPeer moved(
        {.webSocket = true,
         .upgrade = true,
         .fault = PeerFault::redirect,
         .redirectHead = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://relay.test:9443/x\r\n\r\n"});
    RelayTestPeer gone({.webSocket = true,
                        .upgrade = true,
                        .fault = PeerFault::redirect,
                        .redirectHead = "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"});
    makeLink({{.protocol = 1, .port = moved.port()}}, 4);
    // A redirect ends the attempt as not connected. It is not followed within the same attempt,
    // only remembered for the next one, and it does not count as a handshake error.
    EXPECT_FALSE(attempt().connected);
    EXPECT_TRUE(logged(ILogger::levelDebug, self() + " redirecting to https://relay.test:9443/x"));
    EXPECT_FALSE(logged(ILogger::levelError,
                        self() + " error during websocket handshake (no group, relay server 1 of 1 'relay.test')"));
    Leaf::QsTracker::Address current;
    // currentAddress now gives the redirect, recognizable by its active flag, in place of the
    // member's own address.
    ASSERT_TRUE(leaf->currentAddress(current));
    EXPECT_EQ(1, current.active);

    // The next attempt goes where the redirect said (nothing listens there).
    attempt();
    // The last connecting event belongs to the attempt just made. It is checked in place of the
    // outcome, which is a failure either way.
    const json next = owner.named("connecting").back().detail["quaystoneConnectionDetail"];
    EXPECT_EQ("relay.test", next["host"]);
    EXPECT_EQ(9443, next["port"]);
    EXPECT_EQ("/x", next["path"]);
    EXPECT_EQ("wss", next["protocol"]);

    // A copy of the active redirect with only the port changed, so the next attempt reaches the
    // peer that redirects without saying where.
    Leaf::QsTracker::Address toGone = current;
    toGone.port = gone.port();
    leaf->setRedirect(toGone);
    EXPECT_FALSE(attempt().connected);
    EXPECT_TRUE(logged(ILogger::levelError,
                       self() + " no location header in redirect (no group, relay server 1 of 1 'relay.test')"));
    ASSERT_TRUE(leaf->currentAddress(current));
    // Dropping the redirect puts the member's own port back in force. Were it kept, every later
    // attempt would return to the server that leads nowhere.
    EXPECT_EQ(0, current.active);
    EXPECT_EQ(moved.port(), current.port);
}

// The line names the groups the link serves, the member, and where its certificate and key come
// from (never the PEM text).
TEST_F(LeafConnectTest, UnloadableMemberCertificateNeverReachesThePeer)
{
    const std::string missing = "@file:///nonexistent/relay-client.pem";
    // The two cases differ in where the certificate comes from and in the number of groups, and
    // each must show in the error line.
    const struct {
        std::string certificate;
        std::vector<std::string> groups;
        std::string reason;
    } cases[] = {
        {"not a certificate", {"g1"}, "PEM_read_bio_X509() failed"},
        {missing, {"g1", "g2", "g3", "g4", "g5"}, "PEM_read_bio_X509() failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        RelayTestPeer peer;
        makeLink({{.port = peer.port(), .certificate = c.certificate}});
        for (const std::string& group : c.groups)
            leaf->noteGroup(group, true);
        const Leaf::AttemptOutcome outcome = attempt();
        EXPECT_FALSE(outcome.connected);
        EXPECT_TRUE(outcome.securityError);
        EXPECT_TRUE(leaf->hasSecurityError());
        const std::string source = c.certificate == missing ? "'" + missing + "'" : "given inline";
        // Up to three groups are named and the rest are counted: with g1 to g5 the line names
        // three and adds 'and 2 more'.
        const std::string groups = c.groups.size() == 1 ? "group 'g1'" : "groups 'g1', 'g2', 'g3' and 2 more";
        EXPECT_TRUE(logged(ILogger::levelError,
                           self() + " " + c.reason + " for relay.test:" + std::to_string(peer.port()) + " (certificate "
                               + source + ", key given inline) (" + groups + ", relay server 1 of 1 'relay.test')"))
            << lineStarting(ILogger::levelError, self());
        // The certificate is loaded before anything is announced or opened, so there is no
        // connecting event, and the peer counts no TCP connection.
        EXPECT_TRUE(owner.named("connecting").empty());
        EXPECT_EQ(0, peer.tcpConnections());
        leaf->stop();
        leaf.reset();
        // The logged lines are searched as a whole, so the first case's must be gone before the
        // second is checked.
        log.clear();
    }
}

// ---- addresses and families --------------------------------------------------------------------

TEST_F(LeafConnectTest, ResolutionPolicyOrdersTheFamiliesAndARefusedAddressGivesWayToTheNext)
{
    IsolatedNetwork::run([this] {
        RelayTestPeer peer({.ipv6 = true});
        makeLink({{.port = peer.port()}}, 46);
        Leaf::AttemptOutcome outcome = attempt();
        EXPECT_TRUE(outcome.ready);
        // The refused IPv4 address raises one event with reason 6, and the same attempt then goes
        // on to IPv6 and succeeds.
        EXPECT_EQ(std::vector<int>{6}, disconnectReasons());
        EXPECT_EQ(AF_INET6, leaf->readerConnection().peer.ss_family);
        leaf->stop();
        leaf.reset();

        log.clear();
        makeLink({{.port = peer.port()}}, 64);
        EXPECT_TRUE(attempt().ready);
        // The list has not grown, so the IPv6-first link met no refusal. The log check below
        // confirms that IPv4 was never tried.
        EXPECT_EQ(std::vector<int>{6}, disconnectReasons()); // only the first link's
        EXPECT_FALSE(loggedStart(ILogger::levelDebug, self() + " trying qs ipv4 connection"));
        leaf->stop();
        leaf.reset();

        // No address fits policy 5, so the attempt ends with reason 4 before any connection. The
        // pause must lie between 400 and 1499 ms, and the warning must quote the very value that
        // is returned.
        makeLink({{.port = peer.port()}}, 5);
        outcome = attempt();
        EXPECT_FALSE(outcome.connected);
        EXPECT_EQ(4, outcome.reason);
        EXPECT_GE(outcome.pauseMs, 400);
        EXPECT_LE(outcome.pauseMs, 1499);
        EXPECT_TRUE(
            logged(ILogger::levelWarning,
                   self() + " cannot find a suitable address for 'relay.test' for ip resolution policy 5, pausing for "
                       + std::to_string(outcome.pauseMs) + " milliseconds "));
    });
}

// ---- silence, time-outs and stops --------------------------------------------------------------

// A listener whose accept queue is full: further SYNs go unanswered, so a connect never completes.
class Unanswering {
public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. Nothing ever
    // calls accept, so a connection that enters the queue stays there and keeps it full.
    Unanswering()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = loopback(AF_INET);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
        ::listen(listener, 0);
        socklen_t length = sizeof(sockaddr_in);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listenPort = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        for (int i = 0; i < 2; ++i) {
            // Nonblocking, because the connect of the second filler never completes and would
            // otherwise hold the constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
            fillers.push_back(fd);
            // Each filler waits in the backlog before the next: the first is taken in (connected,
            // writable), the one after it stays unanswered like the link's own connect.
            if (i == 0) {
                // Writable means that the connect has finished, so the queue is occupied before
                // the second filler tries. The ten seconds are only an upper bound.
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 10000);
            }
        }
    }
    ~Unanswering()
    {
        for (int fd : fillers) {
            ::close(fd);
        }
        ::close(listener);
    }
    int port() const { return listenPort; }

private:
    int listener = -1;
    int listenPort = 0;
    std::vector<int> fillers;
};

// Named after the step the server never completes: the TCP connection, the TLS handshake, or the
// answer to the upgrade request.
enum class Silence { noTcpHandshake, silentTls, silentUpgrade };

// Holds a server that falls silent at the step asked for. Exactly one of the two pointers is set,
// and port() relies on that; tests ask whether peer is set before they count connections on it.
struct Silent {
    explicit Silent(Silence kind)
    {
        if (kind == Silence::noTcpHandshake) {
            unanswering = std::make_unique<Unanswering>();
        } else {
            // The upgrade options are set for both kinds. They do no harm to silentTls, which
            // stops before any request is read, so that kind also serves members with protocol 0.
            peer = std::make_unique<RelayTestPeer>(RelayTestPeerOptions{
                .webSocket = true,
                .upgrade = true,
                .fault = kind == Silence::silentTls ? PeerFault::silentAfterTcp : PeerFault::silentAfterTls});
        }
    }
    int port() const { return peer ? peer->port() : unanswering->port(); }
    std::unique_ptr<Unanswering> unanswering;
    std::unique_ptr<RelayTestPeer> peer;
};

TEST_F(LeafConnectTest, SilencesEndAfterTheConnectionTimeout)
{
    {
        Silent silent(Silence::noTcpHandshake);
        // One second is the shortest whole time-out, and a single address family keeps it from
        // being waited out twice.
        makeLink({{.port = silent.port(), .connectionTimeoutSecs = 1}}, 4);
        const Leaf::AttemptOutcome outcome = attempt();
        EXPECT_FALSE(outcome.connected);
        // The reason tells the steps apart: 5 when the TCP connection timed out, 7 in the next
        // block when the TLS handshake did.
        EXPECT_EQ(5, outcome.reason);
        EXPECT_TRUE(logged(ILogger::levelError,
                           self() + " connection timeout to tcp://relay.test:" + std::to_string(silent.port())
                               + " - abandoning (no group, relay server 1 of 1 'relay.test')"));
        leaf->stop();
        leaf.reset();
    }
    {
        Silent silent(Silence::silentTls);
        makeLink({{.port = silent.port(), .connectionTimeoutSecs = 1}}, 4);
        const Leaf::AttemptOutcome outcome = attempt();
        EXPECT_FALSE(outcome.connected);
        EXPECT_EQ(7, outcome.reason);
        EXPECT_TRUE(loggedStart(ILogger::levelError, self() + " SSL_connect() timeout for tcp://relay.test:"
                                                         + std::to_string(silent.port())));
        leaf->stop();
        leaf.reset();
    }
    Silent silent(Silence::silentUpgrade);
    makeLink({{.protocol = 1, .port = silent.port(), .connectionTimeoutSecs = 1}}, 4);
    // The owner's events add up over the three blocks, so the count is taken just before. A
    // time-out in the upgrade must add nothing to it, unlike a failure at an earlier step.
    const std::size_t disconnects = owner.named("disconnected").size();
    const Leaf::AttemptOutcome outcome = attempt();
    EXPECT_FALSE(outcome.connected);
    EXPECT_TRUE(logged(ILogger::levelError,
                       self() + " error during websocket handshake (no group, relay server 1 of 1 'relay.test')"));
    EXPECT_EQ(disconnects, owner.named("disconnected").size());
}

// The time-out of the members the stop tests leave silent: far beyond the wait for a stop, so that
// a stop that waited it out fails, and short enough that such a test still ends.
constexpr int stoppedTimeoutSecs = 300;

TEST_F(LeafConnectTest, StopEndsAnAttemptOrAProbeHeldBySilence)
{
    // Declared outside the loops, so it outlives the links that connect to it.
    RelayTestPeer good;
    for (const Silence kind : {Silence::noTcpHandshake, Silence::silentTls, Silence::silentUpgrade}) {
        for (const bool probe : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (probe ? " probe" : " attempt"));
            Silent silent(kind);
            const int protocol = kind == Silence::silentUpgrade ? 1 : 0;
            // The probe needs the link's context: the link first connects to a member that answers.
            if (probe) {
                makeLink({{.port = good.port()},
                          {.protocol = protocol, .port = silent.port(), .connectionTimeoutSecs = stoppedTimeoutSecs}},
                         4);
                ASSERT_TRUE(attempt().ready);
            } else {
                makeLink({{.protocol = protocol, .port = silent.port(), .connectionTimeoutSecs = stoppedTimeoutSecs}},
                         4);
            }
            // Taken before the attempt starts, so that the wait below can tell the new connection
            // from earlier ones.
            const int before = silent.peer ? silent.peer->tcpConnections() : 0;
            // Runs on another thread because the call blocks until the stop. The future is
            // declared after silent and so is destroyed first, and its destructor waits for the
            // call: even when an ASSERT leaves the block early, the server is still there until
            // the attempt has ended.
            auto running = std::async(std::launch::async, [&] {
                return probe ? leaf->probeTlsMember(&leaf->tracker(1)) : attempt().connected;
            });
            // Without a peer there is nobody to ask whether the connect has begun; that kind
            // relies on the sleep below alone.
            if (silent.peer) {
                ASSERT_TRUE(waitUntil([&] { return silent.peer->tcpConnections() > before; }));
            }
            // Once the request has arrived, TLS is done and the link can only be waiting for the
            // answer, which is the state this kind is meant to stop.
            if (kind == Silence::silentUpgrade) {
                ASSERT_TRUE(waitUntil([&] { return !silent.peer->upgradeRequest().empty(); }));
            }
            // What the peer sees comes slightly before the link settles into its wait. The sleep
            // gives it time, so that the stop meets a blocked call.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // A stop that left the attempt to its time-out would outlast the wait.
            EXPECT_TRUE(returnsWithin([&] { leaf->stop(); }));
            ASSERT_EQ(std::future_status::ready, running.wait_for(eventuallyDefaultLimit));
            // The result is not checked, but get() would rethrow an exception from the other
            // thread. Only after it may the leaf be released, since that thread uses it.
            running.get();
            leaf.reset();
        }
    }
}

// ---- probes ------------------------------------------------------------------------------------

TEST_F(LeafConnectTest, ProbesHandshakeWithoutTouchingTheLink)
{
    RelayTestPeer first;
    RelayTestPeer tls;
    RelayTestPeer wss({.webSocket = true, .upgrade = true});
    RelayTestPeer moved({.webSocket = true,
                         .upgrade = true,
                         .fault = PeerFault::redirect,
                         .redirectHead = "HTTP/1.1 301 Moved\r\nLocation: https://relay.test:9443/x\r\n\r\n"});
    makeLink({{.port = first.port()},
              {.port = tls.port()},
              {.protocol = 1, .port = wss.port()},
              {.protocol = 1, .port = moved.port()}},
             4);
    // The probes below need the link's TLS context, which exists once the link has connected.
    ASSERT_TRUE(attempt().ready);
    // The connection, the pause and the number of events are noted here and compared after all the
    // probes, which must leave them as they were.
    SSL* connection = leaf->readerConnection().ssl;
    const std::int32_t pause = leaf->reconnectPauseMs();
    const std::size_t notifications = owner.named("connecting").size() + owner.named("disconnected").size();

    EXPECT_TRUE(leaf->probeTlsMember(&leaf->tracker(1)));
    EXPECT_TRUE(logged(ILogger::levelDebug,
                       self() + " failback TLS probe handshake OK for tcp://relay.test:" + std::to_string(tls.port())));
    EXPECT_TRUE(leaf->probeTlsMember(&leaf->tracker(2)));
    EXPECT_TRUE(logged(ILogger::levelDebug, self() + " failback TLS probe websocket upgrade OK for wss://relay.test:"
                                                + std::to_string(wss.port())));
    // A probe neither follows a redirect nor stores it: the member counts as failed, and its
    // tracker must not be marked, or the next real attempt would go there.
    EXPECT_FALSE(leaf->probeTlsMember(&leaf->tracker(3)));
    EXPECT_FALSE(leaf->tracker(3).redirect.active);
    EXPECT_FALSE(leaf->probeTlsMember(nullptr));

    EXPECT_EQ(connection, leaf->readerConnection().ssl);
    EXPECT_EQ(pause, leaf->reconnectPauseMs());
    EXPECT_FALSE(leaf->hasSecurityError());
    EXPECT_EQ(notifications, owner.named("connecting").size() + owner.named("disconnected").size());
    // A probe's connection has to be closed again. The peers notice the end on their own threads,
    // hence the wait.
    EXPECT_TRUE(waitUntil([&] { return tls.connectionEnded() && wss.connectionEnded(); }));
}

// ---- QUIC --------------------------------------------------------------------------------------

TEST_F(LeafConnectTest, QuicOffersOnlyTheRelaysProtocolAndTheConfiguredServerName)
{
    {
        QuicTestPeer peer;
        makeLink({{.protocol = 2, .port = peer.port()}}, 4);
        const Leaf::AttemptOutcome outcome = attempt();
        ASSERT_TRUE(outcome.connected && outcome.ready);
        EXPECT_TRUE(leaf->readerConnection().quic);
        // The whole offer is compared, so one more protocol beside the relay's would fail.
        EXPECT_EQ(Bytes(std::begin(quicAlpn), std::end(quicAlpn)), peer.alpnOffered());
        EXPECT_FALSE(peer.serverNameSent());
        EXPECT_TRUE(loggedStart(ILogger::levelDebug, self() + " connected qs QUIC to quic://relay.test:"));

        // Nothing was sent, so nothing comes: the read waits, then says so.
        unsigned char buffer[16];
        int sslError = 0;
        // Nothing read together with SSL_ERROR_WANT_READ means 'not yet', as opposed to a
        // connection that has ended. The loop below tells the two apart in the same way.
        EXPECT_LE(leaf->readQuic(buffer, sizeof buffer, 20, sslError), 0);
        EXPECT_EQ(SSL_ERROR_WANT_READ, sslError);
        // The client's first write opens the stream; what the peer then sends is read.
        const Bytes hello = RelayTestPeer::message(3, 0, {});
        // The full length must go out in one call. The peer can answer only after this, because
        // the stream does not exist before the client's first write.
        ASSERT_EQ(static_cast<int>(hello.size()),
                  SSL_write(leaf->readerConnection().ssl, hello.data(), static_cast<int>(hello.size())));
        const Bytes answer = RelayTestPeer::message(4, 0, {'{', '}'});
        peer.send(answer);
        Bytes got;
        // An answer may come in several reads, so the pieces are gathered. The wait also ends on
        // an error other than WANT_READ; the comparison after it then fails at once instead of
        // running to the time limit.
        ASSERT_TRUE(waitUntil([&] {
            const int n = leaf->readQuic(buffer, sizeof buffer, 20, sslError);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
            return got.size() >= answer.size() || (n <= 0 && sslError != SSL_ERROR_WANT_READ);
        }));
        EXPECT_EQ(answer, got);
        EXPECT_TRUE(waitUntil([&] { return peer.rawSize() == hello.size(); }));
        leaf->closeReaderConnection();
        // After the close, a read must return -1 without touching the freed connection.
        EXPECT_EQ(-1, leaf->readQuic(buffer, sizeof buffer, 20, sslError));
        leaf->stop();
        leaf.reset();
    }
    QuicTestPeer peer;
    // Verification is off for the same reason as in the TLS test: the certificate would be checked
    // against x.test.
    makeLink({{.protocol = 2, .port = peer.port(), .verifyPeer = false, .sni = "x.test"}}, 4);
    ASSERT_TRUE(attempt().ready);
    EXPECT_EQ("x.test", peer.serverName());
}

TEST_F(LeafConnectTest, SilentQuicServerTimesOutAndTheNextAddressIsTriedWithTheConfiguredTtl)
{
    for (const int ttl : {-1, 10}) {
        QuicTestPeer silent({.silent = true});
        // Policy 46 gives the attempt a second address, and the log must show that IPv6 was tried
        // after the IPv4 time-out. The silent peer answers on neither, so the attempt fails as a
        // whole.
        makeLink({{.protocol = 2, .port = silent.port(), .connectionTimeoutSecs = 1, .ttl = ttl}}, 46);
        const Leaf::AttemptOutcome outcome = attempt();
        EXPECT_FALSE(outcome.connected);
        EXPECT_TRUE(loggedStart(ILogger::levelError, self() + " QUIC SSL_connect() timeout for quic://relay.test:"
                                                         + std::to_string(silent.port()) + " after "));
        EXPECT_TRUE(loggedStart(ILogger::levelDebug, self() + " trying qs ipv6 connection to quic://::1:"));
        EXPECT_GE(outcome.pauseMs, 400);
        // Fatal, because lastTtl() tells something only once a datagram has arrived.
        ASSERT_GT(silent.datagrams(), 0);
        // No router lies between the two ends on loopback, so the value arrives as it was sent: 10
        // when configured, otherwise the system's 64.
        EXPECT_EQ(ttl < 0 ? 64 : ttl, silent.lastTtl());
        leaf->stop();
        leaf.reset();
        log.clear();
    }
}

TEST_F(LeafConnectTest, StopEndsAQuicHandshakeOrProbeHeldBySilence)
{
    QuicTestPeer good;
    for (const bool probe : {false, true}) {
        SCOPED_TRACE(probe ? "probe" : "attempt");
        QuicTestPeer silent({.silent = true});
        // For a probe, member 0 answers, so that the link can connect first, and member 1 is the
        // silent one. For an attempt, member 0 is itself silent and member 1 goes unused.
        makeLink(
            {{.protocol = 2, .port = probe ? good.port() : silent.port(), .connectionTimeoutSecs = stoppedTimeoutSecs},
             {.protocol = 2, .port = silent.port(), .connectionTimeoutSecs = stoppedTimeoutSecs}},
            4);
        if (probe) {
            ASSERT_TRUE(attempt().ready);
        }
        auto running = std::async(
            std::launch::async, [&] { return probe ? leaf->probeQuicMember(&leaf->tracker(1)) : attempt().connected; });
        // The first datagram proves that the handshake is under way. From then on the call can
        // only wait, since the peer sends nothing back.
        ASSERT_TRUE(waitUntil([&] { return silent.datagrams() > 0; }));
        // A stop that left the handshake to its time-out would outlast the wait.
        EXPECT_TRUE(returnsWithin([&] { leaf->stop(); }));
        ASSERT_EQ(std::future_status::ready, running.wait_for(eventuallyDefaultLimit));
        // A handshake cut short by the stop must not be taken for a success, whether it was an
        // attempt or a probe.
        EXPECT_FALSE(running.get());
        leaf.reset();
    }
}

TEST_F(LeafConnectTest, QuicProbeHandshakesWithTheMembersOwnContext)
{
    QuicTestPeer first;
    QuicTestPeer second;
    // Members verify by default, so this peer's certificate makes its probe fail, while the link
    // as a whole must not be marked with a security error.
    QuicTestPeer wrongName({.certificate = PeerCertificate::otherName});
    makeLink({{.protocol = 2, .port = first.port()},
              {.protocol = 2, .port = second.port()},
              {.protocol = 2, .port = wrongName.port()}},
             4);
    ASSERT_TRUE(attempt().ready);
    const std::size_t notifications = owner.named("connecting").size() + owner.named("disconnected").size();
    EXPECT_TRUE(leaf->probeQuicMember(&leaf->tracker(1)));
    EXPECT_TRUE(logged(ILogger::levelDebug, self() + " failback QUIC probe handshake OK for quic://relay.test:"
                                                + std::to_string(second.port())));
    EXPECT_FALSE(leaf->probeQuicMember(&leaf->tracker(2)));
    // The members are kept apart by protocol: the TLS probe turns a QUIC member down, even though
    // the same member has just passed the QUIC probe.
    EXPECT_FALSE(leaf->probeTlsMember(&leaf->tracker(1))); // not a TLS member
    EXPECT_FALSE(leaf->hasSecurityError());
    EXPECT_EQ(notifications, owner.named("connecting").size() + owner.named("disconnected").size());
}

TEST_F(LeafConnectTest, WithoutQuicAQuicMemberIsASecurityErrorAndItsProbesAreSkipped)
{
    QuicTestPeer peer;
    // Member 0 is there only to fill the first place and is never contacted.
    makeLink({{.port = 0}, {.protocol = 2, .port = peer.port()}}, 4);
    // Switched off for the whole process after the link has started, and switched on again before
    // the checks, so that only the attempt and the probe run without QUIC.
    QuicQs::setAvailableForTesting(false);
    leaf->useMember(1);
    // The same index as in useMember: the attempt is made for the member that is current.
    const Leaf::AttemptOutcome outcome = attempt(1);
    EXPECT_FALSE(leaf->probeQuicMember(&leaf->tracker(1)));
    QuicQs::setAvailableForTesting(true);
    EXPECT_FALSE(outcome.connected);
    // Missing QUIC support counts as a security error and not as a failed connection, and the peer
    // never hears from the link.
    EXPECT_TRUE(outcome.securityError);
    EXPECT_TRUE(logged(ILogger::levelError, self() + " QUIC is not available in this OpenSSL build"));
    EXPECT_TRUE(logged(ILogger::levelDebug,
                       self() + " failback QUIC probe skipped: QUIC is not available in this OpenSSL build"));
    EXPECT_EQ(0, peer.connections());
}

// ---- the test relay as a program ---------------------------------------------------------------

// The program on two pipes: lines to its stdin, JSON lines from its stdout.
class PeerProgram {
public:
    // If a pipe cannot be made, the object stays empty: child is -1 and events is null, so next()
    // returns null and the destructor has nothing to close or wait for.
    explicit PeerProgram(const std::vector<std::string>& arguments)
    {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            return;
        }
        child = ::fork();
        // The child puts the pipe ends in place of its stdin and stdout and becomes the program.
        // If execv returns, it failed, and _exit leaves without running the exit handlers and test
        // code copied from the parent.
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv = {const_cast<char*>(RELAY_TEST_PEER)};
            for (const std::string& a : arguments) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            // execv finds the end of the arguments by this null pointer. The strings are those of
            // the caller and outlive the call.
            argv.push_back(nullptr);
            ::execv(RELAY_TEST_PEER, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the child's ends by now. With out[1] still open
        // here, a read would never meet the end of the output, even after the program had gone.
        toChild = in[1];
        events = ::fdopen(out[0], "r");
    }
    ~PeerProgram()
    {
        // The program's stdin is closed before the wait. In the other order, waitpid would block
        // for as long as the program sat waiting for a further command.
        if (toChild >= 0) {
            ::close(toChild);
        }
        if (events != nullptr) {
            std::fclose(events);
        }
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    }

    // Returns void, as ASSERT_EQ requires. A line goes out in a single write and must be taken
    // whole.
    void command(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(toChild, text.data(), text.size()));
    }
    // The next event; null at the end of the output.
    json next()
    {
        // A longer line would arrive in pieces, none of them complete JSON. The size leaves ample
        // room for the first event, which carries certificates and a key.
        char line[65536];
        if (events == nullptr || std::fgets(line, sizeof line, events) == nullptr) {
            return nullptr;
        }
        // Parsing without exceptions turns a malformed line into a discarded value, which is not
        // null and so is not mistaken for the end of the output.
        return json::parse(line, nullptr, false);
    }
    // The next event of that name, skipping others.
    json nextNamed(const std::string& name)
    {
        // Events that are skipped are gone for good. Use this only where the order is known; the
        // end of the drop below is read by hand for that reason.
        for (json event = next(); !event.is_null(); event = next()) {
            if (event.value("event", "") == name) {
                return event;
            }
        }
        return nullptr;
    }

private:
    pid_t child = -1;
    int toChild = -1;
    FILE* events = nullptr;
};

TEST_F(LeafConnectTest, TheTestRelayProgramTakesALinkAndReportsWhatItSends)
{
    PeerProgram program({"wss"});
    const json listening = program.next();
    ASSERT_EQ("listening", listening.value("event", ""));
    // The program made its own certificates: the link trusts its CA and shows its client certificate.
    ConfigurationObjects::QuaystoneCluster cluster;
    // Starts from the usual member and then replaces CA, certificate and key. makeLink cannot be
    // used because it offers no setting for the CA or the key, so its steps are repeated here in
    // the same order.
    ConfigurationObjects::Quaystone m = member({.protocol = 1, .port = listening["port"].get<int>()});
    m.caCertificates = {listening["ca"].get<std::string>()};
    m.certificate = listening["clientCertificate"].get<std::string>();
    m.certificateKey = listening["clientKey"].get<std::string>();
    cluster.quaystones.push_back(m);
    leaf = RefPtr<Leaf>(new Leaf(&owner, nullptr, "device-1", "node-1"));
    ASSERT_TRUE(leaf->configureCluster(cluster));
    leaf->setReaderThreadEnabled(false);
    leaf->setAddressLookup(&relayTestLookup);
    // One family is enough, and with it a failure cannot be hidden by a second address.
    leaf->setAddressResolutionPolicy(4);
    leaf->setNetworkAvailable([] { return true; });
    ASSERT_TRUE(leaf->start());
    const Leaf::AttemptOutcome outcome = attempt();
    ASSERT_TRUE(outcome.ready);
    EXPECT_FALSE(program.nextNamed("connected").is_null());

    // What the link sends arrives as an event.
    const Bytes hello = RelayTestPeer::message(3, 0, {'{', '}'});
    std::vector<unsigned char> frame;
    // Written straight to the connection as a ready-made WebSocket frame, since no part of the
    // link sends anything in this test.
    ASSERT_TRUE(TcpSslSocketWriter::buildFrame(frame, hello.data(), hello.size(), false, 0x01020304));
    ASSERT_EQ(static_cast<int>(frame.size()),
              SSL_write(leaf->readerConnection().ssl, frame.data(), static_cast<int>(frame.size())));
    const json message = program.nextNamed("message");
    EXPECT_EQ(3, message.value("op", 0));
    // The program reports payloads in hexadecimal: '{' is 7b and '}' is 7d.
    EXPECT_EQ("7b7d", message.value("payload", ""));

    // The drop's answer and the end of the connection come from two threads of the program, in
    // either order: waiting for one, then the other, could skip the one that came first.
    program.command("drop");
    bool dropped = false;
    bool ended = false;
    // Reads every event until both have been seen. If the program ends early, next() returns null,
    // the loop stops, and the two checks after it fail instead of the test hanging.
    for (json event = program.next(); !event.is_null(); event = program.next()) {
        const std::string name = event.value("event", "");
        if (name == "done") {
            EXPECT_TRUE(event.value("ok", false));
            dropped = true;
        }
        // Once set, the flag stays set, whatever events follow.
        ended = ended || name == "ended";
        if (dropped && ended) {
            break;
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(ended);
    program.command("quit");
    // Quitting is confirmed by an event as well; the destructor then closes the pipes and collects
    // the child.
    EXPECT_FALSE(program.nextNamed("done").is_null());
}

} // namespace

} // namespace LeafConnectTests
