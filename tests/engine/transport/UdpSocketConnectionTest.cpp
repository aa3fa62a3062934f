#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/UdpSocketConnection.hpp"
#include "tests/engine/transport/TransportTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/OpenDescriptors.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/SystemUdpDrops.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace UdpSocketConnectionTests {

using namespace std::chrono_literals;
using TransportTest::CountedPacket;
using TransportTest::RecordingReceiver;

namespace {

constexpr int debug = ILogger::levelDebug;

int localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void sendBytes(int fd, const sockaddr_storage& to, const std::string& bytes)
{
    const socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length))
        << std::strerror(errno);
}

int bindLoopback(int fd)
{
    bindLocal(fd, AF_INET);
    return localPort(fd);
}

sockaddr_storage ipv4(const char* text, int port)
{
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &address->sin_addr);
    return storage;
}

sockaddr_storage ipv6(const char* text, int port)
{
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &address->sin6_addr);
    return storage;
}

std::string fileText(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A unicast connection on the loop-back address with a port of the system's choice.
std::unique_ptr<UdpSocketConnection> loopbackConnection(RecordingReceiver& receiver, const char* id = "T")
{
    auto connection = std::make_unique<UdpSocketConnection>(id, 0, &receiver, 7);
    connection->setNicName("lo");
    connection->setRxAddress("127.0.0.1");
    connection->setRxPort(0);
    return connection;
}

int connectedRxPort(UdpSocketConnection& connection, RecordingReceiver& receiver)
{
    EXPECT_TRUE(eventually([&] { return receiver.connected.load() >= 1; }));
    return localPort(connection.getRxSocket());
}

// ---------------------------------------------------------------------------------------------

TEST(UdpSocketConnectionRules, SelectTimeOutFollowsTheRejoinInterval)
{
    struct Case {
        bool multicast;
        int rejoinSecs;
        uint32_t random;
        int expected;
    };
    const Case cases[] = {
        {false, 30, 0, 30},
        {false, 30, 14, 44},
        {false, 30, 15, 30}, // unicast: 30 + r % 15
        {true, 30, 0, 29},
        {true, 30, 13, 42},
        {true, 30, 14, 29}, // 29 + r % 14
        {true, 6, 0, 5},
        {true, 6, 1, 6},
        {true, 6, 2, 5}, // 5 + r % 2
        {true, 5, 3, 6},
        {true, 1, 0, 5},
        {true, 0, 7, 6}, // too short: 5 + r % 2
        {true, 30, 0xffffffffu, 29 + static_cast<int>(0xffffffffu % 14)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, UdpSocketConnection::computeSelectSecs(c.multicast, c.rejoinSecs, c.random))
            << "multicast " << c.multicast << " rejoin " << c.rejoinSecs << " random " << c.random;
    }
}

TEST(UdpSocketConnectionRules, RejoinIsDueAfterTheIntervalPlusARandomPart)
{
    struct Case {
        int64_t sinceJoinMs;
        int rejoinSecs;
        uint32_t random;
        bool due;
    };
    const Case cases[] = {
        {29999, 30, 0, false}, {30000, 30, 0, true},   {30000, 30, 1, false},
        {44000, 30, 14, true}, {43999, 30, 14, false}, {30000, 30, 15, true}, // 15 % 15 == 0
        {5000, 5, 0, true},    {5999, 5, 1, false},    {6000, 5, 1, true},
        {0, 1, 9, false},      {1000, 1, 9, true}, // no random part when half the interval is 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.due, UdpSocketConnection::isRejoinDue(c.sinceJoinMs, c.rejoinSecs, c.random))
            << c.sinceJoinMs << " ms, rejoin " << c.rejoinSecs << ", random " << c.random;
    }
}

TEST(UdpSocketConnectionBasics, StoresItsSettingsAndDescribesItself)
{
    RecordingReceiver receiver;
    UdpSocketConnection unnamed(nullptr, 0, &receiver, 0);
    EXPECT_STREQ("udp.?", unnamed.getName());

    UdpSocketConnection connection("GRP:1", 0, &receiver, 0);
    EXPECT_STREQ("udp.GRP:1", connection.getName());
    connection.setRxAddress("239.1.2.3");
    connection.setRxPort(5000);
    connection.setTxAddress("239.1.2.4");
    connection.setTxPort(5001);
    EXPECT_EQ("239.1.2.3:5000/239.1.2.4:5001", connection.describe());
    connection.setUserValue(42);
    connection.setUserText("note");
    EXPECT_EQ(42, connection.getUserValue());
    EXPECT_STREQ("note", connection.getUserText());

    connection.addAdditionalTxAddress("10.0.0.1", 6000);
    connection.addAdditionalTxAddress("10.0.0.2", 6001);
    std::vector<std::pair<std::string, int>> extra{{"stale", 1}};
    connection.getAdditionalTxAddresses(extra);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"10.0.0.1", 6000}, {"10.0.0.2", 6001}}), extra);
    EXPECT_TRUE(connection.hasAddress("239.1.2.4"));
    EXPECT_TRUE(connection.hasAddress("10.0.0.2"));
    EXPECT_FALSE(connection.hasAddress("10.0.0.3"));
    EXPECT_FALSE(connection.hasAddress(""));
    EXPECT_FALSE(connection.hasAddress(nullptr));

    EXPECT_EQ(-1, connection.receive(nullptr, 10));
    EXPECT_EQ(-1, connection.getRxSocket());
    EXPECT_EQ(-1, connection.getTxSocket());
    EXPECT_TRUE(connection.isQueueEmpty());
    EXPECT_TRUE(connection.stop());
}

TEST(UdpSocketConnectionStart, RefusesBadConfigurationsWithoutLeavingAThread)
{
    struct Case {
        const char* what;
        const char* rxAddress;
        int rxPort;
        const char* txAddress;
        int txPort;
        const char* additionalAddress;
        int additionalPort;
        const char* failure;
    };
    const Case cases[] = {
        {"rx not an address", "x", 5000, "", 0, nullptr, 0, "invalid ip address family"},
        {"rx port above 16 bits", "127.0.0.1", 70000, "", 0, nullptr, 0, "invalid receive port"},
        {"empty additional", "127.0.0.1", 0, "", 0, "", 0, "invalid additional TX address and/or port"},
        {"additional port above 16 bits", "127.0.0.1", 0, "", 0, "127.0.0.1", 65536,
         "invalid additional TX address and/or port"},
        {"additional not an address", "127.0.0.1", 0, "", 0, "no-such-host", 5000, "invalid additional TX address"},
        {"additional of the other family", "127.0.0.1", 0, "", 0, "::1", 5000, "invalid additional TX address"},
        {"target of the other family", "127.0.0.1", 0, "::1", 5000, nullptr, 0, "invalid target ip address"},
        {"target port above 16 bits", "127.0.0.1", 0, "127.0.0.1", 65536, nullptr, 0, "invalid target ip address"},
    };
    const size_t descriptorsBefore = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedCapturingLogger capture;
        RecordingReceiver receiver;
        UdpSocketConnection connection("T", 0, &receiver, 0);
        connection.setNicName("lo");
        connection.setRxAddress(c.rxAddress);
        connection.setRxPort(c.rxPort);
        connection.setTxAddress(c.txAddress);
        connection.setTxPort(c.txPort);
        if (c.additionalAddress != nullptr)
            connection.addAdditionalTxAddress(c.additionalAddress, c.additionalPort);

        EXPECT_FALSE(connection.start());
        EXPECT_EQ(1, capture.logger.count(ILogger::levelFatal, "udp.T",
                                          std::string("exception encountered in start() [") + c.failure + "]"));
        EXPECT_EQ(0, threadsNamed("udpSocketReader"));
        EXPECT_EQ(0, receiver.connected + receiver.connectFailed + receiver.disconnected);

        // A refused connection takes no items either.
        std::atomic<int> destroyed{0};
        connection.send(new CountedPacket(10, destroyed));
        EXPECT_EQ(1, destroyed);
    }
    EXPECT_EQ(descriptorsBefore, openDescriptorCount());
}

