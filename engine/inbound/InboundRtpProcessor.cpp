/*
 * Takes one source's RTP packets from the wire to decoded audio, which goes either into a playout
 * queue or, when queueing is off, through a reorder stage straight into a recording. The path of a
 * packet is process, then the talker header and state, then decodeAndDeliver, which checks,
 * decodes and hands it on. Talker state comes first because it decides whether the audio still
 * belongs to a transmission. The decoder, queue, concealed packets and open timeline event are
 * shared under one mutex, and methods ending in NoLock expect it to be held already. Pool packets
 * must be queued, held by the reorder stage or released on each path.
 */
#include "engine/inbound/InboundRtpProcessor.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/timeline/AudioRecordingBuffer.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "shared/system/Environment.hpp"
#include "shared/text/Uuid.hpp"

namespace {

constexpr std::size_t maxCsvPathLength = 260;

// The signed step from b to a, correct across the 16-bit wrap. With a = 2 and b = 65535 the
// difference is -65533, which the cast turns into 3, so 2 counts as three packets newer.
std::int16_t sequenceDistance(std::uint16_t a, std::uint16_t b)
{
    return static_cast<std::int16_t>(a - b);
}

// The alias as the recording shows it: the 16 bytes without surrounding white space.
std::string trimmedAlias(const char* alias)
{
    // The two ends close in on each other and stop when they meet, so an alias made only of white
    // space gives an empty string. The length is fixed: the bytes need no terminator.
    std::size_t begin = 0;
    std::size_t end = HeaderExtensions::aliasLength;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (begin < end && blank(alias[begin])) {
        ++begin;
    }
    while (end > begin && blank(alias[end - 1])) {
        --end;
    }
    return std::string(alias + begin, end - begin);
}

} // namespace

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorHost& processorHost, std::uint32_t sourceSsrc,
                                         const ConfigurationObjects::RtpProfile& rtpProfile)
    : host(processorHost), ssrc(sourceSsrc), profile(rtpProfile)
{
    ++liveProcessors;
    std::snprintf(logTag, sizeof logTag, "IRP:%p:%u", static_cast<void*>(this), ssrc);
    getLogger()->d(logTag, "created inbound processor");
    id = Utils::generateUuid();
    // Made for a packet about to be processed: not idle from the start.
    lastPacketMs = host.monotonicNowMs();
    // Negative settings count as 0. Cast directly to an unsigned 64-bit value, -1 would become an
    // enormous countdown.
    agerCountdown =
        static_cast<std::uint64_t>(profile.jitterUnderrunReductionAger < 0 ? 0 : profile.jitterUnderrunReductionAger);
    // The setting is in milliseconds and the stage wants timestamp units, taken here as 8 per
    // millisecond: 200 ms becomes 1600. The value is widened to 64 bits before the multiplication
    // so that a large setting cannot overflow a signed 32-bit product.
    reorder.setLateTimestampRange(static_cast<std::uint32_t>(
        profile.latePacketTimestampRangeMs < 0 ? 0
                                               : static_cast<std::int64_t>(profile.latePacketTimestampRangeMs) * 8));
    {
        std::lock_guard<std::mutex> lock(mutex);
        resetQueueNoLock();
    }
    char flag[8] = {};
    // Concealment is on unless the variable is set to something that starts with neither Y nor y:
    // unset or empty leaves it on, "N" turns it off.
    plcEnabled = !Utils::getEnv("OSTREL_PLC", flag, sizeof flag) || flag[0] == '\0' || flag[0] == 'Y' || flag[0] == 'y';
    openCsvLog();
    detailedLog = Utils::getEnvBool("OSTREL_JB_LOG_DETAILED", false);
    if (detailedLog) {
        logSettingsLines("start");
    }
}

InboundRtpProcessor::~InboundRtpProcessor()
{
    --liveProcessors;
    {
        // Everything that holds pool packets is emptied here. Ending the event also flushes the
        // reorder stage, so packets still waiting there are written to the recording and given
        // back.
        std::lock_guard<std::mutex> lock(mutex);
        destroyDecoder();
        releaseConcealed();
        resetQueueNoLock();
        endTimelineEventNoLock();
    }
    if (csvFile != nullptr) {
        std::fclose(csvFile);
        csvFile = nullptr;
    }
    getLogger()->d(logTag, "deleted inbound processor");
}

void InboundRtpProcessor::openCsvLog()
{
    char base[maxCsvPathLength + 1] = {};
    if (!Utils::getEnv("OSTREL_RTP_CSV_LOG_BASE_NAME", base, sizeof base) || base[0] == '\0') {
        return;
    }
    // One file per source: processors sharing one name would truncate each other's log.
    char name[maxCsvPathLength + 16];
    // The longest base name fits: 260 characters, a dash, eight hex digits and the terminator make
    // 270 of the 276 bytes.
    std::snprintf(name, sizeof name, "%s-%08X", base, ssrc);
    csvFile = std::fopen(name, "w");
    if (csvFile == nullptr) {
        return;
    }
    getLogger()->i(logTag, "logging rtp packets to csv file [%s]", name);
    std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", csvFile);
}

// What the steps of process learn about one packet, on the caller's stack.
struct InboundRtpProcessor::Arrival {
    // Points into the caller's buffer and is not a copy, so an Arrival must not outlive the call
    // that filled it.
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    RtpHeaderInfo header;
    // The arrival time on the host's monotonic clock, or the one the caller passed in for a packet
    // that was kept before being handled. Jitter, inactivity and recording times all go by it.
    std::int64_t now = 0;
    bool hasPayload = false;
    // The talker header the packet carries, if it carries one that parses.
    HeaderExtensions::TalkerHeader talker;
    bool talkerParsed = false;
    // Stays 0 for a packet without a talker header, so such a packet's audio is admitted only
    // where the expected tag is 0 as well.
    std::uint16_t tag = 0;
    // The sequence number the talker state goes by: the blob packet's for a wrapped header.
    std::uint16_t talkerSequence = 0;
    InboundTalkerState::Changes changes;
    // The packet carries the end flag of its own transmission: its event ends once its audio is written.
    bool endAfterPacket = false;
    // The payload type after the host's translation, which may differ from the one in the header.
    // The decoder is chosen and compared by this one.
    std::uint8_t payloadType = 0;
};

