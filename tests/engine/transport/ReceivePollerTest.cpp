// Many UDP connections served by one receive poller, each inside a network namespace of the
// test's own (a fresh process, so the pool there starts with no poller).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/ReceivePoller.hpp"
#include "engine/transport/ReceivePollerPool.hpp"
#include "engine/transport/UdpSocketConnection.hpp"
#include "shared/text/Clock.hpp"
#include "tests/engine/transport/TransportTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace ReceivePollerTests {

using namespace std::chrono_literals;
using TransportTest::CountedPacket;
using TransportTest::RecordingReceiver;

namespace {

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

sockaddr_in ipv4(const char* text, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

void sendNumber(int fd, const sockaddr_in& to, std::uint32_t number)
{
    ASSERT_EQ(4, sendto(fd, &number, sizeof(number), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)))
        << std::strerror(errno);
}

// One connection's lines, for a failure's message.
std::string linesOf(CapturingLogger& logger, const void* connection)
{
    char self[32];
    std::snprintf(self, sizeof(self), "{%p}", connection);
    std::string out;
    for (const CapturedLine& line : logger.lines()) {
        if (line.text.find(self) != std::string::npos)
            out += line.text + "\n";
    }
    return out;
}

// Records the numbers one connection delivers and flags any callback that comes after its
// connection's stop() returned, or while it runs.
class NumberReceiver : public RecordingReceiver {
public:
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        enterCallback();
        std::uint32_t number = 0;
        if (buffer->size() == sizeof(number))
            std::memcpy(&number, buffer->data(), sizeof(number));
        numbers.push_back(number);
        count = static_cast<int>(numbers.size());
        // Widens the window in which a stop could overlap a running callback.
        if (slow)
            std::this_thread::sleep_for(1ms);
        RecordingReceiver::onPacketReceived(context, buffer);
        leaveCallback();
    }
    void onPacketReceiverDisconnected(std::uint64_t context) override
    {
        enterCallback();
        RecordingReceiver::onPacketReceiverDisconnected(context);
        leaveCallback();
    }

    void enterCallback()
    {
        if (stopReturned)
            ++late;
        ++inside;
    }
    void leaveCallback()
    {
        --inside;
        if (stopReturned)
            ++late;
    }

    std::vector<std::uint32_t> numbers; // the poller's thread only, read after stop
    std::atomic<int> count{0};
    std::atomic<bool> slow{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<int> inside{0};
    std::atomic<int> late{0};
};

std::unique_ptr<UdpSocketConnection> makeConnection(RecordingReceiver& receiver, const char* address, int port,
                                                    std::uint64_t context)
{
    auto connection = std::make_unique<UdpSocketConnection>("P", 0, &receiver, context);
    connection->setNicName("lo");
    connection->setRxAddress(address);
    connection->setRxPort(port);
    return connection;
}

// count connections on loopback ports of their own, all delivering to one receiver (the context is
// the index), started and connected; a failure is recorded on the test.
std::vector<std::unique_ptr<UdpSocketConnection>> startLoopbackConnections(RecordingReceiver& receiver, int count)
{
    std::vector<std::unique_ptr<UdpSocketConnection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(makeConnection(receiver, "127.0.0.1", 0, static_cast<std::uint64_t>(i)));
        EXPECT_TRUE(connections.back()->start()) << i;
    }
    EXPECT_TRUE(eventually([&] { return receiver.connected.load() == count; }));
    return connections;
}

