// A QUIC relay server for tests on 127.0.0.1, on OpenSSL's own QUIC server: accepts one
// connection at a time, takes the stream the client opens and keeps the bytes that arrive on it.
// Also the client end the tests drive, set up as a relay link sets up its QUIC connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/relay/QuicQs.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"

namespace RelayTestSupport {

// The relay's protocol id in ALPN wire form.
inline const unsigned char quicAlpn[] = {16, 'v', 't', 'q', '-', 'q', 'u', 'a', 'y', 's', 't', 'o', 'n', 'e', '-', 'v', '1'};

class QuicTestPeer {
public:
    QuicTestPeer()
    {
        const PeerCertificates& certificates = PeerCertificates::instance();
        context = SSL_CTX_new(OSSL_QUIC_server_method());
        SSL_CTX_use_certificate(context, certificates.server.certificate);
        SSL_CTX_use_PrivateKey(context, certificates.server.key);
        SSL_CTX_set_alpn_select_cb(
            context,
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
               void*) {
                unsigned char* selected = nullptr;
                if (SSL_select_next_proto(&selected, outLength, quicAlpn, sizeof quicAlpn, in, inLength)
                    != OPENSSL_NPN_NEGOTIATED) {
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                }
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
        listenPort = ntohs(address.sin_port);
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
        SSL_free(listener);
        SSL_CTX_free(context);
        ::close(socketFd);
    }

    int port() const { return listenPort; }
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
            }
            SSL_handle_events(connection);
            if (stream == nullptr) {
                stream = SSL_accept_stream(connection, SSL_ACCEPT_STREAM_NO_BLOCK);
                if (stream == nullptr) {
                    wait(connection);
                    continue;
                }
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

    SSL_CTX* context = nullptr;
    SSL* listener = nullptr;
    int socketFd = -1;
    int listenPort = 0;
    std::atomic<bool> running{true};
    std::thread thread;
    std::mutex mutex;
    Bytes raw;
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
