// The connection's reader ("leafReader"): one pass per connection attempt, from the choice of the
// member through the waits and the attempt to the reading of the connection and its end; and the
// failback probes that bring the link back to a higher-priority member.
//
// The reader reads without holding connectionMutex while it waits: it polls the socket unlocked
// and takes the mutex only around each SSL_read on the non-blocking socket, as the writer does
// around each SSL_write, since one OpenSSL connection object is not for concurrent use (a TLS 1.3
// read may write).
#include "engine/relay/Leaf.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "engine/relay/FramedMessageReader.hpp"
#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IRelayReadSink.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/ReconnectRules.hpp"
#include "engine/relay/WebSocketFrameParser.hpp"
#include "shared/crypto/OpenSslErrors.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/SystemClock.hpp"

namespace {

constexpr const char* tag = "Leaf";
constexpr int webSocketErrorLine = 2290;
constexpr int framedErrorLine = 2801;
constexpr std::uint64_t noProbe = ~std::uint64_t{0};
// The shortest WebSocket frame that carries a message: its 2-byte header and a message's header.
// A read of n bytes can finish the frame begun before it and n / this many more.
constexpr std::size_t shortestMessageFrame = 2 + ProtocolUtils::headerSize;
constexpr std::size_t webSocketReserve =
    (WebSocketFrameParser::readSize + 1 + shortestMessageFrame - 1) / shortestMessageFrame;

// The bytes a WebSocket read may take when there is room for count messages (at least one).
std::size_t webSocketReadBytes(std::uint64_t count)
{
    return count >= webSocketReserve ? WebSocketFrameParser::readSize
                                     : static_cast<std::size_t>(count) * shortestMessageFrame - 1;
}

bool isStreamMessage(const unsigned char* bytes, std::size_t length)
{
    // The header is still in network order.
    return length >= ProtocolUtils::headerSize
           && ((unsigned{bytes[2]} << 8) | bytes[3]) == ProtocolUtils::Op::forwardStreamMessage;
}

} // namespace

// What the read loops cut out goes to the link: messages to "leafQ", pings back to the writer.
class Leaf::ReadSink : public IRelayReadSink {
public:
    explicit ReadSink(Leaf& owner) : leaf(owner) {}

    void onRelayMessage(const unsigned char* bytes, std::size_t length) override
    {
        const bool stream = isStreamMessage(bytes, length);
        // Taken before the read for this datagram: it goes with it to its group.
        ReferencedBuffer* reserved = stream ? leaf.readerReserved.take() : nullptr;
        ReferencedBuffer* buffer = leaf.messagePool->get(bytes, length);
        if (buffer == nullptr) {
            if (reserved != nullptr) {
                reserved->release();
            }
            if (const char* note = poolLines.admit(leaf.readerNow())) {
                getLogger()->e(tag, "{%p} failed to allocate buffer for incoming message%s", leaf.self(), note);
            }
            // A stream's datagram lost here is as lost as one the engine had no buffer for.
            if (leaf.packetRoom != nullptr && stream) {
                leaf.packetRoom->countDroppedPacket();
            }
            return;
        }
        ProtocolUtils::MessageHeader::toHostOrder(buffer->data());
        leaf.queueReadMessage(buffer, reserved);
        leaf.pauseMs.store(0);
    }
    void onPing(const unsigned char* payload, std::size_t length) override
    {
        // One pong at most waits for the writer, answering the latest ping: a server that pings
        // without reading what comes back costs a slot, not a buffer a ping.
        leaf.writer.queuePong(payload, length);
        if (const char* note = controlLines.admit(leaf.readerNow())) {
            getLogger()->d(tag, "{%p} queued WebSocket Pong (%zu bytes)%s", leaf.self(), length, note);
        }
    }
    void onPong(std::size_t length) override
    {
        if (const char* note = controlLines.admit(leaf.readerNow())) {
            getLogger()->d(tag, "{%p} received WebSocket Pong (%zu bytes)%s", leaf.self(), length, note);
        }
    }
    void onUnsupportedFrame(unsigned opcode, std::size_t length) override
    {
        if (const char* note = unsupportedLines.admit(leaf.readerNow())) {
            getLogger()->w(tag, "{%p} unsupported WebSocket opcode 0x%X (%zu byte payload)%s", leaf.self(), opcode,
                           length, note);
        }
    }

private:
    Leaf& leaf;
    // Lines a server can repeat at will.
    LogThrottle poolLines, controlLines, unsupportedLines;
};

