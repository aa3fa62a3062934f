// A plain holder of one socket descriptor.
#pragma once

#include <cstdint>

struct SocketHandle {
    int handle = -1; // -1 when there is none; 0 is a valid descriptor
    uint16_t cachedLocalPort = 0; // network byte order, as the socket address holds it; 0 until asked
    bool notOwned = false; // another object owns the socket: close() leaves it alone

    // Shuts both directions down and closes an owned socket, then forgets it. Safe to call again.
    void close();
    // The local port in network byte order (cached after the first successful ask); 0 on failure.
    uint16_t localPort();
};
