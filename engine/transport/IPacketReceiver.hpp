// What a datagram connection calls on its owner. Every call comes from the connection's receive
// thread (a receive poller, or the connection's own reader): a receiver copies what it needs and
// posts the work to its own queue.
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
    // One datagram of a round: a poller, which serves many connections in rounds, delivers this
    // way and calls onPacketReceiverRoundEnd (on the same thread) before its round ends, so a
    // receiver may hand a whole round's datagrams to its queue at once. By default a plain
    // onPacketReceived. waitedMs is how long the datagram lay in the socket before it was read, by
    // the kernel's receive time (0 when the socket gives none): when it arrived, not when it was read.
    // readAtMs is when the read that took it returned, on the monotonic clock (0: now); a round
    // holds many reads, and a wait counts back from its own read, not from the round's first.
    virtual void onPacketReceivedInRound(std::uint64_t context, ReferencedBuffer* buffer, std::int64_t /*waitedMs*/ = 0,
                                         std::int64_t /*readAtMs*/ = 0)
    {
        onPacketReceived(context, buffer);
    }
    virtual void onPacketReceiverRoundEnd() {}
    // How many datagrams, up to wanted, the receiver holds buffers for now (set aside for this
    // thread's next allocations): a reader reads no more than that, and leaves the rest unread in
    // the socket, whose kernel buffer holds seconds of a stream, rather than read them only to drop
    // them. All of them by default.
    virtual std::size_t onPacketReceiverRoom(std::uint64_t /*context*/, std::size_t wanted) { return wanted; }
    // The reader left datagrams unread in the socket (no room, or more than one pass takes), the
    // oldest of them having waited unreadForMs at most: until the socket is read empty, no source
    // of it is silent on their account. Once a pass, not per datagram.
    virtual void onPacketReceiverReadsHeld(std::uint64_t /*context*/, std::int64_t /*unreadForMs*/) {}
    // After reads held: the socket was read empty, what it held handed on in this round.
    virtual void onPacketReceiverDrained(std::uint64_t /*context*/) {}
    // The system dropped count datagrams that reached the socket before they could be read (its
    // receive buffer was full): told with the first datagram read after them, once a batch, and,
    // for those no datagram read tells, by the system's count as the socket closes or is retired.
    // After a close began, told once by finishClose (off the owner's queue, the receiver alive).
    virtual void onPacketReceiverDatagramsLost(std::uint64_t /*context*/, std::uint32_t /*count*/) {}
    // A buffer holding a copy of the bytes (with one reference for the connection to hand on), or
    // null to drop the datagram.
    virtual ReferencedBuffer*
    onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes, std::size_t length) = 0;
};
