// The jitter queue of an inbound processor: levels, release, playout, trimming and diagnostics.
//
// "engineMainQ" fills the queue (process) and trims it; a speaker's thread drains it through
// pollSourceAudio. Both hold the processor's mutex. Playout only copies or mixes PCM that was decoded
// on arrival, so the speaker thread never decodes, allocates or formats a line unless the
// diagnostics are switched on.
#include "engine/inbound/InboundRtpProcessor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/packets/RtpPacket.hpp"

// Decoded packets wait in queue until enough audio has gathered, then pollSourceAudio takes them
// one at a time into currentPacket and hands out their samples. samplesInQueue must equal the
// samples left in the queued packets, without currentPacket; a mismatch empties the queue and
// starts over. queueReleased is the gate between gathering and playing. Each time playout runs
// dry, underruns goes up and computeQueueLevels sets higher levels, while trimQueueIfNecessary
// cuts the oldest audio when too much piles up. Apart from the entry points that lock for
// themselves, the methods here rely on the caller holding the mutex.
std::atomic<std::uint32_t> InboundRtpProcessor::levelComputations{0};

namespace {

// Sized for every state label with its number.
constexpr std::size_t labelSize = 64;
// Used when nothing is known of the speaker, the profile or the source: 600 ms.
constexpr std::uint64_t defaultOptimalSamples = 4800;
// The release threshold never waits for less than this much audio (ms) once a speaker polls.
constexpr double minimumPollBaseMs = 60.0;
// Poll intervals this long or longer are a paused speaker, not a rate.
constexpr std::int64_t maximumPollIntervalMs = 10000;
// The poll statistics restart after this many polls, so an old rate fades.
constexpr std::uint64_t pollStatisticsWindow = 1000;
// computeQueueLevels writes the periodic state line once per this many calls.
constexpr std::uint32_t periodicLineEvery = 16;

// Profile values are signed. A negative one is read as 0 here, because a plain cast would turn it
// into a huge unsigned level.
std::uint64_t nonNegative(std::int64_t value)
{
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// a x b, held at the largest value instead of wrapping.
std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return UINT64_MAX;
    return product;
}

} // namespace

// The factor is underruns + 1, so it grows in even steps: at 160 samples per poll the result is
// 320 with no underrun, 640 with one and 960 with two. Before any samples have been asked for, the
// profile value is used instead, so 250 ms gives 2000 samples at 8 per ms.
std::uint64_t InboundRtpProcessor::optimalLevelSamples() const
{
    std::uint64_t optimal = 0;
    if (pollCount != 0 && pollSamplesTotal != 0) {
        // Twice what the speaker takes per poll, doubled again for each recent underrun.
        optimal = saturatingMultiply(saturatingMultiply(pollSamplesTotal / pollCount, underruns + 1), 2);
    } else if (profile.jitterForceTrimAtMs > 0) {
        optimal = static_cast<std::uint64_t>(profile.jitterForceTrimAtMs) * samplesPerMs;
    }
    // Also catches an average that the integer division rounded down to 0, so callers never get 0.
    return optimal != 0 ? optimal : defaultOptimalSamples;
}

