// Everything the group puts on the network: the packet queue the transmit timer paces, the one
// send step (impairments, ranger packets, counting, capture, the datagram connection or the relay
// streams), and the host's blob, raw and RTP sends. "engineMainQ" only.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/descriptors/RtpDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/TrafficLogging.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/PCapper.hpp"
#include "shared/net/TransportImpairmentTable.hpp"
#include "shared/packets/BlobPacket.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Uuid.hpp"

namespace {
// Takes packets to the network through one chain: queueForSend, the timer tick or a host send
// calls send, which may lead with ranger packets, applies the loss and jitter settings and ends in
// sendNow, at once or through the jitter line. Whoever holds a pooled packet owns it:
// queueForSend, send and sendNow take it over, while a host send that fails earlier releases it
// itself. Host sends check path and size, build, encrypt, check again, report, then send. The
// queues, timer state and lastSendMs have no lock because everything here runs on one queue.
constexpr const char* logTag = "Group";
// Packets the transmit timer has not sent yet; past this the oldest goes (a stalled timer must not
// hold the pool).
constexpr size_t maxQueuedTxPackets = 500;
constexpr unsigned char rangerBytes[] = {'2', '7', '5', 'R', 'R'};

const void* self(const Group* group)
{
    return static_cast<const void*>(group);
}
} // namespace

// ---- pacing ----

// The users are the own transmission and each bridge transmitter. A leave stops the timer but
// keeps the count, so that a join brings it back for the transmitters that outlived the leave.
void Group::startTxTimer()
{
    ++txTimerUsers;
    updateTxTimerRegistration();
}

void Group::stopTxTimer()
{
    // A stop without a matching start is ignored, so the count cannot fall below zero and swallow
    // a later start.
    if (txTimerUsers > 0)
        --txTimerUsers;
    updateTxTimerRegistration();
}

void Group::updateTxTimerRegistration()
{
    // Without a period there is nothing to pace with: queueForSend sends at once.
    const bool wanted = txTimerUsers > 0 && isJoined() && !leaving && txTiming.smoothingTxMs > 0 && !txTickDrivenByTest;
    // A period other than 0 doubles as the mark that the timer is registered. Comparing it with
    // what is wanted makes repeated calls harmless: a second user neither registers twice nor
    // restarts the timer.
    if (wanted == (txTimerPeriodNs != 0))
        return;
    if (wanted) {
        // Milliseconds to nanoseconds: 20 ms becomes 20000000.
        txTimerPeriodNs = static_cast<uint64_t>(txTiming.smoothingTxMs * 1000000.0);
        getLogger()->d(logTag, "{%p} %s starting tx timer at %f ms", self(this), id.c_str(), txTiming.smoothingTxMs);
        host->registerHighResTimerNotification(&txTimerSink, txTimerPeriodNs);
        return;
    }
    getLogger()->d(logTag, "{%p} %s stopping tx timer at %f ms", self(this), id.c_str(), txTiming.smoothingTxMs);
    // The host gets back the very period it was registered with, even if txTiming has changed
    // since. The member is cleared as well, from which queueForSend knows to send directly.
    const uint64_t period = txTimerPeriodNs;
    txTimerPeriodNs = 0;
    host->unregisterHighResTimerNotification(&txTimerSink, period);
}

void Group::onTxTimerTick()
{
    // At most one packet leaves per tick, which is what spaces them out: at a 20 ms period a full
    // queue of 500 takes ten seconds to drain. The entry is copied before the pop destroys it, and
    // send then owns the packet. The bridge transmitters are served on each tick, even when the
    // queue is empty.
    if (!txQueue.empty()) {
        const QueuedTxPacket next = txQueue.front();
        txQueue.pop_front();
        send(next.packet, next.isRtp, true);
    }
    serveBridgeTransmitters();
}

