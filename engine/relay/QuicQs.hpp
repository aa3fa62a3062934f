// The few QUIC operations a relay connection needs around OpenSSL's QUIC client: a QUIC connection
// object runs in non-blocking mode and every wait is our own, on its UDP socket, bounded by the
// library's event time-out so its timers run on time.
#pragma once

#include <sys/socket.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace QuicQs {

// What to wait for on a connection object's socket, and for how long at most.
struct PollParameters {
    int descriptor = -1;
    int waitMs = 0;
    bool read = true;
    bool write = false;
};

// True when the TLS library offers QUIC (client and server), and no test turned it off.
bool isAvailable();
// Tests: makes isAvailable false (or true again, when the library has QUIC).
void setAvailableForTesting(bool available);
// A context for OpenSSL's QUIC client; null, logged, when there is none.
SSL_CTX* createClientCtx();
// A UDP socket of family (AF_INET, AF_INET6), non-blocking, address reuse on; -1 on failure.
int createUdpSocket(int family);
// ttl, or 64 when ttl is 0 or less.
void setSocketTtl(int socket, int ttl);
// Connects the socket to address (IPv4 or IPv6).
bool connectUdpSocket(int socket, const sockaddr_storage* address);
// Offers the relay's one protocol id by ALPN.
bool setAlpn(SSL* connection);
// The peer a client connection sends its first packets to.
bool setInitialPeerAddress(SSL* connection, const sockaddr_storage* address);
// ms (0 when negative), shortened to the library's next event time-out; the socket and the
// directions the library wants (read when it wants neither). No connection: descriptor -1, read.
PollParameters getPollParameters(SSL* connection, int ms);
// Waits until the descriptor is ready in a wanted direction or ms passed; nothing for ms <= 0;
// a plain sleep without a descriptor.
void waitOnSocket(int descriptor, int ms, bool read, bool write);
// Waits as getPollParameters says; false for no connection.
bool waitForEvents(SSL* connection, int ms);

} // namespace QuicQs
