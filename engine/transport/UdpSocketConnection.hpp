// A datagram connection over real UDP sockets. Its receive side runs on a shared receive poller
// ("udpPoller", ReceivePoller): the poller sets the receive socket up (retrying for ever with a
// growing pause, between tries only a timer), joins the multicast group, re-joins it now and then
// and reads. A sender thread "udpSocketSender", started with the first outbound item, makes the
// transmit socket and drains a bounded queue of outbound items; a connection that only listens
// holds exactly its receive socket.
//
// Sockets are closed only on the poller, after the sender has ended: stop() merely shuts the
// transmit socket down to end a blocked send, so a descriptor number is never closed twice nor
// used after the system has handed it out again.
//
// A close in two steps, for an owner that must not wait (a leave on "engineMainQ"): beginClose()
// waits for the sender only until the close's deadline (CloseBound), ends the receive side without
// waiting for the poller (its socket closes there at once) and makes no receiver call from then on;
// finishClose(), off the owner's queue, lets the sender send the rest until CloseBound::finishMs
// after the close, discards what is left then (counted, logged) and waits for the poller and the
// sender to let go.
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
#include "engine/transport/OutboundLedger.hpp"
#include "engine/transport/ReceivePoller.hpp"
#include "engine/transport/SocketDropCount.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/net/SocketHandle.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

class UdpSocketConnection : public IDatagramSocketConnection, private ReceivePoller::Client {
public:
    static constexpr std::size_t maxQueuedItems = 1024;
    // A datagram longer than this is dropped, never delivered cut.
    static constexpr std::size_t maxDatagramBytes = 4096;
    // Datagrams read for one connection before the poller turns to the others; the rest waits
    // for the next round.
    static constexpr int maxDatagramsPerRound = 256;
    // Datagrams in a row the transmit socket could not send before the connection is set up
    // again. A report the kernel hands a send about an earlier datagram (an ICMP error: the target
    // refuses, or cannot be reached) is no failure of the socket: the datagram is sent again at
    // once and the report counted apart, since a fresh socket would meet the same target.
    static constexpr int sendFailureLimit = 10;
    // The pause after a failed send before the sender tries what is still queued.
    static constexpr int sendRetryPauseMs = 10;

    UdpSocketConnection(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext);
    // Stops the connection when the owner did not, then releases what is still queued. Not to be
    // called from the connection's own receiver callbacks (stop() may be).
    ~UdpSocketConnection() override;

    bool start() override;
    // Waits, as a close's rest does, for the sender to send what is queued (until CloseBound::finishMs
    // from now), then stops: the receiver hears of the disconnection, and what is still queued is
    // released by the sender's end or the destructor. A closed connection finishes its close.
    bool stop() override;
    bool beginClose() override;
    void finishClose() override;
    void enqueue(ReferencedBuffer* buffer) override;
    void send(IPooledPacket* packet) override;
    // True once everything handed over has left: queued or in the sender's hands is not empty.
    bool isQueueEmpty() override;
    std::uint64_t outboundMark() override;
    OutboundFate outboundFate(std::uint64_t from, std::uint64_t to) override;
    int getRxSocket() override;
    int getTxSocket() override;
    std::int64_t receiveLagMs() const override;

    // What became of the datagrams handed over, besides those sent: dropped from the full queue,
    // not sent (to the target or to an additional address), refused (the connection stopped,
    // closing or not sending), and the reports of earlier datagrams undelivered that the kernel
    // handed the sends. Any thread.
    struct SendCounts {
        std::uint64_t dropped = 0;
        std::uint64_t failed = 0;
        std::uint64_t refused = 0;
        std::uint64_t earlierReported = 0;
    };
    SendCounts sendCounts() const;

