// The connection's reader against test relays on loopback: member choice, pauses, reconnection,
// failback and the reading of both connection kinds. The reader's clock is the test's: its pauses
// and probe periods pass in steps of a millisecond, or not at all while the clock is frozen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/relay/IPacketBufferRoom.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/QuicQs.hpp"
#include "shared/logging/NullLogger.hpp"
#include "shared/text/IClock.hpp"
#include "tests/engine/relay/support/LeafFixture.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/engine/relay/support/PoolPacketRoom.hpp"
#include "tests/engine/relay/support/QuicTestPeer.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"

namespace LeafReaderTests {

// g++ names the sanitizer a file is built with by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LEAF_READER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LEAF_READER_TEST_SANITIZED 1
#endif
#endif

#ifdef LEAF_READER_TEST_SANITIZED
// The sanitizer runtime's count of heap bytes in use (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace RelayTestSupport;

using nlohmann::json;

// Every wait of the reader counts as passed in full after a millisecond or less of real time.
class TestReaderClock : public IClock {
public:
    std::int64_t nowNs() override { return now.load() * 1000000; }
    void waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::int64_t) override
    {
        condition.wait_for(lock, std::chrono::milliseconds(1));
    }
    void sleepMs(std::int64_t ms) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!frozen.load()) {
            now.fetch_add(ms);
        }
    }
    int blockingWaitMs(int ms) override
    {
        if (!frozen.load()) {
            now.fetch_add(ms);
        }
        return ms < 5 ? ms : 5;
    }

    std::atomic<std::int64_t> now{5000000};
    std::atomic<bool> frozen{false};
};

// A loopback port nothing listens on: connects to it are refused.
int deadPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int countEntries(const char* directory)
{
    int count = 0;
    DIR* dir = ::opendir(directory);
    while (dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count;
}

// Bytes of heap in use by the whole process. Under a sanitizer the allocator is the sanitizer's, and
// the C library's figures stay flat.
std::int64_t heapInUse()
{
#ifdef LEAF_READER_TEST_SANITIZED
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// Waits until value() reaches target, as long as it keeps moving: a slow machine only takes longer,
// a link that stopped handing on fails once nothing has moved for the shared limit.
bool waitForCount(const std::function<int()>& value, int target)
{
    return eventuallyWhileProgressing([&] { return value() >= target; }, value);
}

// Idle groups as the link sees them: each stream's acceptance counted, nothing kept.
class CountingStreams : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t) override { connected.fetch_add(1); }
    void onStreamDisconnected(IRelayLink*, std::uint16_t, int) override {}
    void allocateStreamBuffer(IRelayLink*, std::uint16_t, const unsigned char*, std::size_t) override {}

    std::atomic<int> connected{0};
};

ConfigurationObjects::Quaystone member(int port, int protocol = 0)
{
    const PeerCertificates& certificates = PeerCertificates::instance();
    ConfigurationObjects::Quaystone m;
    m.host.address = "127.0.0.1";
    m.host.port = port;
    m.protocol = protocol;
    m.certificate = certificates.client.certificatePem;
    m.certificateKey = certificates.client.keyPem;
    m.verifyPeer = false;
    m.transactionTimeoutMs = 5000;
    m.connectionTimeoutSecs = 3;
    return m;
}

// The engine's packet buffers as the reader sees them; a wait asks for twice the headroom.
constexpr std::uint64_t packetHeadroom = 8;
class PacketBuffers : public PoolPacketRoom {
public:
    explicit PacketBuffers(BufferPool& buffers) : PoolPacketRoom(buffers, packetHeadroom, 2 * packetHeadroom) {}
};

// The kinds of connection a relay test peer serves, by the protocol number a cluster member carries.
const struct {
    const char* name;
    int protocol;
} peerKinds[] = {{"TLS", 0}, {"WebSocket", 1}, {"QUIC", 2}};

// A relay test peer of one kind (0 TLS, 1 WebSocket, 2 QUIC) and the port it listens on.
struct PeerOfKind {
    std::unique_ptr<RelayTestPeer> tcp;
    std::unique_ptr<QuicTestPeer> quic;
    int port = 0;
    void send(const Bytes& bytes)
    {
        if (quic) {
            quic->send(bytes);
        } else {
            tcp->send(bytes);
        }
    }
};

void startPeerOfKind(int protocol, PeerOfKind& peer)
{
    if (protocol == 2) {
        ASSERT_TRUE(QuicQs::isAvailable());
        peer.quic = std::make_unique<QuicTestPeer>();
        peer.port = peer.quic->port();
    } else {
        peer.tcp =
            std::make_unique<RelayTestPeer>(RelayTestPeerOptions{.webSocket = protocol == 1, .upgrade = protocol == 1});
        peer.port = peer.tcp->port();
    }
}

// Groups behind a held-up main queue: each packet takes a buffer from the pool and keeps it until
// the queue moves again; a packet that finds none is lost.
class HeldUpGroups : public IStreamNotifications {
public:
    explicit HeldUpGroups(BufferPool& buffers) : pool(buffers) {}
    // A test that ends early still gives back what it held, before the pool goes.
    ~HeldUpGroups() { letGo(); }
    void onStreamConnected(IRelayLink*, std::uint16_t token) override
    {
        // The tests answer a registration again until they see it connected, and a loaded machine
        // can take both answers before they look: each group counts once.
        std::lock_guard<std::mutex> lock(mutex);
        if (connectedTokens.insert(token).second) {
            connected.fetch_add(1);
        }
    }
    bool isConnected(std::uint16_t token)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connectedTokens.count(token) != 0;
    }
    void onStreamDisconnected(IRelayLink*, std::uint16_t, int) override {}
    void allocateStreamBuffer(IRelayLink*, std::uint16_t token, const unsigned char* bytes, std::size_t length) override
    {
        ReferencedBuffer* buffer = pool.get(bytes, length);
        if (buffer == nullptr) {
            lost.fetch_add(1);
            return;
        }
        keep(token, bytes, length, buffer);
    }
    // As a group takes it: the buffer the reader took for the datagram before its read, if any.
    void allocateArrivedStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                     std::size_t length, ReceiveBacklog::Waiting&, ReferencedBuffer* reserved) override
    {
        if (reserved == nullptr) {
            allocateStreamBuffer(link, token, bytes, length);
            return;
        }
        reserved->assign(bytes, length);
        keep(token, bytes, length, reserved);
    }
    void keep(std::uint16_t token, const unsigned char* bytes, std::size_t length, ReferencedBuffer* buffer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        arrived.emplace_back(token, length == 2 ? (bytes[0] << 8) | bytes[1] : -1);
        if (holding) {
            held.push_back(buffer);
        } else {
            buffer->release();
        }
    }
    // The main queue moves again: every buffer back at once.
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
        for (ReferencedBuffer* buffer : held) {
            buffer->release();
        }
        held.clear();
    }
    int arrivedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(arrived.size());
    }

    BufferPool& pool;
    std::atomic<int> connected{0};
    std::atomic<int> lost{0};
    std::mutex mutex;
    bool holding = true;
    std::vector<ReferencedBuffer*> held;
    std::vector<std::pair<std::uint16_t, int>> arrived; // (client token, sequence)
    std::set<std::uint16_t> connectedTokens;
};

