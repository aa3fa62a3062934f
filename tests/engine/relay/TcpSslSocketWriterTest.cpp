#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "engine/relay/TcpSslSocketWriter.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// A TLS connection over a socket pair: the writer's side and a server side the test reads.
class Connection {
public:
    Connection()
    {
        // As the engine does at start: a write to a shut-down socket fails instead of killing us.
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        clientFd = fds[0];
        serverFd = fds[1];
        serverContext = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(serverContext, identity.certificate);
        SSL_CTX_use_PrivateKey(serverContext, identity.key);
        clientContext = SSL_CTX_new(TLS_client_method());
        server = SSL_new(serverContext);
        client = SSL_new(clientContext);
        SSL_set_fd(server, serverFd);
        SSL_set_fd(client, clientFd);
        auto accepted = std::async(std::launch::async, [this] { return SSL_accept(server); });
        connected = SSL_connect(client) == 1 && accepted.get() == 1;
    }
    ~Connection()
    {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(clientContext);
        SSL_CTX_free(serverContext);
        close(clientFd);
        close(serverFd);
    }
    // Reads until count bytes arrived or the connection ended.
    Bytes read(std::size_t count)
    {
        Bytes out(count);
        std::size_t got = 0;
        while (got < count) {
            const int n = SSL_read(server, out.data() + got, static_cast<int>(count - got));
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

    CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    int clientFd = -1;
    int serverFd = -1;
    SSL_CTX* serverContext = nullptr;
    SSL_CTX* clientContext = nullptr;
    SSL* server = nullptr;
    SSL* client = nullptr;
    bool connected = false;
};

// Unmasks (and for binary frames complements back) one client frame; empty when malformed.
Bytes unframe(const Bytes& frame, unsigned char& opcodeByte)
{
    if (frame.size() < 2 || (frame[1] & 0x80) == 0) {
        return {};
    }
    opcodeByte = frame[0];
    std::size_t length = frame[1] & 0x7F;
    std::size_t at = 2;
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
    if (frame.size() != at + 4 + length) {
        return {};
    }
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = frame[at + 4 + i] ^ frame[at + i % 4];
        out[i] = opcodeByte == 0x82 ? static_cast<unsigned char>(~byte) : byte;
    }
    return out;
}

TEST(TcpSslSocketWriter, TlsMessagesLeaveInNetworkOrderAndRawBuffersAsTheyAre)
{
    Connection connection;
    ASSERT_TRUE(connection.connected);
    BufferPool pool;
    std::mutex readerMutex;
    TcpSslSocketWriter writer;
    writer.setConnectionMutex(&readerMutex);
    writer.start(connection.client);

    Bytes message = {0x01, 0x00, 0x13, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00};
    message.resize(42, 'p');
    ReferencedBuffer* relay = pool.get(message.data(), message.size());
    const Bytes rawBytes = {0x01, 0x00, 0x13, 0x00};
    ReferencedBuffer* raw = pool.get(rawBytes.data(), rawBytes.size());
    raw->tag = IReferencedBufferQueue::flagRaw;
    writer.enqueue(relay);
    writer.enqueue(raw);
    Bytes expected = {0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20};
    expected.resize(42, 'p');
    expected.insert(expected.end(), rawBytes.begin(), rawBytes.end());
    EXPECT_EQ(connection.read(expected.size()), expected);

    // A large message arrives whole however the socket splits it.
    Bytes big(200000, 0x5A);
    big[0] = 1;
    ReferencedBuffer* large = pool.get(big.data(), big.size());
    large->tag = IReferencedBufferQueue::flagRaw;
    writer.enqueue(large);
    EXPECT_EQ(connection.read(big.size()), big);
    writer.stop();
    EXPECT_EQ(relay->count(), 1);
    relay->release();
    raw->release();
    large->release();
}

TEST(TcpSslSocketWriter, WebSocketFramesAreMaskedFreshAndComplemented)
{
    Connection connection;
    ASSERT_TRUE(connection.connected);
    BufferPool pool;
    TcpSslSocketWriter writer;
    writer.setWebSocket(true);
    writer.start(connection.client);

    Bytes message = {0x01, 0x00, 0x13, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00};
    message.resize(42, 'p');
    Bytes converted = {0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20};
    converted.resize(42, 'p');
    std::vector<Bytes> masks;
    for (int i = 0; i < 2; ++i) {
        ReferencedBuffer* buffer = pool.get(message.data(), message.size());
        writer.enqueue(buffer);
        buffer->release();
        const Bytes frame = connection.read(2 + 4 + 42);
        ASSERT_EQ(frame.size(), 48u);
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(frame[1], 0xAA);
        unsigned char opcode = 0;
        EXPECT_EQ(unframe(frame, opcode), converted);
        masks.emplace_back(frame.begin() + 2, frame.begin() + 6);
    }
    EXPECT_NE(masks[0], masks[1]);

    ReferencedBuffer* pong = pool.get(nullptr, 0);
    pong->tag = IReferencedBufferQueue::flagRaw | IReferencedBufferQueue::flagWebSocketPong;
    writer.enqueue(pong);
    pong->release();
    const Bytes pongFrame = connection.read(6);
    ASSERT_EQ(pongFrame.size(), 6u);
    EXPECT_EQ(pongFrame[0], 0x8A);
    EXPECT_EQ(pongFrame[1], 0x80);

    // A pong too long for a control frame is not sent: the socket is shut down, not closed.
    ReferencedBuffer* longPong = pool.get(nullptr, 126);
    longPong->tag = IReferencedBufferQueue::flagRaw | IReferencedBufferQueue::flagWebSocketPong;
    writer.enqueue(longPong);
    longPong->release();
    EXPECT_TRUE(connection.read(1).empty());
    EXPECT_NE(fcntl(connection.clientFd, F_GETFD), -1);
    writer.stop();
}

TEST(TcpSslSocketWriter, FrameLengthForms)
{
    struct Case {
        std::size_t length;
        Bytes head; // bytes before the mask
    };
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
        EXPECT_EQ(unframe(frame, opcode), payload);
    }
    Bytes frame;
    const Bytes pong(126, 0);
    EXPECT_FALSE(TcpSslSocketWriter::buildFrame(frame, pong.data(), pong.size(), true, 1));
    EXPECT_TRUE(frame.empty());
}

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
