// The source side of bridging: the list of groups this group feeds, set by the Engine's bridge
// graph, the drain of its sources into those groups and the small operations on a target's
// bridge transmitters. "engineMainQ", but for onAudioPolled and the rings' own locking.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/groups/Group.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/tasks/TaskExecutor.hpp"

namespace {

constexpr const char* logTag = "Group";
// A transmission of a group that gains a bridge target, unless the group sends bridged audio as
// separate streams beside its own.
constexpr int32_t txStatusBridged = -12;
// One 16-bit word of flags and a second 16-bit word that stays zero.
constexpr size_t syntheticHeaderLength = 4;

// Gives the plain pointer that the %p log fields take.
const void* self(const Group* group)
{
    return static_cast<const void*>(group);
}

} // namespace

// A null target or the group itself is ignored, since a group feeding itself would send its own
// audio back into itself. The existing sources are switched over for every kind of group; what
// follows the audio check concerns audio groups alone.
void Group::addBridgeTarget(Group* target)
{
    if (target == nullptr || target == this)
        return;
    bridgeTargets.push_back(target);
    // Every source from now on hands its audio and headers on, and is drained to do so.
    for (auto& [ssrc, processor] : inboundProcessors) {
        (void)ssrc;
        processor->setBridged(true);
        processor->setQueueingEnabled(true);
    }
    if (!isAudioGroup())
        return;
    // A multistream group keeps its own transmission running, as bridged audio goes out beside it.
    if (transmitting && config.bridgeTargetOutputDetail.mode != bomMultistream) {
        getLogger()->w(logTag, "{%p} %s bridged while transmitting - transmission ended", self(this), id.c_str());
        endTx(txStatusBridged);
    }
    // The flag keeps one registration however many targets are added, and lets resetBridging undo
    // exactly that one.
    if (!bridgingTimerRegistered) {
        bridgingTimerRegistered = true;
        host->registerHighResTimerNotification(&bridgingTimerSink, bridgingPeriodNs);
    }
}

// Takes the group out of bridging entirely: targets, timer, sources and reception. The sources are
// destroyed rather than switched back.
void Group::resetBridging()
{
    bridgeTargets.clear();
    if (bridgingTimerRegistered) {
        bridgingTimerRegistered = false;
        host->unregisterHighResTimerNotification(&bridgingTimerSink, bridgingPeriodNs);
    }
    // Read before the sources are destroyed, so listeners get the null speaker report only if a
    // talker list was standing, and get it once the sources are gone.
    const bool talkersReported = !lastTalkersJson.empty();
    destroyAllInboundProcessors();
    if (talkersReported)
        notifications.onGroupRxSpeakersChanged(id.c_str(), nullptr, nullptr);
    endReception();
}

void Group::onBridgingTimerTick()
{
    // A speaker's polling drives the processors already.
    if (bridgeTargets.empty() || audioOutput)
        return;
    // The samples are thrown away: polling is done for its side effect, as a bridged source hands
    // its audio on while being drained.
    int16_t discarded[bridgingPollSamples];
    for (auto& [ssrc, processor] : inboundProcessors) {
        (void)ssrc;
        processor->pollSourceAudio(discarded, bridgingPollSamples, false);
    }
}

// Runs outside "engineMainQ", so it only copies the samples into a shared buffer and leaves the
// walk over bridgeTargets to a task on the queue.
void Group::onAudioPolled(InboundRtpProcessor& processor, const std::int16_t* samples, std::size_t count)
{
    if (samples == nullptr || count == 0)
        return;
    ReferencedBuffer* buffer = host->allocateAudioBuffer(samples, count);
    if (buffer == nullptr) {
        // The block is dropped. The log limiter needs its own lock here because this call does not
        // run on the queue.
        std::lock_guard<std::mutex> hold(polledLineLock);
        if (const char* note = polledLine.admit(nowMs()))
            getLogger()->w(logTag, "onAudioPolled cannot allocate audio buffer%s", note);
        return;
    }
    // The task holds a reference to the group and carries the SSRC by value, so it does not depend
    // on the processor still existing when it runs. Adopting takes over the reference that came
    // with the allocation.
    queue->submit("onAudioPolled", [group = RefPtr<Group>(this), ssrc = processor.getSsrc(),
                                    held = RefPtr<ReferencedBuffer>::adopt(buffer)] {
        group->deliverToTargets(ssrc, nullptr, held.get());
    });
}

// Either header or pcm may be null; polled audio arrives here without a header. Each target's own
// mode decides whether it takes part.
void Group::deliverToTargets(uint32_t sourceSsrc, ReferencedBuffer* header, ReferencedBuffer* pcm)
{
    // The bridge graph keeps every listed target alive while it is listed.
    for (Group* target : bridgeTargets) {
        if (target->config.bridgeTargetOutputDetail.mode != bomNone)
            target->queueToTransmitter(sourceSsrc, header, pcm);
    }
}

