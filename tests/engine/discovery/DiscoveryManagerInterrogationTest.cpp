// Interrogations end to end: datagrams through the manager's own connections, fetches from test
// servers on loopback or veth addresses of a network namespace the test makes, and the results
// posted back to the manager as the engine does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "engine/discovery/UrlRetriever.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "tests/engine/discovery/DiscoveryTestSupport.hpp"
#include "tests/engine/discovery/RecordingDiscoveryListener.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace DiscoveryManagerInterrogationTests {

namespace {

using CryptoTestSupport::Identity;
using DiscoveryTest::HttpServer;

// Fetches run on threads of a loaded machine: the waits are generous.
constexpr std::chrono::seconds patience(30);

using RecordingListener = DiscoveryTest::RecordingDiscoveryListener;

// A started manager on its own queue and discovery state.
struct Running {
    // The order matters: the listener and executor are in place before start, so the first report
    // already has somewhere to go. The checks are EXPECT because a gtest ASSERT returns from its
    // function, which a constructor does not allow.
    explicit Running(const ConfigurationObjects::DiscoveryConfiguration& configuration)
    {
        queue.setName("engineMainQ");
        queue.start(1);
        manager = new DiscoveryManager(state);
        manager->addRef();
        manager->setExecutor(&queue);
        manager->setListener(&listener);
        EXPECT_TRUE(manager->configure(&configuration));
        EXPECT_TRUE(manager->start());
    }
    // Takes things down in the reverse sense: the manager stops first, then the state and the
    // queue, and the manager's reference goes last. The body runs before any member is destroyed,
    // so the manager is released while the state and listener it was given still exist.
    ~Running()
    {
        // Stopping as a queue task, and waiting for it, puts the stop behind whatever the queue
        // was already running for the manager.
        queue.submitAndWait("stop", [this] { manager->stop(); });
        state.shutdown();
        queue.stop();
        manager->setListener(nullptr);
        manager->release();
    }
    // Blocks until the work has run, so lambdas may capture the caller's locals by reference. A
    // failed ASSERT here leaves this helper only; the test goes on. Calling it while the queue is
    // held would wait for the whole hold.
    void onQueue(const std::function<void()>& work) { ASSERT_TRUE(queue.submitAndWait("test", work)); }
    // Hands the datagram straight to the packet handler, with no socket involved, so its effect
    // can be checked as soon as this returns. The default sender is the host that the tests'
    // locations name, as a device is fetched from its own address.
    void ssdp(const std::string& datagram, const char* from = "127.0.0.1")
    {
        onQueue([&] {
            const auto sender = DiscoveryTest::ipv4Sender(from);
            manager->processSsdpPacket(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(),
                                       sender.data(), sender.size());
        });
    }

    // Declared first and so destroyed last: the manager is built on a reference to this state, and
    // the queue and listener go before it.
    DiscoveryState state;
    TaskExecutor queue;
    RecordingListener listener;
    DiscoveryManager* manager = nullptr;
};

// Builds the announcement of one device. For "dev-1", 3 the headers are X-MIROLAN-ID: dev-1 and
// X-MIROLAN-CV: 3, the version whose change makes the manager fetch again. The age of 1800 seconds
// is far above the 30 second waits, so no device expires in the middle of a test.
std::string device(const std::string& id, int version, const std::string& location)
{
    return DiscoveryTest::notify("X-MIROLAN-ID: " + id + "\r\nX-MIROLAN-CV: " + std::to_string(version)
                                 + "\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=1800\r\n");
}

// The description a device serves: its own id under thingInfo and one raw group for each id, in
// the order given. The tests rely on that order when they compare the list of events.
std::string mirolanConfiguration(const std::string& deviceId, const std::vector<std::string>& groupIds)
{
    nlohmann::json groups = nlohmann::json::array();
    for (const std::string& id : groupIds)
        groups.push_back(GroupEngineTesting::rawGroup(id));
    return nlohmann::json{{"thingInfo", {{"id", deviceId}}}, {"talkGroups", groups}}.dump();
}

// Sends one datagram from a socket bound to the given local address.
void sendDatagram(const std::string& bytes, const char* from, const char* to, const char* device = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Without this option the kernel refuses to send to 255.255.255.255.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // The limited broadcast address does not say which link it is meant for; binding to a device
    // makes the datagram leave by that one.
    if (device != nullptr)
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device)));
    // The port stays zero, so the kernel picks a free one. Only the source address matters here,
    // since it is what the receiver compares with the host in the location.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    in_addr interfaceAddress{};
    inet_pton(AF_INET, from, &interfaceAddress);
    // A multicast datagram leaves by the interface chosen here, not by the one its source address
    // would suggest, so the same address is used for both.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1900);
    inet_pton(AF_INET, to, &target.sin_addr);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Appends one extension, given in OpenSSL's configuration syntax. This changes the part of the
