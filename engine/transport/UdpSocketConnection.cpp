#include "engine/transport/UdpSocketConnection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "engine/transport/ReceivePollerPool.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/net/DescriptorBudget.hpp"
#include "shared/net/NetworkUtils.hpp"
#include "shared/net/OutboundGate.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "shared/platform/NetworkInterfaces.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace {

// A datagram's control messages: its receive time, its destination and the drop count.
static_assert(CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in6_pktinfo)) + SocketDropCount::controlBytes
                  <= ReceivePoller::ReceiveBatch::controlBytes,
              "a datagram's control messages must fit its control area");

constexpr int maxSetUpPauseMs = 30000;
constexpr int setUpPauseStepMs = 1500;

bool sameIpv6Suffix(const in6_addr& a, const in6_addr& b)
{
    return std::memcmp(a.s6_addr + 8, b.s6_addr + 8, 8) == 0;
}

// The QoS flow API of the original platform does not exist here; DSCP marking still applies.
void noteQosUnavailableOnce()
{
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
        getLogger()->w("udp", "QOSCreateHandle failed - QOS will not be available for traffic shaping");
    }
}

bool setInt(int socket, int level, int option, int value)
{
    return setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

// Rejoins of the process holding their second socket now, and how many may.
std::atomic<int> rejoinPlacesTaken{0};
std::atomic<int> rejoinPlaces{DescriptorBudget::maxRejoinsAtOnce};

bool takeRejoinPlace()
{
    if (rejoinPlacesTaken.fetch_add(1, std::memory_order_relaxed) < rejoinPlaces.load(std::memory_order_relaxed)) {
        return true;
    }
    rejoinPlacesTaken.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

} // namespace

UdpSocketConnection::UdpSocketConnection(const char* id, int queueItemKind, IPacketReceiver* receiver,
                                         std::uint64_t receiverContext)
    : IDatagramSocketConnection(id, queueItemKind, receiver, receiverContext)
{
    std::snprintf(name, sizeof(name), "udp.%s", this->id.c_str());
}

UdpSocketConnection::~UdpSocketConnection()
{
    stop();
    releaseQueuedItems("at its destruction");
}

int UdpSocketConnection::getRxSocket()
{
    return publishedRxSocket.load();
}
int UdpSocketConnection::getTxSocket()
{
    return publishedTxSocket.load();
}

int UdpSocketConnection::randomPauseMs()
{
    return static_cast<int>(Crypto::randomUint32() % 1500) + 100;
}

namespace {

std::atomic<int> rejoinPeriodForTestingMs{0};

} // namespace

void UdpSocketConnection::setRejoinPeriodForTesting(int periodMs)
{
    rejoinPeriodForTestingMs.store(periodMs > 0 ? periodMs : 0, std::memory_order_relaxed);
}

namespace {

std::atomic<std::int64_t> wallStepAtNs{0};
std::atomic<std::int64_t> wallStepNs{0};

// A wall time in nanoseconds, as the wall clock stepped for a test shows it.
std::int64_t wallNs(const timespec& at, std::int64_t stepAtNs, std::int64_t stepNs)
{
    const std::int64_t ns = std::int64_t(at.tv_sec) * 1000000000 + at.tv_nsec;
    return stepNs != 0 && ns >= stepAtNs ? ns + stepNs : ns;
}

} // namespace

void UdpSocketConnection::setRejoinPlacesForTesting(int places)
{
    rejoinPlaces.store(places >= 0 ? places : DescriptorBudget::maxRejoinsAtOnce, std::memory_order_relaxed);
}

void UdpSocketConnection::setWallClockStepForTesting(std::int64_t atNs, std::int64_t stepNs)
{
    wallStepAtNs.store(atNs, std::memory_order_relaxed);
    wallStepNs.store(stepNs, std::memory_order_relaxed);
}

int UdpSocketConnection::computeSelectSecs(bool multicast, int rejoinSecs, std::uint32_t random)
{
    int base = 30;
    if (multicast) {
        base = rejoinSecs > 5 ? rejoinSecs - 1 : 5;
    }
    const int half = base / 2;
    return base + (half > 0 ? static_cast<int>(random % static_cast<std::uint32_t>(half)) : 0);
}

bool UdpSocketConnection::isRejoinDue(std::int64_t msSinceJoin, int rejoinSecs, std::uint32_t random)
{
    const int half = rejoinSecs / 2;
    const std::int64_t spread = half > 0 ? random % static_cast<std::uint32_t>(half) : 0;
    return msSinceJoin >= (static_cast<std::int64_t>(rejoinSecs) + spread) * 1000;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool UdpSocketConnection::start()
{
    if (running) {
        return true;
    }
    // A connection that was told to stop from its own callback may not have detached yet.
    stop();
    if (poller.load() != nullptr) {
        getLogger()->f(name, "exception encountered in start() [%s]", "reader thread still running");
        return false;
    }
    restartRequested = false;
    closing = false;
    sendFailureCount = 0;
    getLogger()->d(name, "starting rx=%s:%d, tx=%s:%d", rxAddress.c_str(), rxPort, txAddress.c_str(), txPort);

    const char* failure = nullptr;
    addressFamily = Utils::addressFamilyOf(rxAddress.c_str());
    if (addressFamily < 0) {
        failure = "invalid ip address family";
    } else if (rxPort < 0 || rxPort > 65535) {
        // A port outside 16 bits would be cut to another port by the bind.
        failure = "invalid receive port";
    }

    for (std::size_t i = 0; failure == nullptr && i < additionalTxAddresses.size(); ++i) {
        AdditionalTxAddress& entry = additionalTxAddresses[i];
        entry.resolvedLength = 0;
        if (entry.address.empty() || entry.port < 1 || entry.port > 65535) {
            failure = "invalid additional TX address and/or port";
            break;
        }
        const int length =
            Utils::classifyAddress(entry.address.c_str()) == Utils::addressKindNone
                ? -1
                : Utils::resolveAddress(entry.address.c_str(), entry.port, &entry.resolved, addressFamily);
        if (length < 1 || Utils::fromNativeFamily(entry.resolved.ss_family) != addressFamily) {
            failure = "invalid additional TX address";
            break;
        }
        entry.resolvedLength = static_cast<socklen_t>(length);
    }

    targetLength = 0;
    if (failure == nullptr && !txAddress.empty() && txPort > 0) {
        const int length =
            txPort > 65535 ? -1 : Utils::resolveAddress(txAddress.c_str(), txPort, &target, addressFamily);
        if (length < 1 || Utils::fromNativeFamily(target.ss_family) != addressFamily) {
            failure = "invalid target ip address";
        } else {
            targetLength = static_cast<socklen_t>(length);
            noteQosUnavailableOnce();
        }
    }

    if (failure == nullptr) {
        rxKind = Utils::classifyAddress(rxAddress.c_str());
        txKind = Utils::classifyAddress(txAddress.c_str());
        multicastReceive = rxKind == Utils::addressKindIpv4Multicast || rxKind == Utils::addressKindIpv6Multicast;
        receiveBroadcast = addressFamily == Utils::addressFamilyIpv4 && rxAddress == "255.255.255.255";
        sendBroadcast = addressFamily == Utils::addressFamilyIpv4 && txAddress == "255.255.255.255";
        std::memset(&groupAddress, 0, sizeof(groupAddress));
        if (multicastReceive) {
            Utils::resolveAddress(rxAddress.c_str(), 0, &groupAddress, addressFamily);
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        senderWanted = false;
        senderStartPosted = false;
    }

    if (failure == nullptr) {
        running = true;
        if (ReceivePollerPool::instance().attach(this, poller) != nullptr) {
            return true;
        }
        failure = "cannot start reader thread";
    }

    getLogger()->f(name, "exception encountered in start() [%s]", failure);
    running = false;
    return false;
}

bool UdpSocketConnection::stop()
{
    if (running && !closing) {
        bool senderless = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            senderless = !senderCanSend();
        }
        // What is queued goes first, if a sender can send it, within the bound a close's rest has.
        if (!senderless) {
            senderWake.notify();
            (void)CloseBound::waitUntil([this] { return allSettled(); }, CloseBound::finishDeadline());
        }
    } else if (closing) {
        finishClose();
        return true;
    }
    endNow();
    return true;
}

bool UdpSocketConnection::beginClose()
{
    if (!running) {
        // Stopped before; when from its own callback, the detach is still to come, and is waited
        // for off the caller's queue.
        return poller.load() != nullptr;
    }
    if (closing.exchange(true)) {
        return true;
    }
    bool senderless = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        senderless = !senderCanSend();
    }
    if (senderless) {
        // Without a sender, or one on its way, nothing queued would ever go.
        releaseQueuedItems("as the connection closes without a sender");
    }
    // A sender that failed a send waits for the next wake-up before it tries the rest.
    senderWake.notify();
    (void)CloseBound::waitUntil([this] { return allSettled(); });
    finishByMs = CloseBound::finishDeadline().at();
    // The receive side ends on the poller, which is not waited for: its socket closes there at
    // once, and the receiver hears nothing more (a call already running ends on its own).
    ReceivePoller* const current = poller.load();
    if (current != nullptr) {
        current->post(this, commandClose);
    }
    return true;
}

void UdpSocketConnection::finishClose()
{
    if (!closing) {
        endNow();
        return;
    }
    const CloseBound::Deadline finishBy(finishByMs.load());
    if (!CloseBound::waitUntil([this] { return allSettled(); }, finishBy)) {
        const std::uint64_t left = ledger.mark() - ledger.settledCount();
        getLogger()->w(name, "{%p} close: %llu datagrams not sent within %lld ms of the close are discarded",
                       static_cast<void*>(this), static_cast<unsigned long long>(left),
                       static_cast<long long>(CloseBound::finishMs));
    }
    endNow();
}

void UdpSocketConnection::endNow()
{
    if (running) {
        // The transmit socket is shut down, not closed: the sender may still be using it.
        std::lock_guard<std::mutex> lock(socketMutex);
        running = false;
        if (txSocket.handle >= 0) {
            shutdown(txSocket.handle, SHUT_RDWR);
        }
    }
    // From the connection's own callback the detach follows once the callback returns; the
    // owner's next stop() or start(), or the destructor, waits for it.
    ReceivePoller* const current = poller.load();
    if (current != nullptr && current->detach(this)) {
        poller = nullptr;
        ReceivePollerPool::instance().release(current);
    }
    if (poller.load() == nullptr) {
        // The poller let go: what a close's sockets counted is told now, the receiver still held.
        tellLostAtClose();
    }
}

// ---------------------------------------------------------------------------------------------
// Outbound queue

void UdpSocketConnection::enqueue(ReferencedBuffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    if (!running || closing || !txEnabled) {
        buffer->release();
        refuseItem();
        return;
    }
    QueuedItem item;
    item.buffer = buffer;
    queueItem(item);
}

void UdpSocketConnection::send(IPooledPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    if (!running || closing || !txEnabled || packet->size() == 0) {
        releasePooledPacket(packet);
        refuseItem();
        return;
    }
    QueuedItem item;
    item.packet = packet;
    queueItem(item);
}

bool UdpSocketConnection::isQueueEmpty()
{
    return !running || ledger.allSettled();
}

std::uint64_t UdpSocketConnection::outboundMark()
{
    return ledger.mark();
}

IDatagramSocketConnection::OutboundFate UdpSocketConnection::outboundFate(std::uint64_t from, std::uint64_t to)
{
    switch (ledger.fate(from, to)) {
    case OutboundLedger::Fate::waiting:
        return OutboundFate::waiting;
    case OutboundLedger::Fate::left:
        return OutboundFate::left;
    case OutboundLedger::Fate::notAllLeft:
        break;
    }
    return OutboundFate::notAllLeft;
}

bool UdpSocketConnection::allSettled()
{
    return ledger.allSettled();
}

void UdpSocketConnection::refuseItem()
{
    // Counted as handed over and lost: an owner asking about its datagrams must not hear "sent".
    refusedItems.fetch_add(1, std::memory_order_relaxed);
    ledger.lost(ledger.take());
}

bool UdpSocketConnection::senderCanSend()
{
    return sending || (senderWanted && senderStartPosted);
}

void UdpSocketConnection::queueItem(QueuedItem item)
{
    QueuedItem dropped;
    bool overflow = false;
    bool startPoster = false;
    // Said after the lock is let go: a peer's flood through a bridge into a slow link must not
    // write a line a datagram on the caller's queue.
    bool sayOverflow = false;
    std::uint64_t droppedSoFar = 0;
    char note[LogThrottle::noteCapacity] = {};
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (ringCount == ring.size() && ring.size() < maxQueuedItems) {
            std::vector<QueuedItem> grown(std::min(maxQueuedItems, std::max<std::size_t>(16, ring.size() * 2)));
            for (std::size_t i = 0; i < ringCount; ++i) {
                grown[i] = ring[(ringHead + i) % ring.size()];
            }
            ring.swap(grown);
            ringHead = 0;
        }
        if (ringCount == ring.size()) {
            dropped = ring[ringHead];
            ringHead = (ringHead + 1) % ring.size();
            --ringCount;
            overflow = true;
            droppedSoFar = droppedItems.fetch_add(1, std::memory_order_relaxed) + 1;
            if (const char* admitted = overflowLines.admit(Utils::getMonotonicMs())) {
                sayOverflow = true;
                std::snprintf(note, sizeof note, "%s", admitted);
            } else {
                overflowUnsaid.store(true, std::memory_order_relaxed);
            }
        }
        item.number = ledger.take();
        ring[(ringHead + ringCount) % ring.size()] = item;
        ++ringCount;
        // The sender thread is started on the poller for the first item of a connection: a
        // receive-only connection never has one.
        startPoster = !sending && senderWanted && !senderStartPosted;
        senderStartPosted = senderStartPosted || startPoster;
    }
    if (startPoster) {
        ReceivePoller* const current = poller.load();
        if (current != nullptr) {
            current->post(this, commandStartSender);
        }
    }
    if (overflow) {
        if (sayOverflow) {
            getLogger()->e(name, "{%p} queue overflowing - discarding a packet (%llu datagrams discarded in all)%s",
                           static_cast<void*>(this), static_cast<unsigned long long>(droppedSoFar), note);
        }
        releaseItem(dropped);
        ledger.lost(dropped.number);
    }
    senderWake.notify();
}

