// What a group's inbound processors ask of it: ignored sources, payload-type translation, the
// timeline event of a new transmission, playout settings and the engine's services.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cstring>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Uuid.hpp"

namespace {
// Answers what a group's inbound processors ask while they handle packets, from the group's config
// and atomics or by passing the question on to the host. prepareReceiveSettings has to run first:
// it turns the ignore list into the binary forms isSourceIgnored compares and seeds the atomics
// behind the mute and level getters. Timeline events start in beginTimelineEvent, which weighs the
// recording quota before it creates anything; the inbound entry point adds the flood mark. Header
// extensions leave the processor in a buffer of their own and reach the targets in a task on the
// group's queue.
constexpr const char* logTag = "Group";
constexpr int32_t timelineEventTypeAudio = 1;
constexpr int32_t timelineMediaAudio = 1;
constexpr int32_t timelineMediaMetadata = 6;
constexpr int32_t timelineDirectionInbound = 1;
// What a recording without a length limit counts as when the group's memory share is weighed.
constexpr int64_t unlimitedRecordingCountsAsMs = 30000;

} // namespace

void Group::prepareReceiveSettings()
{
    for (auto& source : config.ignoreSources) {
        source.nodeIdUuid.fill(0);
        source.aliasPadded.fill(0);
        // An id that does not parse may leave part of itself behind, so it is zeroed again. A null
        // id is how isSourceIgnored knows to compare the alias instead.
        if (!source.nodeId.empty() && !Utils::uuidFromString(source.nodeId.c_str(), source.nodeIdUuid.data()))
            source.nodeIdUuid.fill(0);
        if (!source.alias.empty())
            HeaderExtensions::prepareAlias(source.alias.c_str(), false, 0, source.aliasPadded.data());
    }
    rxOutputMuted.store(config.audio.outputMuted);
    rxOutputLeft.store(config.audio.outputLevelLeft);
    rxOutputRight.store(config.audio.outputLevelRight);
}

std::string Group::inboundGroupId() const
{
    return id;
}

std::string Group::inboundGroupName() const
{
    return config.name;
}

bool Group::isSourceIgnored(const HeaderExtensions::TalkerHeader& talker)
{
    for (const auto& source : config.ignoreSources) {
        // A usable node id decides alone: an entry that has one never falls back to its alias, so
        // a talker with the same alias and another id is not ignored. An entry with neither
        // matches nobody.
        if (!Utils::uuidIsNull(source.nodeIdUuid.data())) {
            if (std::memcmp(source.nodeIdUuid.data(), talker.nodeId, HeaderExtensions::nodeIdLength) == 0)
                return true;
        } else if (source.aliasPadded[0] != 0
                   && std::memcmp(source.aliasPadded.data(), talker.alias, HeaderExtensions::aliasLength) == 0) {
            return true;
        }
    }
    return false;
}

std::uint8_t Group::translateInboundPayloadType(std::uint8_t payloadType)
{
    // The first matching entry wins, and a type without an entry passes through unchanged.
    for (const auto& translation : config.inboundRtpPayloadTypeTranslations) {
        if (translation.external == payloadType)
            return static_cast<std::uint8_t>(translation.ostrel);
    }
    return payloadType;
}

TimelineEvent* Group::beginInboundTimelineEvent(InboundRtpProcessor& processor)
{
    TimelineEvent* event = beginTimelineEvent(timelineDirectionInbound, processor.recordingRefusedBefore());
    // What a flood begins, it cannot be told from a talker's: every recording of a flooded group is
    // saved after those of the others.
    if (event != nullptr && admissionShare.flooded(nowMs()))
        event->setSavedBehindFloods(true);
    return event;
}

bool Group::inboundSavedBehindFloods()
{
    return admissionShare.flooded(nowMs());
}