// certificate that is signed, so the caller must sign it again and renew its PEM text before use.
// X509_add_ext stores a copy, which is why the extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate authority able to issue others: without CA:TRUE and keyCertSign, a verifying
// client would reject the chain. It signs itself after both extensions are in, and the PEM is
// taken last so that it carries the final signature.
Identity authority()
{
    Identity ca = CryptoTestSupport::makeIdentity({.subject = {{"CN", "gateway test CA"}}});
    addExtension(ca.certificate, ca.certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.certificate, ca.certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca.certificate, ca.key, EVP_sha256());
    ca.certificatePem = CryptoTestSupport::pemOf(ca.certificate);
    return ca;
}

// A server certificate issued by the given authority. The client connects to a numeric address,
// which is matched against an IP entry among the alternative names and not against a DNS name,
// hence IP:127.0.0.1. The authority's key signs it again once that entry is added.
Identity serverIdentity(const Identity& ca)
{
    CryptoTestSupport::IdentityOptions options;
    options.issuer = &ca;
    options.serial = 2;
    options.subject = {{"CN", "gateway"}};
    Identity id = CryptoTestSupport::makeIdentity(options);
    addExtension(id.certificate, ca.certificate, NID_subject_alt_name, "IP:127.0.0.1");
    X509_sign(id.certificate, ca.key, EVP_sha256());
    id.certificatePem = CryptoTestSupport::pemOf(id.certificate);
    return id;
}

// Asks every client for its certificate and accepts whatever it shows.
SSL_CTX* serverContext(const Identity& server)
{
    // The caller owns the context. The tests free it after the block that holds the server using
    // it has ended.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, server.certificate);
    SSL_CTX_use_PrivateKey(context, server.key);
    // SSL_VERIFY_PEER is what makes the server ask at all. A client that shows no certificate
    // still gets through, so the tests have to look at the recorded subjects to know that one was
    // sent.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return context;
}

std::string serviceAt(int port, const std::string& path)
{
    return nlohmann::json{{"type", "_vtqmirolancore._tcp"}, {"uri", "http://127.0.0.1:" + std::to_string(port) + path}}
        .dump();
}

