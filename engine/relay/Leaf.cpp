// The link's life: start and stop, its "leafQ" tasks, the registration monitor and the hand-offs
// of the connection's reader.
#include "engine/relay/Leaf.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/Environment.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/SystemClock.hpp"
#include "shared/text/Uuid.hpp"

namespace {

constexpr const char* tag = "Leaf";
constexpr const char* uploadUdp = "UDP (SKU)";
constexpr const char* uploadTcp = "TCP (multiplexed forwardStreamMessage)";

} // namespace

Leaf::Leaf(ILeafNotifications* owner, void* ownerContext, std::string deviceId, std::string nodeId)
    : notifications(owner), context(ownerContext), device(std::move(deviceId)), node(std::move(nodeId)),
      id(Utils::generateUuid()), clock(&SystemClock::instance()), messagePool(std::make_unique<BufferPool>()),
      outboundPool(std::make_unique<BufferPool>())
{
    executor.setName("leafQ");
    executor.start(1);
}

Leaf::~Leaf()
{
    stop();
    // Tasks still queued own their buffers and registrations: discarding them gives those back
    // before the pools and tables they came from go.
    executor.stop();
    releaseTlsObjects();
    if (udpStreamer) {
        udpStreamer->stop();
        udpStreamer.reset();
    }
    // The writer holds messages of the outbound pool (a connection handed over while the link was
    // not started): they go back before the pool does.
    writer.stop(CloseBound::Deadline(0));
    messagePool.reset();
    outboundPool.reset();
    while (!registrations.empty()) {
        registrations.remove(registrations.all().front()->clientToken);
    }
    trackers.clear();
}

void Leaf::setServerHost(const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    host = value;
}

void Leaf::setClock(IClock* value)
{
    clock = value != nullptr ? value : &SystemClock::instance();
    transactions.setClock(clock);
}

void Leaf::setPoolLimits(std::uint64_t maxPooled, std::uint64_t maxActive)
{
    for (BufferPool* pool : {messagePool.get(), outboundPool.get(), &receivePool}) {
        if (maxPooled != 0) {
            pool->setMaxPooledObjects(maxPooled);
        }
        if (maxActive != 0) {
            pool->setMaxActiveObjects(maxActive);
        }
    }
}

void Leaf::setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingQsUdpStreaming& settings)
{
    udpStreamingSettings = settings;
}

void Leaf::setNetworkAvailable(std::function<bool()> available)
{
    networkAvailable = std::move(available);
}

void Leaf::setAddressLookup(AsyncAddressResolver::Lookup lookup)
{
    addressLookup = std::move(lookup);
}

std::int64_t Leaf::now() const
{
    return clock->nowMs();
}

bool Leaf::isNetworkConnected() const
{
    return networkAvailable ? networkAvailable() : networkUp.load();
}

void Leaf::networkConnected(bool up)
{
    getLogger()->d(tag, "networkConnected: %s", up ? "connected" : "disconnected");
    networkUp.store(up);
    if (up) {
        pauseMs.store(0);
        pauseCut.store(true);
    }
}

// ---- start and stop ------------------------------------------------------------------------------

bool Leaf::start()
{
    // A stop still finishing elsewhere ends its wait now; one never finished ends here.
    stopCut.store(true);
    std::unique_lock<std::mutex> lock(lifecycleMutex);
    finishStopLocked();
    stopCut.store(false);
    bool result = false;
    const bool ran = executor.submitAndWait("start", [this, &result] { startTask(result); });
    lock.unlock();
    kickStart();
    return ran && result;
}

void Leaf::requestStart()
{
    startWanted.store(true);
    stopCut.store(true);
    kickStart();
}

void Leaf::kickStart()
{
    // Set before the lock is tried: a holder that did not see it yet sees it after unlocking.
    if (!startWanted.load()) {
        return;
    }
    std::unique_lock<std::mutex> lock(lifecycleMutex, std::try_to_lock);
    // A start or a stop's rest under way kicks again once done; a stop begun and not finished
    // (its rest queued on the owner's finisher) does so when it finishes.
    if (!lock.owns_lock() || stopping.load() || !startWanted.exchange(false)) {
        return;
    }
    stopCut.store(false);
    if (!executor.submit("start", [this, generation = stopGeneration.load()] {
            if (generation == stopGeneration.load()) {
                bool result = false;
                startTask(result);
            }
        })) {
        getLogger()->e(tag, "{%p} start: the link's queue is stopped", self());
    }
}