void UdpSocketConnection::reportOverflowEnd()
{
    if (!overflowUnsaid.load(std::memory_order_relaxed)) {
        return;
    }
    std::uint64_t droppedSoFar = 0;
    char note[LogThrottle::noteCapacity] = {};
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (ringCount != 0 || !overflowUnsaid.exchange(false, std::memory_order_relaxed)) {
            return;
        }
        droppedSoFar = droppedItems.load(std::memory_order_relaxed);
        std::snprintf(note, sizeof note, "%s", overflowLines.admitAlways(Utils::getMonotonicMs()));
    }
    getLogger()->e(name, "{%p} queue overflow over (%llu datagrams discarded in all)%s", static_cast<void*>(this),
                   static_cast<unsigned long long>(droppedSoFar), note);
}

UdpSocketConnection::SendCounts UdpSocketConnection::sendCounts() const
{
    SendCounts counts;
    counts.dropped = droppedItems.load(std::memory_order_relaxed);
    counts.failed = failedSends.load(std::memory_order_relaxed);
    counts.refused = refusedItems.load(std::memory_order_relaxed);
    counts.earlierReported = earlierReports.load(std::memory_order_relaxed);
    return counts;
}

bool UdpSocketConnection::popItem(QueuedItem& item)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (ringCount == 0) {
        return false;
    }
    item = ring[ringHead];
    ringHead = (ringHead + 1) % ring.size();
    --ringCount;
    return true;
}