TEST(UdpSocketConnectionReceive, DeliversUnicastWithTheSenderAddress)
{
    RecordingReceiver receiver;
    auto connection = loopbackConnection(receiver);
    ASSERT_TRUE(connection->start());
    EXPECT_TRUE(connection->start()); // a second start changes nothing
    const int port = connectedRxPort(*connection, receiver);
    ASSERT_GT(port, 0);

    ScopedSocket peer(AF_INET, SOCK_DGRAM);
    bindLocal(peer.fd, AF_INET);
    sendBytes(peer.fd, ipv4("127.0.0.1", port), "hello");
    ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 1; }));
    const TransportTest::ReceivedDatagram got = receiver.datagrams()[0];
    EXPECT_EQ("hello", got.bytes);
    EXPECT_EQ(7u, got.context);
    ASSERT_EQ(sizeof(sockaddr_storage), got.senderLength);
    const auto& from = reinterpret_cast<const sockaddr_in&>(got.sender);
    EXPECT_EQ(AF_INET, from.sin_family);
    EXPECT_EQ(localPort(peer.fd), ntohs(from.sin_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);

    // Refused buffers and a switched-off receive drop datagrams without harm.
    receiver.refuseBuffers = true;
    sendBytes(peer.fd, ipv4("127.0.0.1", port), "dropped");
    ASSERT_TRUE(eventually([&] { return receiver.allocations.load() == 2; }));
    receiver.refuseBuffers = false;
    connection->setRxEnabled(false);
    sendBytes(peer.fd, ipv4("127.0.0.1", port), "not wanted");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(2, receiver.allocations);
    connection->setRxEnabled(true);
    sendBytes(peer.fd, ipv4("127.0.0.1", port), "wanted");
    ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 2; }));
    EXPECT_EQ("wanted", receiver.datagrams()[1].bytes);
    EXPECT_EQ(1, receiver.connected);
    EXPECT_EQ(0, receiver.disconnected);

    connection->stop();
    EXPECT_EQ(-1, connection->getRxSocket());
    EXPECT_GE(receiver.disconnected, 1);
    EXPECT_EQ(0u, TransportTest::buffersOut(receiver.pool));
}

// A receive port of the system's choice is one nobody holds. With the range down to one port (per
// namespace) and that one taken by a reusable socket, a connection finds no port and retries, where
// sharing it would have split the datagrams sent there between the two.
TEST(UdpSocketConnectionReceive, PortOfTheSystemsChoiceIsNeverShared)
{
    IsolatedNetwork::run([] {
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40300 40300";
        ScopedSocket holder(AF_INET, SOCK_DGRAM);
        const int reuse = 1;
        ASSERT_EQ(0, setsockopt(holder.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)));
        ASSERT_EQ(40300, bindLoopback(holder.fd));

        ScopedCapturingLogger capture;
        RecordingReceiver receiver;
        auto connection = loopbackConnection(receiver);
        ASSERT_TRUE(connection->start());
        ASSERT_TRUE(eventually([&] { return receiver.connectFailed.load() >= 1; }));
        EXPECT_EQ(0, receiver.connected.load());
        connection->stop();
    });
}

// Empty datagrams are valid UDP and long ones arrive cut: none of them may tear the connection
// down, be delivered, or keep the poller busy.
TEST(UdpSocketConnectionReceive, OddDatagramsNeitherDisconnectNorSpin)
{
    RecordingReceiver receiver;
    auto connection = loopbackConnection(receiver);
    ASSERT_TRUE(connection->start());
    const int port = connectedRxPort(*connection, receiver);

    ScopedSocket peer(AF_INET, SOCK_DGRAM);
    bindLocal(peer.fd, AF_INET);
    sendBytes(peer.fd, ipv4("127.0.0.1", port), "");
    sendBytes(peer.fd, ipv4("127.0.0.1", port), std::string(4097, 'x'));
    sendBytes(peer.fd, ipv4("127.0.0.1", port), std::string(60000, 'y'));

    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.25) << "the reader keeps polling";

    sendBytes(peer.fd, ipv4("127.0.0.1", port), std::string(4096, 'z'));
    ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 1; }));
    EXPECT_EQ(std::string(4096, 'z'), receiver.datagrams()[0].bytes);
    EXPECT_EQ(1, receiver.connected);
    EXPECT_EQ(0, receiver.disconnected);
    connection->stop();
}

TEST(UdpSocketConnectionSetUp, UnknownInterfaceRetriesWithAGrowingPauseUntilStopped)
{
    ScopedCapturingLogger capture;
    RecordingReceiver receiver;
    auto connection = loopbackConnection(receiver);
    connection->setNicName("nosuchnic0");
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(eventually([&] { return receiver.connectFailed.load() >= 2; }));
    EXPECT_EQ(0, receiver.connected);

    EXPECT_EQ(-1, connection->getRxSocket());
    EXPECT_EQ(-1, connection->getTxSocket());
    // In the pause after the second failure, a timer on the poller: that a stop wakes the poller
    // rather than waiting such a timer out is the poller's own test.
    EXPECT_TRUE(returnsWithin([&] { connection->stop(); }));

    const void* self = connection.get();
    char text[128];
    std::snprintf(text, sizeof(text), "{%p} getFirstIpForNicByName('nosuchnic0', 2) failed, errno=%lu", self,
                  static_cast<unsigned long>(ENODEV));
    EXPECT_GE(capture.logger.count(ILogger::levelError, "udp.T", text), 2);
    for (const char* pause : {"1500", "3000"}) {
        std::snprintf(text, sizeof(text), "{%p} pause for %s before connection", self, pause);
        EXPECT_EQ(1, capture.logger.count(debug, "udp.T", text)) << pause;
    }
    EXPECT_EQ(0, threadsNamed("udpSocketReader"));
}

