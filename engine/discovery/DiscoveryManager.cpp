/*
 * Finds talkgroups, services and assets announced on the network, keeps them in tables with
 * deadlines and reports disappearances to a listener. The sockets that start() opens carry a
 * context number; a received datagram is queued as a task on the executor, and handlePacket()
 * picks its reader by that number. performHousekeeping() is the ageing side: it drops rows whose
 * deadline has come and sends due SAP adverts. The tables, the listener and the log throttles
 * share the recursive state.lock(), under which the listener is called. Executor, connection
 * closer and configuration belong before start(); stop() closes the sockets and then empties the
 * tables.
 */
#include "engine/discovery/DiscoveryManager.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/discovery/DiscoveryState.hpp"
#include "engine/transport/UdpSocketConnection.hpp"
#include "shared/crypto/Digester.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/platform/PlatformServiceDiscovery.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "DiscoveryManager";
// This group and port 1900 are the standard SSDP ones, so what arrives on the Mirolan sockets goes
// through the same reader as plain SSDP.
constexpr const char* mirolanMulticastAddress = "239.255.255.250";
constexpr const char* mirolanBroadcastAddress = "255.255.255.255";
constexpr int mirolanPort = 1900;
constexpr int64_t warningThrottleMs = 10000;

using Lock = std::lock_guard<std::recursive_mutex>;

// Folds without asking the locale, unlike toupper, so bytes outside a to z, UTF-8 sequences
// included, pass through unchanged.
char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The deadline itself already counts as expired: at 5000 a deadline of 5000 is over, one of 5001
// is not. The comparison is unsigned, so now must not be negative, and a negative deadline cast by
// a caller becomes a huge one that does not come due.
bool expired(int64_t now, uint64_t deadline)
{
    return static_cast<uint64_t>(now) >= deadline;
}

} // namespace

const char* const DiscoveryManager::sapDigestSeed = "{61C9C4F2-3D3B-45AA-80F4-36DCF7E12FEB}";

// Orders by folded characters, then by length, and last by the raw bytes. The last step keeps keys
// that differ only in case distinct yet side by side: "AB" and "ab" fold alike, and "AB" comes
// first because 'A' is 65 and 'a' is 97.
bool DiscoveryManager::CaseFoldedLess::operator()(const std::string& a, const std::string& b) const
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = upperAscii(a[i]);
        const char y = upperAscii(b[i]);
        // Compared as unsigned bytes, so that those from 0x80 up sort after ASCII whether or not
        // the platform's char is signed.
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

DiscoveryManager::DiscoveryManager(DiscoveryState& discoveryState) : state(discoveryState)
{
    receivePool.setMaxActiveObjects(maxReceiveBuffers);
}

DiscoveryManager::~DiscoveryManager()
{
    // Rows still in the tables are reported gone from here, so the listener must outlive the
    // manager or be taken out with setListener(nullptr) first.
    stop();
}

// ---------------------------------------------------------------------------------------------
// Set-up

void DiscoveryManager::setExecutor(TaskExecutor* queue)
{
    // The receive path loads this pointer without the lock. While it is null, datagrams and
    // connection events are dropped.
    executor = queue;
}

void DiscoveryManager::setConnectionCloser(ConnectionCloser closer)
{
    // Stored without the lock and read the same way by closeConnections(), so it must not change
    // while a stop may be running.
    connectionCloser = std::move(closer);
}

void DiscoveryManager::setPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    packetAllocator = allocator;
}

void DiscoveryManager::setListener(IDiscoveryListener* discoveryListener)
{
    // Callbacks in housekeeping and stop() run under this lock, so a swap waits for one in
    // progress on another thread.
    Lock lock(state.lock());
    listener = discoveryListener;
}

void DiscoveryManager::setMulticastRejoinSecs(int32_t seconds)
{
    // Read only when a connection is opened: a change takes effect at the next start.
    rejoinSecs = seconds;
}

void DiscoveryManager::setNodeId(const std::string& id)
{
    Lock lock(state.lock());
    node = id;
}