// 64 connections on one poller: every datagram arrives once and in its socket's order while one
// connection stops mid-stream, one retries a set-up that fails, and one loses its interface
// address at a re-join and comes back once the address does.
TEST(ReceivePoller, SixtyFourConnectionsOnOnePoller)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        ScopedCapturingLogger capture;
        constexpr int connectionCount = 64;
        constexpr std::uint32_t rounds = 20;
        constexpr std::uint32_t perRound = 50; // well inside a socket's receive buffer
        constexpr int stopped = 17;

        std::vector<std::unique_ptr<NumberReceiver>> receivers;
        std::vector<std::unique_ptr<UdpSocketConnection>> connections;
        std::vector<int> ports;
        for (int i = 0; i < connectionCount; ++i) {
            receivers.push_back(std::make_unique<NumberReceiver>());
            connections.push_back(makeConnection(*receivers.back(), "127.0.0.1", 0, static_cast<std::uint64_t>(i)));
            ASSERT_TRUE(connections.back()->start());
        }
        for (int i = 0; i < connectionCount; ++i) {
            ASSERT_TRUE(eventually([&] { return receivers[i]->connected.load() == 1; }));
            ports.push_back(localPort(connections[i]->getRxSocket()));
        }

        // A set-up that keeps failing, and a multicast member whose re-join will fail.
        RecordingReceiver failing;
        auto failingConnection = makeConnection(failing, "127.0.0.1", 0, 100);
        failingConnection->setNicName("nosuchnic0");
        ASSERT_TRUE(failingConnection->start());
        ASSERT_EQ(0, std::system("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"
                                 " && ip addr add 192.0.2.1/24 dev v0"));
        RecordingReceiver member;
        auto memberConnection = makeConnection(member, "239.7.7.7", 40100, 101);
        memberConnection->setNicName("v0");
        memberConnection->setMulticastRejoinSecs(5);
        ASSERT_TRUE(memberConnection->start());
        ASSERT_TRUE(eventually([&] { return member.connected.load() == 1; }))
            << member.connected.load() << " connected, " << member.connectFailed.load() << " failed:\n"
            << linesOf(capture.logger, memberConnection.get());
        EXPECT_EQ(1u, ReceivePollerPool::instance().pollerCount());
        EXPECT_EQ(1, threadsNamed("udpPoller"));
        EXPECT_EQ(0, threadsNamed("udpSocketReader"));
        ASSERT_EQ(0, std::system("ip addr del 192.0.2.1/24 dev v0"));

        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        receivers[stopped]->slow = true;
        for (std::uint32_t round = 0; round < rounds; ++round) {
            // Interleaved over the sockets, as many talkers would send.
            for (std::uint32_t n = 0; n < perRound; ++n) {
                for (int i = 0; i < connectionCount; ++i) {
                    if (i != stopped || !receivers[stopped]->stopReturned)
                        sendNumber(peer.fd, ipv4("127.0.0.1", ports[i]), round * perRound + n);
                }
            }
            if (round == rounds / 2) {
                // Mid-stream: its datagrams are still queued and being delivered.
                connections[stopped]->stop();
                receivers[stopped]->stopReturned = true;
                EXPECT_EQ(0, receivers[stopped]->inside.load());
            }
            const std::uint32_t expected = (round + 1) * perRound;
            for (int i = 0; i < connectionCount; ++i) {
                if (i == stopped)
                    continue;
                ASSERT_TRUE(eventually([&] { return receivers[i]->count.load() >= static_cast<int>(expected); }))
                    << "connection " << i << " round " << round;
            }
        }
        // Datagrams still on their way to the stopped connection's socket find nobody.
        std::this_thread::sleep_for(100ms);

        for (int i = 0; i < connectionCount; ++i) {
            SCOPED_TRACE(i);
            connections[i]->stop();
            const std::vector<std::uint32_t>& got = receivers[i]->numbers;
            for (std::size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(k, got[k]) << "out of order, lost or repeated";
            if (i != stopped) {
                EXPECT_EQ(rounds * perRound, got.size());
            } else {
                EXPECT_LE(got.size(), (rounds / 2 + 1) * perRound);
            }
            EXPECT_EQ(0, receivers[i]->late.load()) << "a callback after stop returned";
            EXPECT_EQ(1, receivers[i]->connected.load());
            EXPECT_EQ(0, receivers[i]->connectFailed.load());
            EXPECT_EQ(0u, TransportTest::buffersOut(receivers[i]->pool));
        }

        // The member's re-join fails for want of an address (the interface lost it): it keeps the
        // socket it has, never disconnects, and says why; once the address is back, a later re-join
        // renews the membership on a fresh socket.
        const int memberSocket = memberConnection->getRxSocket();
        const std::string rejoinFailed = [&] {
            char text[128];
            std::snprintf(text, sizeof(text),
                          "{%p} internalRejoinMcGroup() failed - keeping the current socket, errno=%lu",
                          static_cast<void*>(memberConnection.get()), static_cast<unsigned long>(ENODEV));
            return std::string(text);
        }();
        ASSERT_TRUE(
            eventually([&] { return capture.logger.count(ILogger::levelWarning, "udp.P", rejoinFailed) >= 1; }));
        EXPECT_EQ(0, member.disconnected.load());
        EXPECT_EQ(0, member.connectFailed.load());
        EXPECT_EQ(memberSocket, memberConnection->getRxSocket());
        ASSERT_EQ(0, std::system("ip addr add 192.0.2.1/24 dev v0"));
        ASSERT_TRUE(eventually(
            [&] { return memberConnection->getRxSocket() >= 0 && memberConnection->getRxSocket() != memberSocket; }));
        EXPECT_EQ(1, member.connected.load());
        EXPECT_EQ(0, member.disconnected.load());
        memberConnection->stop();

        EXPECT_GE(failing.connectFailed.load(), 2);
        EXPECT_EQ(0, failing.connected.load());
        // Its pause may be nearly over by now: this only catches a hang (that a detach cuts a
        // pause short is the poller's own test below).
        EXPECT_TRUE(returnsWithin([&] { failingConnection->stop(); }));
    });
}