TimelineEvent* Group::beginTimelineEvent(int32_t direction, bool askedBefore)
{
    // Null means that nothing is recorded for this transmission: there is no timeline, the quota
    // refused, or the timeline gave no event. Callers must check for it.
    if (!timeline)
        return nullptr;
    if (config.timeline.recordAudio) {
        // A group past its share of the recording memory refuses its newest transmissions first.
        const int64_t fullMs =
            config.timeline.maxAudioTimeMs > 0 ? config.timeline.maxAudioTimeMs : unlimitedRecordingCountsAsMs;
        // Milliseconds times rate times channels times two bytes a sample, divided last so that no
        // fraction is lost on the way. Without a length limit, 16000 Hz mono counts as 30000 *
        // 16000 * 1 * 2 / 1000 = 960000 bytes. Rate and channels are raised to at least 1 before
        // the cast, as a negative value would wrap to a huge unsigned one.
        const uint64_t fullBytes = static_cast<uint64_t>(fullMs)
                                   * static_cast<uint64_t>(std::max(1, internalSamplingRate()))
                                   * static_cast<uint64_t>(std::max(1, internalChannels())) * 2u / 1000u;
        IQuotaManager* quota = timeline->quotaManager();
        if (quota != nullptr && !quota->admitEvent(fullBytes, askedBefore))
            return nullptr;
    }
    // Megabytes are decimal here: a policy of 5 gives 5000000 bytes. A negative policy counts as 0
    // instead of wrapping.
    const uint64_t limitBytes =
        static_cast<uint64_t>(std::max<int32_t>(0, host->getPolicy().timelines.maxAudioEventMemMb)) * 1000000u;
    TimelineEvent* event = timeline->beginEvent(
        timelineEventTypeAudio, config.timeline.recordAudio ? timelineMediaAudio : timelineMediaMetadata, direction,
        limitBytes);
    // This reference is for the caller, who keeps the event beyond this call and has to release
    // it.
    if (event != nullptr)
        event->addRef();
    return event;
}

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor& processor, const unsigned char* bytes, std::size_t length)
{
    if (bytes == nullptr || length == 0)
        return;
    ReferencedBuffer* buffer = host->allocatePacketBuffer(bytes, length);
    if (buffer == nullptr) {
        getLogger()->w(logTag, "onRtpHeaderExtensionReceived cannot allocate buffer");
        return;
    }
    // The ssrc is read now because the task holds the group and the buffer but not the processor,
    // which may be gone when it runs. The adopt takes over the reference the allocation came with,
    // so none is added and none leaks.
    queue->submit("onRtpHeaderExtensionReceived", [group = RefPtr<Group>(this), ssrc = processor.getSsrc(),
                                                   hold = RefPtr<ReferencedBuffer>::adopt(buffer)] {
        // The task holds the buffer, whether it runs or is refused.
        group->deliverToTargets(ssrc, hold.get(), nullptr);
    });
}

bool Group::isOutputMuted()
{
    // Relaxed is enough for this flag and the levels below: each value stands alone and no other
    // data is published through it.
    return rxOutputMuted.load(std::memory_order_relaxed);
}

std::int32_t Group::outputLevelLeft()
{
    return rxOutputLeft.load(std::memory_order_relaxed);
}

std::int32_t Group::outputLevelRight()
{
    return rxOutputRight.load(std::memory_order_relaxed);
}

bool Group::isTransmittingHalfDuplex()
{
    return transmittingHalfDuplex.load(std::memory_order_relaxed);
}

RtpPacket* Group::allocateRtpPacket()
{
    return static_cast<RtpPacket*>(host->allocatePacket(IPooledPacket::kRtp));
}

std::unique_ptr<IDecoder> Group::createDecoder(std::uint8_t payloadType)
{
    RtpPayloadManager* manager = host->getRtpPayloadManager();
    if (manager == nullptr)
        return nullptr;
    return manager->createDecoderForPayloadType(payloadType);
}

int Group::internalSamplingRate()
{
    RtpPayloadManager* manager = host->getRtpPayloadManager();
    // The payload manager's rate is preferred; the policy's serves while the host has no manager.
    // beginTimelineEvent sizes recordings with this value and with internalChannels, which chooses
    // the same way.
    return manager == nullptr ? host->getPolicy().audio.internalRate : manager->getInternalRate();
}

int Group::internalChannels()
{
    RtpPayloadManager* manager = host->getRtpPayloadManager();
    return manager == nullptr ? host->getPolicy().audio.internalChannels : manager->getInternalChannels();
}

std::uint64_t Group::systemFlags()
{
    return host->getSystemFlags();
}

std::int64_t Group::monotonicNowMs()
{
    return nowMs();
}

void Group::onInboundRtpProcessorDrained(std::uint32_t ssrc)
{
    host->onNotifyGroupInboundRtpProcessorDrained(id.c_str(), ssrc);
}

void Group::onAudioDecoded(const std::int16_t* samples, std::size_t count)
{
    // Metering is mostly off: then not even the clock is read, once per decoded packet.
    if (rxPowerMeter.isEnabled())
        rxPowerMeter.feed(samples, count, Utils::getMonotonicMs());
}

void Group::onTxPcmCaptured(const int16_t* samples, size_t count)
{
    // Stamped from the same clock that getTxPcmPowerLevel reads, so the level is judged against
    // comparable times. Feeding the meter from the group's own nowMs could mix two time bases.
    txPowerMeter.feed(samples, count, Utils::getMonotonicMs());
}

double Group::getRxPcmPowerLevel() const
{
    return rxPowerMeter.level(Utils::getMonotonicMs());
}

double Group::getTxPcmPowerLevel() const
{
    return txPowerMeter.level(Utils::getMonotonicMs());
}
