// A QUIC relay server for tests on 127.0.0.1 or ::1, on OpenSSL's own QUIC server: accepts one
// connection at a time, takes the stream the client opens and keeps the bytes that arrive on it;
// it offers only the relay's ALPN id and records the client's offer and server name. A silent one
// only receives datagrams, and records the TTL (hop limit) they arrived with. Also the client end
// the tests drive, set up as a relay link sets up its QUIC connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/relay/QuicQs.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"
#include "tools/talker/SendTimes.hpp"

namespace RelayTestSupport {

// The relay's protocol id in ALPN wire form.
inline const unsigned char quicAlpn[] = {16,  'v', 't', 'q', '-', 'q', 'u', 'a', 'y',
                                         's', 't', 'o', 'n', 'e', '-', 'v', '1'};

struct QuicTestPeerOptions {
    bool ipv6 = false;
    PeerCertificate certificate = PeerCertificate::server;
    bool silent = false; // receives datagrams and never answers
};

class QuicTestPeer {
public:
    using Options = QuicTestPeerOptions;

    explicit QuicTestPeer(const Options& peerOptions = {}) : options(peerOptions)
    {
        socketFd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (options.ipv6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
        listenPort = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (options.silent) {
            const int on = 1;
            ::setsockopt(socketFd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
            ::setsockopt(socketFd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
            thread = std::thread([this] { listenSilently(); });
            return;
        }
        context = SSL_CTX_new(OSSL_QUIC_server_method());
        const Identity& own = peerIdentity(options.certificate);
        SSL_CTX_use_certificate(context, own.certificate);
        SSL_CTX_use_PrivateKey(context, own.key);
        serverNameSeen.listenOn(context);
        SSL_CTX_set_alpn_select_cb(
            context,
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
               void* argument) {
                auto* peer = static_cast<QuicTestPeer*>(argument);
                {
                    std::lock_guard<std::mutex> lock(peer->mutex);
                    peer->alpnOffer.assign(in, in + inLength);
                }
                unsigned char* selected = nullptr;
                if (SSL_select_next_proto(&selected, outLength, quicAlpn, sizeof quicAlpn, in, inLength)
                    != OPENSSL_NPN_NEGOTIATED) {
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                }
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            this);
        writes.reserve(16384);
        listener = SSL_new_listener(context, 0);
        SSL_set_fd(listener, socketFd);
        SSL_set_blocking_mode(listener, 0);
        SSL_listen(listener);
        thread = std::thread([this] { run(); });
    }
    ~QuicTestPeer()
    {
        running.store(false);
        thread.join();
        if (listener != nullptr) {
            SSL_free(listener);
        }
        SSL_CTX_free(context);
        ::close(socketFd);
    }

    int port() const { return listenPort; }
    // Connections whose handshake finished.
    int connections() const { return accepted.load(); }
    std::string serverName() const { return serverNameSeen.name(); }
    bool serverNameSent() const { return serverNameSeen.sent(); }
    // The protocol list of the last client hello, in wire form.
    Bytes alpnOffered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return alpnOffer;
    }
    // Queues bytes for the client's stream; they go out once the client has opened it (the peer
    // reads before it writes). How many bytes were queued in all, these included: the ticket
    // writtenAt() answers for.
    std::uint64_t send(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        outbound.insert(outbound.end(), bytes.begin(), bytes.end());
        queuedBytes += bytes.size();
        return queuedBytes;
    }
    // When the stream took the bytes up to the ticket (Talker::SendTimes' clock, standing still
    // while the client's flow control held the peer's writes back); 0 while they wait.
    std::int64_t writtenAt(std::uint64_t ticket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto at = std::lower_bound(writes.begin(), writes.end(), ticket,
                                         [](const Written& w, std::uint64_t end) { return w.end < end; });
        return at == writes.end() ? 0 : at->stamp;
    }
    bool streamOpen() const { return streamAccepted.load(); }
    // Resets the client's stream (RESET_STREAM) once it is open, without a word on it before.
    void resetStream() { resetAsked.store(true); }
    // Silent peer: the TTL or hop limit of the last datagram, -1 before one came.
    int lastTtl() const { return ttl.load(); }
    int datagrams() const { return datagramCount.load(); }
    Bytes rawBytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return raw;
    }
    std::size_t rawSize()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return raw.size();
    }

private:
    void listenSilently()
    {
        while (running.load()) {
            pollfd ready{socketFd, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1) {
                continue;
            }
            unsigned char buffer[2048];
            alignas(cmsghdr) unsigned char control[256];
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(socketFd, &message, 0) < 0) {
                continue;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    || (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
                    int value = 0;
                    std::memcpy(&value, CMSG_DATA(c), sizeof value);
                    ttl.store(value);
                }
            }
            datagramCount.fetch_add(1);
        }
    }

    void wait(SSL* object)
    {
        const QuicQs::PollParameters p = QuicQs::getPollParameters(object, 5);
        QuicQs::waitOnSocket(p.descriptor, std::max(p.waitMs, 1), p.read, p.write);
    }