// Runs one packet through the whole chain and returns a result code. The outputs are reset first,
// so an early return leaves no changes of a former packet in them. Once a source is found to be
// ignored, the verdict is kept in permanentResult and later packets are turned away before they
// are parsed or the mutex is taken.
std::int32_t InboundRtpProcessor::process(const unsigned char* packet, std::size_t length, Outputs& out,
                                          std::optional<std::uint16_t> wrappedSequence,
                                          std::optional<std::int64_t> arrivalMs)
{
    out = Outputs{};
    const std::int32_t permanent = permanentResult.load();
    if (permanent != 0) {
        return permanent;
    }
    Arrival arrival;
    arrival.bytes = packet;
    arrival.length = length;
    if (packet == nullptr || !RtpPacket::parseHeader(packet, length, arrival.header)) {
        return resultLoadFailed;
    }

    std::lock_guard<std::mutex> lock(mutex);
    // This asks about the talker as known from earlier packets; readTalkerHeader asks again about
    // the header in this packet, which may name another talker.
    if (host.isSourceIgnored(talkerState.talker())) {
        permanentResult = resultIgnoredSource;
        return resultIgnoredSource;
    }
    arrival.now = arrivalMs ? *arrivalMs : host.monotonicNowMs();
    // Set before the packet is judged, so packets refused further down for their tag, a missing
    // payload or lateness still count as a sign of life here. lastRxMs, by contrast, moves only
    // with accepted audio.
    lastPacketMs = arrival.now;

    if (!readTalkerHeader(arrival, wrappedSequence)) {
        permanentResult = resultIgnoredSource;
        return resultIgnoredSource;
    }
    // Taken before the state changes, so that the decoder is given up just once, on the packet
    // that ends the talk, and not again with every repeated end signal.
    const bool talkingBefore = !talkerState.ended();
    updateTalkerState(arrival, out);
    const std::int32_t result = decodeAndDeliver(arrival, out);
    // The end signal's own audio is in; what the source decodes next (if anything) comes with its
    // next transmission, each of which begins a recording anyway.
    if (talkingBefore && talkerState.ended()) {
        releaseDecoding();
    }
    return result;
}

// Takes the audio from the wire to the queue or the recording. Until the last two calls the packet
// from the pool belongs to this method, which must release it on each failure;
// recordThroughReorderStage and queueForPlayout then take it over whatever they return.
std::int32_t InboundRtpProcessor::decodeAndDeliver(Arrival& arrival, Outputs& out)
{
    if (const std::int32_t refused = admitAudio(arrival); refused != resultProcessed) {
        return refused;
    }
    if (const std::int32_t refused = chooseDecoder(arrival); refused != resultProcessed) {
        return refused;
    }

    RtpPacket* rtp = host.allocateRtpPacket();
    if (rtp == nullptr) {
        return resultNoPoolPacket;
    }
    if (!rtp->setFromWire(arrival.bytes, arrival.length)) {
        releasePacket(rtp);
        return resultLoadFailed;
    }
    // Must come before decodeAudio: the decoder still stands at the audio before the gap, which is
    // what the concealment continues from. The result waits in concealed until the packet itself
    // has found its place.
    concealGap(arrival);
    if (!decodeAudio(*rtp)) {
        releaseConcealed();
        releasePacket(rtp);
        return resultDecodeFailed;
    }
    // A new spurt restarts the queue before the packet goes in, and the concealment just made is
    // dropped with it, as there is no gap to bridge between two spurts.
    if (isNewTalkSpurt(arrival)) {
        restartQueueForSpurt();
    }
    // The estimate compares this packet with the newest one before it. It has to run before the
    // packet is inserted, since that step overwrites lastArrivalMs and highestTs.
    const std::int64_t interarrival = updateJitterEstimate(arrival);
    computeQueueLevels();
    logCsvLine(arrival, interarrival);

    if (!queueingEnabled) {
        return recordThroughReorderStage(rtp, arrival.header.sequence, arrival.header.timestamp, out,
                                         arrival.endAfterPacket, arrival.now);
    }
    return queueForPlayout(rtp, arrival, out);
}

// Reads the talker header without touching the processor's state. Both process and wouldTalkAgain
// use it, so the forecast and the real handling see the same tag, sequence number and end flag.
void InboundRtpProcessor::parseTalkerHeader(Arrival& arrival, std::optional<std::uint16_t> wrappedSequence) const
{
    const RtpHeaderInfo& info = arrival.header;
    HeaderExtensions::TalkerHeader& fresh = arrival.talker;
    // A packet that ends with its header carries signalling only; it can change the talker state
    // but brings no audio.
    arrival.hasPayload = info.headerLength < arrival.length;
    arrival.talkerParsed =
        info.hasExtension && HeaderExtensions::parseEngineHeaderExtension(arrival.bytes, arrival.length, fresh) == 1;
    arrival.tag = arrival.talkerParsed ? fresh.subChannelTag : 0;
    arrival.talkerSequence = info.sequence;
    if (wrappedSequence) {
        arrival.talkerSequence = *wrappedSequence;
        // Anyone can wrap a header in a blob: its end flag ends the transmission only when the blob
        // comes where the stream's next packets would.
        if (arrival.talkerParsed && (fresh.flags & HeaderExtensions::flagEnd) != 0
            && !followsStream(arrival.talkerSequence)) {
            fresh.flags = static_cast<std::uint16_t>(fresh.flags & ~HeaderExtensions::flagEnd);
        }
    }
}

// Tells whether this packet would restart an ended transmission, without applying it. A source
// that is still talking, is permanently refused or sent something unparsable gives false.
bool InboundRtpProcessor::wouldTalkAgain(const unsigned char* packet, std::size_t length,
                                         std::optional<std::uint16_t> wrappedSequence) const
{
    if (!talkerState.ended() || permanentResult.load() != 0)
        return false;
    Arrival arrival;
    arrival.bytes = packet;
    arrival.length = length;
    if (packet == nullptr || !RtpPacket::parseHeader(packet, length, arrival.header))
        return false;
    parseTalkerHeader(arrival, wrappedSequence);
    return talkerState.wouldRestart(arrival.talkerParsed ? &arrival.talker : nullptr, arrival.talkerSequence,
                                    arrival.hasPayload);
}