void Group::queueForSend(IPooledPacket* packet, bool isRtp, bool smooth, bool allowRangers)
{
    if (packet == nullptr)
        return;
    // Takes over the packet on both paths. allowRangers matters only for this direct one: a queued
    // packet goes out with rangers allowed from the timer tick and without them from flushTxQueue.
    if (txTimerPeriodNs == 0 || !smooth || !config.txAudio.enableSmoothing) {
        send(packet, isRtp, allowRangers);
        return;
    }
    // Room is made before the push, so the queue goes from 500 to 499 and back to 500 and never
    // beyond. The discarded packet must go back to its pool here, since the queue holds plain
    // pointers and a pop alone would leak it.
    if (txQueue.size() >= maxQueuedTxPackets) {
        releasePooledPacket(txQueue.front().packet);
        txQueue.pop_front();
        ++txQueueDrops;
        if (const char* note = txQueueDropLine.admit(nowMs()))
            getLogger()->w(logTag, "{%p} %s transmit queue full (%zu packets) - the oldest discarded (%llu in all)%s",
                           self(this), id.c_str(), maxQueuedTxPackets, static_cast<unsigned long long>(txQueueDrops),
                           note);
    }
    txQueue.push_back({packet, isRtp});
}

size_t Group::flushTxQueue()
{
    // Sends what is left in its order but without pacing or rangers. The result counts the packets
    // taken off the queue, not those that reached the network: send may still drop or delay one.
    const size_t flushed = txQueue.size();
    while (!txQueue.empty()) {
        const QueuedTxPacket next = txQueue.front();
        txQueue.pop_front();
        send(next.packet, next.isRtp, false);
    }
    return flushed;
}

// ---- the send step ----

bool Group::hasSendPath() const
{
    // The datagram connection comes first here, in sendPathLimit and in sendNow; the three must
    // agree, or a packet would be measured against the limit of a path it does not take. Without a
    // connection, one relay stream with a token is enough.
    if (txConnection != nullptr)
        return true;
    return std::any_of(relayLinks.begin(), relayLinks.end(),
                       [](const RelayLinkEntry& entry) { return entry.token != 0; });
}

size_t Group::sendPathLimit() const
{
    return txConnection != nullptr ? maxDirectDatagramBytes : maxRelayPayloadBytes;
}

bool Group::encryptPacket(IPooledPacket* packet)
{
    Crypto::Transformer* encryptor = crypto.encryptor();
    // No encryptor means the group is not encrypted, and the packet passes unchanged. On failure
    // the packet stays with the caller, who must release it. A transform may change the size,
    // which is why host sends check it again afterwards.
    if (encryptor == nullptr)
        return true;
    if (!packet->transform(encryptor, encryptionBuffer)) {
        getLogger()->e(logTag, "encryption failure");
        return false;
    }
    return true;
}

void Group::sendRangerPackets()
{
    const ConfigurationObjects::RangerPackets& rangers = config.rangerPackets;
    if (rangers.count <= 0 || rangers.hangTimerSecs <= 0)
        return;
    // A lastSendMs of 0 means nothing has been sent yet, so the first packet is led by rangers.
    // After that the pause decides: with a hang time of 10 seconds, 9999 ms of silence sends none
    // and 10000 ms does. The product is taken in 64 bits so that a large setting cannot overflow.
    if (lastSendMs != 0 && nowMs() - lastSendMs < int64_t(rangers.hangTimerSecs) * 1000)
        return;
    getLogger()->i(logTag, "sending %d ranger packets", rangers.count);
    for (int32_t n = 0; n < rangers.count; ++n) {
        IPooledPacket* packet = host->allocatePacket(IPooledPacket::kBlob);
        if (packet == nullptr) {
            getLogger()->f(logTag, "cannot allocate ranger blob packet");
            break;
        }
        packet->assign(rangerBytes, sizeof rangerBytes);
        // Rangers are passed on with allowRangers off. Otherwise each would ask for rangers of its
        // own before lastSendMs had moved, and the recursion would not end.
        send(packet, false, false);
    }
}

