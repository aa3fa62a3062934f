// The UDP side path of a relay link: stream data in datagrams on a connected UDP socket towards the
// relay server, plain or encrypted with a key both ends derive from a password the server handed
// out, each encrypted datagram carrying a counter the receiver checks against replay. Keepalive
// probes measure the round trip and keep a liveness flag the link reads to choose, message by
// message, between this path and its connection.
//
// Threads: the owner ("leafQ") calls start, stop, enqueue, isQueueEmpty and performHouseKeeping;
// the reader "skus" receives, calls the owner and queues the probes after a connect; the sender
// "udpSocketSender" alone writes to the socket. Calls on the owner come from the reader.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/IReferencedBufferQueue.hpp"
#include "engine/transport/SocketDropCount.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/text/IClock.hpp"

class IPacketReceiver;
class ReferencedBuffer;

namespace Crypto {
class Transformer;
}

class SharedKeyUdpStreamer : public IReferencedBufferQueue {
public:
    static constexpr std::size_t plainHeaderSize = 11;
    static constexpr std::size_t encryptedHeaderSize = 15;
    static constexpr std::size_t receiveBufferSize = 4096;
    static constexpr std::size_t maximumQueued = 1024;
    static constexpr std::uint16_t opData = 0;
    static constexpr std::uint16_t opKeepaliveProbe = 1;
    static constexpr std::uint16_t opKeepaliveResponse = 2;

    // name: "?" when empty. clock null: the process's monotonic clock.
    SharedKeyUdpStreamer(const std::string& name, IPacketReceiver* owner, std::uint64_t context,
                         IClock* clock = nullptr);
    // Stops first when still running.
    ~SharedKeyUdpStreamer() override;
    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

    // Set by the owner between construction and start.
    int cryptoType = 0; // 1, 2: AES-256-CBC; 3, 4: ChaCha20
    std::string password; // hex text; empty: plain datagrams
    std::uint16_t ivFieldSize = 0; // the server's IV table size; 0: a fresh 16-byte IV per datagram
    std::string destinationAddress; // numeric here: the owner resolves names beforehand
    int localPort = 0;
    int destinationPort = -1;
    int familyHint = 0; // 2 or 23, for a destination given as a name
    int priority = 3;
    std::uint64_t keepaliveIntervalSecs = 15; // 0: no probes from housekeeping
    int ttl = -1;
    std::uint64_t sessionId = 0;
    // Datagrams taken into the queue, and those sent, dropped or discarded since: every datagram
    // taken up to a count has left the process once settled reaches it.
    struct OutboundCounts {
        std::atomic<std::uint64_t> taken{0};
        std::atomic<std::uint64_t> settled{0};
        // Of those settled, the ones that did not leave (overflow, a failed send, a close's
        // discard): counted before they settle.
        std::atomic<std::uint64_t> discarded{0};
    };
    // The owner may count across the streamers it makes one after another; set before start.
    OutboundCounts* counts = &ownCounts;

    // The counter of the last encrypted datagram sent; the owner sets the server's before start.
    void setTxPacketCounter(std::uint32_t value) { txPacketCtr.store(value); }
    std::uint32_t txPacketCounter() const { return txPacketCtr.load(); }
    std::uint32_t rxPacketCounter() const { return rxPacketCtr.load(); }
    void setRxPacketCounter(std::uint32_t value) { rxPacketCtr.store(value); }

    // True at once when running; otherwise sets up and starts the reader, or logs why not and
    // returns false. failure() then tells the reason.
    bool start();
    // Always true: sends what is queued until flushUntil (without one: CloseBound::finishMs from
    // now), discards the rest (counted and logged), ends both threads and closes the sockets.
    bool stop(const CloseBound::Deadline& flushUntil);
    bool stop();
    bool isRunning() const { return running.load(); }
    const std::string& failure() const { return failureText; }

    // The buffer's bytes become the payload of one data datagram; the caller keeps its reference.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    // One datagram with the payload (none: the header alone) behind the given header (plain 11 or
    // encrypted 15 bytes; none: a data header with the next counter). Nothing while stopped.
    void enqueueWithHeader(ReferencedBuffer* buffer, const unsigned char* header);
    std::size_t queuedCount();
    // Datagrams the socket could not send (said with a throttled line).
    std::uint64_t failedSendCount() const { return failedSends.load(std::memory_order_relaxed); }

    // Liveness check and keepalive; from the owner's housekeeping.
    void performHouseKeeping();

