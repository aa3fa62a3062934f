/*
 * Runs the socket writer against test peers over TLS, in WebSocket frames and over QUIC, and
 * compares what the peer received with what was enqueued. Messages go in with a little-endian
 * header and are expected out in network order, while buffers tagged flagRaw are expected byte for
 * byte. A connected test sets the writer's mode and connection mutex before start(), enqueues pool
 * buffers, then polls the peer with eventually(), because writing happens on the writer's own
 * thread. Two tests hold that thread at a gate, so that what waits behind its first write is known
 * when the gate opens.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/QuicQs.hpp"
#include "engine/relay/TcpSslSocketWriter.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/engine/relay/support/QuicTestPeer.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"

namespace TcpSslSocketWriterTests {

namespace {

using RelayTestSupport::Bytes;
using RelayTestSupport::PeerFrame;
using RelayTestSupport::RelayTestPeer;
using RelayTestSupport::TlsClient;

// Unmasks (and for binary frames complements back) one client frame; empty when malformed.
Bytes unframe(const Bytes& frame, unsigned char& opcodeByte)
{
    // The smallest client frame has two header bytes, and its mask bit has to be set. An empty
    // result also stands for a well-formed frame without payload, so the return value alone does
    // not tell the two apart.
    if (frame.size() < 2 || (frame[1] & 0x80) == 0) {
        return {};
    }
    opcodeByte = frame[0];
    std::size_t length = frame[1] & 0x7F;
    std::size_t at = 2;
    // The head 82 FE 00 7E, for example, gives 0xFE & 0x7F = 126, so the real length is the
    // big-endian 0x007E = 126 and the mask starts at offset 4.
    if (length == 126) {
        length = (std::size_t{frame[2]} << 8) | frame[3];
        at = 4;
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | frame[2 + i];
        }
        at = 10;
    }
    // The four mask bytes lie between header and payload. The match is exact, so a frame with
    // surplus bytes is malformed as well: a 126-byte payload needs 4 + 4 + 126 = 134 bytes.
    if (frame.size() != at + 4 + length) {
        return {};
    }
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The mask repeats every four bytes. 0x82 is FIN plus the binary opcode, the one kind that
        // is also complemented: with a mask byte of 0x01, payload byte 0x33 travels as 0xCC ^ 0x01
        // = 0xCD, and both steps are undone here.
        unsigned char byte = frame[at + 4 + i] ^ frame[at + i % 4];
        out[i] = opcodeByte == 0x82 ? static_cast<unsigned char>(~byte) : byte;
    }
    return out;
}

// A relay message as the link builds it: header little-endian.
Bytes hostOrderMessage(std::uint16_t op, std::uint32_t transactionId, std::size_t payloadLength, unsigned char fill)
{
    // The first two bytes are the same in both byte orders, while op, transaction id and payload
    // length go low byte first. Op 0x13 therefore starts as 13 00 here and has to reach the peer
    // as 00 13.
    Bytes out = {1,
                 0,
                 static_cast<unsigned char>(op),
                 static_cast<unsigned char>(op >> 8),
                 static_cast<unsigned char>(transactionId),
                 static_cast<unsigned char>(transactionId >> 8),
                 static_cast<unsigned char>(transactionId >> 16),
                 static_cast<unsigned char>(transactionId >> 24),
                 static_cast<unsigned char>(payloadLength),
                 static_cast<unsigned char>(payloadLength >> 8)};
    // Growing the vector keeps the ten header bytes and fills what is added. The length field has
    // 16 bits, so payloadLength must stay below 65536 for the header to match the payload.
    out.resize(10 + payloadLength, fill);
    return out;
}

// Hands a pool buffer to the writer and gives up the caller's own reference, so that afterwards
// the buffer lives by the writer's reference alone. The tag is set before enqueue() because the
// writer's thread may take the buffer as soon as it is queued.
void enqueueCopy(TcpSslSocketWriter& writer, BufferPool& pool, const Bytes& bytes, unsigned tag = 0)
{
    ReferencedBuffer* buffer = pool.get(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    buffer->tag = tag;
    writer.enqueue(buffer);
    buffer->release();
}

// Covers both paths side by side on one connection: two messages whose headers must be swapped,
// then a raw buffer that must not be.
TEST(TcpSslSocketWriter, TlsMessagesLeaveInNetworkOrderAndRawBuffersAsTheyAre)
{
    RelayTestPeer peer;
    TlsClient client(peer, {});
    ASSERT_TRUE(client.connected);
    BufferPool pool;
    std::mutex readerMutex;
    TcpSslSocketWriter writer;
    writer.setConnectionMutex(&readerMutex);
    writer.start(client.ssl);

    // Op 17 with no payload, and a message with a payload and a transaction id.
    enqueueCopy(writer, pool, hostOrderMessage(17, 0, 0, 0));
    ReferencedBuffer* relay = pool.get(nullptr, 0);
    // 42 is the 10-byte header plus 32 payload bytes. This buffer's reference is kept past
    // enqueue(), so that its count can be read once the writer has stopped.
    relay->assign(hostOrderMessage(0x13, 1, 32, 'p').data(), 42);
    writer.enqueue(relay);
    // These bytes look like the start of a little-endian header on purpose: a writer that ignored
    // the raw tag would turn 13 00 into 00 13.
    const Bytes rawBytes = {0x01, 0x00, 0x13, 0x00};
    enqueueCopy(writer, pool, rawBytes, IReferencedBufferQueue::flagRaw);

    Bytes expected = {0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20};
    expected.resize(expected.size() + 32, 'p');
    expected.insert(expected.end(), rawBytes.begin(), rawBytes.end());
    // Waiting for at least the expected size lets surplus bytes show up as a mismatch in the
    // comparison that follows.
    ASSERT_TRUE(eventually([&] { return peer.rawSize() >= expected.size(); }));
    EXPECT_EQ(peer.rawBytes(), expected);
    ASSERT_GE(peer.messages().size(), 2u);
    EXPECT_EQ(peer.messages()[1].op, 0x13);
    EXPECT_EQ(peer.messages()[1].payload, Bytes(32, 'p'));
    writer.stop();
    // A count of 1 is the test's own reference, so the writer has given back the one it took.
    EXPECT_EQ(relay->count(), 1);
    relay->release();
}

TEST(TcpSslSocketWriter, PartialWritesArriveWhole)
{
    RelayTestPeer peer;
    TlsClient client(peer, {});
    ASSERT_TRUE(client.connected);
    // A non-blocking socket with a small send buffer, and a peer that does not read for a while:
    // the writer meets want-write again and again.
    const int small = 4096;
    setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    peer.readingPaused.store(true);
    BufferPool pool;
    std::mutex readerMutex;
    TcpSslSocketWriter writer;
    writer.setConnectionMutex(&readerMutex);
    writer.start(client.ssl);

    Bytes big(300000);
    // 7 is odd, so the pattern passes through all 256 byte values before it repeats. A piece lost
    // or written twice at a partial write shifts what follows and fails the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<unsigned char>(i * 7);
    }
    enqueueCopy(writer, pool, big, IReferencedBufferQueue::flagRaw);
    const Bytes after = hostOrderMessage(9, 0, 4, 'z');
    enqueueCopy(writer, pool, after);
    // Gives the writer time to fill the socket buffers and start waiting. If it held the mutex
    // during that wait, the lock below would hang, since the peer reads again only further down.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        // The writer never holds the reader's lock while it waits for the socket.
        std::lock_guard<std::mutex> held(readerMutex);
    }
    // Shows that the write really was stuck halfway; without this the test could pass with no
    // partial write having happened.
    EXPECT_LT(peer.rawSize(), big.size());
    peer.readingPaused.store(false);
    ASSERT_TRUE(eventually([&] { return peer.rawSize() >= big.size() + after.size(); }));
    const Bytes got = peer.rawBytes();
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
    // What follows the raw bytes must be exactly the second message in network order, so nothing
    // of it slipped in between two parts of the large buffer.
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(big.size()), got.end()),
              RelayTestPeer::message(9, 0, Bytes(4, 'z')));
    writer.stop();
}

TEST(TcpSslSocketWriter, WebSocketFramesAreMaskedFreshAndComplemented)
{
    RelayTestPeer peer({.webSocket = true});
    TlsClient client(peer, {});
    ASSERT_TRUE(client.connected);
    BufferPool pool;
    TcpSslSocketWriter writer;
    writer.setWebSocket(true);
    writer.start(client.ssl);

    // Every length form a message can take, each in a frame of its own with a fresh mask.
    const std::size_t payloads[] = {0, 115, 116, 31744};
    for (std::size_t length : payloads) {
        enqueueCopy(writer, pool, hostOrderMessage(9, 3, length, 'w'));
    }
    enqueueCopy(writer, pool, {}, IReferencedBufferQueue::flagRaw | IReferencedBufferQueue::flagWebSocketPong);
    ASSERT_TRUE(eventually([&] { return peer.frames().size() == 5; }));
    const std::vector<PeerFrame> frames = peer.frames();
    // Payload plus the 10-byte header decides the form: 0 gives 10 and 115 gives 125, the last
    // length that fits the short field; 116 gives 126, the first to need 16 bits, and 31744 gives
    // 31754.
    const unsigned forms[] = {10, 125, 126, 126};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].fin);
        EXPECT_EQ(frames[i].opcode, 0x2u);
        EXPECT_TRUE(frames[i].masked);
        EXPECT_EQ(frames[i].lengthForm, forms[i]);
        EXPECT_EQ(frames[i].payload.size(), 10 + payloads[i]);
        EXPECT_EQ(peer.messages()[i].op, 9);
        EXPECT_EQ(peer.messages()[i].transactionId, 3u);
        EXPECT_EQ(peer.messages()[i].payload, Bytes(payloads[i], 'w'));
        if (i > 0) {
            EXPECT_NE(frames[i].mask, frames[i - 1].mask);
        }
    }
    // The empty pong: 8A 80 and the mask.
    const Bytes raw = peer.rawBytes();
    // The pong was queued last, so it ends the stream: two header bytes, four mask bytes, no
    // payload. 0x8A is FIN with opcode 0xA, and 0x80 is the mask bit with length 0.
    EXPECT_EQ(Bytes(raw.end() - 6, raw.end() - 4), (Bytes{0x8A, 0x80}));
    EXPECT_EQ(frames[4].opcode, 0xAu);
    EXPECT_TRUE(frames[4].payload.empty());

    // A pong too long for a control frame is not sent: the socket is shut down, not closed.
    enqueueCopy(writer, pool, Bytes(126, 1),
                IReferencedBufferQueue::flagRaw | IReferencedBufferQueue::flagWebSocketPong);
    ASSERT_TRUE(eventually([&] { return peer.connectionEnded(); }));
    EXPECT_EQ(peer.rawBytes().size(), raw.size());
    // F_GETFD fails on a closed descriptor, so any other result shows that the number is still the
    // client's. Had the writer closed it, the system could give the same number to something else
    // while the client still uses it.
    EXPECT_NE(fcntl(client.fd, F_GETFD), -1);
    writer.stop();
}

TEST(TcpSslSocketWriter, QuicWritesGoOutWholeBesideTheReader)
{
    ASSERT_TRUE(QuicQs::isAvailable());
    RelayTestSupport::QuicTestPeer peer;
    RelayTestSupport::QuicClient client(peer);
    ASSERT_TRUE(client.connected);
    std::mutex readerMutex;
    // The ticking gets the same mutex as the writer, because the two work on one SSL object, which
    // must not be used by two threads at once.
    client.startTicking(readerMutex);
    BufferPool pool;
    TcpSslSocketWriter writer;
    writer.setConnectionMutex(&readerMutex);
    writer.start(client.ssl);

    // More than the stream's first flow-control window, so the writer waits on the connection.
    Bytes big(600000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<unsigned char>(i * 13);
    }
    enqueueCopy(writer, pool, hostOrderMessage(17, 0, 0, 0));
    enqueueCopy(writer, pool, big, IReferencedBufferQueue::flagRaw);
    enqueueCopy(writer, pool, hostOrderMessage(9, 5, 3, 'q'));
    Bytes expected = RelayTestPeer::message(17, 0, {});
    // The raw block has to arrive whole between the two messages, so the comparison covers order
    // as well as content.
    expected.insert(expected.end(), big.begin(), big.end());
    const Bytes last = RelayTestPeer::message(9, 5, Bytes(3, 'q'));
    expected.insert(expected.end(), last.begin(), last.end());
    ASSERT_TRUE(eventually([&] { return peer.rawSize() >= expected.size(); }));
    EXPECT_EQ(peer.rawBytes(), expected);
    EXPECT_TRUE(writer.isQueueEmpty());
    // The writer stops while the connection is still being ticked; a writer waiting on flow
    // control depends on the connection making progress.
    writer.stop();
    client.stopTicking();
}

// Without a connection there is no descriptor, and the requested wait passes through: 70 stays 70.
// A negative wait becomes 0, since poll() takes a negative timeout as waiting without end.
TEST(QuicQs, PollParametersWithoutAConnection)
{
    QuicQs::PollParameters p = QuicQs::getPollParameters(nullptr, 70);
    EXPECT_EQ(p.descriptor, -1);
    EXPECT_EQ(p.waitMs, 70);
    EXPECT_TRUE(p.read);
    EXPECT_FALSE(p.write);
    EXPECT_EQ(QuicQs::getPollParameters(nullptr, -5).waitMs, 0);
    EXPECT_FALSE(QuicQs::waitForEvents(nullptr, 10));
    QuicQs::waitOnSocket(-1, 0, true, false); // nothing to wait for
}

TEST(TcpSslSocketWriter, FrameLengthForms)
{
    struct Case {
        std::size_t length;
        Bytes head; // bytes before the mask
    };
    // Lengths on both sides of each change of form. 125 | 0x80 is 0xFD, the last short form; 126
    // moves to 0xFE with two length bytes, and 65536 to 0xFF with eight.
    const Case cases[] = {
        {0, {0x82, 0x80}},
        {125, {0x82, 0xFD}},
        {126, {0x82, 0xFE, 0x00, 0x7E}},
        {65535, {0x82, 0xFE, 0xFF, 0xFF}},
        {65536, {0x82, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes payload(c.length, 0x33);
        Bytes frame;
        ASSERT_TRUE(TcpSslSocketWriter::buildFrame(frame, payload.data(), payload.size(), false, 0x01020304));
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
        unsigned char opcode = 0;
        // For length 0 an empty result proves little, since unframe() also returns that for a
        // malformed frame; there the comparison of the head does the work.
        EXPECT_EQ(unframe(frame, opcode), payload);
    }
    Bytes frame;
    const Bytes pong(126, 0);
    // 126 bytes fit a data frame but not a control frame, whose limit is 125. The output stays
    // empty, so a caller has no half-built frame to send.
    EXPECT_FALSE(TcpSslSocketWriter::buildFrame(frame, pong.data(), pong.size(), true, 1));
    EXPECT_TRUE(frame.empty());
}

// A stop right after the link's last sends (a transmission's end, a stream's unregistration)
// writes what the writer holds before it ends: the writer is held at its first write until the
// stop is under way.
TEST(TcpSslSocketWriter, StopWritesWhatItHoldsFirst)
{
    RelayTestPeer peer;
    TlsClient client(peer, {});
    ASSERT_TRUE(client.connected);
    BufferPool pool;
    std::mutex readerMutex;
    HeldSenders held;
    TcpSslSocketWriter writer;
    writer.setConnectionMutex(&readerMutex);
    writer.start(client.ssl);
    for (std::uint32_t n = 0; n < 20; ++n) {
        // Each message carries its own transaction id and letter, 0 with 'a' up to 19 with 't', so
        // the last one can be recognised at the peer.
        enqueueCopy(writer, pool, hostOrderMessage(0x13, n, 8, static_cast<unsigned char>('a' + n)));
    }
    // One waiting sender is the writer's thread at the gate. From here on nothing reaches the peer
    // until the gate opens, and the rest of the messages stay queued.
    ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
    EXPECT_FALSE(writer.isQueueEmpty());
    std::atomic<bool> stopCalled{false};
    std::thread stopping([&] {
        stopCalled = true;
        writer.stop();
    });
    // The gate opens once the stop is under way, not before the thread got to it.
    ASSERT_TRUE(eventually([&] { return stopCalled.load(); }));
    held.open();
    stopping.join();
    // stop() returning means the writer is done, not that the peer has read everything, hence
    // another wait.
    ASSERT_TRUE(eventually([&] { return peer.messages().size() >= 20; }));
    const std::vector<RelayTestSupport::PeerMessage> messages = peer.messages();
    ASSERT_EQ(messages.size(), 20u);
    EXPECT_EQ(messages.back().transactionId, 19u);
    EXPECT_EQ(messages.back().payload, Bytes(8, static_cast<unsigned char>('a' + 19)));
    EXPECT_EQ(writer.settled(), 20u);
}

// Pings the writer cannot answer yet leave one pong waiting, the latest ping's, ahead of what is
// queued: a server that pings without reading what comes back costs the writer a slot, not a
// buffer a ping. Pongs are no messages: the marks do not count them.
TEST(TcpSslSocketWriter, OnePongWaitsAnsweringTheLatestPing)
{
    RelayTestPeer peer({.webSocket = true});
    TlsClient client(peer, {});
    ASSERT_TRUE(client.connected);
    BufferPool pool;
    HeldSenders held;
    TcpSslSocketWriter writer;
    // Declared after the writer and so destroyed before it. When an ASSERT leaves the test early,
    // this opens the gate first; otherwise the writer's destructor would have to end a thread
    // still held there.
    const std::unique_ptr<HeldSenders, void (*)(HeldSenders*)> openAtEnd(&held,
                                                                         [](HeldSenders* gate) { gate->open(); });
    writer.setWebSocket(true);
    writer.start(client.ssl);
    const unsigned char first[] = {'f'};
    writer.queuePong(first, sizeof first);
    // The first pong is now in the writer's hands, so the pings below compete for the waiting slot
    // and cannot replace it.
    ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
    // Queued ahead of the thousand pings, yet expected after their pong: a waiting pong overtakes
    // queued messages.
    enqueueCopy(writer, pool, hostOrderMessage(9, 1, 3, 'm'));
    unsigned char latest[2] = {};
    for (int n = 0; n < 1000; ++n) {
        // The number is split over two bytes, so the last ping, 999, is 03 E7 and cannot be
        // mistaken for an earlier one.
        latest[0] = static_cast<unsigned char>(n >> 8);
        latest[1] = static_cast<unsigned char>(n);
        writer.queuePong(latest, sizeof latest);
    }
    // The oversized ping must leave the slot alone, so the pong for 999 is still the one sent.
    writer.queuePong(Bytes(126, 1).data(), 126); // no pong can carry it
    // The single message counts as taken although it is still waiting; none of the pongs does.
    EXPECT_EQ(writer.taken(), 1u);
    held.open();
    ASSERT_TRUE(eventually([&] { return peer.frames().size() == 3; }));
    const std::vector<PeerFrame> frames = peer.frames();
    EXPECT_EQ(frames[0].opcode, 0xAu);
    EXPECT_EQ(frames[0].payload, (Bytes{'f'}));
    EXPECT_EQ(frames[1].opcode, 0xAu);
    EXPECT_EQ(frames[1].payload, (Bytes{latest[0], latest[1]}));
    EXPECT_EQ(frames[2].opcode, 0x2u);
    EXPECT_EQ(writer.pongsWritten(), 2u);
    EXPECT_TRUE(eventually([&] { return writer.settled() == 1u; }));
    writer.stop();
}

// A writer that was never started takes no reference, so the count stays at the caller's 1 and the
// caller alone releases the buffer. stop() must also work without a start and when called twice.
TEST(TcpSslSocketWriter, StoppedWriterTakesNothing)
{
    BufferPool pool;
    TcpSslSocketWriter writer;
    ReferencedBuffer* buffer = pool.get("x", 1);
    writer.enqueue(buffer);
    EXPECT_EQ(buffer->count(), 1);
    EXPECT_TRUE(writer.isQueueEmpty());
    writer.stop();
    writer.stop();
    EXPECT_EQ(buffer->count(), 1);
    buffer->release();
}

} // namespace

} // namespace TcpSslSocketWriterTests
