// The receive path of a group: admission of a datagram on the connection's reader thread, then one
// "onPacketReceived" task per datagram on "engineMainQ" that classifies it (raw, presence, RTCP,
// application RTP, blob, telephone events, audio), hands audio to the source's inbound processor,
// reacts to what the processor reports, weighs the talker against the own transmission and counts
// what went wrong.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/audio/AudioOutput.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/inbound/TelephoneEvents.hpp"
#include "engine/transport/ReceiveBacklog.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/descriptors/PresenceDescriptor.hpp"
#include "shared/descriptors/RtpDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/TrafficLogging.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/PCapper.hpp"
#include "shared/net/TransportImpairmentTable.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Uuid.hpp"

namespace {
constexpr const char* logTag = "Group";

// The rtcpPresenceRx connection and the priorityTranslation.rx connection.
constexpr std::uint64_t rtcpContext = 1;
constexpr std::uint64_t priorityTranslationContext = 2;

constexpr unsigned char rangerPacket[] = {'2', '7', '5', 'R', 'R'};

// A header-only packet whose talker header ends a transmission: what a source sends after its last
// frame. No payload, so nothing to record.
bool endsWithoutAudio(const uint8_t* packet, size_t length)
{
    RtpHeaderInfo header;
    if (!RtpPacket::parseHeader(packet, length, header) || header.headerLength < length || !header.hasExtension)
        return false;
    HeaderExtensions::TalkerHeader talker;
    return HeaderExtensions::parseEngineHeaderExtension(packet, length, talker) == 1 && talker.valid
           && (talker.flags & HeaderExtensions::flagEnd) != 0;
}

const void* self(const Group* group)
{
    return static_cast<const void*>(group);
}
} // namespace

// ---- admission (reader thread) ----

void Group::onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer)
{
    RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(buffer);
    if (!admitInboundPacket(context, held))
        return;
    // A refused task is destroyed with its captures: the buffer, the group reference and its place
    // in the backlog go with it.
    queue->submit("onPacketReceived",
                  [group = RefPtr<Group>(this), context, packet = std::move(held),
                   waiting = ReceiveBacklog::Waiting(host->getReceiveBacklog(), nowMs())]() mutable {
                      const int64_t earliest = waiting.earliest();
                      group->processInboundPacket(context, packet.get(), waiting.handled(), earliest);
                  });
}

bool Group::admitInboundPacket(std::uint64_t context, RefPtr<ReferencedBuffer>& held)
{
    if (!held || dropAllIncomingPackets || receiveClosed.load(std::memory_order_relaxed))
        return false;

    // config is written before the first join and not again while connections run.
    // One read of the impairment table a datagram, for both values.
    const ImpairmentValues impairment =
        getImpairments(config.rxImpairment.lossPercentage, config.rxImpairment.jitterMs, false, impairmentKey.c_str());
    const int32_t loss = impairment.loss;
    if (loss > 0 && static_cast<int32_t>(Crypto::randomUint32() % 100) + 1 <= loss) {
        getLogger()->w(logTag, "enforced rx loss impairment - dropping packet");
        return false;
    }
    uint32_t holdMs = 0;
    if (impairment.jitter > 0) {
        holdMs = Crypto::randomUint32() % static_cast<uint32_t>(impairment.jitter);
        if (holdMs != 0)
            getLogger()->w(logTag, "enforced rx jitter impairment - delay for %ums", holdMs);
    }

    writeRxCapture(held.get());

    if (held->size() == 0 || held->data() == nullptr) {
        char note[LogThrottle::noteCapacity];
        if (host->getGroupLines().admitEmptyDatagram(nowMs(), note))
            getLogger()->w(logTag, "{%p} no data in inbound packet%s", self(this), note);
        return false;
    }
    if (held->size() == sizeof(rangerPacket) && std::memcmp(held->data(), rangerPacket, sizeof(rangerPacket)) == 0) {
        getLogger()->d(logTag, "{%p} not processing inbound ranger packet", self(this));
        return false;
    }
    if (dying.load())
        return false;
    if (holdMs != 0) {
        // The delay is served on a timer, not slept on this thread: a receive thread reads for
        // every group on its poller, and a sleep here would delay all of them. The held datagram
        // takes its own task and so may overtake or be overtaken, as on a jittery network.
        queue->submitDelayed("onPacketReceived", holdMs,
                             [group = RefPtr<Group>(this), context, packet = std::move(held)] {
                                 group->processInboundPacket(context, packet.get());
                             });
        return false;
    }
    return true;
}

void Group::writeRxCapture(const ReferencedBuffer* buffer)
{
    if (!rxCaptureOpen.load(std::memory_order_acquire) || buffer->size() == 0)
        return;
    std::lock_guard<std::mutex> lock(rxCaptureLock);
    if (rxCapture)
        rxCapture->write(buffer->data(), buffer->size());
}

// ---- the per-packet task ("engineMainQ") ----