void Leaf::startTask(bool& result)
{
    if (started.load()) {
        result = true;
        return;
    }
    if (trackers.empty()) {
        getLogger()->e(tag, "{%p} no usable quaystone in the cluster - not starting", self());
        return;
    }
    // The 1.2-only client method is deprecated: the version-flexible one is pinned to 1.2 on the
    // context instead, when the connection's context is made.
    tlsVersion12 = Utils::getEnvString("OSTREL_TLS_VERSION", "1.3") == "1.2";
    if (TLS_client_method() == nullptr) {
        releaseTlsObjects();
        getLogger()->e(tag, "{%p} TLS_client_method() failed", self());
        return;
    }
    getLogger()->i(tag, "{%p} using TLSv%s", self(), tlsVersion12 ? "1.2" : "1.3");
    getLogger()->d(tag, "{%p} starting", self());
    connected.store(false);
    ready.store(false);
    running.store(true);
    registrationWake.reset();
    monitorRunning.store(true);
    monitor = std::thread(&Leaf::registrationMonitorThread, this);
    // Tests that turn the reader off (setReaderThreadEnabled) drive the link through its hand-offs.
    if (readerThreadEnabled) {
        readerThreadHandle = std::thread(&Leaf::readerThread, this);
    }
    started.store(true);
    result = true;
}

void Leaf::stop()
{
    stopGeneration.fetch_add(1);
    startWanted.store(false);
    if (!started.load() && !stopping.load()) {
        getLogger()->d(tag, "{%p} stopping...", self());
        getLogger()->d(tag, "{%p} stopped", self());
        return;
    }
    beginStop();
    finishStop();
}

void Leaf::finishStop()
{
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        finishStopLocked();
    }
    // A start asked for meanwhile follows the stop.
    kickStart();
}

void Leaf::beginStop()
{
    stopGeneration.fetch_add(1);
    startWanted.store(false);
    if (!started.load() || stopping.load()) {
        return;
    }
    getLogger()->d(tag, "{%p} stopping...", self());
    // The groups' last datagrams leave before the connection closes: a mark behind every send
    // queued so far passes once the writer (or the side path) has written them. Waited for here
    // only within the close's bound; finishStop goes on waiting off the caller's queue.
    stopMark = markOutbound();
    (void)CloseBound::waitUntil([this] { return hasSent(*stopMark); });
    stopFinishByMs.store(CloseBound::finishDeadline().at());
    stopping.store(true);
}

void Leaf::finishStopLocked()
{
    if (!stopping.exchange(false)) {
        return;
    }
    const CloseBound::Deadline finishBy(stopFinishByMs.load());
    const std::shared_ptr<RelayOutboundMark> mark = std::move(stopMark);
    if (!CloseBound::waitUntil([&] { return stopCut.load() || hasSent(*mark); }, finishBy)) {
        getLogger()->w(tag, "{%p} stop: what the groups sent had not all left %lld ms after the stop began", self(),
                       static_cast<long long>(CloseBound::finishMs));
    }
    if (started.exchange(false)) {
        monitorRunning.store(false);
        registrationWake.notify();
        if (monitor.joinable()) {
            monitor.join();
        }
        running.store(false);
        // Ends a blocking read; every other wait of the reader looks at running within 100 ms.
        dropConnection();
        if (readerThreadHandle.joinable()) {
            readerThreadHandle.join();
        }
        // The writer, the streamer and the registrations belong to "leafQ": changed there, after
        // every task queued so far. A stopped queue runs nothing any more, so then it is done here.
        const CloseBound::Deadline flushUntil = stopCut.load() ? CloseBound::Deadline(0) : finishBy;
        if (!executor.submitAndWait("stop", [this, flushUntil] { stopTask(flushUntil); })) {
            if (!executor.isRunning()) {
                stopTask(flushUntil);
            }
        }
        releaseTlsObjects();
    }
    getLogger()->d(tag, "{%p} stopped", self());
}