IClock& Leaf::readerClock()
{
    return readerClockOverride != nullptr ? *readerClockOverride : SystemClock::instance();
}

std::uint64_t Leaf::readerNow()
{
    return static_cast<std::uint64_t>(readerClock().nowMs());
}

void Leaf::growReconnectPauseGuarded()
{
    if (running.load() && isNetworkConnected()) {
        growReconnectPause();
    }
}

void Leaf::takeSecurityPause()
{
    pauseMs.store(ReconnectRules::securityPause(Crypto::randomUint32()));
}

void Leaf::notifyOwner(bool pausing, int reason, std::int64_t msToNextAttempt)
{
    if (notifications == nullptr) {
        return;
    }
    nlohmann::json detail = connectionDetail();
    nlohmann::json& inner = detail["quaystoneConnectionDetail"];
    if (pausing || msToNextAttempt >= 0) {
        inner["msToNextConnectionAttempt"] = msToNextAttempt < 0 ? 0 : msToNextAttempt;
    }
    inner["reason"] = reason;
    if (pausing) {
        notifications->onLeafPausingConnectionAttempt(this, context, detail);
    } else {
        notifications->onLeafDisconnected(this, context, detail);
    }
}

void Leaf::readerThread()
{
    platformSetThreadName("leafReader");
    frameParser = std::make_unique<WebSocketFrameParser>();
    messageReader = std::make_unique<FramedMessageReader>();
    pauseMs.store(0);
    securityError.store(false);
    failbackTarget = -1;
    nextProbeMs = noProbe;
    probePeriodMs = 5000;
    currentIndex = 0;
    readerUseMember(0);
    trackers[0]->nextAttemptMs = readerNow() + rolloverMs();
    while (running.load()) {
        // Anything unforeseen costs the connection and a pause, never the link's reader: only a
        // stop ends the thread.
        const char* failure = nullptr;
        std::string what;
        try {
            readerPass();
        } catch (const std::exception& e) {
            what = e.what();
            failure = what.c_str();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure != nullptr) {
            try {
                getLogger()->e(tag, "{%p} unexpected error in reader - %s", self(), failure);
                endConnection(true);
            } catch (...) {
                growReconnectPauseGuarded();
            }
        }
    }
    // The stopping check: the streamer, the writer and the registrations are stopped on "leafQ".
    readerReserved.giveBack();
    connected.store(false);
    ready.store(false);
    closeReaderConnection();
    frameParser.reset();
    messageReader.reset();
    platformForgetThreadName();
}