void UdpSocketConnection::releaseItem(const QueuedItem& item)
{
    if (item.packet != nullptr) {
        releasePooledPacket(item.packet);
    } else if (item.buffer != nullptr) {
        item.buffer->release();
    }
}

void UdpSocketConnection::releaseQueuedItems(const char* why)
{
    releaseQueuedItems(why, QueuedItem());
}

void UdpSocketConnection::releaseQueuedItems(const char* why, const QueuedItem& taken)
{
    QueuedItem item;
    std::uint64_t released = 0;
    if (taken.packet != nullptr || taken.buffer != nullptr) {
        releaseItem(taken);
        ledger.lost(taken.number);
        ++released;
    }
    while (popItem(item)) {
        releaseItem(item);
        ledger.lost(item.number);
        ++released;
    }
    if (released == 0) {
        return;
    }
    CloseBound::countDiscarded(released);
    getLogger()->w(name, "{%p} %llu queued datagrams discarded unsent %s", static_cast<void*>(this),
                   static_cast<unsigned long long>(released), why);
}

// ---------------------------------------------------------------------------------------------
// Sender

void UdpSocketConnection::startSender()
{
    sending = true;
    senderStarted.reset();
    senderEnded.reset();
    try {
        sender = std::thread(&UdpSocketConnection::senderThread, this);
    } catch (const std::system_error&) {
        sending = false;
        getLogger()->e(name, "{%p} cannot start sender thread", static_cast<void*>(this));
        return;
    }
    senderStarted.wait();
    // Items queued before the sender ran go out now.
    senderWake.notify();
}

void UdpSocketConnection::setSenderWanted(bool wanted)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    senderWanted = wanted;
}

void UdpSocketConnection::startSenderIfItemsQueued()
{
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        start = senderWanted && !sending && ringCount > 0;
    }
    if (start) {
        startSender();
    }
}

void UdpSocketConnection::stopSender()
{
    sending = false;
    senderWake.notify();
    if (sender.joinable()) {
        senderEnded.wait();
        sender.join();
    }
}

bool UdpSocketConnection::sendTo(const unsigned char* bytes, std::size_t length, const sockaddr_storage& to,
                                 socklen_t toLength, bool pooledPacket)
{
    void* self = static_cast<void*>(this);
    int earlierError = 0;
    const ssize_t sent = Utils::sendDatagram(txSocket.handle, bytes, length, reinterpret_cast<const sockaddr*>(&to),
                                             toLength, earlierError);
    const int error = sent < 0 ? errno : 0;
    if (earlierError != 0) {
        // The target refuses what it gets (or cannot be reached): each report is about a datagram
        // that went, and this one was sent again once the report was read off.
        earlierReports.fetch_add(1, std::memory_order_relaxed);
        if (const char* note = earlierReportLines.admit(Utils::getMonotonicMs())) {
            getLogger()->w(name, "{%p} the target reported an earlier datagram undelivered, errno=%d%s", self,
                           earlierError, note);
        }
    }
    if (sent == static_cast<ssize_t>(length)) {
        return true;
    }
    noteSendFailure(error, pooledPacket, Utils::getMonotonicMs());
    return false;
}

void UdpSocketConnection::noteSendFailure(int error, bool pooledPacket, std::int64_t nowMs)
{
    failedSends.fetch_add(1, std::memory_order_relaxed);
    if (const char* note = sendFailureLines.admit(nowMs)) {
        getLogger()->w(name,
                       pooledPacket ? "{%p} internalSend[2-IPooledPacket] failed, errno=%d%s"
                                    : "{%p} internalSend[ReferencedBuffer-2] failed, errno=%d%s",
                       static_cast<void*>(this), error, note);
    }
}

bool UdpSocketConnection::sendItem(const QueuedItem& item, bool& everyCopy)
{
    everyCopy = false;
    OutboundGate::pass();
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (item.packet != nullptr) {
        bytes = item.packet->data();
        length = item.packet->size();
    } else {
        if (txBufferOffset > item.buffer->size()) {
            noteSendFailure(EMSGSIZE, false, Utils::getMonotonicMs());
            return false;
        }
        bytes = item.buffer->data() + txBufferOffset;
        length = item.buffer->size() - static_cast<std::size_t>(txBufferOffset);
    }
    const bool pooledPacket = item.packet != nullptr;
    if (!sendTo(bytes, length, target, targetLength, pooledPacket)) {
        return false;
    }
    // Each destination gets its copy whatever another one's send did; a failure is said and
    // counted, but the socket that reached the target is not restarted for it.
    everyCopy = true;
    for (const AdditionalTxAddress& entry : additionalTxAddresses) {
        if (entry.resolvedLength != 0 && !sendTo(bytes, length, entry.resolved, entry.resolvedLength, pooledPacket)) {
            everyCopy = false;
        }
    }
    return true;
}

void UdpSocketConnection::senderThread()
{
    void* self = static_cast<void*>(this);
    platformSetThreadName("udpSocketSender");
    getLogger()->d(name, "{%p} starting sender", self);
    sendFailureCount = 0;
    senderStarted.notify();

    bool exceeded = !setUpTxSocket();
    if (exceeded) {
        // Torn down and set up again after a pause, as after a read failure.
        ReceivePoller* const current = poller.load();
        if (current != nullptr) {
            current->post(this, commandTxFailed);
        }
    }
    bool failed = false;
    while (running && sending && !exceeded) {
        // After a failed send the rest goes on after a pause, whether or not more comes: a
        // transmission's last datagrams have nothing behind them to wake the sender.
        if (failed) {
            senderWake.waitFor(sendRetryPauseMs);
        } else {
            senderWake.wait();
        }
        failed = false;
        QueuedItem item;
        while (running && sending && popItem(item)) {
            bool everyCopy = false;
            const bool sent = sendItem(item, everyCopy);
            if (!sent && !running) {
                // The stop came while it waited for its send: it goes with the rest, counted.
                releaseQueuedItems("as the sender ended", item);
                break;
            }
            releaseItem(item);
            // A datagram that did not reach every destination did not leave whole.
            if (everyCopy) {
                ledger.left();
            } else {
                ledger.lost(item.number);
            }
            if (sent) {
                sendFailureCount = 0;
                continue;
            }
            if (++sendFailureCount >= sendFailureLimit) {
                getLogger()->w(name, "{%p} send failures exceeded limit - scheduling object restart", self);
                restartRequested = true;
                // The connection may wait for a datagram that never comes: restart it now.
                ReceivePoller* const current = poller.load();
                if (current != nullptr) {
                    current->post(this, commandRestart);
                }
                exceeded = true;
            }
            // The items still queued go out after the pause.
            failed = true;
            break;
        }
        if (!failed) {
            reportOverflowEnd();
        }
    }

    releaseQueuedItems("as the sender ended");
    reportOverflowEnd();
    senderEnded.notify();
    getLogger()->d(name, "{%p} sender ended", self);
    platformForgetThreadName();
}