void Group::send(IPooledPacket* packet, bool isRtp, bool allowRangers)
{
    if (packet == nullptr)
        return;
    // Rangers go ahead of the packet and are decided before it is sent, because sendNow resets the
    // silence they are judged by.
    if (allowRangers)
        sendRangerPackets();
    const ImpairmentValues impairment =
        getImpairments(config.txImpairment.lossPercentage, config.txImpairment.jitterMs, true, impairmentKey.c_str());
    // The draw is 1 to 100, so a loss of 30 drops the packet on 1 to 30 and a loss of 100 drops
    // them all. The packet is owned here and has to be released when dropped.
    if (impairment.loss > 0 && impairment.loss >= static_cast<int32_t>(Crypto::randomUint32() % 100) + 1) {
        getLogger()->w(logTag, "enforced tx loss impairment - dropping packet");
        releasePooledPacket(packet);
        return;
    }
    // The delay lies between 0 and jitter - 1 ms, so a jitter of 1 never delays.
    const uint32_t delay =
        impairment.jitter > 0 ? Crypto::randomUint32() % static_cast<uint32_t>(impairment.jitter) : 0;
    // A packet that drew no delay still has to join the line while others wait in it, or it would
    // overtake them.
    if (delay == 0 && jitterLine.empty()) {
        sendNow(packet, isRtp);
        return;
    }
    // Held back on the group's own line (in order) rather than by sleeping, which would stall
    // every group of the queue.
    if (delay != 0)
        getLogger()->w(logTag, "enforced tx jitter impairment - delay for %ums", delay);
    int64_t due = nowMs() + delay;
    // Due times never decrease along the line. If the last is due at 150 and this one would be at
    // 120, it is moved to 150. That keeps the order and lets sendJitterDue stop at the first
    // packet that is not due.
    if (!jitterLine.empty())
        due = std::max(due, jitterLine.back().dueMs);
    jitterLine.push_back({packet, isRtp, due});
    // One task serves the whole line and posts its own successor. When none is pending the line
    // was empty before this packet, so its own delay is the right wait. The task's reference keeps
    // the group alive until it has run.
    if (jitterTaskPending)
        return;
    jitterTaskPending = true;
    RefPtr<Group> hold(this);
    queue->submitDelayed("sendDelayedTxPackets", delay, [hold] { hold->sendJitterDue(); });
}

void Group::sendJitterDue()
{
    // Cleared first because this task is the pending one; left set with the line drained, it would
    // keep send from ever posting another.
    jitterTaskPending = false;
    const int64_t now = nowMs();
    while (!jitterLine.empty() && jitterLine.front().dueMs <= now) {
        const DelayedTxPacket next = jitterLine.front();
        jitterLine.pop_front();
        sendNow(next.packet, next.isRtp);
    }
    if (jitterLine.empty())
        return;
    jitterTaskPending = true;
    RefPtr<Group> hold(this);
    // The wait runs to the front packet, the earliest due: at 100 with the front due at 150 it is
    // 50 ms.
    const uint64_t wait = static_cast<uint64_t>(std::max<int64_t>(1, jitterLine.front().dueMs - now));
    queue->submitDelayed("sendDelayedTxPackets", wait, [hold] { hold->sendJitterDue(); });
}