void Group::forwardToBridgeTargets(const uint8_t* packet, size_t length)
{
    for (Group* target : bridgeTargets) {
        if (target->config.bridgeTargetOutputDetail.mode == bomNone)
            continue;
        // sendRawForced takes ownership of its buffer, so each target needs a separate copy and
        // the caller keeps the packet.
        Bytes copy(new uint8_t[length]);
        std::memcpy(copy.get(), packet, length);
        target->sendRawForced(std::move(copy), length);
    }
}

// ---- a target's bridge transmitters ----

void Group::queueSyntheticHeaderExtensions(TransmissionEntry& entry, uint16_t flags, int32_t count)
{
    if (config.txAudio.noHdrExt)
        return;
    // The flags go high byte first: 0x1234 becomes 12 34 00 00.
    const uint8_t body[syntheticHeaderLength] = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 0};
    for (int32_t n = 0; n < count; ++n) {
        ReferencedBuffer* header = host->allocatePacketBuffer(body, sizeof body);
        if (header == nullptr) {
            if (const char* note = admitBridgeLine(BridgeLine::allocation))
                getLogger()->w(logTag, "{%p} %s failed to allocate synthetic bridged header extension%s", self(this),
                               id.c_str(), note);
            return;
        }
        // When the queue is full the oldest header gives way, so the newest ones are kept.
        if (entry.headerQueue.size() >= maxQueuedBridgeHeaders)
            entry.headerQueue.erase(entry.headerQueue.begin());
        entry.headerQueue.push_back(RefPtr<ReferencedBuffer>::adopt(header));
    }
}

// Sends what headers are still queued, empties the audio ring and marks the entry closed. Encoder,
// ring and resampler stay in place; resetTransmitter is what frees them.
void Group::closeTransmitter(TransmissionEntry& entry)
{
    if (config.txAudio.noHdrExt) {
        entry.dropQueuedHeaders();
    } else {
        size_t sent = 0;
        for (; sent < entry.headerQueue.size(); ++sent) {
            bool used = false;
            // A header counts as done if it was sent or used up by the attempt. With three queued
            // and the second neither sent nor used, the loop stops at sent = 1: the first is
            // erased and the other two stay in order.
            if (!sendTransmitterPacket(entry, entry.headerQueue[sent].get(), nullptr, 0, 0, used) && !used)
                break; // kept for the next close
        }
        entry.headerQueue.erase(entry.headerQueue.begin(),
                                entry.headerQueue.begin() + static_cast<std::ptrdiff_t>(sent));
    }
    if (entry.pcmRing) {
        // The releasing flag changes under the ring's lock, together with the clearing, so another
        // holder of that lock sees both or neither.
        std::lock_guard<std::mutex> hold(entry.pcmRing->lock());
        entry.pcmRing->clear();
        entry.releasing = false;
    } else {
        entry.releasing = false;
    }
    entry.closed = true;
    entry.endPending = false;
    entry.active = false;
    entry.startHeadersQueued = false;
}

void Group::resetTransmitter(TransmissionEntry& entry)
{
    entry.encoder.reset();
    entry.pcmRing.reset();
    entry.resampler.reset();
    // Assigning a fresh vector gives the memory back, which clear() would not do.
    entry.converted = std::vector<int16_t>();
    entry.dropQueuedHeaders();
}

// Brings audio from the internal format to mono at bridgeSamplingRate before it enters the ring.
// Without a ring, as after resetTransmitter, the samples are dropped.
void Group::writeTransmitterPcm(TransmissionEntry& entry, const int16_t* samples, size_t count)
{
    if (!entry.pcmRing || samples == nullptr || count == 0)
        return;
    const int rate = internalSamplingRate();
    const int channels = internalChannels();
    if (rate != bridgeSamplingRate || channels != 1) {
        // Made at the first block that needs it and kept for the following ones.
        if (!entry.resampler)
            entry.resampler = std::make_unique<AudioUtils::Resampler>(rate, channels, bridgeSamplingRate, 1);
        if (!entry.resampler->isValid())
            return;
        // Room for the converted block plus 16 spare samples. For 1920 samples of 48 kHz stereo:
        // 1920 / 2 = 960 frames, 960 * 8000 / 48000 = 160, so 176.
        const size_t capacity = count / static_cast<size_t>(std::max(1, channels)) * bridgeSamplingRate
                                    / static_cast<size_t>(std::max(1, rate))
                                + 16;
        if (entry.converted.size() < capacity)
            entry.converted.resize(capacity);
        count = entry.resampler->process(samples, count, entry.converted.data(), capacity);
        samples = entry.converted.data();
        if (count == 0)
            return;
    }
    // Locked only now, so that the ring is not held during the conversion.
    std::lock_guard<std::mutex> hold(entry.pcmRing->lock());
    entry.pcmRing->write(samples, count);
}

// Each kind of line has its own limiter, so a flood of one does not silence another. Null means
// the line is to be skipped; otherwise the text is appended to it.
const char* Group::admitBridgeLine(BridgeLine kind)
{
    return bridgeLines[static_cast<size_t>(kind)].admit(nowMs());
}