// "leafQ" held up by a task of the test until it lets go (or the helper goes, whatever way the test
// ends, so the link can stop).
class HeldQueue {
public:
    ~HeldQueue() { release(); }
    void hold(Leaf& link)
    {
        link.queue().submit("heldUp", [released = released] { released.wait(); });
    }
    void release()
    {
        if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            promise.set_value();
        }
    }

private:
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
};

class LeafReaderTest : public LeafFixture {
protected:
    // The link made on the peer's one member with a stream of "group-1", started and answered until
    // the stream's group hears it connected; linkBuffers, where not 0, caps the link's own message
    // buffers.
    void connectOneStream(PeerOfKind& peer, int protocol, PacketBuffers& room, HeldUpGroups& groups,
                          std::uint64_t linkBuffers = 0)
    {
        owner.clear();
        log.clear();
        make({member(peer.port, protocol)});
        leaf->setPacketBufferRoom(&room);
        if (linkBuffers != 0) {
            leaf->setPoolLimits(0, linkBuffers);
        }
        ASSERT_EQ(leaf->registerStream(&groups, "m", "group-1", "", 0, "", 0, true, 0), 1);
        ASSERT_TRUE(leaf->start());
        const Bytes answer = jsonMessage(2, 0, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 101}});
        ASSERT_TRUE(waitUntil([&] {
            peer.send(protocol == 1 ? RelayTestPeer::serverFrame(2, answer) : answer);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return groups.connected.load() == 1;
        }));
    }

    void make(const std::vector<ConfigurationObjects::Quaystone>& members, std::int32_t strategy = 0,
              std::int32_t rolloverSecs = 0)
    {
        ConfigurationObjects::QuaystoneCluster cluster;
        cluster.quaystones = members;
        cluster.connectionStrategy = strategy;
        cluster.rolloverSecs = rolloverSecs;
        leaf = RefPtr<Leaf>(new Leaf(&owner, nullptr, "device-1", "node-1"));
        ASSERT_TRUE(leaf->configureCluster(cluster));
        leaf->setAddressResolutionPolicy(46);
        leaf->setNetworkAvailable([this] { return networkUp.load(); });
        leaf->setReaderClock(&clock);
    }

    // Answers registrations with server tokens 9, 10, ...
    void answerRegistrations(RelayTestPeer& peer)
    {
        peer.onMessage = [this, &peer](const PeerMessage& m) {
            if (m.op == 1) {
                peer.send(jsonMessage(2, m.transactionId,
                                      {{"result", "OK"},
                                       {"clientToken", payloadOf(m)["clientToken"]},
                                       {"serverToken", nextServerToken.fetch_add(1)}}));
            }
        };
    }

    std::vector<int> connectingPorts()
    {
        std::vector<int> ports;
        for (const RecordingOwner::Event& e : owner.named("connecting")) {
            ports.push_back(e.detail["quaystoneConnectionDetail"]["port"].get<int>());
        }
        return ports;
    }
    // The pause notifications so far: (reason, ms).
    std::vector<std::pair<int, std::int64_t>> pauses()
    {
        std::vector<std::pair<int, std::int64_t>> out;
        for (const RecordingOwner::Event& e : owner.named("pausing")) {
            const json& d = e.detail["quaystoneConnectionDetail"];
            out.emplace_back(d["reason"].get<int>(), d["msToNextConnectionAttempt"].get<std::int64_t>());
        }
        return out;
    }

    // Stops the link and says whether the stop came back. A stop that hangs (a wait it does not
    // end, a pause on the frozen clock) fails after the shared limit, however slow the machine is;
    // the clock then runs and the network comes back, so that such a stop still ends before the
    // test's locals go.
    bool stopReturns()
    {
        return returnsWithin([this] { leaf->stop(); }, eventuallyDefaultLimit,
                             [this] {
                                 clock.frozen.store(false);
                                 networkUp.store(true);
                             });
    }

    RecordingStream streams[2];
    CountingStreams idleGroups;
    TestReaderClock clock;
    std::atomic<int> nextServerToken{9};
};

TEST_F(LeafReaderTest, DeadMembersAreEachTriedForOneRolloverPeriodInTurn)
{
    const std::vector<int> ports = {deadPort(), deadPort(), deadPort()};
    make({member(ports[0]), member(ports[1]), member(ports[2])}, 0, 1);
    ASSERT_TRUE(leaf->start());
    const auto turns = [&] {
        std::vector<int> out;
        for (int port : connectingPorts()) {
            if (out.empty() || out.back() != port) {
                out.push_back(port);
            }
        }
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return turns().size() >= 4; }));
    leaf->stop();
    const std::vector<int> order = turns();
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 4),
              (std::vector<int>{ports[0], ports[1], ports[2], ports[0]}));
    // Every refused connect grows the pause from 0 by 400 .. 1499 ms, so the second attempt on a
    // member lands after its 1000 ms period at the latest.
    const std::vector<std::pair<int, std::int64_t>> waited = pauses();
    ASSERT_FALSE(waited.empty());
    EXPECT_EQ(waited[0].first, 2);
    EXPECT_GE(waited[0].second, 400);
    EXPECT_LE(waited[0].second, 1499);

    // Strategy 2 never leaves the first member.
    owner.clear();
    make({member(ports[0]), member(ports[1]), member(ports[2])}, 2, 1);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return connectingPorts().size() >= 6; }));
    leaf->stop();
    for (int port : connectingPorts()) {
        EXPECT_EQ(port, ports[0]);
    }
}

