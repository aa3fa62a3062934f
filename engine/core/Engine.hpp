// The one Engine object of the process: it owns the engine's task queues ("engineMainQ" for all
// engine and group state, "slowIo" for database upkeep and saving), the pools, the applied policy
// and identity, the database, the timeline and discovery managers, and the registries of groups,
// bridges and devices. The interface layer makes it, sets it up, starts and stops it and cleans it
// up, always from its own queue:
//
//     Engine engine;
//     engine.performInitialization();
//     engine.setUserIdentity("{}");
//     if (engine.setPolicy(policyJson)) { engine.start(); ... engine.stop(); }
//     engine.performCleanup();
//
// Engine state is touched only by tasks on "engineMainQ" unless a member says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/audio/DeviceCtlFunc.hpp"
#include "engine/audio/IAudioHost.hpp"
#include "engine/audio/IAudioRecordingNotifications.hpp"
#include "engine/audio/WaveDevices.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/core/EngineDatabase.hpp"
#include "engine/core/IEngineNotifications.hpp"
#include "engine/core/IEngineOwner.hpp"
#include "engine/core/RelayLinkList.hpp"
#include "engine/discovery/IDiscoveryListener.hpp"
#include "engine/groups/GroupLineThrottles.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/groups/IGroupNotifications.hpp"
#include "engine/inbound/InboundAdmission.hpp"
#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IPacketBufferRoom.hpp"
#include "engine/relay/LeafFactory.hpp"
#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/ITimelineDatabaseOwner.hpp"
#include "engine/transport/ReceiveBacklog.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/config/Identity.hpp"
#include "shared/descriptors/DeviceDescriptors.hpp"
#include "shared/logging/KeyedLogThrottle.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/system/ProcessMonitor.hpp"
#include "shared/tasks/CallGate.hpp"
#include "shared/tasks/HighResolutionTimer.hpp"
#include "shared/tasks/IHighResTimerNotification.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/tasks/TimerManager.hpp"
#include "shared/text/SystemClock.hpp"
#include "shared/text/Uuid.hpp"

class AudioInput;
class AudioOutput;
class DiscoveryManager;
class DiscoveryState;
class IAudioCapturedNotification;
class Recording;
class ExternalCodecModule;
class CertStore;
class Group;
class InboundExpirySchedule;
class IDatagramSocketConnection;
class HostNetworkDevice;
class IPacketReceiver;
class Bridge;
class IBridgeNotifications;
class IQuaystoneNotifications;
class TimelineManager;
class Timeline;