bool UdpSocketConnection::setUpTxSocket()
{
    void* self = static_cast<void*>(this);
    const bool v4 = addressFamily == Utils::addressFamilyIpv4;
    const int nativeFamily = Utils::toNativeFamily(addressFamily);
    auto fail = [&](const char* format) {
        const unsigned long error = static_cast<unsigned long>(errno);
        getLogger()->e(name, format, self, error);
        return false;
    };
    int tx = -1;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (!running) {
            return false;
        }
        txSocket.handle = socket(nativeFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (txSocket.handle < 0) {
            return fail("{%p} socket(TX) failed, errno=%lu");
        }
        publishedTxSocket = txSocket.handle;
        tx = txSocket.handle;
    }

    if (sendBroadcast && !setInt(tx, SOL_SOCKET, SO_BROADCAST, 1)) {
        return fail("{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu");
    }
    if (txTtl > 0) {
        const bool multicastTx = txKind == Utils::addressKindIpv4Multicast || txKind == Utils::addressKindIpv6Multicast;
        if (!multicastTx) {
            if (!(v4 ? setInt(tx, IPPROTO_IP, IP_TTL, txTtl) : setInt(tx, IPPROTO_IPV6, IPV6_UNICAST_HOPS, txTtl))) {
                return fail("{%p} setsockopt(IP_TTL) failed, errno=%lu");
            }
            getLogger()->d(name, "{%p} setsockopt(IP_TTL %d)", self, txTtl);
        } else {
            if (!(v4 ? setInt(tx, IPPROTO_IP, IP_MULTICAST_TTL, txTtl)
                     : setInt(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, txTtl))) {
                return fail("{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu");
            }
            getLogger()->d(name, "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, txTtl);
        }
    }
    // The port the system picks for this socket may be one that a group joined later wants to
    // receive on: with the address reusable on both sides that receive socket can still bind. The
    // socket takes no group traffic and holds little of anything sent to its port.
    setInt(tx, SOL_SOCKET, SO_REUSEADDR, 1);
    setInt(tx, SOL_SOCKET, SO_RCVBUF, 1);
    setInt(tx, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MULTICAST_ALL : IPV6_MULTICAST_ALL, 0);
    if (targetLength > 0) {
        // Only fixes the default destination; sends name the target anyway.
        (void)connect(tx, reinterpret_cast<const sockaddr*>(&target), targetLength);
    }
    if (txSocket.localPort() == 0) {
        // The port the first send would pick, taken now so that the own-echo filter knows it
        // without asking the system for every datagram.
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(nativeFamily);
        (void)bind(tx, reinterpret_cast<const sockaddr*>(&any), v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    txLocalPort = txSocket.localPort();
    if (Utils::setSocketTransmitPriority(tx, txPriority, nullptr, 0,
                                         targetLength > 0 ? reinterpret_cast<const sockaddr*>(&target) : nullptr)
        != 0) {
        return fail("{%p} setSocketTransmitPriority failed, errno=%lu");
    }
    if (multicastReceive) {
        if (v4) {
            const in_addr interfaceAddress = reinterpret_cast<const sockaddr_in*>(&nicSocketAddress)->sin_addr;
            if (setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress)) != 0) {
                return fail("{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu");
            }
        } else if (!setInt(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(nicIndex))) {
            return fail("{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu");
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

void UdpSocketConnection::closeSockets()
{
    closeReceiveSocket(rxSocket, rxDrops);
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        publishedTxSocket = -1;
        txLocalPort = 0;
        txSocket.close();
    }
    closeRetiredSocket();
    endRejoinOverlap();
}

void UdpSocketConnection::closeReceiveSocket(SocketHandle& socket, SocketDropCount& drops)
{
    if (socket.handle < 0) {
        return;
    }
    // Only the stamps of datagrams read told the drops so far: those after the last one, and those
    // of datagrams still queued, are in the system's count alone. A retired socket's were read as
    // the fresh socket joined.
    if (&socket == &rxSocket && drops.noteSystemCount(socket.handle)) {
        lostAtClose.fetch_add(drops.take(), std::memory_order_relaxed);
    }
    drops = SocketDropCount();
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (&socket == &rxSocket) {
            publishedRxSocket = -1;
        }
        socket.close();
    }
    if (!closing) {
        tellLostAtClose();
    }
}

void UdpSocketConnection::tellLostAtClose()
{
    if (lostAtClose.load(std::memory_order_relaxed) == 0) {
        return;
    }
    for (std::uint64_t lost = lostAtClose.exchange(0, std::memory_order_relaxed); lost != 0;) {
        const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, UINT32_MAX));
        receiver->onPacketReceiverDatagramsLost(receiverContext, part);
        lost -= part;
    }
}

void UdpSocketConnection::closeRetiredSocket()
{
    closeReceiveSocket(retiredRxSocket, retiredRxDrops);
    if (holdsRejoinPlace) {
        holdsRejoinPlace = false;
        rejoinPlacesTaken.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool UdpSocketConnection::setMembership(int socket, bool join, const char* caller)
{
    if (!rxEnabled) {
        return true;
    }
    if (!multicastReceive) {
        getLogger()->f(name, "call to %s on non-multicast RX!", caller);
        return false;
    }
    if (addressFamily == Utils::addressFamilyIpv4) {
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&groupAddress)->sin_addr;
        request.imr_interface = reinterpret_cast<const sockaddr_in*>(&nicSocketAddress)->sin_addr;
        return setsockopt(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof(request))
               == 0;
    }
    if (addressFamily == Utils::addressFamilyIpv6) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&groupAddress)->sin6_addr;
        request.ipv6mr_interface = nicIndex;
        return setsockopt(socket, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                          sizeof(request))
               == 0;
    }
    return false;
}

bool UdpSocketConnection::leaveGroup()
{
    return setMembership(rxSocket.handle, false, "internalLeaveMcGroup");
}

bool UdpSocketConnection::setUpSockets()
{
    rxDrops = SocketDropCount();
    if (!openReceiveSocket(rxSocket)) {
        return false;
    }
    ++rxSocketId;
    lastJoinMs = Utils::getMonotonicMs();
    return true;
}

