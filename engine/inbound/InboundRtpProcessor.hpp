// The receiver of one remote source (SSRC) of an audio group. It keeps the talker's state from the
// talker header, gives a talker without alias one, decodes every packet, conceals short gaps,
// detects new talk spurts, estimates the interarrival jitter, orders packets and drops late and
// duplicate ones, records each transmission as one timeline event, and holds the decoded packets
// in a jitter queue a speaker pulls PCM from.
//
// Without queueing (a group with neither speaker nor bridge, as the recorder's) the packets go to
// the timeline only, through a small reorder stage that puts them back in sequence order.
//
// Threads: process, the setters, isExpired, resurrect, setAliasFromCname and the zombie transition
// run on "engineMainQ"; pollSourceAudio and getSourceState on a speaker's thread. The mutex guards
// the talker state, the decoder and the queue. Every audio rate here is 8 samples per millisecond.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/audio/IAudioSource.hpp"
#include "engine/codecs/Watermarking.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/IInboundRtpProcessorHost.hpp"
#include "engine/inbound/InboundAdmission.hpp"
#include "engine/inbound/InboundTalkerState.hpp"
#include "engine/inbound/ReorderStage.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/packets/IDecoder.hpp"
#include "shared/system/Attacher.hpp"

class RtpPacket;
class Timeline;
class TimelineEvent;

class InboundRtpProcessor : public IAudioSource, public Attacher {
public:
    // Results of process.
    enum Result : std::int32_t {
        resultProcessed = 0,
        resultTagMismatch = 4, // the packet's sub-channel tag is not the group's receive tag
        resultNoPayload = 5, // header only
        resultNoDecoder = 6,
        resultDecodeFailed = 7,
        resultNoPoolPacket = 8,
        resultLoadFailed = 9,
        resultDecoderStartFailed = 10,
        resultLate = 11,
        resultDuplicate = 12, // or no place in the queue
        resultIgnoredSource = 16,
    };

    // RtpProfile modes.
    static constexpr std::int32_t modeStandard = 0;
    static constexpr std::int32_t modeLowLatency = 1;
    static constexpr std::int32_t modeReleaseOnTxEnd = 2;

    static constexpr std::uint64_t samplesPerMs = 8;
    // Packets one jitter queue may hold, whatever its levels in samples allow (2.56 s of 20 ms
    // packets): every queue draws on the engine's one RTP pool, which recordings share.
    static constexpr std::size_t maxQueuedPackets = 128;
    static constexpr std::size_t concealBufferSamples = 40000;
    static constexpr int maxConcealedGap = 10;
    static constexpr std::size_t logTagSize = 64;
    // A recording's source proves itself a talker by being heard sending audio for provenTalkMs,
    // over provenTalkDatagrams datagrams at least, within the recording. A recording whose source
    // did not (spoofs of a few packets, let in on a first ask or by a later one, on whatever group)
    // is saved after its group's talks, and past its group's share of the saves behind every other
    // save (TimelineSaver). A spoof can pace itself to pass: the group's share, not this, is what
    // keeps a flood from holding up the talks of groups it does not reach. A real talk shorter
    // than this is saved whole within its group's share.
    static constexpr std::int64_t provenTalkMs = 250;
    static constexpr std::uint32_t provenTalkDatagrams = 4;

    // What one packet changed; the receive path reacts to each.
    struct Outputs {
        bool accepted = false;
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool txEnded = false;
        bool restarted = false;
        bool txIdChanged = false;
    };

    // One decoded packet waiting for playout.
    struct QueueEntry {
        RtpPacket* packet = nullptr;
        std::int64_t insertedMs = 0;
        std::uint16_t sequence = 0; // the packet's, kept here so ordering reads no header
        std::uint32_t timestamp = 0;
    };