// Sets minLevel and maxLevel from the poll rate, the losses and the jitter. With 320 optimal
// samples, 5 lost packets (10 ms, 80 samples) and 12 ms of jitter (60 ms, 480 samples), minLevel
// is 880. A jitterMaxFactor of 3 then makes maxLevel 2640. It reads underruns and jitterMs, so
// both must be up to date before the call.
void InboundRtpProcessor::computeQueueLevels()
{
    const std::uint64_t optimal = optimalLevelSamples();
    // Held at 0 or more because the result is cast to unsigned below, and casting a negative
    // double that way is undefined.
    const double jitterMaxMs = static_cast<double>(std::max<std::int32_t>(profile.jitterMaxMs, 0));
    const std::uint64_t jitterPart =
        static_cast<std::uint64_t>(std::min(jitterMaxMs, 5.0 * std::max(jitterMs, 0.0))) * samplesPerMs;
    // Two milliseconds per lost packet, but no more than 40 ms however long the loss count grows.
    const std::uint64_t lossPart = std::min<std::uint64_t>(40, saturatingMultiply(pktsLost.load(), 2)) * samplesPerMs;
    // Two thirds of jitterMaxMs, which leaves room between the lower level and the overflow limit
    // used for trimming. For 1000 ms it is 5333 samples.
    const auto cap = static_cast<std::uint64_t>(jitterMaxMs * static_cast<double>(samplesPerMs) * 2.0 / 3.0);
    const std::uint64_t floor = nonNegative(profile.jitterMinMs) * samplesPerMs;

    std::uint64_t level = optimal + lossPart + jitterPart;
    if (level > cap)
        level = cap;
    // Applied after the cap, so jitterMinMs wins if the profile sets it above two thirds of
    // jitterMaxMs.
    if (level < floor)
        level = floor;
    // From the second underrun on, the whole level is multiplied as well, on top of the rise
    // already inside the optimal value. With 160 samples per poll and two underruns, 960 + 80 +
    // 480 = 1520 becomes 3040. The cap is applied again because the product can pass it.
    if (underruns > 1) {
        level = saturatingMultiply(level, underruns);
        if (level > cap)
            level = cap;
    }
    minLevel = level;
    // A factor below 1 would put the upper level under the lower one (or wrap it): read it as 1.
    maxLevel =
        saturatingMultiply(minLevel, static_cast<std::uint64_t>(std::max<std::int32_t>(profile.jitterMaxFactor, 1)));

    // The counter is static, so the periodic line comes once per 16 calls over all processors
    // together, not per processor. fetch_add returns the old value, hence the + 1.
    const std::uint32_t calls = levelComputations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls % periodicLineEvery == 0)
        logStateLine(ILogger::levelDebug, "periodic");
}

// How much audio must be queued before playout starts: one poll interval plus the jitter, at most
// two thirds of jitterMaxMs, at least jitterMinMs. Polls every 20 ms count as 60, so with 15 ms of
// jitter the wait is 75 ms, or 600 samples.
std::uint64_t InboundRtpProcessor::releaseThresholdSamples() const
{
    const double base = avgPollIntervalMs > 0.0 ? std::max(avgPollIntervalMs, minimumPollBaseMs) : minimumPollBaseMs;
    const double twoThirdsOfMax = static_cast<double>(profile.jitterMaxMs) * 2.0 / 3.0;
    double ms = std::max(static_cast<double>(profile.jitterMinMs), std::min(twoThirdsOfMax, base + jitterMs));
    if (ms < 0.0)
        ms = 0.0;
    const auto samples = static_cast<std::uint64_t>(ms * static_cast<double>(samplesPerMs));
    // minLevel has the last word, so a queue that has reached its lower level is never kept
    // waiting. If minLevel is 0 the threshold is 0 too, and even an empty queue passes it.
    return std::min(minLevel, samples);
}