// Keeps a timer an hour away, as a connection in a long pause or a quiet one does, and counts what
// the poller calls.
class SleepingClient : public ReceivePoller::Client {
public:
    explicit SleepingClient(ReceivePoller& owner) : poller(owner) {}
    void onPollerAttached() override
    {
        poller.setTimer(this, Utils::getMonotonicMs() + 3600000);
        attached = true;
    }
    void onPollerDetached() override { ++detached; }
    void onPollerReadable(std::uint32_t) override {}
    void onPollerTimer() override { ++timers; }
    void onPollerCommand(int) override {}
    void onPollerRoundEnd() override {}

    ReceivePoller& poller;
    std::atomic<bool> attached{false};
    std::atomic<int> detached{0};
    std::atomic<int> timers{0};
};

// With its next timer an hour away a poller sleeps as long as it ever does, a minute: a detach (a
// connection's stop) wakes it instead of waiting for that sleep to end.
TEST(ReceivePoller, ADetachWakesAPollerWhoseNextTimerIsFarOff)
{
    ReceivePoller poller;
    ASSERT_TRUE(poller.start());
    SleepingClient client(poller);
    poller.attach(&client);
    ASSERT_TRUE(eventually([&] { return client.attached.load(); }));
    // Half the poller's longest sleep: far beyond what a loaded machine takes, short of a poller
    // that was left asleep.
    EXPECT_TRUE(returnsWithin([&] { poller.detach(&client); }, 30s));
    EXPECT_EQ(1, client.detached.load());
    EXPECT_EQ(0, client.timers.load());
    poller.stop();
}

// Watches one UDP socket on loop-back and reads it empty whenever it is readable.
class ReadingClient : public ReceivePoller::Client {
public:
    explicit ReadingClient(ReceivePoller& owner) : poller(owner), socket(AF_INET, SOCK_DGRAM)
    {
        const sockaddr_in any = ipv4("127.0.0.1", 0);
        EXPECT_EQ(0, bind(socket.fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)));
        address = ipv4("127.0.0.1", localPort(socket.fd));
    }
    void onPollerAttached() override { attached = poller.watch(this, socket.fd); }
    void onPollerDetached() override { poller.unwatch(socket.fd); }
    void onPollerReadable(std::uint32_t) override
    {
        std::uint32_t number = 0;
        while (recv(socket.fd, &number, sizeof(number), MSG_DONTWAIT) > 0)
            ++read;
    }
    void onPollerTimer() override {}
    void onPollerCommand(int) override {}
    void onPollerRoundEnd() override {}

    ReceivePoller& poller;
    ScopedSocket socket;
    sockaddr_in address{};
    std::atomic<bool> attached{false};
    std::atomic<int> read{0};
};