void DiscoveryManager::setTool(const std::string& text)
{
    Lock lock(state.lock());
    toolText = text;
}

std::string DiscoveryManager::nodeId() const
{
    Lock lock(state.lock());
    // The copy to return is made before the lock is released, so a concurrent setNodeId() cannot
    // change it halfway.
    return node;
}

std::string DiscoveryManager::tool() const
{
    Lock lock(state.lock());
    return toolText;
}

std::size_t DiscoveryManager::discoveredGroupCount() const
{
    Lock lock(state.lock());
    return discovered.size();
}

std::size_t DiscoveryManager::assetCount() const
{
    Lock lock(state.lock());
    return assets.size();
}

std::size_t DiscoveryManager::assetBytes() const
{
    Lock lock(state.lock());
    return assetTextBytes;
}

std::size_t DiscoveryManager::serviceCount() const
{
    Lock lock(state.lock());
    return services.size();
}

bool DiscoveryManager::hasService(const std::string& id) const
{
    Lock lock(state.lock());
    return services.count(id) != 0;
}

int64_t DiscoveryManager::serviceDeadline(const std::string& id) const
{
    Lock lock(state.lock());
    auto found = services.find(id);
    // -1 stands for an unknown id.
    return found == services.end() ? -1 : found->second.deadline;
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* settings)
{
    if (settings == nullptr) {
        getLogger()->w(logTag, "no configuration provided");
        return false;
    }
    // Stored before the checks, so the settings are replaced even when the result is false. A
    // caller must heed that result, because start() reads them without checking again.
    configuration = *settings;
    // Only the first problem in this order is reported, and a disabled source is not checked at
    // all. Mirolan needs both certificate and key here, Trellisware only a certificate.
    const char* problem = nullptr;
    if (settings->mirolan.enabled && settings->mirolan.security.certificate.empty())
        problem = "no X.509 certificate provided for mirolan";
    else if (settings->mirolan.enabled && settings->mirolan.security.key.empty())
        problem = "no X.509 private key provided for mirolan";
    else if (settings->ssdp.enabled && settings->ssdp.interfaceName.empty())
        problem = "no interfaceName provided for ssdp";
    else if (settings->sap.enabled && settings->sap.interfaceName.empty())
        problem = "no interfaceName provided for sap";
    else if (settings->cistech.enabled && settings->cistech.interfaceName.empty())
        problem = "no interfaceName provided for cistech";
    else if (settings->trellisware.enabled && settings->trellisware.security.certificate.empty())
        problem = "no X.509 certificate provided for trellisware";
    if (problem != nullptr) {
        getLogger()->e(logTag, "%s", problem);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool DiscoveryManager::openConnection(std::unique_ptr<IDatagramSocketConnection>& slot, const char* name,
                                      std::uint64_t context, bool setRejoin, const std::string& interfaceName,
                                      const std::string& rxAddress, int rxPort, const std::string* txAddress,
                                      int txPort, const char* failureMessage)
{
    // The connection is placed in its member slot before it starts, so that the stop() below finds
    // it there on failure. The context number tells handlePacket() later which protocol the socket
    // carries.
    slot = std::make_unique<UdpSocketConnection>(name, 0, this, context);
    if (setRejoin)
        slot->setMulticastRejoinSecs(rejoinSecs);
    slot->setNicName(interfaceName.c_str());
    slot->setRxAddress(rxAddress.c_str());
    slot->setRxPort(rxPort);
    // Without a transmit address the connection is set up for receiving only; SAP is the one
    // source that passes one.
    if (txAddress != nullptr) {
        slot->setTxAddress(txAddress->c_str());
        slot->setTxPort(txPort);
    }
    if (slot->start())
        return true;
    getLogger()->e(logTag, "%s", failureMessage);
    // One failed socket undoes the whole start: those opened earlier are closed and the started
    // flag is cleared, so start() can be tried again.
    stop();
    return false;
}

bool DiscoveryManager::start()
{
    // The exchange lets one caller through. A second caller gets true at once, possibly while the
    // first is still opening sockets.
    if (started.exchange(true))
        return true;
    // From now on the descriptions that interrogations read come here.
    state.setActiveManager(this);
    const ConfigurationObjects::DiscoveryConfiguration& c = configuration;

    if (c.mirolan.enabled) {
        getLogger()->i(logTag, "discovering via mirolan");
        if (!openConnection(mirolanMulticastConnection, "MirolanMC", contextSsdp, true, c.mirolan.interfaceName,
                            mirolanMulticastAddress, mirolanPort, nullptr, 0,
                            "failed to start udp socket connection for mirolan multicast"))
            return false;
        // The broadcast socket has no multicast membership to renew, hence false for the rejoin
        // setting.
        if (!openConnection(mirolanBroadcastConnection, "MirolanBC", contextSsdp, false, c.mirolan.interfaceName,
                            mirolanBroadcastAddress, mirolanPort, nullptr, 0,
                            "failed to start udp socket connection for mirolan broadcast"))
            return false;
    } else {
        getLogger()->i(logTag, "mirolan discovery has been disabled");
    }

    if (c.ssdp.enabled) {
        getLogger()->i(logTag, "discovering on ssdp");
        if (!openConnection(ssdpConnection, "SSDP", contextSsdp, true, c.ssdp.interfaceName, c.ssdp.address.address,
                            c.ssdp.address.port, nullptr, 0, "failed to start udp socket connection for ssdp"))
            return false;
    } else {
        getLogger()->i(logTag, "ssdp discovery has been disabled");
    }

    if (c.sap.enabled) {
        getLogger()->i(logTag, "discovering on sap");
        if (!openConnection(sapConnection, "SAP/SDP", contextSap, true, c.sap.interfaceName, c.sap.address.address,
                            c.sap.address.port, &c.sap.address.address, c.sap.address.port,
                            "failed to start udp socket connection for sap"))
            return false;
    } else {
        getLogger()->i(logTag, "sap discovery has been disabled");
    }

    if (c.cistech.enabled) {
        getLogger()->i(logTag, "discovering for cistech gv1");
        if (!openConnection(cistechConnection, "CISTECH", contextCistech, true, c.cistech.interfaceName,
                            c.cistech.address.address, c.cistech.address.port, nullptr, 0,
                            "failed to start udp socket connection for cistech"))
            return false;
    } else {
        getLogger()->i(logTag, "cistech gv1 discovery has been disabled");
    }

    if (c.trellisware.enabled) {
        getLogger()->i(logTag, "discovering for trellisware");
        // Has no socket of its own: the platform does the browsing. It comes last, so a socket
        // failure above returns before any request has been made.
        PlatformRequestBeginServiceDiscovery(trelliswareServiceType, 0);
        trelliswareRequested = true;
    } else {
        getLogger()->i(logTag, "trellisware discovery has been disabled");
    }
    return true;
}

void DiscoveryManager::closeConnections()
{
    // A stop runs on "engineMainQ": what a slow sender still holds (a SAP announcement) is waited
    // for there only within one close's bound for them all, and the rest is left to the closer.
    const CloseBound::Scope close;
    // The loop walks addresses of the slots, not the connections, so that it can empty them;
    // disabled sources have left theirs null.
    for (std::unique_ptr<IDatagramSocketConnection>* slot : {&mirolanMulticastConnection, &mirolanBroadcastConnection,
                                                             &ssdpConnection, &sapConnection, &cistechConnection}) {
        if (!*slot)
            continue;
        // Moved out before closing, so the slot is already empty while the close runs and a
        // repeated stop finds nothing to close twice.
        std::unique_ptr<IDatagramSocketConnection> closing = std::move(*slot);
        // The connection knows its receiver only as a bare pointer. The closer therefore gets a
        // reference to the manager along with ownership of the connection, and can keep the
        // manager alive until the connection has ended.
        if (connectionCloser)
            connectionCloser(closing.release(), RefPtr<ReferenceCountedObject>(this));
        else
            closing->stop();
    }
}

// May be called repeatedly or after a failed start: empty slots are skipped and empty tables give
// no callbacks.
bool DiscoveryManager::stop()
{
    started = false;
    state.clearActiveManager(this);
    // Must come before the lock is taken. A reader thread may be waiting for that lock in
    // throttle(), and a close that waits for the reader would then never return.
    closeConnections();
    // Only a request that was made is ended: a stop after a failed start asks for nothing.
    if (trelliswareRequested) {
        trelliswareRequested = false;
        PlatformRequestEndServiceDiscovery(trelliswareServiceType, 0);
    }
    Lock lock(state.lock());
    // Reported before the table is cleared, because the listener gets pointers into the row, good
    // only during the call. A callback must not alter the table this loop is walking.
    for (auto& [key, row] : assets) {
        if (listener != nullptr)
            listener->onAssetUndiscovered(key.c_str(), row.json.c_str(), row.device.c_str());
    }
    assets.clear();
    assetTextBytes = 0;
    advertised.clear();
    for (auto& [key, row] : discovered) {
        if (listener != nullptr)
            listener->onGroupUndiscovered(key.c_str(), row.json.c_str());
    }
    discovered.clear();
    // Services leave without a callback of their own; the listener has been told about their
    // assets above.
    services.clear();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Receive path

void DiscoveryManager::postConnectionEvent(const char* taskName, int level, const char* text)
{
    // Loaded once into a local, so the null check and the submit use the same pointer even if
    // setExecutor() runs in between.
    TaskExecutor* queue = executor.load();
    if (queue == nullptr)
        return;
    // The task keeps the text pointer, not a copy, so it must be a string literal. It also serves
    // as the format and must hold exactly one %p. The captured reference keeps the manager alive
    // until the task is gone.
    queue->submit(
        taskName,
        [self = RefPtr<DiscoveryManager>(this), level, text] {
            if (level == ILogger::levelWarning)
                getLogger()->w(logTag, text, static_cast<void*>(self.get()));
            else
                getLogger()->d(logTag, text, static_cast<void*>(self.get()));
        },
        TaskExecutor::flagBounded);
}

void DiscoveryManager::onPacketReceiverConnected(std::uint64_t)
{
    postConnectionEvent("onPacketReceiverConnected", ILogger::levelDebug, "{%p} packet receiver is connected");
}

void DiscoveryManager::onPacketReceiverConnectFailed(std::uint64_t)
{
    postConnectionEvent("onPacketReceiverConnectFailed", ILogger::levelWarning,
                        "{%p} packet receiver connection failed");
}

void DiscoveryManager::onPacketReceiverDisconnected(std::uint64_t)
{
    postConnectionEvent("onPacketReceiverDisconnected", ILogger::levelDebug, "{%p} packet receiver disconnected");
}

ReferencedBuffer* DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                                             std::size_t length)
{
    return receivePool.get(bytes, length);
}

void DiscoveryManager::onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer)
{
    // Takes over the caller's reference without adding one, so the early returns below release the
    // buffer by themselves.
    RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(buffer);
    // UDP allows datagrams without payload, so a sender can cause this at will; the warning is
    // therefore throttled.
    if (buffer == nullptr || buffer->data() == nullptr || buffer->size() == 0) {
        uint64_t heldBack = 0;
        if (throttle(warnEmptyPacket, &heldBack))
            getLogger()->w(logTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return;
    }
    TaskExecutor* queue = executor.load();
    if (queue == nullptr)
        return;
    // Refused when the queue is full: the references go with the task.
    queue->submit(
        "onPacketReceived",
        [self = RefPtr<DiscoveryManager>(this), held = std::move(held), context] {
            // The buffer lives as long as the task that owns it, so a reader may use views into it
            // during the call but must copy what it keeps.
            self->handlePacket(context, held.get());
        },
        TaskExecutor::flagBounded);
}

// Runs as an executor task, so parsing does not hold up the socket's reader thread.
void DiscoveryManager::handlePacket(std::uint64_t context, ReferencedBuffer* buffer)
{
    switch (context) {
    case contextSap:
        processSapPacket(buffer);
        break;
    case contextSsdp:
        processSsdpPacket(buffer);
        break;
    case contextCistech:
        processCistechPacket(buffer);
        break;
    default:
        // Needs no throttle: the context comes from start(), not from the datagram, so a sender
        // cannot bring this about.
        getLogger()->e(logTag, "{%p} packet receiver received a packet for an unknown context",
                       static_cast<void*>(this));
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Housekeeping

void DiscoveryManager::removeAssetsOfService(const std::string& serviceId)
{
    // An asset without a service has an empty serviceId. Without this check an empty argument
    // would match all of those, since both sizes are 0 and strncasecmp over 0 characters reports
    // equality.
    if (serviceId.empty() || assets.empty())
        return;
    for (auto at = assets.begin(); at != assets.end();) {
        // Steps on before the row can be erased: erasing from a std::map invalidates only the
        // iterator of the erased row.
        const auto row = at++;
        const std::string& key = row->first;
        const AssetRow& asset = row->second;
        // Sizes are compared first because strncasecmp looks no further than the given length.
        // "svc-1" matches "SVC-1", but "svc-10" is ruled out by 6 against 5.
        if (asset.serviceId.size() != serviceId.size()
            || strncasecmp(asset.serviceId.c_str(), serviceId.c_str(), serviceId.size()) != 0)
            continue;
        logForDevice(lineAssetRemovedWithService, ILogger::levelWarning, asset.serviceId,
                     "asset '%s' has removed due to it's hosting service being removed",
                     Utils::logExcerpt(key).c_str());
        if (listener != nullptr)
            listener->onAssetUndiscovered(key.c_str(), asset.json.c_str(), asset.device.c_str());
        // Comes last, since key and asset are references into this row and dangle afterwards.
        eraseAsset(row);
    }
}

std::size_t DiscoveryManager::bytesOf(const std::string& key, const AssetRow& row)
{
    // The running total in assetTextBytes is built from this sum, so a row's texts must not change
    // without the total being adjusted by the difference.
    return key.size() + row.assetId.size() + row.json.size() + row.serviceId.size() + row.device.size();
}

bool DiscoveryManager::roomForNewAsset(std::size_t bytes) const
{
    // Subtracts from the limit instead of adding to the total, so a huge size cannot overflow.
    // With a limit of 100 and 90 in use, 10 bytes fit and 11 do not. The min stops the subtraction
    // from wrapping when the total is already above the limit; the room is then 0.
    return assets.size() < maxTableRows && bytes <= maxAssetBytes - std::min(assetTextBytes, maxAssetBytes);
}

void DiscoveryManager::eraseAsset(std::map<std::string, AssetRow>::iterator row)
{
    // Must precede the erase, which destroys the texts being measured. The min holds the total at
    // 0 instead of letting it wrap.
    assetTextBytes -= std::min(assetTextBytes, bytesOf(row->first, row->second));
    assets.erase(row);
}

void DiscoveryManager::performHousekeeping()
{
    // Deadlines are compared with this monotonic clock, so they must be computed from it too;
    // setting the wall clock then expires nothing.
    performHousekeeping(Utils::getMonotonicMs());
}

// The whole pass uses one moment. Services go first, then assets, then groups, and adverts are
// scheduled once the expired rows are out.
void DiscoveryManager::performHousekeeping(int64_t now)
{
    // Outside the lock: deleting a retrieval joins its thread, which may be leaving a completion.
    state.deleteFinished();

    std::vector<std::string> sapLines;
    std::string nodeCopy;
    std::string toolCopy;
    {
        Lock lock(state.lock());
        for (;;) {
            // The search starts afresh after each removal, so no iterator into services is held
            // across the listener calls made on the way.
            auto due = std::find_if(services.begin(), services.end(), [now](const auto& entry) {
                return expired(now, static_cast<uint64_t>(entry.second.deadline));
            });
            if (due == services.end())
                break;
            // A copy, because due->first is destroyed by the erase that would still be using it as
            // its argument.
            const std::string id = due->first;
            // The difference is deadline minus now, hence zero or negative here: a deadline of
            // 5000 seen at 5200 logs -200.
            logForDevice(lineServiceDisappeared, ILogger::levelWarning, id, "service '%s' has disappeared (diff=%lld)",
                         Utils::logExcerpt(id).c_str(), static_cast<long long>(due->second.deadline - now));
            // Assets go with their service even when their own deadlines are still ahead, and
            // before the service's row is erased.
            removeAssetsOfService(id);
            services.erase(id);
        }

        for (auto at = assets.begin(); at != assets.end();) {
            const auto row = at++;
            const AssetRow& asset = row->second;
            if (!expired(now, asset.deadline))
                continue;
            logForDevice(lineAssetDisappeared, ILogger::levelWarning, asset.device,
                         "asset '%s' has disappeared (diff=%lld)", Utils::logExcerpt(row->first).c_str(),
                         static_cast<long long>(static_cast<int64_t>(asset.deadline) - now));
            if (listener != nullptr)
                listener->onAssetUndiscovered(row->first.c_str(), asset.json.c_str(), asset.device.c_str());
            eraseAsset(row);
        }

        // Keys are collected and erased after the loop, since erasing the current row would break
        // the range-for.
        std::vector<std::string> gone;
        for (auto& [key, row] : discovered) {
            if (!expired(now, static_cast<uint64_t>(row.deadline)))
                continue;
            // An announcer chooses how many groups it names, and they all age out together.
            if (const char* note = groupGoneLines.admit(now)) {
                getLogger()->w(logTag, "group '%s' has disappeared (diff=%lld)%s", Utils::logExcerpt(key).c_str(),
                               static_cast<long long>(row.deadline - now), note);
            }
            if (listener != nullptr)
                listener->onGroupUndiscovered(key.c_str(), row.json.c_str());
            gone.push_back(key);
        }
        for (const std::string& key : gone)
            discovered.erase(key);
        // What the throttle held back is said once its interval has passed, whether or not another
        // group disappears by then.
        if (groupGoneLines.heldBackCount() != 0 && groupGoneLines.due(now)) {
            const unsigned long long heldBack = groupGoneLines.heldBackCount();
            groupGoneLines.admitAlways(now);
            getLogger()->w(logTag, "%llu more group(s) have disappeared", heldBack);
        }

        scheduleAdverts(now, sapLines);
        if (!sapLines.empty()) {
            nodeCopy = node;
            toolCopy = toolText;
        }
    }
    // Sent from copies after the lock is released, so that a slow send does not block threads that
    // need the tables.
    if (!sapLines.empty())
        sendSapAdverts(sapLines, nodeCopy, toolCopy);
}

int64_t DiscoveryManager::randomizedAdvertisingInterval(int64_t intervalMs)
{
    ConfigurationObjects::Advertising advertising;
    // The field is 32 bits wide: 0 and negative intervals become 1, and 3000000000 becomes
    // 2147483647.
    advertising.intervalMs = static_cast<int32_t>(std::clamp<int64_t>(intervalMs, 1, INT32_MAX));
    // At least 1 ms, so that a deadline of now plus this delay lies ahead of now.
    const int64_t delay = std::max<int32_t>(1, advertising.nextDelayMs(static_cast<uint32_t>(Crypto::randomUint64())));
    getLogger()->d(logTag, "randomizedAdvertisingInterval %llu results in %llu",
                   static_cast<unsigned long long>(intervalMs), static_cast<unsigned long long>(delay));
    return delay;
}

// ---------------------------------------------------------------------------------------------
// Test seams

void DiscoveryManager::addAssetForTesting(const std::string& key, const ConfigurationObjects::TalkgroupAsset& asset,
                                          uint64_t deadline, const std::string& serviceId)
{
    Lock lock(state.lock());
    // An existing row is erased first, so that its bytes leave the total before the new ones are
    // added. The table limits are not applied here.
    auto known = assets.find(key);
    if (known != assets.end())
        eraseAsset(known);
    AssetRow& row = assets[key];
    row.deadline = deadline;
    row.assetId = asset.assetId;
    row.json = asset.group.serialize(-1);
    row.serviceId = serviceId;
    // The device is the key under which housekeeping throttles its log lines: the service when
    // there is one, otherwise the asset itself.
    row.device = serviceId.empty() ? asset.assetId : serviceId;
    // Counted only after the fields are filled, as the sum is taken from them.
    assetTextBytes += bytesOf(key, row);
}

void DiscoveryManager::addServiceForTesting(const std::string& id, int64_t deadline)
{
    Lock lock(state.lock());
    ServiceRow& row = services[id];
    row.deadline = deadline;
    row.service.id = id;
}

void DiscoveryManager::setSapConnectionForTesting(std::unique_ptr<IDatagramSocketConnection> connection)
{
    sapConnection = std::move(connection);
}

// ---------------------------------------------------------------------------------------------
// Sender-triggered warnings

bool DiscoveryManager::throttle(Warning kind, uint64_t* heldBack)
{
    // Reached from the engine queue and, for empty datagrams, from reader threads: the lock keeps
    // the counters whole.
    Lock lock(state.lock());
    // There is one window per kind of warning, not per sender, so many senders together still
    // cause one line per window.
    Throttle& t = throttles[kind];
    const int64_t now = Utils::getMonotonicMs();
    // The written flag lets the first warning through, when lastMs means nothing yet. With
    // warnings at 0, 4000, 9999 and 10000 ms, the first is written, two are held back, and the
    // last is written with a count of 2. Held-back ones do not extend the window.
    if (t.written && now - t.lastMs < warningThrottleMs) {
        ++t.heldBack;
        return false;
    }
    t.written = true;
    t.lastMs = now;
    *heldBack = t.heldBack;
    t.heldBack = 0;
    return true;
}

void DiscoveryManager::logThrottled(Warning kind, int level, const char* format, ...)
{
    ILogger* logger = getLogger();
    uint64_t heldBack = 0;
    // The level is checked first, so a line that would not be written anyway neither uses up the
    // window nor resets the count.
    if (!logger->isLevelEnabled(level) || !throttle(kind, &heldBack))
        return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    if (heldBack != 0) {
        // A truncated line is at most 511 characters long, so at least one byte is left and the
        // size cannot wrap; a full line simply gets no count.
        const std::size_t used = std::strlen(line);
        std::snprintf(line + used, sizeof(line) - used, " (%llu more held back)",
                      static_cast<unsigned long long>(heldBack));
    }
    // The finished line is passed through "%s", because it may contain percent signs from a
    // datagram that must not be read as a format.
    if (level >= ILogger::levelDebug)
        logger->d(logTag, "%s", line);
    else if (level == ILogger::levelWarning)
        logger->w(logTag, "%s", line);
    else
        logger->e(logTag, "%s", line);
}

void DiscoveryManager::logForDevice(DeviceLine kind, int level, const std::string& device, const char* format, ...)
{
    ILogger* logger = getLogger();
    if (!logger->isLevelEnabled(level))
        return;
    // Throttled per kind and device, so a noisy device does not silence the others. Null means the
    // line is held back; otherwise the note is appended. No lock is taken here: housekeeping
    // already holds it.
    const char* note = deviceLines[kind].admit(device, Utils::getMonotonicMs());
    if (note == nullptr)
        return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    // The note is a separate argument, so it survives even when the line was cut to fit its
    // buffer.
    if (level == ILogger::levelWarning)
        logger->w(logTag, "%s%s", line, note);
    else
        logger->e(logTag, "%s%s", line, note);
}

// The result is false whether or not the warning is written, so a caller can refuse input and
// report it in one return statement. The text is a format with exactly one %p, filled with this
// manager.
bool DiscoveryManager::refuse(Warning kind, const char* text)
{
    uint64_t heldBack = 0;
    if (throttle(kind, &heldBack)) {
        if (heldBack == 0)
            getLogger()->w(logTag, text, static_cast<void*>(this));
        else {
            char line[256];
            // The text is expanded on its own first, since the count has to follow it and the
            // format is known only at run time.
            std::snprintf(line, sizeof(line), text, static_cast<void*>(this));
            getLogger()->w(logTag, "%s (%llu more held back)", line, static_cast<unsigned long long>(heldBack));
        }
    }
    return false;
}
