// A target group's bridge transmitters: what its bridged sources hand it is buffered per source
// and re-sent on the transmit timer's tick, as one re-encoded stream per source (multistream) or
// mixed into one stream (mixed). "engineMainQ"; only the rings are shared with other threads.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/dsp/AudioUtils.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/RtpPacket.hpp"

namespace {

constexpr const char* logTag = "Group";
// Idle time is measured from lastActivityMs, which queueToTransmitter moves on with each header or
// audio it takes in.
constexpr int64_t staleTransmitterMs = 30000;
constexpr int64_t staleClosedTransmitterMs = 2000;

const void* self(const Group* group)
{
    return static_cast<const void*>(group);
}

// A header too short to hold the flags reads as 0, so it neither starts nor ends a stream. Bytes
// 12 34 read as 0x1234.
uint16_t headerFlags(const ReferencedBuffer* header)
{
    if (header == nullptr || header->size() < 2)
        return 0;
    return Utils::readBigEndian16(header->data());
}

bool carriesEnd(const ReferencedBuffer* header)
{
    return header != nullptr && header->size() >= 4 && (headerFlags(header) & HeaderExtensions::flagEnd) != 0;
}

} // namespace

// The pointer is borrowed from the map's entry and dies with it, so it must not be kept past a
// call that can erase transmitters.
const TransmissionEntry* Group::findBridgeTransmitter(uint32_t sourceSsrc) const
{
    const auto found = bridgeTransmitters.find(sourceSsrc);
    return found != bridgeTransmitters.end() ? found->second.get() : nullptr;
}

