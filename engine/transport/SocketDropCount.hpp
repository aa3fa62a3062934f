// What the system dropped of a receive socket's datagrams before they were read: its receive
// buffer was full (the reader behind, or given no CPU, while a sender's burst came), or the
// system's memory for sockets ran short. Nothing of such a datagram reaches the reader, so without
// this the loss shows only in the recordings.
//
// The system counts each socket's drops and, once asked (enable), stamps every datagram it queues
// with the count so far, when that is not 0: a reader that notes the stamps as it reads learns how
// many were lost, and where (just before the stamped datagram). Drops after the last datagram show
// with the next one, or, when the socket closes or is left before one comes, by the system's count
// read then (noteSystemCount). One per socket; used on the socket's reader thread only.
#pragma once

#include <cstdint>

#include <sys/socket.h>

class SocketDropCount {
public:
    // Asks the system to stamp the socket's datagrams with its count of drops; false where it
    // cannot (nothing is counted then).
    static bool enable(int socket);
    // The room one datagram's stamp takes among its control messages.
    static constexpr std::size_t controlBytes = CMSG_SPACE(sizeof(std::uint32_t));

    // One control message of a datagram read: true when it was the stamp (the count is noted).
    bool note(const cmsghdr& message);
    // A datagram's stamp, read by other means (0: none).
    void note(std::uint32_t count);
    // The system's count as it stands now (SO_MEMINFO), as a stamp: what it dropped since the last
    // datagram read, which no stamp will tell once the socket is no longer read. False where it
    // cannot be read.
    bool noteSystemCount(int socket);
    // The drops noted since the last call.
    std::uint32_t take()
    {
        const std::uint32_t lost = pending;
        pending = 0;
        return lost;
    }

private:
    // The system's count as last stamped; it starts at 0 with the socket.
    std::uint32_t seen = 0;
    std::uint32_t pending = 0;
};
