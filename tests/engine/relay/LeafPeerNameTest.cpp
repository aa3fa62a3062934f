/*
 * Checks that Leaf::applyExpectedPeerName makes a TLS client refuse a server whose certificate
 * does not carry the expected host name or address. The first test issues certificates from a
 * throwaway authority and runs both ends of a handshake in memory; the second passes the same
 * function to a client that connects to a relay test peer over loopback. Both go through a table
 * of cases that pairs a certificate and an expected name with the verdict, including verification
 * switched off. The second test ends with the opposite direction, a peer that demands a
 * certificate from its client.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "engine/relay/Leaf.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace LeafPeerNameTests {

namespace {

using CryptoTestSupport::Identity;

// Appends one extension, given in OpenSSL's configuration syntax. The certificate must be signed
// after the last call, because the signature covers the extensions. X509_add_ext stores a copy, so
// the local extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Identity certificateAuthority()
{
    Identity ca = CryptoTestSupport::makeIdentity({.subject = {{"CN", "relay test CA"}}});
    addExtension(ca.certificate, ca.certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.certificate, ca.certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca.certificate, ca.key, EVP_sha256());
    return ca;
}

// A server certificate issued by ca for the given subject alternative names.
Identity serverIdentity(const Identity& ca, const char* names)
{
    CryptoTestSupport::IdentityOptions options;
    options.issuer = &ca;
    options.serial = 2;
    Identity id = CryptoTestSupport::makeIdentity(options);
    addExtension(id.certificate, ca.certificate, NID_subject_alt_name, names);
    X509_sign(id.certificate, ca.key, EVP_sha256());
    return id;
}

// A client and a server handshaking in memory; true when the client accepts the server.
bool handshake(const Identity& ca, const Identity& server, bool verifyPeer, const std::string& expectedName)
{
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(serverContext, server.certificate);
    SSL_CTX_use_PrivateKey(serverContext, server.key);
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    // The test authority is the client's one trust anchor, so a chain to it verifies and the name
    // decides the verdict.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext), ca.certificate);
    SSL_CTX_set_verify(clientContext, verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

    SSL* client = SSL_new(clientContext);
    SSL* serverSession = SSL_new(serverContext);
    bool applied = true;
    // With verification off the expected name is never applied, and applied stays true so that it
    // cannot spoil the result.
    if (verifyPeer) {
        applied = Leaf::applyExpectedPeerName(client, expectedName);
    }
    BIO* clientSide = nullptr;
    BIO* serverSide = nullptr;
    BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
    // One BIO serves for both reading and writing, and the session takes ownership of it: SSL_free
    // below releases it.
    SSL_set_bio(client, clientSide, clientSide);
    SSL_set_bio(serverSession, serverSide, serverSide);
    SSL_set_connect_state(client);
    SSL_set_accept_state(serverSession);

    bool clientDone = false;
    bool failed = false;
    // Each round lets the client go as far as it can, then the server. In round 0 the client sends
    // its hello and wants to read; the server's answer is there for round 1. The limit of 20 ends
    // a handshake that stalls.
    for (int round = 0; round < 20 && !clientDone && !failed; ++round) {
        const int c = SSL_do_handshake(client);
        if (c == 1) {
            clientDone = true;
        } else if (SSL_get_error(client, c) != SSL_ERROR_WANT_READ) {
            failed = true;
        }
        // The result is not needed: a server that fails leaves the client unfinished, and the
        // client's verdict is what counts.
        SSL_do_handshake(serverSession);
    }
    // A refused handshake leaves entries in the thread's error queue, which SSL_get_error
    // consults, so they must not reach the next case.
    ERR_clear_error();
    SSL_free(client);
    SSL_free(serverSession);
    SSL_CTX_free(clientContext);
    SSL_CTX_free(serverContext);
    return applied && clientDone && !failed;
}

TEST(LeafPeerName, RelayCertificateMustCarryTheExpectedName)
{
    const Identity ca = certificateAuthority();
    // In the last entry the value after "IP:" is "::1".
    const Identity local = serverIdentity(ca, "DNS:localhost,IP:127.0.0.1,IP:::1");
    const Identity other = serverIdentity(ca, "DNS:relay.elsewhere");
    struct Case {
        const char* name;
        const Identity& server;
        bool verifyPeer;
        const char* expected;
        bool accepted;
    };
    const Case cases[] = {
        {"host name", local, true, "localhost", true},
        {"IPv4 literal", local, true, "127.0.0.1", true},
        {"IPv6 literal", local, true, "::1", true},
        {"another host name", local, true, "relay.example", false},
        {"another address", local, true, "127.0.0.2", false},
        {"certificate for another name", other, true, "localhost", false},
        {"sni naming the certificate", other, true, "relay.elsewhere", true},
        {"verification off", other, false, "localhost", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handshake(ca, c.server, c.verifyPeer, c.expected), c.accepted);
    }
    EXPECT_FALSE(Leaf::applyExpectedPeerName(nullptr, "localhost"));
}

TEST(LeafPeerName, AgainstTheTestRelayOverLoopback)
{
    using RelayTestSupport::RelayTestPeer;
    using RelayTestSupport::TlsClient;
    struct Case {
        const char* name;
        RelayTestPeer::Options peer;
        bool verifyPeer;
        const char* expected;
        bool accepted;
    };
    const Case cases[] = {
        {"right name", {}, true, "localhost", true},
        {"right address", {}, true, "127.0.0.1", true},
        {"right IPv6 address", {.ipv6 = true}, true, "::1", true},
        {"sni naming the certificate", {.otherNameCertificate = true}, true, "relay.elsewhere", true},
        {"certificate for another name", {.otherNameCertificate = true}, true, "localhost", false},
        {"verification off", {.otherNameCertificate = true}, false, "localhost", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayTestPeer peer(c.peer);
        TlsClient client(peer, {.verifyPeer = c.verifyPeer}, &Leaf::applyExpectedPeerName, c.expected);
        EXPECT_EQ(client.connected, c.accepted);
    }

    // The peer checks a client certificate when one is shown.
    RelayTestPeer peer({.requireClientCertificate = true});
    {
        // The inner scope closes the refused client before the connections are counted.
        TlsClient anonymous(peer, {});
        anonymous.read(1); // the refusal arrives with the first read under TLS 1.3
    }
    EXPECT_EQ(peer.connections(), 0);
    TlsClient member(peer, {.showClientCertificate = true});
    ASSERT_TRUE(member.connected);
    // Under TLS 1.3 the client can finish before the server has checked its certificate, so the
    // count is polled, and the verification flag is read only after it reaches 1.
    ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }));
    EXPECT_TRUE(peer.clientCertificateVerified());
}

} // namespace

} // namespace LeafPeerNameTests