// Returns false only when the header names an ignored source, which process then makes permanent.
// A packet without a talker header passes, since it gives nothing to judge by.
bool InboundRtpProcessor::readTalkerHeader(Arrival& arrival, std::optional<std::uint16_t> wrappedSequence)
{
    const RtpHeaderInfo& info = arrival.header;
    parseTalkerHeader(arrival, wrappedSequence);
    if (arrival.talkerParsed) {
        if (bridged.load()) {
            // The host gets the raw extension body only when it has the talker profile and at
            // least 4 bytes. A header that parsed from another form of extension is reported as
            // empty, so the host still hears of it.
            if (info.extensionProfile == RtpPacket::kTalkerExtensionProfile && info.extensionLength >= 4) {
                host.onRtpHeaderExtensionReceived(*this, info.extensionBody, info.extensionLength);
            } else {
                host.onRtpHeaderExtensionReceived(*this, nullptr, 0);
            }
        }
        if (host.isSourceIgnored(arrival.talker)) {
            return false;
        }
        // From now on inactivity is measured by the limit for signalled sources instead of the
        // plain one.
        headerSeen = true;
    }
    return true;
}

// Applies the header to the talker state and carries out what follows from a start, an end or a
// restart. It runs for packets whose audio is refused later too, so an end signal without payload
// still takes effect.
void InboundRtpProcessor::updateTalkerState(Arrival& arrival, Outputs& out)
{
    InboundTalkerState::Changes& changes = arrival.changes;
    talkerState.apply(arrival.talkerParsed ? &arrival.talker : nullptr, arrival.talkerSequence, arrival.hasPayload,
                      changes);
    if (changes.startSignalled) {
        getLogger()->d(logTag, "received notification of start of TX");
        signalledStartMs = arrival.now;
    } else if (changes.endSignalled) {
        getLogger()->d(logTag, "received notification of end of TX");
        drainNotifyPending = true;
        // Zero means that nothing has been played. This switches off both the late check in
        // queueForPlayout and the comparisons in isNewTalkSpurt, so the next transmission may
        // begin at any sequence number and timestamp.
        lastPlayedTs = 0;
        lastPlayedSeq = 0;
        signalledStartMs = 0;
        // In this mode the queue holds its audio back until the talker has finished; the end
        // signal is what lets playout begin, even if the sample threshold was never reached.
        if (profile.mode == modeReleaseOnTxEnd && !queueReleased) {
            getLogger()->d(logTag, "rtp profile caused jitter buffer to release based on end of TX");
            queueReleased = true;
        }
    }
    if (changes.restarted) {
        getLogger()->d(logTag, "RX restarted after previous end");
        // The talker is back, so the notice that the ended transmission has drained is called off.
        drainNotifyPending = false;
        lastPlayedTs = 0;
        lastPlayedSeq = 0;
        if (changes.restartedBeyondWindow) {
            // The stream went on far from where the end put it: a forged end's packet must not make
            // the real stream's packets look old.
            endTimelineEventNoLock(arrival.now);
            reorder.reset();
        }
    }
    // The local priority and the generated alias go in after the header was applied, and note
    // their effects in the same changes. Copying to the outputs must therefore come last, or the
    // caller would miss them.
    talkerState.applyPriorityOverride(priorityOverride, changes);
    talkerState.generateAlias(aliasGenerationPolicy, anonymousAlias, ssrc, changes);

    out.flagsChanged = changes.flagsChanged;
    out.priorityChanged = changes.priorityChanged;
    out.aliasChanged = changes.aliasChanged;
    out.nodeIdChanged = changes.nodeIdChanged;
    out.txEnded = changes.txEnded;
    out.restarted = changes.restarted;
    out.txIdChanged = changes.txIdChanged;
}

// Decides whether the packet's audio may go on to the decoder. The open event is dealt with first:
// an end signal closes it even if the packet then fails for its tag or for having no payload.
std::int32_t InboundRtpProcessor::admitAudio(Arrival& arrival)
{
    // The audio of a packet that itself carries the end flag still belongs to the transmission it
    // ends: its event is ended once that audio is written.
    const bool endFlagged = arrival.talkerParsed && (arrival.talker.flags & HeaderExtensions::flagEnd) != 0;
    arrival.endAfterPacket = talkerState.ended() && arrival.hasPayload && endFlagged;
    if (talkerState.ended() && !arrival.endAfterPacket) {
        endTimelineEventNoLock(arrival.now);
    }
    // Only the audio is refused here. The talker state has already taken in the header of a packet
    // meant for another tag.
    if (arrival.tag != expectedTag) {
        return resultTagMismatch;
    }
    if (!arrival.hasPayload) {
        return resultNoPayload;
    }
    if (arrival.changes.lateAfterEnd) {
        ++pktsDiscarded;
        if (const char* note = host.admitReceiveLine(ReceiveLine::lateAfterEnd)) {
            getLogger()->w(logTag, "late packet (from before the end of the transmission), discarding%s", note);
        }
        return resultLate;
    }
    return resultProcessed;
}

// Makes sure a started decoder for the packet's payload type is in place. It is kept from packet
// to packet and replaced when the type changes; after an end signal process gives it up, so the
// next transmission comes through here with none.
std::int32_t InboundRtpProcessor::chooseDecoder(Arrival& arrival)
{
    arrival.payloadType = host.translateInboundPayloadType(arrival.header.payloadType);
    logQueueStateLine("process -");

    if (decoder && decoder->rtpPayloadType != arrival.payloadType) {
        if (const char* note = host.admitReceiveLine(ReceiveLine::codecSwitched)) {
            getLogger()->w(logTag, "transmitter has switched codecs, compensating%s", note);
        }
        destroyDecoder();
    }
    if (!decoder) {
        decoder = host.createDecoder(arrival.payloadType);
        if (!decoder) {
            return resultNoDecoder;
        }
        // A decoder that fails to start is not kept, so the next packet tries again with a new
        // one.
        if (!decoder->start()) {
            destroyDecoder();
            return resultDecoderStartFailed;
        }
        // Each new decoder begins with a reset queue, so audio from before a codec change is not
        // continued by audio from after it.
        resetQueueNoLock();
    }
    return resultProcessed;
}