// Holds the engine queue with a task of its own until released (or destroyed); the task's state
// outlives the hold, which may go before the task has seen the release.
class QueueHold {
public:
    // Returns once the task is running and not merely queued. The queue is started with a single
    // thread, so from then on no other task of it can run until the release.
    explicit QueueHold(TaskExecutor& queue)
    {
        // The lambda takes its own copy of the shared pointer. Capturing this instead would leave
        // the loop reading a destroyed object when the hold goes first.
        queue.submit("hold", [flags = flags] {
            flags->holding = true;
            while (!flags->released)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        EXPECT_TRUE(eventually([&] { return flags->holding.load(); }, patience));
    }
    ~QueueHold() { flags->released = true; }

private:
    struct Flags {
        std::atomic<bool> holding{false};
        std::atomic<bool> released{false};
    };
    // Set by its initialiser before the constructor's body runs, so the task submitted there
    // already finds the flags.
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();
};

// Every line written, for the message of a failed wait.
std::string written(CapturingLogger& logger)
{
    std::string text;
    for (const CapturedLine& line : logger.lines())
        text += line.tag + ": " + line.text + "\n";
    return text;
}

} // namespace

TEST(DiscoveryInterrogation, SsdpDevicesAreFetchedFromTheirOwnAddressAndRefetchedOnANewVersion)
{
    IsolatedNetwork::run([] {
        ScopedCapturingLogger log;
        // Atomic because the server answers while the test's own thread is busy waiting.
        std::atomic<int> served{0};
        HttpServer server("127.0.0.1", 0, [&](const std::string&) {
            ++served;
            return DiscoveryTest::ok(mirolanConfiguration("dev-1", {"G1", "G2"}));
        });
        ASSERT_TRUE(server.bound);
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.mirolan.enabled = true;
        configuration.mirolan.interfaceName = "lo";
        configuration.mirolan.security.certificate = "unused for http";
        configuration.mirolan.security.key = "unused for http";
        Running r(configuration);
        const std::string location = "http://127.0.0.1:" + std::to_string(server.port) + "/cfg";

        // Sent again until the connection has joined; a repeat only moves the device's deadline.
        ASSERT_TRUE(eventually(
            [&] {
                // Asked before each sending, so no further datagram goes out once the answer is
                // in. G2 is the last group listed, so seeing it means that G1 has been reported as
                // well.
                if (r.listener.saw("assetDiscovered|G2"))
                    return true;
                sendDatagram(device("dev-1", 3, location), "127.0.0.1", "239.255.255.250");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            },
            patience))
            << written(log.logger);
        const std::vector<std::string> requests = server.requests();
        // However many times the notify was sent, one request was made: the same id with the same
        // version does not cause another fetch.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rfind("GET /cfg HTTP/1.1\r\n", 0), 0u) << requests[0];
        // The port of the location is used to connect but is not repeated in the Host header.
        EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << requests[0];
        EXPECT_EQ(r.listener.events(), (std::vector<std::string>{"assetDiscovered|G1", "assetDiscovered|G2"}));
        ConfigurationObjects::Group g1;
        ASSERT_TRUE(g1.deserialize(GroupEngineTesting::rawGroup("G1").dump()));
        // The listener gets the group as the Group type writes it, not the device's own text, so
        // the expected value takes the same way through deserialize and serialize.
        EXPECT_EQ(r.listener.jsons()[0], g1.serialize(-1));

        // A newer version: the assets go, the first with a warning (the device's others are held
        // back), and come back from a new fetch.
        r.listener.clear();
        log.logger.clear();
        sendDatagram(device("dev-1", 4, location), "127.0.0.1", "239.255.255.250");
        // The listener was cleared before version 4 was sent, so this can only be the second
        // report of G2, the last of the four events compared below.
        ASSERT_TRUE(eventually([&] { return r.listener.saw("assetDiscovered|G2"); }, patience)) << written(log.logger);
        EXPECT_EQ(r.listener.events(), (std::vector<std::string>{"assetUndiscovered|G1", "assetUndiscovered|G2",
                                                                 "assetDiscovered|G1", "assetDiscovered|G2"}));
        EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager"),
                  (std::vector<std::string>{"asset 'G1' has removed due to it's hosting service being removed"}));
        EXPECT_EQ(served.load(), 2);

        // Another host in the location is never fetched; the device after it is.
        sendDatagram(device("dev-2", 1, "http://127.0.0.2:" + std::to_string(server.port) + "/cfg"), "127.0.0.1",
                     "239.255.255.250");
        // This device also serves as a marker. Its notify is sent after the one for dev-2, so once
        // its fetch is counted the earlier datagram has had its turn. Two fetches of dev-1 and
        // this one make three; a fetch of dev-2 would show as an extra one, and the third request
        // must be for /cfg3.
        sendDatagram(device("dev-3", 1, location + "3"), "127.0.0.1", "239.255.255.250");
        ASSERT_TRUE(eventually([&] { return served.load() == 3; }, patience));
        EXPECT_EQ(server.requests()[2].rfind("GET /cfg3 HTTP/1.1\r\n", 0), 0u);
        EXPECT_FALSE(r.manager->hasService("dev-2"));
    });
}

TEST(DiscoveryInterrogation, ANotifyToTheBroadcastAddressReachesTheBroadcastConnection)
{
    IsolatedNetwork::run([] {
        ASSERT_EQ(0, std::system("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"
                                 " && ip addr add 192.0.2.1/24 dev v0 && ip addr add 192.0.2.2/24 dev v1"));
        HttpServer server("192.0.2.1", 0,
                          [](const std::string&) { return DiscoveryTest::ok(mirolanConfiguration("dev-b", {"B1"})); });
        ASSERT_TRUE(server.bound);
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.mirolan.enabled = true;
        configuration.mirolan.interfaceName = "v1";
        configuration.mirolan.security.certificate = "unused for http";
        configuration.mirolan.security.key = "unused for http";
        Running r(configuration);
        const std::string location = "http://192.0.2.1:" + std::to_string(server.port) + "/cfg";
        ASSERT_TRUE(eventually(
            [&] {
                if (r.listener.saw("assetDiscovered|B1"))
                    return true;
                sendDatagram(device("dev-b", 1, location), "192.0.2.1", "255.255.255.255", "v0");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            },
            patience));
        EXPECT_TRUE(r.manager->hasService("dev-b"));
    });
}