TEST(UdpSocketConnectionQueue, FullQueueDropsTheOldestAndEveryItemIsReleasedOnce)
{
    // Without a transmit address no sender runs, so everything stays queued.
    ScopedCapturingLogger capture;
    RecordingReceiver receiver;
    std::atomic<int> destroyed{0};
    {
        auto connection = loopbackConnection(receiver);
        ASSERT_TRUE(connection->start());
        connectedRxPort(*connection, receiver);

        std::vector<ReferencedBuffer*> buffers;
        for (size_t i = 0; i < UdpSocketConnection::maxQueuedItems; ++i) {
            ReferencedBuffer* buffer = receiver.pool.get("b", 1);
            buffers.push_back(buffer);
            connection->enqueue(buffer);
        }
        EXPECT_FALSE(connection->isQueueEmpty());
        EXPECT_EQ(UdpSocketConnection::maxQueuedItems, TransportTest::buffersOut(receiver.pool));
        connection->send(new CountedPacket(10, destroyed)); // the 1025th item pushes the first buffer out
        EXPECT_EQ(UdpSocketConnection::maxQueuedItems - 1, TransportTest::buffersOut(receiver.pool));
        EXPECT_EQ(0, destroyed);
        char text[128];
        std::snprintf(text, sizeof(text), "{%p} queue overflowing - discarding a packet (1 datagrams discarded in all)",
                      static_cast<void*>(connection.get()));
        EXPECT_EQ(1, capture.logger.count(ILogger::levelError, "udp.T", text));
        EXPECT_EQ(1u, connection->sendCounts().dropped);

        // Refused items are released at once; null is ignored.
        connection->send(new CountedPacket(0, destroyed));
        EXPECT_EQ(1, destroyed);
        connection->setTxEnabled(false);
        connection->send(new CountedPacket(10, destroyed));
        connection->enqueue(receiver.pool.get("r", 1));
        EXPECT_EQ(2, destroyed);
        EXPECT_EQ(UdpSocketConnection::maxQueuedItems - 1, TransportTest::buffersOut(receiver.pool));
        connection->enqueue(nullptr);
        connection->send(nullptr);
        connection->setTxEnabled(true);

        connection->stop();
        EXPECT_TRUE(connection->isQueueEmpty());
        connection->send(new CountedPacket(10, destroyed)); // stopped: refused
        EXPECT_EQ(3, destroyed);
    }
    // The destructor released what was still queued, each item once.
    EXPECT_EQ(4, destroyed);
    EXPECT_EQ(0u, TransportTest::buffersOut(receiver.pool));
}

TEST(UdpSocketConnectionSend, SendsToTheTargetAndTheAdditionalAddresses)
{
    ScopedSocket target(AF_INET, SOCK_DGRAM);
    ScopedSocket extra(AF_INET, SOCK_DGRAM);
    const int targetPort = bindLoopback(target.fd);
    const int extraPort = bindLoopback(extra.fd);

    // A buffer's leading bytes are skipped by the configured offset.
    RecordingReceiver receiver;
    auto connection = std::make_unique<UdpSocketConnection>("T", 1, &receiver, 0);
    connection->setNicName("lo");
    connection->setRxAddress("127.0.0.1");
    connection->setRxPort(0);
    connection->setTxAddress("127.0.0.1");
    connection->setTxPort(targetPort);
    connection->setTxBufferOffset(4);
    connection->addAdditionalTxAddress("127.0.0.1", extraPort);
    // Queued before the sender runs: goes out once it does.
    ASSERT_TRUE(connection->start());
    connection->enqueue(receiver.pool.get("HEADpayload", 11));

    for (int fd : {target.fd, extra.fd}) {
        char bytes[64];
        timeval wait{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        ASSERT_EQ(7, n);
        EXPECT_EQ("payload", std::string(bytes, 7));
    }
    EXPECT_TRUE(eventually([&] { return connection->isQueueEmpty(); }));
    EXPECT_TRUE(eventually([&] { return TransportTest::buffersOut(receiver.pool) == 0; }));
    connection->stop();
}

// A connection runs its sender thread and makes its send socket only from its first outbound
// item on: a group that only listens holds its receive socket and no thread of its own.
TEST(UdpSocketConnectionSend, SenderStartsWithTheFirstItemAfterTheConnection)
{
    ScopedSocket target(AF_INET, SOCK_DGRAM);
    const int targetPort = bindLoopback(target.fd);
    RecordingReceiver receiver;
    auto connection = loopbackConnection(receiver);
    connection->setTxAddress("127.0.0.1");
    connection->setTxPort(targetPort);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(eventually([&] { return receiver.connected.load() > 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, threadsNamed("udpSocketReader"));
    EXPECT_EQ(0, threadsNamed("udpSocketSender"));
    EXPECT_EQ(-1, connection->getTxSocket());

    timeval wait{5, 0};
    setsockopt(target.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    for (const char* text : {"first", "second"}) {
        connection->enqueue(receiver.pool.get(text, std::strlen(text)));
        char bytes[64];
        const ssize_t n = recv(target.fd, bytes, sizeof(bytes), 0);
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(text)), n);
        EXPECT_EQ(text, std::string(bytes, static_cast<size_t>(n)));
    }
    EXPECT_EQ(1, threadsNamed("udpSocketSender"));
    connection->stop();
    EXPECT_EQ(0, threadsNamed("udpSocketSender"));
    EXPECT_TRUE(eventually([&] { return TransportTest::buffersOut(receiver.pool) == 0; }));
}

TEST(UdpSocketConnectionSend, TenFailedSendsInARowRestartTheConnectionAtOnce)
{
    ScopedCapturingLogger capture;
    ScopedSocket target(AF_INET, SOCK_DGRAM);
    const int targetPort = bindLoopback(target.fd);
    timeval wait{5, 0};
    setsockopt(target.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    RecordingReceiver receiver;
    std::atomic<int> destroyed{0};
    auto connection = loopbackConnection(receiver);
    connection->setTxAddress("127.0.0.1");
    connection->setTxPort(targetPort);
    ASSERT_TRUE(connection->start());
    connectedRxPort(*connection, receiver);
    const std::string failure = [&] {
        char text[96];
        std::snprintf(text, sizeof(text), "{%p} internalSend[2-IPooledPacket] failed, errno=%d",
                      static_cast<void*>(connection.get()), EMSGSIZE);
        return std::string(text);
    }();
    int sent = 0;
    // Over 65507 bytes no IPv4 datagram can carry it.
    auto failOnce = [&] {
        const std::uint64_t failures = connection->sendCounts().failed;
        connection->send(new CountedPacket(70000, destroyed));
        ++sent;
        ASSERT_TRUE(eventually([&] { return connection->sendCounts().failed == failures + 1; }))
            << "send " << sent << ", failures before " << failures;
    };
    auto sendGood = [&] {
        connection->send(new CountedPacket(20, destroyed));
        ++sent;
        char bytes[64];
        ASSERT_EQ(20, recv(target.fd, bytes, sizeof(bytes), 0));
    };

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i)
        failOnce();
    sendGood(); // resets the count
    for (int i = 0; i < 9; ++i)
        failOnce();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, receiver.connected);
    EXPECT_EQ(0, receiver.disconnected);

    // Only the sender's word or a datagram ends the connection for the restart, and no datagram
    // comes: the restart must not wait for one.
    failOnce();
    ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 2; })) << "the restart waited for a datagram";
    EXPECT_EQ(1, receiver.disconnected);
    char text[128];
    std::snprintf(text, sizeof(text), "{%p} send failures exceeded limit - scheduling object restart",
                  static_cast<void*>(connection.get()));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelWarning, "udp.T", text));
    // Nineteen failures, said in a line held to one an interval: the first, and those past an
    // interval with the count held back.
    int failureLines = 0;
    for (const std::string& line : capture.logger.texts(ILogger::levelWarning, "udp.T"))
        failureLines += line.rfind(failure, 0) == 0 ? 1 : 0;
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(failureLines, 1);
    EXPECT_LE(failureLines, 1 + elapsedMs / LogThrottle::defaultIntervalMs);
    EXPECT_EQ(19u, connection->sendCounts().failed);
    EXPECT_EQ(0u, connection->sendCounts().earlierReported);

    sendGood(); // the new sender works
    connection->stop();
    EXPECT_EQ(sent, destroyed);
}