    // The read wait after a successful set-up, in seconds: 30 for unicast, the re-join interval
    // less one for multicast (5 when the interval is 5 or less), plus random modulo half of it.
    static int computeSelectSecs(bool multicastReceive, int multicastRejoinSecs, std::uint32_t random);
    // Whether a quiet multicast connection re-joins now: at least the interval plus random modulo
    // half of it has passed since the last join.
    static bool isRejoinDue(std::int64_t msSinceJoin, int multicastRejoinSecs, std::uint32_t random);
    // Tests: a multicast connection renews its membership now, as a due rejoin would.
    void rejoinForTesting();
    // Test programs: every multicast connection set up from now on renews its membership every
    // periodMs, whether or not datagrams come (0: only when due, as always). orld never sets it.
    static void setRejoinPeriodForTesting(int periodMs);
    // Tests: how many rejoins of the process may hold their second socket at once (below 0: as
    // many as the descriptor budget says).
    static void setRejoinPlacesForTesting(int places);
    // Tests: the wall clock, as the kernel stamps what it receives and as the readers read it, is
    // stepped by stepNs from the wall time atNs on, as a clock set while datagrams wait would be
    // (stepNs 0: the wall clock as it is).
    static void setWallClockStepForTesting(std::int64_t atNs, std::int64_t stepNs);

private:
    // One queued outbound item; exactly one of the pointers is set. number: its number in the ledger.
    struct QueuedItem {
        IPooledPacket* packet = nullptr;
        ReferencedBuffer* buffer = nullptr;
        std::uint64_t number = 0;
    };
    enum class TimerKind { none, setUp, quiet };
    enum Command { commandStartSender = 1, commandRestart, commandTxFailed, commandRejoin, commandClose };
    // A rejoin reads the old socket for at most this many rounds: a unicast flood to the port must
    // not keep it there.
    static constexpr int maxDrainRounds = 64;
    // How long the socket a rejoin left stays open for what the machine was still handing it.
    static constexpr int retiredSocketKeepMs = 100;

    void queueItem(QueuedItem item);
    // The sender found the queue empty: the end of an overflow whose drops the throttle held back
    // is said with their count.
    void reportOverflowEnd();
    bool popItem(QueuedItem& item);
    static void releaseItem(const QueuedItem& item);
    // Releases what is still queued, unsent, and taken (an item already taken off the queue), and
    // says so when there was any (why: where).
    void releaseQueuedItems(const char* why, const QueuedItem& taken);
    void releaseQueuedItems(const char* why);
    // Whether everything taken so far is done with (sent, failed, dropped or released).
    bool allSettled();
    // An item the connection does not take (stopped, closing, sending off, empty): lost.
    void refuseItem();
    // Whether what is queued can still go: a sender runs or is on its way.
    bool senderCanSend();
    // The end of a close, or of a connection that was never closed: the sender stops after its
    // current send and releases the rest, the poller lets go (waited for), the poller is given back.
    void endNow();
    // Poller: the receive side ends for a close; the sender goes on.
    void closeReceiveSide();

    // ReceivePoller::Client: the receive side, on the poller.
    void onPollerAttached() override;
    void onPollerDetached() override;
    void onPollerReadable(std::uint32_t events) override;
    void onPollerTimer() override;
    void onPollerCommand(int command) override;
    void onPollerRoundEnd() override;