TEST_F(LeafReaderTest, APauseIsCutWhenTheNetworkComesBackAndAnOfflineNetworkIsWaitedFor)
{
    make({member(deadPort())});
    clock.frozen.store(true);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return !pauses().empty(); }));
    const std::int64_t pause = pauses()[0].second;
    leaf->networkConnected(true);
    ASSERT_TRUE(waitUntil([&] { return connectingPorts().size() >= 2; }));
    EXPECT_TRUE(logged(ILogger::levelInformation,
                       self() + " reconnect pause was short-circuited likely because network was restablished, saved "
                           + std::to_string(pause) + " milliseconds"));

    networkUp.store(false);
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelDebug, self() + " no network is available - waiting"); }));
    ASSERT_TRUE(waitUntil([&] { return !pauses().empty() && pauses().back().first == 1; }));
    EXPECT_EQ(pauses().back().second, 0);
    const std::size_t attempts = connectingPorts().size();
    // The link waits for the network, and a stop ends the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connectingPorts().size(), attempts);
    EXPECT_TRUE(stopReturns());
    const std::vector<RecordingOwner::Event> down = owner.named("disconnected");
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back().detail["quaystoneConnectionDetail"]["reason"], 3);
}

// A pause ends when its notice said it would, however late the reader gets round to reading the
// clock after giving the notice: here the owner moves the frozen clock by the whole pause as soon as
// it hears of it, as a test that waits for the notice would.
TEST_F(LeafReaderTest, APauseEndsWhenItsNoticeSaidWhoeverMovesTheClockMeanwhile)
{
    make({member(deadPort())});
    clock.frozen.store(true);
    std::atomic<bool> moved{false};
    owner.onEvent = [&](const std::string& name, const json& detail) {
        if (name == "pausing" && !moved.exchange(true))
            clock.now.fetch_add(detail["quaystoneConnectionDetail"]["msToNextConnectionAttempt"].get<std::int64_t>());
    };
    ASSERT_TRUE(leaf->start());
    EXPECT_TRUE(waitUntil([&] { return connectingPorts().size() >= 2; }));
    leaf->stop();
    owner.onEvent = nullptr;
}

TEST_F(LeafReaderTest, AMemberWhoseCertificateCannotBeLoadedWaitsASecurityPauseEveryPass)
{
    ConfigurationObjects::Quaystone broken = member(deadPort());
    broken.certificate = "not a certificate";
    make({broken});
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return pauses().size() >= 3; }));
    leaf->stop();
    for (const auto& [reason, ms] : pauses()) {
        EXPECT_EQ(reason, 2);
        EXPECT_GE(ms, 15000);
        EXPECT_LE(ms, 44999);
    }
    EXPECT_FALSE(lineStarting(ILogger::levelError, self() + " security error detected - pausing for ").empty());
    // Nothing was ever tried on the network.
    EXPECT_TRUE(connectingPorts().empty());
}

TEST_F(LeafReaderTest, AConnectionThePeerDropsIsMadeAgainAndItsStreamsRegisteredAgain)
{
    RelayTestPeer peer;
    answerRegistrations(peer);
    make({member(peer.port())});
    ASSERT_TRUE(leaf->start());
    RecordingStream& stream = streams[0];
    ASSERT_EQ(leaf->registerStream(&stream, "m", "group-1", "", 0, "", 0, true, 0), 1);
    ASSERT_TRUE(waitUntil([&] { return stream.has("connected 1"); }));
    const std::vector<PeerMessage> first = peer.messages();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].op, 19);
    EXPECT_EQ(first[1].op, 1);
    ASSERT_EQ(owner.named("connected").size(), 1u);
    EXPECT_TRUE(owner.named("connected")[0].detail["quaystoneConnectionDetail"].contains("connectMs"));

    peer.dropConnection();
    ASSERT_TRUE(waitUntil([&] { return stream.eventList().size() >= 3; }));
    EXPECT_EQ(stream.eventList(), (std::vector<std::string>{"connected 1", "disconnected 1 1", "connected 1"}));
    ASSERT_TRUE(waitUntil([&] { return peer.messages().size() >= 2; }));
    const std::vector<PeerMessage> second = peer.messages();
    EXPECT_EQ(second[0].op, 19);
    EXPECT_EQ(second[1].op, 1);
    EXPECT_NE(second[1].transactionId, first[1].transactionId);

    // The new server token carries media to the group.
    peer.send(streamMessage(10, {0x80, 0x08, 0x00, 0x01}));
    ASSERT_TRUE(waitUntil([&] { return stream.packetCount() == 1; }));
    EXPECT_EQ(stream.packets[0], (Bytes{0x80, 0x08, 0x00, 0x01}));
    ASSERT_TRUE(leaf->unregisterStream(1));
}

TEST_F(LeafReaderTest, AnInvalidHeaderCostsASecurityPause)
{
    RelayTestPeer peer;
    make({member(peer.port())});
    clock.frozen.store(true);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return peer.connections() == 1 && owner.named("connected").size() == 1; }));
    // Two messages in one record come as two; then a header claiming 31745 bytes.
    peer.send(jsonMessage(11, 0, {{"clientTs", 1}}) + RelayTestPeer::message(77, 0, {}));
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelError, self() + " unsupported op 77"); }));
    Bytes header = RelayTestPeer::message(19, 0, {});
    header[8] = 0x7C;
    header[9] = 0x01;
    peer.send(header);
    ASSERT_TRUE(waitUntil([&] { return !pauses().empty(); }));
    const std::int64_t pause = pauses()[0].second;
    EXPECT_EQ(pauses()[0].first, 2);
    EXPECT_GE(pause, 15000);
    EXPECT_LE(pause, 30000);
    const std::string line = lineStarting(ILogger::levelError, self() + " invalid payload size - pausing for ");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find(" milliseconds for tcp://127.0.0.1:" + std::to_string(peer.port())), std::string::npos);
}

