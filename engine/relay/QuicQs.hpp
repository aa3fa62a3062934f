// The few QUIC operations a relay connection needs around OpenSSL's QUIC client: a QUIC connection
// object runs in non-blocking mode and every wait is our own, on its UDP socket, bounded by the
// library's event time-out so its timers run on time.
#pragma once

typedef struct ssl_st SSL;

namespace QuicQs {

// What to wait for on a connection object's socket, and for how long at most.
struct PollParameters {
    int descriptor = -1;
    int waitMs = 0;
    bool read = true;
    bool write = false;
};

// True when the TLS library offers QUIC (client and server).
bool isAvailable();
// ms (0 when negative), shortened to the library's next event time-out; the socket and the
// directions the library wants (read when it wants neither). No connection: descriptor -1, read.
PollParameters getPollParameters(SSL* connection, int ms);
// Waits until the descriptor is ready in a wanted direction or ms passed; nothing for ms <= 0;
// a plain sleep without a descriptor.
void waitOnSocket(int descriptor, int ms, bool read, bool write);
// Waits as getPollParameters says; false for no connection.
bool waitForEvents(SSL* connection, int ms);

} // namespace QuicQs