TEST(UdpSocketConnectionStop, StopsPromptlyWhilePollingOrSending)
{
    ScopedSocket target(AF_INET, SOCK_DGRAM);
    const int targetPort = bindLoopback(target.fd);

    for (bool flooding : {false, true}) {
        SCOPED_TRACE(flooding ? "sending" : "polling");
        RecordingReceiver receiver;
        std::atomic<int> destroyed{0};
        auto connection = loopbackConnection(receiver);
        connection->setTxAddress("127.0.0.1");
        connection->setTxPort(targetPort);
        ASSERT_TRUE(connection->start());
        connectedRxPort(*connection, receiver);
        std::atomic<bool> stopFlood{false};
        std::thread flood;
        if (flooding) {
            flood = std::thread([&] {
                while (!stopFlood)
                    connection->send(new CountedPacket(1400, destroyed));
            });
            std::this_thread::sleep_for(100ms);
        }
        // The poller is asleep until the read time-out, 30 s and more (its wake-up by a detach is
        // the poller's own test), and the sender busy: neither may hold the stop.
        EXPECT_TRUE(returnsWithin([&] { connection->stop(); }));
        stopFlood = true;
        if (flood.joinable())
            flood.join();
        connection.reset();
        EXPECT_EQ(0, threadsNamed("udpSocketReader"));
        EXPECT_EQ(0, threadsNamed("udpSocketSender"));
    }
}

TEST(UdpSocketConnectionStop, RepeatedStartStopLeavesNoDescriptorOrThread)
{
    ScopedSocket target(AF_INET, SOCK_DGRAM);
    const int targetPort = bindLoopback(target.fd);
    RecordingReceiver receiver;
    std::atomic<int> destroyed{0};
    auto connection = loopbackConnection(receiver);
    connection->setTxAddress("127.0.0.1");
    connection->setTxPort(targetPort);
    const size_t descriptorsBefore = openDescriptorCount();
    for (int i = 0; i < 200; ++i) {
        const int connectedBefore = receiver.connected;
        ASSERT_TRUE(connection->start());
        if (i % 2 == 1) { // half the cycles stop only after the set-up, with the sender running
            ASSERT_TRUE(eventually([&] { return receiver.connected.load() > connectedBefore; }));
        }
        connection->send(new CountedPacket(10, destroyed));
        connection->stop();
    }
    EXPECT_EQ(descriptorsBefore, openDescriptorCount());
    EXPECT_EQ(0, threadsNamed("udpSocketReader"));
    EXPECT_EQ(0, threadsNamed("udpSocketSender"));
    connection.reset();
    EXPECT_EQ(200, destroyed);
}

// A receiver that stops its connection from inside the delivery callback.
class StoppingReceiver : public RecordingReceiver {
public:
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        RecordingReceiver::onPacketReceived(context, buffer);
        if (stopOnReceive)
            connection->stop();
    }
    UdpSocketConnection* connection = nullptr;
    std::atomic<bool> stopOnReceive{true};
};

TEST(UdpSocketConnectionStop, StopFromTheReceiverCallbackNeitherHangsNorLeaks)
{
    StoppingReceiver receiver;
    auto connection = loopbackConnection(receiver);
    receiver.connection = connection.get();
    ScopedSocket peer(AF_INET, SOCK_DGRAM);
    bindLocal(peer.fd, AF_INET);
    const size_t descriptorsBefore = openDescriptorCount();
    ASSERT_TRUE(connection->start());
    sendBytes(peer.fd, ipv4("127.0.0.1", connectedRxPort(*connection, receiver)), "stop");
    EXPECT_TRUE(eventually([&] { return connection->getRxSocket() == -1; }));
    EXPECT_TRUE(connection->isQueueEmpty());

    // The owner's next start joins the ended reader and runs again.
    receiver.stopOnReceive = false;
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 2; }));
    sendBytes(peer.fd, ipv4("127.0.0.1", localPort(connection->getRxSocket())), "again");
    ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 2; }));
    connection->stop();
    EXPECT_EQ(descriptorsBefore, openDescriptorCount());
}

// ---------------------------------------------------------------------------------------------
// Multicast, inside network namespaces of the test's own

bool igmpHasGroup(const char* group)
{
    in_addr address{};
    inet_pton(AF_INET, group, &address);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%08X", address.s_addr);
    return fileText("/proc/net/igmp").find(hex) != std::string::npos;
}

TEST(UdpSocketConnectionMulticast, Ipv4GroupMembersHearEachOtherButNotThemselvesOrStrangers)
{
    IsolatedNetwork::run([] {
        constexpr int port = 40000;
        RecordingReceiver silentReceiver;
        {
            // rxEnabled false: no membership at all.
            UdpSocketConnection silent("S", 0, &silentReceiver, 0);
            silent.setNicName("lo");
            silent.setRxAddress("239.1.2.3");
            silent.setRxPort(port);
            silent.setRxEnabled(false);
            ASSERT_TRUE(silent.start());
            ASSERT_TRUE(eventually([&] { return silentReceiver.connected.load() == 1; }));
            EXPECT_FALSE(igmpHasGroup("239.1.2.3"));
            silent.stop();
        }

        RecordingReceiver receiverA;
        RecordingReceiver receiverB;
        UdpSocketConnection a("A", 0, &receiverA, 1);
        UdpSocketConnection b("B", 0, &receiverB, 2);
        for (UdpSocketConnection* connection : {&a, &b}) {
            connection->setNicName("lo");
            connection->setRxAddress("239.1.2.3");
            connection->setRxPort(port);
            connection->setTxAddress("239.1.2.3");
            connection->setTxPort(port);
            ASSERT_TRUE(connection->start());
        }
        ASSERT_TRUE(eventually([&] { return receiverA.connected.load() == 1 && receiverB.connected.load() == 1; }));
        EXPECT_TRUE(igmpHasGroup("239.1.2.3"));

        std::atomic<int> destroyed{0};
        a.send(new CountedPacket(33, destroyed));
        ASSERT_TRUE(eventually([&] { return receiverB.datagramCount() == 1; }));
        const TransportTest::ReceivedDatagram got = receiverB.datagrams()[0];
        EXPECT_EQ(std::string(33, 'p'), got.bytes);
        EXPECT_EQ(2u, got.context);
        const auto& from = reinterpret_cast<const sockaddr_in&>(got.sender);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
        EXPECT_EQ(localPort(a.getTxSocket()), ntohs(from.sin_port));

        // Another group on the same port, and unicast to the port: never delivered.
        ScopedSocket stranger(AF_INET, SOCK_DGRAM);
        const int on = 1;
        setsockopt(stranger.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage any = ipv4("0.0.0.0", port);
        ASSERT_EQ(0, bind(stranger.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)));
        ip_mreq other{};
        inet_pton(AF_INET, "239.9.9.9", &other.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &other.imr_interface);
        ASSERT_EQ(0, setsockopt(stranger.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &other, sizeof(other)));
        ASSERT_EQ(
            0, setsockopt(stranger.fd, IPPROTO_IP, IP_MULTICAST_IF, &other.imr_interface, sizeof(other.imr_interface)));
        sendBytes(stranger.fd, ipv4("239.9.9.9", port), "other group");
        sendBytes(stranger.fd, ipv4("127.0.0.1", port), "unicast");
        // A local process that is not a member is still heard in the group.
        sendBytes(stranger.fd, ipv4("239.1.2.3", port), "member traffic");
        ASSERT_TRUE(eventually([&] { return receiverA.datagramCount() == 1 && receiverB.datagramCount() == 2; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ("member traffic", receiverA.datagrams()[0].bytes);
        EXPECT_EQ(1u, receiverA.datagramCount()) << "A heard its own transmission or a stranger";
        EXPECT_EQ(2u, receiverB.datagramCount());
        EXPECT_EQ("member traffic", receiverB.datagrams()[1].bytes);

        a.stop();
        b.stop();
        EXPECT_EQ(1, destroyed);
        EXPECT_FALSE(igmpHasGroup("239.1.2.3"));
    });
}

int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, level, option, &value, &length) != 0)
        return -1;
    return length == 1 ? static_cast<unsigned char>(value) : value;
}

