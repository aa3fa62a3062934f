/*
 * Checks the parts of DiscoveryManager around the protocols: which configurations it takes, how
 * connections open and close as a group, what stop and housekeeping report and in which order, and
 * how received buffers travel. Rows are put in directly through the ForTesting methods, so expiry
 * times and hosting services can be chosen exactly. Order is part of most expectations, hence the
 * comparison of whole event lists and log texts. Real sockets appear in the start test alone,
 * inside an isolated network.
 */
#include "engine/discovery/DiscoveryManager.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/discovery/DiscoveryState.hpp"
#include "engine/discovery/UrlRetriever.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/discovery/RecordingDiscoveryListener.hpp"
#include "tests/engine/discovery/SapTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"

namespace DiscoveryManagerTests {

namespace {

using FakeListener = DiscoveryTest::RecordingDiscoveryListener;

// A manager with its own discovery state and a fake listener; no queue unless a test starts one.
struct Fixture {
    // The count is raised once here and given back by release in the destructor. The manager is
    // not deleted directly, because queued work may hold a reference too.
    Fixture()
    {
        manager = new DiscoveryManager(state);
        manager->addRef();
        manager->setListener(&listener);
        manager->setNodeId("{NODE-A}");
        manager->setTool("Ostrel Engine test");
    }
    // Stopping comes first, while the listener and the state are still alive to take part in it.
    // They are destroyed after this body has finished.
    ~Fixture()
    {
        manager->stop();
        manager->release();
    }
    DiscoveryState state;
    FakeListener listener;
    DiscoveryManager* manager = nullptr;
};

// Asset id and group id are the same text, so an event can be traced to its row whichever of the
// two it reports.
ConfigurationObjects::TalkgroupAsset asset(const std::string& id)
{
    ConfigurationObjects::TalkgroupAsset a;
    a.assetId = id;
    a.group.id = id;
    return a;
}

} // namespace

TEST(DiscoveryManager, ConfigureNamesTheFirstMissingPieceAndKeepsTheCopy)
{
    using ConfigurationObjects::DiscoveryConfiguration;
    // Cases with several gaps fix the order of the checks: for mirolan the certificate comes
    // before the key, and ssdp is checked before sap.
    const struct {
        const char* what;
        // A plain function pointer is enough because none of the lambdas captures anything. Each
        // receives a default configuration and changes just the fields it names.
        void (*set)(DiscoveryConfiguration&);
        const char* error; // null: accepted
    } cases[] = {
        {"nothing enabled", [](DiscoveryConfiguration&) {}, nullptr},
        {"mirolan without certificate or key", [](DiscoveryConfiguration& c) { c.mirolan.enabled = true; },
         "no X.509 certificate provided for mirolan"},
        {"mirolan without key",
         [](DiscoveryConfiguration& c) {
             c.mirolan.enabled = true;
             c.mirolan.security.certificate = "cert";
         },
         "no X.509 private key provided for mirolan"},
        {"ssdp and sap without interfaces",
         [](DiscoveryConfiguration& c) {
             c.ssdp.enabled = true;
             c.sap.enabled = true;
         },
         "no interfaceName provided for ssdp"},
        {"sap without interface", [](DiscoveryConfiguration& c) { c.sap.enabled = true; },
         "no interfaceName provided for sap"},
        {"cistech without interface", [](DiscoveryConfiguration& c) { c.cistech.enabled = true; },
         "no interfaceName provided for cistech"},
        {"trellisware without certificate", [](DiscoveryConfiguration& c) { c.trellisware.enabled = true; },
         "no X.509 certificate provided for trellisware"},
        {"all complete",
         [](DiscoveryConfiguration& c) {
             // Trellisware is complete with a certificate alone, whereas mirolan also demands a
             // private key.
             c.sap.enabled = true;
             c.sap.interfaceName = "lo";
             c.trellisware.enabled = true;
             c.trellisware.security.certificate = "cert";
         },
         nullptr},
    };
    for (const auto& c : cases) {
        ScopedCapturingLogger log;
        Fixture f;
        DiscoveryConfiguration configuration;
        c.set(configuration);
        EXPECT_EQ(f.manager->configure(&configuration), c.error == nullptr) << c.what;
        const std::vector<std::string> errors = log.logger.texts(kError, "DiscoveryManager");
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty()) << c.what;
        } else {
            // Compares the complete list, so a second complaint about a later gap would fail the
            // case.
            EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.what;
        }
    }
    ScopedCapturingLogger log;
    Fixture f;
    // A null configuration is refused like an incomplete one, but it is logged as a warning and
    // not as an error.
    EXPECT_FALSE(f.manager->configure(nullptr));
    EXPECT_EQ(log.logger.count(kWarning, "DiscoveryManager", "no configuration provided"), 1);
}