// Takes one source's header, audio or both. Header flags change the entry's state at once, while
// the audio waits in the ring for the transmit tick. An entry, its encoder and its ring are each
// made only when first needed.
void Group::queueToTransmitter(uint32_t sourceSsrc, ReferencedBuffer* header, ReferencedBuffer* pcm)
{
    const int32_t mode = config.bridgeTargetOutputDetail.mode;
    const int64_t now = nowMs();
    if (mode == bomRaw) {
        if (const char* note = rawRefusedLine.admit(now))
            getLogger()->e(logTag, "queueToTransmitter '%s': not allowed if in bomRaw mode%s", id.c_str(), note);
        return;
    }
    if (mode != bomMultistream && mode != bomMixedStream)
        return;
    // A talker above the mix's own priority has the group: the mix waits.
    if (mode == bomMixedStream && maxRxPriority > config.defaultAudioPriority.tx)
        return;
    // Source headers count in multistream only; the mix sends the header held in
    // bridgingMixingEntry. Audio of less than one sample counts as none.
    const bool hasHeader = mode == bomMultistream && header != nullptr && header->size() != 0;
    bool hasPcm = pcm != nullptr && pcm->size() >= sizeof(int16_t);
    if (!hasHeader && !hasPcm)
        return;

    TransmissionEntry* transmitter = nullptr;
    if (const auto found = bridgeTransmitters.find(sourceSsrc); found != bridgeTransmitters.end())
        transmitter = found->second.get();
    else
        transmitter = makeBridgeTransmitter(sourceSsrc, now);
    if (transmitter == nullptr)
        return;
    TransmissionEntry& tx = *transmitter;

    bool startHeader = false;
    if (hasHeader) {
        const uint16_t flags = headerFlags(header);
        // The start is handled before the end, so a header with both flags first clears the old
        // end state and then leaves the entry open with its end pending.
        if ((flags & HeaderExtensions::flagStart) != 0) {
            startHeader = true;
            tx.closed = false;
            tx.endPending = false;
            tx.endSeen = false;
            tx.startHeadersQueued = true;
            tx.active = true;
        }
        if ((flags & HeaderExtensions::flagEnd) != 0) {
            tx.endPending = true;
            tx.endSeen = true;
        }
    }
    // noHdrExt stops headers from being sent, but the flags were already read above, so the
    // source's start and end still steer the stream.
    const bool keepHeader = hasHeader && !config.txAudio.noHdrExt;
    // Called only for header-only input or after the audio is in the ring. The encoder failures
    // below return before that, so a header is not queued for audio that was dropped.
    const auto queueHeader = [&] {
        if (!keepHeader)
            return;
        // At the limit the oldest header makes room, so the newest, which may carry the end, is
        // kept.
        if (tx.headerQueue.size() >= maxQueuedBridgeHeaders)
            tx.headerQueue.erase(tx.headerQueue.begin());
        tx.headerQueue.emplace_back(header);
    };

    if (hasPcm && tx.closed) {
        // After the source's own end only its next start opens the stream again; after an end
        // that silence made, new audio does.
        if (tx.endSeen && !startHeader) {
            // Late audio is dropped and the call goes on as header-only: its header is still
            // queued and lastActivityMs still moves.
            hasPcm = false;
        } else {
            tx.closed = false;
            // With the end left pending, the tick would treat the reopened stream as ending and
            // close it again.
            tx.endPending = false;
        }
    }
    if (!hasPcm) {
        queueHeader();
        tx.lastActivityMs = now;
        return;
    }

    // Each multistream source has its own encoder, made on its first audio so that header-only
    // sources cost none.
    if (mode == bomMultistream && !tx.encoder) {
        tx.encoder = host->getRtpPayloadManager()->createEncoder(config.txAudio.resolvedEncoder, config.txAudio.dtx);
        if (!tx.encoder) {
            if (const char* note = admitBridgeLine(BridgeLine::noEncoder))
                getLogger()->e(logTag, "queueToTransmitter '%s': cannot create encoder%s", id.c_str(), note);
            return;
        }
        if (!initializeBridgeTxTiming(tx.encoder.get())) {
            // Without the reset, the next audio would find an encoder that never started; now it
            // tries from the beginning.
            tx.encoder.reset();
            if (const char* note = admitBridgeLine(BridgeLine::noEncoder))
                getLogger()->e(logTag, "queueToTransmitter '%s': cannot start bridge encoder%s", id.c_str(), note);
            return;
        }
    }
    if (mode == bomMixedStream && !bridgingMixingEntry.encoder) {
        if (const char* note = admitBridgeLine(BridgeLine::noEncoder))
            getLogger()->e(
                logTag, "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed%s",
                id.c_str(), note);
        return;
    }
    if (!tx.pcmRing) {
        tx.pcmRing = std::make_unique<SafeRingBuffer>();
        getLogger()->d(logTag, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p", id.c_str(),
                       sourceSsrc, static_cast<void*>(tx.pcmRing.get()));
    }
    if (mode == bomMultistream) {
        tx.active = true;
        // For a source that sent audio but no start, a start is made up. It is queued before the
        // source's own header, so it leaves first. A burst setting of 0 still gives one header.
        if (!config.txAudio.noHdrExt && !tx.startHeadersQueued) {
            queueSyntheticHeaderExtensions(tx, HeaderExtensions::flagStart,
                                           std::max(1, config.txAudio.initialHeaderBurst));
            tx.startHeadersQueued = true;
        }
    }
    // The division drops an odd last byte: 641 bytes give 320 samples.
    writeTransmitterPcm(tx, reinterpret_cast<const int16_t*>(pcm->data()), pcm->size() / sizeof(int16_t));
    // Kept apart from lastActivityMs because headers alone must not hide that the audio has
    // stopped; the silence check reads this one.
    tx.lastPcmWrittenMs = now;
    queueHeader();
    tx.lastActivityMs = now;
}

// At the limit, the closed entry that has been idle longest gives way. If none is closed the new
// source is refused with null, so a running stream is not cut off for it.
TransmissionEntry* Group::makeBridgeTransmitter(uint32_t sourceSsrc, int64_t now)
{
    if (bridgeTransmitters.size() >= maxBridgeTransmitters) {
        auto victim = bridgeTransmitters.end();
        for (auto it = bridgeTransmitters.begin(); it != bridgeTransmitters.end(); ++it) {
            // With closed entries last active at 100 and 200, the one at 100 goes. On a tie the
            // lower SSRC goes, as the map is walked in key order.
            if (it->second->closed
                && (victim == bridgeTransmitters.end() || it->second->lastActivityMs < victim->second->lastActivityMs))
                victim = it;
        }
        if (victim == bridgeTransmitters.end()) {
            if (const char* note = admitBridgeLine(BridgeLine::full))
                getLogger()->w(logTag, "queueToTransmitter '%s': %zu bridge transmitters open - source %u refused%s",
                               id.c_str(), bridgeTransmitters.size(), sourceSsrc, note);
            return nullptr;
        }
        eraseBridgeTransmitter(victim);
    }
    auto made = std::make_unique<TransmissionEntry>();
    initializeTransmitterRtpState(*made);
    // Starts the idle clock at creation, so removeStaleTransmitter does not take the new entry for
    // an old one.
    made->lastActivityMs = now;
    host->addBridgeStreamSsrc(made->ssrc);
    // Taken before the move; it stays good because only ownership of the object passes to the map.
    TransmissionEntry* transmitter = made.get();
    bridgeTransmitters.emplace(sourceSsrc, std::move(made));
    // Matched by the stopTxTimer call in eraseBridgeTransmitter; the two must stay paired for each
    // entry.
    startTxTimer();
    return transmitter;
}