bool UdpSocketConnection::openReceiveSocket(SocketHandle& into)
{
    void* self = static_cast<void*>(this);
    const bool v4 = addressFamily == Utils::addressFamilyIpv4;
    const int nativeFamily = Utils::toNativeFamily(addressFamily);
    auto fail = [&](const char* format) {
        setUpError = errno;
        getLogger()->e(name, format, self, static_cast<unsigned long>(setUpError));
        return false;
    };
    setUpError = 0;

    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (!running) {
            return false;
        }
        // Non-blocking: the poller reads until the socket is empty.
        into.handle = socket(nativeFamily, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (into.handle < 0) {
            return fail("{%p} socket(RX) failed, errno=%lu");
        }
        if (&into == &rxSocket) {
            publishedRxSocket = into.handle;
        }
    }
    const int rx = into.handle;

    if (receiveBroadcast && !setInt(rx, SOL_SOCKET, SO_BROADCAST, 1)) {
        return fail("{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu");
    }
    // A named port may be shared: every member of a multicast group listens on the group's port.
    // A port the system picks must be one nobody holds: for a socket with a reusable address it may
    // hand out a port another such socket listens on (a receive socket, or a send socket), and the
    // datagrams sent there then reach only one of them.
    if (rxPort != 0 && !setInt(rx, SOL_SOCKET, SO_REUSEADDR, 1)) {
        return fail("{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu");
    }
    // Each datagram's kernel receive time: when a reader is put off (a flood keeps the buffers
    // short, or it is starved of CPU), what waited in the socket still says when it came, so a pause
    // that lay in the socket is still a pause. Without it the datagram counts from when it was read.
    setInt(rx, SOL_SOCKET, SO_TIMESTAMPNS, 1);
    // What the system drops of its datagrams before they are read is counted and said, not lost
    // without a trace.
    SocketDropCount::enable(rx);

    // The interface's address, looked up afresh (it may have changed), but taken only once found:
    // a rejoin that fails here keeps the socket it has, and the filters and the leave that go with
    // that socket keep the address it joined by.
    std::vector<NetworkInterfaceInfo> nics;
    errno = 0;
    // Listing the interfaces takes a socket of its own: out of descriptors, that fails too.
    const bool listed = platformGetInterfaceAddresses(nics);
    const int listError = errno;
    std::string foundAddress;
    sockaddr_storage foundSocketAddress{};
    if (!listed || !Utils::selectFirstIpForNic(nics, nicName.c_str(), addressFamily, foundAddress)
        || Utils::resolveAddress(foundAddress.c_str(), 0, &foundSocketAddress, addressFamily) < 1) {
        setUpError = !listed && listError != 0 ? listError : ENODEV;
        getLogger()->e(name, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self, nicName.c_str(),
                       addressFamily, static_cast<unsigned long>(setUpError));
        return false;
    }
    nicAddress = foundAddress;
    nicSocketAddress = foundSocketAddress;
    nicIndex = nicName.empty() ? 0 : if_nametoindex(nicName.c_str());

    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (v4) {
        auto* address = reinterpret_cast<sockaddr_in*>(&local);
        address->sin_family = AF_INET;
        address->sin_port = htons(static_cast<uint16_t>(rxPort));
        address->sin_addr = multicastReceive || receiveBroadcast
                                ? in_addr{htonl(INADDR_ANY)}
                                : reinterpret_cast<const sockaddr_in*>(&nicSocketAddress)->sin_addr;
        localLength = sizeof(sockaddr_in);
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&local);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(static_cast<uint16_t>(rxPort));
        if (!multicastReceive) {
            address->sin6_addr = reinterpret_cast<const sockaddr_in6*>(&nicSocketAddress)->sin6_addr;
            // A link-local address only means something together with its interface.
            if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) {
                address->sin6_scope_id = nicIndex;
            }
        } else {
            address->sin6_addr = in6addr_any;
        }
        localLength = sizeof(sockaddr_in6);
    }
    if (bind(rx, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        return fail("{%p} bind(RX) failed, errno=%lu");
    }

    if (multicastReceive) {
        if (v4) {
            const in_addr interfaceAddress = reinterpret_cast<const sockaddr_in*>(&nicSocketAddress)->sin_addr;
            if (setsockopt(rx, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress)) != 0) {
                return fail("{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu");
            }
            // Otherwise a socket bound to the any-address gets every group that any socket of
            // the machine joined on this port.
            if (!setInt(rx, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
                return fail("{%p} v4 setsockopt(IP_MULTICAST_ALL) failed, errno=%lu");
            }
        } else {
            const int index = static_cast<int>(nicIndex);
            if (!setInt(rx, IPPROTO_IPV6, IPV6_MULTICAST_IF, index)) {
                return fail("{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu");
            }
            if (!setInt(rx, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)) {
                return fail("{%p} v6 setsockopt(IPV6_MULTICAST_ALL) failed, errno=%lu");
            }
        }
        if (!setMembership(rx, true, "internalJoinMcGroup")) {
            return fail("{%p} internalJoinMcGroup() failed, errno=%lu");
        }
        // Loop-back off on the receiving socket has no effect on this platform (it governs the
        // sending side); our own echo is dropped by the sender filter, while other local
        // processes sending to the group are still heard.
        if (v4) {
            const unsigned char off = 0;
            if (setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) != 0) {
                return fail("{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu");
            }
            if (!setInt(rx, IPPROTO_IP, IP_PKTINFO, 1)) {
                return fail("{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu");
            }
        } else {
            if (!setInt(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0)) {
                return fail("{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu");
            }
            if (!setInt(rx, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
                return fail("{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu");
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Receive side, on the poller

void UdpSocketConnection::onPollerAttached()
{
    getLogger()->d(name, "{%p} starting reader", static_cast<void*>(this));
    closeSockets();
    pauseMs = 0;
    connected = false;
    timerKind = TimerKind::none;
    trySetUp();
}

void UdpSocketConnection::trySetUp()
{
    void* self = static_cast<void*>(this);
    stopSender();
    closeSockets();
    if (!running || closing) {
        return;
    }
    getLogger()->d(name, "{%p} trying connection", self);
    if (!setUpSockets()) {
        closeSockets();
        pauseMs = std::min(pauseMs + setUpPauseStepMs, maxSetUpPauseMs);
        if (running) {
            receiver->onPacketReceiverConnectFailed(receiverContext);
        }
        schedulePause();
        return;
    }
    pauseMs = 0;

    const char* reason = "due to unicast operation";
    if (multicastReceive) {
        reason = multicastRejoinSecs > 5 ? "based on multicast rejoin" : "due to multicast rejoin being too short";
    }
    selectSecs = computeSelectSecs(multicastReceive, multicastRejoinSecs, Crypto::randomUint32());
    getLogger()->d(name, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds %s", self, rxAddress.c_str(),
                   rxPort, txAddress.c_str(), txPort, computeSelectSecs(multicastReceive, multicastRejoinSecs, 0),
                   reason);
    getLogger()->d(name, "{%p} selectSecs finalized to %d seconds", self, selectSecs);
    if (!poller.load()->watch(this, rxSocket.handle)) {
        getLogger()->d(name, "{%p} select() failed - exiting read loop, errno=%lu", self,
                       static_cast<unsigned long>(errno));
        closeSockets();
        pauseMs = randomPauseMs();
        schedulePause();
        return;
    }
    connected = true;
    lastActivityMs = Utils::getMonotonicMs();
    timerKind = TimerKind::quiet;
    const int forcedRejoinMs = multicastReceive ? rejoinPeriodForTestingMs.load(std::memory_order_relaxed) : 0;
    poller.load()->setTimer(
        this, lastActivityMs + (forcedRejoinMs > 0 ? forcedRejoinMs : static_cast<std::int64_t>(selectSecs) * 1000));
    receiver->onPacketReceiverConnected(receiverContext);
    if (!running || !connected) {
        return;
    }
    setSenderWanted(targetLength > 0);
    startSenderIfItemsQueued();
}

void UdpSocketConnection::schedulePause()
{
    if (!running) {
        return;
    }
    getLogger()->d(name, "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(pauseMs));
    timerKind = TimerKind::setUp;
    poller.load()->setTimer(this, Utils::getMonotonicMs() + pauseMs);
}

void UdpSocketConnection::endConnection(int nextPauseMs)
{
    ReceivePoller* const current = poller.load();
    current->unwatch(rxSocket.handle);
    current->cancelTimer(this);
    timerKind = TimerKind::none;
    connected = false;
    setSenderWanted(false);
    stopSender();
    // What the socket held goes with it: nothing of it is waited for any more.
    readEmpty();
    if (!closing) {
        receiver->onPacketReceiverDisconnected(receiverContext);
    }
    if (!running) {
        return;
    }
    stopSender();
    closeSockets();
    pauseMs = nextPauseMs;
    if (pauseMs > 0) {
        schedulePause();
    } else {
        trySetUp();
    }
}

void UdpSocketConnection::onPollerDetached()
{
    void* self = static_cast<void*>(this);
    ReceivePoller* const current = poller.load();
    current->cancelTimer(this);
    timerKind = TimerKind::none;
    if (connected) {
        getLogger()->d(name, "{%p} not running - exiting read loop", self);
        current->unwatch(rxSocket.handle);
        connected = false;
        setSenderWanted(false);
        stopSender();
        readEmpty();
        receiver->onPacketReceiverDisconnected(receiverContext);
    }
    stopSender();
    // A closed connection's receiver heard its last when the close began; it may be gone now.
    if (!closing) {
        receiver->onPacketReceiverDisconnected(receiverContext);
    }
    getLogger()->d(name, "{%p} done", self);
    if (multicastReceive && rxSocket.handle >= 0) {
        leaveGroup();
    }
    closeSockets();
}

void UdpSocketConnection::closeReceiveSide()
{
    ReceivePoller* const current = poller.load();
    current->cancelTimer(this);
    timerKind = TimerKind::none;
    if (connected) {
        getLogger()->d(name, "{%p} closing - exiting read loop", static_cast<void*>(this));
        current->unwatch(rxSocket.handle);
        connected = false;
        // The reads the receiver was told were held end here, as the receiver is still kept.
        readEmpty();
    }
    if (multicastReceive && rxSocket.handle >= 0) {
        leaveGroup();
    }
    closeReceiveSocket(rxSocket, rxDrops);
    closeRetiredSocket();
    endRejoinOverlap();
}

void UdpSocketConnection::onPollerTimer()
{
    const TimerKind kind = timerKind;
    timerKind = TimerKind::none;
    if (kind == TimerKind::setUp) {
        trySetUp();
        return;
    }
    if (kind != TimerKind::quiet || !connected) {
        return;
    }
    if (retiredRxSocket.handle >= 0) {
        readRetiredSocket();
    }
    ReceivePoller* const current = poller.load();
    const std::int64_t now = Utils::getMonotonicMs();
    if (const int forcedRejoinMs = rejoinPeriodForTestingMs.load(std::memory_order_relaxed);
        forcedRejoinMs > 0 && multicastReceive) {
        if (rejoinGroup() != Rejoin::ended) {
            timerKind = TimerKind::quiet;
            current->setTimer(this, now + forcedRejoinMs);
        }
        return;
    }
    if (leftUnread) {
        // Datagrams wait unread for want of room, while the poller reads the sockets that waited
        // longer first: not quiet, however long since this one was last read.
        lastActivityMs = now;
    }
    const std::int64_t quietUntil = lastActivityMs + static_cast<std::int64_t>(selectSecs) * 1000;
    if (now < quietUntil) {
        // Datagrams came meanwhile: the connection has not been quiet for a whole wait yet. A
        // retired socket is looked at again a moment later: it is not watched, and may still
        // hold what it could not be read for want of room.
        timerKind = TimerKind::quiet;
        current->setTimer(this,
                          retiredRxSocket.handle >= 0 ? std::min(quietUntil, now + retiredSocketKeepMs) : quietUntil);
        return;
    }
    if (multicastReceive && isRejoinDue(now - lastJoinMs, multicastRejoinSecs, Crypto::randomUint32())) {
        const Rejoin rejoin = rejoinGroup();
        if (rejoin == Rejoin::ended) {
            return;
        }
        if (rejoin == Rejoin::waiting) {
            // Still quiet and due: tried again once a few other rejoins are over. A failed one
            // waits a whole quiet wait, as its line would otherwise repeat for every group.
            timerKind = TimerKind::quiet;
            current->setTimer(this, now + randomPauseMs());
            return;
        }
    }
    lastActivityMs = now;
    timerKind = TimerKind::quiet;
    current->setTimer(this, retiredRxSocket.handle >= 0 ? now + retiredSocketKeepMs
                                                        : now + static_cast<std::int64_t>(selectSecs) * 1000);
}

void UdpSocketConnection::rejoinForTesting()
{
    if (ReceivePoller* current = poller.load()) {
        current->post(this, commandRejoin);
    }
}

UdpSocketConnection::Rejoin UdpSocketConnection::rejoinGroup()
{
    // A leave and a join on one socket leave a moment in which nothing of the machine holds the
    // group, and a datagram coming then (the first after a quiet, a transmission's start) is lost
    // without a trace. So a fresh socket on the same port joins first; the old one then leaves and
    // is read empty, while the group stays held throughout; it closes a moment later
    // (readRetiredSocket). The fresh socket also takes whatever the network lost of the old one's
    // membership (an interface that went and came back). The old socket is read as the current one
    // is, no more datagrams than the receiver has room for: what the drain leaves stays in it, and it
    // is read before the fresh one until it is empty (order kept).
    // On Linux the machine sends no new report while another socket holds the group: the refresh
    // is the socket's, the network's is the querier's.
    void* self = static_cast<void*>(this);
    if (retiredRxSocket.handle >= 0) {
        retiredUntilMs = 0; // read for the last time: this rejoin retires the current one
        (void)readRetiredSocket();
        if (retiredRxSocket.handle >= 0) {
            return Rejoin::waiting; // it still holds datagrams (no room, or more than a turn reads)
        }
    }
    // The fresh socket is a descriptor more until the old one closes, which a starved poller may
    // put off: the process holds at most maxRejoinsAtOnce of them, which is what orld budgets. A
    // rejoin past that waits; the membership is held meanwhile.
    if (!takeRejoinPlace()) {
        return Rejoin::waiting;
    }
    holdsRejoinPlace = true;
    // A failed set-up leaves the interface's address as it was: the current socket goes on with it.
    timespec joinedAt{};
    clock_gettime(CLOCK_REALTIME, &joinedAt);
    // What the old socket dropped up to here is lost: no stamp of it will be read once it leaves.
    // What it drops from the fresh socket's join on, the fresh one holds: its stamps tell nothing
    // from now (readDatagrams) and its count is not read again.
    if (rxDrops.noteSystemCount(rxSocket.handle)) {
        if (const std::uint32_t lost = rxDrops.take()) {
            receiver->onPacketReceiverDatagramsLost(receiverContext, lost);
        }
    }
    SocketHandle fresh;
    if (!openReceiveSocket(fresh)) {
        const int error = setUpError;
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            fresh.close();
        }
        closeRetiredSocket(); // none is open: gives the place back
        if (!running) {
            return Rejoin::ended; // a stop came first: nothing failed
        }
        // The current socket still holds the membership and is read as before; the rejoin is due
        // again at the next quiet check.
        getLogger()->w(name, "{%p} internalRejoinMcGroup() failed - keeping the current socket, errno=%lu", self,
                       static_cast<unsigned long>(error));
        return Rejoin::failed;
    }
    ReceivePoller* const current = poller.load();
    // What came between the join and the leave is in both sockets, at the end of the one and the
    // start of the other, however long the moment lasted (a loaded machine): from now until the
    // fresh socket has given what came before the old one closed, what either socket gives is
    // compared with what the other gave.
    rejoinOverlap = true;
    rejoinJoinedWallNs = std::int64_t(joinedAt.tv_sec) * 1000000000 + joinedAt.tv_nsec;
    leaveGroup();
    // What came before the leave waits in the old socket; what there is no room for stays there,
    // and the socket is retired with it. The rejoin runs on a timer or a command, outside the
    // poller's round: the reservation needs a scope of its own (nothing when a round's lives).
    draining = true;
    {
        const BufferPool::BatchScope buffers;
        (void)readUntilEmpty(rxSocket.handle);
    }
    draining = false;
    if (!connected || !running) {
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            fresh.close();
        }
        closeRetiredSocket();
        return Rejoin::ended;
    }
    current->unwatch(rxSocket.handle);
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        retiredRxSocket = rxSocket;
        rxSocket = fresh;
        publishedRxSocket = rxSocket.handle;
    }
    retiredRxDrops = SocketDropCount();
    rxDrops = SocketDropCount();
    retiredRxSocketId = rxSocketId++;
    retiredUntilMs = Utils::getMonotonicMs() + retiredSocketKeepMs;
    if (!current->watch(this, rxSocket.handle)) {
        const unsigned long error = static_cast<unsigned long>(errno);
        getLogger()->w(name, "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu", self, error);
        endConnection(randomPauseMs());
        return Rejoin::ended;
    }
    lastJoinMs = Utils::getMonotonicMs();
    return Rejoin::renewed;
}

namespace {

// FNV-1a over the kernel's receive time, the length and the bytes: the two copies of one datagram
// share all three, while a datagram sent again (the same bytes) came at another time.
std::uint64_t fingerprintOf(const unsigned char* bytes, std::size_t length, std::int64_t receivedNs)
{
    std::uint64_t hash = 1469598103934665603ull ^ length;
    for (int shift = 0; shift < 64; shift += 8) {
        hash = (hash ^ ((static_cast<std::uint64_t>(receivedNs) >> shift) & 0xff)) * 1099511628211ull;
    }
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

} // namespace

bool UdpSocketConnection::readRetiredSocket()
{
    // A datagram the machine routed to the old socket while it was still a member can be handed to
    // it after the rejoin's drain (the core handling it was held up, or the flow's datagrams went
    // over two cores), and the fresh socket holds it only if it was a member by then; and the drain
    // leaves what it had no room for. So the old socket is read before the fresh one for a moment
    // after the rejoin, and for as long as it holds datagrams left for want of room; then closed.
    // Read from a timer too, outside the poller's round: a scope of its own for the reservation.
    const BufferPool::BatchScope buffers;
    readingRetired = true;
    const ReadEnd end = readUntilEmpty(retiredRxSocket.handle);
    readingRetired = false;
    // Closed only once the system said it is empty: what a flood or a lack of room left in it is
    // read on the next turns (each readable round of the fresh socket, and the timer).
    if (end == ReadEnd::empty && Utils::getMonotonicMs() >= retiredUntilMs) {
        closeRetiredSocket();
    }
    return end == ReadEnd::held;
}

UdpSocketConnection::ReadEnd UdpSocketConnection::readUntilEmpty(int socket)
{
    ReadEnd end = ReadEnd::more;
    for (int round = 0; round < maxDrainRounds && end == ReadEnd::more && connected && running && !closing; ++round) {
        end = readDatagrams(socket);
    }
    return end;
}

bool UdpSocketConnection::isRejoinCopy(const unsigned char* bytes, std::size_t length, const timespec* received)
{
    const bool fromOld = draining || readingRetired;
    const std::int64_t receivedNs =
        received != nullptr ? std::int64_t(received->tv_sec) * 1000000000 + received->tv_nsec : 0;
    // Kept for a copy to come: what the old socket gives, but not what it received before the fresh
    // socket joined (in no other socket); and what the fresh one gives while the old one is open.
    const bool record = fromOld ? received == nullptr || receivedNs >= rejoinJoinedWallNs : retiredRxSocket.handle >= 0;
    bool othersLeft = false;
    const bool copy = isRejoinRepeat(fingerprintOf(bytes, length, receivedNs),
                                     readingRetired ? retiredRxSocketId : rxSocketId, record, othersLeft);
    if (!fromOld && retiredRxSocket.handle < 0 && !othersLeft) {
        // The old socket closed, and nothing it gave waits for its copy here: the overlap is over.
        endRejoinOverlap();
    }
    return copy;
}

bool UdpSocketConnection::isRejoinRepeat(std::uint64_t fingerprint, std::uint32_t socketId, bool record,
                                         bool& othersLeft)
{
    // Not by order: a loaded machine may hand the two sockets one flow's datagrams in orders of
    // their own. A datagram reaches each socket once, so a match is a copy from another socket,
    // and each noted one is matched once. A datagram that came twice to one socket was sent twice.
    othersLeft = false;
    for (auto seen = rejoinSeen.begin(); seen != rejoinSeen.end(); ++seen) {
        if (seen->socketId == socketId) {
            continue;
        }
        if (seen->fingerprint == fingerprint) {
            rejoinSeen.erase(seen);
            othersLeft = true; // perhaps: the next read tells
            return true;
        }
        othersLeft = true;
    }
    if (!record) {
        return false;
    }
    if (rejoinSeen.size() == maxRejoinFingerprints) {
        rejoinSeen.erase(rejoinSeen.begin(),
                         rejoinSeen.begin() + static_cast<std::ptrdiff_t>(maxRejoinFingerprints / 2));
    }
    rejoinSeen.push_back({fingerprint, socketId});
    return false;
}

void UdpSocketConnection::endRejoinOverlap()
{
    rejoinOverlap = false;
    rejoinSeen.clear(); // keeps its room: the next rejoin allocates nothing
}

void UdpSocketConnection::onPollerCommand(int command)
{
    if (command == commandStartSender) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            senderStartPosted = false;
        }
        if (connected) {
            startSenderIfItemsQueued();
        }
    } else if (command == commandRejoin) {
        if (connected && multicastReceive && rejoinGroup() == Rejoin::renewed) {
            // The old socket closes once its moment passed, quiet or not.
            timerKind = TimerKind::quiet;
            poller.load()->setTimer(this, Utils::getMonotonicMs() + retiredSocketKeepMs);
        }
    } else if (command == commandRestart) {
        if (connected && restartRequested.exchange(false)) {
            getLogger()->d(name, "{%p} restart has been requested - exiting read loop", static_cast<void*>(this));
            endConnection(0);
        }
    } else if (command == commandTxFailed) {
        if (connected) {
            endConnection(randomPauseMs());
        }
    } else if (command == commandClose) {
        closeReceiveSide();
    }
}

void UdpSocketConnection::onPollerRoundEnd()
{
    receiver->onPacketReceiverRoundEnd();
}

void UdpSocketConnection::onPollerReadable(std::uint32_t events)
{
    if (!connected) {
        return;
    }
    ReceivePoller* const current = poller.load();
    lastActivityMs = current->nowMs();
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
        getLogger()->d(name, "{%p} socket exception - exiting read loop", static_cast<void*>(this));
        endConnection(randomPauseMs());
        return;
    }
    if (retiredRxSocket.handle >= 0 && readRetiredSocket()) {
        // What the old socket holds came first: the fresh one waits behind it, left unread.
        return;
    }
    (void)readDatagrams(rxSocket.handle);
}

