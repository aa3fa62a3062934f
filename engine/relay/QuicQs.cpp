/*
 * Decides whether QUIC can be used, makes the client context and the UDP socket, prepares a
 * connection object with its protocol id and first peer address, and does the waiting between
 * calls into the library. A wait has two steps: getPollParameters asks the connection for its
 * socket, its wanted directions and its next timer, and waitOnSocket polls on just that. No state
 * is kept per connection; the test switch and the ALPN text, built once, are all that is shared.
 * Contexts and sockets made here pass to the caller, who has to free or close them.
 */
#include "engine/relay/QuicQs.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "engine/relay/WebSocketUpgrade.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/NetworkUtils.hpp"

namespace QuicQs {

namespace {

constexpr const char* tag = "QuicQs";
constexpr int defaultTtl = 64;
std::atomic<bool> turnedOff{false};

// OPENSSL_NO_QUIC is settled at compile time, since the method functions may then not exist to be
// called at all; otherwise both methods have to come back non-null.
bool libraryHasQuic()
{
#ifdef OPENSSL_NO_QUIC
    return false;
#else
    return OSSL_QUIC_client_method() != nullptr && OSSL_QUIC_server_method() != nullptr;
#endif
}

} // namespace

bool isAvailable()
{
    return !turnedOff.load() && libraryHasQuic();
}

void setAvailableForTesting(bool available)
{
    turnedOff.store(!available);
}

SSL_CTX* createClientCtx()
{
    if (!isAvailable()) {
        getLogger()->e(tag, "OSSL_QUIC_client_method() is not available");
        return nullptr;
    }
    SSL_CTX* context = Crypto::newSslCtx(OSSL_QUIC_client_method());
    if (context == nullptr) {
        getLogger()->e(tag, "createSslCtx(OSSL_QUIC_client_method) failed");
    }
    return context;
}

int createUdpSocket(int family)
{
    // The flags go in with the socket call itself, so there is no moment in which the descriptor
    // blocks or would be inherited across exec.
    const int socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket >= 0) {
        Utils::setSocketReuseAddress(socket, true);
    }
    return socket;
}

void setSocketTtl(int socket, int ttl)
{
    Utils::setSocketTtl(socket, ttl > 0 ? ttl : defaultTtl);
}

bool connectUdpSocket(int socket, const sockaddr_storage* address)
{
    if (socket < 0 || address == nullptr) {
        return false;
    }
    const socklen_t length = address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(address), length) == 0;
}

bool setAlpn(SSL* connection)
{
    if (connection == nullptr) {
        return false;
    }
    // Built once, by whichever thread first needs it: the wire form of the one protocol id.
    static const std::string alpn = [] {
        const std::string id = WebSocketUpgrade::protocolId;
        // The wire form puts one length byte before the id, so an id of 5 characters becomes 6
        // bytes; an id above 255 characters would not fit that byte.
        return std::string(1, static_cast<char>(id.size())) + id;
    }();
    // Returns 0 for success, the reverse of most OpenSSL calls, hence the comparison.
    return SSL_set_alpn_protos(connection, reinterpret_cast<const unsigned char*>(alpn.data()),
                               static_cast<unsigned>(alpn.size()))
           == 0;
}

bool setInitialPeerAddress(SSL* connection, const sockaddr_storage* address)
{
    if (connection == nullptr || address == nullptr) {
        return false;
    }
    BIO_ADDR* peer = BIO_ADDR_new();
    if (peer == nullptr) {
        return false;
    }
    // Stays false for a family other than IPv4 and IPv6, so the connection is then left untouched
    // and the result is false.
    bool made = false;
    if (address->ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // The port is passed as it stands: BIO_ADDR_rawmake expects network order, which is how
        // the socket address holds it.
        made = BIO_ADDR_rawmake(peer, AF_INET, &v4->sin_addr, sizeof v4->sin_addr, v4->sin_port) == 1;
    } else if (address->ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        made = BIO_ADDR_rawmake(peer, AF_INET6, &v6->sin6_addr, sizeof v6->sin6_addr, v6->sin6_port) == 1;
    }
    const bool set = made && SSL_set1_initial_peer_addr(connection, peer) == 1;
    // The set1 call made its own copy, so this object is freed whether or not it succeeded.
    BIO_ADDR_free(peer);
    return set;
}

PollParameters getPollParameters(SSL* connection, int ms)
{
    PollParameters parameters;
    parameters.waitMs = std::max(ms, 0);
    if (connection == nullptr) {
        return parameters;
    }
    timeval timeout{};
    int infinite = 1;
    // A non-zero infinite means that no timer is pending, and the caller's ms then stands.
    if (SSL_get_event_timeout(connection, &timeout, &infinite) == 1 && infinite == 0) {
        // Rounded up: a wait cut to 0 ms ahead of a timer would only spin until it is due.
        const long long untilEvent =
            std::max<long long>(0, static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000);
        // With ms 200 and a timer due in 1500 us, untilEvent is (1500 + 999) / 1000 = 2, so the
        // wait is 2 ms.
        parameters.waitMs = static_cast<int>(std::min<long long>(parameters.waitMs, untilEvent));
    }
    parameters.descriptor = SSL_get_fd(connection);
    parameters.read = SSL_net_read_desired(connection) != 0;
    parameters.write = SSL_net_write_desired(connection) != 0;
    if (!parameters.read && !parameters.write) {
        parameters.read = true;
    }
    return parameters;
}

// Reports nothing back: readiness, a time-out and an interrupted poll look alike, so the caller
// has to try its operation again and let the library say what happened.
void waitOnSocket(int descriptor, int ms, bool read, bool write)
{
    if (ms <= 0) {
        return;
    }
    if (descriptor < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // poll, not select: a descriptor above FD_SETSIZE must not write past the set.
    pollfd wait{descriptor, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    ::poll(&wait, 1, ms);
}

bool waitForEvents(SSL* connection, int ms)
{
    if (connection == nullptr) {
        return false;
    }
    const PollParameters parameters = getPollParameters(connection, ms);
    // A timer is due already or no wait was asked for; true lets the caller go straight back to
    // the library.
    if (parameters.waitMs <= 0) {
        return true;
    }
    waitOnSocket(parameters.descriptor, parameters.waitMs, parameters.read || !parameters.write, parameters.write);
    return true;
}

} // namespace QuicQs