TEST(DiscoveryInterrogation, MirolanFetchesUseTlsAndTheClientCertificateOnlyForHttps)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    ScopedCapturingLogger log;
    const Identity ca = authority();
    const Identity server = serverIdentity(ca);
    const Identity client = CryptoTestSupport::makeIdentity({.subject = {{"CN", "mirolan client"}}});
    SSL_CTX* tls = serverContext(server);
    const std::string body = mirolanConfiguration("dev-1", {"G1"});
    {
        HttpServer secure(
            "127.0.0.1", 0, [&](const std::string&) { return DiscoveryTest::ok(body); }, tls);
        HttpServer plain("127.0.0.1", 0, [&](const std::string&) { return DiscoveryTest::ok(body); });
        HttpServer missing("127.0.0.1", 0, [](const std::string&) { return DiscoveryTest::notFound(); });
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.mirolan.security.certificate = client.certificatePem;
        configuration.mirolan.security.key = client.keyPem;
        // The authority is given in the configuration here; the test of the trellisware radios
        // puts it into the system's trust store instead.
        configuration.mirolan.tls.caCertificates = {ca.certificatePem};
        Running r(configuration);
        const auto service = [](const std::string& uri) {
            return nlohmann::json{{"type", "_vtqmirolancore._tcp"}, {"uri", uri}}.dump();
        };
        r.onQueue([&] {
            // The scheme is in capitals on purpose: it must be recognised as https whatever its
            // case.
            r.manager->platformServiceDiscovered("S1",
                                                 service("HTTPS://127.0.0.1:" + std::to_string(secure.port) + "/c"));
        });
        ASSERT_TRUE(eventually([&] { return r.listener.saw("assetDiscovered|G1"); }, patience));
        // The subject is recorded from the handshake, so this shows that the configured client
        // certificate was really presented.
        EXPECT_EQ(secure.clientSubjects(), std::vector<std::string>{"/CN=mirolan client"});
        r.onQueue([&] {
            // The same service id now points to the plain server, which serves the same body. G1
            // is already known, hence a rediscovery and not a second discovery.
            r.manager->platformServiceDiscovered("S1",
                                                 service("http://127.0.0.1:" + std::to_string(plain.port) + "/c"));
        });
        ASSERT_TRUE(eventually([&] { return r.listener.saw("assetRediscovered|G1"); }, patience));
        EXPECT_EQ(plain.requests().size(), 1u);

        r.listener.clear();
        r.onQueue([&] {
            r.manager->platformServiceDiscovered("S1",
                                                 service("http://127.0.0.1:" + std::to_string(missing.port) + "/c"));
        });
        ASSERT_TRUE(eventually(
            [&] { return log.logger.count(kError, "DiscoveryManager", "mirolan interrogation failed") == 1; },
            patience));
        // An empty task works as a barrier: whatever the failed fetch had put on the queue before
        // it has run by the time the events are checked.
        r.onQueue([] {});
        EXPECT_TRUE(r.listener.events().empty());
    }
    SSL_CTX_free(tls);
}