UdpSocketConnection::ReadEnd UdpSocketConnection::readDatagrams(int socket)
{
    ReceivePoller::ReceiveBatch& area = poller.load()->batch();
    const int batch = std::min<int>(ReceivePoller::batchSize, maxDatagramsPerRound);
    // Whether the socket was read empty or its pass ended is a matter of the current socket only;
    // an old socket a rejoin left is read to its end as room allows (readUntilEmpty).
    const bool readingCurrent = !draining && !readingRetired;
    // An old socket's stamps are noted but not told: its count was read as the fresh socket joined,
    // and what it dropped since, the fresh one holds.
    SocketDropCount& drops = readingCurrent ? rxDrops : retiredRxDrops;
    // While sockets wait in line for room, one batch a turn.
    const int share = readingCurrent && poller.load()->hasLine() ? batch : maxDatagramsPerRound;
    for (int taken = 0; taken < share && connected && running && !closing;) {
        // No more datagrams are read than the receiver holds buffers for: the rest wait in the
        // socket, not in a batch that finds no buffer; the old socket of a rejoin as the current
        // one, so that the connection's datagrams wait in order, in the socket.
        int reading = std::min(batch, share - taken);
        if (rxEnabled) {
            reading = static_cast<int>(std::min<std::size_t>(
                receiver->onPacketReceiverRoom(receiverContext, static_cast<std::size_t>(reading)),
                static_cast<std::size_t>(reading)));
            if (reading == 0) {
                if (!readingCurrent && isEmpty(socket)) {
                    return ReadEnd::empty; // an old socket read out: nothing waits behind it
                }
                poller.load()->holdOff();
                leaveUnread();
                return ReadEnd::held;
            }
        }
        for (int i = 0; i < reading; ++i) {
            area.parts[i].iov_base = area.slots[i];
            area.parts[i].iov_len = maxDatagramBytes;
            msghdr& header = area.messages[i].msg_hdr;
            header.msg_name = &area.senders[i];
            header.msg_namelen = sizeof(sockaddr_storage);
            header.msg_iov = &area.parts[i];
            header.msg_iovlen = 1;
            header.msg_control = area.control[i];
            header.msg_controllen = ReceivePoller::ReceiveBatch::controlBytes;
            header.msg_flags = 0;
            area.messages[i].msg_len = 0;
        }
        const int count = recvmmsg(socket, area.messages, static_cast<unsigned>(reading), MSG_DONTWAIT, nullptr);
        // One reading of the kernel's clocks a batch: the wall clock, against which each datagram's
        // receive time says how long it waited, and the monotonic one that wait counts back from.
        // The kernel stamps on the wall clock, which may be set at any moment: a wait is only ever
        // taken back into what the receiver knows of the reader (GroupReceiveBatch), never as is.
        timespec readAt{};
        clock_gettime(CLOCK_REALTIME, &readAt);
        const std::int64_t readAtMs = Utils::getMonotonicMs();
        const std::int64_t stepAtNs = wallStepAtNs.load(std::memory_order_relaxed);
        const std::int64_t stepNs = wallStepNs.load(std::memory_order_relaxed);
        const std::int64_t readAtNs = wallNs(readAt, stepAtNs, stepNs);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (readingCurrent) {
                    readEmpty();
                }
                return ReadEnd::empty;
            }
            if (errno == EINTR) {
                if (readingCurrent) {
                    endPass();
                }
                return ReadEnd::more;
            }
            getLogger()->d(name, "{%p} read %zd bytes - exiting read loop", static_cast<void*>(this),
                           static_cast<ssize_t>(count));
            endConnection(randomPauseMs());
            return ReadEnd::more;
        }
        for (int i = 0; i < count && connected && running && !closing; ++i) {
            const msghdr& header = area.messages[i].msg_hdr;
            const std::size_t length = area.messages[i].msg_len;
            // An empty datagram is valid UDP and carries nothing; one longer than the slot
            // arrives cut and must not be mistaken for a whole packet.
            if (length == 0 || (header.msg_flags & MSG_TRUNC) != 0) {
                continue;
            }
            sockaddr_storage destination{};
            bool haveDestination = false;
            std::int64_t waitedMs = 0;
            timespec received{};
            bool haveReceived = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    std::memcpy(&received, CMSG_DATA(c), sizeof(received));
                    haveReceived = true;
                    const std::int64_t waitedNs = readAtNs - wallNs(received, stepAtNs, stepNs);
                    // A wall clock set back meanwhile gives a negative wait; one set forward, a wait
                    // no socket buffer holds: either way the read time is the better stamp.
                    waitedMs = waitedNs > 0 && waitedNs < maxKernelWaitNs ? waitedNs / 1000000 : 0;
                } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                    auto* out = reinterpret_cast<sockaddr_in*>(&destination);
                    out->sin_family = AF_INET;
                    out->sin_addr = info.ipi_addr;
                    haveDestination = true;
                } else if (drops.note(*c)) {
                    continue;
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                    auto* out = reinterpret_cast<sockaddr_in6*>(&destination);
                    out->sin6_family = AF_INET6;
                    out->sin6_addr = info.ipi6_addr;
                    haveDestination = true;
                }
            }
            if (rejoinOverlap && isRejoinCopy(area.slots[i], length, haveReceived ? &received : nullptr)) {
                continue;
            }
            handleDatagram(area.slots[i], length, area.senders[i], haveDestination ? &destination : nullptr, waitedMs,
                           readAtMs);
        }
        if (const std::uint32_t lost = drops.take(); lost != 0 && readingCurrent) {
            receiver->onPacketReceiverDatagramsLost(receiverContext, lost);
        }
        taken += count;
        // A short batch: the system had no more (an empty datagram counts as one read); a full one
        // may have left more. An old socket is read on until the system itself says it is empty: a
        // batch cut short by an error would close it with datagrams behind the error.
        if (count < reading && readingCurrent) {
            readEmpty();
            return ReadEnd::empty;
        }
    }
    // The pass's share taken: the rest waits for the next round.
    if (readingCurrent) {
        endPass();
    }
    return ReadEnd::more;
}