int32_t Group::processInboundPacket(std::uint64_t context, ReferencedBuffer* buffer, int64_t arrivalMs,
                                    int64_t earliestMs)
{
    const size_t datagramLength = buffer->size();
    ++rxTraffic.packets;
    rxTraffic.bytes += datagramLength;
    const bool bridged = isBridged();
    const int64_t now = nowMs();

    if (leaving || !isJoined() || !isConnected()) {
        getLogger()->d(logTag, "{%p} packet received but we're not processing it", self(this));
        return rxIgnored;
    }

    const uint8_t* packet = buffer->data();
    size_t length = datagramLength;
    if (Crypto::Transformer* decryptor = crypto.decryptor()) {
        const size_t needed = datagramLength + 32;
        if (decryptionBufferSize < needed) {
            decryptionBuffer = std::make_unique<uint8_t[]>(needed);
            decryptionBufferSize = needed;
        }
        length = decryptor->process(buffer->data(), datagramLength, 0, decryptionBuffer.get());
        if (length == 0) {
            accountInboundResult(rxDecryptionFailed, datagramLength, 0, now);
            return rxDecryptionFailed;
        }
        packet = decryptionBuffer.get();
    }

    if (TrafficLogging::logAllTraffic.load(std::memory_order_relaxed))
        HeaderExtensions::logPacket(this, id.c_str(), "RX", packet, length);

    bool forward = false;
    receivedBuffer = buffer;
    receivedAtMs = arrivalMs > 0 && arrivalMs < now ? arrivalMs : now;
    receivedEarliestMs = earliestMs > 0 && earliestMs < receivedAtMs ? earliestMs : receivedAtMs;
    const int32_t result = processDecryptedPacket(context, packet, length, now, bridged, forward);
    receivedBuffer = nullptr;
    // What the group took that is not audio goes on to its targets as it came (decrypted); audio
    // reaches them through the sources' processors.
    if (result == rxProcessed && forward && bridged)
        forwardToBridgeTargets(packet, length);
    if (result != rxProcessed)
        accountInboundResult(result, datagramLength, length >= 2 ? packet[1] & 0x7f : 0, now);
    return result;
}

int32_t Group::processDecryptedPacket(std::uint64_t context, const uint8_t* packet, size_t length, int64_t now,
                                      bool bridged, bool& forward)
{
    // Everything but audio and the presence of an unbridged group is forwarded when bridged.
    forward = true;
    if (type == typeRaw) {
        if (!config.disablePacketEvents)
            notifications.onGroupRawReceived(id.c_str(), packet, length, nullptr);
        return rxProcessed;
    }
    if (type != typeAudio && type != typePresence) {
        getLogger()->f(logTag, "received a packet but don't know what type of group this is");
        return rxIgnored;
    }
    if (type == typePresence) {
        if (bridged)
            return rxProcessed;
        if (processAsBlob(packet, length))
            return rxProcessed;
        forward = false;
        return processPresencePacket(packet, length, now);
    }

    if (!HeaderExtensions::isValidRtpPacket(packet, length))
        return rxNotRtp;
    RtpHeaderInfo header;
    RtpPacket::parseHeader(packet, length, header);

    if (header.payloadType == 123 && header.ssrc == 0 && header.timestamp == 0) {
        getLogger()->d(logTag, "{%p} discarding what seems to be Cisco CAS", self(this));
        return rxIgnored;
    }
    if (!config.allowLoopback && header.ssrc == ownTx.ssrc)
        return rxIgnored;
    // Bridged audio this engine sent, heard back: bridging it again would loop without end.
    if (host->isBridgeStreamSsrc(header.ssrc))
        return rxIgnored;

    // A talker header wrapped in a blob stands for the header-only packet it is rebuilt into, and
    // that packet is what the rest of the path sees.
    uint8_t rebuilt[HeaderExtensions::maxRebuiltWrapperLength];
    std::optional<uint16_t> wrappedSequence;
    if (header.payloadType == (config.blobRtpPayloadType & 0x7f)) {
        const uint16_t blobSequence = header.sequence;
        size_t rebuiltLength = 0;
        switch (HeaderExtensions::unwrapTalkerHeader(packet, length, static_cast<uint8_t>(config.blobRtpPayloadType),
                                                     rebuilt, rebuiltLength)) {
        case HeaderExtensions::WrappedTalkerHeader::refused:
            return rxIgnored;
        case HeaderExtensions::WrappedTalkerHeader::rebuilt:
            packet = rebuilt;
            length = rebuiltLength;
            if (!HeaderExtensions::isValidRtpPacket(packet, length))
                return rxIgnored;
            RtpPacket::parseHeader(packet, length, header);
            wrappedSequence = blobSequence;
            break;
        case HeaderExtensions::WrappedTalkerHeader::notWrapped:
            break;
        }
    }

    if (context == rtcpContext) {
        processRtcpPacket(packet, length, header.ssrc, now);
        return rxProcessed;
    }

    if (!registeredRtpPayloadIds.empty()
        && std::find(registeredRtpPayloadIds.begin(), registeredRtpPayloadIds.end(), header.payloadType)
               != registeredRtpPayloadIds.end()) {
        ConfigurationObjects::RtpHeader rtp;
        rtp.pt = header.payloadType;
        rtp.marker = header.marker;
        rtp.ssrc = header.ssrc;
        rtp.seq = header.sequence;
        rtp.ts = header.timestamp;
        notifications.onGroupRtpReceived(id.c_str(), rtp.serialize().c_str(), packet + header.headerLength,
                                         length - header.headerLength, nullptr);
        return rxProcessed;
    }

    if (processAsBlob(packet, length))
        return rxProcessed;
    forward = false;
    if (config.ignoreAudioTraffic)
        return rxProcessed;

    if (config.rfc4733RtpPayloadId != 0 && header.payloadType == config.rfc4733RtpPayloadId
        && length - header.headerLength >= 4) {
        forward = true;
        return processTelephoneEvents(packet, length);
    }

    return processAudioPacket(context, packet, length, header.ssrc, header.sequence, header.payloadType, now, bridged,
                              wrappedSequence);
}