// Returns how many samples were served, which may be fewer than count; the rest of destination is
// then left untouched. When silenced it returns 0 and writes nothing, yet still uses up packets at
// the normal pace, so playback resumes at the current point and not at old audio.
std::size_t InboundRtpProcessor::pollSourceAudio(std::int16_t* destination, std::size_t count, bool mix)
{
    // Read once, so the destination and the returned count agree even when the group changes them
    // during the poll.
    const bool quiet = silenced.load(std::memory_order_relaxed);
    const bool zeroed = specializerMuted.load(std::memory_order_relaxed);
    std::size_t delivered = 0;
    bool notifyDrained = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::int64_t now = host.monotonicNowMs();
        // Zero means no earlier poll, so there is no interval to measure yet.
        if (lastPollMs != 0) {
            const std::int64_t interval = now - lastPollMs;
            if (interval > 0 && interval < maximumPollIntervalMs) {
                const auto ms = static_cast<double>(interval);
                // A running average in which each new interval weighs one eighth: from 20 ms, an
                // interval of 28 ms moves it to 21. The first interval is taken whole, as 0.0
                // means nothing has been measured.
                avgPollIntervalMs = avgPollIntervalMs == 0.0 ? ms : avgPollIntervalMs + (ms - avgPollIntervalMs) / 8.0;
            }
        }
        // The count restarts at 1, not 0, because this poll's samples are added to the cleared
        // total just below. Both then describe the same polls and the average stays right.
        if (++pollCount >= pollStatisticsWindow) {
            pollCount = 1;
            pollSamplesTotal = 0;
        }
        lastPollMs = now;
        pollSamplesTotal += count;

        // Such a poll takes nothing from the queue but still reaches the drain check further down.
        if (count == 0 || destination == nullptr) {
            getLogger()->f(logTag, "maxSamples == 0");
        } else {
            std::int16_t* out = destination;
            std::size_t wanted = count;
            // Finishes the packet an earlier poll left half played, even while the queue is
            // buffering. Its samples left samplesInQueue when it was dequeued, so they are not
            // subtracted again.
            if (currentPacket != nullptr) {
                const auto k =
                    static_cast<std::size_t>(std::min<std::uint64_t>(currentPacket->remainingSamples, wanted));
                deliverFromCurrent(out, k, mix, quiet, zeroed);
                wanted -= k;
                delivered += k;
            }
            while (wanted > 0) {
                // Only a released queue can underrun; an empty queue that is still buffering is
                // normal. underruns is raised before returnToBuffering so that the new levels
                // include it, and the state line is written first so that it shows the levels that
                // failed.
                if (queueReleased && queue.empty()) {
                    ++underruns;
                    agerCountdown = nonNegative(profile.jitterUnderrunReductionAger);
                    logStateLine(ILogger::levelError, "------> underrun_queue_dry");
                    returnToBuffering();
                    logQueueStateLine("pollSourceAudio - queue has run dry, return to buffering");
                    break;
                }
                // The threshold is checked only while buffering. Once released, the queue plays
                // down to its last packet even if it falls below the threshold.
                if (!queueReleased) {
                    if (samplesInQueue < releaseThresholdSamples()) {
                        logStateLine(ILogger::levelDebug, "buffering");
                        logQueueStateLine("pollSourceAudio - queue is buffering");
                        break;
                    }
                    queueReleased = true;
                    logStateLine(ILogger::levelInformation, "------> release_queue");
                    logQueueStateLine("pollSourceAudio - releasing queue");
                    // A threshold of 0 releases an empty queue. Without this check queue.front()
                    // below would be undefined; nothing had been playing, so it does not count as
                    // an underrun.
                    if (queue.empty()) {
                        logQueueStateLine("pollSourceAudio - queue is but released, return to buffering");
                        returnToBuffering();
                        break;
                    }
                }

                // Copied by value, since pop_front destroys the element that a reference would
                // point to.
                const QueueEntry entry = queue.front();
                queue.pop_front();
                RtpPacket* packet = entry.packet;
                const std::uint64_t packetSamples = packet->remainingSamples;
                if (packetSamples > samplesInQueue) {
                    // The count no longer matches the queue: start again rather than wrap it.
                    getLogger()->f(
                        logTag, "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu!!!",
                        static_cast<std::size_t>(samplesInQueue), static_cast<std::size_t>(packetSamples));
                    // The packet is already out of the queue and not yet in currentPacket, so the
                    // reset would not find it; it has to be released here.
                    releasePacket(packet);
                    resetQueueNoLock();
                    break;
                }
                samplesInQueue -= packetSamples;
                currentPacket = packet;
                if (detailedLog) {
                    char label[labelSize];
                    std::snprintf(label, sizeof(label), "consumed %zu", static_cast<std::size_t>(packetSamples));
                    logStateLine(ILogger::levelDebug, label);
                }

                const std::uint16_t sequence = entry.sequence;
                // Zero means nothing has been played since the last reset, so there is no gap to
                // judge. The difference is read as a signed 16-bit number to survive the wrap:
                // from 65534 to 2 it is 4, so three packets are missing. A late or repeated packet
                // gives 1 or less and adds no loss.
                if (lastPlayedSeq != 0) {
                    const auto gap = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - lastPlayedSeq));
                    if (gap > 1) {
                        pktsLost.fetch_add(static_cast<std::uint64_t>(gap - 1));
                        if (detailedLog) {
                            getLogger()->w(logTag,
                                           "#JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u",
                                           ssrc, lastPlayedSeq, sequence, static_cast<unsigned>(gap - 1));
                        }
                    }
                }
                lastPlayedSeq = sequence;
                lastPlayedTs = entry.timestamp;

                // Whatever does not fit in this poll stays in currentPacket, and the next poll
                // begins with it.
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(packet->remainingSamples, wanted));
                deliverFromCurrent(out, k, mix, quiet, zeroed);
                wanted -= k;
                delivered += k;
            }

            // One short poll restarts the stretch of good playout from zero.
            if (delivered < count) {
                deliveredMsSinceUnderrun = 0;
            } else {
                deliveredMsSinceUnderrun += delivered / samplesPerMs;
                // Underruns are forgiven one by one after a long enough stretch of fully served polls.
                if (deliveredMsSinceUnderrun >= nonNegative(profile.jitterUnderrunReductionThresholdMs)
                    && underruns > 0) {
                    // Once the stretch is long enough, each fully served poll counts agerCountdown
                    // down by one. With an ager of 3, every third such poll removes one underrun;
                    // with 0, every poll does. Testing for 0 first keeps the unsigned countdown
                    // from wrapping. The levels stay as they are until computeQueueLevels next
                    // runs.
                    if (agerCountdown == 0 || --agerCountdown == 0) {
                        --underruns;
                        agerCountdown = nonNegative(profile.jitterUnderrunReductionAger);
                    }
                }
            }
        }

        // Decided under the mutex so that an end signal arriving meanwhile is never lost; the notice
        // itself goes out after the release. The packet still playing counts as queued audio.
        if (drainNotifyPending && queue.empty() && currentPacket == nullptr) {
            // Cleared along with the decision, so one request gives one notice.
            drainNotifyPending = false;
            notifyDrained = true;
        }
    }
    // std::mutex is not recursive: were it still held, a handler that called getQueueLevels or
    // logStats on this processor would deadlock.
    if (notifyDrained)
        host.onInboundRtpProcessorDrained(ssrc);
    return quiet ? 0 : delivered;
}