// A poller waiting for the network has read everything up to now while its socket is empty. Woken
// by a datagram and stopped there before it runs (as a thread without CPU is), it has read only up
// to what the sweep it is about to run reads through, however long it stays stopped; once it has
// run and waits again, up to now.
TEST(ReceivePoller, AWokenPollerThatHasNotRunHasNotReadWhatWokeIt)
{
    ManualClock clock;
    struct ReadClock {
        explicit ReadClock(IClock* c) { ReceivePoller::setReadClockForTesting(c); }
        ~ReadClock() { ReceivePoller::setReadClockForTesting(nullptr); }
    } readClock(&clock);
    ReceivePoller poller;
    ASSERT_TRUE(poller.start());
    ReadingClient client(poller);
    poller.attach(&client);
    ASSERT_TRUE(eventually([&] { return client.attached.load(); }));
    ScopedSocket sender(AF_INET, SOCK_DGRAM);
    sendNumber(sender.fd, client.address, 1);
    ASSERT_TRUE(eventually([&] { return client.read.load() == 1; }));
    // Waiting with nothing to read, however much time goes by.
    clock += 5000;
    EXPECT_TRUE(eventually([&] { return poller.lagMs() == 0; }));
    clock += 5000;
    EXPECT_EQ(poller.lagMs(), 0);

    poller.holdAtNextWakeForTesting();
    sendNumber(sender.fd, client.address, 2);
    ASSERT_TRUE(eventually([&] { return poller.isHeldForTesting(); }));
    clock += 3000;
    EXPECT_GE(poller.lagMs(), 3000);
    clock += 3000;
    EXPECT_GE(poller.lagMs(), 6000);
    EXPECT_LE(poller.lagMs(), clock - 1000000);
    EXPECT_EQ(client.read.load(), 1);

    poller.holdForTesting(false);
    ASSERT_TRUE(eventually([&] { return client.read.load() == 2; }));
    EXPECT_TRUE(eventually([&] { return poller.lagMs() == 0; }));
    poller.detach(&client);
    poller.stop();
}

// Pollers start as connections come, up to the configured count, each connection going to the
// least busy one; by default they start only as the connections fill them.
TEST(ReceivePoller, PoolStartsPollersUpToItsCount)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(3);
        std::vector<std::unique_ptr<RecordingReceiver>> receivers;
        std::vector<std::unique_ptr<UdpSocketConnection>> connections;
        for (int i = 0; i < 7; ++i) {
            receivers.push_back(std::make_unique<RecordingReceiver>());
            connections.push_back(makeConnection(*receivers.back(), "127.0.0.1", 0, static_cast<std::uint64_t>(i)));
            ASSERT_TRUE(connections.back()->start());
            EXPECT_EQ(static_cast<std::size_t>(std::min(i + 1, 3)), ReceivePollerPool::instance().pollerCount());
        }
        EXPECT_TRUE(eventually([] { return threadsNamed("udpPoller") == 3; }));
        for (auto& connection : connections)
            connection->stop();
        // Pollers without connections end, threads and descriptors.
        EXPECT_EQ(0u, ReceivePollerPool::instance().pollerCount());
        EXPECT_EQ(0, threadsNamed("udpPoller"));
        // Above the limit means 8: idle pollers serve first, then new ones start.
        ReceivePollerPool::instance().configure(100);
        for (auto& connection : connections)
            ASSERT_TRUE(connection->start());
        EXPECT_EQ(7u, ReceivePollerPool::instance().pollerCount());
        for (auto& connection : connections)
            connection->stop();
        // By default a poller takes its share of connections before the next one starts.
        ReceivePollerPool::instance().configure(0);
        for (auto& connection : connections)
            ASSERT_TRUE(connection->start());
        EXPECT_EQ(1u, ReceivePollerPool::instance().pollerCount());
        for (auto& connection : connections)
            connection->stop();
    });
}

// A receiver that stops another connection of the same poller from inside its callback, and
// its own: neither waits for the poller it runs on.
class StoppingReceiver : public RecordingReceiver {
public:
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        RecordingReceiver::onPacketReceived(context, buffer);
        if (other != nullptr)
            other->stop();
        if (self != nullptr)
            self->stop();
    }
    UdpSocketConnection* other = nullptr;
    UdpSocketConnection* self = nullptr;
};

TEST(ReceivePoller, StopsFromCallbacksOnTheSamePoller)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        StoppingReceiver stopping;
        NumberReceiver victim;
        auto a = makeConnection(stopping, "127.0.0.1", 0, 1);
        auto b = makeConnection(victim, "127.0.0.1", 0, 2);
        stopping.other = b.get();
        stopping.self = a.get();
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(eventually([&] { return stopping.connected.load() == 1 && victim.connected.load() == 1; }));
        const int portB = localPort(b->getRxSocket());
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        sendNumber(peer.fd, ipv4("127.0.0.1", localPort(a->getRxSocket())), 1);
        ASSERT_TRUE(eventually([&] { return a->getRxSocket() == -1 && b->getRxSocket() == -1; }));
        victim.stopReturned = true;
        sendNumber(peer.fd, ipv4("127.0.0.1", portB), 2);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(0, victim.late.load());
        EXPECT_EQ(0, victim.count.load());
        EXPECT_EQ(2, victim.disconnected.load()) << "the read loop's end and the connection's end";
        // The owner's next start runs it again on the same poller.
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(eventually([&] { return victim.connected.load() == 2; }));
        b->stop();
        a->stop();
    });
}