// Fills a short gap between the newest packet so far and this one. With 100 as the highest
// sequence number and 103 arriving 480 timestamp units later, the gap is 2 and the step 480 / 3 =
// 160, so 101 and 102 are made up at +160 and +320, provided the limit allows two.
void InboundRtpProcessor::concealGap(const Arrival& arrival)
{
    if (!queueingEnabled || !plcEnabled || highestSeq == 0 || !decoder->supportsConcealment()) {
        return;
    }
    const std::uint16_t seq = arrival.header.sequence;
    const std::uint32_t ts = arrival.header.timestamp;
    // The subtraction wraps in 16 bits, so a packet that is not newer gives a large number: 65535
    // for a repeat of the highest, 65534 for the one before it. The upper limit below sorts these
    // out along with gaps too long to fill.
    const auto gap = static_cast<std::uint16_t>(seq - highestSeq - 1);
    if (gap >= 1 && gap <= maxConcealedGap) {
        const std::int16_t seqSpan = sequenceDistance(seq, highestSeq);
        const std::int32_t step =
            seqSpan > 0 ? static_cast<std::int32_t>(static_cast<std::int32_t>(ts - highestTs) / seqSpan) : 0;
        const std::size_t concealedSamples =
            fillLossConcealment(static_cast<std::uint16_t>(highestSeq + 1), gap, step, arrival.payloadType);
        if (concealedCount > 0) {
            getLogger()->d(logTag, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu",
                           ssrc, highestSeq, seq, concealedCount, static_cast<unsigned>(gap), concealedSamples);
        }
    }
}

// Decodes into the packet's own samples and lets the host and the watermark reader see them. No
// samples counts as failure unless the decoder reports that its converter had no output yet; such
// a packet goes on without audio.
bool InboundRtpProcessor::decodeAudio(RtpPacket& rtp)
{
    const std::size_t decoded = rtp.decode(decoder.get());
    if (decoded == 0 && decoder->getLastDecodeStatus() != IDecoder::kStatusNoConverterOutput) {
        return false;
    }
    if (decoded != 0 && rtp.readPosition != nullptr) {
        host.onAudioDecoded(rtp.readPosition, decoded);
        if (watermarkReader) {
            getLogger()->d(logTag, "extracting enterprise ID from watermark");
            const Watermarking::Result found = watermarkReader->extractEnterpriseId(rtp.readPosition, decoded);
            getLogger()->d(logTag, "extracted enterprise ID: %u with confidence: %.3f",
                           static_cast<unsigned>(found.identifier), found.correlation);
        }
    }
    return true;
}

// Looks for signs that the sender has started over, in which case the queue is restarted instead
// of the packet being measured against the old stream.
bool InboundRtpProcessor::isNewTalkSpurt(const Arrival& arrival)
{
    const std::uint16_t seq = arrival.header.sequence;
    const std::uint32_t ts = arrival.header.timestamp;
    if (arrival.header.marker) {
        ++markerRun;
        // Only the first four marked packets in a row restart the queue. A sender that marks every
        // packet is judged from the fifth on by sequence number and timestamp alone; one unmarked
        // packet sets the run back to 0.
        if (markerRun <= 4) {
            getLogger()->d(logTag, "new talk spurt based on marker bit");
            return true;
        }
    } else {
        markerRun = 0;
    }
    // Until something has been played there is nothing to compare with, so only the marker can
    // announce a spurt.
    if (lastPlayedTs == 0 || lastPlayedSeq == 0) {
        return false;
    }
    if (ts != lastPlayedTs && seq == lastPlayedSeq) {
        getLogger()->d(logTag, "new talk spurt based on same sequence but different timestamp");
        return true;
    }
    if (ts == lastPlayedTs && seq != lastPlayedSeq) {
        getLogger()->d(logTag, "new talk spurt based on same timestamp but different sequence");
        return true;
    }
    // Positive values mean that the packet lies behind what was last played. With 500 played last
    // and 400 arriving, seqDiff is 100; if that reaches the range, the packet is taken for a
    // restarted stream and not for a very late one. Packets ahead give negative values.
    const auto tsDiff = static_cast<std::int32_t>(lastPlayedTs - ts);
    const auto seqDiff = sequenceDistance(lastPlayedSeq, seq);
    if (tsDiff >= lateTsRange || seqDiff >= lateSeqRange) {
        getLogger()->d(logTag,
                       "new talk spurt based on range difference in timestamp and/or sequence number, "
                       "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
                       static_cast<long long>(tsDiff), static_cast<long long>(ts), static_cast<long long>(lastPlayedTs),
                       static_cast<long long>(seqDiff), static_cast<long long>(lastPlayedSeq));
        return true;
    }
    return false;
}

void InboundRtpProcessor::restartQueueForSpurt()
{
    releaseConcealed();
    // The reset clears the marker run, which would let a sender that marks every packet
    // restart the queue with each one: the run is the spurt detector's, not the queue's.
    const std::uint32_t run = markerRun;
    resetQueueNoLock();
    markerRun = run;
}

// Updates the smoothed jitter and returns the time since the newest packet's arrival, in
// milliseconds. The deviation is the arrival gap minus the gap the timestamps stand for, and a
// sixteenth of the change is taken over each time: arriving 30 ms later with timestamps 20 ms
// apart gives 10, which lifts an estimate of 0 to 0.625.
std::int64_t InboundRtpProcessor::updateJitterEstimate(const Arrival& arrival)
{
    if (lastArrivalMs == 0 || highestTs == 0) {
        jitterMs = 0.0;
        return 0;
    }
    const std::int64_t now = arrival.now;
    const std::uint32_t ts = arrival.header.timestamp;
    // The timestamp difference is taken as signed, so a reordered packet gives a small negative
    // step and not a huge positive one.
    const double d = static_cast<double>(now - lastArrivalMs)
                     - static_cast<double>(static_cast<std::int32_t>(ts - highestTs)) / samplesPerMs;
    jitterMs += ((d < 0 ? -d : d) - jitterMs) / 16.0;
    return static_cast<std::int64_t>(now - lastArrivalMs);
}

// Writes a row before the packet is judged for lateness or duplication, so the log also holds
// packets that are discarded afterwards.
void InboundRtpProcessor::logCsvLine(const Arrival& arrival, std::int64_t interarrival)
{
    if (csvFile == nullptr) {
        return;
    }
    std::fprintf(csvFile, "%llu,%llu,%f,%d,%u,%u\n", static_cast<unsigned long long>(arrival.now),
                 static_cast<unsigned long long>(interarrival), jitterMs, arrival.header.marker ? 1 : 0,
                 arrival.header.sequence, arrival.header.timestamp);
    // Flushed for each row, so the file can be followed while the processor is running and does
    // not lose its tail if the process dies.
    std::fflush(csvFile);
}