TEST(DiscoveryManager, StartOpensTheEnabledConnectionsOnceAndAFailureClosesThemAgain)
{
    IsolatedNetwork::run([] {
        ScopedCapturingLogger log;
        Fixture f;
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.ssdp.enabled = true;
        configuration.ssdp.interfaceName = "lo";
        // A loopback unicast address with a port of its own, so that a plain bind at the end of
        // the test can tell whether the socket has been closed.
        configuration.ssdp.address.address = "127.0.0.1";
        configuration.ssdp.address.port = 41900;
        configuration.sap.enabled = true;
        configuration.sap.interfaceName = "lo";
        configuration.sap.address.address = "224.2.127.254";
        configuration.sap.address.port = 9875;
        configuration.trellisware.enabled = true;
        configuration.trellisware.security.certificate = "cert";
        ASSERT_TRUE(f.manager->configure(&configuration));
        ASSERT_TRUE(f.manager->start());
        EXPECT_TRUE(f.manager->isRunning());
        // The number of information lines stands in for the connections opened: if the second
        // start did any work that it logs, the number would grow.
        const size_t infoLines = log.logger.texts(ILogger::levelInformation, "DiscoveryManager").size();
        EXPECT_TRUE(f.manager->start()) << "a second start opens nothing";
        EXPECT_EQ(log.logger.texts(ILogger::levelInformation, "DiscoveryManager").size(), infoLines);
        // The platform request is not available here and logs a fatal line, yet start succeeds.
        // The line serves as a mark that the trellisware step was reached, and reached once in
        // spite of two calls to start.
        EXPECT_EQ(log.logger.count(ILogger::levelFatal, "====OstrelInterface====",
                                   "PlatformRequestBeginServiceDiscovery not defined for this platform"),
                  1);
        EXPECT_TRUE(f.manager->stop());
        EXPECT_FALSE(f.manager->isRunning());
        EXPECT_EQ(log.logger.count(ILogger::levelFatal, "====OstrelInterface====",
                                   "PlatformRequestEndServiceDiscovery not defined for this platform"),
                  1);
        EXPECT_TRUE(f.manager->start()) << "after a stop everything opens again";
        EXPECT_TRUE(f.manager->stop());

        // A Cistech address that is no address: what opened before it is closed again.
        configuration.cistech.enabled = true;
        configuration.cistech.interfaceName = "lo";
        configuration.cistech.address.address = "abc";
        configuration.cistech.address.port = 5000;
        ASSERT_TRUE(f.manager->configure(&configuration));
        // Earlier starts left platform lines in the log. Without clearing, the count of 0 below
        // could not hold.
        log.logger.clear();
        EXPECT_FALSE(f.manager->start());
        EXPECT_FALSE(f.manager->isRunning());
        EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager"),
                  std::vector<std::string>{"failed to start udp socket connection for cistech"});
        EXPECT_EQ(log.logger.count(ILogger::levelFatal, "====OstrelInterface====",
                                   "PlatformRequestBeginServiceDiscovery not defined for this platform"),
                  0)
            << "trellisware comes after cistech and never started";
        // Nothing is left listening: the SAP port can be bound again at once.
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // 41900 is the ssdp port configured above. Port and address have to be in network byte
        // order for bind.
        address.sin_port = htons(41900);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The probe does not ask for address reuse, so bind fails for as long as another socket
        // holds the port. Trying repeatedly allows for a socket that closes slightly later than
        // start returns.
        EXPECT_TRUE(
            eventually([&] { return ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0; }));
        ::close(probe);
    });
}

