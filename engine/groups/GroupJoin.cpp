// Joining and leaving, the direct datagram connections and the connection events they raise.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cctype>

#include "engine/groups/IGroupHost.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/net/NetworkUtils.hpp"
#include "shared/net/PCapper.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"

namespace {
constexpr const char* logTag = "Group";
// How long a presence group's leave waits for its last announcement to leave, within the bound of
// the close (CloseBound).
constexpr int64_t leaveFlushLimitMs = 50;
// The status of a transmission that has no path: the one a begin on a group not connected gets.
constexpr int32_t txStatusNotConnected = -3;

bool isNumericAddress(const std::string& text)
{
    return Utils::isIpv4Address(text.c_str()) || Utils::isIpv6Address(text.c_str());
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::string other(b);
    if (a.size() != other.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    }
    return true;
}
} // namespace

void Group::join()
{
    if (joined) {
        notifications.onGroupJoined(id.c_str(), nullptr);
        return;
    }
    joined = true;
    leaving = false;
    // Bridge transmitters that outlived a leave pace their audio again.
    updateTxTimerRegistration();
    connection.resetForJoin();
    resetPresenceTiming();

    if (!relayLinks.empty()) {
        registerRelayStreams();
        connection.joinedOnRelay(config.enableMulticastFailover,
                                 static_cast<uint32_t>(std::max(0, config.multicastFailoverSecs)),
                                 static_cast<uint64_t>(Utils::getMonotonicMs()));
    } else {
        connection.joinedDirect();
        if (!openDirectPath()) {
            // Without its main connection the group could never connect: the join failed, and
            // leaves the group unjoined so that a later one (once the device exists) can succeed.
            joined = false;
            connection.left();
            updateTxTimerRegistration();
            notifications.onGroupJoinFailed(id.c_str(), nullptr);
            return;
        }
    }

    notifications.onGroupJoined(id.c_str(), nullptr);
    refreshPresence();
    if (!config.blockAdvertising)
        host->advertiseGroup(id.c_str(), getType(), config.rx.address.c_str(), config.rx.port,
                             config.tx.address.c_str(), config.tx.port);
    startPacketCapture();
}

void Group::leave(bool reportLeft)
{
    // Everything this leave waits for (its paths' last datagrams, a link's marks) shares one
    // bound, well inside what the main queue's watchdog allows a task.
    CloseBound::Scope close;
    leaving = true;
    // Sources end with the membership, whether or not the group was joined, and so does a
    // reception the host was told of: a later join starts the next one afresh.
    destroyAllInboundProcessors();
    endReception();
    host->unadvertiseGroup(id.c_str());
    if (!joined) {
        if (reportLeft)
            notifications.onGroupLeft(id.c_str(), nullptr);
        refreshPresence();
        updateTxTimerRegistration();
        return;
    }
    if (isAudioGroup()) {
        endTx(txStatusEnded);
        // A direct path sends what it holds as it closes (below); relay links go on sending after
        // the leave, and their marks are waited for only within the close's bound before the end
        // is reported (saying so when they had not passed).
        if (pendingTxEnd && !pendingTxEnd->relayMarks.empty())
            (void)CloseBound::waitUntil([this] { return pendingTxEndSettled(); });
    } else if (isPresenceGroup()) {
        // The last announcement (it tells the other nodes this one is going) must leave before
        // the connections close, but the main queue waits for the network only so long.
        sendPresence();
        const CloseBound::Deadline until(
            std::min(CloseBound::holdDeadline().at(), CloseBound::nowMs() + leaveFlushLimitMs));
        const bool flushed = CloseBound::waitUntil(
            [this] { return (mainConnection == nullptr || mainConnection->isQueueEmpty()) && relayQueuesEmpty(); },
            until);
        if (!flushed)
            getLogger()->w(logTag, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                           static_cast<void*>(this), static_cast<unsigned long long>(leaveFlushLimitMs));
    }
    joined = false;
    connection.left();
    closeDirectConnections();
    settlePendingTxEnd("the group left");
    unregisterRelayStreams();
    if (isPresenceGroup())
        reportAllNodesUndiscovered();
    if (reportLeft) {
        notifications.onGroupLeft(id.c_str(), nullptr);
        notifications.onGroupDisconnected(id.c_str(), nullptr);
    }
    refreshPresence();
    stopPacketCapture();
    updateTxTimerRegistration();
}

IDatagramSocketConnection* Group::makeDirectConnection(const std::string& deviceName, std::uint64_t context)
{
    return host->createDatagramConnection(deviceName, "GRP:" + id, 0, this, context);
}