int32_t Group::processTelephoneEvents(const uint8_t* packet, size_t length)
{
    std::string events;
    ConfigurationObjects::BlobInfo info;
    if (!TelephoneEvents::decode(packet, length, events, info))
        return rxNotRtp;
    notifications.onGroupBlobReceived(id.c_str(), info.serialize().c_str(),
                                      reinterpret_cast<const uint8_t*>(events.data()), events.size(), nullptr);
    return rxProcessed;
}

bool Group::processAsBlob(const uint8_t* packet, size_t length)
{
    HeaderExtensions::BlobRoutingHeader routing;
    const uint8_t* blob = nullptr;
    size_t blobLength = 0;
    RtpHeaderInfo header;
    if (type == typeAudio) {
        if (HeaderExtensions::parseBlobHeaderExtension(packet, length, routing) == 0 || !routing.valid
            || !RtpPacket::parseHeader(packet, length, header))
            return false;
        blob = packet + header.headerLength;
        blobLength = length - header.headerLength;
    } else if (type == typePresence) {
        if (length < HeaderExtensions::blobRoutingBodyLength || packet[0] != HeaderExtensions::blobRoutingVersion)
            return false;
        routing.valid = true;
        routing.reserved = packet[1];
        routing.payloadType = packet[2];
        std::memcpy(routing.sourceId, packet + 3, HeaderExtensions::nodeIdLength);
        std::memcpy(routing.targetId, packet + 3 + HeaderExtensions::nodeIdLength, HeaderExtensions::nodeIdLength);
        blob = packet + HeaderExtensions::blobRoutingBodyLength;
        blobLength = length - HeaderExtensions::blobRoutingBodyLength;
    } else {
        return false;
    }

    if (blobLength == 0) {
        if (const char* note = admitPacketLine(PacketLine::emptyBlob))
            getLogger()->w(logTag, "{%p} no blob bytes in processAsBlob%s", self(this), note);
        return true;
    }
    if (!Utils::uuidIsNull(routing.targetId) && Utils::uuidEquals(routing.targetId, host->getNodeIdBytes()) != 0)
        return true; // for another node

    ConfigurationObjects::BlobInfo info;
    info.size = blobLength;
    info.payloadType = routing.payloadType;
    if (!Utils::formatUuid(routing.sourceId, info.source)) {
        if (const char* note = admitPacketLine(PacketLine::blobSourceInvalid))
            getLogger()->w(logTag, "{%p} invalid source node in processAsBlob%s", self(this), note);
        return false;
    }
    if (!Utils::formatUuid(routing.targetId, info.target)) {
        if (const char* note = admitPacketLine(PacketLine::blobTargetInvalid))
            getLogger()->w(logTag, "{%p} invalid target node in processAsBlob%s", self(this), note);
        return false;
    }
    if (type == typeAudio) {
        info.rtpHeader.pt = header.payloadType;
        info.rtpHeader.marker = header.marker;
        info.rtpHeader.seq = header.sequence;
        info.rtpHeader.ts = header.timestamp;
        info.rtpHeader.ssrc = header.ssrc;
    }
    notifications.onGroupBlobReceived(id.c_str(), info.serialize().c_str(), blob, blobLength, nullptr);
    return true;
}

void Group::processRtcpPacket(const uint8_t* packet, size_t length, uint32_t ssrc, int64_t now)
{
    HeaderExtensions::RtcpScan scan;
    if (!HeaderExtensions::scanRtcp(packet, length, ssrc, lastRtcpCname, scan)) {
        getLogger()->d(logTag, "{%p} failed to process rtcp packet", self(this));
        return;
    }
    if (!scan.valid)
        return;
    const RtcpCnameTable::Update update = rtcpCnames.record(scan.ssrc, lastRtcpCname, static_cast<uint64_t>(now));
    if (update != RtcpCnameTable::Update::changed)
        return;
    const std::string cname = rtcpCnames.find(scan.ssrc)->text();
    getLogger()->d(logTag, "{%p} rtcp caused cname to change to [%s] for ssrc %u", self(this), cname.c_str(),
                   scan.ssrc);
    onRtcpCnameChanged(scan.ssrc, cname);
}