// Final: the services it offers its parts through their host interfaces stay direct calls for
// everyone who holds the Engine itself.
class Engine final : public IPooledPacket::IAllocator,
                     public IGroupHost,
                     public IGroupNotifications,
                     public IEngineNotifications,
                     public ILeafNotifications,
                     public IPacketBufferRoom,
                     public IDiscoveryListener,
                     public IGroupTimelineEventNotifier,
                     public IAudioRecordingNotifications,
                     public IAudioHost,
                     public ITimelineDatabaseOwner {
public:
    // A byte block handed to the engine with a request: the engine owns it from the call on.
    using Bytes = std::unique_ptr<uint8_t[]>;

    static constexpr const char* mainQueueName = "engineMainQ";
    static constexpr const char* slowQueueName = "slowIo";
    static constexpr const char* closeQueueName = "closeFinisher";
    static constexpr const char* rootDataSuffix = "/com.vellumar.ostrel/engine";
    static constexpr const char* timelinesSuffix = "/com.vellumar.ostrel/engine/timelines";
    static constexpr const char* nullMissionId = "{00000000-0000-0000-0000-000000000000}";

    using DeviceCtlFunc = ::DeviceCtlFunc;

    // Entries of the device registries; each registry holds one reference on its entries.
    class RegistryAudioDevice : public ReferenceCountedObject {
    public:
        ConfigurationObjects::AudioDeviceDescriptor descriptor;
        DeviceCtlFunc deviceCtlFunc = nullptr; // null unless the host defined the device
        // With the host's function: closed when the host unregisters the device, so that the
        // microphones and speakers built on it never call the function again.
        RefPtr<CallGate> gate;
    };
    class RegistryNetworkDevice : public ReferenceCountedObject {
    public:
        ~RegistryNetworkDevice() override;
        ConfigurationObjects::NetworkDeviceDescriptor descriptor;
        // The host's callback behind the gate that unregistering closes; transports share it.
        RefPtr<HostNetworkDevice> device;
    };

    // Name and hardware id of the output that plays to no device.
    static constexpr const char* virtualOutputDeviceId = "76964560-4910-4523-9F06-0CA9ADCB7490";

    // Process-wide counters of the inbound processors (there is one engine); the live count is
    // InboundRtpProcessor's.
    static std::atomic<uint64_t> rtpProcessorsAllowed;
    static std::atomic<uint64_t> rtpProcessorsDenied;
    static std::atomic<uint32_t> rtpProcessorLimit;
    static std::atomic<int64_t> engineStartEpochMs;

    // Makes both queues and starts their workers ("engineMainQ" time-critical); both accept tasks.
    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Stops nothing itself: the owner calls stop() and performCleanup() first.
    ~Engine() override;

    // Set-up calls of the interface layer, in the order it makes them.
    bool performInitialization();
    // The interface layer's side of the engine; before start.
    void setOwner(IEngineOwner* engineOwner) { owner = engineOwner; }
    void setCertStore(CertStore* store) { certStore = store; }
    // The process's discovery lock and retrievals (the interface layer's); before
    // performInitialization. Without one the engine keeps its own.
    void setDiscoveryState(DiscoveryState* state) { discoveryState = state; }
    bool setEngineNotificationSubscriber(IEngineNotifications* sink);
    bool setGroupNotificationSubscriber(IGroupNotifications* sink);
    bool setBridgeNotificationSubscriber(IBridgeNotifications* sink);
    bool setQuaystoneNotificationSubscriber(IQuaystoneNotifications* sink);
    void setInitializationText(const char* text) { initializationText = text == nullptr ? "" : text; }
    void setUserIdentity(const char* identityJson);
    // Reads the policy and completes it; false when it cannot be read or no identity certificate
    // and key are available.
    bool setPolicy(const char* policyJson);
    void setMissionId(const char* text);

    // Starts the engine; a started engine is left alone. False when the engine runs but could not
    // use its configured database file or recording storage (the reason is logged): recordings
    // would then be lost or unindexed, which a recorder must not accept silently.
    bool start();
    void stop();
    void performCleanup();
    void enableWatchdog(bool on);

    // Bridges (EngineBridges.cpp): each posts a task named after itself to "engineMainQ", which
    // reports to the bridge subscriber. False when the queue does not take it.
    bool createBridge(const char* bridgeJson);
    bool deleteBridge(const char* bridgeId);
    // The bridge registry; "engineMainQ" only. Ids match exactly.
    Bridge* getBridge(const std::string& id) const;
    size_t bridgeCount() const { return bridges.size(); }
    // Gives every registered group the groups it feeds through the bridges: every other registered
    // member of its connected set, less those it hears on the network. Only groups whose list
    // changes are reset, so that bridging elsewhere cuts no reception in progress.
    void rebuildBridgeTargets();
    // SSRCs of the bridge streams the groups of this engine send ("engineMainQ"). Bridged audio
    // heard back from the network would otherwise be bridged again under a fresh SSRC each round:
    // every group drops RTP of these.
    void addBridgeStreamSsrc(uint32_t ssrc) override { ++bridgeStreamSsrcs[ssrc]; }
    void removeBridgeStreamSsrc(uint32_t ssrc) override;
    bool isBridgeStreamSsrc(uint32_t ssrc) const override
    {
        return !bridgeStreamSsrcs.empty() && bridgeStreamSsrcs.count(ssrc) != 0;
    }
    // Recordings of the default microphone into a file (EngineFileRecordings.cpp): each posts its
    // work to "engineMainQ"; the file is written on "slowIo". False when the queue does not take it.
    bool beginFileRecording(const char* requestJson);
    bool endFileRecording(const char* recordingId);

    // Mission generation (EngineMission.cpp), on "apiCallQ": binds the mission to the element of a
    // store file (by id, else the one tagged "-enginedefault") or, without a file, to the engine's
    // identity. "" (logged) when no certificate with its key can be had or generation fails.
    std::string generateMission(const std::string& passphrase, int groupCount, const std::string& relayHost,
                                const std::string& missionName, const std::string& certStoreFileName,
                                const std::string& certStorePassword, const std::string& elementId);

    // Core timers (EngineCoreTimers.cpp): one high-resolution timer per period, whose ticks call
    // every registrant of that period on "engineMainQ": all onTickPrepare, then all onTick, then
    // all onTickComplete, in registration order. Any thread. Registering is ignored while the
    // engine is not started; a registrant listed once for a period is not listed again. The
    // engine holds one reference per listing and gives it back on unregistering or at stop.
    // A registrant may register or unregister (itself or others) from its own tick operations: a
    // removal takes effect at once, an addition from the next tick.
    void registerHighResTimerNotification(IHighResTimerNotification* registrant, uint64_t periodNs) override;
    void registerHighResTimerTicks(IHighResTimerTicks* registrant, uint64_t periodNs) override;
    void unregisterHighResTimerNotification(IHighResTimerTicks* registrant, uint64_t periodNs) override;
    // Whether a core timer of the period exists, and how many registrants it has (tests).
    size_t coreTimerRegistrantCount(uint64_t periodNs);

    // External codec modules (EngineCodecModules.cpp), on "engineMainQ": loads the policy's list in
    // order and registers each codec; false at the first module that fails (those before stay).
    bool loadExternalCodecModules();
    size_t loadedModuleCount() const { return loadedModules.size(); }

    // PCM power tracking: each posts a task of the same name; while any group tracks, every
    // 100 ms onEngineGroupByGroupPcmPowerLevels reports [{"id","in","out"}] for the tracking groups.
    bool beginGroupPcmPowerTracking(const char* groupId);
    bool endGroupPcmPowerTracking(const char* groupId);
    static constexpr uint64_t pcmPowerPeriodNs = 100000000;

    // Services to groups and engine parts.
    IPooledPacket* allocatePacket(std::int32_t kind) override;
    // A pooled buffer holding a copy of the bytes (or samples); null when the pool refuses. A
    // refused packet buffer is a datagram lost: it is counted and logged (at most once per 10 s).
    ReferencedBuffer* allocatePacketBuffer(const void* bytes, size_t length) override;
    // Any thread: how many datagrams, up to wanted, a reader may take now, with room to spare for
    // what other readers take meanwhile; their buffers are taken out of the pool for the thread's
    // next allocations (in a BufferPool::BatchScope), so that none it reads then finds none. While
    // it may take none, it leaves them in their sockets.
    std::size_t reserveInboundPacketBuffers(std::size_t wanted) override;
    // Any thread: datagrams the system dropped in a group's or a relay link's socket before they
    // were read are a loss like a refused packet buffer: counted and logged (at most once per 10 s).
    void countDatagramsLostUnread(const std::string& reader, std::uint32_t count) override;
    // Datagrams lost so in all (tests).
    std::uint64_t getDatagramsLostUnread() const { return datagramsLostUnread.total.load(); }
    // The same room for a relay link's reader, the buffers it takes before it reads, and its wait
    // for buffers to come back.
    bool hasPacketRoom(std::uint64_t pending) override;
    std::size_t reservePacketBuffers(ReferencedBuffer** into, std::size_t wanted, std::uint64_t pending) override;
    bool hasRoomToSpare(std::uint64_t count) override;
    bool waitForPacketRoom(std::uint64_t pending, int waitMs) override;
    void countDroppedPacket() override;
    std::int64_t receiveNowMs() override { return monotonicNowMs(); }
    ReferencedBuffer* allocateAudioBuffer(const int16_t* samples, size_t count) override;
    RtpPayloadManager* getRtpPayloadManager() override { return payloadManager.get(); }
    std::unique_ptr<ICaptureEncoder> createCaptureEncoder(int codecKey, bool dtx) override;
    int codecKeyForType(int codecType) override;
    Timeline* getGroupTimeline(const std::string& groupId, const std::string& groupName) override;
    // On the timeline manager's worker ("slowIo").
    bool runTimelineQuery(Timeline& timeline, std::string parameters,
                          std::function<void(const std::string&)> done) override;
    // A datagram connection for a group: UDP sockets when deviceName is empty, else the registered
    // host network device of that name (null when none). The caller gives it back with
    // releaseDatagramConnection, which closes it within the close's bound and deletes it, at once
    // or on "closeFinisher" once its senders are done (EngineCloses.cpp).
    IDatagramSocketConnection* createDatagramConnection(const std::string& deviceName, const std::string& idText,
                                                        int queueItemKind, IPacketReceiver* receiver,
                                                        uint64_t context) override;
    void releaseDatagramConnection(IDatagramSocketConnection* connection,
                                   RefPtr<ReferenceCountedObject> receiverHold) override;
    // Runs what a close left (a sender finishing, a thread's end awaited, an object deleted) on
    // "closeFinisher", off "engineMainQ"; inline when that queue is gone. Any thread.
    void finishClose(const char* name, TaskExecutor::Task work);
    // Waits until everything handed to finishClose so far has run. Not on "closeFinisher", nor
    // on "engineMainQ" (the work may wait seconds).
    void drainCloses();
    // A group joins or leaves through a relay link it was created on: the first joiner starts the
    // link, the last one out lets it go idle (stopped by housekeeping 5 s later).
    void acquireLeaf(IRelayLink* link) override;
    void releaseLeaf(IRelayLink* link) override;
    // The relay links and their counters ("engineMainQ" only).
    const RelayLinkList& getRelayLinks() const { return unicastLinks; }
    // Where relay links come from: the relay client (LeafFactory) unless a test puts its own in;
    // null puts the relay client back. Call on "engineMainQ" or before start.
    void setRelayLinkFactoryForTesting(std::unique_ptr<IRelayLinkFactory> factory);
    static bool isRtpProcessorAllocationAllowed();
    void countRtpProcessorAllocation(bool allowed) override
    {
        ++(allowed ? rtpProcessorsAllowed : rtpProcessorsDenied);
    }
    // A group's events go through the engine's own relay.
    IGroupNotifications& groupNotifications() override { return *this; }

    // Database upkeep: any thread may mark; the request queues "cleanDatabase" on "slowIo".
    void markDatabaseForCleanup() override { databaseNeedsCleaning.store(true); }
    bool recordRunningState() override { return database.recordRunningState(); }
    void requestDatabaseCleanup();
    // The timelines could not finish their index: the next start rebuilds it.
    void markTimelineIndexIncomplete() { database.markIndexIncomplete(); }

    // Read-outs for the interface layer, reports and tests. Call while the engine is not running
    // tasks that change them (or from "engineMainQ").
    const ConfigurationObjects::EnginePolicy& getPolicy() const override { return policy; }
    // The certificate recordings are signed with (PEM), as it read when the policy was applied;
    // empty when they are not signed.
    std::string recordingSigningCertificate() const
    {
        return recordingSigningKey ? recordingSigningKey->certificatePem() : std::string();
    }
    const ConfigurationObjects::Identity& getIdentity() const override { return identity; }
    const uint8_t* getNodeIdBytes() const override { return nodeIdBytes; }
    const std::string& getDatabaseFileName() const { return databaseFileName; }
    sqlite3* getDatabaseHandle() const { return database.handle(); }
    uint64_t getSystemFlags() const override { return systemFlags; }
    std::string getMissionId();
    bool isStarted() const { return started.load(); }
    bool hasDiscoveryManager() const { return bool(discovery); }
    DiscoveryManager* getDiscoveryManager() const { return discovery.get(); }
    bool hasTimelineManager() const { return timelines != nullptr; }
    TaskExecutor* getMainQueue() const override { return mainQueue.get(); }
    TaskExecutor* getSlowQueue() const { return slowQueue.get(); }
    TimerManager& getTimerManager() { return timerManager; }
    // The expiry checks of the groups with live sources (all groups run on "engineMainQ").
    InboundExpirySchedule& getInboundExpirySchedule() override { return *inboundExpiry; }
    ReceiveBacklog& getReceiveBacklog() override { return receiveBacklog; }
    // The process-wide bounds on new inbound sources, from the policy's maxActiveRtpProcessors
    // ("engineMainQ" only).
    InboundAdmission& getInboundAdmission() override { return inboundAdmission; }
    LogThrottle& getReceiveErrorLines() override { return receiveErrorLines; }
    GroupLineThrottles& getGroupLines() override { return groupLines; }
    bool isDatabaseCleanupPending() const { return databaseNeedsCleaning.load(); }

    // Request dispatch (EngineRequests.cpp). Callable from any thread: each copies its arguments
    // into a task named after itself on "engineMainQ" and returns whether the task was queued (a
    // request refused while the engine is stopped is dropped with a warning naming it). The task
    // looks the group up and calls it; a missing group is logged and, for some requests, reported
    // to the group subscriber directly. Byte blocks are taken over and freed exactly once.
    bool joinGroup(const char* id);
    bool leaveGroup(const char* id);
    bool muteGroupRx(const char* id);
    bool unmuteGroupRx(const char* id);
    bool muteGroupTx(const char* id);
    bool unmuteGroupTx(const char* id);
    bool beginGroupTx(const char* id, int32_t priority, int32_t flags);
    bool beginGroupTxAdvanced(const char* id, const char* paramsJson, bool reBegin);
    bool endGroupTx(const char* id) override;
    bool sendGroupBlob(const char* id, Bytes bytes, size_t size, const char* blobInfoJson);
    bool sendGroupRaw(const char* id, Bytes bytes, size_t size, const char* json);
    bool sendGroupRtp(const char* id, Bytes bytes, size_t size, const char* rtpHeaderJson);
    bool setGroupRules(const char* id, const char* rulesJson);
    bool setGroupRxTag(const char* id, uint16_t tag);
    bool setGroupRxVolume(const char* id, int32_t left, int32_t right);
    bool registerGroupRtpHandler(const char* id, uint16_t payloadId);
    bool unregisterGroupRtpHandler(const char* id, uint16_t payloadId);
    bool requestGroupHealthReport(const char* id);
    bool requestGroupStatsReport(const char* id);
    bool requestGroupTimelineReport(const char* id, const char* queryJson);
    // bytes may be null.
    bool addGroupTimelineEvent(const char* id, const char* eventJson, Bytes bytes, size_t size);
    bool updateGroupTimelineEvent(const char* id, const char* eventJson, Bytes bytes, size_t size);
    bool deleteGroupTimelineEvent(const char* id, const char* eventJson);
    bool reconfigureGroup(const char* id, const char* configurationJson);
    // An empty id updates every presence group.
    bool updatePresenceDescriptor(const char* id, const char* descriptorJson, bool announceNow);
    bool updatePresenceForGroup(const char* id) override;
    bool advertiseGroup(const char* id, int32_t type, const char* rxAddress, int32_t rxPort, const char* txAddress,
                        int32_t txPort) override;
    bool unadvertiseGroup(const char* id) override;
    // Reads and checks a group configuration (JSON text) on "engineMainQ" and registers the group;
    // reports onGroupCreated or onGroupCreateFailed with the creation detail.
    bool createGroup(const char* configurationJson);
    bool deleteGroup(const char* id);
    bool deleteAllGroups();
    // From an audio output thread: the processor of this source has drained its queue.
    bool onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) override;

    // The group registry; "engineMainQ" only. getGroup matches the id exactly.
    Group* getGroup(const std::string& id) const;
    // Enters a created group under its id with the registry's reference; false when the id is taken.
    bool registerGroup(Group* group);
    size_t groupCount() const { return groups.size(); }

    // The event relay (EngineNotifications.cpp). Producers call these from any thread; each copies
    // its arguments and posts a task named after the event to "engineMainQ", which passes the event
    // on to the subscriber (most group events only while the group exists, joins and leaves and
    // transmission starts and ends in strict alternation).
    // Also the timelines' notifier operations (onGroupTimelineEvent...). The interface layer
    // reports the engine's start and stop itself: onEngineStarted and onEngineStopped do nothing.
    OSTREL_GROUP_EVENTS(OSTREL_OVERRIDE_EVENT)
    OSTREL_ENGINE_EVENTS(OSTREL_OVERRIDE_EVENT)

    // Relay links' threads: nothing here throws.
    void onLeafConnecting(Leaf* leaf, void* context, const nlohmann::json& detail) override;
    void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, const nlohmann::json& detail) override;
    void onLeafConnected(Leaf* leaf, void* context, const nlohmann::json& detail) override;
    void onLeafDisconnected(Leaf* leaf, void* context, const nlohmann::json& detail) override;
    void onLeafRoundtripReport(Leaf* leaf, void* context, const nlohmann::json& detail) override;

    // The discovery manager's reports.
    void onAssetDiscovered(const char* id, const char* json, const char* device) override;
    void onAssetRediscovered(const char* id, const char* json, const char* device) override;
    void onAssetUndiscovered(const char* id, const char* json, const char* device) override;
    void onGroupDiscovered(const char* id, const char* json) override;
    void onGroupRediscovered(const char* id, const char* json) override;
    void onGroupUndiscovered(const char* id, const char* json) override;

    void onAudioRecordingStarted(const char* id, const char* json) override;
    void onAudioRecordingFailed(const char* id, const char* json) override;
    void onAudioRecordingEnded(const char* id, const char* json) override;

    // Device registries. Register, unregister, read and write run on the host's threads; the
    // registry lock keeps them apart from the lookups on "engineMainQ".
    // The new id (0..65535) or -2 when the descriptor is refused (logged).
    int32_t audioDeviceRegister(const char* descriptorJson, DeviceCtlFunc deviceCtlFunc);
    // Always 0; only host-defined devices leave.
    int32_t audioDeviceUnregister(int32_t deviceId);
    int32_t networkDeviceRegister(const char* descriptorJson, DeviceCtlFunc deviceCtlFunc);
    int32_t networkDeviceUnregister(int32_t deviceId);
    // -5 when no application speaker plays for the device instance; -1 at once on "engineMainQ".
    int32_t audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* samples, int32_t count);
    // The largest block a host may hand a microphone at once: its samples are taken in one task of
    // "engineMainQ", which must never run near its watchdog's bound (at 48,000 Hz stereo, 0.68 s of
    // sound; a host's block is one device buffer of some tens of milliseconds).
    static constexpr size_t maxHostMicrophoneBlockSamples = 65536;
    // 0 once the samples are copied and queued; -1 when no pooled buffer is free or the block is
    // over maxHostMicrophoneBlockSamples (with a line).
    int32_t audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count);
    // The audio registry as {"list":[...]}, built on "engineMainQ".
    void getAudioDevicesJson(std::string& json);
    // Queues "refreshAudioDevices": a new enumeration merged in, nothing removed.
    bool refreshAudioDevices();
    // Copies of the registry entries' descriptors, ascending by id.
    std::vector<ConfigurationObjects::AudioDeviceDescriptor> getAudioDeviceDescriptors();
    std::vector<ConfigurationObjects::NetworkDeviceDescriptor> getNetworkDeviceDescriptors();
    // Shared microphones and speakers (EngineAudio.cpp), "engineMainQ" only. A create returns the
    // device for the registry id (0: the default one) with one more use, or null (logged); a
    // release drops one use and closes the device at the last.
    AudioInput* createAudioInput(int32_t deviceId) override;
    AudioOutput* createAudioOutput(int32_t deviceId) override;
    // A new microphone that plays the file the URI names ("file://" optional) once and then
    // repeatCount more times, without end when below 0; one use, key base of its own. Null for a
    // null or empty name. Made whether or not the audio devices are enabled.
    AudioInput* createFileAudioInput(const char* uri, int32_t repeatCount) override;
    void releaseAudioInput(AudioInput* microphone) override;
    void releaseAudioOutput(AudioOutput* speaker) override;
    // The first subscriber starts the microphone; after the last one it stops at once or, with a
    // closure delay in the policy, when housekeeping finds the delay over.
    bool subscribeToAudioInput(AudioInput* microphone, IAudioCapturedNotification* target) override;
    void unsubscribeFromAudioInput(AudioInput* microphone, IAudioCapturedNotification* target) override;
    // Enters an object under a microphone key with a reference of the map (null removes the
    // key's), on "engineMainQ": tests put fakes where host writes and recaptures reach.
    void setMicrophoneForTesting(uint64_t key, ReferenceCountedObject* microphone);
    // Where the rebuild gets the machine's sound devices (tests give a fixed list).
    void setWaveDeviceSourceForTesting(std::function<std::vector<AudioUtils::WaveDevice>(bool output)> source);

    // Platform reports of the host (EnginePlatform.cpp). Each copies its texts into a task named
    // after itself on "engineMainQ" and returns whether it was queued. The service reports go to
    // the discovery manager when there is one; platformNotifyChanges takes a JSON array of change
    // texts, acts on the network and audio-session ones and passes each to platformNotifyChange.
    bool platformServiceDiscovered(const char* id, const char* json);
    bool platformServiceRediscovered(const char* id, const char* json);
    bool platformServiceUndiscovered(const char* id);
    bool platformNotifyChanges(const char* changesJson);
    // Whether the application network is online: on until the host reports it offline (a host
    // that never reports would otherwise keep every relay link waiting). The relay links wait for
    // it before they connect. Any thread.
    bool isApplicationNetworkOnline() const { return applicationNetworkOnline.load(); }

    // When the next housekeeping pass is expected (monotonic ms); any thread may ask.
    int64_t getNextHousekeepingTimeMs() const override;
    // The timelines are offered grooming at passes at least this far apart: a grooming interval
    // below it grooms at this pace.
    static constexpr int64_t groomingOfferPeriodMs = 5000;

    // What the housekeeping passes have done since the last start; read after a pass has run
    // (from "engineMainQ" or once a submitAndWait on it returned).
    struct HousekeepingCounters {
        uint64_t passes = 0;
        uint64_t groomingOffers = 0;
        uint64_t discoveryPasses = 0;
        uint64_t compactionChecks = 0;
        uint64_t roundtripTests = 0;
        uint64_t statusReports = 0;
    };
    HousekeepingCounters getHousekeepingCounters() const { return housekeepingCounters; }

    // Test seams: the monotonic clock the passes read (set before start), and one pass run on
    // "engineMainQ" now, waited for.
    void setMonotonicClockForTesting(IClock* clock);
    bool runHousekeepingPassForTesting();

    // The status report as it would be written now (built on the calling thread; tests call it
    // through the main queue).
    std::string buildStatusReportText();
    // Writes the text to fileName through a temporary file renamed over it, then runs runCmd
    // with "${fn}" standing for the file name as one argument. False when the file could not be
    // written (logged).
    static bool writeStatusReport(const std::string& text, const std::string& fileName, const std::string& runCmd);
    // The command line runCmd becomes for this file name: every "${fn}" inside an argument is
    // replaced there, so a file name with blanks or quotes stays one argument.
    static std::string statusReportCommandLine(const std::string& runCmd, const std::string& fileName);
    // A pool percentage raised to the next multiple of 0.001.
    static double roundPercentageUp(float percentage);