void Leaf::readerPass()
{
    IClock& clock = readerClock();
    const std::uint64_t rollover = rolloverMs();
    const std::int32_t strategy = cluster.connectionStrategy;
    const std::size_t count = trackers.size();

    // Reset.
    connected.store(false);
    ready.store(false);
    releaseTlsObjects();
    executor.submit("readerThread", [this] { stopUdpStreaming(); });

    // Failback switch.
    const std::int64_t target = failbackTarget;
    if (target >= 0 && static_cast<std::size_t>(target) < count) {
        failbackTarget = -1;
        readerUseMember(static_cast<std::size_t>(target));
        const std::uint64_t now = readerNow();
        trackers[static_cast<std::size_t>(target)]->nextAttemptMs = now + rollover;
        probePeriodMs = ReconnectRules::firstProbePeriodMs(rollover);
        nextProbeMs = target > 0 && strategy == ReconnectRules::strategyFailback ? now + probePeriodMs : noProbe;
        getLogger()->i(tag, "{%p} failback switching to cluster QS index %zd", self(), static_cast<ssize_t>(target));
        currentIndex = static_cast<std::size_t>(target);
    }

    // Rollover.
    bool redirectActive = false;
    QsTracker::Address redirect;
    {
        std::lock_guard<std::mutex> lock(mutex);
        redirect = trackers[currentIndex]->redirect;
        redirectActive = redirect.active != 0;
    }
    const ReconnectRules::Rollover next = ReconnectRules::rollover(count, currentIndex, strategy, redirectActive,
                                                                   readerNow(), trackers[currentIndex]->nextAttemptMs);
    if (next.clearRedirect) {
        getLogger()->w(tag, "{%p} redirect to %s:%d has not connected for %llu ms - dropping it", self(),
                       redirect.host.c_str(), redirect.port, static_cast<unsigned long long>(rollover));
        std::lock_guard<std::mutex> lock(mutex);
        trackers[currentIndex]->clearRedirect();
    }
    if (next.choose) {
        currentIndex = next.index;
        readerUseMember(currentIndex);
        trackers[currentIndex]->nextAttemptMs = readerNow() + rollover;
        securityError.store(false);
        pauseMs.store(0);
    }

    // Security pause.
    if (securityError.load()) {
        takeSecurityPause();
        getLogger()->e(tag, "{%p} security error detected - pausing for %ld milliseconds ", self(),
                       static_cast<long>(pauseMs.load()));
    }

    // No network.
    if (running.load() && !isNetworkConnected()) {
        getLogger()->d(tag, "{%p} no network is available - waiting", self());
        notifyOwner(true, 1, 0);
        while (running.load() && !isNetworkConnected()) {
            clock.sleepMs(ReconnectRules::waitStepMs);
        }
        if (!running.load()) {
            notifyOwner(false, 3, 0);
            return;
        }
    }

    // Reconnect pause.
    const std::int32_t pause = pauseMs.load();
    if (pause > 0) {
        pauseCut.store(false);
        // The pause counts from before the owner hears of it: whoever acts on the notice (a test
        // moving the clock by the pause) must find it ending when the notice said.
        const std::int64_t end = clock.nowMs() + pause;
        getLogger()->d(tag, "{%p} pause for %ld before next connection attempt", self(), static_cast<long>(pause));
        notifyOwner(true, 2, pause);
        std::int64_t remaining = end - clock.nowMs();
        while (remaining > 0 && running.load() && isNetworkConnected() && !pauseCut.load()) {
            clock.sleepMs(static_cast<int>(std::min<std::int64_t>(remaining, ReconnectRules::waitStepMs)));
            remaining = end - clock.nowMs();
        }
        if (!running.load() || !isNetworkConnected()) {
            notifyOwner(false, running.load() ? 1 : 3, -1);
            return;
        }
        if (remaining > 0) {
            getLogger()->i(tag,
                           "{%p} reconnect pause was short-circuited likely because network was restablished, "
                           "saved %ld milliseconds",
                           self(), static_cast<long>(remaining));
        }
    }

    // Last check.
    if (!running.load() || !isNetworkConnected()) {
        notifyOwner(false, running.load() ? 1 : 3, -1);
        return;
    }

    // Attempt.
    const AttemptOutcome outcome = attemptConnection(currentIndex);
    {
        // A redirect that came with this attempt gets its own rollover period.
        std::lock_guard<std::mutex> lock(mutex);
        const QsTracker::Address& now = trackers[currentIndex]->redirect;
        if (now.active != 0
            && (!redirectActive || now.host != redirect.host || now.port != redirect.port || now.path != redirect.path
                || now.protocol != redirect.protocol)) {
            trackers[currentIndex]->nextAttemptMs = readerNow() + rollover;
        }
    }
    if (!outcome.connected) {
        return;
    }

    // Connected.
    ReaderConnection& connection = readerConnection();
    securityError.store(false);
    handedOver = true;
    readerConnected(connection.ssl, connection.socket, connection.peer, connection.webSocket);
    if (strategy == ReconnectRules::strategyFailback) {
        probePeriodMs = ReconnectRules::firstProbePeriodMs(rollover);
        nextProbeMs = currentIndex == 0 ? noProbe : readerNow() + probePeriodMs;
    }
    {
        QsTracker::Address address;
        currentAddress(address);
        const QsTracker& member = *trackers[currentIndex];
        getLogger()->d(tag, "{%p} connected to %s://%s:%d, SNI='%s'", self(), member.protocolName(),
                       address.host.c_str(), address.port, member.member.sni.c_str());
    }
    if (notifications != nullptr) {
        nlohmann::json detail = connectionDetail();
        detail["quaystoneConnectionDetail"]["connectMs"] = connection.connectMs;
        notifications->onLeafConnected(this, context, detail);
    }

    // Read, then the end of the connection. What it holds unread is lost with it.
    readThroughMs.store(arrivalNowMs(), std::memory_order_release);
    const ReadEnd end = connection.webSocket ? readWebSocket() : readFramed(connection.quic);
    readThroughMs.store(caughtUp, std::memory_order_release);
    endConnection(end != ReadEnd::leftLink);
}

