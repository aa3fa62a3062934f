// A datagram connection over real UDP sockets: a reader thread "udpSocketReader" sets the sockets
// up (retrying for ever with a growing pause), joins the multicast group, re-joins it now and then,
// and reads; a sender thread "udpSocketSender" drains a bounded queue of outbound items.
//
// Sockets are closed only by the thread that owns them, after the threads that use them have
// ended: stop() merely shuts them down to wake the reader, so a descriptor number is never closed
// twice nor used after the system has handed it out again.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/net/SocketHandle.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

struct mmsghdr;

class UdpSocketConnection : public IDatagramSocketConnection {
public:
    static constexpr std::size_t maxQueuedItems = 1024;
    // A datagram longer than this is dropped, never delivered cut.
    static constexpr std::size_t maxDatagramBytes = 4096;
    // Datagrams taken by one read call after the socket turned readable.
    static constexpr int receiveBatch = 8;
    static constexpr int sendFailureLimit = 10;

    UdpSocketConnection(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext);
    // Stops the connection when the owner did not, then releases what is still queued. Not to be
    // called from the connection's own receiver callbacks (stop() may be).
    ~UdpSocketConnection() override;

    bool start() override;
    bool stop() override;
    void enqueue(ReferencedBuffer* buffer) override;
    void send(IPooledPacket* packet) override;
    bool isQueueEmpty() override;
    int getRxSocket() override;
    int getTxSocket() override;
    // The local port (host order) of the reader's wake-up socket; 0 when not running.
    int getWakeupPort() const;

    // The read wait after a successful set-up, in seconds: 30 for unicast, the re-join interval
    // less one for multicast (5 when the interval is 5 or less), plus random modulo half of it.
    static int computeSelectSecs(bool multicastReceive, int multicastRejoinSecs, std::uint32_t random);
    // Whether a quiet multicast connection re-joins now: at least the interval plus random modulo
    // half of it has passed since the last join.
    static bool isRejoinDue(std::int64_t msSinceJoin, int multicastRejoinSecs, std::uint32_t random);

private:
    // One queued outbound item; exactly one of the pointers is set.
    struct QueuedItem {
        IPooledPacket* packet = nullptr;
        ReferencedBuffer* buffer = nullptr;
    };
    // Why the read loop ended, and the pause before the next set-up.
    struct ReadLoopExit {
        int pauseMs;
    };
    struct ReceiveBatchArea;

    void queueItem(QueuedItem item);
    bool popItem(QueuedItem& item);
    static void releaseItem(const QueuedItem& item);
    void releaseQueuedItems();

    void readerThread();
    void senderThread();
    void startSender();
    void stopSender();
    // Reader thread only: whether the current connection may send, and starting the sender once
    // it has something to send.
    void setSenderWanted(bool wanted);
    void startSenderIfItemsQueued();
    bool setUpSockets();
    void closeSockets();
    // Wakes the reader out of its wait.
    bool wakeReader();
    int readLoop(int selectSecs);
    // Reads what is queued on the receive socket; false when the read failed.
    bool readBatch();
    void handleDatagram(const unsigned char* bytes, std::size_t length, const sockaddr_storage& sender,
                        const sockaddr_storage* destination);
    bool isOwnOrForeign(const sockaddr_storage& sender, const sockaddr_storage* destination);
    bool joinGroup();
    bool leaveGroup();
    bool setMembership(bool join, const char* caller);
    bool sendItem(const QueuedItem& item);
    static int randomPauseMs();

    // The receive socket and the transmit socket are made and closed by the reader thread (and by
    // stop() once the reader has been joined); both under socketMutex, which stop() takes to shut
    // them down, so stop never touches a descriptor that was closed and handed out again.
    std::mutex socketMutex;
    std::condition_variable stopCondition; // with socketMutex: ends the pause between set-ups
    SocketHandle rxSocket;
    SocketHandle txSocket;
    std::atomic<int> publishedRxSocket{-1};
    std::atomic<int> publishedTxSocket{-1};
    int wakeupSocket = -1; // made by start(), closed by stop() after the join
    sockaddr_in wakeupAddress{};

    int addressFamily = -1; // 2 or 23
    int rxKind = 0;
    int txKind = 0;
    bool multicastReceive = false;
    bool receiveBroadcast = false;
    bool sendBroadcast = false;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    std::string nicAddress;
    sockaddr_storage nicSocketAddress{};
    sockaddr_storage groupAddress{};
    unsigned nicIndex = 0;
    std::int64_t lastJoinMs = 0;

    std::atomic<bool> running{false};
    std::atomic<bool> sending{false};
    std::atomic<bool> restartRequested{false};
    int sendFailureCount = 0; // sender thread only

    // The bounded outbound queue: a ring that grows by doubling up to maxQueuedItems, so a busy
    // connection allocates a few times and then never again.
    std::mutex queueMutex;
    std::vector<QueuedItem> ring; // guarded by queueMutex
    std::size_t ringHead = 0;     // guarded by queueMutex
    std::size_t ringCount = 0;    // guarded by queueMutex
    bool senderWanted = false;    // guarded by queueMutex: connected with a target

    std::unique_ptr<ReceiveBatchArea> receiveArea; // reader thread only while running

    OstrelSemaphore readerStarted;
    OstrelSemaphore readerDone;
    OstrelSemaphore senderWake;
    OstrelSemaphore senderStarted;
    OstrelSemaphore senderEnded;
    std::thread reader;
    std::thread sender;
};