std::map<uint32_t, std::unique_ptr<TransmissionEntry>>::iterator
Group::eraseBridgeTransmitter(std::map<uint32_t, std::unique_ptr<TransmissionEntry>>::iterator at)
{
    // Undoes what makeBridgeTransmitter set up. The host and reset calls use the entry, so they
    // must come before the erase, which destroys it. The result is the next entry, which lets a
    // caller erase while looping.
    stopTxTimer();
    host->removeBridgeStreamSsrc(at->second->ssrc);
    resetTransmitter(*at->second);
    return bridgeTransmitters.erase(at);
}

void Group::removeStaleTransmitter(int64_t nowMs)
{
    for (auto it = bridgeTransmitters.begin(); it != bridgeTransmitters.end();) {
        const int64_t idle = nowMs - it->second->lastActivityMs;
        // An entry idle for 2500 ms goes if closed but stays if open; at 30000 ms it goes either
        // way.
        if (idle >= staleTransmitterMs || (it->second->closed && idle >= staleClosedTransmitterMs)) {
            getLogger()->d(logTag, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u", id.c_str(),
                           it->first);
            // Erasing makes the old iterator invalid, so the loop goes on from the returned one.
            it = eraseBridgeTransmitter(it);
        } else {
            ++it;
        }
    }
}

bool Group::sendTransmitterPacket(TransmissionEntry& entry, ReferencedBuffer* header, const uint8_t* bytes,
                                  size_t length, size_t samples, bool& headerUsed)
{
    headerUsed = false;
    const bool withHeader = header != nullptr && header->size() != 0 && !config.txAudio.noHdrExt;
    return sendBridgeStreamPacket(entry, withHeader ? header->data() : nullptr, withHeader ? header->size() : 0, bytes,
                                  length, samples, headerUsed);
}

// Builds, encrypts and sends one packet. The stream's sequence, timestamp and first-packet mark
// move on only once encryption has succeeded, so a failed packet leaves no gap in the numbering
// and the mark waits for the next one.
bool Group::sendBridgeStreamPacket(TransmissionEntry& entry, const uint8_t* header, size_t headerLength,
                                   const uint8_t* bytes, size_t length, size_t samples, bool& headerUsed)
{
    headerUsed = false;
    // The packet comes from the host's pool, so each failure path from here on must hand it back
    // through releasePooledPacket.
    auto* packet = static_cast<RtpPacket*>(host->allocatePacket(IPooledPacket::kRtp));
    if (packet == nullptr) {
        if (const char* note = admitBridgeLine(BridgeLine::allocation))
            getLogger()->e(logTag, "{%p} %s failed to allocate RTP packet%s", self(this), id.c_str(), note);
        return false;
    }
    if (!packet->setPayload(headerLength, bytes, length)
        || !packet->buildHeader(static_cast<uint8_t>(txTiming.txPayloadType), entry.firstPacketMark != 0, entry.ssrc,
                                entry.sequence, entry.rtpTimestamp, header, headerLength,
                                RtpPacket::kTalkerExtensionProfile)) {
        releasePooledPacket(packet);
        return false;
    }
    // Set before encryption, so a header built into a packet that then fails counts as spent, and
    // the multistream caller drops it instead of offering it again.
    headerUsed = headerLength != 0;
    if (!encryptPacket(packet)) {
        releasePooledPacket(packet);
        return false;
    }
    ++entry.sequence;
    entry.firstPacketMark = 0;
    // The division comes first and rounds down: 320 samples with a multiplier of 2 add 80, and 100
    // samples add 24. The 32-bit sum wraps round, as RTP timestamps do.
    entry.rtpTimestamp += static_cast<uint32_t>(samples / 8 * txTiming.txTsMultiplier);
    send(packet, true, true);
    return true;
}

// ---- the transmit tick's bridge step ----

