// What a datagram connection calls on its owner. Every call comes from the connection's reader
// thread: a receiver copies what it needs and posts the work to its own queue.
#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

class IPacketReceiver {
public:
    virtual ~IPacketReceiver() = default;

    // The sockets (or the device) are set up.
    virtual void onPacketReceiverConnected(std::uint64_t context) = 0;
    // A set-up attempt failed; another one follows.
    virtual void onPacketReceiverConnectFailed(std::uint64_t context) = 0;
    // The sockets were torn down.
    virtual void onPacketReceiverDisconnected(std::uint64_t context) = 0;
    // One datagram; the receiver takes over the buffer's reference.
    virtual void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) = 0;
    // A buffer holding a copy of the bytes (with one reference for the connection to hand on), or
    // null to drop the datagram.
    virtual ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes,
                                                                       std::size_t length) = 0;
};