void Group::sendNow(IPooledPacket* packet, bool isRtp)
{
    // Read before the packet is handed over or released, after which it must not be touched.
    // Counting, logging and capture come first for the same reason, and the counters therefore
    // measure what reached this step, whatever the path makes of it.
    const size_t size = packet->size();
    ++txTraffic.packets;
    txTraffic.bytes += size;
    if (TrafficLogging::logAllTraffic.load(std::memory_order_relaxed))
        HeaderExtensions::logPacket(this, id.c_str(), "TX", packet->data(), size);
    if (txCapture)
        txCapture->write(packet->data(), size);

    if (txConnection != nullptr) {
        // The connection takes over the packet, so there is no release in this branch, unlike the
        // other two.
        txConnection->send(packet);
    } else if (!relayLinks.empty()) {
        // One copy for every stream: the buffer is shared by reference.
        const RefPtr<ReferencedBuffer> buffer =
            RefPtr<ReferencedBuffer>::adopt(host->allocatePacketBuffer(packet->data(), size));
        // The bytes are in the shared buffer by now, so the packet can go back before the streams
        // are served. A link without a stream is skipped and the remaining ones still get the
        // data.
        releasePooledPacket(packet);
        if (buffer) {
            for (const RelayLinkEntry& entry : relayLinks) {
                if (entry.token == 0) {
                    getLogger()->w(logTag, "cannot send media, stream token = 0");
                    continue;
                }
                entry.link->sendStreamBlob(entry.token, buffer.get(), isRtp);
            }
        }
    } else {
        releasePooledPacket(packet);
    }
    // The hang time in sendRangerPackets counts from here. Rangers pass through this step too, so
    // they also restart it.
    lastSendMs = nowMs();
}

// ---- the host's sends ----

std::string Group::sendEventText(const std::string& paramsJson)
{
    // Starts as JSON null, so empty text reports {"params":null}, while text that does not parse
    // reports {"params":{}}. A readable {"a":1} becomes {"params":{"a":1}}.
    nlohmann::json params;
    if (!paramsJson.empty()) {
        try {
            // Depth-limited: the tree is copied and written below, both recursively.
            params = ConfigurationObjects::parseJsonText(paramsJson);
        } catch (const nlohmann::json::exception& error) {
            if (const char* note = unreadableParamsLine.admit(nowMs()))
                getLogger()->w(logTag, "Failed to parse pszJsonParams as JSON: %s%s", error.what(), note);
            params = nlohmann::json::object();
        }
    }
    return nlohmann::json{{"params", params}}.dump();
}

// The checks every host send makes before it reports: a path to send on, and a datagram that every
// receiver of that path takes. False (logged) when the packet must not go.
bool Group::checkSendable(size_t datagramSize, const char* what)
{
    if (!hasSendPath()) {
        getLogger()->e(logTag, "failed to send %s - no network path", what);
        return false;
    }
    // A datagram of exactly the limit still passes.
    if (datagramSize > sendPathLimit()) {
        getLogger()->e(logTag, "datagram of %zu bytes is too large to send", datagramSize);
        return false;
    }
    return true;
}