void Group::serveBridgeTransmitters()
{
    // With a frame size of 0, even an empty ring would reach the start level.
    if (bridgeTransmitters.empty() || txTiming.bridgePcmSamplesNeeded == 0)
        return;
    const int64_t now = nowMs();
    // The buffer only grows, so it can be longer than the current frame; users must go by
    // bridgePcmSamplesNeeded and not by its size.
    if (bridgeFrame.size() < txTiming.bridgePcmSamplesNeeded)
        bridgeFrame.resize(txTiming.bridgePcmSamplesNeeded);
    if (!bridgeEncoded)
        bridgeEncoded = std::make_unique<uint8_t[]>(IEncoder::kMaxPayloadBytes);
    if (config.bridgeTargetOutputDetail.mode == bomMultistream)
        serveMultistreamTransmitters(now);
    else if (config.bridgeTargetOutputDetail.mode == bomMixedStream)
        serveMixedTransmitters(now);
}

// Reads at most one frame per source on each tick. A source first fills its ring to the start
// level, then releases a frame per tick until a read fails. Ends are dealt with only on ticks that
// read no audio, so buffered frames go out first.
void Group::serveMultistreamTransmitters(int64_t now)
{
    const size_t n = txTiming.bridgePcmSamplesNeeded;
    // A ring never holds more than a second: a frame that long starts as soon as it is there.
    const size_t startLevel = std::min(3 * n, SafeRingBuffer::capacity);
    const double periodMs = txTiming.smoothingTxMs;
    // At a 60 ms period the 500 ms floor applies; at 200 ms the limit is 600 ms.
    const double silenceMs = std::max(500.0, 3 * periodMs);
    for (auto& [sourceSsrc, held] : bridgeTransmitters) {
        (void)sourceSsrc;
        TransmissionEntry& tx = *held;
        // The queue is searched too because a new start clears tx.endPending while an earlier end
        // header may still be waiting.
        const bool endPending =
            tx.endPending
            || std::any_of(tx.headerQueue.begin(), tx.headerQueue.end(),
                           [](const RefPtr<ReferencedBuffer>& queued) { return carriesEnd(queued.get()); });
        bool read = false;
        if (tx.pcmRing) {
            // The lock covers only the level check and the read. Encoding and sending come after
            // it, so threads that share the ring do not wait for them.
            std::lock_guard<std::mutex> hold(tx.pcmRing->lock());
            SafeRingBuffer& ring = *tx.pcmRing;
            // With n at 480, release normally starts at 1440 samples, if the ring can hold that
            // many. Once the end is pending 480 will do, as no more audio may come to fill it.
            if (!tx.releasing && ((endPending && ring.size() >= n) || ring.size() >= startLevel))
                tx.releasing = true;
            if (tx.releasing) {
                read = ring.read(bridgeFrame.data(), n);
                // A failed read stops the release, so the ring must fill to the start level again
                // before the stream resumes.
                tx.releasing = read;
            }
        }
        if (read) {
            tx.lastPcmReadMs = now;
            if (!tx.encoder) {
                if (const char* note = admitBridgeLine(BridgeLine::noEncoder))
                    getLogger()->e(logTag, "{%p} %s multistream transmitter has audio but no encoder%s", self(this),
                                   id.c_str(), note);
                continue;
            }
            tx.encoder->pushSamples(bridgeFrame.data(), n, 0);
            size_t samples = 0;
            // One pushed frame may yield no packet or several, so the encoder is emptied until it
            // returns 0. Each packet takes at most the front header.
            for (size_t length;
                 (length = tx.encoder->encode(bridgeEncoded.get(), IEncoder::kMaxPayloadBytes, &samples)) > 0;) {
                ReferencedBuffer* header = tx.headerQueue.empty() ? nullptr : tx.headerQueue.front().get();
                // The end rides on the closing packets, after the audio.
                if (endPending && carriesEnd(header))
                    header = nullptr;
                bool used = false;
                const bool sent = sendTransmitterPacket(tx, header, bridgeEncoded.get(), length, samples, used);
                // If no packet could be allocated, both are false and the header stays for the
                // next packet. If noHdrExt held it back, sent alone clears it from the queue.
                if (header != nullptr && (sent || used))
                    tx.headerQueue.erase(tx.headerQueue.begin());
            }
            continue;
        }
        if (tx.closed)
            continue;
        // The zero test leaves out entries that have had headers but no audio yet; their silence
        // would otherwise be measured from time 0.
        if (tx.active && !endPending && tx.lastPcmWrittenMs != 0
            && static_cast<double>(now - tx.lastPcmWrittenMs) >= silenceMs) {
            // The source fell silent without an end: end the stream for it, and let its next audio
            // open it again.
            tx.endPending = true;
            // This is what queueToTransmitter checks to let plain audio reopen the stream without
            // a start header.
            tx.endSeen = false;
            queueSyntheticHeaderExtensions(tx, HeaderExtensions::flagEnd,
                                           std::max(1, config.txAudio.trailingHeaderBurst));
            bool drain = false;
            if (tx.pcmRing) {
                std::lock_guard<std::mutex> hold(tx.pcmRing->lock());
                // With n at 480 and 900 samples left, one more frame is released on the next tick
                // before the close. With fewer than 480 left, the stream closes now.
                drain = tx.pcmRing->size() >= n;
                tx.releasing = drain;
            }
            if (!drain)
                closeTransmitter(tx);
        } else if (endPending && static_cast<double>(now - tx.lastActivityMs) >= periodMs) {
            // Waiting one period after the last input lets audio that comes just behind the end
            // header still join the stream.
            closeTransmitter(tx);
        }
    }
}

