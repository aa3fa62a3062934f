#include "engine/discovery/UrlRetriever.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shared/text/Clock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"

namespace UrlRetrieverTests {

namespace {

using CryptoTestSupport::Identity;

// One connection of the test server: plain or TLS.
struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;

    bool write(const std::string& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const long n = ssl != nullptr ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                          : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until the blank line that ends a request head.
    std::string readRequest() const
    {
        std::string text;
        char c = 0;
        while (text.size() < 65536 && text.find("\r\n\r\n") == std::string::npos) {
            const long n = ssl != nullptr ? SSL_read(ssl, &c, 1) : ::recv(fd, &c, 1, 0);
            if (n <= 0)
                break;
            text.push_back(c);
        }
        return text;
    }
};

// A TCP server on 127.0.0.1 that serves one connection with the given handler on its own thread.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(Peer&)> handler, SSL_CTX* tlsContext = nullptr) : tls(tlsContext)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listener, 4);
        thread = std::thread([this, handler] {
            Peer peer;
            peer.fd = ::accept(listener, nullptr, nullptr);
            if (peer.fd < 0)
                return;
            if (tls != nullptr) {
                peer.ssl = SSL_new(tls);
                SSL_set_fd(peer.ssl, peer.fd);
                if (SSL_accept(peer.ssl) != 1) {
                    handshakeFailed = true;
                    SSL_free(peer.ssl);
                    ::close(peer.fd);
                    return;
                }
                if (X509* client = SSL_get1_peer_certificate(peer.ssl)) {
                    char subject[256];
                    clientCertificateSubject =
                        X509_NAME_oneline(X509_get_subject_name(client), subject, sizeof(subject));
                    X509_free(client);
                }
            }
            handler(peer);
            if (peer.ssl != nullptr) {
                SSL_shutdown(peer.ssl);
                SSL_free(peer.ssl);
            }
            ::close(peer.fd);
        });
    }
    ~LoopbackServer()
    {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }

    int port = 0;
    std::atomic<bool> handshakeFailed{false};
    std::string clientCertificateSubject; // read after the retriever completed

private:
    SSL_CTX* tls;
    int listener = -1;
    std::thread thread;
};

struct Outcome {
    std::mutex mutex;
    std::condition_variable condition;
    int completions = 0;
    int status = -1;
    std::string body;
    std::string thread;
    int64_t atMs = 0;
};

// Starts the retriever with a completion that records into outcome.
void attach(UrlRetriever& retriever, Outcome& outcome)
{
    retriever.setCompletion([&outcome](UrlRetriever* r) {
        char name[64];
        platformGetThreadName(name, sizeof(name));
        std::lock_guard<std::mutex> lock(outcome.mutex);
        ++outcome.completions;
        outcome.status = r->getStatusCode();
        outcome.body.assign(reinterpret_cast<const char*>(r->getBody()), r->getBodyLength());
        outcome.thread = name;
        outcome.atMs = Utils::getMonotonicMs();
        outcome.condition.notify_all();
    });
}

bool waitForCompletion(Outcome& outcome, int seconds = 20)
{
    std::unique_lock<std::mutex> lock(outcome.mutex);
    return outcome.condition.wait_for(lock, std::chrono::seconds(seconds), [&] { return outcome.completions > 0; });
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

void refreshPem(Identity& id)
{
    id.certificatePem = CryptoTestSupport::pemOf(id.certificate);
}

Identity authority(const char* name)
{
    Identity ca = CryptoTestSupport::makeIdentity({.subject = {{"CN", name}}});
    addExtension(ca.certificate, ca.certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.certificate, ca.certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca.certificate, ca.key, EVP_sha256());
    refreshPem(ca);
    return ca;
}

Identity issued(const Identity& ca, const char* names, const std::string& notAfter = {})
{
    CryptoTestSupport::IdentityOptions options;
    options.issuer = &ca;
    options.serial = 2;
    options.subject = {{"CN", "device"}};
    if (!notAfter.empty()) {
        options.notBefore = "20200101000000Z";
        options.notAfter = notAfter;
    }
    Identity id = CryptoTestSupport::makeIdentity(options);
    addExtension(id.certificate, ca.certificate, NID_subject_alt_name, names);
    X509_sign(id.certificate, ca.key, EVP_sha256());
    refreshPem(id);
    return id;
}

SSL_CTX* serverContext(const Identity& server, bool askForClientCertificate = false)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, server.certificate);
    SSL_CTX_use_PrivateKey(context, server.key);
    if (askForClientCertificate)
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return context;
}