TEST_F(LeafReaderTest, FramesFromAWebSocketServer)
{
    RelayTestPeer peer(RelayTestPeerOptions{.webSocket = true, .upgrade = true});
    make({member(peer.port(), 1)});
    clock.frozen.store(true);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1 && !peer.frames().empty(); }));
    using P = RelayTestPeer;
    const auto pongsSent = [&] {
        std::vector<PeerFrame> pongs;
        for (const PeerFrame& f : peer.frames()) {
            if (f.opcode == 0xA) {
                pongs.push_back(f);
            }
        }
        return pongs;
    };
    // Each ping is answered with its payload once the one before was (pings that come faster than
    // the writer writes are answered by one pong, the latest's: TcpSslSocketWriterTest).
    peer.send(P::serverFrame(9, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(waitUntil([&] { return pongsSent().size() == 1; }));
    Bytes ops = P::serverFrame(9, {}) + P::serverFrame(1, {'h', 'i'});
    // A masked frame with a message is accepted: an unknown op, so its line shows it arrived.
    ops = ops + P::serverFrame(2, RelayTestPeer::message(77, 0, {}), true);
    peer.send(ops);
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelError, self() + " unsupported op 77"); }));
    EXPECT_TRUE(logged(ILogger::levelWarning, self() + " unsupported WebSocket opcode 0x1 (2 byte payload)"));
    ASSERT_TRUE(waitUntil([&] { return pongsSent().size() == 2; }));
    const std::vector<PeerFrame> pongs = pongsSent();
    EXPECT_TRUE(pongs[0].fin && pongs[0].masked);
    EXPECT_EQ(pongs[0].lengthForm, 5u);
    EXPECT_EQ(pongs[0].payload, (Bytes{1, 2, 3, 4, 5})); // not complemented
    EXPECT_EQ(pongs[1].lengthForm, 0u);
    EXPECT_TRUE(pongs[1].payload.empty());
    EXPECT_TRUE(owner.named("disconnected").empty());

    // A 126-byte ping ends the connection on its header alone, without a security pause.
    peer.send(Bytes{0x89, 126, 0, 126});
    ASSERT_TRUE(waitUntil([&] { return !pauses().empty(); }));
    EXPECT_TRUE(logged(ILogger::levelError, self() + " WebSocket control frame payload length 126 exceeds 125"));
    EXPECT_LT(pauses()[0].second, 15000);
}

TEST_F(LeafReaderTest, FramesThatCannotBeAMessageEndTheConnectionWithASecurityPause)
{
    struct Case {
        const char* name;
        Bytes frame;
        std::string line;
    };
    const Case cases[] = {
        {"2^40 bytes declared", Bytes{0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0},
         " WebSocket frame payload length 1099511627776 exceeds 31754 - pausing for "},
        {"a 5-byte binary frame", Bytes{0x82, 5, 1, 2, 3, 4, 5},
         " WebSocket binary frame of 5 bytes is shorter than a 10-byte header - pausing for "},
    };
    for (const Case& c : cases) {
        RelayTestPeer peer(RelayTestPeerOptions{.webSocket = true, .upgrade = true});
        owner.clear();
        log.clear();
        make({member(peer.port(), 1)});
        clock.frozen.store(true);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1; })) << c.name;
        peer.send(c.frame);
        ASSERT_TRUE(waitUntil([&] { return !pauses().empty(); })) << c.name;
        EXPECT_FALSE(lineStarting(ILogger::levelError, self() + c.line).empty()) << c.name;
        EXPECT_GE(pauses()[0].second, 15000) << c.name;
        leaf->stop();
    }
}

TEST_F(LeafReaderTest, MessagesArriveOverQuic)
{
    ASSERT_TRUE(QuicQs::isAvailable()) << "the OpenSSL the tree builds with has QUIC";
    QuicTestPeer peer;
    make({member(peer.port(), 2)});
    RecordingStream& stream = streams[0];
    ASSERT_EQ(leaf->registerStream(&stream, "m", "g", "", 0, "", 0, true, 0), 1);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1; }));
    // The registration's answer split over two sends, media right behind it: handed on in order.
    const Bytes answer = jsonMessage(2, 0, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 9}});
    peer.send(Bytes(answer.begin(), answer.begin() + 4));
    peer.send(Bytes(answer.begin() + 4, answer.end()) + streamMessage(9, {0x80, 0x08}));
    ASSERT_TRUE(waitUntil([&] { return stream.packetCount() == 1; }));
    EXPECT_EQ(stream.eventList(), (std::vector<std::string>{"connected 1"}));
    EXPECT_EQ(stream.packets[0], (Bytes{0x80, 0x08}));
    EXPECT_TRUE(stopReturns());
}

// Many groups' talkers over one link while the engine's queue is held up: the reader leaves the
// connection unread once the packet buffers run low and reads on when they come back, so nothing is
// lost, over each kind of connection, and it waits for them without spinning.
TEST_F(LeafReaderTest, AHeldUpEngineHoldsTheServerBackInsteadOfLosingItsPackets)
{
    constexpr int groups = 40;
    constexpr int perGroup = 50;
    constexpr std::uint64_t bufferLimit = 200;
    for (const auto& kind : peerKinds) {
        SCOPED_TRACE(kind.name);
        PeerOfKind kindPeer;
        ASSERT_NO_FATAL_FAILURE(startPeerOfKind(kind.protocol, kindPeer));
        // A WebSocket frame carries one message.
        const auto framed = [&](const Bytes& message) {
            return kind.protocol == 1 ? RelayTestPeer::serverFrame(2, message) : message;
        };
        const auto send = [&](const Bytes& bytes) { kindPeer.send(bytes); };
        BufferPool pool;
        pool.setMaxActiveObjects(bufferLimit);
        PacketBuffers room(pool);
        HeldUpGroups held(pool);
        const LinkStop linkStop(leaf);
        owner.clear();
        make({member(kindPeer.port, kind.protocol)});
        leaf->setPacketBufferRoom(&room);
        for (int g = 1; g <= groups; ++g) {
            ASSERT_EQ(leaf->registerStream(&held, "m", "group-" + std::to_string(g), "", 0, "", 0, true, 0), g);
        }
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1; }));
        // The registrations go out from the link's own thread: an answer that overtakes its request
        // is not one, so the unanswered are answered again until every group is connected.
        ASSERT_TRUE(waitUntil([&] {
            for (int g = 1; g <= groups; ++g) {
                if (!held.isConnected(static_cast<std::uint16_t>(g)))
                    send(framed(jsonMessage(2, 0, {{"result", "OK"}, {"clientToken", g}, {"serverToken", 100 + g}})));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return held.connected.load() == groups;
        }));

        Bytes burst;
        for (int n = 0; n < perGroup; ++n) {
            for (int g = 1; g <= groups; ++g) {
                const Bytes one =
                    framed(streamMessage(static_cast<std::uint16_t>(100 + g),
                                         {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}));
                burst.insert(burst.end(), one.begin(), one.end());
            }
            send(burst);
            burst.clear();
        }
        // Held up for a while after the reader stopped reading.
        ASSERT_TRUE(waitUntil([&] { return leaf->readHoldCount() > 0; }));
        // The waits are counted from here: a loaded machine may see the hold only long after it began.
        const auto heldSince = std::chrono::steady_clock::now();
        const int waitsBefore = room.waits.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_LT(held.arrivedCount(), groups * perGroup);
        const int waits = room.waits.load() - waitsBefore;
        const auto heldMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heldSince).count();
        // A wait lasts its step (100 ms) unless buffers come back, and none do while held.
        EXPECT_LE(waits, heldMs / 100 + 10) << "the reader spun while held";
        held.letGo();
        ASSERT_TRUE(waitForCount([&] { return held.arrivedCount(); }, groups * perGroup));

        leaf->stop();
        EXPECT_EQ(held.lost.load(), 0);
        EXPECT_EQ(held.arrived.size(), static_cast<std::size_t>(groups * perGroup));
        std::vector<int> next(groups + 1, 0);
        for (const auto& [token, sequence] : held.arrived) {
            ASSERT_GE(token, 1);
            ASSERT_LE(token, groups);
            EXPECT_EQ(sequence, next[token]) << "group " << token;
            next[token] = sequence + 1;
        }
    }
}