void Leaf::stopTask(const CloseBound::Deadline& flushUntil)
{
    // What the throttled lines held back is said before the link goes quiet.
    const std::int64_t current = now();
    if (transactionTimeoutLines.heldBackCount() > 0) {
        getLogger()->e(tag, "{%p} %llu transactions timed out in all%s", self(),
                       static_cast<unsigned long long>(transactionTimeouts),
                       transactionTimeoutLines.admitAlways(current));
    }
    if (streamDiscardLines.heldBackCount() > 0) {
        getLogger()->w(tag, "{%p} %llu stream datagrams discarded unsent in all%s", self(),
                       static_cast<unsigned long long>(streamDiscards.load()), streamDiscardLines.admitAlways(current));
    }
    if (serverWorkLines.heldBackCount() > 0) {
        getLogger()->w(tag, "{%p} %llu requests of the server refused over the link's budget in all%s", self(),
                       static_cast<unsigned long long>(serverWorkRefused), serverWorkLines.admitAlways(current));
    }
    writer.stop(flushUntil);
    connected.store(false);
    ready.store(false);
    transactions.reset();
    stopUdpStreaming(flushUntil);
    resetStreamRegistrations();
}

// ---- registrations -----------------------------------------------------------------------------

std::uint16_t Leaf::registerStream(IStreamNotifications* owner, const std::string& missionId,
                                   const std::string& streamId, const std::string& multicastReflectRxAddress,
                                   std::int32_t multicastReflectRxPort, const std::string& multicastReflectTxAddress,
                                   std::int32_t multicastReflectTxPort, bool forwardToUnicastMesh,
                                   std::uint32_t securityLevel)
{
    auto registration = std::make_unique<StreamRegistration>();
    registration->owner = owner;
    registration->missionId = missionId;
    registration->streamId = streamId;
    registration->multicastReflectRxAddress = multicastReflectRxAddress;
    registration->multicastReflectRxPort = multicastReflectRxPort;
    registration->multicastReflectTxAddress = multicastReflectTxAddress;
    registration->multicastReflectTxPort = multicastReflectTxPort;
    registration->forwardToUnicastMesh = forwardToUnicastMesh;
    registration->securityLevel = securityLevel;
    registration->gate = std::make_shared<StreamOwnerGate>(owner);
    const std::shared_ptr<StreamOwnerGate> gate = registration->gate;
    std::string error;
    std::uint16_t token = 0;
    {
        // The token is the book's; "leafQ" takes the registration under it in the order queued here.
        std::lock_guard<std::mutex> lock(bookMutex);
        auto entry = std::make_unique<StreamRegistration>();
        entry->missionId = missionId;
        entry->streamId = streamId;
        token = book.add(std::move(entry), error);
        if (token != 0) {
            registration->clientToken = token;
            // The registration travels inside the task, so a discarded task frees it.
            if (executor.submit("registerStream", [this, owned = std::move(registration)]() mutable {
                    registerStreamTask(std::move(owned));
                })) {
                gates.emplace(token, gate);
            } else {
                book.remove(token);
                token = 0;
                error = "the link's queue is stopped";
            }
        }
    }
    if (token == 0) {
        getLogger()->e(tag, "{%p} %s", self(), error.c_str());
    }
    return token;
}

void Leaf::registerStreamTask(std::unique_ptr<StreamRegistration> registration)
{
    std::string error;
    const std::uint16_t token = registration->clientToken;
    if (registrations.addAs(std::move(registration), token, error) == 0) {
        // The book refuses what the table would: not reached while both follow one order.
        getLogger()->e(tag, "{%p} %s", self(), error.c_str());
        return;
    }
    registrationWake.notify();
}

bool Leaf::unregisterStream(std::uint16_t clientToken)
{
    std::shared_ptr<StreamOwnerGate> gate;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(bookMutex);
        auto found = gates.find(clientToken);
        if (found == gates.end()) {
            queued = executor.isRunning();
        } else {
            gate = std::move(found->second);
            gates.erase(found);
            book.remove(clientToken);
            queued = executor.submit("unregisterStream", [this, clientToken] { unregisterStreamTask(clientToken); });
        }
    }
    if (!gate) {
        getLogger()->d(tag, "{%p} stream not registered", self());
        return queued;
    }
    if (IStreamNotifications* owner = closeGate(*gate)) {
        owner->onStreamDisconnected(streamLink, clientToken, IStreamNotifications::reasonUnregistered);
    }
    return queued;
}