    // The host outlives the processor.
    InboundRtpProcessor(IInboundRtpProcessorHost& host, std::uint32_t ssrc,
                        const ConfigurationObjects::RtpProfile& profile);
    ~InboundRtpProcessor() override;

    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    // One received RTP packet of this source (a whole, valid RTP datagram). Returns a Result.
    // wrappedSequence: the packet was rebuilt from a talker header wrapped in a blob, and this is
    // the sequence number of the blob packet that carried it (the rebuilt one has none).
    // arrivalMs: the host's monotonic time the caller already read for this packet, so the clock
    // is not read again; without it the host's clock is asked.
    std::int32_t process(const unsigned char* packet, std::size_t length, Outputs& out,
                         std::optional<std::uint16_t> wrappedSequence = std::nullopt,
                         std::optional<std::int64_t> arrivalMs = std::nullopt);

    // IAudioSource (speaker thread).
    void getSourceState(bool* muted, std::int32_t* leftPercent, std::int32_t* rightPercent,
                        std::int32_t* gainPercent) override;
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool mix) override;

    // No packet for the inactivity limit (and nothing left to play, or queued audio too old).
    bool isExpired(std::int64_t nowMs);
    // No packet for factor inactivity limits.
    bool isIdleFor(std::int64_t nowMs, std::int32_t factor) const;
    // The alias becomes the first bytes of the text (at most 16), blank-padded; null clears it.
    // The next packet reports the change.
    void setAliasFromCname(const char* text, std::size_t length);
    // A zombie source talks again: a new talker; the queued packets stay.
    void resurrect();
    void onTransitionedToZombieState();
    // Ends and releases the open timeline event, after recording what the reorder stage still holds.
    void endTimelineEvent();
    // The statistics line (with the detailed log only).
    void logStats();

    // Settings from the group ("engineMainQ").
    void setQueueingEnabled(bool enabled) { queueingEnabled = enabled; }
    bool isQueueingEnabled() const { return queueingEnabled; }
    void setPriorityOverride(std::uint32_t priority) { priorityOverride = priority; }
    std::uint32_t getPriorityOverride() const { return priorityOverride; }
    void setBridged(bool on) { bridged.store(on); }
    bool isBridged() const { return bridged.load(); }
    void setAliasGenerationPolicy(std::uint32_t policy) { aliasGenerationPolicy = policy; }
    // 16 bytes, blank-padded; null clears it.
    void setAnonymousAlias(const char* alias);
    // Recording: events are opened through the host while a timeline is set (the group's; it
    // outlives the processor). maxAudioTimeMs above 0 keeps only that much of each event's audio.
    void setTimeline(Timeline* recordingTimeline, std::int32_t maxAudioMs);
    bool hasTimeline() const { return timeline != nullptr; }
    std::int32_t getMaxAudioTimeMs() const { return maxAudioTimeMs; }
    void setSilenced(bool on) { silenced.store(on); }
    bool isSilenced() const { return silenced.load(); }
    void setSpecializerMuted(bool on) { specializerMuted.store(on); }
    bool isSpecializerMuted() const { return specializerMuted.load(); }
    void setExpectedTag(std::uint16_t tag) { expectedTag = tag; }
    // An optional watermark reader handed every decoded block (groups attach none).
    void setWatermarkReader(std::unique_ptr<Watermarking> reader) { watermarkReader = std::move(reader); }
    std::uint16_t getExpectedTag() const { return expectedTag; }
    void setRxStartReported(bool on) { rxStartReported = on; }
    bool isRxStartReported() const { return rxStartReported; }
    void setZombieExpiryMs(std::int64_t ms) { zombieExpiryMs = ms; }
    std::int64_t getZombieExpiryMs() const { return zombieExpiryMs; }

    // Identity.
    std::uint32_t getSsrc() const { return ssrc; }
    // Whether the group refused this transmission a recording before (under the processor's lock,
    // as beginInboundTimelineEvent is asked).
    bool recordingRefusedBefore() const { return recordingRefused; }
    const std::string& getId() const { return id; }
    const char* getLogTag() const { return logTag; }
    const ConfigurationObjects::RtpProfile& getProfile() const { return profile; }

    // The talker ("engineMainQ", the thread that changes it).
    const HeaderExtensions::TalkerHeader& talker() const { return talkerState.talker(); }
    const char* getAlias() const { return talkerState.talker().alias; } // 16 bytes, not terminated
    const unsigned char* getNodeId() const { return talkerState.talker().nodeId; }
    std::uint16_t getRxFlags() const { return talkerState.talker().flags; }
    std::uint8_t getTxPriority() const { return talkerState.talker().priority; }
    std::uint32_t getTxId() const { return talkerState.talker().txId; }
    bool hasAliasSpecializer() const { return talkerState.talker().hasSpecializer; }
    std::uint16_t getAliasSpecializer() const { return talkerState.talker().specializer; }
    std::uint32_t getManufacturedAliasType() const { return talkerState.manufacturedAliasType(); }
    bool isTxEnded() const { return talkerState.ended(); }
    // Whether the packet would begin a new transmission of this ended source (a new recording),
    // changing nothing ("engineMainQ").
    bool wouldTalkAgain(const unsigned char* packet, std::size_t length,
                        std::optional<std::uint16_t> wrappedSequence) const;
    int getHeaderType() const { return talkerState.headerType(); }
    bool isHeaderSeen() const { return headerSeen; }
    std::int32_t getPermanentResult() const { return permanentResult.load(); }

    // Statistics read-outs (reports and tests).
    std::uint64_t getPacketsReceived() const { return pktsRx.load(); }
    std::uint64_t getPacketsLost() const { return pktsLost.load(); }
    std::uint64_t getPacketsDiscarded() const { return pktsDiscarded.load(); }
    double getJitterMs();
    std::uint64_t getSamplesInQueue();
    bool holdsDecoder();
    bool isQueueReleased();
    // The jitter queue's levels in samples, and the underrun weight behind them.
    struct QueueLevels {
        std::uint64_t minLevel = 0;
        std::uint64_t maxLevel = 0;
        std::uint64_t releaseThreshold = 0;
        std::uint64_t optimal = 0;
        std::uint64_t underruns = 0;
    };
    QueueLevels getQueueLevels();
    std::int64_t getLastRxMs() const { return lastRxMs.load(); }
    // When the source last sent a packet of any kind (at first, when the processor was made).
    std::int64_t getLastPacketMs() const { return lastPacketMs; }

    // Processors alive in the process (the engine's processor limit and status report read the
    // same counter; the engine's start sets it back to 0).
    static std::atomic<std::int32_t> liveProcessors;
    static std::int32_t liveCount();
    // The source's place among the process's live sources (its group's, on "engineMainQ").
    InboundAdmission::SourceMark admissionMark;