// Puts a decoded packet into the playout queue and, if a timeline is set, also into the recording.
// A refused packet is released here and the concealment made for it is dropped; an accepted one
// belongs to the queue.
std::int32_t InboundRtpProcessor::queueForPlayout(RtpPacket* rtp, const Arrival& arrival, Outputs& out)
{
    const std::uint16_t seq = arrival.header.sequence;
    const std::uint32_t ts = arrival.header.timestamp;
    // The signed difference keeps the test right when the timestamp wraps. A packet with the same
    // timestamp as the last one played is not late.
    if (lastPlayedTs != 0 && static_cast<std::int32_t>(ts - lastPlayedTs) < 0) {
        releaseConcealed();
        logPacketLine(2, seq, ts, "late", arrival.header.marker);
        ++pktsDiscarded;
        if (const char* note = host.admitReceiveLine(ReceiveLine::lateBehindPlayout)) {
            getLogger()->w(logTag, "late packet (timestamp before already-extracted packet), discarding%s", note);
        }
        releasePacket(rtp);
        computeQueueLevels();
        logStateLine(2, "late_packet_discarded");
        return resultLate;
    }

    auto insertAt = queue.end();
    bool duplicate = false;
    const char* order = findQueuePosition(seq, insertAt, duplicate);
    if (order == nullptr) {
        releaseConcealed();
        ++pktsDiscarded;
        if (duplicate) {
            getLogger()->d(logTag, "duplicate packet %u, discarding", seq);
        } else {
            getLogger()->d(logTag, "could not find an insertion point for this packet, discarding");
        }
        logPacketLine(4, seq, ts, duplicate ? "duplicate" : "no_insert", arrival.header.marker);
        releasePacket(rtp);
        return resultDuplicate;
    }
    insertIntoQueue(rtp, arrival, insertAt, order, out);

    // The recording takes the packet in order of arrival, and only the real one: concealed packets
    // go to the queue alone. The event is opened or updated first, because writeToTimeline does
    // nothing without one.
    if (timeline != nullptr && mayRecord(arrival.endAfterPacket)) {
        updateTimelineEvent(out, arrival.now);
        writeToTimeline(*rtp);
    }
    if (arrival.endAfterPacket) {
        endTimelineEventNoLock(arrival.now);
    }
    // Once released the queue stays so as far as this method goes; the threshold only decides when
    // playout may begin, not whether it continues.
    if (!queueReleased && samplesInQueue >= releaseThresholdSamples()) {
        queueReleased = true;
        logStateLine(3, "------> release_queue");
        logQueueStateLine("process - releasing queue (threshold met)");
    }
    // Comes last, after the packet has been recorded, because trimming works on the queue that now
    // owns it. Do not use rtp below this point.
    trimQueueIfNecessary(arrival.now);
    return resultProcessed;
}

// Finds where a sequence number belongs and returns a word for the log, or null to refuse the
// packet. The caller passes insertAt as the end of the queue; it changes only for an out-of-order
// packet, and insertIntoQueue tells the two cases apart by that.
const char* InboundRtpProcessor::findQueuePosition(std::uint16_t sequence, std::deque<QueueEntry>::iterator& insertAt,
                                                   bool& duplicate)
{
    if (queue.empty()) {
        return "first";
    }
    if (sequenceDistance(sequence, queue.back().sequence) > 0) {
        return "in_order";
    }
    // The usual packet is newer than the last and never gets here. Otherwise the packet goes
    // before the first entry that is newer than it: with 10, 12 and 13 queued, 11 is one past 10
    // and one short of 12, so it goes in front of 12.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const std::int16_t d = sequenceDistance(sequence, it->sequence);
        if (d == 0) {
            duplicate = true;
            return nullptr;
        }
        if (d < 0) {
            insertAt = it;
            return "out_of_order";
        }
    }
    return nullptr;
}

void InboundRtpProcessor::insertIntoQueue(RtpPacket* rtp, const Arrival& arrival,
                                          std::deque<QueueEntry>::iterator insertAt, const char* order, Outputs& out)
{
    const std::uint16_t seq = arrival.header.sequence;
    const std::uint32_t ts = arrival.header.timestamp;
    const std::int64_t now = arrival.now;
    ++pktsRx;
    // Only a newer packet moves these three, and they move together, so the jitter and gap
    // calculations always compare with the same packet. A late filler leaves them alone.
    if (highestSeq == 0 || sequenceDistance(seq, highestSeq) > 0) {
        lastArrivalMs = now;
        highestSeq = seq;
        highestTs = ts;
    }
    const bool inOrder = insertAt == queue.end();
    std::uint64_t added = 0;
    if (inOrder) {
        // The gap's concealment goes in ahead of the packet that revealed the gap.
        for (std::size_t i = 0; i < concealedCount; ++i) {
            RtpPacket* c = concealed[i];
            // The sequence number and timestamp are read back from the header that
            // fillLossConcealment built into the packet, which is why that packet needs a header
            // at all.
            RtpHeaderInfo ci;
            c->parseHeader(ci);
            queue.push_back(QueueEntry{c, now, ci.sequence, ci.timestamp});
            added += c->remainingSamples;
            // The queue owns the packet now; clearing the slot keeps releaseConcealed from giving
            // it back a second time.
            concealed[i] = nullptr;
        }
        pktsLost += concealedCount;
        concealedCount = 0;
        queue.push_back(QueueEntry{rtp, now, seq, ts});
    } else {
        // A packet that goes in between others reveals no gap at the end of the queue, so nothing
        // made up may be added for it.
        releaseConcealed();
        queue.insert(insertAt, QueueEntry{rtp, now, seq, ts});
    }
    added += rtp->remainingSamples;
    out.accepted = true;
    lastRxMs = now;
    samplesInQueue += added;
    logPacketLine(inOrder ? 4 : 2, seq, ts, order, arrival.header.marker);
    if (detailedLog) {
        char label[48];
        std::snprintf(label, sizeof label, "add %zu", static_cast<std::size_t>(added));
        logStateLine(4, label);
    }
}