IStreamNotifications* Leaf::closeGate(StreamOwnerGate& gate)
{
    IStreamNotifications* owner = gate.owner.exchange(nullptr);
    // A call under way on "leafQ" is one of the owner's own short hand-offs (they only copy and
    // post), not the queue behind it: waited for, so the owner may go once this returns. On
    // "leafQ" itself (an owner let go inside its own call) there is nothing to wait for.
    if (TaskExecutor::current() == &executor) {
        return owner;
    }
    if (!CloseBound::waitUntil([&] { return !gate.calling.load(); })) {
        getLogger()->w(tag,
                       "{%p} unregistering a stream while the link is inside a call to its group: waiting for "
                       "the call to return",
                       self());
        while (gate.calling.load()) {
            std::this_thread::yield();
        }
    }
    return owner;
}

Leaf::OwnerCall::OwnerCall(const StreamRegistration* registration)
{
    if (registration == nullptr) {
        return;
    }
    gate = registration->gate.get();
    if (gate == nullptr) {
        notifications = registration->owner;
        return;
    }
    // Marked before the owner is read, both sequentially consistent: a close that took the owner
    // away either is seen here, or sees this call and waits for it.
    gate->calling.store(true);
    notifications = gate->owner.load();
}

Leaf::OwnerCall::~OwnerCall()
{
    if (gate != nullptr) {
        gate->calling.store(false);
    }
}

void Leaf::unregisterStreamTask(std::uint16_t clientToken)
{
    std::unique_ptr<StreamRegistration> registration = registrations.remove(clientToken);
    if (!registration) {
        getLogger()->d(tag, "{%p} stream not registered", self());
        return;
    }
    if (started.load() && connected.load() && ready.load() && registration->serverToken != 0) {
        getLogger()->d(tag, "{%p} sending stream unregistration, ttms=%d", self(), transactionTimeoutMs());
        ProtocolUtils::OutboundMessage message(outboundPool.get(), writerQueue(),
                                               ProtocolUtils::Op::unregisterStreamRequest);
        message.set("serverToken", static_cast<unsigned>(registration->serverToken));
        message.send(beginTransaction());
    }
}

void Leaf::resetStreamRegistrations()
{
    registrations.reset();
}

void Leaf::sendPendingRegistrations()
{
    if (!connected.load() || !ready.load()) {
        return;
    }
    const int timeoutMs = transactionTimeoutMs();
    for (StreamRegistration* registration : registrations.takeUnsent()) {
        getLogger()->d(tag, "{%p} sending stream registration for [%s/%s] [%u], ttms=%d", self(),
                       registration->missionId.c_str(), registration->streamId.c_str(),
                       static_cast<unsigned>(registration->clientToken), timeoutMs);
        ProtocolUtils::OutboundMessage message(outboundPool.get(), writerQueue(),
                                               ProtocolUtils::Op::registerStreamRequest);
        message.set("leafId", id);
        message.set("deviceId", device);
        message.set("nodeId", node);
        message.set("missionId", registration->missionId);
        message.set("streamId", registration->streamId);
        message.set("clientToken", static_cast<unsigned>(registration->clientToken));
        message.set("multicastReflectRxAddress", registration->multicastReflectRxAddress);
        message.set("multicastReflectRxPort", static_cast<unsigned>(registration->multicastReflectRxPort & 0xFFFF));
        message.set("multicastReflectTxAddress", registration->multicastReflectTxAddress);
        message.set("multicastReflectTxPort", static_cast<unsigned>(registration->multicastReflectTxPort & 0xFFFF));
        message.set("forwardToUnicastMesh", registration->forwardToUnicastMesh);
        message.set("securityLevel", registration->securityLevel);
        // A request the pool refused stays pending until the next reset, as an unanswered one.
        message.send(beginTransaction());
    }
}

void Leaf::registrationMonitorThread()
{
    platformSetThreadName("leafRegMonitor");
    getLogger()->d(tag, "{%p} registration monitor started", self());
    for (;;) {
        registrationWake.wait();
        if (!monitorRunning.load()) {
            break;
        }
        executor.submit("registrationMonitorThread", [this] { sendPendingRegistrations(); });
    }
    getLogger()->d(tag, "{%p} registration monitor stopped", self());
    platformForgetThreadName();
}