TEST(DiscoveryInterrogation, TrelliswareRadiosAreFetchedInPairsOverHttpsOnPort443)
{
    IsolatedNetwork::run([] {
        ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
        ScopedCapturingLogger log;
        const Identity ca = authority();
        const Identity server = serverIdentity(ca);
        const Identity client = CryptoTestSupport::makeIdentity({.subject = {{"CN", "trellisware client"}}});
        // The system's trust store holds the test CA only.
        bool overlaid = false;
        // The default path of the linked OpenSSL and a common path of distributions are both
        // covered. The call stands to the left of the || so that a success on the first path does
        // not skip the second; one success is enough.
        for (const char* path : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt"})
            overlaid = IsolatedNetwork::overlayFile(path, ca.certificatePem) || overlaid;
        ASSERT_TRUE(overlaid);
        // Comes after the overlay, so that the trust store is switched on with the test CA already
        // in place.
        Crypto::setOsCertificateStoreNames(nullptr);
        Crypto::setUseOsTrustStore(false);
        Crypto::setUseOsTrustStore(true);

        const std::string radio =
            R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha","comsec_key":"K1"}]})";
        const std::string gateway =
            R"([{"ingress":{"enable":true,"address":"239.10.0.1","port":5004},"egress":{"enable":true,"address":"239.10.0.1","port":5004}}])";
        // These two flags let the test steer the server from outside: one keeps the radio's answer
        // back, the other turns the gateway's answer into a 404.
        std::atomic<bool> holdRadio{true};
        std::atomic<bool> failGateway{false};
        SSL_CTX* tls = serverContext(server);
        {
            // Port 443 has to be taken literally, which the private network namespace makes
            // possible without disturbing the host.
            HttpServer https(
                "127.0.0.1", 443,
                [&](const std::string& request) {
                    if (request.rfind("GET /raw/tww/configuration HTTP/1.1\r\n", 0) == 0) {
                        while (holdRadio)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        return DiscoveryTest::ok(radio);
                    }
                    if (request.rfind("GET /raw/voice_gateway/configuration HTTP/1.1\r\n", 0) == 0)
                        return failGateway ? DiscoveryTest::notFound() : DiscoveryTest::ok(gateway);
                    return DiscoveryTest::notFound();
                },
                tls);
            ASSERT_TRUE(https.bound);
            ConfigurationObjects::DiscoveryConfiguration configuration;
            configuration.trellisware.enabled = true;
            configuration.trellisware.security.certificate = client.certificatePem;
            configuration.trellisware.security.key = client.keyPem;
            Running r(configuration);
            // The record names port 8443, yet the server listens on 443: the fetches must go to
            // the fixed port and take just the address from the record.
            const std::string record =
                R"({"type":"_cheetahs._tcp","name":"radio","address":{"address":"127.0.0.1","port":8443}})";

            // The gateway answers first: nothing is reported until the radio has answered too.
            r.onQueue([&] { r.manager->platformServiceDiscovered("R1", record); });
            // The radio's handler is still looping, so the one finished fetch is the gateway's.
            // Half a pair must not produce an event.
            ASSERT_TRUE(eventually([&] { return r.state.finishedCount() == 1; }, patience));
            EXPECT_TRUE(r.listener.events().empty());
            holdRadio = false;
            ASSERT_TRUE(eventually([&] { return r.listener.events().size() == 1; }, patience)) << written(log.logger);
            EXPECT_EQ(r.listener.events()[0].rfind("assetDiscovered|", 0), 0u);
            EXPECT_EQ(nlohmann::json::parse(r.listener.jsons()[0])["name"], "Alpha");
            // One subject for each connection: both fetches of the pair showed the client
            // certificate.
            EXPECT_EQ(https.clientSubjects(),
                      (std::vector<std::string>{"/CN=trellisware client", "/CN=trellisware client"}));

            // Another report: another pair. One that fails: only the failure is logged.
            r.onQueue([&] { r.manager->platformServiceRediscovered("R1", record); });
            ASSERT_TRUE(eventually([&] { return r.listener.events().size() == 2; }, patience));
            EXPECT_EQ(r.listener.events()[1].rfind("assetRediscovered|", 0), 0u);
            // Two requests for the first pair and two for the second.
            EXPECT_EQ(https.requests().size(), 4u);
            // Only the gateway fails from here on; the radio still answers. One failed half is
            // enough to drop the pair, and it is logged once.
            failGateway = true;
            r.onQueue([&] { r.manager->platformServiceRediscovered("R1", record); });
            ASSERT_TRUE(eventually(
                [&] { return log.logger.count(kError, "DiscoveryManager", "trellisware interrogation failed") == 1; },
                patience));
            r.onQueue([&] { r.manager->performHousekeeping(); });
            EXPECT_EQ(r.listener.events().size(), 2u) << "no report, and the assets never age";
            EXPECT_EQ(r.manager->assetCount(), 1u);
        }
        SSL_CTX_free(tls);
    });
}

TEST(DiscoveryInterrogation, NewDevicesBeyondTheBoundOfFetchesWaitForALaterNotify)
{
    IsolatedNetwork::run([] {
        ScopedCapturingLogger log;
        ConfigurationObjects::DiscoveryConfiguration configuration;
        Running r(configuration);
        // Nothing listens on port 9: every fetch retries until its time-out.
        size_t most = 0;
        // Each call returns after its notify has been handled, so the number in flight is sampled
        // after every device. It climbs to the bound and stays there while the remaining devices
        // are turned away.
        for (int i = 0; i < 200; ++i) {
            r.ssdp(device("d" + std::to_string(i), 1, "http://127.0.0.1:9/cfg"));
            most = std::max(most, r.state.inFlightCount());
            EXPECT_LE(threadsNamed("urlRetriever"), static_cast<int>(DiscoveryManager::maxRetrievalsInFlight));
        }
        // Equality checks both sides: the bound was reached and it was not exceeded. Devices
        // turned away are not kept as services, and all their refusals share one warning.
        EXPECT_EQ(most, DiscoveryManager::maxRetrievalsInFlight);
        EXPECT_EQ(r.manager->serviceCount(), DiscoveryManager::maxRetrievalsInFlight);
        EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager").size(), 1u) << "throttled";
        // Each accepted fetch ends by its time-out and logs one failure, so the error count equals
        // the bound.
        ASSERT_TRUE(eventually([&] { return r.state.inFlightCount() == 0; }, patience));
        EXPECT_EQ(log.logger.count(kError, "DiscoveryManager", "mirolan interrogation failed"),
                  static_cast<int>(DiscoveryManager::maxRetrievalsInFlight));
        // With the bound below 100 this device was among those turned away in the loop. Now that
        // the fetches are over, the same notify is accepted.
        r.ssdp(device("d100", 1, "http://127.0.0.1:9/cfg"));
        EXPECT_TRUE(r.manager->hasService("d100"));
    });
}

// A finished fetch waits for housekeeping to join its thread; its body, which a device makes as
// large as it likes, is not kept that long.
TEST(DiscoveryInterrogation, AFinishedFetchLetsGoOfItsBodyAtOnce)
{
    ScopedCapturingLogger log;
    // A megabyte before the one talk group: it is taken only from a body read whole.
    const std::string body = nlohmann::json{{"thingInfo", {{"id", "dev-1"}}},
                                            {"padding", std::string(1024 * 1024, 'x')},
                                            {"talkGroups", {GroupEngineTesting::rawGroup("G1")}}}
                                 .dump();
    // The JSON library writes object keys in sorted order, so "padding" comes before "talkGroups".
    // This makes sure the group really lies beyond the first 1,048,576 bytes.
    ASSERT_GT(body.find("talkGroups"), 1024u * 1024u);
    HttpServer server("127.0.0.1", 0, [&](const std::string&) { return DiscoveryTest::ok(body); });
    ASSERT_TRUE(server.bound);
    ConfigurationObjects::DiscoveryConfiguration configuration;
    Running r(configuration);
    for (int i = 0; i < 4; ++i)
        r.onQueue(
            [&] { r.manager->platformServiceDiscovered("S" + std::to_string(i), serviceAt(server.port, "/cfg")); });
    // Finished fetches must still be held for the count to reach four, which is exactly the state
    // in which their bodies are measured.
    ASSERT_TRUE(eventually([&] { return r.state.finishedCount() == 4; }, patience)) << written(log.logger);
    EXPECT_EQ(r.state.finishedBodyBytes(), 0u);
    // Four services serve the same body, so whichever is read first discovers G1 and the other
    // three find it known. The order in which they finish does not matter.
    EXPECT_EQ(r.listener.events(), (std::vector<std::string>{"assetDiscovered|G1", "assetRediscovered|G1",
                                                             "assetRediscovered|G1", "assetRediscovered|G1"}));
}

// A description waits for its turn to be read on its fetch's thread: until it is read, the fetch
// counts against the bound of fetches in flight, so that descriptions cannot pile up.
TEST(DiscoveryInterrogation, DescriptionsWaitingToBeReadCountAgainstTheBoundOfFetches)
{
    ScopedCapturingLogger log;
    HttpServer server("127.0.0.1", 0,
                      [](const std::string&) { return DiscoveryTest::ok(mirolanConfiguration("dev-1", {"G1"})); });
    ASSERT_TRUE(server.bound);
    ConfigurationObjects::DiscoveryConfiguration configuration;
    Running r(configuration);
    {
        // Holding this mutex keeps every fetch thread from reading its description. It is let go
        // at the end of the block.
        std::unique_lock<std::mutex> turn(r.state.readingTurn());
        // Fills the bound exactly. Each onQueue returns although the turn is taken, so the queue
        // itself does not wait for the reading.
        for (size_t i = 0; i < DiscoveryManager::maxRetrievalsInFlight; ++i)
            r.onQueue(
                [&] { r.manager->platformServiceDiscovered("S" + std::to_string(i), serviceAt(server.port, "/cfg")); });
        // The server has seen every request, so what is left to do is finishing the answers and
        // the reading, which cannot begin yet.
        ASSERT_TRUE(
            eventually([&] { return server.requests().size() == DiscoveryManager::maxRetrievalsInFlight; }, patience));
        EXPECT_EQ(r.state.inFlightCount(), DiscoveryManager::maxRetrievalsInFlight);
        // No place is free, so the notify is dropped and the device is not remembered.
        r.ssdp(device("d1", 1, "http://127.0.0.1:9/cfg"));
        EXPECT_FALSE(r.manager->hasService("d1"));
        EXPECT_TRUE(r.listener.events().empty());
    }
    ASSERT_TRUE(eventually([&] { return r.state.inFlightCount() == 0; }, patience));
    // One event for each fetch: a discovery of G1 from the first one read, rediscoveries from the
    // others.
    EXPECT_EQ(r.listener.events().size(), DiscoveryManager::maxRetrievalsInFlight);
    // The same notify as before, accepted now that the places are free again.
    r.ssdp(device("d1", 1, "http://127.0.0.1:9/cfg"));
    EXPECT_TRUE(r.manager->hasService("d1"));
}

TEST(DiscoveryInterrogation, AFetchCompletingAfterTheListenerHasGoneReportsToNobody)
{
    ScopedCapturingLogger log;
    // Keeps the response back until the manager has stopped and the listener is deleted, which
    // fixes the order the test is about.
    std::atomic<bool> answer{false};
    HttpServer server("127.0.0.1", 0, [&](const std::string&) {
        while (!answer)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return DiscoveryTest::ok(mirolanConfiguration("dev-1", {"G1"}));
    });
    ASSERT_TRUE(server.bound);
    DiscoveryState state;
    TaskExecutor queue;
    queue.setName("engineMainQ");
    queue.start(1);
    // On the heap, so that it can be deleted while the fetch is still under way. A late report
    // through the old pointer would touch freed memory.
    auto* listener = new RecordingListener();
    auto* manager = new DiscoveryManager(state);
    // Balanced by the release at the end. The reference keeps the manager alive for the checks
    // made after it has stopped.
    manager->addRef();
    manager->setListener(listener);
    ASSERT_TRUE(manager->start());
    manager->platformServiceDiscovered(
        "S1", nlohmann::json{{"type", "_vtqmirolancore._tcp"},
                             {"uri", "http://127.0.0.1:" + std::to_string(server.port) + "/cfg"}}
                  .dump());
    // The request has arrived and its handler is waiting, so the fetch is certainly in flight when
    // the manager stops.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }, patience));
    // The engine's clean-up: it stops the manager, leaves as its listener and is gone.
    manager->stop();
    // The listener is detached before it is deleted; the other way round the manager would hold a
    // dangling pointer for a moment.
    manager->setListener(nullptr);
    delete listener;
    answer = true;
    ASSERT_TRUE(eventually([&] { return state.finishedCount() == 1; }, patience));
    // The fetch itself still completes and is logged as a success; it is the taking of its result
    // that the stopped manager declines.
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "DiscoveryManager", "mirolan interrogation succeeded"), 1);
    EXPECT_EQ(manager->assetCount(), 0u) << "a stopped manager takes nothing";
    // The finished fetch is cleared away before the manager's reference is dropped.
    state.deleteFinished();
    manager->release();
    queue.stop();
}