bool Group::sendBlob(Bytes bytes, size_t size, const std::string& blobInfoJson, bool report)
{
    // The result and the events say different things: false is returned only for a group of the
    // wrong type, while later failures return true and show in the failure event alone, if events
    // are on. With report off, neither outcome is announced.
    const bool events = report && !config.disablePacketEvents;
    const std::string text = events ? sendEventText(blobInfoJson) : std::string();
    const auto failed = [&] {
        if (events)
            notifications.onGroupBlobSendFailed(id.c_str(), text.c_str());
    };
    if (!isAudioGroup() && !isPresenceGroup()) {
        getLogger()->e(logTag, "failed to send blob  - not an audio or presence group");
        failed();
        return false;
    }
    ConfigurationObjects::BlobInfo info;
    // Info that does not read is replaced by defaults as a whole, so that no half-filled fields
    // are used. The blob still goes out, with an empty target.
    if (!info.deserialize(blobInfoJson))
        info = ConfigurationObjects::BlobInfo();

    unsigned char target[HeaderExtensions::nodeIdLength] = {};
    // A target that does not read would otherwise address every node.
    if (!info.target.empty() && !Utils::uuidFromString(info.target.c_str(), target)) {
        getLogger()->e(logTag, "failed to send blob - invalid target");
        failed();
        return true;
    }
    // A timeout above 0 asks for a transaction, which needs both one addressed node and an ID to
    // match the answer by. Without a timeout neither is required.
    if (info.txnTimeoutSecs > 0) {
        if (info.target.empty()) {
            getLogger()->e(logTag, "failed to send blob - transaction in effect but no target");
            failed();
            return true;
        }
        if (info.txnId.empty()) {
            getLogger()->e(logTag, "failed to send blob - transaction in effect but no transaction ID");
            failed();
            return true;
        }
    }
    unsigned char body[HeaderExtensions::blobRoutingBodyLength];
    HeaderExtensions::buildBlobRoutingBody(static_cast<uint8_t>(info.payloadType & 0xFF), host->getNodeIdBytes(),
                                           target, body);
    // Without bytes any stated size is void; the blob then consists of its routing body alone.
    if (bytes == nullptr)
        size = 0;

    IPooledPacket* packet = nullptr;
    if (isPresenceGroup()) {
        // A presence group sends the routing body and the payload as one plain datagram, with no
        // RTP header. The size is checked before a packet is taken from the pool.
        if (!checkSendable(sizeof body + size, "blob")) {
            failed();
            return true;
        }
        packet = host->allocatePacket(IPooledPacket::kBlob);
        if (packet == nullptr) {
            getLogger()->f(logTag, "cannot allocate outbound blob packet");
            failed();
            return true;
        }
        std::vector<unsigned char> datagram(sizeof body + size);
        std::memcpy(datagram.data(), body, sizeof body);
        if (size != 0)
            std::memcpy(datagram.data() + sizeof body, bytes.get(), size);
        packet->assign(datagram.data(), datagram.size());
    } else {
        const ConfigurationObjects::RtpHeader& header = info.rtpHeader;
        // The RTP payload type field has seven bits; a larger value would run into the marker bit
        // beside it.
        if (header.pt < 0 || header.pt > 127) {
            getLogger()->e(logTag, "invalid payload type");
            failed();
            return true;
        }
        // What the datagram will measure before encryption: 100 bytes of payload count as the
        // fixed header plus 140. The packet's real size is checked again once it is built and
        // encrypted.
        if (!checkSendable(RtpPacket::kFixedHeaderLength + 4 + 36 + size, "blob")) {
            failed();
            return true;
        }
        auto* rtp = static_cast<RtpPacket*>(host->allocatePacket(IPooledPacket::kRtp));
        if (rtp == nullptr) {
            getLogger()->f(logTag, "cannot allocate outbound rtp packet");
            failed();
            return true;
        }
        packet = rtp;
        // The payload goes in first, with room stated for the extension body that buildHeader then
        // fills; both must be given the same length. From here on a failure has to release the
        // packet.
        if (!rtp->setPayload(sizeof body, bytes.get(), size)) {
            getLogger()->e(logTag, "blob buildSkeleton failure");
            releasePooledPacket(packet);
            failed();
            return true;
        }
        if (!rtp->buildHeader(static_cast<uint8_t>(header.pt), header.marker, header.ssrc, header.seq, header.ts, body,
                              sizeof body, RtpPacket::kBlobExtensionProfile)) {
            getLogger()->e(logTag, "blob buildHeader failure");
            releasePooledPacket(packet);
            failed();
            return true;
        }
    }
    // The last point at which the packet is still ours to release; send owns it afterwards. The
    // second check uses the size after encryption and also catches a blob that fitted only before
    // it.
    if (!encryptPacket(packet) || !checkSendable(packet->size(), "blob")) {
        releasePooledPacket(packet);
        failed();
        return true;
    }
    // Reported before the hand-over, so the event means accepted for sending: the loss setting may
    // still drop the packet and the jitter line may hold it back.
    if (events)
        notifications.onGroupBlobSent(id.c_str(), text.c_str());
    send(packet, isAudioGroup(), true);
    return true;
}

bool Group::sendRaw(Bytes bytes, size_t size, const std::string& json)
{
    return sendRawPayload(std::move(bytes), size, json, false);
}

bool Group::sendRawForced(Bytes bytes, size_t size)
{
    // Forced skips the group type check and nothing else. With no JSON given, the events carry
    // null params.
    return sendRawPayload(std::move(bytes), size, std::string(), true);
}