void serveOk(Peer& peer)
{
    peer.readRequest();
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

const std::string expectedRequest = "GET /raw/tww/configuration HTTP/1.1\r\n"
                                    "Host: 127.0.0.1\r\n"
                                    "User-Agent: Vellumar Ostrel\r\n"
                                    "Accept: */*\r\n"
                                    "Cache-Control: max-age=0\r\n"
                                    "\r\n";

} // namespace

TEST(UrlRetriever, SendsTheRequestByteForByteAndReadsABodyThatArrivesInPieces)
{
    std::string request;
    const std::string head = [] {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\nX-Pad: ";
        h += std::string(200 - h.size() - 4, 'p');
        return h + "\r\n\r\n";
    }();
    ASSERT_EQ(head.size(), 200u);
    std::string body(10000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    LoopbackServer server([&](Peer& peer) {
        request = peer.readRequest();
        peer.write(head.substr(0, 50));
        peer.write(head.substr(50));
        for (size_t at = 0; at < body.size(); at += 1500)
            peer.write(body.substr(at, 1500));
    });

    Outcome outcome;
    {
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setPort(server.port);
        retriever.setUrl("/raw/tww/configuration");
        attach(retriever, outcome);
        ASSERT_TRUE(retriever.start());
        ASSERT_TRUE(waitForCompletion(outcome));
        EXPECT_EQ(retriever.getUrl(), "/raw/tww/configuration") << "host and port given: the path is not parsed";
    }
    EXPECT_EQ(request, expectedRequest);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.thread, "urlRetriever");
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, body);
}