// What the link read waits in its held "leafQ" while the multicast readers take every buffer left in
// the pool: the link took the buffers of what it read before it read it, so none of it is lost once
// "leafQ" hands it on; the rest waits unread in the connection until the multicast readers give
// their buffers back. Over each kind of connection.
TEST_F(LeafReaderTest, WhatTheLinkReadKeepsItsBuffersWhileOtherReadersSpendThePool)
{
    constexpr int sent = 300;
    constexpr std::uint64_t bufferLimit = 100;
    for (const auto& kind : peerKinds) {
        SCOPED_TRACE(kind.name);
        PeerOfKind kindPeer;
        ASSERT_NO_FATAL_FAILURE(startPeerOfKind(kind.protocol, kindPeer));
        const auto send = [&](const Bytes& message) {
            kindPeer.send(kind.protocol == 1 ? RelayTestPeer::serverFrame(2, message) : message);
        };
        BufferPool pool;
        pool.setMaxActiveObjects(bufferLimit);
        PacketBuffers room(pool);
        // The groups keep what they get while the main queue is held up.
        HeldUpGroups groups(pool);
        // The multicast readers' buffers, given back before the pool goes.
        std::vector<ReferencedBuffer*> multicast;
        const auto giveBack = [&multicast] {
            for (ReferencedBuffer* buffer : multicast) {
                buffer->release();
            }
            multicast.clear();
        };
        const std::unique_ptr<void, std::function<void(void*)>> givenBack(&multicast, [&](void*) { giveBack(); });
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        const std::unique_ptr<void, std::function<void(void*)>> unheld(&release, [&](void*) {
            if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                release.set_value();
            }
        });
        const LinkStop linkStop(leaf);
        owner.clear();
        make({member(kindPeer.port, kind.protocol)});
        leaf->setPacketBufferRoom(&room);
        ASSERT_EQ(leaf->registerStream(&groups, "m", "group-1", "", 0, "", 0, true, 0), 1);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1; }));
        ASSERT_TRUE(waitUntil([&] {
            send(jsonMessage(2, 0, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 101}}));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return groups.connected.load() == 1;
        }));

        // "leafQ" held up too: what the link reads waits in it.
        leaf->queue().submit("heldUp", [released] { released.wait(); });
        for (int n = 0; n < sent; ++n) {
            send(streamMessage(101, {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}));
        }
        // The link read what it had buffers for and left the rest unread.
        ASSERT_TRUE(waitUntil([&] { return leaf->readHoldCount() > 0; }));
        const std::uint64_t holds = leaf->readHoldCount();
        while (ReferencedBuffer* buffer = pool.get(nullptr, 0)) {
            multicast.push_back(buffer);
        }
        release.set_value();
        // Everything queued before this has been handed on to the group.
        ASSERT_TRUE(leaf->queue().submitAndWait("handedOn", [] {}));
        EXPECT_EQ(groups.lost.load(), 0) << "of " << groups.arrivedCount() << " read before the pool was spent";
        EXPECT_GT(groups.arrivedCount(), 0);
        EXPECT_LT(groups.arrivedCount(), sent);
        EXPECT_EQ(leaf->readHoldCount(), holds) << "the link stays held while the pool is spent";
        giveBack();
        groups.letGo();
        ASSERT_TRUE(waitForCount([&] { return groups.arrivedCount() + groups.lost.load(); }, sent));
        EXPECT_EQ(groups.lost.load(), 0);
        EXPECT_EQ(room.dropped.load(), 0);
        leaf->stop();
        std::lock_guard<std::mutex> lock(groups.mutex);
        for (std::size_t n = 0; n < groups.arrived.size(); ++n) {
            ASSERT_EQ(groups.arrived[n].second, static_cast<int>(n));
        }
    }
}

// "leafQ" held up while the server sends more than the link's own message buffers hold: the reader
// leaves the connection unread once they are all in use and reads on as "leafQ" gives them back, so
// nothing it read is dropped, over each kind of connection.
TEST_F(LeafReaderTest, WhatLeafQHasNotHandledHoldsTheReaderBackInsteadOfBeingDropped)
{
    constexpr int sent = 50;
    for (const auto& kind : peerKinds) {
        SCOPED_TRACE(kind.name);
        PeerOfKind kindPeer;
        ASSERT_NO_FATAL_FAILURE(startPeerOfKind(kind.protocol, kindPeer));
        const auto framed = [&](const Bytes& message) {
            return kind.protocol == 1 ? RelayTestPeer::serverFrame(2, message) : message;
        };
        BufferPool pool;
        pool.setMaxActiveObjects(100000);
        PacketBuffers room(pool);
        HeldUpGroups groups(pool);
        groups.letGo();
        const LinkStop linkStop(leaf);
        HeldQueue heldQueue;
        ASSERT_NO_FATAL_FAILURE(connectOneStream(kindPeer, kind.protocol, room, groups, 8));

        heldQueue.hold(*leaf);
        Bytes burst;
        for (int n = 0; n < sent; ++n) {
            burst =
                burst + framed(streamMessage(101, {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}));
        }
        kindPeer.send(burst);
        ASSERT_TRUE(waitUntil([&] { return leaf->readHoldCount() > 0; }));
        EXPECT_LE(leaf->readMessagesWaiting(), 8u);
        EXPECT_FALSE(
            lineStarting(ILogger::levelWarning, self() + " the link's read messages wait for \"leafQ\"").empty());
        heldQueue.release();
        ASSERT_TRUE(waitForCount([&] { return groups.arrivedCount() + room.dropped.load(); }, sent));
        EXPECT_EQ(room.dropped.load(), 0);
        leaf->stop();
        std::lock_guard<std::mutex> lock(groups.mutex);
        ASSERT_EQ(groups.arrived.size(), static_cast<std::size_t>(sent));
        for (std::size_t n = 0; n < groups.arrived.size(); ++n) {
            ASSERT_EQ(groups.arrived[n].second, static_cast<int>(n));
        }
    }
}