// Says whether it has room for more, and counts the times it was asked.
class RoomReceiver : public NumberReceiver {
public:
    std::size_t onPacketReceiverRoom(std::uint64_t, std::size_t wanted) override
    {
        ++asked;
        return room.load() ? wanted : 0;
    }
    std::atomic<bool> room{false};
    std::atomic<int> asked{0};
};

// While the receiver has no room, its datagrams stay in the socket rather than being read and
// dropped; once it has, every one arrives in order. Its neighbour on the poller is not held up.
TEST(ReceivePoller, DatagramsWaitInTheSocketWhileTheReceiverHasNoRoom)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        RoomReceiver full;
        NumberReceiver neighbour;
        auto a = makeConnection(full, "127.0.0.1", 0, 1);
        auto b = makeConnection(neighbour, "127.0.0.1", 0, 2);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(eventually([&] { return full.connected.load() == 1 && neighbour.connected.load() == 1; }));
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        constexpr std::uint32_t count = 100;
        for (std::uint32_t n = 0; n < count; ++n) {
            sendNumber(peer.fd, ipv4("127.0.0.1", localPort(a->getRxSocket())), n);
            sendNumber(peer.fd, ipv4("127.0.0.1", localPort(b->getRxSocket())), n);
        }
        ASSERT_TRUE(eventually([&] { return neighbour.count.load() == static_cast<int>(count); }));
        // Asked again and again as the socket stays readable: each time it was left unread.
        ASSERT_TRUE(eventually([&] { return full.asked.load() >= 3; }));
        EXPECT_EQ(0, full.allocations.load());
        EXPECT_EQ(0, full.count.load());

        full.room = true;
        ASSERT_TRUE(eventually([&] { return full.count.load() == static_cast<int>(count); }));
        a->stop();
        b->stop();
        for (std::uint32_t n = 0; n < count; ++n)
            ASSERT_EQ(n, full.numbers[n]);
        EXPECT_EQ(static_cast<int>(count), full.allocations.load());
    });
}

// Sockets left unread for want of room are not quiet, though the poller does not get back to some
// of them for seconds (more wait in line before them than it tries in a round): no rejoin reads
// them to their end only to drop what it read. Here 80 sockets wait, the poller tries 64 a round,
// and the rejoin interval is 2 s, the quiet wait 5 s or 6.
TEST(ReceivePoller, SocketsLeftUnreadAreNotQuietAndNotRejoined)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        constexpr int count = 80;
        constexpr int each = 3;
        RoomReceiver receiver;
        std::vector<std::unique_ptr<UdpSocketConnection>> connections;
        for (int i = 0; i < count; ++i) {
            connections.push_back(makeConnection(receiver, "239.5.6.7", 40400 + i, static_cast<std::uint64_t>(i)));
            connections.back()->setMulticastRejoinSecs(2);
            ASSERT_TRUE(connections.back()->start()) << i;
        }
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == count; }));
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        const sockaddr_in own = ipv4("127.0.0.1", 45000);
        ASSERT_EQ(0, bind(peer.fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)));
        const in_addr loopback{htonl(INADDR_LOOPBACK)};
        ASSERT_EQ(0, setsockopt(peer.fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)));
        for (int n = 0; n < each; ++n)
            for (int i = 0; i < count; ++i)
                sendNumber(peer.fd, ipv4("239.5.6.7", 40400 + i), static_cast<std::uint32_t>(n));
        // Every socket left unread once; then past the quiet wait and the rejoin interval.
        ASSERT_TRUE(eventually([&] { return receiver.asked.load() >= count; }));
        std::this_thread::sleep_for(9s);
        EXPECT_EQ(0, receiver.allocations.load());

        receiver.room = true;
        ASSERT_TRUE(eventually([&] { return receiver.count.load() == count * each; }));
        for (auto& connection : connections)
            connection->stop();
        EXPECT_EQ(count * each, receiver.allocations.load());
    });
}