    void trySetUp();
    void schedulePause();
    // Ends the connected state; the next set-up follows after pauseMs (0: at once).
    void endConnection(int pauseMs);
    void reportDisconnected();
    // How a read of a socket ended: the system said it was empty (EAGAIN), datagrams may be left
    // (the pass's share taken, an interrupted read, the connection ended), or datagrams stay in it
    // for want of room. Never judged by a datagram's length: an empty one is a datagram too.
    enum class ReadEnd { empty, more, held };
    ReadEnd readDatagrams(int socket);
    // A socket that left its group read until it is empty, as room allows, and at most
    // maxDrainRounds passes: a flood does not hold the poller there.
    ReadEnd readUntilEmpty(int socket);
    // Whether the datagram a rejoin's overlap may have put in two sockets was given already.
    bool isRejoinCopy(const unsigned char* bytes, std::size_t length, const timespec* received);
    void handleDatagram(const unsigned char* bytes, std::size_t length, const sockaddr_storage& sender,
                        const sockaddr_storage* destination, std::int64_t waitedMs, std::int64_t readAtMs);
    // Longer than any socket buffer holds a stream: a kernel time further back is a clock change.
    static constexpr std::int64_t maxKernelWaitNs = std::int64_t(600) * 1000000000;
    bool isOwnOrForeign(const sockaddr_storage& sender, const sockaddr_storage* destination);
    // Datagrams stay in the socket past this pass (no room, or the pass's share taken), or the
    // socket was read empty: what the receiver judges its sources' silence by.
    void leaveUnread();
    void readEmpty();
    // Whether the system says nothing waits in the socket.
    static bool isEmpty(int socket);
    // A pass ended without finding the socket empty: held, unless the socket is empty after all.
    void endPass();
    bool setUpSockets();
    // Every receive socket closes here: what the system dropped of the current one since the last
    // datagram read is counted first, and told at once unless a close has begun (no receiver call
    // from then on): endNow tells it then, once the poller let go, the receiver still held.
    void closeReceiveSocket(SocketHandle& socket, SocketDropCount& drops);
    void tellLostAtClose();
    // A receive socket set up and, for multicast, joined; false (with the line logged, and the
    // system's error in setUpError) when not.
    bool openReceiveSocket(SocketHandle& into);
    int setUpError = 0; // poller only
    void closeSockets();
    bool leaveGroup();
    bool setMembership(int socket, bool join, const char* caller);
    enum class Rejoin {
        renewed,
        // Put off: as many rejoins as the process budgets for hold their second socket now.
        waiting,
        // The fresh socket could not be set up (logged): the current one is kept.
        failed,
        ended, // the connection ended, or is stopping
    };
    // The membership renewed without a moment of not holding it, on a fresh socket.
    Rejoin rejoinGroup();
    // Around a rejoin: notes a datagram read from one socket, and answers whether another socket of
    // the rejoin gave the same one already (whose copy this is).
    // othersLeft: whether anything another socket gave still waits for its copy.
    bool isRejoinRepeat(std::uint64_t fingerprint, std::uint32_t socketId, bool record, bool& othersLeft);
    // The rejoin's copies are all read: nothing of it is kept.
    void endRejoinOverlap();
    // Reads the socket the last rejoin left, and closes it once its moment passed and the system
    // said it was empty; true when datagrams stay in it for want of room (the current socket waits
    // behind it).
    bool readRetiredSocket();
    void closeRetiredSocket();

    void senderThread();
    bool setUpTxSocket();
    void startSender();
    void stopSender();
    // Poller only: whether the current connection may send, and starting the sender once it has
    // something to send.
    void setSenderWanted(bool wanted);
    void startSenderIfItemsQueued();
    // Sends one item to the target and every additional address; false when it did not reach the
    // target (the failure logged and counted), which counts towards sendFailureLimit. everyCopy:
    // whether it reached every destination.
    bool sendItem(const QueuedItem& item, bool& everyCopy);
    // One sendto of the sender, with the report of an earlier datagram read off and said; false
    // (logged and counted) when the datagram did not go.
    bool sendTo(const unsigned char* bytes, std::size_t length, const sockaddr_storage& to, socklen_t toLength,
                bool pooledPacket);
    // A datagram that did not go: counted, and said unless the throttle holds the line back.
    void noteSendFailure(int error, bool pooledPacket, std::int64_t nowMs);
    static int randomPauseMs();

    // The receive socket is made and closed on the poller; the transmit socket made by the sender
    // and closed on the poller once the sender ended. Handles change under socketMutex, which
    // stop() takes to shut the transmit socket down.
    std::mutex socketMutex;
    SocketHandle rxSocket;
    SocketHandle txSocket;
    std::atomic<int> publishedRxSocket{-1};
    std::atomic<int> publishedTxSocket{-1};
    // The transmit socket's local port (network order) for the own-echo filter; 0 while there is
    // none, which matches no sender.
    std::atomic<std::uint16_t> txLocalPort{0};