TEST(UrlRetriever, BodiesWithoutAUsableLengthOrOverTheBoundsStayEmpty)
{
    const struct {
        const char* what;
        std::string response;
        int status;
        std::string body;
    } cases[] = {
        {"no Content-Length", "HTTP/1.1 200 OK\r\n\r\nclose-delimited", 200, ""},
        {"letters after the digits", "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello", 200, ""},
        {"64 digits", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(64, '1') + "\r\n\r\nhello", 200, ""},
        {"over the body bound", "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\nhello", 200, ""},
        {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", 0, ""},
        {"ends before its body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 200, "hello"},
        {"lower-case name", "HTTP/1.1 404 Not Found\r\ncontent-length: 5\r\n\r\nhello", 404, "hello"},
        {"malformed", "HTTP/9.9 200 OK\r\n\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](Peer& peer) {
            peer.readRequest();
            peer.write(c.response);
        });
        Outcome outcome;
        UrlRetriever retriever;
        retriever.setUrl("http://127.0.0.1:" + std::to_string(server.port) + "/doc");
        attach(retriever, outcome);
        ASSERT_TRUE(retriever.start()) << c.what;
        ASSERT_TRUE(waitForCompletion(outcome)) << c.what;
        retriever.stop();
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(outcome.body, c.body) << c.what;
    }
}

TEST(UrlRetriever, UrlsGiveHostPortSchemeAndPath)
{
    IsolatedNetwork::run([] {
        const struct {
            const char* url;
            int port;
            bool tls;
            const char* path;
        } cases[] = {
            {"https://127.0.0.1/x?q#f", 443, true, "/x"},
            {"http://127.0.0.1", 80, false, "/"},
            {"HTTPS://127.0.0.1:8443/a/b", 8443, true, "/a/b"},
        };
        for (const auto& c : cases) {
            UrlRetriever retriever;
            retriever.setUrl(c.url);
            retriever.setTls(nullptr);
            ASSERT_TRUE(retriever.start()) << c.url;
            EXPECT_EQ(retriever.getHost(), "127.0.0.1") << c.url;
            EXPECT_EQ(retriever.getPort(), c.port) << c.url;
            EXPECT_EQ(retriever.getUseTls(), c.tls) << c.url;
            EXPECT_EQ(retriever.getUrl(), c.path) << c.url;
            retriever.stop();
        }
        // Nothing to connect to: refused at once, never called back.
        for (const char* url : {"ftp://127.0.0.1/x", "http://127.0.0.1:99999/x", "no url"}) {
            UrlRetriever retriever;
            Outcome outcome;
            attach(retriever, outcome);
            retriever.setUrl(url);
            EXPECT_FALSE(retriever.start()) << url;
            EXPECT_EQ(outcome.completions, 0) << url;
        }
    });
}

TEST(UrlRetriever, AClosedPortIsTriedThreeTimesWithinTheTimeOut)
{
    IsolatedNetwork::run([] {
        ScopedCapturingLogger log;
        Outcome outcome;
        const int64_t startMs = Utils::getMonotonicMs();
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setPort(9); // nothing listens inside the namespace
        retriever.setUrl("/x");
        attach(retriever, outcome);
        ASSERT_TRUE(retriever.start());
        ASSERT_TRUE(waitForCompletion(outcome));
        EXPECT_GE(outcome.atMs - startMs, 5000);
        EXPECT_EQ(outcome.status, 0);
        int attempts = 0;
        for (const std::string& text : log.logger.texts(ILogger::levelDebug, "UrlRetriever"))
            attempts += text.find("trying connection to '127.0.0.1'") != std::string::npos ? 1 : 0;
        EXPECT_EQ(attempts, 3);
    });
}

TEST(UrlRetriever, ASilentServerEndsTheFetchAtTheTimeOutWithStatusZero)
{
    std::atomic<bool> release{false};
    LoopbackServer server([&](Peer& peer) {
        peer.readRequest();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    Outcome outcome;
    const int64_t startMs = Utils::getMonotonicMs();
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port);
    retriever.setUrl("/x");
    attach(retriever, outcome);
    ASSERT_TRUE(retriever.start());
    ASSERT_TRUE(waitForCompletion(outcome));
    release = true;
    EXPECT_GE(outcome.atMs - startMs, 5000);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.completions, 1);
}

TEST(UrlRetriever, StopEndsAFetchInProgressAndCallsBackOnce)
{
    std::atomic<bool> release{false};
    std::atomic<bool> requested{false};
    LoopbackServer server([&](Peer& peer) {
        peer.readRequest();
        requested = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    Outcome outcome;
    auto retriever = std::make_unique<UrlRetriever>();
    retriever->setHost("127.0.0.1");
    retriever->setPort(server.port);
    retriever->setUrl("/x");
    retriever->setTimeoutMsForTesting(60000);
    attach(*retriever, outcome);
    ASSERT_TRUE(retriever->start());
    // Stopped once the request is out and the answer awaited, however long that took to come.
    ASSERT_TRUE(eventually([&] { return requested.load(); }));
    retriever->stop();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.body, "");
    retriever.reset();
    release = true;
}

TEST(UrlRetriever, VerifiesThePeerAgainstItsOwnAuthoritiesAndTheHost)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const Identity ca = authority("discovery test CA");
    const Identity otherCa = authority("another CA");
    const Identity good = issued(ca, "IP:127.0.0.1");
    const Identity wrongName = issued(ca, "DNS:elsewhere.example,IP:10.9.9.9");
    const Identity expired = issued(ca, "IP:127.0.0.1", "20210101000000Z");
    const Identity selfSigned = CryptoTestSupport::makeIdentity({.subject = {{"CN", "device"}}});
    const Identity selfSignedExpired = CryptoTestSupport::makeIdentity(
        {.subject = {{"CN", "device"}}, .notBefore = "20200101000000Z", .notAfter = "20210101000000Z"});

    const struct {
        const char* what;
        const Identity& server;
        std::vector<std::string> cas;
        bool verify;
        bool allowSelfSigned;
        int status;
        const char* denial; // an error line of the retriever
    } cases[] = {
        {"CA listed, IP SAN", good, {ca.certificatePem}, true, false, 200, nullptr},
        {"CA missing",
         good,
         {otherCa.certificatePem},
         true,
         false,
         0,
         "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate - denying access"},
        {"wrong name",
         wrongName,
         {ca.certificatePem},
         true,
         false,
         0,
         "X509_verify_cert returned 0, errorCode=64, msg=IP address mismatch - denying access"},
        {"expired", expired, {ca.certificatePem}, true, true, 0, "far-end's certificate has expired - denying access"},
        {"expired self-signed, allowed",
         selfSignedExpired,
         {ca.certificatePem},
         true,
         true,
         0,
         "far-end's certificate has expired - denying access"},
        {"self-signed, not allowed",
         selfSigned,
         {ca.certificatePem},
         true,
         false,
         0,
         "far-end presented a self-signed certificate - denying access"},
        {"self-signed, allowed", selfSigned, {ca.certificatePem}, true, true, 200, nullptr},
        {"verification off", selfSignedExpired, {}, false, false, 200, nullptr},
    };
    for (const auto& c : cases) {
        ScopedCapturingLogger log;
        SSL_CTX* context = serverContext(c.server);
        Outcome outcome;
        {
            LoopbackServer server(serveOk, context);
            UrlRetriever retriever;
            retriever.setUrl("https://127.0.0.1:" + std::to_string(server.port) + "/doc");
            ConfigurationObjects::Tls tls;
            tls.verifyPeers = c.verify;
            tls.allowSelfSignedCertificates = c.allowSelfSigned;
            tls.caCertificates = c.cas;
            retriever.setTls(&tls);
            retriever.setTimeoutMsForTesting(c.status == 200 ? 5000 : 1000);
            attach(retriever, outcome);
            ASSERT_TRUE(retriever.start()) << c.what;
            ASSERT_TRUE(waitForCompletion(outcome)) << c.what;
            retriever.stop();
        }
        SSL_CTX_free(context);
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(outcome.body, c.status == 200 ? "ok" : "") << c.what;
        if (c.denial != nullptr) {
            EXPECT_GE(log.logger.count(ILogger::levelError, "UrlRetriever", c.denial), 1) << c.what;
        }
    }
}

TEST(UrlRetriever, PresentsItsClientCertificateAndRefusesOneThatDoesNotLoad)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const Identity ca = authority("discovery test CA");
    const Identity server = issued(ca, "IP:127.0.0.1");
    const Identity client = CryptoTestSupport::makeIdentity({.subject = {{"CN", "ostrel client"}}});

    SSL_CTX* context = serverContext(server, true);
    Outcome outcome;
    std::string subject;
    {
        LoopbackServer loopback(serveOk, context);
        UrlRetriever retriever;
        retriever.setUrl("https://127.0.0.1:" + std::to_string(loopback.port) + "/doc");
        retriever.setCertificate(client.certificatePem, client.keyPem);
        ConfigurationObjects::Tls tls;
        tls.caCertificates = {ca.certificatePem};
        retriever.setTls(&tls);
        attach(retriever, outcome);
        ASSERT_TRUE(retriever.start());
        ASSERT_TRUE(waitForCompletion(outcome));
        retriever.stop();
        subject = loopback.clientCertificateSubject;
    }
    SSL_CTX_free(context);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(subject, "/CN=ostrel client");

    UrlRetriever refused;
    Outcome none;
    attach(refused, none);
    refused.setUrl("https://127.0.0.1:1/doc");
    refused.setCertificate("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n",
                           client.keyPem);
    EXPECT_FALSE(refused.start());
    refused.stop();
    EXPECT_EQ(none.completions, 0);
}

} // namespace UrlRetrieverTests