// A device answers with a description of 4.05 MB listing 150,000 talk groups: it is read, cut to
// the room of the assets table and taken into it while the engine queue is held throughout, so no
// task of the queue ever spends time on it.
TEST(DiscoveryInterrogation, ADescriptionOfThousandsOfTalkGroupsIsTakenWithoutTheEngineQueue)
{
    ScopedCapturingLogger log;
    const std::string body = DiscoveryTest::manyTalkGroups("dev-1", 150000);
    ASSERT_GT(body.size(), 4000000u);
    // Below the largest body the retriever accepts, so a cut seen later comes from the table's
    // room and not from a refused or shortened body.
    ASSERT_LT(body.size(), UrlRetriever::maxBodyBytes);
    HttpServer server("127.0.0.1", 0, [&](const std::string&) { return DiscoveryTest::ok(body); });
    ASSERT_TRUE(server.bound);
    ConfigurationObjects::DiscoveryConfiguration configuration;
    Running r(configuration);
    {
        QueueHold hold(r.queue);
        // Called directly on the test's thread: going through onQueue would wait for the very
        // queue that is being held.
        r.manager->platformServiceDiscovered("dev-1", serviceAt(server.port, "/cfg"));
        // Reading megabytes takes long on a loaded machine: waited for while it builds and takes.
        ASSERT_TRUE(
            eventuallyWhileProgressing([&] { return r.manager->assetCount() == DiscoveryManager::maxTableRows; },
                                       [&] { return r.state.groupsBuilt() + r.manager->assetCount(); }))
            << r.manager->assetCount() << " assets\n"
            << written(log.logger);
        // Still inside the hold: the fetch must come to its end without any help from the queue.
        ASSERT_TRUE(eventually([&] { return r.state.inFlightCount() == 0; }, patience));
    }
    // What was built and what is kept: the table's room, never the 150,000 listed.
    EXPECT_EQ(r.state.groupsBuilt(), DiscoveryManager::maxTableRows);
    // The table has two limits, rows and bytes. These small groups run into the limit on rows, and
    // the bytes must stay within theirs as well.
    EXPECT_LE(r.manager->assetBytes(), DiscoveryManager::maxAssetBytes);
    EXPECT_EQ(r.listener.events().size(), DiscoveryManager::maxTableRows);
    EXPECT_EQ(r.listener.events().front(), "assetDiscovered|G0x00000");
    // Ids are numbered from zero in hexadecimal, so 4096 groups end at 0x00fff, which is 4095. The
    // groups kept are the first ones in the order the device listed them.
    EXPECT_EQ(r.listener.events().back(), "assetDiscovered|G0x00fff");
    // The figures have to add up: 150000 listed less 4096 taken leaves 145904 past the room, with
    // none refused for a long id or a large group.
    EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager"),
              std::vector<std::string>{"description of device dev-1: 4096 of 150000 talk group(s) taken - 145904 past "
                                       "the assets table's room (4096 rows, 16777216 bytes), 0 with an id over 256 "
                                       "bytes, 0 whose group is over 65536 bytes"});
}