void Group::openDirectConnections()
{
    (void)openDirectPath();
}

bool Group::openDirectPath()
{
    if (config.appTransport.enabled && equalsIgnoringCase(config.appTransport.id, "blackhole"))
        return true; // joined without a network path: never connected
    if (mainConnection != nullptr)
        return true; // a repeated failover of a relay group: the direct path is open already

    const int rejoinSecs = host->getPolicy().networking.multicastRejoinSecs;
    mainConnection = makeDirectConnection(config.appTransport.enabled ? config.appTransport.id : std::string(), 0);
    if (mainConnection == nullptr) {
        getLogger()->f(logTag, "cannot create direct datagram socket connection for '%s'",
                       config.appTransport.id.c_str());
        return false;
    }
    mainConnection->setMulticastRejoinSecs(rejoinSecs);
    mainConnection->setNicName(config.interfaceName.c_str());
    mainConnection->setRxAddress(config.rx.address.c_str());
    mainConnection->setRxPort(config.rx.port);
    mainConnection->setTxAddress(config.tx.address.c_str());
    mainConnection->setTxPort(config.tx.port);
    mainConnection->setTxPriority(config.txOptions.priority);
    mainConnection->setTxTtl(config.txOptions.ttl);
    txConnection = mainConnection;
    txFromMark = 0; // a transmission under way goes on over this fresh connection from its first item
    if (!mainConnection->start()) {
        // The connection refused its settings and will never report: say so once, or the host
        // sees a joined group that never connects and no failure.
        getLogger()->e(logTag, "{%p} direct connection for '%s' refused its settings", static_cast<void*>(this),
                       id.c_str());
        postConnectionTask("onPacketReceiverConnectFailed", &Group::onDirectConnectFailedTask);
    }

    if (config.appTransport.enabled)
        return true;
    if (isNumericAddress(config.rtcpPresenceRx.address)) {
        rtcpPresenceConnection = makeDirectConnection(std::string(), 1);
        if (rtcpPresenceConnection != nullptr) {
            rtcpPresenceConnection->setMulticastRejoinSecs(rejoinSecs);
            rtcpPresenceConnection->setNicName(config.interfaceName.c_str());
            rtcpPresenceConnection->setRxAddress(config.rtcpPresenceRx.address.c_str());
            rtcpPresenceConnection->setRxPort(config.rtcpPresenceRx.port);
            rtcpPresenceConnection->start();
        }
    }
    if (isNumericAddress(config.priorityTranslation.rx.address)) {
        priorityTranslationConnection = makeDirectConnection(std::string(), 2);
        if (priorityTranslationConnection != nullptr) {
            priorityTranslationConnection->setMulticastRejoinSecs(rejoinSecs);
            priorityTranslationConnection->setNicName(config.interfaceName.c_str());
            priorityTranslationConnection->setRxAddress(config.priorityTranslation.rx.address.c_str());
            priorityTranslationConnection->setRxPort(config.priorityTranslation.rx.port);
            priorityTranslationConnection->setTxAddress(config.priorityTranslation.tx.address.c_str());
            priorityTranslationConnection->setTxPort(config.priorityTranslation.tx.port);
            priorityTranslationConnection->start();
        }
    }
    return true;
}

void Group::closeDirectConnections()
{
    // A leave's own bound when called from one; its own on a failover.
    CloseBound::Scope close;
    if (pendingTxEnd && pendingTxEnd->connection != nullptr) {
        // Its close waits, within the close's bound, for what it holds to leave: the end follows,
        // before the connection goes, and says so when they had not all left.
        pendingTxEnd->connection->beginClose();
        settlePendingTxEnd("its connection closed");
    } else if (transmitting && txConnection != nullptr) {
        // The transmission goes on over another path (its relay came back): what it handed this
        // one must have left, or its end cannot say that every datagram did.
        txConnection->beginClose();
        txPathLost = txPathLost
                     || txConnection->outboundFate(txFromMark, txConnection->outboundMark())
                            != IDatagramSocketConnection::OutboundFate::left;
    }
    // What the connections still send, they send off the main queue; the group stays until then.
    const RefPtr<ReferenceCountedObject> self(static_cast<ReferenceCountedObject*>(this));
    host->releaseDatagramConnection(priorityTranslationConnection, self);
    host->releaseDatagramConnection(rtcpPresenceConnection, self);
    host->releaseDatagramConnection(mainConnection, self);
    priorityTranslationConnection = nullptr;
    rtcpPresenceConnection = nullptr;
    mainConnection = nullptr;
    txConnection = nullptr;
}