private:
    void engineInternalInitialize();
    bool engineStartTask();
    void setUpDiscovery();
    // Discovered assets (EngineNotifications.cpp), "engineMainQ" only. The tasks of the three asset
    // events; device names the device that reported the asset ("" when the host did).
    void assetDiscoveredNow(const std::string& id, const std::string& json, const std::string& extra,
                            const std::string& device);
    void assetRediscoveredNow(const std::string& id, const std::string& json, const std::string& extra,
                              const std::string& device);
    void assetUndiscoveredNow(const std::string& id, const std::string& json, const std::string& extra);
    // Makes the asset's group; the lines its creation writes become one throttled line.
    void createAssetGroup(const std::string& id, const std::string& json, const std::string& device);
    // Deletes the group of id when a discovered asset made it, so that the host's group of that id
    // can be made: a group the host asks for is always built from the host's configuration.
    bool displaceAssetGroup(const std::string& id);
    // Lines a device can cause once per asset and report, throttled per device and kind.
    enum AssetLine : size_t {
        assetRefused,
        assetKnownGroup,
        assetIdHeld,
        assetUnknownGroup,
        assetNotCreated,
        assetLineKinds
    };
    void logAssetLine(AssetLine kind, int level, const std::string& device, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void internalStop();
    void performCleanupTask();
    // Request bodies shared by several tasks (EngineRequests.cpp); "engineMainQ" only.
    bool postRequest(const char* operation, TaskExecutor::Task task);
    template <class Found, class Missing>
    bool postGroupRequest(const char* operation, const char* id, Found found, Missing missing);
    void leaveGroupNow(const std::string& id);
    // byHost: the host asked for it (a group made from a discovered asset gives way to it).
    void createGroupNow(const std::string& configurationJson, bool byHost = true);
    void deleteGroupNow(const std::string& id);
    // The ends a group about to go still owes the host for the starts it was told of.
    void reportOwedEnds(Group& group);
    void leaveAllGroupsNow();
    void deleteAllGroupsNow();
    void createBridgeNow(const std::string& configurationJson);
    void deleteBridgeNow(std::string id); // a copy: callers may pass a registry key
    // Leaves (or deletes) the groups of ids from first on for about a slice of the stop; returns
    // the index of the first one left for the next slice (at least first + 1).
    size_t endGroupsNow(const std::vector<std::string>& ids, size_t first, bool remove);
    void reconfigureGroupNow(const std::string& id, const std::string& configurationJson);
    void updatePresenceDescriptorNow(const std::string& id, const std::string& descriptorJson, bool announceNow);
    void updatePresenceForGroupNow(const std::string& id);
    // The registered groups in registry order, each held while the caller walks them.
    std::vector<RefPtr<Group>> registeredGroups() const;
    // The registered presence groups alone, held the same way: every group's change of state
    // updates them, which must not cost a walk over thousands of groups.
    std::vector<RefPtr<Group>> registeredPresenceGroups() const;

    // Event relay steps (EngineNotifications.cpp).
    enum class Pairing : uint8_t {
        none,
        joined,
        left,
        txStarted,
        txEnded,
        rxStarted,
        rxEnded,
        connected,
        disconnected
    };
    struct RelayRule {
        bool checkGroup; // passed on only while the group is registered
        bool trace; // handed to the logger's trace hook
        Pairing pairing;
    };
    void postEvent(const char* name, TaskExecutor::Task task);
    template <class Deliver> void relayGroupEvent(const char* name, RelayRule rule, const char* id, Deliver deliver);
    // The group event task up to the subscriber call; null when the event is dropped.
    IGroupNotifications* admitGroupEvent(const char* name, RelayRule rule, const std::string& id, Group*& group);
    void deliverReceivedData(const char* name, const std::string& id, const std::string* blobInfoJson,
                             const std::string* rtpHeaderJson, const uint8_t* bytes, size_t size,
                             const std::string& extra);
    template <class Deliver>
    void relayLeafEvent(const char* name, Leaf* leaf, const nlohmann::json& detail, Deliver deliver);
    void performHousekeeping();
    void checkOnDelayedAudioInputs(int64_t now);
    void produceStatusReportIfNeeded();
    int64_t monotonicNowMs() const;
    void openDatabase();
    void closeDatabase();
    // One compaction step on "slowIo"; underway once a step of this compaction was made. The next
    // step follows compactionStepGapMs later.
    static constexpr uint64_t compactionStepGapMs = 50;
    // While a reader holds the index's write-ahead log, the compaction asks for it this often:
    // its space comes back within this long after the reader lets go.
    static constexpr uint64_t compactionLogRetryMs = 5000;
    void cleanDatabase(bool underway);
    void rebuildAudioRegistry(bool clearFirst);
    void mergeAudioDevices(const std::vector<ConfigurationObjects::AudioDeviceInfo>& inputs,
                           const std::vector<ConfigurationObjects::AudioDeviceInfo>& outputs);
    void buildAudioDevicesJson(std::string& json);
    void audioSystemShutdown();
    // An id not in the registry, or -1 when all are taken. Caller holds deviceRegistryLock.
    template <class Map> static int32_t takeDeviceId(int32_t& counter, const Map& registry);
    void startWatchdogs();

    // setPolicy's steps that derive paths.
    void resolveRootDataDirectory();
    void resolveTimelineStorageRoot();
    void applyPolicyBounds();
    void applyPolicyDefaults();
    bool applyIdentityCertificate();
    // False, with a fatal line, when the identity or the timelines' signing pair has a certificate
    // whose key does not load or is another's.
    bool signingPairsUsable() const;
    // Loads the pair recordings are signed with, once, right after its check: later changes to
    // its files do not reach the recordings. False, with a fatal line, when it no longer loads.
    bool keepRecordingSigningKey();
    void applyCaCertificates();

    // Data model, in order (destroyed in reverse).
    uint64_t systemFlags = 0;
    std::vector<RefPtr<ExternalCodecModule>> loadedModules; // in load order, one reference each
    CertStore* certStore = nullptr; // the process's store, not owned
    IEngineOwner* owner = nullptr; // not owned; set before start
    std::mutex missionLock;
    std::string missionId; // guarded by missionLock
    BufferPool inputAudioBufferPool;
    BufferPool inboundPacketBufferPool;
    // A count that the reader threads add to, reported at most once per 10 s: add() counts one and
    // answers whether this call reports, with the total and what came since the last report; due()
    // answers the same without counting, for housekeeping to report what a last burst left unsaid
    // (atStop: whatever is unsaid, the interval passed or not).
    // Each one counted notes the buffers in use then; a report gives the most since the last, the
    // count that made the report true (housekeeping's may come when all are back).
    struct ThrottledTally {
        std::atomic<uint64_t> total{0};
        std::atomic<uint64_t> reported{0};
        std::atomic<int64_t> lastReportMs{0};
        std::atomic<uint64_t> mostInUse{0};
        bool add(int64_t now, uint64_t inUse, uint64_t& all, uint64_t& since, uint64_t& most, uint64_t count = 1);
        bool due(int64_t now, uint64_t& all, uint64_t& since, uint64_t& most, bool atStop = false);
    };
    // Datagrams dropped for want of a packet buffer; the reader threads count and log them.
    ThrottledTally packetBufferDenials;
    // counted: one more drop; otherwise the report of drops held back, when due.
    void reportPacketBufferDenial(bool counted = true, bool atStop = false);
    // What reserveInboundPacketBuffers keeps free: a share of the limit, set with it.
    std::atomic<uint64_t> inboundPacketHeadroom{1};
    // Room of the inbound packet pool for what probation holds, beside the readers' limit.
    std::atomic<uint64_t> inboundHeldRoom{0};
    uint64_t unusedHeldRoom() const;
    // Reads put off for want of a packet buffer, and their throttled report.
    ThrottledTally packetReadsDeferred;
    void reportPacketReadDeferred(bool counted = true, bool atStop = false);
    // Datagrams the system dropped in the groups' sockets before they were read, and their
    // throttled report (reader: the group or link of those counted now; null: what is held back,
    // if due).
    ThrottledTally datagramsLostUnread;
    void reportDatagramsLostUnread(const char* reader, uint64_t count, bool atStop = false);
    // What the groups' probation lost since the last report, when its line is due.
    void reportProbationDrops();
    // What the throttled count lines hold back, said at the stop whether their interval passed or
    // not: no pass comes after it to say it ("engineMainQ", or with that queue at rest).
    void sayHeldBackCounts();
    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    std::atomic<bool> started{false};
    // When the host's stop began (monotonic ms; 0: none): the saves' part of the stop is counted
    // from there, as the host's hung-stop guard counts it.
    std::atomic<int64_t> stopBeganMs{0};
    std::unique_ptr<TaskExecutor> mainQueue;
    // Groups and bridges are reference counted; the registries hold one reference on each.
    std::unordered_map<std::string, RefPtr<Group>> groups;
    // The group deleteGroupNow is taking down ("engineMainQ" only): the ends it says are passed on
    // at once.
    Group* deletingGroup = nullptr;
    std::set<std::string> presenceGroupIds; // the presence groups among them
    std::unordered_map<uint64_t, ReferenceCountedObject*> groupsByKey;
    IEngineNotifications* engineSink = nullptr;
    IGroupNotifications* groupSink = nullptr;
    IBridgeNotifications* bridgeSink = nullptr;
    // Relay links are made with the first relay group of their cluster and shared by the others.
    std::unique_ptr<IRelayLinkFactory> relayLinkFactory{std::make_unique<LeafFactory>()};
    std::vector<std::unique_ptr<IRelayLinkFactory>> retiredRelayLinkFactories;
    RelayLinkList unicastLinks{*relayLinkFactory};
    RelayLinkSettings relayLinkSettings();
    IQuaystoneNotifications* quaystoneSink = nullptr;
    std::unique_ptr<RtpPayloadManager> payloadManager;
    PacketAllocator packets; // the RTP and blob pools and the shared decode area
    RefPtr<DiscoveryManager> discovery;
    KeyedLogThrottle assetLines[assetLineKinds]; // "engineMainQ"
    LogThrottle mainQueueReadLines; // "engineMainQ"
    std::mutex oversizedBlockLinesLock; // the host's threads
    LogThrottle oversizedBlockLines;
    LogThrottle receiveErrorLines{30000}; // "engineMainQ"
    GroupLineThrottles groupLines;
    DiscoveryState* discoveryState = nullptr; // not owned
    std::unique_ptr<DiscoveryState> ownDiscoveryState; // when none was given
    std::unique_ptr<TimelineManager> timelines;
    TimerManager timerManager;
    // After the timer manager: its timer is cancelled before the manager goes.
    std::unique_ptr<InboundExpirySchedule> inboundExpiry;
    InboundAdmission inboundAdmission;
    ReceiveBacklog receiveBacklog;
    std::unique_ptr<TaskExecutor> slowQueue;
    // "closeFinisher": what closes on "engineMainQ" left, off that queue. Drained before anything
    // its work touches goes (the pools its senders release to, the engine its links report to).
    std::unique_ptr<TaskExecutor> closeQueue;
    // A reference let go on "engineMainQ" (a group's last may end it, which belongs there); at
    // once when the queue takes no more tasks.
    void releaseOnMainQueue(RefPtr<ReferenceCountedObject> held);
    bool housekeepingEnabled = false;
    uint64_t housekeepingTimerId = 0;
    int64_t lastQueueStatsLogMs = 0;
    int64_t lastDatabaseCleanCheckMs = 0;
    std::atomic<int64_t> lastHousekeepingMs{0};
    std::atomic<bool> databaseNeedsCleaning{true};
    std::atomic<bool> compactionQueued{false}; // a step is queued or running
    std::atomic<bool> compactionRoomShort{false}; // the last step was refused for room (said once)
    std::atomic<bool> compactionLogHeld{false}; // the last step waited for a reader (said once)
    std::atomic<int64_t> compactionBeganMs{0}; // monotonic, the first step of the one under way
    std::map<uint64_t, RefPtr<ReferenceCountedObject>> microphones;
    // File microphones take (the next value << 32) as key base, above every device key.
    uint64_t fileMicrophoneCounter = 0;
    // Changed on "engineMainQ" under speakerMapLock, which host reads take for their lookup.
    std::map<uint64_t, RefPtr<ReferenceCountedObject>> speakers;
    std::mutex speakerMapLock;
    uint64_t lastGroupKey = 0;
    std::string initializationText;
    int64_t lastGroomingOfferMs = 0;
    int64_t lastDiscoveryHousekeepingMs = 0;
    uint8_t nodeIdBytes[Utils::uuidSize] = {};
    int64_t lastRoundtripTestMs = 0;
    std::recursive_mutex deviceRegistryLock;
    std::map<uint16_t, RefPtr<RegistryAudioDevice>> audioDevices; // guarded by deviceRegistryLock
    std::map<uint16_t, RefPtr<RegistryNetworkDevice>> networkDevices; // guarded by deviceRegistryLock
    int32_t lastAudioDeviceId = 0; // guarded by deviceRegistryLock
    int32_t lastNetworkDeviceId = 0; // guarded by deviceRegistryLock
    std::function<std::vector<AudioUtils::WaveDevice>(bool)> waveDeviceSource; // empty: ALSA
    EngineDatabase database;
    std::string databaseFileName = ":memory:";
    bool maintenanceRequired = false;
    std::map<std::string, RefPtr<Bridge>> bridges; // ordered by id, bytewise
    // Whether the last rebuild left any group with targets: without bridges, deleting thousands of
    // groups must not cost a walk over all of them each.
    bool bridgeTargetsSet = false;
    std::unordered_map<uint32_t, uint32_t> bridgeStreamSsrcs; // SSRC -> streams using it
    // One per period, ticking on the engine's one timer thread, which only posts
    // "notifyHighResTimerRegistrants".
    struct CoreTimer {
        struct Registrant {
            IHighResTimerTicks* registrant;
            RefPtr<IHighResTimerNotification> held; // null for one registered as plain ticks
            uint64_t value;
        };
        bool running = false;
        std::vector<Registrant> registrants; // in registration order
    };
    std::recursive_mutex coreTimerLock;
    std::unordered_map<uint64_t, std::unique_ptr<CoreTimer>> coreTimers; // guarded by coreTimerLock
    // The thread every core timer ticks on, made by the start (off "engineMainQ") and joined off
    // it after the stop: a registration on the main queue only adds a period, and never waits for
    // the C library's thread lock, which whatever thread is starting or ending holds.
    std::unique_ptr<HighResolutionTimer> coreClock; // guarded by coreTimerLock
    static bool onCoreTimerTick(void* engine, uint64_t periodNs);
    void notifyHighResTimerRegistrants(uint64_t periodNs);
    // held is the registrant itself when the registration keeps it alive, else null.
    void addCoreTimerRegistrant(IHighResTimerTicks* registrant, IHighResTimerNotification* held, uint64_t periodNs);
    // Ends the timer's ticking: its period leaves the core clock.
    void stopCoreTimer(uint64_t periodNs, CoreTimer& coreTimer);
    // The core clock's thread, for the start (not on "engineMainQ").
    void startCoreClock();
    // Every core timer stops, and the core clock's thread is joined off "engineMainQ".
    void stopAllCoreTimers();
    void unloadExternalCodecModules();
    // The engine's own registrant on the 100 ms core timer: it reports the tracking groups' levels.
    // Part of the engine, so registered as plain ticks: the engine's stop unregisters it.
    class PcmPowerReporter : public IHighResTimerTicks {
    public:
        explicit PcmPowerReporter(Engine& owner) : engine(owner) {}
        void onTickPrepare(uint64_t, uint64_t) override {}
        void onTick(uint64_t periodNs, uint64_t value) override;
        void onTickComplete(uint64_t, uint64_t) override {}

    private:
        Engine& engine;
    };
    PcmPowerReporter pcmPowerReporter{*this};
    bool anyGroupTracksPcmPower() const;
    void beginGroupPcmPowerTrackingNow(const std::string& id);
    void endGroupPcmPowerTrackingNow(const std::string& id);
    void reportPcmPowerLevels();
    struct FileRecording {
        AudioInput* microphone = nullptr; // one use held
        std::shared_ptr<Recording> recording;
    };
    std::map<std::string, FileRecording> fileRecordings;
    void beginFileRecordingNow(const std::string& requestJson);
    void endFileRecordingNow(const std::string& id);
    void endAllFileRecordings();
    std::vector<std::pair<RefPtr<ReferenceCountedObject>, int64_t>> delayedInputs;
    int64_t nextStatusReportMs = 0;
    IClock* monotonicClock = &SystemClock::instance();
    HousekeepingCounters housekeepingCounters;
    Sys::ProcessMonitor processMonitor;

    // Platform reports (EnginePlatform.cpp).
    void platformNotifyChangesNow(const std::string& changesJson);
    // The shared microphone a host write for the device instance goes to; null when none.
    ReferenceCountedObject* findHostMicrophone(int16_t deviceId, int16_t instanceId) const;
    void recaptureAudioDevices();
    std::atomic<bool> applicationNetworkOnline{true};

    // What setPolicy found wrong with the places recordings and the index go; start() reports it.
    // Empty when fine; otherwise why the directory cannot hold them (configured one not made,
    // temporary fallback not private to us).
    std::string rootDataDirectoryProblem;
    bool databaseInRootDataDirectory = false;
    std::string storageRootProblem;
    // The recordings' signing pair as setPolicy checked it; null when recordings are not signed.
    std::shared_ptr<const EventSigner::Key> recordingSigningKey;
    // What this start could not set up (logged as it happened); set on "engineMainQ" by the start task.
    bool startProblem = false;
};