    // Checks one received datagram as the reader does and hands it on. sender null: any sender.
    // Usable without sockets once the crypto is set up (start, or prepareCrypto).
    void processDatagram(const unsigned char* bytes, std::size_t length, const sockaddr_storage* sender);
    // The crypto part of start alone; false with failure() set.
    bool prepareCrypto();

    bool isConnected() const { return connected.load(); }
    std::int64_t lastRxTs() const { return lastRxTimestamp.load(); }
    // The local port the data socket is bound to; 0 while it has none.
    int boundPort() const { return boundLocalPort.load(); }
    // The loopback port of the socket that wakes the reader on stop; 0 while stopped.
    int wakeUpPort() const { return wakeUpLocalPort.load(); }
    // How often the reader has come back from waiting on its sockets.
    std::uint64_t readerRounds() const { return rounds.load(); }

private:
    void readerThread();
    // Opens, binds and connects the data socket; false after logging why.
    bool openDataSocket();
    void closeDataSocket();
    // False when the connection has ended (pauseMs then set).
    bool readLoop();
    void drainWakeUp();
    void senderThread();
    void flushQueued(const CloseBound::Deadline& until);
    // Releases what is still queued, counted, with a line when there was any.
    void discardQueued(const char* why);
    void startSender();
    void stopSender();
    void sendKeepaliveProbe();
    // The next transmit counter: 0xFFFFFFFF is followed by 1.
    std::uint32_t nextTxCounter();
    void writeHeader(unsigned char* header, std::uint16_t op, bool encrypted);
    // One datagram of op queued: behind the given header, or a fresh one with the next counter.
    void buildDatagram(ReferencedBuffer* buffer, const unsigned char* header, std::uint16_t op);
    void queueDatagram(ReferencedBuffer* datagram);
    void releaseCrypto();
    bool fail(const char* text);
    bool senderMatches(const sockaddr_storage& sender) const;
    std::int64_t now() const;
    void* self() { return static_cast<void*>(this); }

    const std::string name;
    const std::string tag;
    IPacketReceiver* const owner;
    const std::uint64_t context;
    IClock& clock;
    const bool debug;
    std::string failureText;

    std::atomic<std::int64_t> lastRxTimestamp{0};
    std::atomic<std::int64_t> lastKeepaliveSent{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> running{false};
    std::atomic<std::uint32_t> txPacketCtr{0};
    std::atomic<std::uint32_t> rxPacketCtr{0};
    std::atomic<int> boundLocalPort{0};
    std::atomic<int> wakeUpLocalPort{0};
    std::atomic<std::uint64_t> rounds{0};

    // The data socket is opened and closed by the reader; stop only shuts it down under this
    // lock, so it never touches a descriptor number the reader has already given back.
    std::mutex socketMutex;
    int dataSocket = -1; // guarded by socketMutex for writes; the reader reads it freely
    int wakeUpSocket = -1; // connected to itself: only our own kill datagram reaches it
    std::thread reader;
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
    std::int64_t pauseMs = 0; // reader only
    std::int64_t pauseSetting = 0; // reader only: the last pause set for a failed set-up

    // Before the queue: what the queue still holds goes back before the pool does.
    BufferPool pool;
    std::mutex queueMutex;
    std::condition_variable senderWake;
    std::deque<RefPtr<ReferencedBuffer>> queue; // guarded by queueMutex
    std::thread sender;
    std::atomic<bool> senderRunning{false};
    OutboundCounts ownCounts;
    std::atomic<std::uint64_t> failedSends{0};

    sockaddr_storage destination{};
    socklen_t destinationLength = 0;

    // Encryption is shared by the reader's probes and the owner's sends: one at a time, the
    // counter step included, so a counter leaves once and the cipher state is never shared.
    std::mutex encryptMutex;
    std::unique_ptr<Crypto::Transformer> encryptor;
    std::unique_ptr<Crypto::Transformer> decryptor; // reader only
    std::unique_ptr<std::uint8_t[]> ivTable;
    std::vector<unsigned char> encryptBlock; // guarded by encryptMutex
    std::vector<unsigned char> decryptBlock; // reader only
    unsigned char receiveBuffer[receiveBufferSize];
    // What the system dropped unread of the data socket (reader only; a new socket counts afresh).
    SocketDropCount dataDrops;

    // Lines a sender on the network can cause, reader only.
    LogThrottle shortLines, decryptLines, versionLines, replayLines, resyncLines, sessionLines, peerLines, opLines,
        allocationLines, oversizeLines, refusalLines;
    LogThrottle overflowLines; // guarded by queueMutex
    LogThrottle sendLines, earlierReportLines; // sender only
};