// Devices each listing one talk group whose name takes 4,000,000 bytes: nothing of them is kept.
TEST(DiscoveryInterrogation, DevicesServingGroupsOfMegabytesLeaveNothingBehind)
{
    ScopedCapturingLogger log;
    constexpr int devices = 64;
    // Far above the 65536 bytes a single group may take, while the whole body still has to be read
    // before that can be known.
    const std::string name(4000000, 'n');
    HttpServer server("127.0.0.1", 0, [&](const std::string& request) {
        // For "GET /dev-7 HTTP/1.1" the name starts at 5 and the next space is at 10, so five
        // characters are taken: "dev-7".
        const std::string device = request.substr(5, request.find(' ', 5) - 5); // "GET /<device> ..."
        // Device id and group id both carry the name, so no two devices describe the same group
        // and none can be dropped as a repeat.
        return DiscoveryTest::ok("{\"thingInfo\":{\"id\":\"" + device + "\"},\"talkGroups\":[{\"type\":1,\"id\":\"G-"
                                 + device + "\",\"name\":\"" + name + "\"}]}");
    });
    ASSERT_TRUE(server.bound);
    ConfigurationObjects::DiscoveryConfiguration configuration;
    Running r(configuration);
    // The descriptions are read one at a time, each seconds long on a loaded machine: the waits
    // last while fetches finish.
    const auto finished = [&] { return r.state.finishedCount(); };
    // Waiting for a free place before each report matters: a service reported at the bound would
    // not be fetched, and the final count of 64 could not be reached.
    for (int d = 0; d < devices; ++d) {
        // Within the bound of fetches in flight: every device is fetched.
        ASSERT_TRUE(eventuallyWhileProgressing(
            [&] { return r.state.inFlightCount() < DiscoveryManager::maxRetrievalsInFlight; }, finished));
        const std::string device = "dev-" + std::to_string(d);
        r.onQueue([&] { r.manager->platformServiceDiscovered(device, serviceAt(server.port, "/" + device)); });
    }
    ASSERT_TRUE(eventuallyWhileProgressing([&] { return finished() == static_cast<size_t>(devices); }, finished))
        << written(log.logger);
    // One request for each device: an oversized group does not lead to a second fetch.
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(devices));
    EXPECT_EQ(r.manager->assetCount(), 0u);
    EXPECT_EQ(r.manager->assetBytes(), 0u);
    EXPECT_TRUE(r.listener.events().empty()) << "no group of megabytes reaches the engine";
    // One line a device, those past the throttle's devices sharing one.
    const std::vector<std::string> lines = log.logger.texts(kWarning, "DiscoveryManager");
    ASSERT_FALSE(lines.empty());
    // Allows two lines for each device the throttle tracks and two for the entry shared by the
    // rest, so the log stays bounded however many devices misbehave.
    EXPECT_LE(lines.size(), 2 * (DiscoveryManager::maxThrottledDevices + 1));
    // The first line must give the reason too: the group was refused for its size, not for its id
    // or for lack of room in the table.
    EXPECT_NE(lines[0].find("0 of 1 talk group(s) taken"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("1 whose group is over 65536 bytes"), std::string::npos) << lines[0];
}

} // namespace DiscoveryManagerInterrogationTests