TEST(DiscoveryManager, StopReportsAssetsThenDiscoveredGroupsInKeyOrder)
{
    Fixture f;
    // B goes in before A, and g2 is announced before g1 below, so the sorted events cannot come
    // from insertion order. An expiry of UINT64_MAX keeps age out of the matter.
    f.manager->addAssetForTesting("B", asset("B"), UINT64_MAX, "");
    f.manager->addAssetForTesting("A", asset("A"), UINT64_MAX, "svc");
    // Our own advertised group and the service are there to show what stop leaves out: both are
    // present, and neither gives an event.
    f.manager->advertiseGroup("OWN", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    f.manager->addServiceForTesting("svc", INT64_MAX);
    const auto announcement = SapTest::datagram(
        {"a=ostrelgroup:g2 1 239.0.0.2 5002", "a=ostrelgroup:g1 1 239.0.0.1 5001", "t=0 0", "a=ostrelnode:{NODE-B}"});
    ASSERT_TRUE(f.manager->processSapPacket(announcement.data(), announcement.size()));
    // Drops the discovery events from the set-up, so that the list compared below holds what stop
    // reported and nothing else.
    f.listener.clear();
    EXPECT_TRUE(f.manager->stop());
    EXPECT_EQ(f.listener.events(), (std::vector<std::string>{"assetUndiscovered|A", "assetUndiscovered|B",
                                                             "groupUndiscovered|G1", "groupUndiscovered|G2"}));
    EXPECT_FALSE(f.manager->isAdvertising("OWN"));
    EXPECT_EQ(f.manager->discoveredGroupCount(), 0u);
    EXPECT_EQ(f.manager->assetCount(), 0u);
}

TEST(DiscoveryManager, HousekeepingAgesServicesBeforeAssetsAndDeletesFinishedRetrievals)
{
    ScopedCapturingLogger log;
    Fixture f;
    const int64_t now = Utils::getMonotonicMs();
    // Already expired by 5 ms. The service itself has no listener event here; its end shows in the
    // log and in the asset it hosts.
    f.manager->addServiceForTesting("svc", now - 5);
    f.manager->addAssetForTesting("A-OLD", asset("A-OLD"), static_cast<uint64_t>(now - 1), "");
    // This asset has no expiry of its own and goes solely because its service does. "SVC" against
    // "svc" shows that the two are matched without regard to case.
    f.manager->addAssetForTesting("Z-HOSTED", asset("Z-HOSTED"), UINT64_MAX, "SVC");
    f.manager->addAssetForTesting("KEEP", asset("KEEP"), UINT64_MAX, "");
    // Ownership passes to the state: retire moves the retriever from in flight to finished, and
    // housekeeping deletes it. The test must not delete it as well.
    auto* finished = new UrlRetriever();
    f.state.addInFlight(finished);
    ASSERT_TRUE(f.state.retire(finished));
    EXPECT_EQ(f.state.finishedCount(), 1u);

    f.manager->performHousekeeping();
    // By key A-OLD would come before Z-HOSTED. The reverse order proves that services, with the
    // assets they host, are handled before assets are aged.
    EXPECT_EQ(f.listener.events(), (std::vector<std::string>{"assetUndiscovered|Z-HOSTED", "assetUndiscovered|A-OLD"}));
    EXPECT_EQ(f.manager->assetCount(), 1u);
    EXPECT_EQ(f.state.finishedCount(), 0u);
    const std::vector<std::string> warnings = log.logger.texts(kWarning, "DiscoveryManager");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].rfind("service 'svc' has disappeared (diff=-", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1], "asset 'Z-HOSTED' has removed due to it's hosting service being removed");
    EXPECT_EQ(warnings[2].rfind("asset 'A-OLD' has disappeared (diff=", 0), 0u) << warnings[2];
    // The middle warning has no diff, so it is left out. stoll reads the number after "diff=" and
    // ends at the first character that does not belong to it. A row past its expiry must not show
    // a positive difference.
    for (const std::string& w : {warnings[0], warnings[2]}) {
        const long long diff = std::stoll(w.substr(w.find("diff=") + 5));
        EXPECT_LE(diff, 0) << w;
    }
}