int32_t Group::processPresencePacket(const uint8_t* packet, size_t length, int64_t now)
{
    // A datagram that ends at the presence header has no payload bytes (and may have no pointer).
    if (packet == nullptr || length == 0)
        return rxPresenceUnreadable;
    ConfigurationObjects::PresenceDescriptor descriptor;
    const std::string text(reinterpret_cast<const char*>(packet),
                           strnlen(reinterpret_cast<const char*>(packet), length));
    if (!descriptor.deserialize(text))
        return rxPresenceUnreadable;

    uint64_t stale = 0;
    if (descriptor.nextUpdate > descriptor.ts) {
        const uint64_t interval = static_cast<uint64_t>(descriptor.nextUpdate - descriptor.ts) * 1000;
        stale = static_cast<uint64_t>(now) + interval + interval / 2;
    }
    const std::string& nodeId = descriptor.identity.nodeId;
    const PresenceNodeTable::Node* known = presenceNodes.find(nodeId);
    if (stale != 0) {
        if (known == nullptr) {
            if (presenceNodes.size() >= maxPresenceNodes) {
                if (const char* note = host->getGroupLines().admit(PacketLine::presenceTableFull, now)) {
                    getLogger()->w(logTag, "{%p} presence node table full (%zu nodes), new nodes are not recorded%s",
                                   self(this), presenceNodes.size(), note);
                }
                return rxProcessed;
            }
            presenceNodes.set(nodeId, PresenceNodeTable::Node{false, static_cast<int64_t>(stale), text});
            getLogger()->d(logTag, "new node: staleVal=%llu", static_cast<unsigned long long>(stale));
            notifications.onGroupNodeDiscovered(id.c_str(), text.c_str(), nullptr);
        } else {
            presenceNodes.set(nodeId, PresenceNodeTable::Node{known->own, static_cast<int64_t>(stale), text});
            getLogger()->d(logTag, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(stale));
            notifications.onGroupNodeRediscovered(id.c_str(), text.c_str(), nullptr);
        }
    } else if (known != nullptr) {
        getLogger()->d(logTag, "node indicated departure");
        const std::string stored = known->presenceJson;
        presenceNodes.remove(nodeId);
        notifications.onGroupNodeUndiscovered(id.c_str(), stored.c_str(), nullptr);
    }

    if (descriptor.announceOnReceive) {
        if (now < nextPresenceDueMs)
            scheduleEarlyAnnouncement(now);
        else
            getLogger()->d(logTag, "node asked for us to announce ourselves, but we just sent one - ignoring");
    }
    return rxProcessed;
}

void Group::onRtcpCnameChanged(uint32_t ssrc, const std::string& cname)
{
    if (InboundRtpProcessor* processor = findInboundProcessor(ssrc, false))
        processor->setAliasFromCname(cname.c_str(), cname.size());
}

// ---- audio ----

void Group::setUpNewInboundProcessor(InboundRtpProcessor* processor, std::uint64_t context, bool bridged)
{
    processor->setExpectedTag(rxTag);
    // Nothing plays a group's audio until speakers and bridges exist: it is decoded for recording.
    if (!bridged)
        processor->setQueueingEnabled(inboundQueueingWanted());
    processor->setBridged(bridged);
    if (timeline)
        processor->setTimeline(timeline.get(), config.timeline.maxAudioTimeMs);
    if (const RtcpCnameTable::Entry* named = rtcpCnames.find(processor->getSsrc())) {
        const std::string cname = named->text();
        processor->setAliasFromCname(cname.c_str(), cname.size());
        getLogger()->d(logTag, "added inbound processor %p for ssrc %u with rtcp cname '%s'",
                       static_cast<void*>(processor), processor->getSsrc(), cname.c_str());
    } else {
        getLogger()->d(logTag, "added inbound processor %p for ssrc %u", static_cast<void*>(processor),
                       processor->getSsrc());
    }
    uint32_t priorityOverride = 0;
    if (context == priorityTranslationContext)
        priorityOverride = static_cast<uint32_t>(config.priorityTranslation.priority);
    else if (config.defaultAudioPriority.rx != 0)
        priorityOverride = config.defaultAudioPriority.rx;
    processor->setPriorityOverride(priorityOverride);
    processor->setAliasGenerationPolicy(static_cast<uint32_t>(config.inboundAliasGenerationPolicy));
    if (config.anonymousAlias.empty()) {
        processor->setAnonymousAlias(nullptr);
    } else {
        char anonymous[HeaderExtensions::aliasLength];
        std::memset(anonymous, ' ', sizeof(anonymous));
        std::memcpy(anonymous, config.anonymousAlias.data(), std::min(config.anonymousAlias.size(), sizeof(anonymous)));
        processor->setAnonymousAlias(anonymous);
    }
}