void Leaf::endConnection(bool renew)
{
    readerReserved.giveBack();
    if (renew) {
        trackers[currentIndex]->nextAttemptMs = readerNow() + rolloverMs();
        growReconnectPauseGuarded();
    }
    // The writer stops on "leafQ" before the connection object it writes to is freed.
    if (handedOver) {
        handedOver = false;
        readerDisconnected();
    }
    closeReaderConnection();
}

std::string Leaf::serverText()
{
    QsTracker::Address address;
    currentAddress(address);
    char text[300];
    std::snprintf(text, sizeof text, "%s://%s:%d", trackers[currentIndex]->protocolName(), address.host.c_str(),
                  address.port);
    return text;
}

void Leaf::logSslErrors(int line)
{
    for (const std::string& entry : Crypto::getOpenSslErrors()) {
        getLogger()->e(tag, "{%p:%d} ssl error - %s", self(), line, entry.c_str());
    }
}

bool Leaf::failbackCheck(bool webSocket)
{
    const std::uint64_t now = readerNow();
    if (now < nextProbeMs) {
        return false;
    }
    const ssize_t index = static_cast<ssize_t>(currentIndex);
    getLogger()->d(tag,
                   webSocket ? "{%p} failback probe due (native websocket path): cluster index %zd \xE2\x80\x94 "
                               "scanning higher-priority cluster indices [0 .. %zd)"
                             : "{%p} failback probe due (TLS path): cluster index %zd \xE2\x80\x94 scanning "
                               "higher-priority cluster indices [0 .. %zd)",
                   self(), index, index);
    const std::int64_t reached = probeHigherPriorityMembers(static_cast<std::int64_t>(currentIndex));
    if (reached >= 0) {
        getLogger()->i(tag, "{%p} failback probe reached higher-priority QS index %zd \xE2\x80\x94 reconnecting",
                       self(), static_cast<ssize_t>(reached));
        failbackTarget = reached;
        return true;
    }
    probePeriodMs = ReconnectRules::nextProbePeriodMs(probePeriodMs, rolloverMs());
    nextProbeMs = readerNow() + probePeriodMs;
    getLogger()->d(tag,
                   "{%p} failback probe cycle found no reachable higher-priority QS \xE2\x80\x94 next probe in "
                   "%llu ms",
                   self(), static_cast<unsigned long long>(probePeriodMs));
    return false;
}