private:
    using ReceiveLine = IInboundRtpProcessorHost::ReceiveLine;
    // Fills the jitter queue directly in tests of the queue alone.
    friend struct JitterQueueTestAccess;

    // The steps of process, in their order; each runs under the mutex. Arrival is what they learn
    // of the packet.
    struct Arrival;
    // The talker header the packet carries, if any, and the sequence number the talker state goes by.
    void parseTalkerHeader(Arrival& arrival, std::optional<std::uint16_t> wrappedSequence) const;
    // Parses the talker header, if any, and hands it to a bridge; false: the talker is ignored.
    bool readTalkerHeader(Arrival& arrival, std::optional<std::uint16_t> wrappedSequence);
    // The talker state after this packet, and what changed in it.
    void updateTalkerState(Arrival& arrival, Outputs& out);
    // The steps after the talker state: admitAudio on, the packet's Result.
    std::int32_t decodeAndDeliver(Arrival& arrival, Outputs& out);
    // Whether the packet's audio is wanted at all (resultProcessed), or why not.
    std::int32_t admitAudio(Arrival& arrival);
    // A decoder for the packet's payload type, replacing one for another type.
    std::int32_t chooseDecoder(Arrival& arrival);
    // Conceals a short gap before the packet (queueing only).
    void concealGap(const Arrival& arrival);
    // Decodes into the packet; false when the decoder failed.
    bool decodeAudio(RtpPacket& rtp);
    bool isNewTalkSpurt(const Arrival& arrival);
    void restartQueueForSpurt();
    // Returns the interarrival time in ms (0 for the first packet of a stream).
    std::int64_t updateJitterEstimate(const Arrival& arrival);
    void logCsvLine(const Arrival& arrival, std::int64_t interarrival);
    // Queueing on: puts a decoded packet in the jitter queue, records it and releases the queue
    // once it holds enough.
    std::int32_t queueForPlayout(RtpPacket* rtp, const Arrival& arrival, Outputs& out);
    // Where the sequence number goes in the queue: insertAt (left at end() to append) and the
    // order's name for the packet line; null when it is a duplicate or has no place.
    const char* findQueuePosition(std::uint16_t sequence, std::deque<QueueEntry>::iterator& insertAt, bool& duplicate);
    void insertIntoQueue(RtpPacket* rtp, const Arrival& arrival, std::deque<QueueEntry>::iterator insertAt,
                         const char* order, Outputs& out);

    // Loss concealment for count missing packets from firstSequence on; appends the packets made
    // to concealed and returns the samples made.
    std::size_t fillLossConcealment(std::uint16_t firstSequence, int count, std::int32_t timestampStep,
                                    std::uint8_t payloadType);
    void releaseConcealed();
    void releasePacket(RtpPacket* packet);
    // Queueing off: hands an accepted packet to the reorder stage and records what it releases.
    // endAfterPacket: the packet carries the end flag; its event ends once its audio is written.
    std::int32_t recordThroughReorderStage(RtpPacket* packet, std::uint16_t sequence, std::uint32_t timestamp,
                                           Outputs& out, bool endAfterPacket, std::int64_t nowMs);
    // Opens the transmission's event when none is open and writes the talker's changes to it.
    // arrivalMs: the packet's arrival, which a recording it opens begins at.
    void updateTimelineEvent(const Outputs& changes, std::int64_t arrivalMs);
    // Whether a sequence number lies just after the audio received so far, within the reorder window.
    bool followsStream(std::uint16_t sequence) const;
    // The open recording's datagram of audio that arrived at arrivalMs, toward what its source proves.
    void noteRecordingHeard(std::int64_t arrivalMs);
    bool recordingSourceProven() const;
    // Whether this packet may open or update the transmission's event.
    bool mayRecord(bool endAfterPacket) const;
    void writeToTimeline(const RtpPacket& packet);
    // endedAtMs: when on the processor's clock the recording ended (0: now).
    void endTimelineEventNoLock(std::int64_t endedAtMs = 0);
    void flushReorderStage();
    void destroyDecoder();
    // At the end signal and the zombie transition: a stopped source has little left to decode
    // (stragglers flagged as the end), so its decoder and concealment buffer, most of what a
    // talking source holds, go, and are made again when audio needs them. The bound on live
    // sources counts a stopped source as small as this leaves it.
    void releaseDecoding();
    // The inactivity limit and the time it is measured from.
    std::int32_t inactivityLimitMs() const;
    std::int64_t inactivityReferenceMs() const;
    void openCsvLog();

    // Jitter queue (InboundRtpProcessorQueue.cpp); called under the mutex unless named otherwise.
    void computeQueueLevels();
    std::uint64_t optimalLevelSamples() const;
    std::uint64_t releaseThresholdSamples() const;
    void trimQueueIfNecessary(std::int64_t nowMs);
    void resetQueueNoLock();
    void returnToBuffering();
    // Hands k samples of the current packet to the destination (and the bridge); advances both.
    // quiet (silenced) and zeroed (specializer muted) are read once per poll.
    void deliverFromCurrent(std::int16_t*& destination, std::size_t k, bool mix, bool quiet, bool zeroed);
    // Diagnostics: level 0 fatal, 1 error, 2 warning, 3 information, anything else debug. Each
    // helper checks its own switch (detailedLog, or the system flag for the queue-state line).
    void logStateLine(int level, const char* label);
    void logPacketLine(int level, std::uint16_t sequence, std::uint32_t timestamp, const char* order, bool marker);
    void logSettingsLines(const char* label);
    void logQueueStateLine(const char* label);
    static const char* modeName(std::int32_t mode);

    IInboundRtpProcessorHost& host;
    const std::uint32_t ssrc;
    std::string id;
    char logTag[logTagSize] = {};
    const ConfigurationObjects::RtpProfile profile;

    mutable std::mutex mutex;

    // Talker state (guarded by mutex; "engineMainQ" is its only writer).
    InboundTalkerState talkerState;
    std::uint16_t expectedTag = 0;
    bool rxStartReported = false;

    // Settings.
    bool queueingEnabled = true;
    std::uint32_t priorityOverride = 0;
    std::atomic<bool> bridged{false};
    std::uint32_t aliasGenerationPolicy = 0;
    char anonymousAlias[HeaderExtensions::aliasLength] = {};
    Timeline* timeline = nullptr;
    std::int32_t maxAudioTimeMs = 0;
    std::atomic<bool> silenced{false};
    std::atomic<bool> specializerMuted{false};

    // Decoding.
    std::unique_ptr<IDecoder> decoder;
    std::unique_ptr<Watermarking> watermarkReader;
    bool plcEnabled = true;
    // Concealment packets made for the current packet's gap, in sequence order.
    RtpPacket* concealed[maxConcealedGap] = {};
    std::size_t concealedCount = 0;
    std::unique_ptr<std::int16_t[]> concealBuffer;

    // Sequence and time tracking.
    std::uint16_t highestSeq = 0;
    std::uint32_t highestTs = 0;
    std::int64_t lastArrivalMs = 0;
    std::uint16_t lastPlayedSeq = 0;
    std::uint32_t lastPlayedTs = 0;
    std::atomic<std::int64_t> lastRxMs{0};
    std::int64_t lastPacketMs = 0; // "engineMainQ" only
    std::int64_t signalledStartMs = 0;
    bool headerSeen = false;
    std::uint32_t markerRun = 0;
    std::int32_t lateSeqRange = 0;
    std::int64_t lateTsRange = 0;

    // Without queueing: puts packets back in order on their way to the timeline.
    ReorderStage reorder;

    // Jitter queue.
    std::deque<QueueEntry> queue;
    std::uint64_t samplesInQueue = 0;
    bool queueReleased = false;
    RtpPacket* currentPacket = nullptr; // being played out: its readPosition and remainingSamples
    std::uint64_t minLevel = 0;
    std::uint64_t maxLevel = 0;
    std::uint64_t underruns = 0;
    std::uint64_t agerCountdown = 0;
    std::uint64_t deliveredMsSinceUnderrun = 0;
    std::uint64_t pollCount = 0;
    std::uint64_t pollSamplesTotal = 0;
    std::int64_t lastPollMs = 0;
    double avgPollIntervalMs = 0.0;
    std::uint64_t trimmedSamples = 0;
    std::uint64_t trimmedTotal = 0;
    std::uint64_t clipStartMs = 0;
    std::uint64_t overruns = 0;
    // Diagnostic only: which computeQueueLevels call writes the periodic state line.
    static std::atomic<std::uint32_t> levelComputations;

    // Counters.
    std::atomic<std::uint64_t> pktsRx{0};
    std::atomic<std::uint64_t> pktsLost{0};
    std::atomic<std::uint64_t> pktsDiscarded{0};
    double jitterMs = 0.0;

    // Recording.
    RefPtr<TimelineEvent> event;
    // What the recording's source proved while it was recorded: the arrivals of the first and the
    // latest datagram of audio written to it, and how many there were.
    std::int64_t recordingHeardFromMs = 0;
    std::int64_t recordingHeardToMs = 0;
    std::uint32_t recordingDatagrams = 0;
    // A transmission the group refused a recording asks again every so many packets (memory may
    // have come free meanwhile), not with every packet, and counts as one refusal.
    static constexpr int recordingRetryPackets = 12;
    bool recordingRefused = false;
    int recordingRetryIn = 0;
    bool drainNotifyPending = false;

    std::int64_t zombieExpiryMs = 0;
    std::atomic<std::int32_t> permanentResult{0};

    // Diagnostics.
    bool detailedLog = false;
    std::FILE* csvFile = nullptr;
};