// The way into the recording when there is no playout queue. The stage puts packets back in order
// and hands out those whose turn has come, which may be none, this one, or several that waited for
// it.
std::int32_t InboundRtpProcessor::recordThroughReorderStage(RtpPacket* packet, std::uint16_t sequence,
                                                            std::uint32_t timestamp, Outputs& out, bool endAfterPacket,
                                                            std::int64_t now)
{
    releaseConcealed();
    ReorderStage::Released released;
    // The stage keeps the packet only when it accepts it. For a duplicate or a late one it is
    // still ours and has to be released here.
    switch (reorder.push(sequence, timestamp, packet, released)) {
    case ReorderStage::Verdict::duplicate:
        ++pktsDiscarded;
        getLogger()->d(logTag, "duplicate packet %u, discarding", sequence);
        releasePacket(packet);
        return resultDuplicate;
    case ReorderStage::Verdict::late:
        ++pktsDiscarded;
        if (const char* note = host.admitReceiveLine(ReceiveLine::lateBehindRecording)) {
            getLogger()->w(logTag, "late packet (behind what was already recorded), discarding%s", note);
        }
        releasePacket(packet);
        return resultLate;
    case ReorderStage::Verdict::accepted:
        break;
    }
    ++pktsRx;
    if (highestSeq == 0 || sequenceDistance(sequence, highestSeq) > 0) {
        lastArrivalMs = now;
        highestSeq = sequence;
        highestTs = timestamp;
    }
    out.accepted = true;
    lastRxMs = now;
    // Must come before the loop below: the released packets are written to the open event, and
    // without one their audio would be dropped.
    if (timeline != nullptr && mayRecord(endAfterPacket)) {
        updateTimelineEvent(out, now);
    }
    for (std::size_t i = 0; i < released.count; ++i) {
        RtpPacket* p = released.entries[i].packet;
        writeToTimeline(*p);
        releasePacket(p);
    }
    // Ending the event also flushes the stage, so packets that still wait behind a gap make it
    // into the recording they belong to.
    if (endAfterPacket) {
        endTimelineEventNoLock(now);
    }
    return resultProcessed;
}

// True for a sequence number shortly ahead of the newest accepted packet. With 100 as the highest,
// 101 follows the stream, while 100 itself and anything older do not. Before the first accepted
// packet nothing follows.
bool InboundRtpProcessor::followsStream(std::uint16_t sequence) const
{
    const int distance = sequenceDistance(sequence, highestSeq);
    return pktsRx.load() > 0 && distance > 0 && distance <= static_cast<int>(ReorderStage::kHistory);
}

bool InboundRtpProcessor::mayRecord(bool endAfterPacket) const
{
    // An ended transmission opens no new event: more audio flagged as its end belongs to it, and
    // goes only into an event still open for it.
    return !talkerState.ended() || (endAfterPacket && event);
}

// Keeps the event in step with the talker: opens one when there is none, otherwise passes on just
// the fields this packet changed. The change flags are those updateTalkerState has put into the
// outputs, so it must have run for the same packet.
void InboundRtpProcessor::updateTimelineEvent(const Outputs& changes, std::int64_t arrivalMs)
{
    const HeaderExtensions::TalkerHeader& talker = talkerState.talker();
    if (event) {
        noteRecordingHeard(arrivalMs);
        bool changed = false;
        if (changes.flagsChanged) {
            event->setRxTxFlags(talker.flags);
            changed = true;
        }
        if (changes.priorityChanged) {
            event->setRxTxPriority(talker.priority);
            changed = true;
        }
        if (changes.aliasChanged) {
            event->setAlias(trimmedAlias(talker.alias));
            changed = true;
        }
        if (changes.nodeIdChanged) {
            std::string text;
            if (Utils::formatUuid(talker.nodeId, text)) {
                event->setNodeId(text);
            }
            changed = true;
        }
        // An event opened by a packet without talker header learns its transmission from the next
        // header; one that has its transmission keeps it, even if the talker starts another without
        // ending this one.
        if (changes.txIdChanged && talker.txId != 0 && (!event->txId().isSet() || event->txId().value() == 0)) {
            event->setTxId(talker.txId);
            changed = true;
        }
        // However many fields changed, one packet causes at most one update report.
        if (changed) {
            if (Timeline* owner = event->timeline()) {
                owner->notify(Timeline::reportUpdated, event->serialize(false));
            }
        }
        return;
    }
    // After a refusal the host is not asked with every packet. If the countdown starts at 3, the
    // next two packets return here and the third asks again. Ending the event clears the refusal,
    // so a new transmission does not have to wait.
    if (recordingRefused && --recordingRetryIn > 0) {
        return;
    }
    TimelineEvent* opened = host.beginInboundTimelineEvent(*this);
    if (opened == nullptr) {
        recordingRefused = true;
        recordingRetryIn = recordingRetryPackets;
        return;
    }
    recordingRefused = false;
    // Takes over the reference that came with the pointer instead of adding another, so dropping
    // the event later gives back exactly that one.
    event = RefPtr<TimelineEvent>::adopt(opened);
    recordingHeardFromMs = arrivalMs;
    recordingHeardToMs = arrivalMs;
    recordingDatagrams = 1;
    // The talk began when its first datagram arrived, however long it waited to be handled.
    if (const std::int64_t startedMs = host.epochMsAt(arrivalMs); startedMs > 0) {
        event->setStartedMs(static_cast<std::uint64_t>(startedMs));
    }
    event->setGroupId(host.inboundGroupId());
    event->setGroupName(host.inboundGroupName());
    // The format and the size limit are set before the first audio is written. A maximum of 0 or
    // less leaves the buffer without a fixed size.
    if (AudioRecordingBuffer* buffer = event->audioBuffer()) {
        buffer->setSamplingRate(host.internalSamplingRate());
        buffer->setChannels(host.internalChannels());
        if (maxAudioTimeMs > 0) {
            buffer->makeFixedSize(maxAudioTimeMs);
        }
    }
    event->setRxTxFlags(talker.flags);
    event->setRxTxPriority(talker.priority);
    event->setAlias(trimmedAlias(talker.alias));
    std::string text;
    if (Utils::formatUuid(talker.nodeId, text)) {
        event->setNodeId(text);
    }
    event->setTxId(talker.txId);
    // Reported after all fields are filled in, because the report carries the event as it is
    // serialised at this moment.
    if (Timeline* owner = event->timeline()) {
        owner->notify(Timeline::reportStarted, event->serialize(false));
    }
}

// Widens the time span over which the open recording was heard and counts the datagram. The count
// stops at its maximum, as wrapping to 0 would make a long recording look unproven.
void InboundRtpProcessor::noteRecordingHeard(std::int64_t arrivalMs)
{
    // Kept datagrams let in late come with their own arrivals, which may lie before later ones'.
    recordingHeardFromMs = std::min(recordingHeardFromMs, arrivalMs);
    recordingHeardToMs = std::max(recordingHeardToMs, arrivalMs);
    recordingDatagrams += recordingDatagrams < UINT32_MAX ? 1 : 0;
}