std::string boundAddress(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

TEST(UdpSocketConnectionMulticast, SocketOptionsFollowTheAddressKinds)
{
    IsolatedNetwork::run([] {
        struct Case {
            const char* rxAddress;
            const char* txAddress;
            int ttl;
            const char* rxBound;
            bool broadcast;
            int unicastTtl; // -1: not checked
            int multicastTtl; // -1: not checked
        };
        const Case cases[] = {
            {"127.0.0.1", "127.0.0.1", 7, "127.0.0.1", false, 7, -1},
            {"255.255.255.255", "255.255.255.255", 0, "0.0.0.0", true, 64, -1},
            {"239.1.1.1", "239.1.1.1", 3, "0.0.0.0", false, -1, 3},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.rxAddress);
            RecordingReceiver receiver;
            UdpSocketConnection connection("T", 0, &receiver, 0);
            connection.setNicName("lo");
            connection.setRxAddress(c.rxAddress);
            connection.setRxPort(41000);
            connection.setTxAddress(c.txAddress);
            connection.setTxPort(41001);
            connection.setTxTtl(c.ttl);
            ASSERT_TRUE(connection.start());
            ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
            // The send socket comes with the first outbound item.
            std::atomic<int> destroyed{0};
            connection.send(new CountedPacket(10, destroyed));
            ASSERT_TRUE(eventually([&] { return destroyed.load() == 1; }));
            const int rx = connection.getRxSocket();
            const int tx = connection.getTxSocket();
            EXPECT_EQ(c.rxBound, boundAddress(rx));
            EXPECT_EQ(41000, localPort(rx));
            EXPECT_EQ(c.broadcast ? 1 : 0, intOption(rx, SOL_SOCKET, SO_BROADCAST));
            EXPECT_EQ(c.broadcast ? 1 : 0, intOption(tx, SOL_SOCKET, SO_BROADCAST));
            EXPECT_EQ(46 << 2, intOption(tx, IPPROTO_IP, IP_TOS)); // default priority 3
            if (c.unicastTtl >= 0) {
                EXPECT_EQ(c.unicastTtl, intOption(tx, IPPROTO_IP, IP_TTL));
            }
            if (c.multicastTtl >= 0) {
                EXPECT_EQ(c.multicastTtl, intOption(tx, IPPROTO_IP, IP_MULTICAST_TTL));
                EXPECT_EQ(0, intOption(rx, IPPROTO_IP, IP_MULTICAST_ALL));
                EXPECT_EQ(1, intOption(rx, IPPROTO_IP, IP_PKTINFO));
            }
            connection.stop();
        }
    });
}