    std::atomic<ReceivePoller*> poller{nullptr}; // set by start(), kept while attached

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

    // Poller only.
    bool connected = false;
    int pauseMs = 0;
    int selectSecs = 0;
    std::int64_t lastJoinMs = 0;
    // Rejoins: the socket the last rejoin left (-1 when none), read before the current one until
    // retiredUntilMs and until the system says it is empty (what no room was found for, what a
    // turn's passes did not reach), holding one of
    // the process's rejoin places (holdsRejoinPlace) until it closes. The overlap: from the fresh
    // socket's join until the old one closed and the fresh one was read empty after that (or every
    // copy in it was found), a datagram that came meanwhile may be in both. Each datagram read then
    // is noted by its fingerprint (its bytes and the kernel's receive time, which both copies
    // share) and the socket it came from; a datagram matches only what another socket gave. Of a
    // long overlap the last maxRejoinFingerprints.
    static constexpr std::size_t maxRejoinFingerprints = 512;
    struct RejoinSeen {
        std::uint64_t fingerprint;
        std::uint32_t socketId;
    };
    SocketHandle retiredRxSocket;
    // Poller only: what the system dropped unread of each receive socket. The old socket's count is
    // read as the fresh one joins: what it drops after that, the fresh one holds.
    SocketDropCount rxDrops;
    SocketDropCount retiredRxDrops;
    // Counted at closes, not told yet: written by the poller, taken by whoever tells it.
    std::atomic<std::uint64_t> lostAtClose{0};
    std::int64_t retiredUntilMs = 0;
    bool holdsRejoinPlace = false;
    bool draining = false;
    bool readingRetired = false;
    bool rejoinOverlap = false;
    // The wall time just before the fresh socket joined: what the old socket received before it
    // is in no other socket.
    std::int64_t rejoinJoinedWallNs = 0;
    std::uint32_t rxSocketId = 0; // counts the receive sockets set up
    std::uint32_t retiredRxSocketId = 0;
    std::vector<RejoinSeen> rejoinSeen;
    std::int64_t lastActivityMs = 0;
    bool leftUnread = false; // poller thread: datagrams were left in the socket
    std::int64_t unreadSinceMs = 0; // poller thread: they arrived after this, on the monotonic clock
    TimerKind timerKind = TimerKind::none;

    std::atomic<bool> running{false};
    // Set by beginClose(): nothing more is taken, the receiver hears nothing more, and the
    // receive side ends; the sender sends what it holds until finishBy.
    std::atomic<bool> closing{false};
    std::atomic<std::int64_t> finishByMs{0};
    std::atomic<bool> sending{false};
    std::atomic<bool> restartRequested{false};
    int sendFailureCount = 0; // sender thread only
    std::atomic<std::uint64_t> failedSends{0};
    std::atomic<std::uint64_t> refusedItems{0};
    std::atomic<std::uint64_t> earlierReports{0};
    LogThrottle sendFailureLines; // sender thread only
    LogThrottle earlierReportLines; // sender thread only

    // The bounded outbound queue: a ring that grows by doubling up to maxQueuedItems, so a busy
    // connection allocates a few times and then never again.
    std::mutex queueMutex;
    std::vector<QueuedItem> ring; // guarded by queueMutex
    std::size_t ringHead = 0; // guarded by queueMutex
    std::size_t ringCount = 0; // guarded by queueMutex
    bool senderWanted = false; // guarded by queueMutex: connected with a target
    bool senderStartPosted = false; // guarded by queueMutex
    // Items handed over (numbered under queueMutex, in queue order), left or lost.
    OutboundLedger ledger;
    // Items the full queue pushed out, each with a line unless the throttle held it back; set while
    // some were held back and the end of the overflow has not been said.
    std::atomic<std::uint64_t> droppedItems{0};
    LogThrottle overflowLines; // guarded by queueMutex
    std::atomic<bool> overflowUnsaid{false};

    OstrelSemaphore senderWake;
    OstrelSemaphore senderStarted;
    OstrelSemaphore senderEnded;
    std::thread sender;
};