bool Group::sendRawPayload(Bytes bytes, size_t size, const std::string& json, bool forced)
{
    const bool events = !config.disablePacketEvents;
    const std::string text = events ? sendEventText(json) : std::string();
    const auto failed = [&] {
        if (events)
            notifications.onGroupRawSendFailed(id.c_str(), text.c_str());
    };
    if (!forced && getType() != typeRaw) {
        getLogger()->e(logTag, "failed to send raw  - not a raw group");
        failed();
        return false;
    }
    // An empty raw send is refused, since there is no header or routing body to make a datagram
    // of, unlike in sendBlob and sendRtp.
    if (bytes == nullptr || size == 0) {
        getLogger()->e(logTag, "failed to send raw - no bytes");
        failed();
        return true;
    }
    if (!checkSendable(size, "raw")) {
        failed();
        return true;
    }
    IPooledPacket* packet = host->allocatePacket(IPooledPacket::kBlob);
    if (packet == nullptr) {
        getLogger()->f(logTag, "cannot allocate outbound packet");
        failed();
        return true;
    }
    packet->assign(bytes.get(), size);
    if (!encryptPacket(packet) || !checkSendable(packet->size(), "raw")) {
        releasePooledPacket(packet);
        failed();
        return true;
    }
    if (events)
        notifications.onGroupRawSent(id.c_str(), text.c_str());
    // Neither marked as RTP nor led by ranger packets, whatever the ranger settings say.
    send(packet, false, false);
    return true;
}

bool Group::sendRtp(Bytes bytes, size_t size, const std::string& rtpHeaderJson)
{
    const bool events = !config.disablePacketEvents;
    const std::string text = events ? sendEventText(rtpHeaderJson) : std::string();
    const auto failed = [&] {
        if (events)
            notifications.onGroupRtpSendFailed(id.c_str(), text.c_str());
    };
    if (!isAudioGroup()) {
        getLogger()->e(logTag, "failed to send rtp - not an audio group");
        failed();
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    // A header that does not read ends the send with false, where sendBlob falls back to defaults:
    // here the header is the caller's whole description of the packet.
    if (!header.deserialize(rtpHeaderJson)) {
        getLogger()->e(logTag, "failed to send rtp - cannot deserialize json");
        failed();
        return false;
    }
    if (header.pt < 0 || header.pt > 127) {
        getLogger()->e(logTag, "invalid payload type");
        failed();
        return true;
    }
    if (bytes == nullptr)
        size = 0;
    if (!checkSendable(RtpPacket::kFixedHeaderLength + size, "rtp")) {
        failed();
        return true;
    }
    auto* packet = static_cast<RtpPacket*>(host->allocatePacket(IPooledPacket::kRtp));
    if (packet == nullptr) {
        getLogger()->f(logTag, "cannot allocate outbound rtp packet");
        failed();
        return true;
    }
    const char* problem = nullptr;
    // No extension, so the room stated is 0 and buildHeader gets none. The header is built only if
    // the payload was taken.
    if (!packet->setPayload(0, bytes.get(), size))
        problem = "send rtp buildSkeleton failure";
    else if (!packet->buildHeader(static_cast<uint8_t>(header.pt), header.marker, header.ssrc, header.seq, header.ts,
                                  nullptr, 0, 0))
        problem = "send rtp buildHeader failure";
    if (problem != nullptr)
        getLogger()->e(logTag, "%s", problem);
    // The order counts: a packet that was not built is neither encrypted nor measured, and
    // whichever step fails, this one branch releases the packet and reports.
    if (problem != nullptr || !encryptPacket(packet) || !checkSendable(packet->size(), "rtp")) {
        releasePooledPacket(packet);
        failed();
        return true;
    }
    if (events)
        notifications.onGroupRtpSent(id.c_str(), text.c_str());
    send(packet, true, true);
    return true;
}