TEST(UdpSocketConnectionMulticast, Ipv6GroupOverAVethPair)
{
    IsolatedNetwork::run([] {
        // lo carries no IPv6 multicast: make an interface that does, with one fixed address and
        // nothing tentative.
        std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0";
        std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1";
        ASSERT_EQ(0, std::system("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"
                                 " && ip addr add fd00::1/64 dev v0 nodad"));

        constexpr int port = 40002;
        RecordingReceiver receiverA;
        RecordingReceiver receiverB;
        UdpSocketConnection a("A", 0, &receiverA, 1);
        UdpSocketConnection b("B", 0, &receiverB, 2);
        for (UdpSocketConnection* connection : {&a, &b}) {
            connection->setNicName("v0");
            connection->setRxAddress("ff05::1:3");
            connection->setRxPort(port);
            connection->setTxAddress("ff05::1:3");
            connection->setTxPort(port);
            ASSERT_TRUE(connection->start());
        }
        ASSERT_TRUE(eventually([&] { return receiverA.connected.load() == 1 && receiverB.connected.load() == 1; }));
        EXPECT_NE(std::string::npos, fileText("/proc/net/igmp6").find("ff050000000000000000000000010003"));

        std::atomic<int> destroyed{0};
        a.send(new CountedPacket(40, destroyed));
        ASSERT_TRUE(eventually([&] { return receiverB.datagramCount() == 1; }));
        const TransportTest::ReceivedDatagram got = receiverB.datagrams()[0];
        const auto& from = reinterpret_cast<const sockaddr_in6&>(got.sender);
        EXPECT_EQ(AF_INET6, from.sin6_family);
        EXPECT_EQ(localPort(a.getTxSocket()), ntohs(from.sin6_port));
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text));
        EXPECT_STREQ("fd00::1", text);

        // Unicast to the port and another group on it stay out.
        ScopedSocket stranger(AF_INET6, SOCK_DGRAM);
        const int index = static_cast<int>(if_nametoindex("v0"));
        setsockopt(stranger.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
        sendBytes(stranger.fd, ipv6("ff05::1:4", port), "other group");
        sendBytes(stranger.fd, ipv6("fd00::1", port), "unicast");
        b.send(new CountedPacket(41, destroyed));
        ASSERT_TRUE(eventually([&] { return receiverA.datagramCount() == 1; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(std::string(41, 'p'), receiverA.datagrams()[0].bytes);
        EXPECT_EQ(1u, receiverA.datagramCount());
        EXPECT_EQ(1u, receiverB.datagramCount()) << "B heard its own transmission or a stranger";
        a.stop();
        b.stop();
    });
}

// A member alone on the machine renews its membership often under a steady talker on the other
// side of a veth pair: every datagram arrives, once and in order. Leaving and joining again on one
// socket lost the datagrams that came in between.
TEST(UdpSocketConnectionMulticast, RejoinsUnderASteadyTalkerLoseNoDatagram)
{
    IsolatedNetwork::run([] {
        ASSERT_EQ(0, std::system("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"
                                 " && ip addr add 192.0.2.1/24 dev v0 && ip addr add 192.0.2.2/24 dev v1"));
        // The talker's address is one of this machine's: v0 must take datagrams from it.
        std::ofstream("/proc/sys/net/ipv4/conf/all/rp_filter") << "0";
        std::ofstream("/proc/sys/net/ipv4/conf/v0/rp_filter") << "0";
        std::ofstream("/proc/sys/net/ipv4/conf/v0/accept_local") << "1";
        constexpr int port = 40200;
        constexpr std::uint32_t total = 15000;
        RecordingReceiver receiver;
        UdpSocketConnection member("M", 0, &receiver, 1);
        member.setNicName("v0");
        member.setRxAddress("239.7.7.8");
        member.setRxPort(port);
        ASSERT_TRUE(member.start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));

        ScopedSocket talker(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(talker.fd, "192.0.2.2"));
        const sockaddr_in group = ipv4Endpoint("239.7.7.8", port);

        // Datagrams a full receive buffer, the machine's bound on memory for UDP (shared with every
        // other test running) or a full interface queue drops are counted by the machine (a loaded
        // one may fall behind a talker); a membership's gap drops them without a count. The UDP
        // errors count both of the first two.
        const auto interfaceDrops = [] {
            unsigned long long sum = 0;
            for (const char* counter :
                 {"/sys/class/net/v0/statistics/rx_dropped", "/sys/class/net/v1/statistics/tx_dropped",
                  "/sys/class/net/v1/statistics/rx_dropped", "/sys/class/net/v0/statistics/tx_dropped"}) {
                unsigned long long value = 0;
                std::ifstream(counter) >> value;
                sum += value;
            }
            return sum;
        };
        const auto socketOverflows = [] {
            std::ifstream snmp("/proc/net/snmp");
            std::string line;
            std::vector<std::string> names;
            while (std::getline(snmp, line)) {
                if (line.rfind("Udp: ", 0) != 0)
                    continue;
                std::istringstream fields(line.substr(5));
                std::vector<std::string> row;
                for (std::string field; fields >> field;)
                    row.push_back(field);
                if (names.empty()) {
                    names = row;
                    continue;
                }
                for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) {
                    if (names[i] == "InErrors")
                        return std::stoull(row[i]);
                }
            }
            return 0ull;
        };
        const auto overflows = [&] { return socketOverflows() + interfaceDrops(); };
        const unsigned long long overflowsBefore = overflows();
        std::atomic<bool> talking{true};
        std::thread rejoins([&] {
            while (talking.load()) {
                member.rejoinForTesting();
                std::this_thread::sleep_for(2ms);
            }
        });
        for (std::uint32_t n = 0; n < total; ++n) {
            ASSERT_EQ(4, sendto(talker.fd, &n, sizeof(n), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group)));
            std::this_thread::sleep_for(100us);
        }
        talking.store(false);
        rejoins.join();
        // Waits for the last one, or for as long as the count keeps growing.
        std::size_t last = 0;
        while (eventually([&] { return receiver.datagramCount() > last || receiver.datagramCount() >= total; }, 5s)
               && receiver.datagramCount() < total) {
            last = receiver.datagramCount();
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(0, receiver.disconnected.load()) << "the rejoins never ended the connection";
        member.stop();

        const std::vector<TransportTest::ReceivedDatagram> got = receiver.datagrams();
        std::vector<std::uint32_t> numbers;
        for (const TransportTest::ReceivedDatagram& d : got) {
            std::uint32_t n = 0;
            if (d.bytes.size() == sizeof(n))
                std::memcpy(&n, d.bytes.data(), sizeof(n));
            numbers.push_back(n);
        }
        // A loaded machine may hand one flow's datagrams over on two cores and reorder them; the
        // overlap of a rejoin is matched in order, so only a flow that kept its order must show no
        // datagram twice.
        std::vector<int> seen(total, 0);
        bool reordered = false; // a datagram first seen after a later one
        std::uint32_t highest = 0;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::uint32_t n = numbers[i];
            ASSERT_LT(n, total) << "not a datagram the talker sent";
            reordered = reordered || (i > 0 && seen[n] == 0 && n < highest);
            ++seen[n];
            highest = std::max(highest, n);
        }
        const auto missing = static_cast<std::uint32_t>(std::count(seen.begin(), seen.end(), 0));
        const auto repeated =
            static_cast<std::uint32_t>(std::count_if(seen.begin(), seen.end(), [](int c) { return c > 1; }));
        if (!reordered) {
            std::string twice;
            for (std::size_t i = 0; i < numbers.size(); ++i)
                if (seen[numbers[i]] > 1 && twice.size() < 4000)
                    twice += std::to_string(i) + ":" + std::to_string(numbers[i]) + " ";
            EXPECT_EQ(0u, repeated) << "datagrams given twice " << twice;
        }
        const unsigned long long overflowed = overflows() - overflowsBefore;
        std::string lost;
        for (std::uint32_t n = 0; n < total && lost.size() < 400; ++n)
            if (seen[n] == 0)
                lost += std::to_string(n) + " ";
        EXPECT_LE(missing, overflowed) << "lost " << lost << (reordered ? "(reordered) " : "") << "of " << total
                                       << " datagrams, " << overflowed
                                       << " dropped by a full receive buffer, the memory bound or an interface queue";
        EXPECT_EQ(1, receiver.connected.load());
    });
}

// A member renewing its membership between talks: what a talker sends after a rejoin is new,
// however like what came before it. A talker that begins every talk with the same datagrams (a fixed
// source, sequence and time stamp, the same frames), and a raw sender repeating one datagram, are
// heard whole through each rejoin; only a datagram both sockets of one rejoin took is given once.
TEST(UdpSocketConnectionMulticast, DatagramsLikeEarlierOnesAreAllGivenAcrossRejoins)
{
    IsolatedNetwork::run([] {
        constexpr int port = 40210;
        RecordingReceiver receiver;
        UdpSocketConnection member("R", 0, &receiver, 1);
        member.setNicName("lo");
        member.setRxAddress("239.7.7.10");
        member.setRxPort(port);
        ASSERT_TRUE(member.start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
        ScopedSocket talker(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(talker.fd, "127.0.0.1"));
        const sockaddr_storage group = ipv4("239.7.7.10", port);

        std::vector<std::string> talk;
        for (int frame = 1; frame <= 25; ++frame)
            talk.push_back("seq " + std::to_string(frame) + " ts 0");
        const struct {
            const char* what;
            std::vector<std::string> sent;
        } cases[] = {
            {"one datagram sent again and again", std::vector<std::string>(20, "the same datagram")},
            {"every talk begun alike", talk},
        };
        std::vector<std::string> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            for (int round = 0; round < 3; ++round) {
                for (const std::string& bytes : c.sent) {
                    sendBytes(talker.fd, group, bytes);
                    expected.push_back(bytes);
                }
                ASSERT_TRUE(eventually([&] { return receiver.datagramCount() >= expected.size(); }))
                    << receiver.datagramCount() << " of " << expected.size() << " in round " << round;
                // Quiet: the membership is renewed on a fresh socket.
                const int before = member.getRxSocket();
                member.rejoinForTesting();
                ASSERT_TRUE(eventually([&] { return member.getRxSocket() >= 0 && member.getRxSocket() != before; }));
            }
        }
        EXPECT_EQ(0, receiver.disconnected.load()) << "the rejoins never ended the connection";
        member.stop();
        std::vector<std::string> got;
        for (const TransportTest::ReceivedDatagram& d : receiver.datagrams())
            got.push_back(d.bytes);
        EXPECT_EQ(expected, got);
    });
}