// Hands out k samples of currentPacket and moves the caller's destination forward by k, even when
// nothing was written. The caller must keep k within both the packet's remaining samples and the
// space left, as pollSourceAudio does by taking the smaller of the two.
void InboundRtpProcessor::deliverFromCurrent(std::int16_t*& destination, std::size_t k, bool mix, bool quiet,
                                             bool zeroed)
{
    RtpPacket* packet = currentPacket;
    if (packet == nullptr)
        return;
    const std::int16_t* samples = packet->readPosition;
    if (k != 0 && samples != nullptr) {
        // The host gets the samples before silencing and muting apply, so a bridge still hears a
        // silenced processor. pollSourceAudio holds the mutex during this call, so the handler
        // must not call back into a method that locks it.
        if (bridged.load(std::memory_order_relaxed))
            host.onAudioPolled(*this, samples, k);
        if (!quiet) {
            // A muted source adds nothing to a mix, which leaves the other speakers' audio intact.
            // Without mixing the buffer must be filled with zeros, because the samples still count
            // as delivered.
            if (mix) {
                if (!zeroed)
                    AudioUtils::mixSaturated(samples, destination, k);
            } else if (zeroed) {
                std::memset(destination, 0, k * sizeof(std::int16_t));
            } else {
                std::memcpy(destination, samples, k * sizeof(std::int16_t));
            }
        }
    }
    packet->discardDecodedSamples(k);
    destination += k;
    if (packet->remainingSamples == 0) {
        // Cleared before the release, so that the member never points to a packet that has been
        // given back.
        currentPacket = nullptr;
        releasePacket(packet);
    }
}