std::int64_t Leaf::probeHigherPriorityMembers(std::int64_t count)
{
    if (count <= 0 || !running.load() || !isNetworkConnected()) {
        return -1;
    }
    for (std::int64_t i = 0; i < count && static_cast<std::size_t>(i) < trackers.size() && running.load(); ++i) {
        const QsTracker* member = trackers[static_cast<std::size_t>(i)].get();
        QsTracker::Address address;
        {
            std::lock_guard<std::mutex> lock(mutex);
            address = member->current();
        }
        getLogger()->d(tag, "{%p} failback probe trying higher-priority cluster index %zd (%s://%s:%d)", self(),
                       static_cast<ssize_t>(i), member->protocolName(), address.host.c_str(), address.port);
        bool reached = false;
        if (member->isQuic()) {
            reached = probeQuicMember(member);
        } else if (tlsContext == nullptr) {
            getLogger()->d(tag, "{%p} failback TLS probe skipped for index %zd: TLS context is null", self(),
                           static_cast<ssize_t>(i));
        } else {
            reached = probeTlsMember(member);
        }
        if (reached) {
            return i;
        }
    }
    return -1;
}

std::int64_t Leaf::arrivalNowMs()
{
    const std::int64_t engineNow = packetRoom != nullptr ? packetRoom->receiveNowMs() : -1;
    return engineNow >= 0 ? engineNow : readerClock().nowMs();
}

std::int64_t Leaf::heardUpTo(std::int64_t upTo) const
{
    // Each road's backlog holds its floor at the earliest arrival of the oldest datagram it still
    // waits on; what waits unread in the connection or the side path's socket arrived after its
    // reader last found it empty.
    const std::int64_t readThrough = readThroughMs.load(std::memory_order_acquire);
    const std::int64_t sideUnread = sideUnreadSinceMs.load(std::memory_order_acquire);
    return std::min({arrivals.caughtUpTo(upTo), sideArrivals.caughtUpTo(upTo), readThrough, sideUnread});
}

void Leaf::queueReadMessage(ReferencedBuffer* buffer, ReferencedBuffer* reserved)
{
    readMessagesQueued.fetch_add(1);
    const std::uint64_t length = buffer->size();
    readBytesWaiting.fetch_add(length, std::memory_order_relaxed);
    // A stream datagram arrived when it was read: it carries that reading, and its place in the
    // link's backlog, through "leafQ" and on to its group's queue until it is handled there.
    // It came after the reader last found the connection empty, at the earliest.
    const std::int64_t readThrough = readThroughMs.load(std::memory_order_relaxed);
    executor.submit("readerThread",
                    [this, length, held = RefPtr<ReferencedBuffer>::adopt(buffer),
                     packetBuffer = RefPtr<ReferencedBuffer>::adopt(reserved),
                     waiting = ReceiveBacklog::Waiting(arrivals, arrivalNowMs(),
                                                       readThrough == caughtUp ? 0 : readThrough)]() mutable {
                        arrivingMessage = &waiting;
                        arrivingReserved = packetBuffer.detach();
                        handleIncomingMessage(held.detach(), false);
                        arrivingMessage = nullptr;
                        if (arrivingReserved != nullptr) {
                            // Its stream is gone, or it was no datagram of one after all.
                            arrivingReserved->release();
                            arrivingReserved = nullptr;
                        }
                        readMessagesQueued.fetch_sub(1);
                        readMessageHandled(length);
                    });
}

bool Leaf::hasMessageRoom() const
{
    return messagePool->hasRoomFor(1) && readBytesWaiting.load(std::memory_order_seq_cst) < maxReadBytesWaiting;
}

void Leaf::readMessageHandled(std::uint64_t length)
{
    // The handler released the message's buffer: its room is back before the reader is told.
    readBytesWaiting.fetch_sub(length, std::memory_order_seq_cst);
    if (awaitingMessageRoom.load(std::memory_order_seq_cst)) {
        messageRoomWake.notify();
    }
}