// A receiver that gives room only as buffers really set aside for the reading thread (what the
// engine's reservation promises), none while spent is set (another reader holds the pool), and
// refuses (counting) every buffer asked for without one set aside.
class SpentPoolReceiver : public RecordingReceiver {
public:
    std::size_t onPacketReceiverRoom(std::uint64_t, std::size_t wanted) override
    {
        if (spent)
            return 0;
        (void)pool.reserve(wanted);
        return std::min(wanted, pool.reservedOnThisThread());
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        if (pool.reservedOnThisThread() == 0) {
            ++refused;
            return nullptr;
        }
        return RecordingReceiver::onPacketReceiverAllocateReferencedBuffer(context, bytes, length);
    }

    std::atomic<bool> spent{false};
    std::atomic<int> refused{0};
};

// Another member of a group on the port: the machine hands each datagram to every member at once,
// so once the witness has one the connection's socket has it too.
class GroupWitness {
public:
    GroupWitness(const char* group, int port)
    {
        const int on = 1;
        sockaddr_storage any = ipv4("0.0.0.0", port);
        ip_mreq membership{};
        inet_pton(AF_INET, group, &membership.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        const timeval limit{static_cast<time_t>(eventuallyDefaultLimit.count() / 1000), 0};
        member = setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0
                 && bind(socket.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)) == 0
                 && setsockopt(socket.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0
                 && setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0;
    }
    bool joined() const { return member; }
    // The length of the next datagram the group got (below 0: none within the limit).
    ssize_t next()
    {
        char got[64];
        return recv(socket.fd, got, sizeof(got), 0);
    }

private:
    ScopedSocket socket{AF_INET, SOCK_DGRAM};
    bool member = false;
};

// A rejoin while every buffer is taken: the old socket keeps what it holds, is read before the
// fresh one once room comes back (alone, with nothing after it to wake the poller; or with the
// fresh one holding more, and another rejoin asked meanwhile), and every datagram is given once
// and in order, none read only to find no buffer.
TEST(UdpSocketConnectionMulticast, ARejoinWithoutRoomLeavesTheOldSocketUnreadAndLosesNothing)
{
    IsolatedNetwork::run([] {
        constexpr int port = 40230;
        SpentPoolReceiver receiver;
        UdpSocketConnection member("S", 0, &receiver, 1);
        member.setNicName("lo");
        member.setRxAddress("239.7.7.12");
        member.setRxPort(port);
        ASSERT_TRUE(member.start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
        ScopedSocket talker(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(talker.fd, "127.0.0.1"));
        const sockaddr_storage group = ipv4("239.7.7.12", port);
        GroupWitness witness("239.7.7.12", port);
        ASSERT_TRUE(witness.joined());

        std::vector<std::string> expected;
        const auto sendSome = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const std::string bytes = "datagram " + std::to_string(expected.size());
                sendBytes(talker.fd, group, bytes);
                expected.push_back(bytes);
                ASSERT_EQ(static_cast<ssize_t>(bytes.size()), witness.next());
            }
        };
        for (const int after : {0, 10}) {
            SCOPED_TRACE(after);
            sendSome(3);
            ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == expected.size(); }));
            receiver.spent = true;
            sendSome(40); // more than a batch
            const int before = member.getRxSocket();
            member.rejoinForTesting();
            ASSERT_TRUE(eventually([&] { return member.getRxSocket() >= 0 && member.getRxSocket() != before; }));
            if (after > 0) {
                sendSome(after);
                member.rejoinForTesting(); // the old socket still holds datagrams: waits, or renews later
                sendSome(after);
            }
            receiver.spent = false;
            ASSERT_TRUE(eventually([&] { return receiver.datagramCount() >= expected.size(); }))
                << receiver.datagramCount() << " of " << expected.size() << ", " << receiver.refused.load()
                << " read without a buffer";
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(0, receiver.disconnected.load());
        member.stop();
        EXPECT_EQ(0, receiver.refused.load()) << "read without a buffer";
        std::vector<std::string> got;
        for (const TransportTest::ReceivedDatagram& d : receiver.datagrams())
            got.push_back(d.bytes);
        EXPECT_EQ(expected, got);
    });
}

// A rejoin that finds no descriptor for its fresh socket (or none for the interface lookup after
// it) keeps the socket it has: what comes next is read from it, the connection never ends, and the
// lines give the system's own error.
TEST(UdpSocketConnectionMulticast, ARejoinWithoutADescriptorKeepsReadingTheSocketItHas)
{
    IsolatedNetwork::run([] {
        ScopedCapturingLogger capture;
        constexpr int port = 40220;
        RecordingReceiver receiver;
        UdpSocketConnection member("D", 0, &receiver, 1);
        member.setNicName("lo");
        member.setRxAddress("239.7.7.11");
        member.setRxPort(port);
        ASSERT_TRUE(member.start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
        ScopedSocket talker(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(talker.fd, "127.0.0.1"));
        const sockaddr_storage group = ipv4("239.7.7.11", port);
        const auto rejoinFailures = [&] {
            int n = 0;
            for (const std::string& text : capture.logger.texts(ILogger::levelWarning, "udp.D"))
                n += text.find("internalRejoinMcGroup() failed") != std::string::npos ? 1 : 0;
            return n;
        };
        // One datagram through the whole road first: the sanitizer's first check of each object's
        // type on a road needs a descriptor of its own.
        sendBytes(talker.fd, group, "before");
        ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 1; }));
        rlimit limit{};
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
        const rlimit original = limit;
        size_t expected = 1;
        // 0: the fresh socket cannot be made; 1: it can, but the interface lookup after it cannot.
        for (const int free : {0, 1}) {
            SCOPED_TRACE(free);
            limit.rlim_cur = openDescriptorCount() + 32;
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
            std::vector<int> fillers;
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                fillers.push_back(fd);
            ASSERT_EQ(EMFILE, errno);
            for (int i = 0; i < free; ++i) {
                close(fillers.back());
                fillers.pop_back();
            }
            const int failuresBefore = rejoinFailures();
            const int socketBefore = member.getRxSocket();
            member.rejoinForTesting();
            const bool failed = eventually([&] { return rejoinFailures() > failuresBefore; });
            for (const std::string& bytes : {std::string("after the rejoin"), std::string("and more")}) {
                sendBytes(talker.fd, group, bytes);
                ++expected;
            }
            const bool heard = eventually([&] { return receiver.datagramCount() >= expected; });
            for (const int fd : fillers)
                close(fd);
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &original));
            ASSERT_TRUE(failed);
            EXPECT_TRUE(heard) << receiver.datagramCount() << " of " << expected;
            EXPECT_EQ(socketBefore, member.getRxSocket());
            EXPECT_EQ(0, receiver.disconnected.load());
            const std::vector<std::string> warnings = capture.logger.texts(ILogger::levelWarning, "udp.D");
            ASSERT_FALSE(warnings.empty());
            EXPECT_NE(std::string::npos, warnings.back().find("errno=24")) << warnings.back();
            for (const std::string& text : capture.logger.texts(ILogger::levelError, "udp.D"))
                EXPECT_EQ(std::string::npos, text.find("errno=19")) << text;
        }
        // Descriptors back: the next rejoin renews the membership.
        const int socketBefore = member.getRxSocket();
        member.rejoinForTesting();
        ASSERT_TRUE(eventually([&] { return member.getRxSocket() >= 0 && member.getRxSocket() != socketBefore; }));
        sendBytes(talker.fd, group, "on the fresh socket");
        EXPECT_TRUE(eventually([&] { return receiver.datagramCount() == expected + 1; }));
        member.stop();
    });
}