// The messages the link read and "leafQ" has not handled yet are bounded in bytes, not only in
// buffers: a server sending the largest messages while "leafQ" is held up finds the connection left
// unread once they hold Leaf::maxReadBytesWaiting, and every one arrives once "leafQ" moves again.
TEST_F(LeafReaderTest, MessagesWaitingForLeafQAreBoundedInBytes)
{
    constexpr int sent = 64;
    constexpr std::size_t payload = ProtocolUtils::maxPayloadLength - 2;
    constexpr std::uint64_t messageBytes = ProtocolUtils::headerSize + 2 + payload;
    for (const auto& kind : peerKinds) {
        SCOPED_TRACE(kind.name);
        PeerOfKind kindPeer;
        ASSERT_NO_FATAL_FAILURE(startPeerOfKind(kind.protocol, kindPeer));
        const auto framed = [&](const Bytes& message) {
            return kind.protocol == 1 ? RelayTestPeer::serverFrame(2, message) : message;
        };
        BufferPool pool;
        pool.setMaxActiveObjects(100000);
        PacketBuffers room(pool);
        HeldUpGroups groups(pool);
        groups.letGo();
        const LinkStop linkStop(leaf);
        HeldQueue heldQueue;
        ASSERT_NO_FATAL_FAILURE(connectOneStream(kindPeer, kind.protocol, room, groups));

        heldQueue.hold(*leaf);
        const Bytes one = framed(streamMessage(101, Bytes(payload, 0x5A)));
        for (int n = 0; n < sent; ++n) {
            kindPeer.send(one);
        }
        ASSERT_TRUE(waitUntil([&] { return leaf->readHoldCount() > 0; }));
        // Read while less than the bound waited: the last read brought one more message at most.
        EXPECT_LE(leaf->readMessagesWaiting() * messageBytes, Leaf::maxReadBytesWaiting + messageBytes);
        heldQueue.release();
        ASSERT_TRUE(waitForCount([&] { return groups.arrivedCount() + room.dropped.load(); }, sent));
        EXPECT_EQ(groups.arrivedCount(), sent);
        EXPECT_EQ(room.dropped.load(), 0);
        leaf->stop();
    }
}

// A server that does not read its side: whatever the link writes waits, as a writer held at its
// first write does. The link's own sends fill its outbound buffers and are dropped past them,
// counted and said; a WebSocket server's pings (many with every datagram) are answered by one pong
// waiting at most, the latest ping's. Neither takes the room of what the link reads: every datagram
// the server sends reaches its group, over each kind of connection.
TEST_F(LeafReaderTest, AServerThatPingsAndDoesNotReadLosesNoneOfWhatTheLinkReads)
{
    constexpr int datagrams = 100;
    constexpr int pingsEach = 40;
    constexpr int linkSends = 100;
    constexpr std::uint64_t linkBuffers = 32;
    for (const auto& kind : peerKinds) {
        SCOPED_TRACE(kind.name);
        std::optional<HeldSenders> held;
        PeerOfKind kindPeer;
        ASSERT_NO_FATAL_FAILURE(startPeerOfKind(kind.protocol, kindPeer));
        const bool webSocket = kind.protocol == 1;
        const auto framed = [&](const Bytes& message) {
            return webSocket ? RelayTestPeer::serverFrame(2, message) : message;
        };
        BufferPool pool;
        pool.setMaxActiveObjects(100000);
        PacketBuffers room(pool);
        HeldUpGroups groups(pool);
        groups.letGo();
        BufferPool outgoing;
        const LinkStop linkStop(leaf);
        // Opened before the link stops, whatever way the test ends: a held writer does not end.
        const std::unique_ptr<std::optional<HeldSenders>, void (*)(std::optional<HeldSenders>*)> openAtEnd(
            &held, [](std::optional<HeldSenders>* gate) {
                if (gate->has_value()) {
                    (*gate)->open();
                }
            });
        ASSERT_NO_FATAL_FAILURE(connectOneStream(kindPeer, kind.protocol, room, groups, linkBuffers));
        // From here the server reads nothing (a QUIC server could not answer before the link's
        // first write opened the stream).
        held.emplace();

        for (int n = 0; n < linkSends; ++n) {
            ReferencedBuffer* media = outgoing.get("media", 5);
            leaf->sendStreamBlob(1, media, 0);
            media->release();
        }
        Bytes lastPing;
        for (int n = 0; n < datagrams; ++n) {
            Bytes burst;
            for (int p = 0; webSocket && p < pingsEach; ++p) {
                lastPing = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n),
                            static_cast<unsigned char>(p)};
                burst = burst + RelayTestPeer::serverFrame(9, lastPing);
            }
            kindPeer.send(
                burst
                + framed(streamMessage(101, {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)})));
        }
        ASSERT_TRUE(waitForCount([&] { return groups.arrivedCount() + room.dropped.load(); }, datagrams));
        EXPECT_EQ(groups.arrivedCount(), datagrams);
        EXPECT_EQ(room.dropped.load(), 0);
        std::uint64_t outboundDrops = 0;
        ASSERT_TRUE(leaf->queue().submitAndWait("count", [&] { outboundDrops = leaf->outboundDropCount(); }));
        EXPECT_GE(outboundDrops, static_cast<std::uint64_t>(linkSends) - linkBuffers);
        EXPECT_FALSE(lineStarting(ILogger::levelWarning,
                                  self() + " outbound message buffers all in use - a stream datagram discarded")
                         .empty());

        held->open();
        if (webSocket) {
            // What was written before the pings, then the one pong waiting: the latest ping's.
            const auto pongs = [&] {
                std::vector<PeerFrame> found;
                for (const PeerFrame& frame : kindPeer.tcp->frames()) {
                    if (frame.opcode == 0xA) {
                        found.push_back(frame);
                    }
                }
                return found;
            };
            ASSERT_TRUE(waitUntil([&] { return !pongs().empty() && pongs().back().payload == lastPing; }));
            EXPECT_LE(pongs().size(), 2u);
        }
        leaf->stop();
    }
}

