// One talk group of the engine: audio (1), presence (2) or raw (3). The Engine's registry holds a
// reference on each; only tasks on "engineMainQ" call a Group or read its flags.
//
// This is the part that request dispatch and the event relay need: the identity, the kind, the two
// report flags the relay owns and the operations the engine's tasks call. Joining, transmitting,
// receiving and presence come with the group pipeline; until then the operations do nothing and
// report failure where they return a result. Every operation that takes a byte block takes it over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/IAudioCapturedNotification.hpp"
#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/groups/GroupConnectionState.hpp"
#include "engine/groups/GroupCrypto.hpp"
#include "engine/groups/GroupLineThrottles.hpp"
#include "engine/groups/InboundExpirySchedule.hpp"
#include "engine/groups/PcmPowerMeter.hpp"
#include "engine/groups/PresenceNodeTable.hpp"
#include "engine/groups/RtcpCnameTable.hpp"
#include "engine/groups/RxRuleSet.hpp"
#include "engine/groups/TransmissionEntry.hpp"
#include "engine/inbound/IInboundRtpProcessorHost.hpp"
#include "engine/inbound/InboundAdmission.hpp"
#include "engine/inbound/InboundProbation.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/transport/IPacketReceiver.hpp"
#include "engine/transport/ReceiveBacklog.hpp"
#include "shared/config/Group.hpp"
#include "shared/descriptors/GroupReports.hpp"
#include "shared/descriptors/PresenceDescriptor.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/memory/SmartBuffer.hpp"
#include "shared/tasks/IHighResTimerNotification.hpp"
#include "shared/text/SystemClock.hpp"

class AudioInput;
class AudioOutput;
class IGroupHost;
class IGroupNotifications;
class IPooledPacket;
class IDatagramSocketConnection;
class IRelayLink;
struct RelayOutboundMark;
class InboundRtpProcessor;
class PCapper;
class ReferencedBuffer;
class TimelineEventJson;
class TaskExecutor;
class Timeline;
class TimelineEvent;

