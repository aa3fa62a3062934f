// A datagram path of a group or of discovery: real UDP sockets (UdpSocketConnection) or a network
// device of the host (AppTransport). The owner configures it, starts it, hands it outbound items
// and hears about inbound datagrams and connection changes through its IPacketReceiver.
//
// The setters are meant for the owner's thread before start(), which reads them; the two enable
// flags may change at any time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/transport/IPacketReceiver.hpp"

class IBuffer;
class IPooledPacket;
class ReferencedBuffer;

class IDatagramSocketConnection {
public:
    // One extra destination of every datagram sent to the main target.
    struct AdditionalTxAddress {
        std::string address;
        int port = 0;
        sockaddr_storage resolved{};
        socklen_t resolvedLength = 0; // 0 until start() resolved it
    };

    // id: the owner's identifier ("?" when null or empty). queueItemKind: 0 when the queued items
    // are pooled packets, any other value for reference-counted buffers.
    IDatagramSocketConnection(const char* id, int queueItemKind, IPacketReceiver* receiver,
                              std::uint64_t receiverContext);
    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;
    virtual ~IDatagramSocketConnection();

    virtual void setNicName(const char* name);
    virtual void setRxAddress(const char* address);
    virtual void setRxPort(int port);
    virtual void setTxAddress(const char* address);
    virtual void setTxPort(int port);
    virtual void setTxPriority(int priority);
    virtual void setTxTtl(int ttl);
    virtual void setMulticastRejoinSecs(int seconds);
    virtual void setTxBufferOffset(std::uint64_t offset);
    virtual void setUserValue(int value);
    virtual int getUserValue();
    virtual void setUserText(const char* text);
    virtual const char* getUserText();

    // True when the connection runs (or already ran); false when its configuration is refused.
    virtual bool start() = 0;
    // Always true; safe on a stopped connection.
    virtual bool stop() = 0;
    // The close of an owner that must not wait long (a leave on "engineMainQ"): returns by the
    // deadline of the close under way (CloseBound), having waited that long at most for what was
    // handed over to leave, with no receiver call begun from then on but the count of datagrams the
    // system dropped in its sockets, which finishClose() tells. True when something is left
    // for finishClose(), which the owner then calls once, off its queue, before it deletes the
    // connection, keeping the receiver alive until it has returned; false: closed, to be deleted
    // at once. Called again it returns at once. By default the connection stops as stop() does.
    virtual bool beginClose()
    {
        stop();
        return false;
    }
    // What beginClose() left: the rest sent within CloseBound::finishMs of the close or discarded
    // (counted, logged), the connection's threads let go. May wait; never on "engineMainQ".
    virtual void finishClose() {}
    // Both take over the caller's reference in every case: the item is released once, after it
    // was sent, dropped or refused. Null is ignored.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    virtual void send(IPooledPacket* packet) = 0;
    virtual bool isQueueEmpty() = 0;
    // Reads one datagram into buffer, waiting at most timeoutMs; the byte count, or below 1 when
    // nothing was read. Not supported here: -1.
    virtual int receive(IBuffer* buffer, int timeoutMs);
    virtual void setTxEnabled(bool enabled);
    virtual void setRxEnabled(bool enabled);
    // "rxAddress:rxPort/txAddress:txPort".
    virtual std::string describe();
    virtual int getRxSocket();
    virtual int getTxSocket();
    // Appends an entry; start() validates and resolves it.
    virtual void addAdditionalTxAddress(const char* address, int port);
    virtual void getAdditionalTxAddresses(std::vector<std::pair<std::string, int>>& out);
    // True when text equals the transmit address or one of the additional addresses.
    virtual bool hasAddress(const char* text);
    // How long the reader has been in a pass over its sockets that has not ended (held, or short
    // of CPU): datagrams that arrived that long ago may still wait unread. 0 while it waits for
    // the network. Any thread.
    virtual std::int64_t receiveLagMs() const { return 0; }
    // What the owner handed over so far, as a mark. Any thread.
    virtual std::uint64_t outboundMark() { return 0; }
    // What became of the items handed over after the mark `from` up to the mark `to`: `waiting`
    // while one of them may still leave; then `left` when every one of them left the process
    // whole (to the target and every additional destination), else `notAllLeft`. Nothing dropped,
    // failed, discarded at a close or refused by a closed path counts as left (each is counted,
    // discards with a line): a path that is gone has not sent what it held. A transmission's end
    // is reported once nothing of it waits, and says status 2 only for `left`. Any thread. By
    // default: left once the queue is empty.
    enum class OutboundFate { waiting, left, notAllLeft };
    virtual OutboundFate outboundFate(std::uint64_t from, std::uint64_t to)
    {
        (void)from;
        (void)to;
        return isQueueEmpty() ? OutboundFate::left : OutboundFate::waiting;
    }

    const char* getName() const { return name; }

protected:
    char name[256] = {}; // the log tag
    std::string id;
    const int queueItemKind;
    IPacketReceiver* const receiver; // not owned
    const std::uint64_t receiverContext;
    std::string nicName;
    std::string rxAddress;
    int rxPort = -1;
    std::string txAddress;
    int txPort = -1;
    int multicastRejoinSecs = 30;
    int txPriority = 3;
    int txTtl = -1;
    std::uint64_t txBufferOffset = 0;
    int userValue = 0;
    std::string userText;
    std::atomic<bool> txEnabled{true};
    std::atomic<bool> rxEnabled{true};
    std::vector<AdditionalTxAddress> additionalTxAddresses;
};