// Both conditions are needed: a burst of many packets at one moment fails on the time span, and a
// few packets scattered over a long time fail on the count.
bool InboundRtpProcessor::recordingSourceProven() const
{
    return recordingDatagrams >= provenTalkDatagrams && recordingHeardToMs - recordingHeardFromMs >= provenTalkMs;
}

// Copies the decoded samples into the open event. Without an event, or without samples, it does
// nothing, and the packet stays with the caller either way.
void InboundRtpProcessor::writeToTimeline(const RtpPacket& packet)
{
    if (event && packet.decodedCount > 0 && packet.pcm.length() > 0) {
        event->writeAudio(packet.pcm.data(), static_cast<std::size_t>(packet.decodedCount));
    }
}

// Empties the reorder stage in whatever state it is, gaps included. Packets are written if an
// event is open and go back to the pool in any case.
void InboundRtpProcessor::flushReorderStage()
{
    ReorderStage::Released released;
    reorder.flush(released);
    for (std::size_t i = 0; i < released.count; ++i) {
        RtpPacket* p = released.entries[i].packet;
        writeToTimeline(*p);
        releasePacket(p);
    }
}

// Closes the open event, if there is one, and is harmless to repeat. The time is on the arrival
// clock; 0 means that it is not known, and then no end time is set here.
void InboundRtpProcessor::endTimelineEventNoLock(std::int64_t endedAtMs)
{
    // The next transmission asks afresh.
    recordingRefused = false;
    // Has to run while the event is still in place, since the flushed packets are written through
    // that member.
    flushReorderStage();
    if (event) {
        RefPtr<TimelineEvent> ending = std::move(event);
        // Ended when its end arrived, or when it fell silent: not when the engine got round to it.
        if (const std::int64_t endedMs = endedAtMs != 0 ? host.epochMsAt(endedAtMs) : 0; endedMs > 0) {
            ending->setEndedMs(static_cast<std::uint64_t>(endedMs));
        }
        // A flood's first recordings on a group begin before the group is found flooded; by their
        // end it is, and they are saved behind the quiet groups' as the later ones are. A flood
        // spread thin enough never is: its recordings are known by what their sources proved.
        if (!recordingSourceProven() || host.inboundSavedBehindFloods()) {
            ending->setSavedBehindFloods(true);
        }
        ending->end();
    }
}

// For callers outside the processor. Code that already holds the mutex must use the NoLock form,
// as a std::mutex cannot be locked twice by the same thread.
void InboundRtpProcessor::endTimelineEvent()
{
    std::lock_guard<std::mutex> lock(mutex);
    endTimelineEventNoLock();
}

// Has the decoder make up count packets from firstSequence on and collects them in concealed,
// returning the samples produced. The first failure of any kind ends the run: what was made before
// it stays, so the filled part always follows directly on the last real packet.
std::size_t InboundRtpProcessor::fillLossConcealment(std::uint16_t firstSequence, int count, std::int32_t timestampStep,
                                                     std::uint8_t payloadType)
{
    std::size_t total = 0;
    if (!decoder || count <= 0) {
        return 0;
    }
    // Allocated with the first gap and kept for later ones, until releaseDecoding frees it.
    if (!concealBuffer) {
        concealBuffer = std::make_unique<std::int16_t[]>(concealBufferSamples);
    }
    for (int i = 0; i < count && concealedCount < maxConcealedGap; ++i) {
        const auto sequence = static_cast<std::uint16_t>(firstSequence + i);
        const std::int32_t produced = decoder->conceal(concealBuffer.get(), concealBufferSamples);
        if (produced < 1) {
            if (const char* note = host.admitReceiveLine(ReceiveLine::concealmentFailed)) {
                getLogger()->w(logTag, "PLC failed for missing seq %u (produced %d samples)%s", sequence, produced,
                               note);
            }
            break;
        }
        RtpPacket* packet = host.allocateRtpPacket();
        if (packet == nullptr) {
            if (const char* note = host.admitReceiveLine(ReceiveLine::concealmentNoPacket)) {
                getLogger()->w(logTag, "cannot allocate RTP packet for PLC seq %u%s", sequence, note);
            }
            break;
        }
        // Counted from the newest real packet: with 1000 there and a step of 160, the first two
        // get 1160 and 1320. The unsigned arithmetic wraps just as the timestamps do, and a
        // negative step comes out right too.
        const auto timestamp = static_cast<std::uint32_t>(
            highestTs + static_cast<std::uint32_t>(timestampStep) * static_cast<std::uint32_t>(i + 1));
        // There is no encoded payload to carry, so the packet gets an empty one, a header for its
        // place in the stream, and the finished samples directly.
        if (!packet->setPayload(0, nullptr, 0)
            || !packet->buildHeader(payloadType, false, ssrc, sequence, timestamp, nullptr, 0, 0)) {
            releasePacket(packet);
            if (const char* note = host.admitReceiveLine(ReceiveLine::concealmentNoHeader)) {
                getLogger()->w(logTag, "cannot build PLC RTP header for seq %u%s", sequence, note);
            }
            break;
        }
        // The sample count reported by the decoder is capped at the size of the buffer, so the
        // copy never reads past its end.
        const auto n = static_cast<std::size_t>(
            produced > static_cast<std::int32_t>(concealBufferSamples) ? concealBufferSamples : produced);
        packet->setDecodedSamples(concealBuffer.get(), n);
        concealed[concealedCount++] = packet;
        total += n;
        if (detailedLog) {
            getLogger()->w(logTag, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", ssrc, sequence, timestamp,
                           produced);
        }
    }
    return total;
}

// Gives back concealment that was not queued. As it clears the slots and the count, it can be
// called at any point, also with nothing there.
void InboundRtpProcessor::releaseConcealed()
{
    for (std::size_t i = 0; i < concealedCount; ++i) {
        releasePacket(concealed[i]);
        concealed[i] = nullptr;
    }
    concealedCount = 0;
}

void InboundRtpProcessor::releasePacket(RtpPacket* packet)
{
    releasePooledPacket(packet);
}

void InboundRtpProcessor::destroyDecoder()
{
    if (decoder) {
        decoder->stop();
        decoder.reset();
    }
}

// Gives up the decoder and its concealment buffer once a talker is done, so a silent source holds
// neither. chooseDecoder creates the decoder again when audio returns.
void InboundRtpProcessor::releaseDecoding()
{
    destroyDecoder();
    concealBuffer.reset();
}