// Holds buffers for as many datagrams as the test hands out; a datagram read beyond them finds none.
class BudgetReceiver : public NumberReceiver {
public:
    std::size_t onPacketReceiverRoom(std::uint64_t, std::size_t wanted) override
    {
        ++asked;
        return std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max(0, budget.load())));
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        if (--budget < 0) {
            ++overdrawn;
            return nullptr;
        }
        return NumberReceiver::onPacketReceiverAllocateReferencedBuffer(context, bytes, length);
    }
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        if (context < reads.size())
            ++reads[context];
        NumberReceiver::onPacketReceived(context, buffer);
    }
    int readsOf(std::size_t context) const { return reads[context].load(); }
    std::atomic<int> budget{0};
    std::atomic<int> asked{0};
    std::atomic<int> overdrawn{0};
    std::array<std::atomic<int>, 64> reads{};
};

// A reader reads no more datagrams than the receiver holds buffers for, however few (here fewer
// than a read's batch): the rest wait in the socket, none is read only to be dropped, and all
// arrive in order once the buffers are there.
TEST(ReceivePoller, AReaderReadsNoMoreDatagramsThanTheReceiverHasBuffersFor)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        BudgetReceiver receiver;
        auto connection = makeConnection(receiver, "127.0.0.1", 0, 1);
        ASSERT_TRUE(connection->start());
        ASSERT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        constexpr int count = 3 * ReceivePoller::batchSize;
        for (int n = 0; n < count; ++n)
            sendNumber(peer.fd, ipv4("127.0.0.1", localPort(connection->getRxSocket())), static_cast<std::uint32_t>(n));
        int given = 0;
        for (const int grant : {7, 1, ReceivePoller::batchSize + 3, count}) {
            const int asked = receiver.asked.load();
            receiver.budget += grant;
            given = std::min(count, given + grant);
            ASSERT_TRUE(eventually([&] { return receiver.count.load() == given; })) << "after " << given;
            // Asked again while datagrams wait: refused, it left them unread.
            if (given < count)
                ASSERT_TRUE(eventually([&] { return receiver.asked.load() >= asked + 2; }));
            EXPECT_EQ(given, receiver.count.load());
        }
        connection->stop();
        EXPECT_EQ(0, receiver.overdrawn.load());
        for (int n = 0; n < count; ++n)
            ASSERT_EQ(static_cast<std::uint32_t>(n), receiver.numbers[static_cast<std::size_t>(n)]);
    });
}

// While sockets wait in line for room, each reads one batch a turn and goes to the back of the
// line: a quiet socket that came to the end of the line waits behind a batch of each flooded socket,
// not behind everything each holds (here 40 sockets of 200 datagrams, room coming back a batch at a
// time, as a busy main queue gives buffers back).
TEST(ReceivePoller, AQuietSocketWaitsBehindABatchOfEachFloodedOne)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        constexpr int flooded = 40;
        constexpr int each = 200;
        BudgetReceiver receiver;
        const auto connections = startLoopbackConnections(receiver, flooded + 1);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        const auto target = [&](int i) {
            return ipv4("127.0.0.1", localPort(connections[static_cast<std::size_t>(i)]->getRxSocket()));
        };
        for (int n = 0; n < each; ++n)
            for (int i = 0; i < flooded; ++i)
                sendNumber(peer.fd, target(i), static_cast<std::uint32_t>(i * 1000 + n));
        // All in line, none read; then the quiet socket's datagram comes.
        ASSERT_TRUE(eventually([&] { return receiver.asked.load() >= flooded; }));
        sendNumber(peer.fd, target(flooded), static_cast<std::uint32_t>(flooded * 1000));
        const auto quietRead = [&] { return receiver.readsOf(flooded) > 0; };
        for (int step = 0; step < flooded * each / ReceivePoller::batchSize + 2 && !quietRead(); ++step) {
            receiver.budget = ReceivePoller::batchSize;
            ASSERT_TRUE(eventually([&] { return receiver.budget.load() == 0; })) << "step " << step;
        }
        ASSERT_TRUE(quietRead());
        for (const auto& connection : connections)
            connection->stop();
        const auto quiet = std::find(receiver.numbers.begin(), receiver.numbers.end(), flooded * 1000u);
        ASSERT_NE(quiet, receiver.numbers.end());
        // A batch of each, give or take one more of those read as room came back before it; all
        // each held (8,000) before the change.
        EXPECT_LE(quiet - receiver.numbers.begin(), 2 * flooded * ReceivePoller::batchSize);
        EXPECT_EQ(0, receiver.overdrawn.load());
    });
}

