// The jitter queue of an inbound processor: levels, release, playout, trimming and diagnostics.
#include "engine/groups/InboundRtpProcessor.hpp"

#include "shared/packets/RtpPacket.hpp"

// One counter shared by all processors, not one per source.
std::atomic<std::uint32_t> InboundRtpProcessor::levelComputations{0};

std::size_t InboundRtpProcessor::pollSourceAudio(std::int16_t* destination, std::size_t count, bool mix)
{
    (void)destination, (void)count, (void)mix;
    return 0;
}

void InboundRtpProcessor::computeQueueLevels() {}

std::uint64_t InboundRtpProcessor::optimalLevelSamples() const { return 4800; }

std::uint64_t InboundRtpProcessor::releaseThresholdSamples() const { return 480; }

void InboundRtpProcessor::trimQueueIfNecessary(std::int64_t nowMs) { (void)nowMs; }

// The caller holds the mutex or is the only one with access, as in the constructor. Packets are
// given back first, then the counters and the late-packet ranges return to their starting values.
void InboundRtpProcessor::resetQueueNoLock()
{
    if (currentPacket != nullptr) {
        releasePacket(currentPacket);
        // Cleared so that a later reset, the destructor's included, doesn't release the same
        // packet twice.
        currentPacket = nullptr;
    }
    for (QueueEntry& entry : queue) {
        releasePacket(entry.packet);
    }
    queue.clear();
    samplesInQueue = 0;
    queueReleased = false;
    lateSeqRange = profile.latePacketSequenceRange;
    // Eight timestamp units per millisecond, so 5000 ms becomes 40000. The cast comes before the
    // multiplication, so the product is formed in 64 bits and a large range can't overflow a
    // 32-bit one.
    lateTsRange = static_cast<std::int64_t>(profile.latePacketTimestampRangeMs) * 8;
    highestSeq = 0;
    lastPlayedSeq = 0;
    highestTs = 0;
    lastPlayedTs = 0;
    lastArrivalMs = 0;
    jitterMs = 0.0;
    overruns = 0;
    markerRun = 0;
    clipStartMs = 0;
    returnToBuffering();
}

// Closes the release state but keeps the queued packets and their sample count, unlike a full
// reset. Takes no lock itself.
void InboundRtpProcessor::returnToBuffering()
{
    queueReleased = false;
    computeQueueLevels();
}

void InboundRtpProcessor::deliverFromCurrent(std::int16_t*& destination, std::size_t k, bool mix)
{
    (void)destination, (void)k, (void)mix;
}

void InboundRtpProcessor::logStats() {}

void InboundRtpProcessor::logStateLine(int level, const char* label) { (void)level, (void)label; }

void InboundRtpProcessor::logPacketLine(int level, std::uint16_t sequence, std::uint32_t timestamp, const char* order,
                                        bool marker)
{
    (void)level, (void)sequence, (void)timestamp, (void)order, (void)marker;
}

void InboundRtpProcessor::logSettingsLines(const char* label) { (void)label; }

void InboundRtpProcessor::logQueueStateLine(const char* label) { (void)label; }

// Returns string literals, so the text stays valid and is never freed; an unknown mode gives "?"
// rather than null.
const char* InboundRtpProcessor::modeName(std::int32_t mode)
{
    switch (mode) {
    case modeStandard:
        return "jmStandard";
    case modeLowLatency:
        return "jmLowLatency";
    case modeReleaseOnTxEnd:
        return "jmReleaseOnTxEnd";
    default:
        return "?";
    }
}