bool InboundRtpProcessor::holdsDecoder()
{
    std::lock_guard<std::mutex> lock(mutex);
    return decoder != nullptr;
}

// Works out how this source is to be heard. A rule matching its alias, node or SSRC decides
// everything by itself; otherwise the host's general output settings apply. Each result pointer
// may be null if the caller has no use for it.
void InboundRtpProcessor::getSourceState(bool* muted, std::int32_t* leftPercent, std::int32_t* rightPercent,
                                         std::int32_t* gainPercent)
{
    // The talker's identity is copied under the mutex and the host is asked afterwards, so the
    // lookup does not hold up packets being processed.
    char alias[HeaderExtensions::aliasLength];
    unsigned char nodeId[HeaderExtensions::nodeIdLength];
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::memcpy(alias, talkerState.talker().alias, sizeof alias);
        std::memcpy(nodeId, talkerState.talker().nodeId, sizeof nodeId);
    }
    if (const auto rule = host.findRxRule(alias, nodeId, ssrc)) {
        if (muted != nullptr) {
            *muted = rule->muted;
        }
        if (leftPercent != nullptr) {
            *leftPercent = rule->leftPercent;
        }
        if (rightPercent != nullptr) {
            *rightPercent = rule->rightPercent;
        }
        if (gainPercent != nullptr) {
            *gainPercent = rule->gainPercent;
        }
        return;
    }
    if (muted != nullptr) {
        *muted = host.isOutputMuted() || host.isTransmittingHalfDuplex();
    }
    if (leftPercent != nullptr) {
        *leftPercent = host.outputLevelLeft();
    }
    if (rightPercent != nullptr) {
        *rightPercent = host.outputLevelRight();
    }
    if (gainPercent != nullptr) {
        *gainPercent = 0;
    }
}

std::int32_t InboundRtpProcessor::inactivityLimitMs() const
{
    return headerSeen ? profile.signalledInboundProcessorInactivityMs : profile.inboundProcessorInactivityMs;
}

// The moment from which silence is counted: the last accepted audio or, for a source that has
// signalled a start but sent no audio yet, that start. It is 0 if there was neither.
std::int64_t InboundRtpProcessor::inactivityReferenceMs() const
{
    const std::int64_t rx = lastRxMs.load();
    if (headerSeen && rx == 0 && signalledStartMs != 0) {
        return signalledStartMs;
    }
    return rx;
}

// Tells whether the source may be removed, and may release the queue on the way. With a limit of
// 500 ms, a source silent for 600 ms whose released queue still holds reported audio is kept so
// that it can play out, until the silence exceeds five times the limit, 2500 ms.
bool InboundRtpProcessor::isExpired(std::int64_t nowMs)
{
    if (nowMs - inactivityReferenceMs() <= inactivityLimitMs()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (samplesInQueue > 0 && rxStartReported) {
        if (queueReleased) {
            if (isIdleFor(nowMs, 5)) {
                getLogger()->d(logTag,
                               "queue has aged away, samples are still in queue, but the queue is too old - allowing "
                               "removal");
                return true;
            }
            return false;
        }
        // The end signal that would have released the queue did not come. Releasing it now lets
        // the audio play, and the source stays; the next call then takes the branch above.
        if (profile.mode == modeReleaseOnTxEnd) {
            getLogger()->d(logTag, "queue not released but no recent activity - forcing queue release");
            queueReleased = true;
            return false;
        }
    }
    return true;
}

bool InboundRtpProcessor::isIdleFor(std::int64_t nowMs, std::int32_t factor) const
{
    // Multiplied as unsigned, because an overflow would be undefined behaviour in signed
    // arithmetic.
    const auto limit =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(factor) * static_cast<std::uint32_t>(inactivityLimitMs()));
    return nowMs - inactivityReferenceMs() > limit;
}

void InboundRtpProcessor::setAliasFromCname(const char* text, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    talkerState.setAliasFromCname(text, length);
}

// Makes a retired processor ready to receive again: playout position, counters and release state
// start from nothing. The permanent verdict on an ignored source is left as it is.
void InboundRtpProcessor::resurrect()
{
    std::lock_guard<std::mutex> lock(mutex);
    talkerState.resurrect();
    silenced = false;
    queueReleased = false;
    pollCount = 0;
    pollSamplesTotal = 0;
    underruns = 0;
    overruns = 0;
    lastPlayedTs = 0;
    lastPlayedSeq = 0;
    // The order matters: ending the event first writes out and releases the packets the stage
    // still holds, and only then is the stage's memory of past sequence numbers cleared.
    endTimelineEventNoLock();
    reorder.reset();
}

void InboundRtpProcessor::onTransitionedToZombieState()
{
    std::lock_guard<std::mutex> lock(mutex);
    logQueueStateLine("onTransitionedToZombieState");
    // A recording still open here ends without an end signal: expired, or evicted, for its silence.
    // It ended when that silence had lasted the inactivity time, on its datagrams' arrival clock.
    const std::int64_t reference = inactivityReferenceMs();
    // With the last audio at 10000 and a limit of 1500, the recording ends at 11500, however much
    // later this is called. Without a reference no end time is passed on.
    endTimelineEventNoLock(reference != 0 ? reference + inactivityLimitMs() : 0);
    releaseDecoding();
}

// Copies the full size of the field and does not stop at a terminator, so the caller must supply
// that many readable bytes. Null clears the alias.
void InboundRtpProcessor::setAnonymousAlias(const char* alias)
{
    std::memset(anonymousAlias, 0, sizeof anonymousAlias);
    if (alias != nullptr) {
        std::memcpy(anonymousAlias, alias, sizeof anonymousAlias);
    }
}

// A null timeline stops further audio from opening or updating a recording. The audio limit is
// read only when an event is opened, so a recording already running keeps the limit it began with.
void InboundRtpProcessor::setTimeline(Timeline* recordingTimeline, std::int32_t maxAudioMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    timeline = recordingTimeline;
    maxAudioTimeMs = maxAudioMs;
}

double InboundRtpProcessor::getJitterMs()
{
    std::lock_guard<std::mutex> lock(mutex);
    return jitterMs;
}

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

// Counts the processors in existence across all sources; the constructor and destructor keep it,
// and being atomic it needs no lock.
std::atomic<std::int32_t> InboundRtpProcessor::liveProcessors{0};

std::int32_t InboundRtpProcessor::liveCount()
{
    return liveProcessors.load();
}