void UdpSocketConnection::endPass()
{
    if (!connected || !running) {
        return;
    }
    // A socket whose last datagram the pass took is not reported readable again: it must not be
    // held as though something waited in it.
    if (isEmpty(rxSocket.handle)) {
        readEmpty();
    } else {
        leaveUnread();
    }
}

bool UdpSocketConnection::isEmpty(int socket)
{
    // By the system's answer, not by the length of what is first in line (0 for an empty datagram).
    char probe = 0;
    return ::recv(socket, &probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT) < 0
           && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void UdpSocketConnection::leaveUnread()
{
    ReceivePoller* const current = poller.load();
    if (!rxEnabled || current == nullptr || !connected || !running) {
        return;
    }
    // What is left arrived after the socket was last found empty: no earlier than what the
    // poller had read through when it began the round, or when this hold began.
    if (!leftUnread) {
        leftUnread = true;
        unreadSinceMs = current->readThroughMs();
    }
    receiver->onPacketReceiverReadsHeld(receiverContext, ReceivePoller::readClockMs() - unreadSinceMs);
}

void UdpSocketConnection::readEmpty()
{
    if (rejoinOverlap && retiredRxSocket.handle < 0) {
        // Read empty after the old socket closed: every copy the fresh one held is read.
        endRejoinOverlap();
    }
    if (leftUnread) {
        leftUnread = false;
        receiver->onPacketReceiverDrained(receiverContext);
    }
}

std::int64_t UdpSocketConnection::receiveLagMs() const
{
    const ReceivePoller* const current = poller.load();
    return current != nullptr ? current->lagMs() : 0;
}

bool UdpSocketConnection::isOwnOrForeign(const sockaddr_storage& sender, const sockaddr_storage* destination)
{
    if (addressFamily == Utils::addressFamilyIpv4) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
        const auto& nic = reinterpret_cast<const sockaddr_in&>(nicSocketAddress);
        if (from.sin_family == AF_INET && from.sin_addr.s_addr == nic.sin_addr.s_addr
            && from.sin_port == txLocalPort.load()) {
            return true;
        }
        const auto& group = reinterpret_cast<const sockaddr_in&>(groupAddress);
        return destination == nullptr || destination->ss_family != AF_INET
               || reinterpret_cast<const sockaddr_in*>(destination)->sin_addr.s_addr != group.sin_addr.s_addr;
    }
    const auto& from = reinterpret_cast<const sockaddr_in6&>(sender);
    const auto& nic = reinterpret_cast<const sockaddr_in6&>(nicSocketAddress);
    if (from.sin6_family == AF_INET6 && sameIpv6Suffix(from.sin6_addr, nic.sin6_addr)
        && from.sin6_port == txLocalPort.load()) {
        return true;
    }
    const auto& group = reinterpret_cast<const sockaddr_in6&>(groupAddress);
    return destination == nullptr || destination->ss_family != AF_INET6
           || std::memcmp(&reinterpret_cast<const sockaddr_in6*>(destination)->sin6_addr, &group.sin6_addr,
                          sizeof(in6_addr))
                  != 0;
}

void UdpSocketConnection::handleDatagram(const unsigned char* bytes, std::size_t length, const sockaddr_storage& sender,
                                         const sockaddr_storage* destination, std::int64_t waitedMs,
                                         std::int64_t readAtMs)
{
    if (multicastReceive && isOwnOrForeign(sender, destination)) {
        return;
    }
    if (!rxEnabled) {
        return;
    }
    ReferencedBuffer* buffer = receiver->onPacketReceiverAllocateReferencedBuffer(receiverContext, bytes, length);
    if (buffer == nullptr) {
        return;
    }
    if (!buffer->attachment.isLocked()) {
        buffer->attachment.assign(reinterpret_cast<const unsigned char*>(&sender), sizeof(sockaddr_storage));
    }
    poller.load()->endRoundFor(this);
    receiver->onPacketReceivedInRound(receiverContext, buffer, waitedMs, readAtMs);
}