// With every place for a rejoin's second socket taken, a due rejoin waits: the connection keeps
// its socket and reads on, and renews its membership once a place is free.
TEST(UdpSocketConnectionMulticast, ARejoinPastTheProcesssPlacesWaitsOnTheSocketItHas)
{
    IsolatedNetwork::run([] {
        struct Places {
            Places() { UdpSocketConnection::setRejoinPlacesForTesting(0); }
            ~Places() { UdpSocketConnection::setRejoinPlacesForTesting(-1); }
        } places;
        constexpr int port = 40230;
        RecordingReceiver receiver;
        UdpSocketConnection member("W", 0, &receiver, 1);
        member.setNicName("lo");
        member.setRxAddress("239.7.7.14");
        member.setRxPort(port);
        ASSERT_TRUE(member.start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
        ScopedSocket talker(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(talker.fd, "127.0.0.1"));
        const sockaddr_storage group = ipv4("239.7.7.14", port);
        const int socketBefore = member.getRxSocket();
        member.rejoinForTesting();
        sendBytes(talker.fd, group, "while the rejoin waits");
        ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 1; }));
        EXPECT_EQ(socketBefore, member.getRxSocket());

        UdpSocketConnection::setRejoinPlacesForTesting(-1);
        member.rejoinForTesting();
        ASSERT_TRUE(eventually([&] { return member.getRxSocket() >= 0 && member.getRxSocket() != socketBefore; }));
        sendBytes(talker.fd, group, "on the fresh socket");
        EXPECT_TRUE(eventually([&] { return receiver.datagramCount() == 2; }));
        EXPECT_EQ(0, receiver.disconnected.load());
        member.stop();
    });
}

// A rejoin while every buffer is taken retires the old socket with an empty datagram first in its
// queue, and more of them among the rest (any host can send one): everything behind them is read
// once room comes back. The old socket is read until the system says it is empty, whatever the
// length of the datagram first in line.
TEST(UdpSocketConnectionMulticast, EmptyDatagramsInARetiredSocketEndNoneOfItsReads)
{
    IsolatedNetwork::run([] {
        constexpr int port = 40240;
        SpentPoolReceiver receiver;
        UdpSocketConnection member("E", 0, &receiver, 1);
        member.setNicName("lo");
        member.setRxAddress("239.7.7.15");
        member.setRxPort(port);
        ASSERT_TRUE(member.start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
        ScopedSocket talker(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(sendMulticastVia(talker.fd, "127.0.0.1"));
        const sockaddr_storage group = ipv4("239.7.7.15", port);
        GroupWitness witness("239.7.7.15", port);
        ASSERT_TRUE(witness.joined());
        std::vector<std::string> expected;
        const auto sendOne = [&](const std::string& bytes) {
            sendBytes(talker.fd, group, bytes);
            ASSERT_EQ(static_cast<ssize_t>(bytes.size()), witness.next());
            if (!bytes.empty())
                expected.push_back(bytes);
        };
        sendOne("before");
        ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 1; }));
        receiver.spent = true;
        sendOne("");
        for (int i = 0; i < 40; ++i)
            sendOne(i % 10 == 9 ? std::string() : "datagram " + std::to_string(i));
        const int before = member.getRxSocket();
        member.rejoinForTesting();
        ASSERT_TRUE(eventually([&] { return member.getRxSocket() >= 0 && member.getRxSocket() != before; }));
        // Past the moment the old socket stays open for: it is still read.
        std::this_thread::sleep_for(200ms);
        receiver.spent = false;
        ASSERT_TRUE(eventually([&] { return receiver.datagramCount() >= expected.size(); }))
            << receiver.datagramCount() << " of " << expected.size();
        member.stop();
        std::vector<std::string> got;
        for (const TransportTest::ReceivedDatagram& d : receiver.datagrams())
            got.push_back(d.bytes);
        EXPECT_EQ(expected, got);
        EXPECT_EQ(0, receiver.refused.load()) << "read without a buffer";
    });
}

// A burst overflows the socket while the reader has no room: the system drops what comes after
// the last datagram it queued, so no stamp of a datagram read tells of them. The system's count is
// read as the socket closes (a stop; a close, told by its finish) or is left by a rejoin, and told
// once.
TEST(UdpSocketConnectionMulticast, DropsAfterTheLastDatagramQueuedAreToldAsTheSocketClosesOrIsLeft)
{
    IsolatedNetwork::run([] {
        enum class Road { stop, close, rejoin };
        const struct {
            const char* what;
            Road road;
            int port;
        } roads[] = {{"a stop", Road::stop, 40250}, {"a close", Road::close, 40251}, {"a rejoin", Road::rejoin, 40252}};
        for (const auto& r : roads) {
            SCOPED_TRACE(r.what);
            SpentPoolReceiver receiver;
            UdpSocketConnection member("L", 0, &receiver, 1);
            member.setNicName("lo");
            member.setRxAddress("239.7.7.16");
            member.setRxPort(r.port);
            ASSERT_TRUE(member.start());
            ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
            ScopedSocket talker(AF_INET, SOCK_DGRAM);
            ASSERT_TRUE(sendMulticastVia(talker.fd, "127.0.0.1"));
            const sockaddr_storage group = ipv4("239.7.7.16", r.port);
            sendBytes(talker.fd, group, "before");
            ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 1; }));
            receiver.spent = true;
            // Until the socket's buffer, whatever its size, overflowed.
            std::size_t sent = 0;
            while (systemUdpDropsOnPort(r.port) == 0 && sent < 200000) {
                for (const std::size_t end = sent + 50; sent < end; ++sent)
                    sendBytes(talker.fd, group, "datagram " + std::to_string(sent));
            }
            const std::uint64_t dropped = systemUdpDropsOnPort(r.port);
            ASSERT_GT(dropped, 0u);
            EXPECT_EQ(receiver.lost.load(), 0u);
            if (r.road == Road::stop) {
                member.stop();
            } else if (r.road == Road::close) {
                ASSERT_TRUE(member.beginClose());
                EXPECT_EQ(receiver.lost.load(), 0u) << "no receiver call once the close began";
                member.finishClose();
            } else {
                const int before = member.getRxSocket();
                member.rejoinForTesting();
                ASSERT_TRUE(eventually([&] { return member.getRxSocket() >= 0 && member.getRxSocket() != before; }));
                EXPECT_TRUE(eventually([&] { return receiver.lost.load() >= dropped; }));
                // What the old socket queued is read, its stamps adding nothing.
                receiver.spent = false;
                EXPECT_TRUE(eventually([&] { return receiver.datagramCount() + dropped >= sent + 1; }));
                member.stop();
                EXPECT_EQ(receiver.datagramCount() + dropped, sent + 1);
            }
            EXPECT_EQ(receiver.lost.load(), dropped);
        }
    });
}

} // namespace

} // namespace UdpSocketConnectionTests