TEST_F(LeafReaderTest, AnSslErrorBeforeTheFirstMessageOverQuicIsLoggedWithItsCause)
{
    ASSERT_TRUE(QuicQs::isAvailable()) << "the OpenSSL the tree builds with has QUIC";
    QuicTestPeer peer;
    make({member(peer.port(), 2)});
    clock.frozen.store(true);
    RecordingStream& stream = streams[0];
    ASSERT_EQ(leaf->registerStream(&stream, "m", "g", "", 0, "", 0, true, 0), 1);
    ASSERT_TRUE(leaf->start());
    // The registration went out on the stream: the peer has it open.
    ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1 && peer.rawSize() > 0; }));
    peer.resetStream();
    ASSERT_TRUE(waitUntil([&] { return !pauses().empty(); }));
    EXPECT_GE(pauses()[0].second, 15000);
    // OpenSSL's reason, then the pause it caused.
    const std::string withLine = self().substr(0, self().size() - 1) + ":2801}";
    EXPECT_FALSE(lineStarting(ILogger::levelError, withLine + " ssl error - ").empty());
    EXPECT_FALSE(lineStarting(ILogger::levelError, self() + " ssl error - pausing for ").empty());
    leaf->stop();
}

TEST_F(LeafReaderTest, AConnectedLinkFailsBackToItsFirstMemberOnceItAnswers)
{
    const int firstPort = deadPort();
    RelayTestPeer second;
    answerRegistrations(second);
    make({member(firstPort), member(second.port())}, 1, 1);
    ASSERT_TRUE(leaf->start());
    ASSERT_EQ(leaf->registerStream(&streams[0], "m", "g", "", 0, "", 0, true, 0), 1);
    ASSERT_TRUE(waitUntil([&] { return second.connections() == 1 && streams[0].has("connected 1"); }));
    // A cycle that reaches nobody doubles the wait for the next one.
    ASSERT_TRUE(waitUntil([&] {
        return logged(ILogger::levelDebug, self()
                                               + " failback probe cycle found no reachable higher-priority QS "
                                                 "\xE2\x80\x94 next probe in 10000 ms");
    }));

    // The first member listens again: the next probe cycle finds it and the link moves back.
    RelayTestPeer first(RelayTestPeerOptions{.port = firstPort});
    answerRegistrations(first);
    ASSERT_TRUE(waitUntil([&] { return first.connections() >= 2 && streams[0].eventList().size() >= 3; }));
    EXPECT_TRUE(logged(ILogger::levelInformation,
                       self() + " failback probe reached higher-priority QS index 0 \xE2\x80\x94 reconnecting"));
    EXPECT_TRUE(logged(ILogger::levelInformation, self() + " failback switching to cluster QS index 0"));
    const std::vector<RecordingOwner::Event> up = owner.named("connected");
    ASSERT_GE(up.size(), 2u);
    EXPECT_EQ(up.back().detail["quaystoneConnectionDetail"]["port"], firstPort);
    ASSERT_TRUE(leaf->unregisterStream(1));
}

TEST_F(LeafReaderTest, StopEndsEveryWaitAndLeavesNoThreadOrDescriptor)
{
    RelayTestPeer peer;
    make({member(peer.port())});
    const int threads = countEntries("/proc/self/task");
    const int descriptors = countEntries("/proc/self/fd");
    for (int i = 0; i < 50; ++i) {
        const std::size_t connections = owner.named("connected").size();
        ASSERT_TRUE(leaf->start());
        if (i % 10 == 0) {
            // From a blocking read of an established connection.
            ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() > connections; }));
        }
        EXPECT_TRUE(stopReturns());
    }
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") == threads; }));
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/fd") == descriptors; }));

    // From a pause that would never end by itself.
    make({member(deadPort())});
    clock.frozen.store(true);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitUntil([&] { return !pauses().empty(); }));
    EXPECT_TRUE(stopReturns());
}

TEST_F(LeafReaderTest, TwoThousandIdleGroupsShareTheLinksThreadsAndCostLittleHeap)
{
    RelayTestPeer peer;
    answerRegistrations(peer);
    make({member(peer.port())});
    ASSERT_TRUE(leaf->start());
    // One group first, so the connection, its threads and the pools are there before measuring.
    ASSERT_NE(leaf->registerStream(&idleGroups, "m", "group-0", "", 0, "", 0, true, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return idleGroups.connected.load() == 1; }));

    constexpr int groups = 2000;
    // Keeps no line, so lines cost no heap while heap is measured.
    NullLogger quiet;
    setLogger(&quiet);
    const int threads = countEntries("/proc/self/task");
    const std::int64_t heapBefore = heapInUse();
    for (int i = 1; i <= groups; ++i) {
        ASSERT_NE(leaf->registerStream(&idleGroups, "m", "group-" + std::to_string(i), "", 0, "", 0, true, 0), 0) << i;
    }
    ASSERT_TRUE(waitForCount([&] { return idleGroups.connected.load(); }, groups + 1));
    // What the test relay keeps of every request counts too: the link's own share is below this.
    const std::int64_t perGroup = (heapInUse() - heapBefore) / groups;
    const int threadsAfter = countEntries("/proc/self/task");
    setLogger(&log);
    RecordProperty("heapBytesPerGroup", std::to_string(perGroup));
    EXPECT_LT(perGroup, 100 * 1024);
    EXPECT_EQ(threadsAfter, threads);

    // Each group was asked for once, all over the one connection.
    int requests = 0;
    for (const PeerMessage& m : peer.messages()) {
        requests += m.op == 1 ? 1 : 0;
    }
    EXPECT_EQ(requests, groups + 1);
    EXPECT_EQ(peer.connections(), 1);
    leaf->stop();
}

