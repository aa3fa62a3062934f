/*
 * Drives SharedKeyUdpStreamer over loopback sockets against a peer that speaks the same datagram
 * format, or hands it datagrams directly on the test's own thread. A test sets the streamer's
 * fields and then calls start(); probes go out at once, and the first valid datagram back is
 * reported to Owner as the connect. Owner is called from the streamer's threads, so socket tests
 * poll with eventually(), while directly fed datagrams can be checked straight away. Several tests
 * match log lines word for word, so rewording one in the streamer breaks them.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "engine/transport/IPacketReceiver.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/engine/relay/support/SkuTestPeer.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/NetStatistics.hpp"
#include "tests/shared/support/OpenDescriptors.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/SystemUdpDrops.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace SharedKeyUdpStreamerTests {

namespace {

using RelayTestSupport::Bytes;
using RelayTestSupport::SkuCodec;
using RelayTestSupport::SkuPeer;
using Form = SkuCodec::Form;

// In decimal this is 72623859790382856, the form in which the expected log lines below show it.
constexpr std::uint64_t session = 0x0102030405060708ull;
const std::string hexPassword = "00112233445566778899AABBCCDDEEFF";

// The streamer's owner: keeps copies of what arrives.
class Owner : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t) override { ++connects; }
    void onPacketReceiverConnectFailed(std::uint64_t) override {}
    void onPacketReceiverDisconnected(std::uint64_t) override { ++disconnects; }
    void onPacketReceived(std::uint64_t, ReferencedBuffer* buffer) override
    {
        {
            // Callbacks run on the streamer's reader thread while the test polls received(), so
            // both sides take this lock.
            std::lock_guard<std::mutex> lock(mutex);
            payloads.emplace_back(buffer->data(), buffer->data() + buffer->size());
            // Stored under the same lock as the payload, so once received() shows a payload, its
            // attachment size is there too.
            attachmentSizes.push_back(buffer->attachment.size());
        }
        // The owner takes over a reference with the buffer and has to give it back; the payload
        // was copied above, so nothing here depends on the buffer afterwards.
        buffer->release();
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        return pool.get(bytes, length);
    }
    // Returns a copy, so a caller can index it while further datagrams are being added.
    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return payloads;
    }

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::mutex mutex;
    std::vector<Bytes> payloads;
    std::vector<std::size_t> attachmentSizes;
    BufferPool pool;
};

// Installs a capturing logger for as long as the object lives. The destructor takes it out before
// the logger member is destroyed. Tests create this ahead of the streamer, so that lines logged
// while the streamer is torn down still find a live logger.
class CapturedLog {
public:
    CapturedLog() { setLogger(&logger); }
    ~CapturedLog() { setLogger(nullptr); }
    CapturingLogger logger;
};

// Copies the codec's settings into the streamer, so both ends agree on session, cipher and key. It
// has to run before start() or prepareCrypto(), which work from these fields. The plain form gets
// an empty password, since a type without encryption is refused when a password is set.
void configure(SharedKeyUdpStreamer& streamer, const SkuCodec& codec, int port)
{
    streamer.sessionId = codec.session;
    streamer.cryptoType = codec.cryptoType();
    streamer.password = codec.encrypted() ? hexPassword : "";
    streamer.ivFieldSize = codec.ivFieldSize();
    streamer.destinationAddress = "127.0.0.1";
    streamer.destinationPort = port;
}

struct FormCase {
    Form form;
    std::size_t probeLength;
};

TEST(SharedKeyUdpStreamer, EachFormProbesTalksAndListensWithThePeer)
{
    // A probe is an 11-byte header and 8 bytes of payload, 19 in the plain form; the other forms
    // add their own overhead. Chacha adds 20, giving 39, which is also why a one-byte payload
    // makes 11 + 1 + 20 = 32 bytes in the replay test.
    const FormCase cases[] = {
        {Form::plain, 19}, {Form::aes, 48}, {Form::aesTable, 34}, {Form::chacha, 39}, {Form::chachaTable, 25}};
    for (const FormCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form));
        SkuCodec codec(c.form, hexPassword, session);
        SkuPeer peer(codec);
        Owner owner;
        {
            // The inner scope destroys the streamer before the disconnects are counted, so the
            // expected count of 1 also shows that destroying an already stopped streamer reports
            // nothing more.
            SharedKeyUdpStreamer streamer("SKUS:", &owner, 7);
            configure(streamer, codec, peer.port);
            ASSERT_TRUE(streamer.start()) << streamer.failure();

            // Five probes at once, each answered: the first answer brings the owner's connect.
            ASSERT_TRUE(eventually([&] { return peer.receivedCount() >= 5; }));
            const auto probes = peer.received();
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(probes[i].raw.size(), c.probeLength);
                ASSERT_TRUE(probes[i].decoded.ok);
                EXPECT_EQ(probes[i].decoded.version, 1u);
                EXPECT_EQ(probes[i].decoded.op, 1);
                EXPECT_EQ(probes[i].decoded.session, session);
                EXPECT_EQ(probes[i].decoded.payload.size(), 8u);
                // The counter is raised before each send, so the first encrypted probe carries 1.
                // Plain datagrams have no counter and decode as 0.
                EXPECT_EQ(probes[i].decoded.counter, codec.encrypted() ? i + 1 : 0);
            }
            ASSERT_TRUE(eventually([&] { return owner.connects.load() == 1 && streamer.isConnected(); }));

            // Data both ways: a relay message out as it is, one in with the sender's address attached.
            const Bytes message = {0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x07, 0x00, 'h', 'i'};
            ReferencedBuffer* buffer = owner.pool.get(message.data(), message.size());
            streamer.enqueue(buffer);
            // The caller's reference has to be the only one right after enqueue(), whether or not
            // the message has left yet; the caller still releases it.
            EXPECT_EQ(buffer->count(), 1);
            buffer->release();
            ASSERT_TRUE(eventually([&] { return peer.receivedCount() >= 6; }));
            // The five probes fill places 0 to 4, so the message is at 5. Operation 0 marks data,
            // where the probes had 1.
            EXPECT_EQ(peer.received()[5].decoded.op, 0);
            EXPECT_EQ(peer.received()[5].decoded.payload, message);

            peer.sendData({'a', 'b', 'c'});
            ASSERT_TRUE(eventually([&] { return owner.received().size() == 1; }));
            EXPECT_EQ(owner.received()[0], (Bytes{'a', 'b', 'c'}));
            // Datagrams from the socket carry the sender's address as a full sockaddr_storage,
            // whatever the address family.
            EXPECT_EQ(owner.attachmentSizes[0], sizeof(sockaddr_storage));
            streamer.stop();
        }
        EXPECT_EQ(owner.disconnects.load(), 1);
    }
}

// A stop right after the link's last sends on the side path sends them before the socket closes:
// the sender is held at its next send until the stop is under way.
TEST(SharedKeyUdpStreamer, StopSendsWhatItHoldsFirst)
{
    SkuCodec codec(Form::plain, hexPassword, session);
    SkuPeer peer(codec);
    Owner owner;
    SharedKeyUdpStreamer streamer("SKUS:", &owner, 7);
    configure(streamer, codec, peer.port);
    ASSERT_TRUE(streamer.start()) << streamer.failure();
    // All five probes must have arrived before the senders are held, or one of them could be the
    // send that is caught, and the count of 25 would no longer be 5 + 20.
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() >= 5 && streamer.isConnected(); }));
    {
        HeldSenders held;
        for (unsigned char n = 0; n < 20; ++n) {
            // The last byte numbers the message, so the final datagram tells whether the order was
            // kept.
            const Bytes message = {0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, n};
            ReferencedBuffer* buffer = owner.pool.get(message.data(), message.size());
            streamer.enqueue(buffer);
            buffer->release();
        }
        // One waiting sender means the first send is caught and the other messages are still
        // behind it.
        ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
        std::atomic<bool> stopCalled{false};
        // Stopping needs its own thread: stop() lets the held messages go out first, and the
        // sender can only go on once this thread calls held.open().
        std::thread stopping([&] {
            stopCalled = true;
            streamer.stop();
        });
        ASSERT_TRUE(eventually([&] { return stopCalled.load(); }));
        held.open();
        stopping.join();
    }
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() >= 25; }));
    // Waiting for at least 25 and then checking for exactly 25 catches both a lost message and one
    // sent twice.
    EXPECT_EQ(peer.receivedCount(), 25u);
    EXPECT_EQ(peer.received().back().decoded.payload.back(), 19);
    // Everything the streamer took for sending must be settled by the time stop() has returned.
    EXPECT_EQ(streamer.counts->settled.load(), streamer.counts->taken.load());
}

// The side path's socket is connected to the server: while the server's port is closed, each
// datagram's refusal comes back to the socket, where the next send or read finds it. Neither costs
// a datagram nor the connection: every datagram leaves while the port is closed, every one arrives
// once it opens, and the side path is never set up again for it.
TEST(SharedKeyUdpStreamer, AClosedServerPortCostsNoDatagramNorTheConnection)
{
    // A fixed port and exact ICMP counts only work on a network that nothing else uses. A failed
    // ASSERT leaves just this lambda, not the enclosing test function.
    IsolatedNetwork::run([] {
        constexpr int serverPort = 7311;
        constexpr int messages = 10;
        // The waits below expect one refusal for each datagram, so the system's usual limit on the
        // rate of ICMP errors must not hold any back.
        IsolatedNetwork::answerEveryRefusal();
        CapturedLog log;
        SkuCodec codec(Form::plain, hexPassword, session);
        Owner owner;
        SharedKeyUdpStreamer streamer("SKUS:", &owner, 7);
        configure(streamer, codec, serverPort);
        // Read before start(), because the probes sent by start() are refused and counted too.
        const long long refusedBefore = NetStatistics::snmpCounter("Icmp", "InDestUnreachs");
        ASSERT_GE(refusedBefore, 0);
        ASSERT_TRUE(streamer.start()) << streamer.failure();
        // The last two bytes hold the phase letter and the number, which makes each message
        // distinct: a late one from the closed phase cannot pass for one from the open phase.
        const auto message = [](const char* phase, int n) {
            const Bytes bytes = {0x01,
                                 0x00,
                                 0x09,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x02,
                                 static_cast<unsigned char>(phase[0]),
                                 static_cast<unsigned char>(n)};
            return bytes;
        };
        const auto send = [&](const Bytes& bytes) {
            ReferencedBuffer* buffer = owner.pool.get(bytes.data(), bytes.size());
            streamer.enqueue(buffer);
            buffer->release();
        };

        // Closed: the probes of the set-up, then each message in turn, refused one by one.
        constexpr int probes = 5;
        ASSERT_TRUE(
            eventually([&] { return NetStatistics::snmpCounter("Icmp", "InDestUnreachs") >= refusedBefore + probes; }));
        for (int n = 1; n <= messages; ++n) {
            send(message("c", n));
            // Waiting for each refusal before the next send lets an error be pending on the socket
            // each time. For message 3 the count must reach refusedBefore + 5 + 3, which it cannot
            // do unless that message really left.
            ASSERT_TRUE(eventually([&] {
                return NetStatistics::snmpCounter("Icmp", "InDestUnreachs") >= refusedBefore + probes + n;
            })) << "message "
                << n << " never left";
        }

        // Open: every message arrives, in order.
        ScopedSocket server(AF_INET, SOCK_DGRAM);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Twenty seconds is the longest a lost datagram can hold up the test; recv() then returns
        // -1 and the length check fails.
        timeval limit{20, 0};
        setsockopt(server.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (int n = 1; n <= messages; ++n) {
            const Bytes expected = message("o", n);
            send(expected);
            unsigned char datagram[256];
            const ssize_t length = ::recv(server.fd, datagram, sizeof datagram, 0);
            // The size is cast to a signed type because -1 compared with an unsigned size would
            // count as a huge length and pass. A good datagram is longer than its payload by the
            // 11-byte header: 23 bytes for 12.
            ASSERT_GT(length, static_cast<ssize_t>(expected.size())) << n;
            const SkuCodec::Decoded decoded = codec.decode(Bytes(datagram, datagram + length));
            ASSERT_TRUE(decoded.ok) << n;
            EXPECT_EQ(decoded.payload, expected) << n;
        }
        EXPECT_EQ(streamer.failedSendCount(), 0u);
        // Each set-up of the side path logs one such line, so a second one would mean that a
        // refusal had made the streamer connect again.
        int setUps = 0;
        for (const std::string& line : log.logger.texts(ILogger::levelDebug, "udp.SKUS:"))
            setUps += line.find(" trying connection") != std::string::npos ? 1 : 0;
        EXPECT_EQ(setUps, 1);
        int reports = 0;
        for (const std::string& line : log.logger.texts(ILogger::levelWarning, "udp.SKUS:"))
            reports += line.find(" the server reported an earlier datagram undelivered, err=111") != std::string::npos;
        // 111 is ECONNREFUSED on Linux. Only a lower bound is checked, as the test does not fix
        // how many refusals get a line of their own.
        EXPECT_GE(reports, 1);
        streamer.stop();
    });
}

TEST(SharedKeyUdpStreamer, TransmitCounterSkipsZeroWhenItWraps)
{
    SkuCodec codec(Form::aes, hexPassword, session);
    SkuPeer peer(codec);
    Owner owner;
    SharedKeyUdpStreamer streamer("SKUS:", &owner, 0);
    configure(streamer, codec, peer.port);
    // Set before start(), which sends the probes at once. The counter goes from 0xFFFFFFFE to
    // 0xFFFFFFFF, and the next step would be 0 but becomes 1. On the receiving side a last counter
    // of 0 stands for nothing received yet, as the replay table below shows.
    streamer.setTxPacketCounter(0xFFFFFFFE);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() >= 5; }));
    const auto probes = peer.received();
    EXPECT_EQ(probes[0].decoded.counter, 0xFFFFFFFFu);
    EXPECT_EQ(probes[1].decoded.counter, 1u);
    EXPECT_EQ(probes[2].decoded.counter, 2u);
    streamer.stop();
}

// Checks received datagrams without sockets.
class Receiving : public ::testing::Test {
protected:
    // Can be called again within a test to switch forms: codec and streamer are replaced, while
    // the owner and the captured log carry on, so later checks count from what is already there.
    // Port 1 is never contacted.
    void prepare(Form form)
    {
        codec = std::make_unique<SkuCodec>(form, hexPassword, session);
        streamer = std::make_unique<SharedKeyUdpStreamer>("t", &owner, 0, &clockMs);
        configure(*streamer, *codec, 1);
        ASSERT_TRUE(streamer->prepareCrypto());
    }
    // No sender address is passed, so the check against the configured destination plays no part
    // here.
    void feed(const Bytes& datagram) { streamer->processDatagram(datagram.data(), datagram.size(), nullptr); }

    // Members are destroyed in reverse order, so the streamer goes first, while the log, owner and
    // clock it uses still exist.
    CapturedLog log;
    Owner owner;
    ManualClock clockMs{5000};
    std::unique_ptr<SkuCodec> codec;
    std::unique_ptr<SharedKeyUdpStreamer> streamer;
};

TEST_F(Receiving, ReplayWindowTakesNewerCountersAndDropsOldOnes)
{
    struct Case {
        std::uint32_t last;
        std::uint32_t counter;
        bool accepted;
        bool resync;
    };
    // What counts is the distance forward in 32-bit arithmetic. From 100, 124 is 24 ahead and
    // passes quietly, while 125 is 25 ahead and passes with a resync warning. From 0xFFFFFFF0, 5
    // is 21 ahead across the wrap. Equal or older counters are dropped, and a last counter of 0
    // accepts whatever comes first.
    const Case cases[] = {
        {100, 101, true, false},      {100, 100, false, false},     {100, 50, false, false},
        {100, 0, false, false},       {100, 124, true, false},      {100, 125, true, true},
        {0xFFFFFFF0, 5, true, false}, {0xFFFFFFFF, 1, true, false}, {0, 0x12345678, true, false},
        {0, 0, true, false},
    };
    prepare(Form::chacha);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " <- " + std::to_string(c.counter));
        // Sets the starting point directly, so no row depends on the one before it.
        streamer->setRxPacketCounter(c.last);
        const std::size_t before = owner.received().size();
        const int resyncBefore = static_cast<int>(log.logger.texts(ILogger::levelWarning, "udp.t").size());
        feed(codec->encode(0, c.counter, {'x'}));
        EXPECT_EQ(owner.received().size(), before + (c.accepted ? 1 : 0));
        // A dropped datagram must leave the last counter alone; otherwise a replayed one could
        // move the window.
        EXPECT_EQ(streamer->rxPacketCounter(), c.accepted ? c.counter : c.last);
        EXPECT_EQ(static_cast<int>(log.logger.texts(ILogger::levelWarning, "udp.t").size()),
                  resyncBefore + (c.resync ? 1 : 0));
    }
    // The first row is accepted without an error, so the first error line belongs to the second
    // row, 100 after 100.
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "udp.t")[0],
              "bytesRead=32 duplicate/replayed or late packet ctr=100 lastCtr=100");

    // Another session is refused before its counter is looked at: ours stays.
    streamer->setRxPacketCounter(100);
    feed(codec->encode(0, 150, {'x'}, session + 1));
    EXPECT_EQ(streamer->rxPacketCounter(), 100u);
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "udp.t").back(),
              "received session 72623859790382857 does not match active session 72623859790382856");
}

TEST_F(Receiving, MalformedDatagramsAreDroppedWithTheirLines)
{
    prepare(Form::plain);
    Bytes good = codec->encode(0, 0, {});
    ASSERT_EQ(good.size(), 11u);
    feed(good); // exactly a header: an empty payload reaches the owner
    ASSERT_EQ(owner.received().size(), 1u);
    EXPECT_TRUE(owner.received()[0].empty());
    EXPECT_EQ(owner.connects.load(), 1);

    // One byte short of a header, then version 2 with a 12-byte datagram (11 + 1), then an
    // operation that does not exist. Each must log exactly one error, in this order.
    feed(Bytes(good.begin(), good.end() - 1));
    feed(codec->encode(0, 0, {'v'}, session, 2));
    feed(codec->encode(7, 0, {}));
    const auto errors = log.logger.texts(ILogger::levelError, "udp.t");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "bytesRead=10 but not sufficient");
    EXPECT_EQ(errors[1], "bytesRead=12 but unsupported version 2");
    EXPECT_EQ(errors[2], "invalid op 7 from session=72623859790382856");

    // A keepalive answer of 7 bytes is ignored but counts as traffic.
    EXPECT_EQ(streamer->lastRxTs(), 5000);
    // The clock moves so that the new receive time can be told apart from the 5000 left by the
    // earlier datagrams.
    clockMs = 6000;
    feed(codec->encode(2, 0, Bytes(7, 1)));
    EXPECT_EQ(streamer->lastRxTs(), 6000);
    EXPECT_EQ(owner.received().size(), 1u);

    // Encrypted: too short, or not decryptable.
    prepare(Form::aes);
    feed(Bytes(16, 0));
    // 48 bytes is the length of a valid AES probe, so this one gets past the length check and
    // fails in decryption. Its error is at index 4 because the log still holds the three plain
    // errors and the short one.
    feed(Bytes(48, 0x33));
    const auto more = log.logger.texts(ILogger::levelError, "udp.t");
    EXPECT_EQ(more[3], "bytesRead=16 but not sufficient");
    EXPECT_EQ(more[4], "decryption failure");
}

TEST(SharedKeyUdpStreamer, DatagramsFromAnotherPortAreDropped)
{
    CapturedLog log;
    SkuCodec codec(Form::aesTable, hexPassword, session);
    SkuPeer peer(codec);
    Owner owner;
    SharedKeyUdpStreamer streamer("SKUS:", &owner, 0);
    configure(streamer, codec, peer.port);
    ASSERT_TRUE(streamer.start());
    // The peer can only send once it has learned the client's address from a probe.
    ASSERT_TRUE(eventually([&] { return owner.connects.load() == 1 && peer.hasClient(); }));
    // Sent ahead of the good datagram, so if it were accepted it would be the first payload the
    // owner sees.
    peer.sendRaw(codec.encode(0, 1000, {'o'}), true);
    peer.sendData({'g'});
    ASSERT_TRUE(eventually([&] { return owner.received().size() == 1; }));
    EXPECT_EQ(owner.received()[0], Bytes{'g'});
    // The connected socket already filters; the reader checks the sender again for itself.
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    other.sin_port = htons(static_cast<std::uint16_t>(peer.otherPort));
    sockaddr_storage sender{};
    std::memcpy(&sender, &other, sizeof other);
    // Session and key are right and a jump in the counter is accepted, which leaves the sender's
    // port as the only reason to drop it.
    const Bytes datagram = codec.encode(0, 2000, {'o'});
    streamer.processDatagram(datagram.data(), datagram.size(), &sender);
    EXPECT_EQ(owner.received().size(), 1u);
    int unexpected = 0;
    for (const std::string& text : log.logger.texts(ILogger::levelDebug, "udp.SKUS:")) {
        unexpected += text.find("} ignoring datagram from unexpected peer (expected configured destination)")
                      != std::string::npos;
    }
    // Exactly one line, from the direct call above: the datagram sent over the network was
    // filtered by the connected socket and never reached the reader.
    EXPECT_EQ(unexpected, 1);
    streamer.stop();
}

TEST(SharedKeyUdpStreamer, AFullQueuePushesOutTheOldest)
{
    CapturedLog log;
    Owner owner;
    // No destination: no sender ever runs, so everything queued waits.
    SharedKeyUdpStreamer streamer("q", &owner, 0);
    ASSERT_TRUE(streamer.start());
    EXPECT_TRUE(streamer.isQueueEmpty());
    // One buffer is queued over and over; after the stop its count must be back at 1, so neither
    // the pushed-out message nor the cleared ones keep a reference.
    ReferencedBuffer* buffer = owner.pool.get("m", 1);
    // The queue holds 1024, so the 1025th message pushes out one and logs one warning.
    for (int i = 0; i < 1025; ++i) {
        streamer.enqueue(buffer);
    }
    EXPECT_EQ(streamer.queuedCount(), 1024u);
    EXPECT_FALSE(streamer.isQueueEmpty());
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, "udp.q").size(), 1u);
    streamer.stop();
    EXPECT_TRUE(streamer.isQueueEmpty());
    streamer.enqueue(buffer); // stopped: nothing queued
    EXPECT_EQ(streamer.queuedCount(), 0u);
    EXPECT_EQ(buffer->count(), 1);
    buffer->release();
}

TEST(SharedKeyUdpStreamer, StartRefusalsNameTheirReason)
{
    struct Case {
        int cryptoType;
        const char* password;
        std::uint16_t ivFieldSize;
        int port;
        const char* failure;
    };
    // Each row fails at a different check. The same password as in the rows above gets through the
    // crypto checks with type 1, so the last row fails on its port alone, as 70000 is above 65535.
    // Type 0 is refused here because a password is set.
    const Case cases[] = {
        {1, "xyz", 0, 5000, "crypto password invalid"},     {5, "0011", 0, 5000, "crypto type invalid"},
        {0, "0011", 0, 5000, "crypto type invalid"},        {3, "0011", 20, 5000, "crypto IV table size invalid"},
        {1, "0011", 0, 70000, "invalid target ip address"},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        Owner owner;
        SharedKeyUdpStreamer streamer("r", &owner, 0);
        streamer.cryptoType = c.cryptoType;
        streamer.password = c.password;
        streamer.ivFieldSize = c.ivFieldSize;
        streamer.destinationAddress = "127.0.0.1";
        streamer.destinationPort = c.port;
        EXPECT_FALSE(streamer.start());
        EXPECT_FALSE(streamer.isRunning());
        EXPECT_EQ(streamer.failure(), c.failure);
        EXPECT_EQ(log.logger.texts(ILogger::levelFatal, "udp.r"),
                  std::vector<std::string>{std::string("exception encountered in start() [") + c.failure + "]"});
        // The refusal must not put the password into a log line at any level.
        for (const CapturedLine& line : log.logger.lines()) {
            EXPECT_EQ(line.text.find(c.password), std::string::npos) << line.text;
        }
    }
}

TEST(SharedKeyUdpStreamer, HousekeepingProbesAndLetsLivenessLapse)
{
    CapturedLog log;
    // Housekeeping takes its times from this clock and is called by hand, so the 15-second steps
    // need no real waiting.
    ManualClock clock{1000000};
    SkuCodec codec(Form::plain, hexPassword, session);
    SkuPeer peer(codec);
    Owner owner;
    SharedKeyUdpStreamer streamer("h", &owner, 0, &clock);
    configure(streamer, codec, peer.port);
    // Unanswered probes, and one datagram of data: nothing else arrives later to move the times.
    peer.echoProbes.store(false);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() == 5; }));
    peer.sendData({'d'});
    ASSERT_TRUE(eventually([&] { return owner.received().size() == 1 && streamer.isConnected(); }));
    EXPECT_EQ(streamer.lastRxTs(), 1000000);

    clock += 14999;
    streamer.performHouseKeeping();
    clock += 1; // 15 s without traffic: a probe, liveness kept
    streamer.performHouseKeeping();
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() == 6; }));
    EXPECT_TRUE(streamer.isConnected());
    clock += 4000; // probe not due yet
    streamer.performHouseKeeping();
    // The allowance is the 15000 ms interval plus a quarter, 18750. The lapse is acted on together
    // with the next due probe, so the warning names 30000 ms and not the 19000 of the round
    // before.
    clock += 11000; // 30 s without traffic, 15 s since the probe
    streamer.performHouseKeeping();
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() == 7; }));
    EXPECT_FALSE(streamer.isConnected());
    // The lapse stays inside the streamer: isConnected() turns false, but the owner is not told of
    // a disconnect.
    EXPECT_EQ(owner.disconnects.load(), 0);
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, "udp.h").back(),
              "no RX for 30000 ms (>18750 ms incl. grace); clearing internal liveness, sending probe");

    // An interval of 0 turns probing off: 100 seconds later a probe would be long overdue, yet the
    // count stays at 7. That nothing was sent can only be seen by waiting a moment.
    streamer.keepaliveIntervalSecs = 0;
    clock += 100000;
    streamer.performHouseKeeping();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.receivedCount(), 7u);
    streamer.stop();
}

TEST(SharedKeyUdpStreamer, StrayDatagramsOnTheWakeUpPortDoNotSpinTheReader)
{
    SkuCodec codec(Form::plain, hexPassword, session);
    SkuPeer peer(codec);
    Owner owner;
    SharedKeyUdpStreamer streamer("w", &owner, 0);
    configure(streamer, codec, peer.port);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(eventually([&] { return owner.connects.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return peer.receivedCount() == 5; }));
    // Taken once the probes are out, so the difference covers little more than their answers, the
    // strays and the one data datagram.
    const std::uint64_t before = streamer.readerRounds();

    const int stray = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(streamer.wakeUpPort()));
    for (int i = 0; i < 200; ++i) {
        ::sendto(stray, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(stray);
    // Shows that the reader still serves its real socket after the strays.
    peer.sendData({'d'});
    ASSERT_TRUE(eventually([&] { return owner.received().size() == 1; }));
    // Gives a spinning reader time to run up its count before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The five answers, the data and a little slack; a reader woken by every stray (or spinning on
    // an unread one) would count hundreds.
    EXPECT_LT(streamer.readerRounds() - before, 20u);
    streamer.stop();
}

TEST(SharedKeyUdpStreamer, StartStopCyclesLeaveNoDescriptorOrThread)
{
    // Plain: the key derivation would make each cycle slow; the crypto's release shows in the other tests.
    SkuCodec codec(Form::plain, hexPassword, session);
    SkuPeer peer(codec);
    Owner owner;
    // Counted with the peer's socket already open, and compared while the streamer still exists,
    // so stop() itself has to release everything, not the destructor.
    const std::size_t descriptors = openDescriptorCount();
    SharedKeyUdpStreamer streamer("c", &owner, 0);
    configure(streamer, codec, peer.port);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(streamer.start());
        EXPECT_TRUE(streamer.start()); // already running
        // Cycles 0, 50, 100 and 150 wait for the connection; the others stop at once, often in the
        // middle of the set-up, so both paths are checked for leaks.
        if (i % 50 == 0) {
            ASSERT_TRUE(eventually([&] { return streamer.isConnected(); }));
        }
        EXPECT_TRUE(streamer.stop());
    }
    // Stopping a streamer that is already stopped succeeds and does nothing more.
    EXPECT_TRUE(streamer.stop());
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(threadsNamed("skus"), 0);
    EXPECT_EQ(threadsNamed("udpSocketSender"), 0);
}

} // namespace

} // namespace SharedKeyUdpStreamerTests

namespace SharedKeyUdpStreamerTests {

// The side path's socket overflowing while its reader leaves it unread (the engine's buffers all
// taken, or the reader given no CPU): every datagram the system dropped is told to the owner, once,
// with the datagrams read after them; or, when the side path stops first (no datagram read after
// them), as its socket closes.
TEST(SharedKeyUdpStreamer, DatagramsTheSystemDroppedUnreadAreTold)
{
    class HoldingOwner : public Owner {
    public:
        // Offering no room makes the reader leave datagrams in the socket, which is how the test
        // gets the system to overflow its buffer.
        std::size_t onPacketReceiverRoom(std::uint64_t, std::size_t wanted) override
        {
            return held.load() ? 0 : wanted;
        }
        void onPacketReceiverDatagramsLost(std::uint64_t, std::uint32_t count) override { lost += count; }
        std::atomic<bool> held{false};
        std::atomic<std::uint64_t> lost{0};
    };
    // Covers both ways a loss is told: with the next datagrams read, or at the close when nothing
    // more is read.
    for (const bool stopsHeld : {false, true}) {
        SCOPED_TRACE(stopsHeld ? "stopped while held" : "read on");
        SkuCodec codec(Form::plain, hexPassword, session);
        SkuPeer peer(codec);
        HoldingOwner owner;
        SharedKeyUdpStreamer streamer("SKUS:", &owner, 0);
        configure(streamer, codec, peer.port);
        ASSERT_TRUE(streamer.start());
        ASSERT_TRUE(eventually([&] { return owner.connects.load() == 1 && peer.hasClient(); }));
        const std::size_t before = owner.received().size();
        // Set only after the connect, since the reader must first take in a probe's answer.
        owner.held = true;
        // Until the socket's buffer, whatever its size, overflowed.
        std::size_t sent = 0;
        const int port = streamer.boundPort();
        // Sends in bursts of 50 between looks at the drop count. The limit of 200000 ends the loop
        // if no drop ever shows, and the check below then fails.
        while (systemUdpDropsOnPort(port) == 0 && sent < 200000) {
            for (const std::size_t end = sent + 50; sent < end; ++sent)
                peer.sendData({'d'});
        }
        const std::uint64_t dropped = systemUdpDropsOnPort(port);
        ASSERT_GT(dropped, 0u);
        // The reader has taken nothing since the overflow, so it cannot have told the owner yet.
        EXPECT_EQ(owner.lost.load(), 0u);
        if (stopsHeld) {
            streamer.stop();
            EXPECT_EQ(owner.lost.load(), dropped);
            continue;
        }
        owner.held = false;
        // Each datagram sent was either dropped or is still to be delivered: with 1000 sent and
        // 120 dropped, this waits for 880 to arrive.
        ASSERT_TRUE(eventually([&] { return owner.received().size() - before + dropped >= sent; }));
        // What the system dropped is told with the next datagram read.
        for (const std::size_t end = sent + 5; sent < end; ++sent)
            peer.sendData({'d'});
        ASSERT_TRUE(eventually([&] { return owner.received().size() - before + dropped >= sent; }));
        // With the reader emptying the socket again, the five extra datagrams must not add drops,
        // or the sums below would not hold.
        EXPECT_EQ(systemUdpDropsOnPort(port), dropped);
        EXPECT_EQ(owner.received().size() - before + dropped, sent);
        // The first datagram queued after the drops carries their count, told as the round that read
        // it ends: a moment after that round's datagrams were handed on.
        EXPECT_TRUE(eventually([&] { return owner.lost.load() >= dropped; }));
        streamer.stop();
        EXPECT_EQ(owner.lost.load(), dropped) << "told once, not again at the close";
    }
}

} // namespace SharedKeyUdpStreamerTests