// ---- outbound ----------------------------------------------------------------------------------

void Leaf::sendStreamBlob(std::uint16_t clientToken, ReferencedBuffer* buffer, unsigned flags)
{
    if (buffer == nullptr) {
        return;
    }
    // The task owns its reference: run or discarded, it is released once.
    executor.submit("sendStreamBlob", [this, clientToken, held = RefPtr<ReferencedBuffer>(buffer), flags] {
        sendStreamBlobTask(clientToken, held.get(), flags);
    });
}

void Leaf::sendStreamBlobTask(std::uint16_t clientToken, ReferencedBuffer* buffer, unsigned flags)
{
    if (!started.load()) {
        discardStreamDatagram("the link is stopped");
        return;
    }
    const StreamRegistration* registration = registrations.byClientToken(clientToken);
    if (registration == nullptr || registration->serverToken == 0) {
        // Between connections (a failover) or before the server took the stream: it has nowhere to
        // go, and a transmission's end must not say it left.
        discardStreamDatagram(registration == nullptr ? "its stream is not registered"
                                                      : "its stream is not registered with the server (yet)");
        return;
    }
    IReferencedBufferQueue* queue = writerQueue();
    if (flags != 0 && udpUploadQualifies()) {
        queue = udpStreamer.get();
    }
    // Only "leafQ" takes from the pool: room seen here is room the message gets.
    if (!outboundPool->hasRoomFor(1)) {
        // Held by messages the server does not read, while what it sends is read on (the
        // reader's buffers are a pool of their own).
        ++outboundDrops;
        streamDiscards.fetch_add(1, std::memory_order_release);
        if (const char* note = outboundDropLines.admit(now())) {
            getLogger()->w(tag,
                           "{%p} outbound message buffers all in use - a stream datagram discarded (%llu in all)%s",
                           self(), static_cast<unsigned long long>(outboundDrops), note);
        }
    } else {
        ProtocolUtils::OutboundMessage message(outboundPool.get(), queue, ProtocolUtils::Op::forwardStreamMessage);
        if (message.send(0, buffer->data(), buffer->size(), registration->serverToken) == 0) {
            discardStreamDatagram("it could not be queued");
        }
    }
    reportUploadPath();
}

void Leaf::discardStreamDatagram(const char* why)
{
    const std::uint64_t count = streamDiscards.fetch_add(1, std::memory_order_release) + 1;
    if (const char* note = streamDiscardLines.admit(now())) {
        getLogger()->w(tag, "{%p} a stream datagram discarded unsent: %s (%llu discarded in all)%s", self(), why,
                       static_cast<unsigned long long>(count), note);
    }
}

std::uint64_t Leaf::discardedCount() const
{
    return streamDiscards.load(std::memory_order_acquire) + writer.discarded()
           + sidePathCounts.discarded.load(std::memory_order_acquire);
}

std::shared_ptr<RelayOutboundMark> Leaf::markOutbound()
{
    auto mark = std::make_shared<RelayOutboundMark>();
    const bool queued = started.load() && executor.submit("markOutbound", [this, mark] {
        mark->writerUpTo = writer.taken();
        mark->sidePathUpTo = sidePathCounts.taken.load(std::memory_order_relaxed);
        mark->placed.store(true, std::memory_order_release);
    });
    if (!queued) {
        mark->placed.store(true, std::memory_order_release); // nothing of the link will send any more
    }
    return mark;
}

bool Leaf::hasSent(const RelayOutboundMark& mark) const
{
    // A stopped link sent, or counted as dropped, what it held when it stopped.
    if (!started.load()) {
        return true;
    }
    if (!mark.placed.load(std::memory_order_acquire)) {
        return false;
    }
    return writer.settled() >= mark.writerUpTo
           && sidePathCounts.settled.load(std::memory_order_acquire) >= mark.sidePathUpTo;
}

bool Leaf::udpUploadQualifies() const
{
    return udpStreamer && udpStreamer->isConnected() && udpUploadEnabled;
}

