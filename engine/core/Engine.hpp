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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/core/EngineDatabase.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/config/Identity.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/system/ProcessMonitor.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/tasks/TimerManager.hpp"
#include "shared/text/Uuid.hpp"

class DiscoveryManager;
class CertStore;
class IEngineNotifications;
class IGroupNotifications;
class IBridgeNotifications;
class IQuaystoneNotifications;
class TimelineManager;
class Timeline;

class Engine : public IPooledPacket::IAllocator {
public:
    static constexpr const char* mainQueueName = "engineMainQ";
    static constexpr const char* slowQueueName = "slowIo";
    static constexpr const char* rootDataSuffix = "/com.vellumar.ostrel/engine";
    static constexpr const char* timelinesSuffix = "/com.vellumar.ostrel/engine/timelines";
    static constexpr const char* nullMissionId = "{00000000-0000-0000-0000-000000000000}";

    // Process-wide counters shared with the inbound processors (there is one engine).
    static std::atomic<int32_t> liveRtpProcessors;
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
    void setCertStore(CertStore* store) { certStore = store; }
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

    // Services to groups and engine parts.
    IPooledPacket* allocatePacket(std::int32_t kind) override;
    // A pooled buffer holding a copy of the bytes (or samples); null when the pool refuses.
    ReferencedBuffer* allocatePacketBuffer(const void* bytes, size_t length);
    ReferencedBuffer* allocateAudioBuffer(const int16_t* samples, size_t count);
    RtpPayloadManager* getRtpPayloadManager() { return payloadManager.get(); }
    Timeline* getGroupTimeline(const std::string& groupId, const std::string& groupName);
    static bool isRtpProcessorAllocationAllowed();
    static void countRtpProcessorAllocationAllowed() { ++rtpProcessorsAllowed; }
    static void countRtpProcessorAllocationDenied() { ++rtpProcessorsDenied; }

    // Database upkeep: any thread may mark; the request queues "cleanDatabase" on "slowIo".
    void markDatabaseForCleanup() { databaseNeedsCleaning.store(true); }
    void requestDatabaseCleanup();
    // The timelines could not finish their index: the next start rebuilds it.
    void markTimelineIndexIncomplete() { database.markIndexIncomplete(); }

    // Read-outs for the interface layer, reports and tests. Call while the engine is not running
    // tasks that change them (or from "engineMainQ").
    const ConfigurationObjects::EnginePolicy& getPolicy() const { return policy; }
    const ConfigurationObjects::Identity& getIdentity() const { return identity; }
    const uint8_t* getNodeIdBytes() const { return nodeIdBytes; }
    const std::string& getDatabaseFileName() const { return databaseFileName; }
    sqlite3* getDatabaseHandle() const { return database.handle(); }
    uint64_t getSystemFlags() const { return systemFlags; }
    std::string getMissionId();
    bool isStarted() const { return started.load(); }
    bool hasDiscoveryManager() const { return discovery != nullptr; }
    DiscoveryManager* getDiscoveryManager() const { return discovery; }
    bool hasTimelineManager() const { return timelines != nullptr; }
    TaskExecutor* getMainQueue() const { return mainQueue.get(); }
    TaskExecutor* getSlowQueue() const { return slowQueue.get(); }
    bool isDatabaseCleanupPending() const { return databaseNeedsCleaning.load(); }

private:
    void engineInternalInitialize();
    bool engineStartTask();
    void setUpDiscovery();
    void internalStop();
    void performCleanupTask();
    void leaveAllGroups();
    void deleteAllGroups();
    void performHousekeeping();
    void openDatabase();
    void closeDatabase();
    void cleanDatabase();
    void rebuildAudioRegistry();
    void startWatchdogs();

    // setPolicy's steps that derive paths.
    void resolveRootDataDirectory();
    void resolveTimelineStorageRoot();
    void applyPolicyBounds();
    void applyPolicyDefaults();
    bool applyIdentityCertificate();
    void applyCaCertificates();

    // Data model, in order (destroyed in reverse).
    uint64_t systemFlags = 0;
    std::vector<std::string> loadedModules; // no codec module is loaded yet: names only
    CertStore* certStore = nullptr; // the process's store, not owned
    std::mutex missionLock;
    std::string missionId; // guarded by missionLock
    BufferPool inputAudioBufferPool;
    BufferPool inboundPacketBufferPool;
    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    std::atomic<bool> started{false};
    std::unique_ptr<TaskExecutor> mainQueue;
    // Groups and bridges are reference counted; the registries hold one reference on each.
    std::unordered_map<std::string, ReferenceCountedObject*> groups;
    std::unordered_map<uint64_t, ReferenceCountedObject*> groupsByKey;
    IEngineNotifications* engineSink = nullptr;
    IGroupNotifications* groupSink = nullptr;
    IBridgeNotifications* bridgeSink = nullptr;
    // Relay links are made with the first relay group; none exist until groups are created.
    std::vector<ReferenceCountedObject*> unicastLinks;
    IQuaystoneNotifications* quaystoneSink = nullptr;
    std::unique_ptr<RtpPayloadManager> payloadManager;
    PacketAllocator packets; // the RTP and blob pools and the shared decode area
    DiscoveryManager* discovery = nullptr; // one reference held
    std::unique_ptr<TimelineManager> timelines;
    TimerManager timerManager;
    std::unique_ptr<TaskExecutor> slowQueue;
    bool housekeepingEnabled = false;
    uint64_t housekeepingTimerId = 0;
    int64_t lastQueueStatsLogMs = 0;
    int64_t lastDatabaseCleanCheckMs = 0;
    std::atomic<int64_t> lastHousekeepingMs{0};
    std::atomic<bool> databaseNeedsCleaning{true};
    std::map<uint64_t, ReferenceCountedObject*> microphones;
    std::map<uint64_t, ReferenceCountedObject*> speakers;
    uint64_t lastGroupKey = 0;
    std::string initializationText;
    int64_t lastGroomingOfferMs = 0;
    int64_t lastDiscoveryHousekeepingMs = 0;
    uint8_t nodeIdBytes[Utils::uuidSize] = {};
    int64_t lastRoundtripTestMs = 0;
    std::recursive_mutex deviceRegistryLock;
    std::map<uint16_t, ReferenceCountedObject*> audioDevices;   // guarded by deviceRegistryLock
    std::map<uint16_t, ReferenceCountedObject*> networkDevices; // guarded by deviceRegistryLock
    uint16_t lastAudioDeviceId = 0;                              // guarded by deviceRegistryLock
    uint16_t lastNetworkDeviceId = 0;                            // guarded by deviceRegistryLock
    EngineDatabase database;
    std::string databaseFileName = ":memory:";
    bool maintenanceRequired = false;
    std::map<std::string, ReferenceCountedObject*> bridges;
    std::recursive_mutex coreTimerLock;
    std::unordered_map<uint64_t, ReferenceCountedObject*> coreTimers; // guarded by coreTimerLock
    std::map<std::string, ReferenceCountedObject*> fileRecordings;
    std::vector<std::pair<ReferenceCountedObject*, int64_t>> delayedInputs;
    int64_t nextStatusReportMs = 0;
    Sys::ProcessMonitor processMonitor;

    // What setPolicy found wrong with the places recordings and the index go; start() reports it.
    // Empty when fine; otherwise why the directory cannot hold them (configured one not made,
    // temporary fallback not private to us).
    std::string rootDataDirectoryProblem;
    bool databaseInRootDataDirectory = false;
    std::string storageRootProblem;
    // What this start could not set up (logged as it happened); set on "engineMainQ" by the start task.
    bool startProblem = false;
};