std::string Group::directPeer() const
{
    return mainConnection == nullptr ? std::string() : mainConnection->describe();
}

void Group::refreshPresence()
{
    host->updatePresenceForGroup(id.c_str());
}

void Group::resetPresenceTiming()
{
    lastPresenceSentMs = 0;
    nextPresenceDueMs = 0;
    firstAnnouncementSent = false;
}

void Group::reportConnected(const ConfigurationObjects::GroupConnectionDetail& detail)
{
    notifications.onGroupConnected(id.c_str(), ConfigurationObjects::buildGroupConnectionDetailJson(detail).c_str());
}

void Group::reportConnectFailed(const ConfigurationObjects::GroupConnectionDetail& detail)
{
    notifications.onGroupConnectFailed(id.c_str(),
                                       ConfigurationObjects::buildGroupConnectionDetailJson(detail).c_str());
}

void Group::reportDisconnected(const ConfigurationObjects::GroupConnectionDetail& detail)
{
    notifications.onGroupDisconnected(id.c_str(), ConfigurationObjects::buildGroupConnectionDetailJson(detail).c_str());
}

void Group::checkFailover()
{
    performFailoverCheck(Utils::getMonotonicMs());
}

void Group::performFailoverCheck(int64_t nowMs)
{
    // A deadline left from before a leave must not open a path for a group that is not joined.
    if (!joined || leaving)
        return;
    connection.checkFailover(static_cast<uint64_t>(nowMs));
}

void Group::postConnectionTask(const char* name, void (Group::*task)())
{
    // The reference travels with the task; a refused post drops it with the task.
    if (dying.load())
        return;
    queue->submit(name, [group = RefPtr<Group>(this), task] { ((*group).*task)(); });
}

void Group::onPacketReceiverConnected(std::uint64_t context)
{
    getLogger()->d(logTag, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this),
                   reinterpret_cast<void*>(context));
    if (context == 0)
        postConnectionTask("onPacketReceiverConnected", &Group::onDirectConnectedTask);
}

void Group::onPacketReceiverConnectFailed(std::uint64_t context)
{
    getLogger()->w(logTag, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
                   reinterpret_cast<void*>(context));
    if (context == 0)
        postConnectionTask("onPacketReceiverConnectFailed", &Group::onDirectConnectFailedTask);
}

void Group::onPacketReceiverDisconnected(std::uint64_t context)
{
    getLogger()->d(logTag, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this),
                   reinterpret_cast<void*>(context));
    if (context == 0)
        postConnectionTask("onPacketReceiverDisconnected", &Group::onDirectDisconnectedTask);
}

// Stopping a connection at leave makes it report its disconnection after the leave reported the
// group's own; a group that is not joined has nothing left to report.
void Group::onDirectConnectedTask()
{
    if (!joined)
        return;
    connection.onDirectConnected(config.enableMulticastFailover);
}

void Group::onDirectConnectFailedTask()
{
    if (!joined)
        return;
    connection.onDirectConnectFailed();
}

void Group::onDirectDisconnectedTask()
{
    if (!joined)
        return;
    connection.onDirectDisconnected();
    // A host's network device disconnects a joined group only when the host withdrew it: nothing
    // the transmission sends goes anywhere from now on, and its end says so.
    if (!config.appTransport.enabled || isConnected())
        return;
    if (transmitting) {
        getLogger()->w(logTag, "{%p} %s: the network device was withdrawn during a transmission, which ends",
                       static_cast<void*>(this), id.c_str());
        endTx(txStatusNotConnected);
    }
    // What the device still held was discarded as it went: an end waiting for it is told now.
    if (pendingTxEnd && pendingTxEnd->connection != nullptr)
        settlePendingTxEnd("its network device was withdrawn");
}

std::size_t Group::onPacketReceiverRoom(std::uint64_t, std::size_t wanted)
{
    return host->reserveInboundPacketBuffers(wanted);
}

void Group::onPacketReceiverReadsHeld(std::uint64_t context, std::int64_t unreadForMs)
{
    if (context < receiveContexts)
        readHolds[context].held(host->getReceiveBacklog(), nowMs() - std::max<std::int64_t>(0, unreadForMs));
}

void Group::onPacketReceiverDrained(std::uint64_t context)
{
    if (context < receiveContexts)
        readHolds[context].drained(nowMs());
}

void Group::onPacketReceiverDatagramsLost(std::uint64_t, std::uint32_t count)
{
    host->countDatagramsLostUnread(id, count);
}

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                                  std::size_t length)
{
    return host->allocatePacketBuffer(bytes, length);
}