// Room for the reader as the test switches it.
class SwitchedRoom : public IPacketBufferRoom {
public:
    bool hasPacketRoom(std::uint64_t) override { return open.load(); }
    bool waitForPacketRoom(std::uint64_t, int) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return open.load();
    }
    void countDroppedPacket() override {}
    std::atomic<bool> open{true};
};

// A group that handles each datagram as it comes: its place in the link's backlog ends there. One
// datagram can be made to wait before it is handled (the test's gate), so that what the link read
// after it waits behind it.
class HandlingStream : public RecordingStream {
public:
    void allocateArrivedStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                     std::size_t length, ReceiveBacklog::Waiting& arrival,
                                     ReferencedBuffer* reserved) override
    {
        if (length == 2 && bytes[1] == gatedAt.load()) {
            reachedGate.store(true);
            gate.wait();
        }
        arrival.handled();
        if (reserved != nullptr) {
            reserved->release();
        }
        allocateStreamBuffer(link, token, bytes, length);
    }

    std::atomic<int> gatedAt{-1};
    std::atomic<bool> reachedGate{false};
    std::shared_future<void> gate;
};

// What the link read waits in "leafQ" held up, or unread in its connection while the engine's
// buffers are short: for as long as that lasts (here 4 s on the reader's clock), the link has heard
// no further than when it last found the connection empty with everything before handled, over TLS
// and over QUIC; once what
// waited has been handed on, it has heard everything up to now again. After the hold the reader
// reads what waited all at once: while the first of it is handled and the rest waits behind it, the
// link has still heard no further than before it was sent, though the first one's reading is 4 s
// later.
TEST_F(LeafReaderTest, WhatWaitsInTheLinksQueueOrUnreadInItsConnectionIsNotHeardYet)
{
    for (const int protocol : {0, 2}) {
        SCOPED_TRACE(protocol == 0 ? "TLS" : "QUIC");
        std::unique_ptr<RelayTestPeer> tcpPeer;
        std::unique_ptr<QuicTestPeer> quicPeer;
        int port = 0;
        if (protocol == 2) {
            ASSERT_TRUE(QuicQs::isAvailable());
            quicPeer = std::make_unique<QuicTestPeer>();
            port = quicPeer->port();
        } else {
            tcpPeer = std::make_unique<RelayTestPeer>();
            port = tcpPeer->port();
        }
        // The TLS peer writes only once it has accepted the connection, which the link may see
        // made before the peer does: false until then.
        const auto send = [&](const Bytes& bytes) {
            if (quicPeer) {
                quicPeer->send(bytes);
                return true;
            }
            return tcpPeer->send(bytes);
        };
        SwitchedRoom room;
        HandlingStream stream;
        std::promise<void> opened;
        stream.gate = opened.get_future().share();
        // Opened before the stream goes, so that a link held at the gate can stop.
        const std::unique_ptr<void, std::function<void(void*)>> gateOpened(&opened, [&](void*) {
            if (stream.gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                opened.set_value();
            }
        });
        // Made after the room and the stream: the link stops before they go, however the test ends.
        const LinkStop linkStop(leaf);
        owner.clear();
        clock.frozen = false;
        make({member(port, protocol)});
        leaf->setPacketBufferRoom(&room);
        ASSERT_EQ(leaf->registerStream(&stream, "m", "g", "", 0, "", 0, true, 0), 1);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(waitUntil([&] { return owner.named("connected").size() == 1; }));
        ASSERT_TRUE(waitUntil([&] {
            return send(jsonMessage(2, 0, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 9}}));
        }));
        ASSERT_TRUE(waitUntil([&] { return stream.has("connected 1"); }));
        clock.frozen = true;
        const auto heard = [&] { return leaf->heardUpTo(clock.now.load()); };
        const auto caughtUp = [&] { return heard() == clock.now.load(); };
        ASSERT_TRUE(send(streamMessage(9, {0x80, 0x01})));
        ASSERT_TRUE(waitUntil([&] { return stream.packetCount() == 1 && caughtUp(); }));

        // Held in "leafQ": read, not handled. The reader may have found
        // the connection empty again after the clock moved, but not after the send.
        const std::int64_t handledAt = clock.now.load();
        clock.now += 1000;
        const std::int64_t secondSentAt = clock.now.load();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        leaf->queue().submit("held", [released] { released.wait(); });
        // The first message's task may still be ending.
        ASSERT_TRUE(waitUntil([&] { return leaf->readMessagesWaiting() == 0; }));
        ASSERT_TRUE(send(streamMessage(9, {0x80, 0x02})));
        const bool read = waitUntil([&] { return leaf->readMessagesWaiting() > 0; });
        clock.now += 4000;
        EXPECT_TRUE(read);
        EXPECT_GE(heard(), handledAt);
        EXPECT_LE(heard(), secondSentAt);
        release.set_value();
        ASSERT_TRUE(waitUntil([&] { return stream.packetCount() == 2 && caughtUp(); }));

        // Held unread: once the message that ended its wait has begun to come in, the reader
        // finds no room and leaves the rest in the connection. It has read everything up to when
        // it last found the connection empty, before the messages were sent.
        room.open = false;
        const std::uint64_t holds = leaf->readHoldCount();
        clock.now += 1000;
        const std::int64_t sentAt = clock.now.load();
        ASSERT_TRUE(
            send(streamMessage(9, {0x80, 0x03}) + streamMessage(9, {0x80, 0x04}) + streamMessage(9, {0x80, 0x05})));
        ASSERT_TRUE(waitUntil([&] { return leaf->readHoldCount() > holds; }));
        clock.now += 4000;
        EXPECT_EQ(stream.packetCount(), 2u);
        EXPECT_LE(heard(), sentAt);
        // Read again: the first handled, the next two behind it.
        stream.gatedAt = 0x04;
        room.open = true;
        ASSERT_TRUE(waitUntil([&] { return stream.reachedGate.load() && stream.packetCount() == 3; }));
        // The TLS peer's write is in the link's socket when it returns; the QUIC peer sends from
        // its own thread, which on a loaded machine may send the rest only after the clock moved,
        // and what came then was heard then.
        if (protocol == 0) {
            EXPECT_LE(heard(), sentAt) << "heard past what waits behind the first datagram read after the hold";
        }
        opened.set_value();
        ASSERT_TRUE(waitUntil([&] { return stream.packetCount() == 5 && caughtUp(); }));
    }
}

} // namespace

} // namespace LeafReaderTests