void Leaf::holdForMessageRoom(bool quic)
{
    if (hasMessageRoom()) {
        return;
    }
    // Read and dropped, a message would be lost; unread, it waits in the connection, whose flow
    // control holds the server back until "leafQ" has handled what the link read before.
    constexpr int holdStepMs = 100;
    if (const char* note = messageHoldLines.admit(readerNow())) {
        getLogger()->w(tag,
                       "{%p} the link's read messages wait for \"leafQ\" - leaving the connection unread until it "
                       "handles them%s",
                       self(), note);
    }
    // Counted once said: whoever sees the hold counted finds its line written.
    readHolds.fetch_add(1);
    awaitingMessageRoom.store(true, std::memory_order_seq_cst);
    while (running.load() && isNetworkConnected() && !hasMessageRoom()) {
        messageRoomWake.waitFor(holdStepMs);
        if (quic) {
            // The QUIC connection's own events go on meanwhile (see reserveBeforeRead).
            std::lock_guard<std::mutex> lock(connectionMutex);
            if (readerConnection().ssl != nullptr) {
                SSL_handle_events(readerConnection().ssl);
            }
        }
    }
    awaitingMessageRoom.store(false, std::memory_order_seq_cst);
}

std::size_t Leaf::ReservedBuffers::fill(IPacketBufferRoom& room, std::size_t need, std::size_t want,
                                        std::uint64_t pending)
{
    if (!real) {
        count = 0; // none of its own: asked again before every read
    }
    want = std::min(want, capacity);
    if (count >= need || count >= want) {
        return count;
    }
    const std::size_t got = room.reservePacketBuffers(items + count, want - count, pending);
    if (got > 0) {
        real = items[count] != nullptr;
    }
    count += got;
    return count;
}

void Leaf::ReservedBuffers::giveBack()
{
    if (real && count > 0) {
        // Back in one batch, not a lock each.
        const BufferPool::BatchScope batch;
        for (std::size_t i = 0; i < count; ++i) {
            items[i]->release();
        }
    }
    count = 0;
}

void Leaf::giveBackBeforeWaiting()
{
    constexpr std::uint64_t spare = 4 * ReservedBuffers::capacity;
    if (readerReserved.held() > 0 && (packetRoom == nullptr || !packetRoom->hasRoomToSpare(spare))) {
        readerReserved.giveBack();
    }
}

void Leaf::reserveBeforeRead(bool quic, std::size_t refillBelow, std::size_t want)
{
    static_assert(webSocketReserve <= ReservedBuffers::capacity, "a whole read's buffers fit the stock");
    // First: the link's own room only grows while the reader waits for the engine's, but packet
    // buffers taken before a wait for it would be kept from the other readers meanwhile.
    holdForMessageRoom(quic);
    // What the reader queued without a buffer of its own still has to find one, so it counts
    // against the room; what it queued with one is out of the pool already.
    if (packetRoom == nullptr
        || readerReserved.fill(*packetRoom, refillBelow, want, unbufferedQueued(readerReserved)) > 0) {
        return;
    }
    // Unread, the server's data waits in its socket and the transport's flow control holds the
    // server back; read and dropped for want of a buffer, it would be lost. The wait ends when the
    // engine's queue has given buffers back, in steps short enough for a stop or a lost network.
    constexpr int holdStepMs = 100;
    readHolds.fetch_add(1);
    if (const char* note = readHoldLines.admit(readerNow())) {
        getLogger()->w(tag,
                       "{%p} packet buffers nearly all in use - leaving the connection unread until they come back%s",
                       self(), note);
    }
    // What is queued still takes buffers as "leafQ" hands it on, so it counts in the wait too.
    while (running.load() && isNetworkConnected()) {
        if (packetRoom->waitForPacketRoom(unbufferedQueued(readerReserved), holdStepMs)
            && readerReserved.fill(*packetRoom, refillBelow, want, unbufferedQueued(readerReserved)) > 0) {
            return;
        }
        if (quic) {
            // A QUIC connection is kept by its own events (acknowledgements, keep-alives), which
            // only reads or this service; the stream's flow control holds the data back meanwhile.
            std::lock_guard<std::mutex> lock(connectionMutex);
            if (readerConnection().ssl != nullptr) {
                SSL_handle_events(readerConnection().ssl);
            }
        }
    }
}