// One receiver for many connections, with room for as many datagrams as the test hands out, as
// the engine's packet buffers come back a few at a time from a busy main queue.
class TokenReceiver : public RecordingReceiver {
public:
    static constexpr int connections = 256;
    std::size_t onPacketReceiverRoom(std::uint64_t, std::size_t wanted) override
    {
        return tokens.load() > 0 ? wanted : 0;
    }
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        buffer->release();
        --tokens;
        ++reads[context];
    }
    std::atomic<int> tokens{0};
    std::atomic<int> reads[connections] = {};
};

// While room comes back a little at a time, every socket that waits is read in its turn: epoll
// hands the ready sockets round in the same order every time, and those that came late in a round
// when room ran out came late in every round and were never read while the others kept talking.
TEST(ReceivePoller, SocketsLeftUnreadForWantOfRoomAreReadInTurn)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        constexpr int count = TokenReceiver::connections;
        constexpr int roomPerStep = 16;
        constexpr int steps = 3 * count / roomPerStep;
        TokenReceiver receiver;
        const auto connections = startLoopbackConnections(receiver, count);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        std::vector<sockaddr_in> targets;
        for (const auto& connection : connections)
            targets.push_back(ipv4("127.0.0.1", localPort(connection->getRxSocket())));
        // Every socket keeps a datagram waiting: one that was read gets the next at once, as a
        // talker's socket does while the main queue is behind.
        std::vector<int> seen(count, 0);
        for (int i = 0; i < count; ++i)
            sendNumber(peer.fd, targets[static_cast<std::size_t>(i)], 0);
        for (int step = 0; step < steps; ++step) {
            receiver.tokens = roomPerStep;
            ASSERT_TRUE(eventually([&] { return receiver.tokens.load() <= 0; })) << "step " << step;
            for (int i = 0; i < count; ++i) {
                const int reads = receiver.reads[i].load();
                for (; seen[static_cast<std::size_t>(i)] < reads; ++seen[static_cast<std::size_t>(i)])
                    sendNumber(peer.fd, targets[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(step));
            }
        }
        for (auto& connection : connections)
            connection->stop();
        // Each turn through the line takes count / roomPerStep steps: three in all.
        int rarelyRead = 0;
        for (int i = 0; i < count; ++i)
            rarelyRead += receiver.reads[i].load() < 2 ? 1 : 0;
        EXPECT_EQ(0, rarelyRead) << "of " << count << " sockets, read fewer than twice in " << steps << " steps";
    });
}

// Counts what each round delivered, and blocks in its first callback until released.
class RoundReceiver : public RecordingReceiver {
public:
    void onPacketReceivedInRound(std::uint64_t context, ReferencedBuffer* buffer, std::int64_t = 0,
                                 std::int64_t = 0) override
    {
        ++inRound;
        if (block.exchange(false)) {
            blocked = true;
            while (!released)
                std::this_thread::sleep_for(1ms);
        }
        onPacketReceived(context, buffer);
    }
    void onPacketReceiverRoundEnd() override
    {
        if (inRound > 0)
            rounds.push_back(inRound);
        inRound = 0;
    }
    void onPacketReceiverDisconnected(std::uint64_t context) override
    {
        heldAtDisconnect += inRound;
        RecordingReceiver::onPacketReceiverDisconnected(context);
    }
    std::atomic<bool> block{false};
    std::atomic<bool> blocked{false};
    std::atomic<bool> released{false};
    int inRound = 0; // the poller's thread only
    std::vector<int> rounds; // the poller's thread only, read after stop
    int heldAtDisconnect = 0; // the poller's thread only
};

// What queued up while the poller was busy elsewhere arrives in one round, closed by one round end
// before anything else runs, the connection's stop included.
TEST(ReceivePoller, DatagramsOfARoundEndWithOneRoundEnd)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        RoundReceiver first;
        RoundReceiver second;
        auto a = makeConnection(first, "127.0.0.1", 0, 1);
        auto b = makeConnection(second, "127.0.0.1", 0, 2);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(eventually([&] { return first.connected.load() == 1 && second.connected.load() == 1; }));
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        first.block = true;
        sendNumber(peer.fd, ipv4("127.0.0.1", localPort(a->getRxSocket())), 0);
        ASSERT_TRUE(eventually([&] { return first.blocked.load(); }));
        for (std::uint32_t n = 0; n < 20; ++n)
            sendNumber(peer.fd, ipv4("127.0.0.1", localPort(b->getRxSocket())), n);
        first.released = true;
        ASSERT_TRUE(eventually([&] { return second.datagramCount() == 20; }));
        b->stop();
        a->stop();
        EXPECT_EQ(std::vector<int>{20}, second.rounds);
        EXPECT_EQ(std::vector<int>{1}, first.rounds);
        EXPECT_EQ(0, second.heldAtDisconnect);
    });
}