int32_t Group::processAudioPacket(std::uint64_t context, const uint8_t* packet, size_t length, uint32_t ssrc,
                                  uint16_t sequence, uint8_t payloadType, int64_t now, bool bridged,
                                  std::optional<uint16_t> wrappedSequence)
{
    RtpPayloadManager* payloads = host->getRtpPayloadManager();
    if (payloads == nullptr || !payloads->isKnownPayloadType(translateInboundPayloadType(payloadType)))
        return rxNoDecoder;

    bool isNew = false;
    InboundRtpProcessor* processor = findInboundProcessor(ssrc);
    // Silent for its inactivity time before this packet arrived: its talk ended then, even when the
    // queue got to both sides of the pause together (behind a backlog). A packet that waited unread
    // in its socket or behind its reader was stamped when read, not when it came: it is judged by
    // the earliest it can have come.
    if (processor != nullptr && processor->isExpired(receivedAtMs) && processor->isExpired(receivedEarliestMs)) {
        cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
        processor = nullptr;
    }
    const auto refuse = [&] {
        // Refused for now: the source waits on probation again, with the packets it had kept and
        // this one, so that its next packet asks again and its recording still begins at the start.
        restoreInboundProbation(context, packet, length, ssrc, sequence, receivedAtMs, wrappedSequence);
        return rxNoProcessor;
    };
    if (processor == nullptr) {
        // The trailers of a source whose stopped processor went to make room for another (or
        // expired) begin nothing: asking for a processor would spend a place and count a refusal
        // for a talk recorded whole. A source waiting on probation with its frames asks with them.
        if (!probation.contains(ssrc) && zombieProcessors.count(ssrc) == 0 && endsWithoutAudio(packet, length))
            return rxIgnored;
        if (!passInboundProbation(context, packet, length, ssrc, sequence, receivedAtMs, wrappedSequence))
            return rxOnProbation;
        processor = createInboundRtpProcessor(ssrc);
        if (processor == nullptr)
            return refuse();
        isNew = true;
        setUpNewInboundProcessor(processor, context, bridged);
        if (!deliverKeptPackets(processor, ssrc, isNew, now))
            return refuse();
    } else if (processor->isTxEnded() && probation.recall(ssrc)) {
        // What it kept while its next transmission was refused goes first, asking again; whatever
        // it sends meanwhile waits behind that, its end packets too: handed to the stopped
        // processor they would be lost, and the refused talk run on into the next one. A packet
        // that begins nothing asks for nothing: it only follows what waits.
        const bool asks = processor->wouldTalkAgain(packet, length, wrappedSequence);
        if (!deliverKeptPackets(processor, ssrc, isNew, now, asks)) {
            if (asks)
                return refuse();
            restoreInboundProbation(context, packet, length, ssrc, sequence, receivedAtMs, wrappedSequence);
            return rxOnProbation;
        }
    }
    if (!mayBeginTransmission(*processor, packet, length, wrappedSequence, now))
        return refuse();
    // Stamped with its arrival, not with when the queue got to it: its source's silence, and its
    // idleness at a full group, are judged by when its datagrams arrived.
    return deliverToInboundProcessor(processor, isNew, packet, length, ssrc, sequence, receivedAtMs, wrappedSequence);
}

bool Group::mayBeginTransmission(InboundRtpProcessor& processor, const uint8_t* packet, size_t length,
                                 std::optional<uint16_t> wrappedSequence, int64_t now, bool ask)
{
    // A stopped source's next transmission is a new recording: it asks for it as a new source does,
    // and waits as one, its packets kept meanwhile.
    return !processor.isTxEnded() || !processor.wouldTalkAgain(packet, length, wrappedSequence)
           || (ask && admitReturningSource(processor, now));
}

bool Group::deliverKeptPackets(InboundRtpProcessor* processor, uint32_t ssrc, bool& isNew, int64_t now, bool ask)
{
    // The proven source's kept packets go first, as they came; their errors are their own. One that
    // begins another transmission (the source ended and talked again while it waited) asks for it;
    // refused, it and those after it wait on probation again. A source still refused asks with the
    // first packet it holds and leaves them all where they wait: a refusal costs one ask, however
    // many it holds and whatever a sender piles up behind them.
    const InboundProbation::Packet* first = probation.recalledFirst();
    if (first != nullptr
        && !mayBeginTransmission(*processor, first->bytes->data(), first->bytes->size(), first->wrappedSequence, now,
                                 ask))
        return false;
    bool firstAsked = first != nullptr;
    // Admission may have released stopped sources of this group: the entry is looked up again.
    probation.recall(ssrc);
    std::vector<InboundProbation::Packet>& refused = keptAgain;
    refused.clear();
    probation.letIn(ssrc, [&](const InboundProbation::Packet& kept) {
        const ReferencedBuffer& bytes = *kept.bytes;
        const bool asked = std::exchange(firstAsked, false);
        if (!refused.empty()
            || (!asked
                && !mayBeginTransmission(*processor, bytes.data(), bytes.size(), kept.wrappedSequence, now, ask))) {
            refused.push_back(kept);
            return;
        }
        RtpHeaderInfo header;
        RtpPacket::parseHeader(bytes.data(), bytes.size(), header);
        const int32_t result = deliverToInboundProcessor(processor, isNew, bytes.data(), bytes.size(), ssrc,
                                                         header.sequence, kept.arrivalMs, kept.wrappedSequence);
        if (result != rxProcessed)
            accountInboundResult(result, bytes.size(), header.payloadType, now);
        isNew = false;
    });
    for (InboundProbation::Packet& kept : refused) {
        RtpHeaderInfo header;
        RtpPacket::parseHeader(kept.bytes->data(), kept.bytes->size(), header);
        RefPtr<ReferencedBuffer> bytes = std::move(kept.bytes);
        probation.refuse(ssrc, kept.wrappedSequence.value_or(header.sequence), std::move(kept), probationTiming(),
                         [&] { return bytes; });
    }
    const bool allIn = refused.empty();
    refused.clear();
    return allIn;
}