    void run()
    {
        SSL* connection = nullptr;
        SSL* stream = nullptr;
        unsigned char buffer[65536];
        while (running.load()) {
            if (connection == nullptr) {
                SSL_handle_events(listener);
                connection = SSL_accept_connection(listener, SSL_ACCEPT_CONNECTION_NO_BLOCK);
                if (connection == nullptr) {
                    wait(listener);
                    continue;
                }
                SSL_set_blocking_mode(connection, 0);
                accepted.fetch_add(1);
            }
            SSL_handle_events(connection);
            SSL_CONN_CLOSE_INFO closed;
            if (SSL_get_conn_close_info(connection, &closed, sizeof closed) == 1) {
                // Over (closed, refused by the client or timed out): the next one may come.
                SSL_free(stream);
                stream = nullptr;
                SSL_free(connection);
                connection = nullptr;
                ERR_clear_error();
                continue;
            }
            if (stream == nullptr) {
                stream = SSL_accept_stream(connection, SSL_ACCEPT_STREAM_NO_BLOCK);
                if (stream == nullptr) {
                    wait(connection);
                    continue;
                }
                streamAccepted.store(true);
            }
            if (resetAsked.exchange(false)) {
                SSL_stream_reset(stream, nullptr, 0);
                ERR_clear_error();
            }
            Bytes pendingOut;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pendingOut.swap(outbound);
            }
            std::size_t offset = 0;
            while (offset < pendingOut.size()) {
                std::size_t written = 0;
                if (SSL_write_ex(stream, pendingOut.data() + offset, pendingOut.size() - offset, &written) != 1) {
                    // Refused for the client's flow control: the wait is the client's, no pause of ours.
                    const std::int64_t refusedAt = Talker::SendTimes::now();
                    ERR_clear_error();
                    wait(connection);
                    SSL_handle_events(connection);
                    heldNs += Talker::SendTimes::now() - refusedAt;
                    continue;
                }
                offset += written;
                std::lock_guard<std::mutex> lock(mutex);
                writtenBytes += written;
                writes.push_back({writtenBytes, Talker::SendTimes::now() - heldNs});
            }
            std::size_t n = 0;
            if (SSL_read_ex(stream, buffer, sizeof buffer, &n) == 1) {
                std::lock_guard<std::mutex> lock(mutex);
                raw.insert(raw.end(), buffer, buffer + n);
                continue;
            }
            ERR_clear_error();
            wait(connection);
        }
        SSL_free(stream);
        SSL_free(connection);
    }

    const Options options;
    SSL_CTX* context = nullptr;
    SSL* listener = nullptr;
    int socketFd = -1;
    int listenPort = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> resetAsked{false};
    std::atomic<int> accepted{0};
    std::atomic<int> ttl{-1};
    std::atomic<int> datagramCount{0};
    std::thread thread;
    std::mutex mutex;
    Bytes raw;
    PeerServerName serverNameSeen;
    Bytes alpnOffer;
    Bytes outbound;
    // What the stream took: the bytes in all after each write, and when (under mutex). Room is
    // made for many writes at once, so that a run of them seldom allocates.
    struct Written {
        std::uint64_t end;
        std::int64_t stamp;
    };
    std::vector<Written> writes;
    std::uint64_t queuedBytes = 0;
    std::uint64_t writtenBytes = 0;
    std::int64_t heldNs = 0; // the peer's thread only
    std::atomic<bool> streamAccepted{false};
};

// A non-blocking QUIC client connection to the peer, trusting the test CA.
class QuicClient {
public:
    explicit QuicClient(const QuicTestPeer& peer)
    {
        context = SSL_CTX_new(OSSL_QUIC_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context), PeerCertificates::instance().ca.certificate);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ssl = SSL_new(context);
        SSL_set_alpn_protos(ssl, quicAlpn, sizeof quicAlpn);
        BIO_ADDR* peerAddress = BIO_ADDR_new();
        BIO_ADDR_rawmake(peerAddress, AF_INET, &address.sin_addr, sizeof address.sin_addr, address.sin_port);
        SSL_set1_initial_peer_addr(ssl, peerAddress);
        BIO_ADDR_free(peerAddress);
        SSL_set1_host(ssl, "localhost");
        SSL_set_fd(ssl, fd);
        SSL_set_blocking_mode(ssl, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            SSL_handle_events(ssl);
            ERR_clear_error();
            const int result = SSL_connect(ssl);
            if (result == 1) {
                connected = true;
                break;
            }
            const int error = SSL_get_error(ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                break;
            }
            QuicQs::waitForEvents(ssl, 50);
        }
    }
    ~QuicClient()
    {
        stopTicking();
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    }

    // Plays the link's reader: keeps the connection's timers and acknowledgements going, holding
    // mutex around every call on the connection object and not while it waits.
    void startTicking(std::mutex& mutex)
    {
        ticking.store(true);
        ticker = std::thread([this, &mutex] {
            while (ticking.load()) {
                QuicQs::PollParameters p;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    SSL_handle_events(ssl);
                    p = QuicQs::getPollParameters(ssl, 20);
                }
                QuicQs::waitOnSocket(p.descriptor, std::max(p.waitMs, 1), p.read, p.write);
            }
        });
    }
    void stopTicking()
    {
        ticking.store(false);
        if (ticker.joinable()) {
            ticker.join();
        }
    }

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool connected = false;

private:
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

} // namespace RelayTestSupport