TEST(DiscoveryManager, RandomizedAdvertisingIntervalLiesBetweenHalfAndAWholeInterval)
{
    // Half of 1 rounds down to 0, yet the result has to be 1, since an interval of zero would make
    // a group due all the time. 2 and 3 also leave 1 as the one possible value.
    for (int64_t w : {1, 2, 3})
        EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(w), 1) << w;
    // The result is random, so the bounds are tried many times. For 20000 the lower end of 10000
    // is included and the full interval is not.
    for (int i = 0; i < 200; ++i) {
        const int64_t d = DiscoveryManager::randomizedAdvertisingInterval(20000);
        EXPECT_GE(d, 10000);
        EXPECT_LE(d, 19999);
    }
}

TEST(DiscoveryManager, ReceivedDatagramsGoThroughTheQueueAndOddOnesAreDropped)
{
    ScopedCapturingLogger log;
    // Declared outside the block so that it outlives the fixture, whose manager may still have
    // tasks on it while being stopped.
    TaskExecutor queue;
    queue.setName("engineMainQ");
    queue.start(1);
    {
        Fixture f;
        f.manager->setExecutor(&queue);
        const unsigned char byte = 1;
        // Context 4 is unknown to the manager, so the datagram is dropped with an error. The test
        // does not release the buffer, because the call takes over its reference.
        f.manager->onPacketReceived(4, f.manager->onPacketReceiverAllocateReferencedBuffer(4, &byte, 1));
        // A null buffer and a buffer of zero bytes are both treated as an empty datagram. Coming
        // so close together, they share one warning.
        f.manager->onPacketReceived(2, nullptr);
        ReferencedBuffer* empty = f.manager->onPacketReceiverAllocateReferencedBuffer(2, &byte, 0);
        f.manager->onPacketReceived(2, empty);
        f.manager->onPacketReceiverConnectFailed(2);
        // Dropping happens in tasks on the queue. The log can be read only after they have run,
        // which waiting for an empty task ensures.
        ASSERT_TRUE(queue.submitAndWait("drain", [] {}));
        EXPECT_EQ(log.logger.texts(kError, "DiscoveryManager").size(), 1u);
        EXPECT_NE(log.logger.texts(kError, "DiscoveryManager")[0].find(
                      "packet receiver received a packet for an unknown context"),
                  std::string::npos);
        EXPECT_EQ(log.logger.texts(kWarning, "DiscoveryManager").size(), 2u)
            << "one empty-datagram warning (the second is held back) and the failed connection";

        // The receive pool is bounded: a flood stops at the socket instead of on the queue.
        std::vector<ReferencedBuffer*> held;
        // A null return means that the pool is exhausted and ends the loop. The assertion inside
        // keeps a pool without a limit from filling memory.
        while (ReferencedBuffer* b = f.manager->onPacketReceiverAllocateReferencedBuffer(2, &byte, 1)) {
            held.push_back(b);
            ASSERT_LE(held.size(), DiscoveryManager::maxReceiveBuffers);
        }
        // Reaching the full number also shows that the buffers used earlier in this test went back
        // to the pool when their datagrams were dropped.
        EXPECT_EQ(held.size(), DiscoveryManager::maxReceiveBuffers);
        for (ReferencedBuffer* b : held)
            b->release();
    }
    queue.stop();
}

} // namespace DiscoveryManagerTests