void Group::askAgainForWaitingSources(int64_t now)
{
    // A refused source asks again with its next packet. One whose every packet came while it was
    // refused (a short talk, or a talk let out all at once by a stalled sender or reader) has no
    // next one and would wait until what it kept expires: it asks again here. The oldest first,
    // a few a pass; the first refusal ends the pass, the group's window and the pool being spent.
    probation.waiting(waitingSources, InboundAdmission::groupAsksPerSecond);
    for (const uint32_t ssrc : waitingSources) {
        if (!letWaitingSourceIn(ssrc, now))
            break;
    }
    waitingSources.clear();
}

bool Group::letWaitingSourceIn(uint32_t ssrc, int64_t now)
{
    if (!probation.recall(ssrc))
        return true;
    bool isNew = false;
    InboundRtpProcessor* processor = findInboundProcessor(ssrc);
    if (processor == nullptr) {
        const std::uint64_t context = probation.recalledContext();
        processor = createInboundRtpProcessor(ssrc);
        if (processor == nullptr)
            return false;
        isNew = true;
        setUpNewInboundProcessor(processor, context, isBridged());
        // Admission may have released stopped sources of this group: the entry is looked up again.
        probation.recall(ssrc);
    }
    return deliverKeptPackets(processor, ssrc, isNew, now);
}

InboundProbation::Timing Group::probationTiming() const
{
    InboundProbation::Timing timing;
    timing.windowMs = config.rtpProfile.inboundProcessorInactivityMs;
    // A source on probation may pause as long as a stopped source may come back to its processor.
    timing.lifetimeMs = std::max<int64_t>(timing.windowMs, config.rtpProfile.zombieLifetimeMs);
    return timing;
}

RefPtr<ReferencedBuffer> Group::keepForProbation(const uint8_t* packet, size_t length)
{
    if (receivedBuffer != nullptr && receivedBuffer->data() == packet && receivedBuffer->size() == length)
        return RefPtr<ReferencedBuffer>(const_cast<ReferencedBuffer*>(receivedBuffer));
    return RefPtr<ReferencedBuffer>::adopt(host->allocatePacketBuffer(packet, length));
}

bool Group::passInboundProbation(std::uint64_t context, const uint8_t* packet, size_t length, uint32_t ssrc,
                                 uint16_t sequence, int64_t arrivalMs, std::optional<uint16_t> wrappedSequence)
{
    // A stopped source proved itself before: it asks at once, with what it kept while refused.
    if (!zombieProcessors.empty() && zombieProcessors.count(ssrc) != 0) {
        probation.recall(ssrc);
        return true;
    }
    InboundProbation::Packet arriving;
    arriving.context = context;
    arriving.wrappedSequence = wrappedSequence;
    arriving.arrivalMs = arrivalMs;
    arriving.earliestMs = receivedEarliestMs;
    // A wrapped talker header stands in the stream's sequence by the blob that carried it.
    return probation.offer(ssrc, wrappedSequence.value_or(sequence), std::move(arriving), probationTiming(),
                           [&] { return keepForProbation(packet, length); });
}

void Group::restoreInboundProbation(std::uint64_t context, const uint8_t* packet, size_t length, uint32_t ssrc,
                                    uint16_t sequence, int64_t arrivalMs, std::optional<uint16_t> wrappedSequence)
{
    InboundProbation::Packet arriving;
    arriving.context = context;
    arriving.wrappedSequence = wrappedSequence;
    arriving.arrivalMs = arrivalMs;
    probation.refuse(ssrc, wrappedSequence.value_or(sequence), std::move(arriving), probationTiming(),
                     [&] { return keepForProbation(packet, length); });
}