class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IInboundRtpProcessorHost,
              public IStreamNotifications,
              public IAudioCapturedNotification,
              public IAudioEntityNotification,
              private IGroupConnectionHost,
              private InboundAdmission::Holder {
public:
    static constexpr int32_t typeAudio = 1;
    static constexpr int32_t typePresence = 2;
    static constexpr int32_t typeRaw = 3;
    // What a group does with audio that bridges feed into it ("bridgeTargetOutputDetail" "mode").
    enum BridgeOutputMode : int32_t { bomRaw = 0, bomMultistream = 1, bomMixedStream = 2, bomNone = 3 };
    // Bridged audio travels between groups as 8 kHz mono.
    static constexpr int bridgeSamplingRate = 8000;

    using Bytes = std::unique_ptr<uint8_t[]>;

    // The host (the engine) outlives the group.
    Group(IGroupHost* host, TaskExecutor* queue, std::string id, int32_t type);

    const std::string& getId() const { return id; }
    int32_t getType() const { return type; }
    bool isAudioGroup() const { return type == typeAudio; }
    bool isPresenceGroup() const { return type == typePresence; }

    // State read by the presence refresh.
    virtual bool isJoined() const { return joined; }
    virtual bool isConnected() const { return connection.isConnected(); }
    virtual bool isRxMuted() const { return isAudioGroup() && config.audio.outputMuted; }
    virtual bool isTxMuted() const { return txMuted; }
    // An audio group's configured alias (what presence says of it); empty for other groups.
    virtual std::string getAlias() const { return isAudioGroup() ? config.alias : std::string(); }

    // Opens the group's network paths; a joined group only repeats onGroupJoined.
    virtual void join();
    // reportLeft is clear when the group is being deleted (the deletion reports the leave itself).
    virtual void leave(bool reportLeft);
    // Receive mute, volume, tag and per-talker rules (GroupRules.cpp); false (with a warning) on a
    // group that is not an audio group. Mute and unmute refresh the presence item, then report.
    virtual bool muteRx();
    virtual bool unmuteRx();
    // The own transmission (GroupTransmit.cpp): outcomes go to the host as events with a
    // "groupTxDetail"; endTx's status is 2 for a normal end. An end of status 2 reported before
    // the datagrams it handed its path had all left says so with status 3: its wait for them ran
    // out, or the path closed (a leave, a stop, a delete, a failover) with them still queued, left
    // to its senders to send or discard.
    static constexpr int32_t txStatusEnded = 2;
    static constexpr int32_t txStatusEndedUnsent = 3;
    virtual void muteTx();
    virtual void unmuteTx();
    virtual void beginTx(int32_t priority, int32_t flags);
    virtual void beginTxAdvanced(const std::string& paramsJson, bool reBegin);
    virtual void endTx(int32_t txStatus);
    // The last transmission's end waits for its datagrams to leave before it is reported.
    bool isTxEndPending() const { return pendingTxEnd.has_value(); }
    // The status of the last end the group reported itself (2 before any).
    int32_t lastTxEndStatus() const { return lastTxEndStatusReported; }
    // The detail (JSON) of the last end reported since the previous take, or empty: an end the
    // group reported inside the host's end request is the one the request reports.
    std::string takeReportedTxEnd() { return std::exchange(reportedTxEnd, std::string()); }
    // The sends (GroupSend.cpp) take the block over; report asks for onGroupBlobSent/
    // onGroupBlobSendFailed (the transmit path's own blobs raise neither).
    virtual bool sendBlob(Bytes bytes, size_t size, const std::string& blobInfoJson, bool report);
    virtual bool sendRaw(Bytes bytes, size_t size, const std::string& json);
    // Raw bridging forwards to groups of any kind, without parameters.
    bool sendRawForced(Bytes bytes, size_t size);
    virtual bool sendRtp(Bytes bytes, size_t size, const std::string& rtpHeaderJson);

    // ---- transmit path ("engineMainQ") ----
    // IAudioCapturedNotification: the capture chain of the audio input the group transmits from.
    bool onAudioCapturePreEncode(const std::int16_t* samples, std::size_t count, int voiceState) override;
    void onAudioCaptureEncoded(const std::uint8_t* payload, std::size_t length, std::size_t samples,
                               int voiceState) override;
    std::uint32_t getCaptureCodecType() override;
    int getCaptureFramingMs() override;
    int getCaptureBlockCount() override;
    bool getCaptureDtx() override;
    void onAudioCaptureProvidedInfo(std::uint16_t rtpPayloadType, std::uint16_t rtpTsMultiplier,
                                    std::uint16_t framingMs, std::uint16_t blockCount, double smoothingMs) override;
    // IAudioEntityNotification: the file input of a transmission reports from its loader thread or
    // its tick; the report is taken to the group's queue, where a stale one (an input already
    // given back) changes nothing.
    void onAudioEntityNotification(AudioEntity* entity, int code) override;
    // Both take the packet over. queueForSend puts it behind the packets waiting for the transmit
    // timer when smoothing applies, else sends it at once.
    void queueForSend(IPooledPacket* packet, bool isRtp, bool smooth, bool allowRangers);
    void send(IPooledPacket* packet, bool isRtp, bool allowRangers);
    void startTxTimer();
    void stopTxTimer();
    // One transmit timer tick: the oldest waiting packet goes out.
    void onTxTimerTick();
    size_t queuedTxPacketCount() const { return txQueue.size(); }
    // Packets the full transmit queue pushed out unsent, over the group's life.
    uint64_t droppedTxPacketCount() const { return txQueueDrops; }
    bool isTransmitting() const { return transmitting; }
    const ConfigurationObjects::TrafficCounter& getTxTraffic() const { return txTraffic; }
    // The microphone a transmission without a file uses; the group holds a use of it while set.
    AudioInput* getAudioInput() const { return audioInput.get(); }
    // The file input of the running transmission; none between transmissions.
    AudioInput* getFileAudioInput() const { return uriAudioInput; }
    // Datagrams larger than these are dropped by every receiver of the path: never sent.
    static constexpr size_t maxDirectDatagramBytes = 4096;
    static constexpr size_t maxRelayPayloadBytes = 31744;
    // Tests put a fake input in place of the group's microphone (null clears it); the group
    // holds a reference while it is set.
    void setAudioInputForTesting(AudioInput* input);
    // Benchmarks and fuzzing send into a connection of their own (not owned; null clears it).
    void setTxConnectionForTesting(IDatagramSocketConnection* connection) { txConnection = connection; }
    // Replaces the whole rule set; a text that does not read leaves the group without rules.
    virtual bool setRules(const std::string& rulesJson);
    virtual bool setRxTag(uint16_t tag);
    virtual bool setRxVolume(int32_t left, int32_t right);
    uint16_t getRxTag() const { return rxTag; }
    // The transmit path says when the group's own transmission starts and ends: a half-duplex
    // group keeps its speaker quiet meanwhile, whatever the talker's rule.
    void setOwnTransmissionActive(bool active) { transmittingHalfDuplex.store(active && !config.txAudio.fdx); }
    // Application RTP payload types the host handles itself (audio groups only).
    virtual void registerRtpPayloadId(uint16_t payloadId);
    virtual void unregisterRtpPayloadId(uint16_t payloadId);
    // PCM power meters ("engineMainQ"): the engine switches both on or off together; a group
    // tracks while either is on. Levels are 0 without a meter.
    void setRxPcmPowerTracking(bool on) { rxPowerMeter.setEnabled(on); }
    void setTxPcmPowerTracking(bool on) { txPowerMeter.setEnabled(on); }
    bool isTrackingPcmPower() const { return rxPowerMeter.isEnabled() || txPowerMeter.isEnabled(); }
    double getRxPcmPowerLevel() const;
    double getTxPcmPowerLevel() const;
    // The transmit path hands each captured block here before encoding (any thread).
    void onTxPcmCaptured(const int16_t* samples, size_t count);
    virtual void requestHealthReport();
    virtual void requestStatsReport();
    // Answered by onGroupTimelineReport from the thread that ran the query, or by
    // onGroupTimelineReportFailed when the group keeps no timeline or the query was not taken.
    virtual void requestTimelineReport(const std::string& queryJson);
    // The event JSON comes read already (TimelineEventJson::read, on the caller's thread). The block
    // (may be null) is the caller's; it is only read during the call. hex: the bytes' hex text when
    // the caller made it already (else empty).
    virtual bool addTimelineEvent(TimelineEventJson&& eventJson, const uint8_t* bytes, size_t size, std::string hex);
    virtual bool updateTimelineEvent(const std::string& eventJson, const uint8_t* bytes, size_t size);
    virtual bool deleteTimelineEvent(const std::string& eventJson);
    // Sets status to the reconfiguration's outcome (1 reconfigured, or a failure code).
    virtual bool reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status);
    // ---- presence (GroupPresence.cpp) ----
    // The application's presence data on a presence group (identity but the node id, comment,
    // disposition, location, custom, connectivity, power); announced at once when asked.
    virtual void updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool announceNow);
    // Asked of an audio group: whether the presence group describes it (no affinities: every one;
    // ids compared without regard to case).
    virtual bool hasPresenceAffinity(const std::string& presenceGroupId) const;
    // The item of an audio group in this presence group's descriptor, added or replaced (ids
    // compared exactly), or taken out; both bring the announcement forward.
    virtual void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item);
    virtual void removePresenceGroupItem(const std::string& groupId);
    // Announces the descriptor now: connected, not listen-only, presence groups only.
    void sendPresence();
    // Brings the next announcement forward to a moment spread over a few seconds, never sooner
    // than minIntervalSecs after the last one.
    void scheduleEarlyAnnouncement(int64_t now);
    int64_t getNextPresenceDueMs() const { return nextPresenceDueMs; }
    // The random parts of the schedule (tests fix them).
    void setPresenceRandomForTesting(std::function<uint64_t()> random) { presenceRandomForTesting = std::move(random); }
    virtual void notifyInboundRtpProcessorDrained(uint32_t ssrc);

    // ---- bridging (GroupBridging.cpp) ----
    // The Engine's bridge graph lists the groups this one feeds, in the order it adds them; it keeps
    // them alive while they are listed. A reset drops the list and every inbound source, so that
    // each source starts again in its new role.
    void addBridgeTarget(Group* target);
    void resetBridging();
    const std::vector<Group*>& getBridgeTargets() const { return bridgeTargets; }
    bool isBridged() const { return !bridgeTargets.empty(); }
    // While bridged and without a speaker, the group drains its sources into its targets: every
    // 100 ms, 800 samples of each active source.
    static constexpr uint64_t bridgingPeriodNs = 100000000;
    static constexpr size_t bridgingPollSamples = 800;
    void onBridgingTimerTick();
    bool isBridgingTimerRegistered() const { return bridgingTimerRegistered; }
    // A bridged processor's audio (any thread): copied and taken to the targets on the group's queue.
    void onAudioPolled(InboundRtpProcessor& processor, const std::int16_t* samples, std::size_t count) override;

    // ---- bridge transmitters (GroupBridgeTransmitters.cpp), "engineMainQ" ----
    // What a bridged source hands this group, its target: a talker header body, PCM in the engine's
    // internal format, or both (either may be null; the buffers stay the caller's).
    void queueToTransmitter(uint32_t sourceSsrc, ReferencedBuffer* header, ReferencedBuffer* pcm);
    // Spoofed source SSRCs must not grow a target's transmitters without bound: past this, a new
    // source takes the place of the closed transmitter idle longest, or is refused.
    static constexpr size_t maxBridgeTransmitters = 256;
    // Headers waiting for a packet are held to this many per transmitter; the oldest go.
    static constexpr size_t maxQueuedBridgeHeaders = 64;
    // Builds, encrypts and sends one packet of a bridge stream: the header (may be null) rides on it
    // unless headers are off (headerUsed says whether it did); bytes may be empty for a header-only
    // packet. samples is the 8 kHz sample count the payload stands for.
    bool sendTransmitterPacket(TransmissionEntry& entry, ReferencedBuffer* header, const uint8_t* bytes, size_t length,
                               size_t samples, bool& headerUsed);
    // Queues count made-up 4-byte talker headers with the flags (nothing with headers off).
    void queueSyntheticHeaderExtensions(TransmissionEntry& entry, uint16_t flags, int32_t count);
    // Sends every queued header as a header-only packet, empties the ring and closes the stream.
    void closeTransmitter(TransmissionEntry& entry);
    // Drops the encoder, ring, converter and queued headers (removal and destruction).
    void resetTransmitter(TransmissionEntry& entry);
    // Converts to 8 kHz mono when the engine works otherwise and appends to the ring.
    void writeTransmitterPcm(TransmissionEntry& entry, const int16_t* samples, size_t count);
    const TransmissionEntry* findBridgeTransmitter(uint32_t sourceSsrc) const;
    size_t bridgeTransmitterCount() const { return bridgeTransmitters.size(); }
    // The transmit timer's users (the own transmission and each transmitter) and whether it runs.
    int32_t getTxTimerUsers() const { return txTimerUsers; }
    bool isTxTimerRegistered() const { return txTimerPeriodNs != 0; }
    // Tests that call onTxTimerTick themselves keep the engine's timer from ticking as well.
    void setTxTickDrivenForTesting() { txTickDrivenByTest = true; }

    // Takes the configuration the creating task read and completed; false with status set (-11
    // app transport without a device id, -6 crypto) or left 0 when the group cannot run.
    bool configure(const ConfigurationObjects::Group& configuration, int32_t& status);
    const ConfigurationObjects::Group& getConfiguration() const { return config; }
    bool setupCrypto();
    void clearCrypto() { crypto.clear(); }
    // A new SSRC, timestamp and sequence for the entry's stream (see TransmissionEntry).
    void initializeTransmitterRtpState(TransmissionEntry& entry);
    // Sets a bridge encoder up for 8 kHz mono input at the group's framing and starts it; the first
    // one that starts fixes the bridge timing. False without an encoder or when it does not start.
    bool initializeBridgeTxTiming(IEncoder* encoder);
    const TransmissionEntry& getTxEntry() const { return txEntry; }
    const TransmissionEntry& getBridgingMixingEntry() const { return bridgingMixingEntry; }
    const TransmitTiming& getTxTiming() const { return txTiming; }
    const ConfigurationObjects::PresenceDescriptor& getPresenceDescriptor() const { return presenceDescriptor; }
    const GroupCrypto& getCrypto() const { return crypto; }
    // Housekeeping: opens the direct path of a relay group once its failover deadline passed.
    void checkFailover();
    void performFailoverCheck(int64_t nowMs);
    const GroupConnectionState& getConnectionState() const { return connection; }

    // IPacketReceiver: the datagram connections' threads. Only context 0 (the main connection)
    // drives the connection state; the others are logged.
    void onPacketReceiverConnected(std::uint64_t context) override;
    void onPacketReceiverConnectFailed(std::uint64_t context) override;
    void onPacketReceiverDisconnected(std::uint64_t context) override;
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override;
    // The poller's rounds (GroupReceiveBatch.cpp): admitted as above, handed on in one task a round.
    void onPacketReceivedInRound(std::uint64_t context, ReferencedBuffer* buffer, std::int64_t waitedMs = 0,
                                 std::int64_t readAtMs = 0) override;
    // The engine stops: what arrives from now on is dropped on the reader's thread, so that what
    // waits in "engineMainQ" already is the last of it and the stop does not chase a backlog that
    // the network keeps filling.
    void closeReceive() { receiveClosed.store(true, std::memory_order_relaxed); }
    void onPacketReceiverRoundEnd() override;
    std::size_t onPacketReceiverRoom(std::uint64_t context, std::size_t wanted) override;
    void onPacketReceiverReadsHeld(std::uint64_t context, std::int64_t unreadForMs) override;
    void onPacketReceiverDrained(std::uint64_t context) override;
    void onPacketReceiverDatagramsLost(std::uint64_t context, std::uint32_t count) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes,
                                                               std::size_t length) override;

    // ---- relay path (GroupRelay.cpp) ----
    // The creating task gives a relay group its link, with the text the link identifies the
    // group's stream by; the group keeps it for its whole life and registers a stream on each join.
    void addLeaf(IRelayLink* link, const std::string& identifier);
    // Appends the group's links in the order they were added.
    void getLeafs(std::vector<IRelayLink*>& links) const;
    // IStreamNotifications: the relay links' threads. They log, take a reference and post; a
    // datagram goes the way of one from the main connection.
    void onStreamConnected(IRelayLink* link, std::uint16_t token) override;
    void onStreamDisconnected(IRelayLink* link, std::uint16_t token, int reason) override;
    void allocateStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                              std::size_t length) override;
    void allocateArrivedStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                     std::size_t length, ReceiveBacklog::Waiting& arrival,
                                     ReferencedBuffer* reserved) override;

    // ---- inbound sources: one processor per remote SSRC, active or stopped ("zombie") ----
    // Everything here runs on "engineMainQ" (GroupInbounds.cpp).
    // No group keeps more live processors (active and zombie) than this: spoofed SSRCs would
    // otherwise each cost a decoder and a recording.
    static constexpr size_t maxLiveInboundProcessors = 256;
    // With every live processor active, a new source takes the slot of the active one idle longest
    // once it has been quiet this long (about one jitter window): a talker is never that quiet
    // mid-transmission, while sources that send now and then to hold their slots always are.
    static constexpr int64_t inboundEvictionGraceMs = 500;
    // The active processor of the SSRC or null; refreshCache makes it the next lookup's first guess.
    InboundRtpProcessor* findInboundProcessor(uint32_t ssrc, bool refreshCache = true);
    // The processor for an SSRC that has none active: a resurrected zombie or a new one. Null when
    // refused (the engine's processor limit, or the group's live cap with every processor active
    // and none of them idle past the eviction grace).
    // Lists the group for the engine's expiry checks when it is not listed.
    InboundRtpProcessor* createInboundRtpProcessor(uint32_t ssrc);
    // Moves an active processor to the zombies (ends its timeline event).
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor);
    // The move alone; false when the processor is not active here. Whoever moves some calls
    // afterInboundsLeft once for them all.
    bool zombifyInboundRtpProcessor(InboundRtpProcessor* processor);
    // The reception's end, the talkers and the silencing, as they stand once sources have left.
    void afterInboundsLeft();
    // Destroys the zombies expired at nowMs; 0 destroys all.
    void removeExpiredZombieInboundRtpProcessors(int64_t nowMs);
    // Silences every active source below the highest priority among them.
    void setInboundsSilenceBasedOnPriority();
    // The active talkers in SSRC order; empty (no object at all) when none is talking.
    std::optional<ConfigurationObjects::GroupTalkers> getTalkers() const;
    // Re-reports the talkers with onGroupRxSpeakersChanged when their JSON changed.
    void updateTalkers();
    // Removes the bridge transmitters idle 30 s, or 2 s once closed (housekeeping).
    void removeStaleTransmitter(int64_t nowMs);
    // Ends and destroys every processor, active and zombie (leave and deletion).
    void destroyAllInboundProcessors();
    size_t activeInboundCount() const { return inboundProcessors.size(); }
    const InboundProbation& getProbation() const { return probation; }
    size_t zombieInboundCount() const { return zombieProcessors.size(); }
    // Whether the group is listed for the engine's expiry checks (it holds the group meanwhile).
    bool isExpiredInboundsTimerRunning() const { return expiryLink.isListed(); }
    // One group's expiry check: zombifies the sources past their inactivity limit and takes the
    // group off the checks once it has none left.
    void checkForExpiredInboundsTask();
    // The time up to which every datagram that arrived for the group has been handled, given now:
    // what its sources' silence is judged by. Less than now while datagrams of it wait unread in
    // its sockets, behind its readers or its relay links, or in a queue on the way.
    int64_t inboundsHeardUpTo(int64_t now) const;
    // Monotonic milliseconds of the receive path and the inbound sources; tests drive their own.
    int64_t nowMs() const;
    // A test's clock is told on the wall clock as it stood when the clock was set: the test moves it
    // on as it likes, and the times it stamps keep their distances.
    void setClockForTesting(IClock* value);
    // Processors queue audio for playout only when something plays it (a speaker or a bridge);
    // tests without either switch it on to drive the queue themselves.
    void setInboundQueueingForTesting(bool on) { inboundQueueingForced = on; }
    // The shared speaker the configuration asked for; null when none.
    AudioOutput* getAudioOutput() const { return audioOutput.get(); }
    // Gives the microphone and the speaker back to the Engine ("engineMainQ"), the active sources
    // leaving the speaker first. Deleting a group does it; so does destruction, should it not have.
    void releaseAudioDevices();
    // ---- receive path: admission, the per-packet task, error accounting, arbitration ----
    // (GroupReceive.cpp; everything but admission runs on "engineMainQ")
    // What became of one received datagram; the code picks the health counter and the error line.
    enum InboundResult : int32_t {
        rxProcessed = 0,
        rxNotRtp = 1,
        rxIgnored = 2, // not processing, own loopback, CAS, unknown group type, unusable wrapper
        rxDecryptionFailed = 3,
        rxTagMismatch = 4,
        rxHeaderOnly = 5,
        rxNoDecoder = 6,
        rxDecodeFailed = 7,
        rxNoPoolPacket = 8,
        rxLoadFailed = 9,
        rxDecoderStartFailed = 10,
        rxLate = 11,
        rxInsertionFailed = 12,
        rxPresenceUnreadable = 13,
        rxSourceIgnored = 16,
        rxNoProcessor = 17,
        rxOnProbation = 18, // a new source's packet, kept until the source proves itself
    };
    // Spoofed senders must not grow the group's tables without bound: past these, new keys are
    // refused (with a warning throttled for the process) until housekeeping expires old ones.
    static constexpr size_t maxPresenceNodes = 1024;
    static constexpr int64_t tableFullWarningIntervalMs = LogThrottle::defaultIntervalMs;
    static constexpr int64_t errorReportIntervalMs = 30000;

    // The body of the "onPacketReceived" task: one datagram (the buffer stays the caller's) through
    // the receive steps and the error accounting. Returns the packet's result. arrivalMs is when the
    // reader took the datagram, on the group's clock (0: now); earliestMs the earliest it can have
    // come (0: then), less when it waited unread in its socket or behind its reader.
    int32_t processInboundPacket(std::uint64_t context, ReferencedBuffer* buffer, int64_t arrivalMs = 0,
                                 int64_t earliestMs = 0);
    // The checks of a datagram on the receive thread; false when it goes no further on the caller's
    // road (dropped, or taken over by a delayed task when a jitter impairment holds it back).
    bool admitInboundPacket(std::uint64_t context, RefPtr<ReferencedBuffer>& held);
    // Hands the receive thread's pending batch to its queue.
    static void submitInboundBatch();
    // True when the datagram was a blob packet and has been dealt with (reported, or dropped because
    // it is addressed to another node or empty).
    bool processAsBlob(const uint8_t* packet, size_t length);
    // Weighs one remote packet of priority remotePriority against the own transmission; ends the
    // own transmission (after onGroupTxUsurpedByPriority) and returns true when it loses.
    bool arbitrateAgainstOwnTransmission(uint8_t remotePriority, uint32_t ssrc, uint16_t sequence);
    // The receive-ended check: reports onGroupRxEnded once no active source is receiving any more.
    void checkRxEnded();
    // Reception as the host sees it: each start and end is reported once, strictly alternating.
    void startReception();
    void endReception();
    // Counts a packet's result in the health report; at most one error line and onGroupHealthReport
    // per errorReportIntervalMs. payloadType only appears in the no-decoder line.
    void accountInboundResult(int32_t result, size_t datagramLength, uint8_t payloadType, int64_t now);

    const ConfigurationObjects::TrafficCounter& getRxTraffic() const { return rxTraffic; }
    const ConfigurationObjects::GroupHealthReport& getHealthReport() const { return healthReport; }
    bool isRxActive() const { return rxActive; }
    uint8_t getMaxRxPriority() const { return maxRxPriority; }
    uint32_t getCurrentTxId() const { return currentTxId; }
    bool wasAlgorithmicallyUsurped() const { return algorithmicUsurp; }

    // What arbitration knows of the group's own transmission. The transmit path keeps it; until it
    // exists, tests set it.
    struct OwnTransmission {
        bool transmitting = false;
        uint32_t ssrc = 0;
        uint16_t lastSequence = 0;
        uint8_t priority = 0;
        uint32_t txId = 0;
    };
    OwnTransmission ownTx;

    // IInboundRtpProcessorHost (GroupReceiveRules.cpp): what the group's processors ask of it.
    std::string inboundGroupId() const override;
    std::string inboundGroupName() const override;
    bool isSourceIgnored(const HeaderExtensions::TalkerHeader& talker) override;
    std::uint8_t translateInboundPayloadType(std::uint8_t payloadType) override;
    TimelineEvent* beginInboundTimelineEvent(InboundRtpProcessor& processor) override;
    bool inboundSavedBehindFloods() override;
    std::int64_t epochMsAt(std::int64_t atMs) override;
    void onRtpHeaderExtensionReceived(InboundRtpProcessor& processor, const unsigned char* bytes,
                                      std::size_t length) override;
    std::optional<RxRule> findRxRule(const char alias[HeaderExtensions::aliasLength],
                                     const unsigned char nodeId[HeaderExtensions::nodeIdLength],
                                     std::uint32_t ssrc) override;
    bool isOutputMuted() override;
    void onAudioDecoded(const std::int16_t* samples, std::size_t count) override;
    std::int32_t outputLevelLeft() override;
    std::int32_t outputLevelRight() override;
    bool isTransmittingHalfDuplex() override;
    RtpPacket* allocateRtpPacket() override;
    std::unique_ptr<IDecoder> createDecoder(std::uint8_t payloadType) override;
    int internalSamplingRate() override;
    int internalChannels() override;
    std::uint64_t systemFlags() override;
    std::int64_t monotonicNowMs() override;
    void onInboundRtpProcessorDrained(std::uint32_t ssrc) override;
    const char* admitReceiveLine(ReceiveLine kind) override;

    // --- Housekeeping (GroupHousekeeping.cpp) ---
    // The group's timed work, run by the Engine's housekeeping pass once per pass, in this order:
    // failover to the direct path, expiry of RTCP-learnt aliases (audio), presence nodes gone quiet
    // and the group's own due announcement (presence), then idle inbound processors, sources refused
    // a processor that wait with their packets (asked for again) and bridge transmitters.
    // performHousekeepingAt is the same pass at a given monotonic time.
    void performHousekeeping();
    void performHousekeepingAt(int64_t nowMs);
    // CNAMEs by SSRC, filled from received RTCP (audio groups).
    RtcpCnameTable& getRtcpCnames() { return rtcpCnames; }
    // Nodes heard on a presence group.
    PresenceNodeTable& getPresenceNodes() { return presenceNodes; }

    // Owned by the Engine's event relay (see Engine): an onGroupJoined has been passed on and no
    // onGroupLeft since; an onGroupTxStarted has been passed on and no onGroupTxEnded since; an
    // onGroupRxStarted has been passed on and no onGroupRxEnded since; an onGroupDisconnected has
    // been passed on and no onGroupConnected since.
    bool joinedReported = false;
    bool txStartedReported = false;
    bool rxStartedReported = false;
    bool disconnectedReported = false;
    // Set by the Engine when a discovered asset made the group: only such a group goes when the
    // asset is undiscovered.
    bool madeFromAsset = false;