// Hundreds of sockets that became ready together (the poller busy meanwhile, as with every group
// talking at a stop) are read a few dozen a round, each once: commands, a detach among them, run
// between rounds, so a stop of thousands of groups does not wait a pass over every ready socket per
// connection it detaches.
TEST(ReceivePoller, ManySocketsReadyTogetherAreReadAFewDozenARound)
{
    IsolatedNetwork::run([] {
        ReceivePollerPool::instance().configure(1);
        constexpr int count = 200;
        RoundReceiver receiver;
        const auto connections = startLoopbackConnections(receiver, count);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        bindLocal(peer.fd, AF_INET);
        receiver.block = true;
        sendNumber(peer.fd, ipv4("127.0.0.1", localPort(connections[0]->getRxSocket())), 0);
        ASSERT_TRUE(eventually([&] { return receiver.blocked.load(); }));
        for (int i = 1; i < count; ++i)
            sendNumber(peer.fd, ipv4("127.0.0.1", localPort(connections[static_cast<std::size_t>(i)]->getRxSocket())),
                       static_cast<std::uint32_t>(i));
        receiver.released = true;
        ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == static_cast<std::size_t>(count); }));
        for (auto& connection : connections)
            connection->stop();
        ASSERT_FALSE(receiver.rounds.empty());
        EXPECT_LE(*std::max_element(receiver.rounds.begin(), receiver.rounds.end()), 64);
    });
}

// With the system's port range shrunk to 100 ports (per namespace), 100 connections take every
// one of them for receiving: none may lose its port to another's wake-up or send socket, and
// send sockets made later still leave a later receive socket its port.
TEST(ReceivePoller, ReceivePortsInTheEphemeralRangeAllJoin)
{
    IsolatedNetwork::run([] {
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40200 40299";
        constexpr int count = 100;
        std::vector<std::unique_ptr<RecordingReceiver>> receivers;
        std::vector<std::unique_ptr<UdpSocketConnection>> connections;
        std::atomic<int> destroyed{0};
        auto join = [&](int i) {
            receivers.push_back(std::make_unique<RecordingReceiver>());
            auto connection = makeConnection(*receivers.back(), "239.5.5.5", 40200 + i, static_cast<std::uint64_t>(i));
            connection->setTxAddress("239.5.5.5");
            connection->setTxPort(40200 + i);
            ASSERT_TRUE(connection->start());
            connections.push_back(std::move(connection));
        };
        for (int i = 0; i < count / 2; ++i)
            join(i);
        for (int i = 0; i < count / 2; ++i) {
            ASSERT_TRUE(eventually([&] { return receivers[i]->connected.load() == 1; })) << i;
            // Half of them send: their send sockets take ports of the range.
            if (i % 2 == 0)
                connections[i]->send(new CountedPacket(12, destroyed));
        }
        ASSERT_TRUE(eventually([&] { return destroyed.load() == count / 4; }));
        for (int i = count / 2; i < count; ++i)
            join(i);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(eventually([&] { return receivers[i]->connected.load() == 1; })) << i;
            EXPECT_EQ(0, receivers[i]->connectFailed.load()) << i;
        }

        // Bound outside the range, which the receive sockets fill.
        ScopedSocket peer(AF_INET, SOCK_DGRAM);
        const sockaddr_in own = ipv4("127.0.0.1", 45000);
        ASSERT_EQ(0, bind(peer.fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)));
        const in_addr loopback{htonl(INADDR_LOOPBACK)};
        ASSERT_EQ(0, setsockopt(peer.fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)));
        for (int i = 0; i < count; ++i)
            sendNumber(peer.fd, ipv4("239.5.5.5", 40200 + i), static_cast<std::uint32_t>(i));
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(eventually([&] { return receivers[i]->datagramCount() >= 1; })) << i;
        }
        for (auto& connection : connections)
            connection->stop();
    });
}

} // namespace

} // namespace ReceivePollerTests