int32_t Group::deliverToInboundProcessor(InboundRtpProcessor* processor, bool isNew, const uint8_t* packet,
                                         size_t length, uint32_t ssrc, uint16_t sequence, int64_t now,
                                         std::optional<uint16_t> wrappedSequence)
{
    const bool endedBefore = processor->isTxEnded();
    InboundRtpProcessor::Outputs out;
    const int32_t result = processor->process(packet, length, out, wrappedSequence, now);
    // A source past its end signal holds its slot only until another source needs it.
    if (processor->isTxEnded() != processor->admissionMark.stopped.linked()) {
        if (processor->isTxEnded())
            host->getInboundAdmission().noteStopped(processor->admissionMark);
        else
            host->getInboundAdmission().noteTalking(processor->admissionMark, InboundRtpProcessor::liveCount());
    }
    if (result == rxIgnored || result == rxTagMismatch || result == rxSourceIgnored)
        return result;
    if (result != rxProcessed && result != rxHeaderOnly) {
        ++rxTraffic.errors;
        if (out.txEnded)
            onInboundTransmissionEnded(endedBefore);
        return result;
    }

    if (out.accepted)
        lastRxActivityMs = now;
    if (out.priorityChanged) {
        maxRxPriority = std::max(maxRxPriority, processor->getTxPriority());
        setInboundsSilenceBasedOnPriority();
    }
    if ((processor->getRxFlags() & HeaderExtensions::flagTidInvalidated) != 0) {
        currentTxId = 0;
        currentTxIdSetMs = 0;
    }
    if (currentTxId != processor->getTxId()) {
        currentTxId = processor->getTxId();
        currentTxIdSetMs = now;
    }
    if (out.accepted && !processor->isRxStartReported()) {
        // Reception starts with the first source heard since it last ended, whoever else is in the
        // table: a source that was never heard (another sub-channel, nothing accepted yet) must not
        // hide the start from a host that has seen the end.
        startReception();
        processor->setRxStartReported(true);
        if (audioOutput)
            audioOutput->addSource(processor);
    }

    if (out.txEnded) {
        onInboundTransmissionEnded(endedBefore);
        return result;
    }
    if (out.flagsChanged || out.aliasChanged || out.nodeIdChanged || out.restarted || out.priorityChanged
        || out.txIdChanged || isNew) {
        if (!processor->isSpecializerMuted() && (processor->getRxFlags() & HeaderExtensions::flagRxMuteSpc) != 0) {
            const uint16_t specializer = processor->getAliasSpecializer();
            if (processor->hasAliasSpecializer() && specializer != 0) {
                if (std::find(config.specializerAffinities.begin(), config.specializerAffinities.end(), specializer)
                    != config.specializerAffinities.end()) {
                    if (const char* note = admitPacketLine(PacketLine::specializerMute))
                        getLogger()->i(logTag, "received specializer of %u which requires local rx mute%s", specializer,
                                       note);
                    processor->setSpecializerMuted(true);
                    updateTalkers();
                }
            } else {
                if (const char* note = admitPacketLine(PacketLine::specializerMissing))
                    getLogger()->w(logTag,
                                   "received indication of specializer-based RX mute but no specializer is present or "
                                   "indicated%s",
                                   note);
            }
        }
        updateTalkers();
        if (out.restarted)
            startReception();
    }
    arbitrateAgainstOwnTransmission(processor->getTxPriority(), ssrc, sequence);
    return result;
}

void Group::onInboundTransmissionEnded(bool endedBefore)
{
    if (!endedBefore)
        updateTalkers();
    checkRxEnded();
}

void Group::startReception()
{
    if (rxActive)
        return;
    rxActive = true;
    notifications.onGroupRxStarted(id.c_str(), nullptr);
}

void Group::checkRxEnded()
{
    if (!rxActive)
        return;
    const int64_t now = nowMs();
    for (const auto& [ssrc, processor] : inboundProcessors) {
        (void)ssrc;
        if (processor->isRxStartReported() || !config.audio.enabled)
            return;
        if (!processor->isTxEnded() && !processor->isIdleFor(now, 1))
            return;
    }
    endReception();
}

void Group::endReception()
{
    lastRxActivityMs = 0;
    maxRxPriority = 0;
    if (!rxActive)
        return;
    rxActive = false;
    notifications.onGroupRxEnded(id.c_str(), nullptr);
}

bool Group::arbitrateAgainstOwnTransmission(uint8_t remotePriority, uint32_t ssrc, uint16_t sequence)
{
    if (!ownTx.transmitting)
        return false;
    const uint8_t mine = ownTx.priority;
    const auto abort = [&](int32_t localPriority, int32_t remote) {
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = id;
        detail.status = ConfigurationObjects::GroupTxDetail::statusPriorityTooLow;
        detail.localPriority = localPriority;
        detail.remotePriority = remote;
        detail.txId = ownTx.txId;
        notifications.onGroupTxUsurpedByPriority(id.c_str(),
                                                 ConfigurationObjects::buildGroupTxDetailJson(detail).c_str());
        endTx(2);
        return true;
    };
    if (config.txAudio.fdx) {
        if (remotePriority > mine) {
            getLogger()->d(logTag, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                           remotePriority, mine);
            return abort(mine, remotePriority);
        }
        return false;
    }
    if (remotePriority > mine) {
        getLogger()->w(logTag, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                       remotePriority, mine);
        return abort(mine, remotePriority);
    }
    if (remotePriority < mine)
        return false;
    const uint64_t theirs = (static_cast<uint64_t>(ssrc) << 32) + sequence;
    const uint64_t own = (static_cast<uint64_t>(ownTx.ssrc) << 32) + ownTx.lastSequence;
    if (theirs < own) {
        getLogger()->d(logTag,
                       "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to "
                       "transmit",
                       static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(own));
        return false;
    }
    algorithmicUsurp = true;
    getLogger()->d(
        logTag, "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
        static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(own));
    return abort(0, 0);
}