void Leaf::reportUploadPath()
{
    const bool udp = udpUploadQualifies();
    if (!uploadPathReported) {
        getLogger()->i(tag, "{%p} stream upload to qs using %s", self(), udp ? uploadUdp : uploadTcp);
    } else if (udp != uploadPathIsUdp) {
        getLogger()->i(tag, "{%p} stream upload to qs switched from %s to %s", self(),
                       uploadPathIsUdp ? uploadUdp : uploadTcp, udp ? uploadUdp : uploadTcp);
    }
    uploadPathReported = true;
    uploadPathIsUdp = udp;
}

void Leaf::stopUdpStreaming(const CloseBound::Deadline& flushUntil)
{
    udpUploadEnabled = false;
    if (udpStreamer) {
        udpStreamer->stop(flushUntil);
        udpStreamer.reset();
        // Its socket is gone, and what it held unread with it.
        sideUnreadSinceMs.store(caughtUp, std::memory_order_release);
    }
    reportUploadPath();
}

// ---- upkeep ------------------------------------------------------------------------------------

bool Leaf::performHouseKeeping()
{
    return executor.submit("performHouseKeeping", [this] { performHouseKeepingTask(); });
}

void Leaf::performHouseKeepingTask()
{
    messagePool->housekeeping();
    outboundPool->housekeeping();
    receivePool.housekeeping();
    if (!started.load()) {
        return;
    }
    if (!connected.load() || !ready.load()) {
        transactions.reset();
        return;
    }
    transactions.checkTimeouts();
    if (std::exchange(transactionsExpired, false)) {
        dropConnection();
    }
    if (udpStreamer) {
        udpStreamer->performHouseKeeping();
    }
    reportUploadPath();
}

bool Leaf::sendRoundtripRequest()
{
    return executor.submit("sendRoundtripRequest", [this] { sendRoundtripRequestTask(); });
}

void Leaf::sendRoundtripRequestTask()
{
    if (!connected.load() || !ready.load()) {
        return;
    }
    const std::int64_t current = now();
    getLogger()->d(tag, "{%p} sending roundtrip request, ttms=%d", self(), transactionTimeoutMs());
    ProtocolUtils::OutboundMessage message(outboundPool.get(), writerQueue(), ProtocolUtils::Op::roundtripRequest);
    message.set("clientTs", static_cast<std::uint64_t>(current));
    if (udpStreamer && udpStreamer->isConnected()) {
        std::uint64_t interval = udpStreamingSettings.keepaliveIntervalSecs;
        interval = interval <= 5 ? 5 : interval >= 60 ? 60 : interval;
        const std::int64_t lastRx = udpStreamer->lastRxTs();
        if (lastRx != 0 && current >= lastRx && static_cast<std::uint64_t>(current - lastRx) <= 3000 * interval) {
            message.set("skuUdpRxOk", true);
            message.set("skuUdpLastRxTs", static_cast<std::uint64_t>(lastRx));
        }
    }
    message.send(beginTransaction());
}

void Leaf::sendHello()
{
    if (!connected.load() || !ready.load()) {
        return;
    }
    getLogger()->d(tag, "{%p} sending hello", self());
    ProtocolUtils::OutboundMessage message(outboundPool.get(), writerQueue(), ProtocolUtils::Op::hello);
    message.set("capabilities", ProtocolUtils::helloPayload().at("capabilities"));
    message.send(0);
}

int Leaf::transactionTimeoutMs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentMember != nullptr ? currentMember->member.transactionTimeoutMs : cluster.transactionTimeoutMs;
}

std::uint32_t Leaf::beginTransaction()
{
    const int timeoutMs = transactionTimeoutMs();
    return transactions.begin(&Leaf::onTransactionTimeout, this,
                              static_cast<std::uint32_t>(timeoutMs > 0 ? timeoutMs : 10000));
}

bool Leaf::onTransactionTimeout(std::uint32_t transactionId, void* user)
{
    // Called by the upkeep's look at the deadlines, on "leafQ".
    static_cast<Leaf*>(user)->transactionExpired(transactionId);
    return true;
}

void Leaf::transactionExpired(std::uint32_t transactionId)
{
    // A server that answers nothing lets every request it was sent expire at once: one line, one
    // drop of the connection, and a count.
    ++transactionTimeouts;
    transactionsExpired = true;
    if (const char* note = transactionTimeoutLines.admit(now())) {
        getLogger()->e(tag, "{%p} transaction timeout on txn %u, dropping connection%s", self(), transactionId, note);
    }
}