// Adds one frame from each releasing source into a single frame and sends that on the mix's own
// SSRC. Sources have no end handling here: one that runs short just drops out until its ring fills
// again.
void Group::serveMixedTransmitters(int64_t now)
{
    const size_t n = txTiming.bridgePcmSamplesNeeded;
    const size_t startLevel = std::min(3 * n, SafeRingBuffer::capacity);
    if (bridgeMix.size() < n)
        bridgeMix.resize(n);
    bool mixed = false;
    for (auto& [sourceSsrc, held] : bridgeTransmitters) {
        (void)sourceSsrc;
        TransmissionEntry& tx = *held;
        if (!tx.pcmRing)
            continue;
        std::lock_guard<std::mutex> hold(tx.pcmRing->lock());
        SafeRingBuffer& ring = *tx.pcmRing;
        if (!tx.releasing && ring.size() >= startLevel) {
            tx.releasing = true;
            getLogger()->d(logTag, "releasing buffer %p", static_cast<void*>(&ring));
        }
        if (!tx.releasing)
            continue;
        // A ring short of a full frame is left untouched, so its samples wait for the refill.
        if (ring.size() < n) {
            getLogger()->d(logTag, "holding buffer %p", static_cast<void*>(&ring));
            tx.releasing = false;
            continue;
        }
        // The first source overwrites last tick's mix, so the buffer needs no clearing; later ones
        // are read into bridgeFrame and added on.
        if (!mixed) {
            ring.read(bridgeMix.data(), n);
            mixed = true;
        } else {
            ring.read(bridgeFrame.data(), n);
            AudioUtils::mixSaturated(bridgeFrame.data(), bridgeMix.data(), n);
        }
        tx.lastPcmReadMs = now;
    }
    TransmissionEntry& mix = bridgingMixingEntry;
    // A tick with no releasing source sends nothing, not a silent packet.
    if (!mixed || !mix.encoder)
        return;
    if (!mixingEncoderRunning) {
        // Kept stopped while idle (see configure).
        if (!mix.encoder->start()) {
            if (const char* note = admitBridgeLine(BridgeLine::noEncoder))
                getLogger()->e(logTag, "{%p} %s cannot start the bridge mixing encoder%s", self(this), id.c_str(),
                               note);
            // This frame is lost, but the flag stays false, so the next mixed frame tries to start
            // the encoder again.
            return;
        }
        mixingEncoderRunning = true;
    }
    // The mix's SSRC is made known to the host once, with the first audio to be sent, and not
    // again on later ticks.
    if (!mixingSsrcRegistered) {
        mixingSsrcRegistered = true;
        host->addBridgeStreamSsrc(mix.ssrc);
    }
    mix.encoder->pushSamples(bridgeMix.data(), n, 0);
    size_t samples = 0;
    for (size_t length;
         (length = mix.encoder->encode(bridgeEncoded.get(), IEncoder::kMaxPayloadBytes, &samples)) > 0;) {
        // The mixed header rides on one packet in extensionSendInterval + 1.
        bool withHeader = false;
        if (mix.headerLength != 0 && !config.txAudio.noHdrExt) {
            // With an interval of 4, packet 1 carries the header, packets 2 to 5 count down to 0
            // and packet 6 carries it again. The count moves even if the send then fails.
            if (mix.headerCountdown <= 0) {
                withHeader = true;
                mix.headerCountdown = config.txAudio.extensionSendInterval;
            } else {
                --mix.headerCountdown;
            }
        }
        bool used = false;
        sendBridgeStreamPacket(mix, withHeader ? mix.headerBody : nullptr, withHeader ? mix.headerLength : 0,
                               bridgeEncoded.get(), length, samples, used);
    }
}