protected:
    ~Group() override;

    IGroupHost* const host;
    TaskExecutor* const queue;
    // The host's relay of the group's events, asked for once.
    IGroupNotifications& notifications;

private:
    // ---- inbound sources (GroupInbounds.cpp) ----
    // The processor's destructor is not visible here; the maps delete through this.
    struct InboundProcessorDeleter {
        void operator()(InboundRtpProcessor* processor) const;
    };
    using InboundProcessorMap = std::map<uint32_t, std::unique_ptr<InboundRtpProcessor, InboundProcessorDeleter>>;
    void startExpiredInboundsChecks();
    void stopExpiredInboundsChecks();
    // The engine's process-wide bounds on new sources, shared among the groups: the rate by what
    // this group asked for lately, and at the live limit a stopped source of any group, else the
    // newest of a group past its share, makes room (a refusal is logged, throttled over the whole
    // process). On refusal nothing was taken.
    bool admitNewSource(uint32_t ssrc, int64_t now);
    // A stopped source (a zombie, or one past its end signal) about to begin a new recording asks
    // as a new source does; false when refused (it stays stopped).
    bool admitReturningSource(InboundRtpProcessor& processor, int64_t now);
    // The refusal noted for the source's retry and logged; always false.
    bool noteSourceRefused(uint32_t ssrc, InboundAdmission::Verdict verdict, int64_t now);
    // What the process's bound on live sources takes back from the group (InboundAdmission::Holder).
    size_t heldSources() const override { return inboundProcessors.size() + zombieProcessors.size(); }
    bool releaseStoppedSource(uint32_t ssrc) override;
    bool releaseNewestSource() override;
    // Makes room under maxLiveInboundProcessors by destroying the zombie nearest its expiry;
    // false when every live processor is active.
    bool evictZombieForNewSource();
    // Makes room by ending the active source idle longest, as an expiry would, and destroying it;
    // false when every active source sent within inboundEvictionGraceMs.
    bool evictIdleSourceForNewSource(int64_t now);
    // Prepares the ignored sources for comparison with talker headers and publishes the playout
    // settings the speaker's thread reads (configure, and whenever they change).
    void prepareReceiveSettings();
    // ---- receive path (GroupReceive.cpp) ----
    // forward: a packet of a kind a bridged group passes on to its targets.
    int32_t processDecryptedPacket(std::uint64_t context, const uint8_t* packet, size_t length, int64_t now,
                                   bool bridged, bool& forward);
    int32_t processPresencePacket(const uint8_t* packet, size_t length, int64_t now);
    void processRtcpPacket(const uint8_t* packet, size_t length, uint32_t ssrc, int64_t now);
    int32_t processTelephoneEvents(const uint8_t* packet, size_t length);
    int32_t processAudioPacket(std::uint64_t context, const uint8_t* packet, size_t length, uint32_t ssrc,
                               uint16_t sequence, uint8_t payloadType, int64_t now, bool bridged,
                               std::optional<uint16_t> wrappedSequence);
    // A source without a processor: false while it is on probation (the packet is kept there);
    // true when the packet proves it: probation then holds what it kept until the source is let in
    // (probation.letIn) or refused (restoreInboundProbation).
    bool passInboundProbation(std::uint64_t context, const uint8_t* packet, size_t length, uint32_t ssrc,
                              uint16_t sequence, int64_t arrivalMs, std::optional<uint16_t> wrappedSequence);
    // A proven source refused a processor for now: back on probation with the packets it kept and
    // this one.
    void restoreInboundProbation(std::uint64_t context, const uint8_t* packet, size_t length, uint32_t ssrc,
                                 uint16_t sequence, int64_t arrivalMs, std::optional<uint16_t> wrappedSequence);
    // The packets the source kept on probation go to its processor first, in the order they came;
    // false when one of them began a transmission that was refused (they wait on probation again).
    // Without ask, one that begins a transmission is refused without asking.
    bool deliverKeptPackets(InboundRtpProcessor* processor, uint32_t ssrc, bool& isNew, int64_t now, bool ask = true);
    // Sources refused a processor whose packets all came while they waited ask again here, a few
    // each housekeeping pass; false when the source was refused again.
    void askAgainForWaitingSources(int64_t now);
    bool letWaitingSourceIn(uint32_t ssrc, int64_t now);
    // Housekeeping: lets go of the probation entries whose lifetime ran out on the group's roads,
    // and hands what probation lost to the engine's count.
    void expireInboundProbation(int64_t nowMs);
    // Whether the packet may go to its processor: true unless it begins a new transmission of a
    // stopped source that is refused (or, without ask, would have to ask).
    bool mayBeginTransmission(InboundRtpProcessor& processor, const uint8_t* packet, size_t length,
                              std::optional<uint16_t> wrappedSequence, int64_t now, bool ask = true);
    InboundProbation::Timing probationTiming() const;
    // A reference to the datagram as it came, or a pooled copy of a decrypted or rebuilt one.
    RefPtr<ReferencedBuffer> keepForProbation(const uint8_t* packet, size_t length);
    // One packet through the source's processor and the group's reactions to what it reports.
    int32_t deliverToInboundProcessor(InboundRtpProcessor* processor, bool isNew, const uint8_t* packet, size_t length,
                                      uint32_t ssrc, uint16_t sequence, int64_t now,
                                      std::optional<uint16_t> wrappedSequence);
    void writeRxCapture(const ReferencedBuffer* buffer);
    // The group's own lines that a received packet can cause, each held to one per interval for
    // the whole process (the processors' lines go through admitReceiveLine).
    using PacketLine = GroupLineThrottles::PacketLine;
    // The note to append to the line, or null when it is held back.
    const char* admitPacketLine(PacketLine kind);
    // Settings of a processor made for this packet, before its first packet.
    void setUpNewInboundProcessor(InboundRtpProcessor* processor, std::uint64_t context, bool bridged);
    // A talker's transmission ended with this packet.
    void onInboundTransmissionEnded(bool endedBefore);
    // RTCP named the source anew: its active processor takes the name as its alias.
    void onRtcpCnameChanged(uint32_t ssrc, const std::string& cname);
    // Another node asked for announcements: the own one comes sooner (spread over a few seconds so
    // that the nodes that heard the same request do not answer at once).

    // IGroupConnectionHost: the effects of the connection tasks.
    void reportConnected(const ConfigurationObjects::GroupConnectionDetail& detail) override;
    void reportConnectFailed(const ConfigurationObjects::GroupConnectionDetail& detail) override;
    void reportDisconnected(const ConfigurationObjects::GroupConnectionDetail& detail) override;
    void openDirectConnections() override;
    // False when the main connection cannot be made (no such network device): no path at all.
    bool openDirectPath();
    void closeDirectConnections() override;
    std::string directPeer() const override;
    void refreshPresence() override;
    // The path connected: announce now, or soon with reduceImmediacy.
    void announcePresence() override;
    void resetPresenceTiming() override;

    // Posts a connection task for context 0, holding a reference until it has run.
    void postConnectionTask(const char* name, void (Group::*task)());
    void onDirectConnectedTask();
    void onDirectConnectFailedTask();
    void onDirectDisconnectedTask();
    IDatagramSocketConnection* makeDirectConnection(const std::string& deviceName, std::uint64_t context);
    // Relay path (GroupRelay.cpp): streams registered on join, unregistered on leave.
    struct RelayLinkEntry {
        IRelayLink* link = nullptr;
        std::string identifier;
        std::uint16_t token = 0; // 0: no stream registered
        std::uint64_t discardsAtTxBegin = 0; // the link's discardedCount() as the transmission began
    };
    void registerRelayStreams();
    void unregisterRelayStreams();
    bool relayQueuesEmpty() const;
    // A transmission's end is reported once nothing it handed to its paths waits any more: the
    // stretch of its connection's items from its begin to right after its last datagram, and each
    // relay stream's mark taken then (GroupTransmit.cpp). Status 2 only when all of them left.
    struct PendingTxEnd {
        ConfigurationObjects::GroupTxDetail detail;
        IDatagramSocketConnection* connection = nullptr;
        std::uint64_t connectionFromMark = 0;
        std::uint64_t connectionMark = 0;
        // A direct path the transmission used closed before all it had been handed there left.
        bool pathLost = false;
        std::vector<std::pair<IRelayLink*, std::shared_ptr<RelayOutboundMark>>> relayMarks;
        // Each relay link with its discard count as the transmission began.
        std::vector<std::pair<IRelayLink*, std::uint64_t>> relayDiscardsFrom;
        std::int64_t sinceMs = 0;
        std::uint64_t waitMs = 1; // the next look, doubling
    };
    enum class TxEndFate { waiting, left, notAllLeft };
    void reportTxEndedOnceSent(const ConfigurationObjects::GroupTxDetail& detail);
    TxEndFate pendingTxEndFate() const;
    bool pendingTxEndSettled() const { return pendingTxEndFate() != TxEndFate::waiting; }
    // Datagrams the pending end's relay links discarded since the transmission began.
    std::uint64_t pendingTxEndRelayDiscards() const;
    void checkPendingTxEnd(std::uint64_t generation);
    // Reports a pending end now: its connection is closing (and waited what the close allows for
    // what it held), the group leaves, its wait ran out (why: for the line), or a new transmission
    // begins (why null). Status 3 unless every datagram of it had left by then.
    void settlePendingTxEnd(const char* why);
    std::string reportedTxEnd;
    // Whether the event belongs to a stream of the current join (an earlier join's stream may
    // still report after a leave and a new join).
    bool isCurrentStream(const IRelayLink* link, std::uint16_t token) const;
    void onStreamConnectedTask(IRelayLink* link, std::uint16_t token, const std::string& peer);
    void onStreamDisconnectedTask(IRelayLink* link, std::uint16_t token, const std::string& peer, int reason);
    void onStreamRefusedTask(IRelayLink* link, const std::string& peer);
    void startPacketCapture();
    void stopPacketCapture();

    const std::string id;
    const int32_t type;

    // Everything below belongs to "engineMainQ".
    ConfigurationObjects::Group config;
    GroupCrypto crypto;
    TransmissionEntry txEntry;
    TransmissionEntry bridgingMixingEntry; // the mixed bridge output stream
    std::vector<Group*> bridgeTargets;
    TransmitTiming txTiming;
    // ---- transmit path (GroupTransmit.cpp, GroupSend.cpp) ----
    // The engine's high-resolution timer reaches the group through this; while registered it
    // holds a reference on the group.
    class TxSmoothingTimerNotification : public IHighResTimerNotification {
    public:
        explicit TxSmoothingTimerNotification(Group& owner) : group(owner) {}
        void onTickPrepare(uint64_t, uint64_t) override {}
        void onTick(uint64_t, uint64_t) override { group.onTxTimerTick(); }
        void onTickComplete(uint64_t, uint64_t) override {}
        std::int32_t addRef() override { return group.addRef(); }
        void release() override { group.release(); }

    private:
        Group& group;
    };
    struct QueuedTxPacket {
        IPooledPacket* packet;
        bool isRtp;
    };
    // Logs text at level ("w" warning, "e" error) and reports onGroupTxFailed with the status.
    void failBeginTx(int32_t status, const char* level, const char* text, int32_t localPriority, uint32_t txId,
                     int32_t remotePriority = 0, int32_t hangRemaining = 0);
    // The steps of beginTxAdvanced, in their order. Each check returns false once it has reported
    // the failure.
    bool mayBeginTx(bool reBegin);
    bool readTxParams(const std::string& paramsJson, ConfigurationObjects::AdvancedTxParams& params);
    // failBeginTx for an attempt that may have taken a file input: the input goes back.
    void failBeginTxAttempt(const ConfigurationObjects::AdvancedTxParams& params, int32_t status, const char* level,
                            const char* text, int32_t remote = 0, int32_t hang = 0);
    // A new transmission's checks: active talkers of higher priority, the audio source (a file
    // input is taken here), the connection, and the receive hang time.
    bool othersYieldTo(const ConfigurationObjects::AdvancedTxParams& params);
    bool takeTxAudioSource(const ConfigurationObjects::AdvancedTxParams& params);
    bool channelFreeFor(const ConfigurationObjects::AdvancedTxParams& params, int64_t now);
    void openTxTimelineEvent();
    // Builds the talker headers and makes params the running transmission's; sets nodeId (when
    // sent) and headerLength.
    void applyTxHeader(const ConfigurationObjects::AdvancedTxParams& params, uint8_t& extensionFlags,
                       const unsigned char (&alias)[HeaderExtensions::aliasLength],
                       unsigned char (&nodeId)[HeaderExtensions::nodeIdLength], size_t& headerLength);
    void describeTxTimelineEvent(const ConfigurationObjects::AdvancedTxParams& params, uint8_t extensionFlags,
                                 const unsigned char (&alias)[HeaderExtensions::aliasLength],
                                 const unsigned char (&nodeId)[HeaderExtensions::nodeIdLength]);
    // The header bursts, and the RTP stream reset or continued past the receivers' late window.
    void prepareOwnStream(int64_t now);
    // Mute state, the audio source's subscription and the transmitting state.
    bool startTxAudio(const ConfigurationObjects::AdvancedTxParams& params, int64_t now);
    void reportTxStarted(const ConfigurationObjects::AdvancedTxParams& params, size_t headerLength);
    void chooseTxConnection(const ConfigurationObjects::AdvancedTxParams& params);
    void sendTxBeginNotifications();
    void resetOwnStream();
    void releaseFileInput();
    void onFileInputReport(AudioInput* input, int code);
    // The timeline event of a transmission (direction 1 received, 2 sent) with a reference for the
    // caller; null when the group keeps no timeline or its recording share is used up.
    // askedBefore: the same transmission was refused before (not another refusal).
    TimelineEvent* beginTimelineEvent(int32_t direction, bool askedBefore = false);
    // The own transmission's event is ended (kept) or dropped (a begin that failed).
    void endTxTimelineEvent(bool keep);
    bool hasSendPath() const;
    // The largest datagram the current path carries.
    size_t sendPathLimit() const;
    // Encrypts the packet in place with the group's key; false (logged) when that fails.
    bool encryptPacket(IPooledPacket* packet);
    void sendRangerPackets();
    void sendNow(IPooledPacket* packet, bool isRtp);
    void sendJitterDue();
    // Sends every packet the transmit timer has not sent yet, at once; how many.
    size_t flushTxQueue();
    bool checkSendable(size_t datagramSize, const char* what);
    bool sendRawPayload(Bytes bytes, size_t size, const std::string& json, bool forced);
    std::string sendEventText(const std::string& paramsJson);
    LogThrottle unreadableParamsLine;
    // Event JSON a host adds that does not read: the event is saved without it, and a line says
    // why, one per kind and interval (a host may repeat the call as fast as it likes).
    void warnUnreadableEventJson(const TimelineEventJson& eventJson);
    // One per kind of fault (TimelineEventJson::Problem).
    LogThrottle eventJsonLines[3];
    TxSmoothingTimerNotification txTimerSink{*this};
    // Registers the transmit timer while it has users and the group is joined and not leaving,
    // unregisters it otherwise.
    void updateTxTimerRegistration();
    // ---- bridging ----
    class BridgingTimerNotification : public IHighResTimerNotification {
    public:
        explicit BridgingTimerNotification(Group& owner) : group(owner) {}
        void onTickPrepare(uint64_t, uint64_t) override {}
        void onTick(uint64_t, uint64_t) override { group.onBridgingTimerTick(); }
        void onTickComplete(uint64_t, uint64_t) override {}
        std::int32_t addRef() override { return group.addRef(); }
        void release() override { group.release(); }

    private:
        Group& group;
    };
    BridgingTimerNotification bridgingTimerSink{*this};
    bool bridgingTimerRegistered = false;
    // The tasks that take a source's audio and headers to the targets.
    void deliverToTargets(uint32_t sourceSsrc, ReferencedBuffer* header, ReferencedBuffer* pcm);
    // A non-audio packet the group processed goes on to every target that takes bridged traffic.
    void forwardToBridgeTargets(const uint8_t* packet, size_t length);
    // The transmit tick's bridge step.
    void serveBridgeTransmitters();
    void serveMultistreamTransmitters(int64_t now);
    void serveMixedTransmitters(int64_t now);
    // Makes a transmitter for a new source, in place of the closed one idle longest when the map is
    // full; null when refused.
    TransmissionEntry* makeBridgeTransmitter(uint32_t sourceSsrc, int64_t now);
    std::map<uint32_t, std::unique_ptr<TransmissionEntry>>::iterator
    eraseBridgeTransmitter(std::map<uint32_t, std::unique_ptr<TransmissionEntry>>::iterator at);
    bool sendBridgeStreamPacket(TransmissionEntry& entry, const uint8_t* header, size_t headerLength,
                                const uint8_t* bytes, size_t length, size_t samples, bool& headerUsed);
    // The lines bridged traffic can cause, each held to one per interval.
    enum class BridgeLine : uint8_t { noEncoder, full, allocation, sendFailed, count };
    const char* admitBridgeLine(BridgeLine kind);
    std::map<uint32_t, std::unique_ptr<TransmissionEntry>> bridgeTransmitters;
    // Scratch of the tick, made on first use: a frame read from a ring, the mix, the encoded payload.
    std::vector<int16_t> bridgeFrame;
    std::vector<int16_t> bridgeMix;
    std::unique_ptr<uint8_t[]> bridgeEncoded;
    bool mixingEncoderRunning = false;
    bool txTickDrivenByTest = false;
    bool mixingSsrcRegistered = false;
    LogThrottle rawRefusedLine{30000};
    LogThrottle bridgeLines[static_cast<size_t>(BridgeLine::count)];
    // onAudioPolled's line comes from the polling threads.
    std::mutex polledLineLock;
    LogThrottle polledLine;
    ConfigurationObjects::AdvancedTxParams txParams;
    RefPtr<AudioInput> audioInput;
    AudioInput* uriAudioInput = nullptr; // the file input of the running transmission, one use held
    RefPtr<TimelineEvent> txTimelineEvent;
    bool capturing = false;
    bool noTargetWarned = false;
    bool txMuted = false;
    int64_t txStartedAt = 0;
    // The running transmission's stretch on its direct connection begins after this mark; set
    // when a direct path it used closed before all of it had left there.
    std::uint64_t txFromMark = 0;
    bool txPathLost = false;
    int64_t lastTxEndedAt = 0;
    int32_t initialBurstLeft = 0;
    int32_t trailerCount = 0;
    unsigned char startHeaderBody[TransmissionEntry::headerCapacity] = {};
    size_t startHeaderLength = 0;
    bool rtpResetPending = false;
    std::deque<QueuedTxPacket> txQueue;
    uint64_t txQueueDrops = 0;
    LogThrottle txQueueDropLine;
    int32_t txTimerUsers = 0;
    uint64_t txTimerPeriodNs = 0;
    int64_t lastSendMs = 0;
    size_t pcmSamplesNeededForTransmission = 0;
    ConfigurationObjects::TrafficCounter txTraffic;
    SmartBuffer<unsigned char> encryptionBuffer;
    // Packets the transmit jitter impairment holds back, in send order, with their due times.
    struct DelayedTxPacket {
        IPooledPacket* packet;
        bool isRtp;
        int64_t dueMs;
    };
    std::deque<DelayedTxPacket> jitterLine;
    std::optional<PendingTxEnd> pendingTxEnd;
    std::uint64_t pendingTxEndGeneration = 0;
    bool jitterTaskPending = false;
    ConfigurationObjects::PresenceDescriptor presenceDescriptor; // the node as this group announces it
    GroupConnectionState connection{*this, id, this};
    bool joined = false;
    bool leaving = false;
    bool transmitting = false; // a transmission of the group's own runs (the transmit path sets it)
    int32_t lastTxEndStatusReported = txStatusEnded;
    // One per receiver context: datagrams its socket's reader left unread.
    static constexpr size_t receiveContexts = 3;
    ReceiveBacklog::ReadHold readHolds[receiveContexts];
    IDatagramSocketConnection* mainConnection = nullptr;
    IDatagramSocketConnection* rtcpPresenceConnection = nullptr;
    IDatagramSocketConnection* priorityTranslationConnection = nullptr;
    IDatagramSocketConnection* txConnection = nullptr;
    std::vector<RelayLinkEntry> relayLinks;
    std::unique_ptr<PCapper> rxCapture;
    std::unique_ptr<PCapper> txCapture;
    RefPtr<Timeline> timeline; // none when recording is off
    // Set by the destructor before it stops connections the Engine never released: their last
    // reports must not take a reference on a group that is already going.
    std::atomic<bool> dying{false};
    // Set when the engine's stop begins: datagrams arriving after it are not taken in (any thread).
    std::atomic<bool> receiveClosed{false};
    // Housekeeping's tables and its scratch lists (kept to spare a pass the allocations).
    RtcpCnameTable rtcpCnames; // its line throttled with the other groups'
    PresenceNodeTable presenceNodes;
    std::vector<uint32_t> expiredCnameSsrcs;
    std::vector<PresenceNodeTable::Gone> goneNodes;
    void expireRtcpAliases(int64_t nowMs);
    void expirePresenceNodes(int64_t nowMs);
    // Leave: every known node is reported gone and forgotten.
    void reportAllNodesUndiscovered();

    int64_t lastPresenceSentMs = 0;
    int64_t nextPresenceDueMs = 0;
    bool firstAnnouncementSent = false;
    std::function<uint64_t()> presenceRandomForTesting;
    uint64_t presenceRandom();
    // A second more of spread for every 50 known nodes.
    int64_t presenceSpreadMs() const;
    // The own node's entry among the group's nodes, reported to the host (marked "self").
    void recordOwnPresenceNode();

    // ---- inbound sources ----
    InboundProcessorMap inboundProcessors;
    InboundProcessorMap zombieProcessors;
    InboundRtpProcessor* lastInboundLookup = nullptr;
    InboundExpirySchedule::Link expiryLink{*this};
    int64_t lastStatsLogMs = 0;
    std::string lastTalkersJson;
    bool inboundQueueingForced = false;
    // A reference and a use of the Engine's shared speaker. The active sources that have begun a
    // transmission are its sources.
    RefPtr<AudioOutput> audioOutput;
    // The microphone came from the Engine with a use to give back (a test's fake holds none).
    bool audioInputUseHeld = false;
    // Playout queueing is wanted only when something plays the sources out.
    bool inboundQueueingWanted() const { return inboundQueueingForced || audioOutput || !bridgeTargets.empty(); }
    void removeActiveSourcesFromSpeaker();
    IClock* monotonicClock = &SystemClock::instance();
    std::int64_t testEpochOffsetMs = 0; // the wall clock less a test clock, when that was set
    // New sources until they prove themselves; the datagram being processed, which the
    // probation keeps a reference to rather than a copy when the packet is its bytes, and when it
    // arrived.
    InboundProbation probation;
    // Kept packets that go back on probation (their transmission refused), gathered while probation
    // hands them over; kept for its capacity.
    std::vector<InboundProbation::Packet> keptAgain;
    // The waiting sources a housekeeping pass asks for again; kept for its capacity.
    std::vector<uint32_t> waitingSources;
    // This group's side of the process's bounds on new sources.
    InboundAdmission::GroupShare admissionShare;
    const ReferencedBuffer* receivedBuffer = nullptr;
    int64_t receivedAtMs = 0;
    int64_t receivedEarliestMs = 0;
    // Read by the speaker's thread through the processors.
    std::atomic<bool> rxOutputMuted{false};
    std::atomic<std::int32_t> rxOutputLeft{100};
    std::atomic<std::int32_t> rxOutputRight{100};
    std::atomic<bool> transmittingHalfDuplex{false};
    // The receive rules: replaced whole on "engineMainQ", read by the speakers' threads.
    mutable std::mutex rxRulesLock;
    std::shared_ptr<const RxRuleSet> rxRules; // guarded by rxRulesLock
    std::atomic<bool> hasRxRules{false}; // spares the lock while there are none
    uint16_t rxTag = 0;
    // Fed by the decoding and capturing threads, read by the engine's power report.
    PcmPowerMeter rxPowerMeter;
    PcmPowerMeter txPowerMeter;
    // ---- receive path ----
    // Read on the reader threads: fixed at construction.
    bool dropAllIncomingPackets = false;
    std::string impairmentKey; // "group:" + id, formatted once
    // Up to four reader threads write the one receive capture; start and stop take the lock too.
    std::mutex rxCaptureLock;
    std::atomic<bool> rxCaptureOpen{false};
    // "engineMainQ" only.
    ConfigurationObjects::TrafficCounter rxTraffic;
    ConfigurationObjects::GroupHealthReport healthReport;
    uint64_t lastErrorReportTs = 0;
    std::unique_ptr<uint8_t[]> decryptionBuffer;
    size_t decryptionBufferSize = 0;
    std::string lastRtcpCname;
    std::vector<uint16_t> registeredRtpPayloadIds;
    bool rxActive = false;
    int64_t lastRxActivityMs = 0;
    uint8_t maxRxPriority = 0;
    uint32_t currentTxId = 0;
    int64_t currentTxIdSetMs = 0;
    bool algorithmicUsurp = false;
};