void Leaf::dropConnection()
{
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (connectionSocket >= 0) {
            ::shutdown(connectionSocket, SHUT_RDWR);
        }
    }
    // The server tokens die with the connection. Run where the tables live: on "leafQ" in place,
    // from anywhere else as a task.
    if (TaskExecutor::current() == &executor) {
        resetStreamRegistrations();
    } else {
        executor.submit("readerThread", [this] { resetStreamRegistrations(); });
    }
}

nlohmann::json Leaf::connectionDetail() const
{
    QsTracker::Address address;
    const char* protocol = "(unknown)";
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (currentMember != nullptr) {
            address = currentMember->current();
            protocol = currentMember->protocolName();
        } else {
            address.host = host;
        }
    }
    nlohmann::json detail = nlohmann::json::object();
    detail["internalId"] = id;
    detail["host"] = address.host;
    detail["port"] = address.port;
    detail["protocol"] = protocol;
    detail["path"] = address.path;
    return nlohmann::json{{"quaystoneConnectionDetail", std::move(detail)}};
}

// ---- the reader's hand-offs --------------------------------------------------------------------

bool Leaf::readerUseMember(std::size_t index)
{
    return executor.submitAndWait("readerThread", [this, index] { useMember(index); });
}

bool Leaf::readerConnected(SSL* ssl, int socket, const sockaddr_storage& peer, bool webSocket)
{
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        connectionSocket = socket;
    }
    return executor.submitAndWait("readerThread",
                                  [this, ssl, &peer, webSocket] { handleConnected(ssl, peer, webSocket); });
}

void Leaf::handleConnected(SSL* ssl, const sockaddr_storage& peer, bool webSocket)
{
    peerAddress = peer;
    writer.setConnectionMutex(&connectionMutex);
    writer.setWebSocket(webSocket);
    writer.start(ssl);
    resetStreamRegistrations();
    transactions.reset();
    connected.store(true);
    ready.store(true);
    executor.submit("sendHello", [this] { sendHello(); });
    registrationWake.notify();
}

bool Leaf::readerDisconnected()
{
    const bool ran = executor.submitAndWait("readerThread", [this] { handleDisconnected(); });
    if (!ran) {
        // Only a stopped queue refuses, and stop has ended the writer then.
        writer.stop(CloseBound::holdDeadline());
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        connectionSocket = -1;
    }
    return ran;
}

void Leaf::handleDisconnected()
{
    // Started and stopped on "leafQ" only, so a stop never races a connection's start. Stopped
    // before the reader frees the connection object the writer uses. The connection is gone: what
    // the writer still holds has nowhere to go.
    writer.stop(CloseBound::holdDeadline());
    transactions.reset();
    connected.store(false);
    ready.store(false);
    for (StreamRegistration* registration : registrations.all()) {
        const OwnerCall call(registration);
        if (call.owner() != nullptr) {
            call.owner()->onStreamDisconnected(streamLink, registration->clientToken,
                                               IStreamNotifications::reasonNoLink);
        }
    }
    nlohmann::json detail = connectionDetail();
    detail["quaystoneConnectionDetail"]["reason"] = isNetworkConnected() ? 3 : 1;
    if (notifications != nullptr) {
        notifications->onLeafDisconnected(this, context, detail);
    }
    resetStreamRegistrations();
}

bool Leaf::readerResetRegistrations()
{
    return executor.submitAndWait("readerThread", [this] { resetStreamRegistrations(); });
}

bool Leaf::readerMessage(const unsigned char* bytes, std::size_t length)
{
    std::string error;
    if (!ProtocolUtils::MessageHeader::validateDatagram(bytes, length, error)) {
        getLogger()->e(tag, "{%p} %s - dropping connection", self(), error.c_str());
        return false;
    }
    const std::size_t whole = ProtocolUtils::headerSize + ((std::size_t{bytes[8]} << 8) | std::size_t{bytes[9]});
    ReferencedBuffer* buffer = messagePool->get(bytes, whole);
    if (buffer == nullptr) {
        return true;
    }
    ProtocolUtils::MessageHeader::toHostOrder(buffer->data());
    // A reader handing messages on this way takes no packet buffers ahead: its datagrams take
    // theirs when handed on.
    queueReadMessage(buffer, nullptr);
    return true;
}