// Works in steps: drop packets beyond the count cap, choose an amount from overflow, clipping or
// the trim percentage, limit it to jitterMaxTrimMs, then remove that much from the oldest end.
// currentPacket is never trimmed. nowMs is used only to time how long the queue stays above the
// clip level.
void InboundRtpProcessor::trimQueueIfNecessary(std::int64_t nowMs)
{
    // A speaker that stopped polling leaves its queue to the trimming below, which may hold about
    // 500 packets: a few such queues would drain the RTP pool that every group, recordings too,
    // takes its packets from. The oldest packets beyond the cap go, whatever the levels say.
    while (queue.size() > maxQueuedPackets) {
        const QueueEntry head = queue.front();
        queue.pop_front();
        // Limited to samplesInQueue so that the subtraction cannot wrap if the count is off.
        const std::uint64_t removed = std::min<std::uint64_t>(head.packet->remainingSamples, samplesInQueue);
        samplesInQueue -= removed;
        trimmedSamples += removed;
        trimmedTotal += removed;
        if (lastPlayedSeq != 0) {
            lastPlayedSeq = head.sequence;
            lastPlayedTs = head.timestamp;
        }
        releasePacket(head.packet);
    }
    const std::uint64_t maxSamples = nonNegative(profile.jitterMaxMs) * samplesPerMs;
    const std::uint64_t maxTrim = nonNegative(profile.jitterMaxTrimMs) * samplesPerMs;
    const std::uint64_t received = pktsRx.load();
    const double lossPercent =
        received != 0 ? static_cast<double>(pktsLost.load()) * 100.0 / static_cast<double>(received) : 0.0;

    std::uint64_t amount = 0;
    // Overflow is handled in every mode and despite recent underruns. With a jitterMaxMs of 1000
    // the limit is 8000 samples, so 8400 queued gives an amount of 400. At exactly 8000 the amount
    // is 0, but the queue is still released.
    const bool overflow = samplesInQueue >= maxSamples;
    if (overflow) {
        queueReleased = true;
        logStateLine(ILogger::levelInformation, "overflow_force_trim");
        getLogger()->w(logTag, "jitter buffer overflow detected - forcing trim & release (underruns=%zu loss=%.1f%%)",
                       static_cast<std::size_t>(underruns), lossPercent);
        amount = samplesInQueue - maxSamples;
    } else if (profile.mode == modeReleaseOnTxEnd || maxTrim == 0 || underruns != 0) {
        // After a recent underrun the queue needs its reserve, so short of overflow nothing is cut
        // until the underruns have been forgiven.
        return;
    }

    if (profile.jitterMaxExceededClipPerc > 0) {
        // With 50 percent and a maxLevel of 2640 the clip level is 3960 samples.
        const std::uint64_t clipLevel =
            saturatingMultiply(static_cast<std::uint64_t>(profile.jitterMaxExceededClipPerc) + 100, maxLevel) / 100;
        if (samplesInQueue < clipLevel) {
            // Zero means the queue is not above the clip level. One dip below it cancels the wait,
            // so a short burst is not clipped.
            clipStartMs = 0;
        } else if (clipStartMs == 0) {
            clipStartMs = nonNegative(nowMs);
        } else if (nowMs >= static_cast<std::int64_t>(clipStartMs)
                   && static_cast<std::uint64_t>(nowMs) - clipStartMs
                          >= nonNegative(profile.jitterMaxExceededClipHangMs)) {
            // Held above the clip level for the hang time: down to the middle between the levels.
            clipStartMs = 0;
            // For levels 880 and 2640 the middle is 1760, so 4000 queued samples give an amount of
            // 2240. This replaces an amount set by overflow. maxLevel is never below minLevel, so
            // the difference cannot wrap.
            const std::uint64_t middle = maxLevel - (maxLevel - minLevel) / 2;
            amount = samplesInQueue > middle ? samplesInQueue - middle : 0;
            getLogger()->w(logTag, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                           static_cast<std::size_t>(samplesInQueue), static_cast<std::size_t>(maxLevel),
                           static_cast<std::size_t>(amount));
        }
    }

    if (amount == 0 && !overflow) {
        const double fraction = static_cast<double>(profile.jitterTrimPercentage) / 100.0;
        if (fraction > 0.0) {
            // Low latency trims from minLevel upwards and takes a share of what exceeds the
            // optimal; the other modes wait for the middle and take a share of that level. With
            // 2000 queued, levels 880 and 2640, an optimal of 320 and 25 percent, low latency
            // removes 420 samples and the others 440.
            const std::uint64_t level =
                profile.mode == modeLowLatency ? minLevel : minLevel + (maxLevel - minLevel) / 2;
            const std::uint64_t optimal = optimalLevelSamples();
            if (samplesInQueue > level && samplesInQueue > optimal) {
                const std::uint64_t base = profile.mode == modeLowLatency ? samplesInQueue - optimal : level;
                amount = static_cast<std::uint64_t>(static_cast<double>(base) * fraction);
            }
        }
    }

    // Limits how much one call may cut, so a large excess goes over several calls: 2240 samples
    // with a 100 ms limit become 800 now. A limit of 0 gets this far only on overflow, and the
    // amount then stays whole.
    if (maxTrim != 0 && amount > maxTrim)
        amount = maxTrim;

    std::uint64_t trimmedNow = 0;
    while (amount > 0 && samplesInQueue > 0) {
        // samplesInQueue still claims audio but no packet holds any, so the count is wrong and
        // only a reset makes the two agree.
        if (queue.empty()) {
            getLogger()->e(logTag, "out-of-sync [1] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        const QueueEntry head = queue.front();
        const std::uint64_t removed = head.packet->discardDecodedSamples(static_cast<std::size_t>(amount));
        // A head packet trimmed only in part stays queued with fewer samples left, and playout
        // later takes just those.
        if (head.packet->remainingSamples == 0) {
            queue.pop_front();
            // A packet trimmed away was received: playout must not count it as lost later.
            if (lastPlayedSeq != 0) {
                lastPlayedSeq = head.sequence;
                lastPlayedTs = head.timestamp;
            }
            releasePacket(head.packet);
        }
        trimmedSamples += removed;
        trimmedTotal += removed;
        amount -= removed;
        if (removed > samplesInQueue) {
            getLogger()->e(logTag, "out-of-sync [2] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        samplesInQueue -= removed;
        trimmedNow += removed;
    }

    if (trimmedNow != 0) {
        if (detailedLog) {
            char label[labelSize];
            std::snprintf(label, sizeof(label), "trimmed %zu samples", static_cast<std::size_t>(trimmedNow));
            logStateLine(ILogger::levelDebug, label);
        }
        // A queue with enough audio to trim need not wait any longer, so the next poll plays
        // without checking the threshold.
        if (!queueReleased) {
            queueReleased = true;
            logQueueStateLine("trimQueueIfNecessary - releasing queue after trimming samples");
        }
    }
}

// Returns every packet and restarts sequence, timestamp and jitter tracking, as for a new stream.
// The packet totals, underruns and poll statistics are kept, so the levels still reflect a speaker
// that ran dry before. It takes no lock, since its callers here already hold the mutex.
void InboundRtpProcessor::resetQueueNoLock()
{
    if (detailedLog)
        logSettingsLines("restart");
    if (currentPacket != nullptr) {
        releasePacket(currentPacket);
        currentPacket = nullptr;
    }
    // The entries hold plain pointers, so clearing the queue alone would leave the packets
    // unreleased.
    for (QueueEntry& entry : queue)
        releasePacket(entry.packet);
    queue.clear();
    samplesInQueue = 0;
    queueReleased = false;
    getLogger()->d(logTag, "%s:%d: _queueReleased = %s", "resetQueueNoLock", 553, "false");

    // The late-packet limits are read from the profile again here, so changed settings apply from
    // the reset.
    lateSeqRange = profile.latePacketSequenceRange;
    lateTsRange =
        static_cast<std::int64_t>(profile.latePacketTimestampRangeMs) * static_cast<std::int64_t>(samplesPerMs);
    highestSeq = 0;
    lastPlayedSeq = 0;
    highestTs = 0;
    lastPlayedTs = 0;
    lastArrivalMs = 0;
    jitterMs = 0.0;
    overruns = 0;
    markerRun = 0;
    clipStartMs = 0;
    // Comes last because it computes the levels, which must see the jitter already back at 0.
    returnToBuffering();
}

// Closes the gate and computes new levels with the current underruns. Queued packets stay and
// count towards the next release.
void InboundRtpProcessor::returnToBuffering()
{
    queueReleased = false;
    if (detailedLog)
        getLogger()->e(logTag, "#JB# ------> return to buffering");
    getLogger()->d(logTag, "%s:%d: _queueReleased = %s", "returnToBuffering", 704, "false");
    computeQueueLevels();
}

// Takes the mutex itself, unlike the line writers below, so it must not be called from code that
// already holds it.
void InboundRtpProcessor::logStats()
{
    if (!detailedLog)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t received = pktsRx.load();
    const std::uint64_t lost = pktsLost.load();
    const double lossPercent = received != 0 ? static_cast<double>(lost) * 100.0 / static_cast<double>(received) : 0.0;
    getLogger()->d(logTag,
                   "logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, "
                   "max=%zu, trim=%zu, over=%zu, under=%zu, opt=%zu",
                   static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost), lossPercent,
                   static_cast<unsigned long long>(pktsDiscarded.load()), jitterMs,
                   static_cast<std::size_t>(samplesInQueue), static_cast<std::size_t>(minLevel),
                   static_cast<std::size_t>(maxLevel), static_cast<std::size_t>(trimmedSamples),
                   static_cast<std::size_t>(overruns), static_cast<std::size_t>(underruns),
                   static_cast<std::size_t>(optimalLevelSamples()));
}

// Takes no lock and reads the queue state directly, so it is meant for callers inside the locked
// section. The early return also skips computing the threshold and optimal level.
void InboundRtpProcessor::logStateLine(int level, const char* label)
{
    if (!detailedLog)
        return;
    const std::uint64_t received = pktsRx.load();
    const std::uint64_t lost = pktsLost.load();
    const double lossPercent = received != 0 ? static_cast<double>(lost) * 100.0 / static_cast<double>(received) : 0.0;
    const char* format = "#JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu "
                         "pktsRx=%llu pktsLost=%llu (%.2f%%) discarded=%llu trimmed=%zu released=%d";
// One argument list shared by the five calls, in the order of the format string. The casts matter:
// variable arguments are not converted to fit %zu or %llu. The factor 0.125 is the length of a
// sample in ms, so 880 samples show as 110.0.
#define OSTREL_JB_STATE_ARGUMENTS                                                                                  \
    label != nullptr ? label : "periodic", jitterMs, static_cast<std::size_t>(samplesInQueue),                     \
        static_cast<double>(samplesInQueue) * 0.125, static_cast<std::size_t>(minLevel),                           \
        static_cast<std::size_t>(maxLevel), static_cast<std::size_t>(releaseThresholdSamples()),                   \
        static_cast<std::size_t>(optimalLevelSamples()), static_cast<std::size_t>(underruns),                      \
        static_cast<std::size_t>(overruns), static_cast<unsigned long long>(received),                             \
        static_cast<unsigned long long>(lost), lossPercent, static_cast<unsigned long long>(pktsDiscarded.load()), \
        static_cast<std::size_t>(trimmedSamples), queueReleased ? 1 : 0
    ILogger* logger = getLogger();
    switch (level) {
    case ILogger::levelFatal:
        logger->f(logTag, format, OSTREL_JB_STATE_ARGUMENTS);
        break;
    case ILogger::levelError:
        logger->e(logTag, format, OSTREL_JB_STATE_ARGUMENTS);
        break;
    case ILogger::levelWarning:
        logger->w(logTag, format, OSTREL_JB_STATE_ARGUMENTS);
        break;
    case ILogger::levelInformation:
        logger->i(logTag, format, OSTREL_JB_STATE_ARGUMENTS);
        break;
    // Debug and any unknown level end up here, so no line is lost.
    default:
        logger->d(logTag, format, OSTREL_JB_STATE_ARGUMENTS);
        break;
    }
#undef OSTREL_JB_STATE_ARGUMENTS
}

// siq shows samplesInQueue at the moment of the call, so whether this packet is included depends
// on when the caller logs it.
void InboundRtpProcessor::logPacketLine(int level, std::uint16_t sequence, std::uint32_t timestamp, const char* order,
                                        bool marker)
{
    if (!detailedLog)
        return;
    const char* format = "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu";
    const char* shownOrder = order != nullptr ? order : "?";
    const auto queued = static_cast<std::size_t>(samplesInQueue);
    ILogger* logger = getLogger();
    switch (level) {
    case ILogger::levelFatal:
        logger->f(logTag, format, ssrc, sequence, timestamp, shownOrder, marker ? 1 : 0, queued);
        break;
    case ILogger::levelError:
        logger->e(logTag, format, ssrc, sequence, timestamp, shownOrder, marker ? 1 : 0, queued);
        break;
    case ILogger::levelWarning:
        logger->w(logTag, format, ssrc, sequence, timestamp, shownOrder, marker ? 1 : 0, queued);
        break;
    case ILogger::levelInformation:
        logger->i(logTag, format, ssrc, sequence, timestamp, shownOrder, marker ? 1 : 0, queued);
        break;
    default:
        logger->d(logTag, format, ssrc, sequence, timestamp, shownOrder, marker ? 1 : 0, queued);
        break;
    }
}

// Prints the profile as it stands at the call. During a reset that is before the queue is emptied
// and the late-packet limits are reloaded.
void InboundRtpProcessor::logSettingsLines(const char* label)
{
    if (!detailedLog)
        return;
    ILogger* logger = getLogger();
    logger->d(logTag,
              "#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d jitterTrimPct=%d "
              "jitterMaxTrimMs=%d",
              label, ssrc, modeName(profile.mode), profile.jitterMinMs, profile.jitterMaxMs, profile.jitterMaxFactor,
              profile.jitterTrimPercentage, profile.jitterMaxTrimMs);
    logger->d(logTag,
              "#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d forceTrimAtMs=%d "
              "maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d signalledInactivityMs=%d "
              "zombieLifetimeMs=%d",
              label, profile.latePacketSequenceRange, profile.latePacketTimestampRangeMs,
              profile.jitterUnderrunReductionThresholdMs, profile.jitterUnderrunReductionAger,
              profile.jitterForceTrimAtMs, profile.jitterMaxExceededClipPerc, profile.jitterMaxExceededClipHangMs,
              profile.inboundProcessorInactivityMs, profile.signalledInboundProcessorInactivityMs,
              profile.zombieLifetimeMs);
}

// Switched by the lowest bit of the host's system flags and not by detailedLog, so either kind of
// diagnostics can be on alone. Labels are padded to 42 characters to line up the columns; longer
// ones are not cut.
void InboundRtpProcessor::logQueueStateLine(const char* label)
{
    if ((host.systemFlags() & 1u) == 0)
        return;
    getLogger()->d(
        logTag,
        "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu", label,
        queueReleased ? 1 : 0, jitterMs, static_cast<std::size_t>(samplesInQueue), static_cast<std::size_t>(minLevel),
        static_cast<std::size_t>(maxLevel), static_cast<std::size_t>(trimmedSamples),
        static_cast<std::size_t>(overruns), static_cast<std::size_t>(underruns),
        static_cast<std::size_t>(optimalLevelSamples()));
}

// Returns string literals, so the pointer stays valid and needs no freeing. An unknown mode gives
// "?" instead of null, which keeps it usable with %s.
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

// One lock covers all five values. The minimum and maximum date from the last computeQueueLevels,
// while the threshold and optimal are worked out now, so they can already reflect newer polls or
// jitter.
InboundRtpProcessor::QueueLevels InboundRtpProcessor::getQueueLevels()
{
    std::lock_guard<std::mutex> lock(mutex);
    QueueLevels levels;
    levels.minLevel = minLevel;
    levels.maxLevel = maxLevel;
    levels.releaseThreshold = releaseThresholdSamples();
    levels.optimal = optimalLevelSamples();
    levels.underruns = underruns;
    return levels;
}
