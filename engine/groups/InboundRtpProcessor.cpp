/*
 * Holds the shared state of one inbound source and the way its packets are given back. The
 * constructor clears the alias and starts the jitter queue from the profile's values; the
 * destructor empties the queue and the concealed packets. Both go through resetQueueNoLock, which
 * leaves locking to its caller. The getters for jitter, queued samples and the release state take
 * the mutex for a single read, so each returns a snapshot that may be out of date by the time the
 * caller uses it.
 */
#include "engine/groups/InboundRtpProcessor.hpp"

#include <cstring>

#include "engine/core/Engine.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/packets/RtpPacket.hpp"

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorHost& processorHost, std::uint32_t sourceSsrc,
                                         const ConfigurationObjects::RtpProfile& rtpProfile)
    : host(processorHost), ssrc(sourceSsrc), profile(rtpProfile)
{
    // Paired with the decrement in the destructor; liveCount() reads the same counter, which spans
    // all processors of the process.
    ++Engine::liveRtpProcessors;
    std::memset(anonymousAlias, 0, sizeof anonymousAlias);
    // Needs no lock, as no other thread can know the object yet. It reads the profile, which the
    // initializer list has already set.
    resetQueueNoLock();
}

InboundRtpProcessor::~InboundRtpProcessor()
{
    --Engine::liveRtpProcessors;
    // Held across both calls because neither takes the mutex itself. The concealed packets need
    // their own call, since the queue reset doesn't touch them.
    std::lock_guard<std::mutex> lock(mutex);
    resetQueueNoLock();
    releaseConcealed();
}

std::int32_t InboundRtpProcessor::process(const unsigned char* packet, std::size_t length, Outputs& out)
{
    (void)packet, (void)length;
    out = Outputs{};
    return resultNoDecoder;
}

void InboundRtpProcessor::getSourceState(bool* muted, std::int32_t* leftPercent, std::int32_t* rightPercent,
                                         std::int32_t* gainPercent)
{
    (void)muted, (void)leftPercent, (void)rightPercent, (void)gainPercent;
}

bool InboundRtpProcessor::isExpired(std::int64_t nowMs)
{
    (void)nowMs;
    return false;
}

bool InboundRtpProcessor::isIdleFor(std::int64_t nowMs, std::int32_t factor) const
{
    (void)nowMs, (void)factor;
    return false;
}

void InboundRtpProcessor::setAliasFromCname(const char* text, std::size_t length)
{
    talkerState.setAliasFromCname(text, length);
}

void InboundRtpProcessor::resurrect() {}

void InboundRtpProcessor::onTransitionedToZombieState() {}

void InboundRtpProcessor::endTimelineEvent() {}

// Null leaves the alias all zero. Otherwise the full size of the array is copied without looking
// for a terminator, so alias must point to at least that many readable bytes.
void InboundRtpProcessor::setAnonymousAlias(const char* alias)
{
    std::memset(anonymousAlias, 0, sizeof anonymousAlias);
    if (alias != nullptr) {
        std::memcpy(anonymousAlias, alias, sizeof anonymousAlias);
    }
}

void InboundRtpProcessor::setTimeline(Timeline* recordingTimeline, std::int32_t maxAudioMs)
{
    timeline = recordingTimeline;
    maxAudioTimeMs = maxAudioMs;
}

double InboundRtpProcessor::getJitterMs()
{
    std::lock_guard<std::mutex> lock(mutex);
    return jitterMs;
}

// Not to be called with the mutex already held: a std::mutex can't be locked twice by one thread.
std::uint64_t InboundRtpProcessor::getSamplesInQueue()
{
    std::lock_guard<std::mutex> lock(mutex);
    return samplesInQueue;
}

bool InboundRtpProcessor::isQueueReleased()
{
    std::lock_guard<std::mutex> lock(mutex);
    return queueReleased;
}

std::int32_t InboundRtpProcessor::liveCount() { return Engine::liveRtpProcessors.load(); }

std::size_t InboundRtpProcessor::fillLossConcealment(std::uint16_t firstSequence, int count,
                                                     std::int32_t timestampStep, std::uint8_t payloadType)
{
    (void)firstSequence, (void)count, (void)timestampStep, (void)payloadType;
    return 0;
}

// Only the first concealedCount slots are in use. Clearing them and the count makes a second call
// release nothing.
void InboundRtpProcessor::releaseConcealed()
{
    for (std::size_t i = 0; i < concealedCount; ++i) {
        releasePacket(concealed[i]);
        concealed[i] = nullptr;
    }
    concealedCount = 0;
}

// The current, queued and concealed packets all go back through here.
void InboundRtpProcessor::releasePacket(RtpPacket* packet) { releasePooledPacket(packet); }

std::int32_t InboundRtpProcessor::recordThroughReorderStage(RtpPacket* packet, std::uint16_t sequence,
                                                            std::uint32_t timestamp, Outputs& out,
                                                            bool endAfterPacket, std::int64_t nowMs)
{
    (void)sequence, (void)timestamp, (void)out, (void)endAfterPacket, (void)nowMs;
    releasePacket(packet);
    return resultProcessed;
}

void InboundRtpProcessor::updateTimelineEvent(const Outputs& changes) { (void)changes; }

void InboundRtpProcessor::writeToTimeline(const RtpPacket& packet) { (void)packet; }

void InboundRtpProcessor::endTimelineEventNoLock() {}

void InboundRtpProcessor::flushReorderStage() {}

void InboundRtpProcessor::destroyDecoder() { decoder.reset(); }

void InboundRtpProcessor::openCsvLog() {}

std::int32_t InboundRtpProcessor::inactivityLimitMs() const { return profile.inboundProcessorInactivityMs; }

// Read without the mutex, unlike the queue figures above.
std::int64_t InboundRtpProcessor::inactivityReferenceMs() const { return lastRxMs.load(); }