// ---- accounting ----

const char* Group::admitPacketLine(PacketLine kind)
{
    return host->getGroupLines().admit(kind, nowMs());
}

const char* Group::admitReceiveLine(ReceiveLine kind)
{
    return host->getGroupLines().admit(kind, nowMs());
}

void Group::accountInboundResult(int32_t result, size_t datagramLength, uint8_t payloadType, int64_t now)
{
    uint64_t* counter = nullptr;
    switch (result) {
    case rxNotRtp:
        counter = &healthReport.notRtpErrors;
        break;
    case rxDecryptionFailed:
        counter = &healthReport.decryptionErrors;
        break;
    case rxNoDecoder:
        counter = &healthReport.unsupportDecoderErrors;
        break;
    case rxDecodeFailed:
        counter = &healthReport.decoderFailures;
        break;
    case rxNoPoolPacket:
        counter = &healthReport.inboundRtpPacketAllocationFailures;
        break;
    case rxLoadFailed:
        counter = &healthReport.inboundRtpPacketLoadFailures;
        break;
    case rxDecoderStartFailed:
        counter = &healthReport.decoderStartFailures;
        break;
    case rxLate:
        counter = &healthReport.latePacketsDiscarded;
        break;
    case rxInsertionFailed:
        counter = &healthReport.jitterBufferInsertionFailures;
        break;
    case rxPresenceUnreadable:
        counter = &healthReport.presenceDeserializationFailures;
        break;
    case rxNoProcessor:
        counter = &healthReport.inboundRtpProcessorAllocationFailures;
        break;
    default:
        return;
    }
    ++*counter;
    // A refused source asks again with its next packet, most often let in then with its first
    // packets kept; the refusal has its own line, throttled for the whole process
    // (admitNewSource). Thousands of groups whose talkers begin together are no error each.
    if (result == rxNoProcessor)
        return;
    // The host hears of each group's errors every 30 s at most. The line is the process's: a sender
    // reaching a thousand groups would otherwise get a thousand lines for each interval.
    if (const char* note = host->getReceiveErrorLines().admit(now)) {
        ILogger* log = getLogger();
        switch (result) {
        case rxNotRtp:
            log->e(logTag, "{%p} not RTP%s", self(this), note);
            break;
        case rxDecryptionFailed:
            log->e(logTag, "{%p} failed to decrypt inbound packet of %zu bytes%s", self(this), datagramLength, note);
            break;
        case rxNoDecoder:
            log->e(logTag, "{%p} cannot locate decoder for payload type %u%s", self(this),
                   static_cast<unsigned>(payloadType), note);
            break;
        case rxDecodeFailed:
            log->e(logTag, "{%p} cannot decode payload%s", self(this), note);
            break;
        case rxNoPoolPacket:
            log->e(logTag, "{%p} cannot allocate RTP packet%s", self(this), note);
            break;
        case rxLoadFailed:
            log->e(logTag, "{%p} cannot load RTP packet%s", self(this), note);
            break;
        case rxDecoderStartFailed:
            log->e(logTag, "{%p} cannot start decoder%s", self(this), note);
            break;
        case rxLate:
            log->e(logTag, "{%p} late packet discarded%s", self(this), note);
            break;
        case rxInsertionFailed:
            log->e(logTag, "{%p} jitter buffer insertion failure%s", self(this), note);
            break;
        case rxPresenceUnreadable:
            log->e(logTag, "{%p} failed to deserialize presence data%s", self(this), note);
            break;
        default:
            break;
        }
    }
    const uint64_t nowMs = static_cast<uint64_t>(now);
    if (lastErrorReportTs == 0 || nowMs - lastErrorReportTs >= static_cast<uint64_t>(errorReportIntervalMs)) {
        lastErrorReportTs = nowMs;
        healthReport.id = id;
        healthReport.lastErrorTs = nowMs;
        notifications.onGroupHealthReport(
            id.c_str(), ConfigurationObjects::buildGroupHealthReportJson(healthReport).c_str(), nullptr);
    }
    healthReport.lastErrorTs = nowMs;
}

// ---- application RTP payload types ----

void Group::registerRtpPayloadId(uint16_t payloadId)
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to register payload id - not an audio group");
        return;
    }
    if (std::find(registeredRtpPayloadIds.begin(), registeredRtpPayloadIds.end(), payloadId)
        == registeredRtpPayloadIds.end())
        registeredRtpPayloadIds.push_back(payloadId);
}

void Group::unregisterRtpPayloadId(uint16_t payloadId)
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to unregister payload id - not an audio group");
        return;
    }
    registeredRtpPayloadIds.erase(
        std::remove(registeredRtpPayloadIds.begin(), registeredRtpPayloadIds.end(), payloadId),
        registeredRtpPayloadIds.end());
}