// Waits unlocked until the socket has something for SSL_read, or waitMs passed (-1: no limit).
// False when nothing came.
bool Leaf::waitReadable(int socket, bool forWrite, int waitMs)
{
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (readerConnection().ssl != nullptr && SSL_pending(readerConnection().ssl) > 0) {
            return true;
        }
    }
    pollfd wait{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int real = waitMs < 0 ? -1 : readerClock().blockingWaitMs(waitMs);
    if (forWrite) {
        return ::poll(&wait, 1, real) != 0;
    }
    // Found empty, everything that arrived before has been read: while the reader waits on it,
    // it is caught up; once it reads (or is held before reading) it has read up to then.
    const std::int64_t emptyAt = arrivalNowMs();
    if (::poll(&wait, 1, 0) != 0) {
        return true;
    }
    giveBackBeforeWaiting();
    readThroughMs.store(caughtUp, std::memory_order_release);
    const bool readable = ::poll(&wait, 1, real) != 0;
    readThroughMs.store(emptyAt, std::memory_order_release);
    return readable;
}

int Leaf::readLocked(unsigned char* into, int length, int& sslError)
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    SSL* ssl = readerConnection().ssl;
    sslError = 0;
    if (ssl == nullptr) {
        return -1;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl, into, length);
    if (n <= 0) {
        sslError = SSL_get_error(ssl, n);
    }
    return n;
}

Leaf::ReadEnd Leaf::readWebSocket()
{
    ReaderConnection& connection = readerConnection();
    ReadSink sink(*this);
    WebSocketFrameParser& parser = *frameParser;
    parser.reset();
    WebSocketFrameParser::Outcome outcome = WebSocketFrameParser::Outcome::reading;
    // The first frames may have come with the upgrade's answer: they are taken as reads are, each
    // piece no larger than there is room for what it brings.
    const std::string& leftover = connection.leftover;
    std::size_t leftoverTaken = 0;
    bool pollingLogged = false;
    bool wantWrite = false;
    while (outcome == WebSocketFrameParser::Outcome::reading && running.load() && isNetworkConnected()) {
        const bool fromLeftover = leftoverTaken < leftover.size();
        if (!fromLeftover) {
            int waitMs = -1;
            if (ReconnectRules::failbackActive(cluster.connectionStrategy, currentIndex, true)) {
                if (!pollingLogged) {
                    getLogger()->d(tag, "{%p} native websocket failback polling active on cluster index %zd", self(),
                                   static_cast<ssize_t>(currentIndex));
                    pollingLogged = true;
                }
                if (failbackCheck(true)) {
                    return ReadEnd::failback;
                }
                waitMs = ReconnectRules::readWaitMs(readerNow(), nextProbeMs, ReconnectRules::probeReadWaitMs);
                if (!running.load() || !isNetworkConnected()) {
                    return ReadEnd::ended;
                }
            }
            if (!waitReadable(connection.socket, wantWrite, waitMs)) {
                continue;
            }
        }
        // A read can finish the frame begun before it and one more for every shortest frame it
        // holds: no more bytes are read than the reader holds packet buffers, and the link has
        // message room, for.
        reserveBeforeRead(false, webSocketReserve, ReservedBuffers::capacity);
        const std::size_t held = readerReserved.held();
        const std::uint64_t messageRoom = messagePool->roomLeft();
        if ((packetRoom != nullptr && held == 0) || messageRoom == 0) {
            continue; // stopped while held
        }
        const std::size_t readable =
            std::min(packetRoom == nullptr ? WebSocketFrameParser::readSize : webSocketReadBytes(held),
                     webSocketReadBytes(messageRoom));
        int sslError = 0;
        int n = 0;
        if (fromLeftover) {
            n = static_cast<int>(std::min(readable, leftover.size() - leftoverTaken));
            std::memcpy(parser.readPosition(), leftover.data() + leftoverTaken, static_cast<std::size_t>(n));
            leftoverTaken += static_cast<std::size_t>(n);
        } else {
            n = readLocked(parser.readPosition(), static_cast<int>(readable), sslError);
        }
        if (!running.load() || !isNetworkConnected()) {
            break;
        }
        if (n <= 0) {
            wantWrite = sslError == SSL_ERROR_WANT_WRITE;
            if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
                continue;
            }
            if (sslError == SSL_ERROR_SSL) {
                logSslErrors(webSocketErrorLine);
            }
            ERR_clear_error();
            // The end of the connection grows it once more.
            growReconnectPauseGuarded();
            return ReadEnd::ended;
        }
        wantWrite = false;
        outcome = parser.commit(static_cast<std::size_t>(n), sink);
    }
    switch (outcome) {
    case WebSocketFrameParser::Outcome::closed:
        getLogger()->d(tag, "{%p} received WebSocket Close frame", self());
        break;
    case WebSocketFrameParser::Outcome::protocolError:
        getLogger()->e(tag, "{%p} %s", self(), parser.error().c_str());
        break;
    case WebSocketFrameParser::Outcome::invalidMessage:
        takeSecurityPause();
        getLogger()->e(tag, "{%p} %s - pausing for %ld milliseconds for %s", self(), parser.error().c_str(),
                       static_cast<long>(pauseMs.load()), serverText().c_str());
        break;
    case WebSocketFrameParser::Outcome::reading:
        break;
    }
    return ReadEnd::ended;
}

Leaf::ReadEnd Leaf::readFramed(bool quic)
{
    ReaderConnection& connection = readerConnection();
    ReadSink sink(*this);
    FramedMessageReader& framed = *messageReader;
    framed.reset();
    bool wantWrite = false;
    while (running.load() && isNetworkConnected()) {
        const bool probing =
            ReconnectRules::failbackActive(cluster.connectionStrategy, currentIndex, framed.messageReceived());
        int waitMs = quic ? ReconnectRules::quicReadWaitMs : -1;
        if (probing) {
            if (failbackCheck(false)) {
                return ReadEnd::failback;
            }
            waitMs = ReconnectRules::readWaitMs(
                readerNow(), nextProbeMs, quic ? ReconnectRules::quicReadWaitMs : ReconnectRules::probeReadWaitMs);
        }
        if (!running.load() || !isNetworkConnected()) {
            return ReadEnd::leftLink;
        }
        int sslError = 0;
        int n = 0;
        if (quic) {
            // Taken again inside the read when it has to wait for data first.
            reserveBeforeRead(true, 1, framedReserve);
            if (!running.load() || !isNetworkConnected()) {
                return ReadEnd::leftLink;
            }
            n = readQuic(framed.readPosition(), static_cast<int>(framed.missing()),
                         readerClock().blockingWaitMs(waitMs), sslError);
            if (n < 0 && sslError == 0) {
                // The connection object is gone, the link stopped or the network went.
                if (!running.load() || !isNetworkConnected()) {
                    return ReadEnd::leftLink;
                }
                return ReadEnd::ended;
            }
        } else {
            if (!waitReadable(connection.socket, wantWrite, waitMs)) {
                continue;
            }
            reserveBeforeRead(false, 1, framedReserve);
            if (!running.load() || !isNetworkConnected()) {
                return ReadEnd::leftLink;
            }
            n = readLocked(framed.readPosition(), static_cast<int>(framed.missing()), sslError);
        }
        if (n > 0) {
            wantWrite = false;
            if (framed.commit(static_cast<std::size_t>(n), sink) != FramedMessageReader::Outcome::reading) {
                takeSecurityPause();
                getLogger()->e(tag, "{%p} %s - pausing for %ld milliseconds for %s", self(), framed.error().c_str(),
                               static_cast<long>(pauseMs.load()), serverText().c_str());
                return ReadEnd::ended;
            }
            continue;
        }
        wantWrite = sslError == SSL_ERROR_WANT_WRITE;
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            continue;
        }
        growReconnectPauseGuarded();
        if (sslError == SSL_ERROR_SSL && !framed.messageReceived()) {
            logSslErrors(framedErrorLine);
            takeSecurityPause();
            getLogger()->e(tag, "{%p} ssl error - pausing for %ld milliseconds for %s", self(),
                           static_cast<long>(pauseMs.load()), serverText().c_str());
        }
        ERR_clear_error();
        return ReadEnd::ended;
    }
    return ReadEnd::leftLink;
}
