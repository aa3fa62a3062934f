#include "engine/core/Engine.hpp"

#include <algorithm>
#include <cstdlib>

#include "engine/audio/AudioEntity.hpp"
#include "engine/codecs/ExternalCodecModule.hpp"
#include "engine/core/Bridge.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "engine/groups/Group.hpp"
#include "engine/inbound/InboundProbation.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/transport/ReceivePoller.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/system/Environment.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/tasks/Stopwatch.hpp"
#include "shared/text/Clock.hpp"

namespace {

constexpr const char* logTag = "Engine";

bool isFileDatabase(const std::string& name)
{
    return !name.empty() && name != ":memory:" && name != ":pagedmemory:";
}

// Empties the registry; its references go once it is empty, so that a last release which calls
// back in finds it so.
template <class Map> void releaseAll(Map& map)
{
    Map taken;
    taken.swap(map);
}

// Closes the microphones whose closure was only delayed, dropping the list's references.
void stopAllDelayedAudioInputs(std::vector<std::pair<RefPtr<ReferenceCountedObject>, int64_t>>& delayedInputs)
{
    std::vector<std::pair<RefPtr<ReferenceCountedObject>, int64_t>> inputs;
    inputs.swap(delayedInputs);
    for (auto& input : inputs) {
        getLogger()->d(logTag, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(input.first.get()));
        if (auto* microphone = dynamic_cast<AudioEntity*>(input.first.get()))
            microphone->stop();
        input.first.reset();
    }
}

} // namespace

std::atomic<uint64_t> Engine::rtpProcessorsAllowed{0};
std::atomic<uint64_t> Engine::rtpProcessorsDenied{0};
std::atomic<uint32_t> Engine::rtpProcessorLimit{0};
std::atomic<int64_t> Engine::engineStartEpochMs{0};

Engine::Engine()
{
    mainQueue = std::make_unique<TaskExecutor>();
    mainQueue->setName(mainQueueName);
    mainQueue->start(TaskExecutor::priorityTimeCritical);
    inboundExpiry = std::make_unique<InboundExpirySchedule>(*mainQueue, timerManager);
    slowQueue = std::make_unique<TaskExecutor>();
    slowQueue->setName(slowQueueName);
    slowQueue->start(0);
    closeQueue = std::make_unique<TaskExecutor>();
    closeQueue->setName(closeQueueName);
    closeQueue->start(0);
    unicastLinks.setCloseFinisher([this](TaskExecutor::Task rest) { finishClose("finishLinkStop", std::move(rest)); });
}

Engine::~Engine()
{
    // The owner has cleaned up; should it not have, no queued task may outlive the members it uses.
    // What closes left goes first: it releases into the pools and reports to this engine.
    drainCloses();
    if (slowQueue)
        slowQueue->stop();
    if (mainQueue)
        mainQueue->stop();
    // A registration that raced with the stop may have left a (never started) core timer behind.
    stopAllCoreTimers();
    if (closeQueue) {
        closeQueue->submitAndWait("drainCloses", [] {});
        closeQueue->stop();
    }
    // Links the list still holds stop in place from now on.
    unicastLinks.setCloseFinisher(nullptr);
    if (discovery) {
        discovery->setConnectionCloser(nullptr);
        discovery->setListener(nullptr);
        discovery.reset();
    }
}

bool Engine::performInitialization()
{
    if (!mainQueue)
        return false;
    return mainQueue->submitAndWait("performInitialization", [this] { engineInternalInitialize(); });
}

void Engine::engineInternalInitialize()
{
    maintenanceRequired = false;
    {
        std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
        lastAudioDeviceId = 0;
        lastNetworkDeviceId = 0;
    }
    discovery.reset();
    housekeepingTimerId = 0;
    lastHousekeepingMs = 0;
    {
        std::lock_guard<std::mutex> lock(missionLock);
        missionId.clear();
    }
    certStore = nullptr;
    systemFlags = 0;

    char flags[1024];
    if (Utils::getEnv("OSTREL_SYS_FLAGS_0", flags, sizeof(flags)) && flags[0] != '\0') {
        systemFlags = std::strtoull(flags, nullptr, 10);
        getLogger()->i(logTag, "OSTREL_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(systemFlags));
    }

    timelines.reset();
    payloadManager = std::make_unique<RtpPayloadManager>();

    identity.clear();
    identity.nodeId = Utils::generateUuid();
    Utils::uuidFromString(identity.nodeId.c_str(), nodeIdBytes);

    if (discoveryState == nullptr) {
        if (!ownDiscoveryState)
            ownDiscoveryState = std::make_unique<DiscoveryState>();
        discoveryState = ownDiscoveryState.get();
    }
    discovery = RefPtr<DiscoveryManager>(new DiscoveryManager(*discoveryState));
    discovery->setExecutor(mainQueue.get());
    discovery->setConnectionCloser([this](IDatagramSocketConnection* connection, RefPtr<ReferenceCountedObject> hold) {
        releaseDatagramConnection(connection, std::move(hold));
    });
    discovery->setPacketAllocator(this);
    discovery->setListener(this);
    discovery->setMulticastRejoinSecs(policy.networking.multicastRejoinSecs);
    discovery->setNodeId(identity.nodeId);
    discovery->setTool(std::string("Ostrel Engine ") + OSTREL_VERSION_TEXT);

    engineSink = nullptr;
    groupSink = nullptr;
    bridgeSink = nullptr;
    quaystoneSink = nullptr;
    housekeepingEnabled = false;
    lastQueueStatsLogMs = 0;
    lastDatabaseCleanCheckMs = 0;
    databaseNeedsCleaning = true;
    started = false;
    lastGroupKey = 0;
    lastGroomingOfferMs = 0;
    lastDiscoveryHousekeepingMs = 0;
    lastRoundtripTestMs = 0;
}

bool Engine::setEngineNotificationSubscriber(IEngineNotifications* sink)
{
    return mainQueue && mainQueue->submit("setEngineNotificationSubscriber", [this, sink] { engineSink = sink; });
}

bool Engine::setGroupNotificationSubscriber(IGroupNotifications* sink)
{
    return mainQueue && mainQueue->submit("setGroupNotificationSubscriber", [this, sink] { groupSink = sink; });
}

bool Engine::setBridgeNotificationSubscriber(IBridgeNotifications* sink)
{
    return mainQueue && mainQueue->submit("setBridgeNotificationSubscriber", [this, sink] { bridgeSink = sink; });
}

bool Engine::setQuaystoneNotificationSubscriber(IQuaystoneNotifications* sink)
{
    return mainQueue && mainQueue->submit("setQuaystoneNotificationSubscriber", [this, sink] { quaystoneSink = sink; });
}

void Engine::setUserIdentity(const char* identityJson)
{
    const std::string generated = identity.nodeId;
    if (!identity.deserialize(identityJson)) {
        identity.clear();
        getLogger()->e(logTag, "invalid user identity json configuration");
    }
    if (identity.nodeId.empty())
        identity.nodeId = generated;
    if (!Utils::uuidFromString(identity.nodeId.c_str(), nodeIdBytes)) {
        getLogger()->e(logTag, "invalid user identity nodeId - not a GUID - resetting to '%s'", generated.c_str());
        identity.nodeId = generated;
        Utils::uuidFromString(identity.nodeId.c_str(), nodeIdBytes);
    }
    if (discovery)
        discovery->setNodeId(identity.nodeId);
}

void Engine::setMissionId(const char* text)
{
    const std::string value = (text == nullptr || *text == '\0') ? std::string(nullMissionId) : std::string(text);
    if (!mainQueue)
        return;
    mainQueue->submitAndWait("setMissionId", [this, &value] {
        std::lock_guard<std::mutex> lock(missionLock);
        missionId = value;
    });
}

std::string Engine::getMissionId()
{
    std::lock_guard<std::mutex> lock(missionLock);
    return missionId;
}

bool Engine::start()
{
    if (started.load())
        return true;
    if (!mainQueue || !slowQueue)
        return false;
    startCoreClock();
    started = true;
    nextStatusReportMs = 0;
    InboundRtpProcessor::liveProcessors = 0;
    processMonitor.start();
    engineStartEpochMs = Utils::getEpochMs();

    mainQueue->setAcceptingTasks(true);
    slowQueue->setAcceptingTasks(true);

    bool usable = false;
    mainQueue->submitAndWait("start", [this, &usable] { usable = engineStartTask(); });
    getLogger()->d(logTag, "engine started");
    return usable;
}

bool Engine::engineStartTask()
{
    startProblem = false;
    rtpProcessorsAllowed = 0;
    rtpProcessorsDenied = 0;
    const ConfigurationObjects::TuningSettings& tuning = policy.internals.tuning;
    rtpProcessorLimit = tuning.maxActiveRtpProcessors;
    inboundAdmission.setLimit(tuning.maxActiveRtpProcessors);
    InboundProbation::heldCeiling = InboundProbation::heldCeilingForMemory(policy.timelines.maxMemMb);

    using ConfigurationObjects::TuningSettings;
    packets.rtpPool().setMaxPooledBytes(TuningSettings::megabytesToBytes(tuning.maxPooledRtpMb));
    packets.rtpPool().setMaxPooledObjects(tuning.maxPooledRtpObjects);
    packets.rtpPool().setMaxActiveObjects(tuning.maxActiveRtpObjects);
    packets.blobPool().setMaxPooledBytes(TuningSettings::megabytesToBytes(tuning.maxPooledBlobMb));
    packets.blobPool().setMaxPooledObjects(tuning.maxPooledBlobObjects);
    packets.blobPool().setMaxActiveObjects(tuning.maxActiveBlobObjects);
    for (BufferPool* pool : {&inputAudioBufferPool, &inboundPacketBufferPool}) {
        pool->setMaxPooledBytes(TuningSettings::megabytesToBytes(tuning.maxPooledBufferMb));
        pool->setMaxPooledObjects(tuning.maxPooledBufferObjects);
        pool->setMaxActiveObjects(tuning.maxActiveBufferObjects);
    }
    // The datagrams new sources' probation holds are the readers' own buffers, kept: the pool has
    // room for the most it may hold beside what the readers may take, so that neither starves the
    // other.
    inboundHeldRoom =
        tuning.maxActiveBufferObjects == 0 ? 0 : 2 * static_cast<uint64_t>(InboundProbation::heldCeiling.load());
    if (tuning.maxActiveBufferObjects != 0)
        inboundPacketBufferPool.setMaxActiveObjects(tuning.maxActiveBufferObjects + inboundHeldRoom.load());
    // Readers check before each read of up to a batch of datagrams, several at once: a sixteenth
    // of the limit, at most 1,024 buffers, covers what they take between check and use, and never
    // less than two batches, or a reader would drop datagrams it had read rather than leave them
    // in their sockets. A pool too small for that keeps three quarters of itself for reading.
    const uint64_t batches = 2 * static_cast<uint64_t>(ReceivePoller::batchSize);
    inboundPacketHeadroom =
        std::clamp<uint64_t>(std::max<uint64_t>(tuning.maxActiveBufferObjects / 16, batches), 1,
                             std::max<uint64_t>(1, std::min<uint64_t>(1024, tuning.maxActiveBufferObjects / 4)));

    timerManager.start();

    if (Utils::getEnvBool("OSTREL_DISABLE_DATABASE", false)) {
        getLogger()->w(logTag, "database operation has been disabled by environment");
    } else if (!rootDataDirectoryProblem.empty() && databaseInRootDataDirectory) {
        getLogger()->e(logTag, "database '%s' not opened: %s", databaseFileName.c_str(),
                       rootDataDirectoryProblem.c_str());
        startProblem = true;
    } else {
        openDatabase();
    }

    if (!policy.timelines.enabled) {
        getLogger()->i(logTag, "timeline recording has been disabled");
    } else if (!storageRootProblem.empty()) {
        getLogger()->e(logTag, "timeline recording is off: storage root '%s' %s", policy.timelines.storageRoot.c_str(),
                       storageRootProblem.c_str());
        startProblem = true;
    } else {
        timelines = std::make_unique<TimelineManager>();
        timelines->setWorkerQueue(slowQueue.get());
        timelines->setSaveWorkers(policy.internals.timelineSaveWorkers);
        timelines->setNodeId(identity.nodeId);
        timelines->setSigningKey(recordingSigningKey);
        timelines->setNotifier(this);
        timelines->setDatabaseOwner(this);
        if (timelines->configure(policy.timelines, database.handle(), maintenanceRequired)) {
            timelines->start();
        } else {
            timelines.reset();
        }
    }

    setUpDiscovery();
    maintenanceRequired = false;

    unloadExternalCodecModules();
    loadExternalCodecModules();

    housekeepingEnabled = true;
    lastQueueStatsLogMs = 0;
    lastHousekeepingMs = 0;
    // The first pass checks the database at once: a compaction begins only after the start, which
    // it would otherwise hold at its first statement.
    lastDatabaseCleanCheckMs = 0;
    lastGroomingOfferMs = 0;
    lastDiscoveryHousekeepingMs = 0;
    lastRoundtripTestMs = 0;
    nextStatusReportMs = 0;
    housekeepingCounters = HousekeepingCounters{};
    databaseNeedsCleaning = true;
    compactionQueued = false; // a step of the last run may have been dropped with its timer
    compactionLogHeld = false;
    TaskExecutor* queue = mainQueue.get();
    const int32_t interval = policy.internals.housekeeperIntervalMs > 0 ? policy.internals.housekeeperIntervalMs : 1000;
    housekeepingTimerId = timerManager.setTimer(
        [this, queue](uint64_t, void*) {
            queue->submit(
                "performHousekeeping", [this] { performHousekeeping(); }, TaskExecutor::flagBounded);
        },
        nullptr, static_cast<uint64_t>(interval), true);

    startWatchdogs();
    return !startProblem;
}

void Engine::startWatchdogs()
{
    const ConfigurationObjects::WatchdogSettings& settings = policy.internals.watchdog;
    if (Utils::isBeingDebugged()) {
        getLogger()->w(logTag, "watchdog has been disabled due to this process being debugged");
    } else if (!settings.enabled) {
        getLogger()->e(logTag, "watchdog has been disabled by policy");
    } else {
        mainQueue->startWatchdog(&settings);
        ConfigurationObjects::WatchdogSettings slow;
        slow.enabled = true;
        slow.intervalMs = 180000;
        slow.hangDetectionMs = 60000;
        slow.abortOnHang = true;
        slow.slowExecutionThresholdMs = 15000;
        slowQueue->startWatchdog(&slow);
    }
    mainQueue->setSlowExecutionThreshold(
        settings.slowExecutionThresholdMs > 0 ? static_cast<uint64_t>(settings.slowExecutionThresholdMs) : 0);
}

void Engine::setUpDiscovery()
{
    if (!discovery)
        return;
    ConfigurationObjects::DiscoveryConfiguration& settings = policy.discovery;
    if (!settings.anyEnabled()) {
        getLogger()->i(logTag, "discovery has been disabled");
        return;
    }
    for (std::string* name : {&settings.mirolan.interfaceName, &settings.ssdp.interfaceName,
                              &settings.sap.interfaceName, &settings.cistech.interfaceName}) {
        if (name->empty())
            *name = policy.networking.defaultNic;
    }
    if (settings.mirolan.enabled
        && (settings.mirolan.security.certificate.empty() || settings.mirolan.security.key.empty())) {
        settings.mirolan.security.certificate = policy.security.certificate.certificate;
        settings.mirolan.security.key = policy.security.certificate.key;
        getLogger()->i(logTag, "assigned engine default certificate and key for mirolan discovery");
    }
    if (discovery->configure(settings))
        discovery->start();
}

void Engine::stop()
{
    if (!mainQueue || !slowQueue)
        return;
    stopBeganMs.store(Utils::getMonotonicMs());
    processMonitor.stop();
    // Thousands of groups take seconds to leave and delete: a slice at a time, each slice a task
    // of its own, so that the queue's watchdog sees its probe run between slices and does not
    // take a long stop for a hang. Groups made meanwhile are deleted by the stop itself.
    // What arrives from now on is dropped where it is read, ahead of everything queued: what the
    // groups took in before the stop is recorded, and the slices below wait for that backlog once,
    // not for one the network keeps filling while thousands of groups talk.
    mainQueue->submit(
        "closeReceive",
        [this] {
            for (const auto& [id, group] : groups)
                group->closeReceive();
        },
        TaskExecutor::flagAtFront);
    std::vector<std::string> ids;
    mainQueue->submitAndWait("leaveAllGroups", [this, &ids] {
        // The bridges go first: each group deleted below would otherwise walk them all again.
        while (!bridges.empty())
            deleteBridgeNow(bridges.begin()->first);
        for (const auto& entry : groups)
            ids.push_back(entry.first);
    });
    for (const bool remove : {false, true}) {
        size_t next = 0;
        while (next < ids.size()
               && mainQueue->submitAndWait(remove ? "deleteAllGroups" : "leaveAllGroups",
                                           [this, &ids, &next, remove] { next = endGroupsNow(ids, next, remove); })) {}
    }
    // What the groups' closes left their senders goes on, off the main queue, until each is sent or
    // its own deadline discards it: the stop reports once that is over.
    drainCloses();
    mainQueue->submitAndWait("stop", [this] {
        slowQueue->setAcceptingTasks(false);
        mainQueue->setAcceptingTasks(false);
        if (started.load()) {
            internalStop();
            if (owner != nullptr)
                owner->reportEngineStopped();
        }
    });
    // And what the links' stops left; the drops their sockets' closes counted are said now.
    drainCloses();
    reportDatagramsLostUnread(nullptr, 0, true);
}

void Engine::internalStop()
{
    if (!started.load()) {
        getLogger()->d(logTag, "_internal_stop already stopped");
        return;
    }
    getLogger()->d(logTag, "_internal_stop");
    mainQueue->setAcceptingTasks(false);
    slowQueue->setAcceptingTasks(false);
    started = false;

    timerManager.stop();
    stopAllCoreTimers();
    housekeepingEnabled = false;
    timerManager.cancelTimer(housekeepingTimerId);
    housekeepingTimerId = 0;

    // Each as "deleteBridge" would, so that the groups let go of their targets before they go.
    while (!bridges.empty())
        deleteBridgeNow(bridges.begin()->first);
    // A clean-up without a stop finds groups still registered, perhaps joined: each is deleted as
    // "deleteGroup" would, so that its streams are unregistered and its links given back before
    // the links are destroyed below (a task still holding a group would otherwise outlive them).
    deleteAllGroupsNow();
    releaseAll(groups);
    presenceGroupIds.clear();

    {
        // Discovery's connections and the links wait, together, within one close's bound for their
        // last sends, and finish off this queue.
        const CloseBound::Scope close;
        if (discovery)
            discovery->stop();
        unicastLinks.stopAll();
    }

    // A compaction under way gives up its next step (an old index's whole rewrite rolls back)
    // rather than holding the stop.
    database.endCompactions();
    if (timelines) {
        // Rows and deletes that another process's lock holds up are left to the next start's
        // rebuild (the index then counts as incomplete): the stop does not wait for that lock.
        database.stopWaitingForLocks();
        timelines->stop(stopBeganMs.exchange(0));
        if (timelines->isIndexIncomplete())
            markTimelineIndexIncomplete();
        timelines.reset();
    }

    // Every recording's file is written before its microphone can close.
    endAllFileRecordings();
    stopAllDelayedAudioInputs(delayedInputs);

    audioSystemShutdown();
    // File microphones are made even with the devices disabled: the maps are emptied either way.
    {
        std::map<uint64_t, RefPtr<ReferenceCountedObject>> takenSpeakers;
        {
            std::lock_guard<std::mutex> lock(speakerMapLock);
            takenSpeakers.swap(speakers);
        }
        releaseAll(takenSpeakers);
        releaseAll(microphones);
    }

    closeDatabase();

    mainQueue->stopWatchdog();
    slowQueue->stopWatchdog();

    unloadExternalCodecModules();
    sayHeldBackCounts();
    getLogger()->d(logTag, "engine stopped @ _internal_stop");
}

void Engine::performCleanup()
{
    if (!mainQueue || !slowQueue)
        return;
    // A stop has closed intake; the clean-up task must still run or nothing would be released.
    mainQueue->setAcceptingTasks(true);
    mainQueue->submitAndWait("performCleanup", [this] { performCleanupTask(); });
    // Before the queues and the pools go: what the closes left releases into them and reports here.
    drainCloses();
    reportDatagramsLostUnread(nullptr, 0, true);
    slowQueue->stop();
    slowQueue.reset();
    mainQueue->stop();
    mainQueue.reset();
}

void Engine::performCleanupTask()
{
    if (discovery) {
        discovery->stop();
        // Interrogations still under way must not report to this engine once it has gone.
        discovery->setListener(nullptr);
        discovery.reset();
    }
    // An engine that never started has its recordings still to end.
    endAllFileRecordings();
    internalStop();
    // Bridges can be made before the start; the stop only lets them go when there was one.
    while (!bridges.empty())
        deleteBridgeNow(bridges.begin()->first);
    stopAllDelayedAudioInputs(delayedInputs);
    if (!speakers.empty())
        getLogger()->w(logTag, "speakers are still active during deinitialize");
    if (!microphones.empty())
        getLogger()->w(logTag, "microphones are still active during deinitialize");
    payloadManager.reset();
    packets.rtpPool().clear();
    packets.blobPool().clear();
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    releaseAll(audioDevices);
    releaseAll(networkDevices);
}

void Engine::enableWatchdog(bool on)
{
    if (mainQueue)
        mainQueue->setWatchdogEnabled(on);
    if (slowQueue)
        slowQueue->setWatchdogEnabled(on);
}

IPooledPacket* Engine::allocatePacket(std::int32_t kind)
{
    return packets.allocatePacket(kind);
}

ReferencedBuffer* Engine::allocatePacketBuffer(const void* bytes, size_t length)
{
    // The room kept for probation's datagrams is not for new buffers: those are the readers' kind.
    // A buffer a reader set aside before its read was counted then: the room probation gives back
    // meanwhile (a source it held proven, its datagrams now a processor's) must not make the
    // reader drop what it read.
    ReferencedBuffer* buffer =
        inboundPacketBufferPool.reservedOnThisThread() > 0 || inboundPacketBufferPool.hasRoomFor(1 + unusedHeldRoom())
            ? inboundPacketBufferPool.get(bytes, length)
            : nullptr;
    if (buffer == nullptr)
        reportPacketBufferDenial();
    return buffer;
}

uint64_t Engine::unusedHeldRoom() const
{
    // Buffers probation holds are counted in the pool and in the room kept for them: what the
    // readers may take is the pool's limit less the room probation does not use yet.
    const uint64_t room = inboundHeldRoom.load(std::memory_order_relaxed);
    const auto held = static_cast<uint64_t>(std::max<int64_t>(InboundProbation::heldCount.load(), 0));
    return room > held ? room - held : 0;
}

std::size_t Engine::reserveInboundPacketBuffers(std::size_t wanted)
{
    // What the thread set aside before is its own still.
    const std::size_t held = inboundPacketBufferPool.reservedOnThisThread();
    if (held >= wanted)
        return wanted;
    // More than the headroom must be free: what other readers take meanwhile comes out of it.
    if (!inboundPacketBufferPool.hasRoomFor(inboundPacketHeadroom.load(std::memory_order_relaxed) + 1
                                            + unusedHeldRoom())) {
        if (held > 0)
            return held;
        reportPacketReadDeferred();
        return 0;
    }
    // Taken before the read, not per datagram after it: what the reader reads has its buffer.
    const std::size_t got = std::min(inboundPacketBufferPool.reserve(wanted), wanted);
    if (got == 0)
        reportPacketReadDeferred();
    return got;
}

bool Engine::hasPacketRoom(std::uint64_t pending)
{
    // The room kept for probation's held packets is not a relay link's to take, as for the readers.
    if (inboundPacketBufferPool.hasRoomFor(inboundPacketHeadroom.load(std::memory_order_relaxed) + pending + 1
                                           + unusedHeldRoom()))
        return true;
    reportPacketReadDeferred();
    return false;
}

std::size_t Engine::reservePacketBuffers(ReferencedBuffer** into, std::size_t wanted, std::uint64_t)
{
    // The room a reader asks for, as hasPacketRoom: the headroom and probation's room stay free.
    // What it takes is out of the pool from now on, so the datagrams it reads find it whatever the
    // multicast readers or another link take meanwhile; nothing queued lacks its buffer.
    const uint64_t keep = inboundPacketHeadroom.load(std::memory_order_relaxed) + unusedHeldRoom();
    const uint64_t left = inboundPacketBufferPool.roomLeft();
    if (left <= keep) {
        reportPacketReadDeferred();
        return 0;
    }
    const std::size_t asked = static_cast<std::size_t>(std::min<uint64_t>(wanted, left - keep));
    // Taken under one lock where the thread has no batch of its own.
    BufferPool::BatchScope batch(&inboundPacketBufferPool);
    inboundPacketBufferPool.reserve(asked);
    std::size_t got = 0;
    while (got < asked) {
        ReferencedBuffer* buffer = inboundPacketBufferPool.get(nullptr, 0);
        if (buffer == nullptr)
            break;
        into[got++] = buffer;
    }
    if (got == 0)
        reportPacketReadDeferred();
    return got;
}

bool Engine::hasRoomToSpare(std::uint64_t count)
{
    return inboundPacketBufferPool.hasRoomFor(inboundPacketHeadroom.load(std::memory_order_relaxed) + count
                                              + unusedHeldRoom());
}

bool Engine::waitForPacketRoom(std::uint64_t pending, int waitMs)
{
    // Twice the headroom free before reading resumes: a reader that resumed at the first free
    // buffer would stop again at the next, and wake for every buffer the main queue gives back.
    return inboundPacketBufferPool.waitForRoom(
        2 * inboundPacketHeadroom.load(std::memory_order_relaxed) + pending + 1 + unusedHeldRoom(), waitMs);
}

bool Engine::ThrottledTally::add(int64_t now, uint64_t inUse, uint64_t& all, uint64_t& since, uint64_t& most,
                                 uint64_t count)
{
    uint64_t seen = mostInUse.load(std::memory_order_relaxed);
    while (seen < inUse && !mostInUse.compare_exchange_weak(seen, inUse, std::memory_order_relaxed)) {}
    total.fetch_add(count, std::memory_order_relaxed);
    return due(now, all, since, most);
}

bool Engine::ThrottledTally::due(int64_t now, uint64_t& all, uint64_t& since, uint64_t& most, bool atStop)
{
    int64_t last = lastReportMs.load(std::memory_order_relaxed);
    if (!atStop && last != 0 && now - last < LogThrottle::defaultIntervalMs)
        return false;
    all = total.load(std::memory_order_relaxed);
    if (all == reported.load(std::memory_order_relaxed))
        return false; // nothing new since the last report
    if (!lastReportMs.compare_exchange_strong(last, now))
        return false; // another thread reports this round
    since = all - reported.exchange(all);
    most = mostInUse.exchange(0, std::memory_order_relaxed);
    return true;
}

void Engine::reportPacketReadDeferred(bool counted, bool atStop)
{
    // Not a loss while the sockets' buffers hold out, but a sign that the main queue is behind.
    uint64_t total = 0;
    uint64_t since = 0;
    uint64_t most = 0;
    const int64_t now = monotonicNowMs();
    // The readers' own: what probation holds, and the room kept for it, aside.
    const uint64_t room = inboundHeldRoom.load(std::memory_order_relaxed);
    const uint64_t out = inboundPacketBufferPool.outstanding();
    const uint64_t inUse = out - std::min<uint64_t>(out, room - std::min(room, unusedHeldRoom()));
    if (counted ? !packetReadsDeferred.add(now, inUse, total, since, most)
                : !packetReadsDeferred.due(now, total, since, most, atStop))
        return;
    PoolStats stats;
    inboundPacketBufferPool.getStats(stats);
    getLogger()->w(logTag,
                   "inbound packet buffers nearly all in use (%llu of %llu) - %llu read(s) put off since the last "
                   "report, %llu in all; datagrams wait in their sockets",
                   static_cast<unsigned long long>(most),
                   static_cast<unsigned long long>(stats.maxActiveObjects - std::min(room, stats.maxActiveObjects)),
                   static_cast<unsigned long long>(since), static_cast<unsigned long long>(total));
}

void Engine::reportPacketBufferDenial(bool counted, bool atStop)
{
    // Every buffer is out while the main queue is behind; the reader threads drop what arrives
    // meanwhile, and without this line the loss would show nowhere but in the recordings. The
    // drops held back after a line come out with the next housekeeping pass that is due, not only
    // with a later drop, which may never come.
    uint64_t total = 0;
    uint64_t since = 0;
    uint64_t most = 0;
    const int64_t now = monotonicNowMs();
    if (counted ? !packetBufferDenials.add(now, inboundPacketBufferPool.outstanding(), total, since, most)
                : !packetBufferDenials.due(now, total, since, most, atStop))
        return;
    getLogger()->e(logTag,
                   "no free inbound packet buffer (%llu in use) - %llu datagram(s) dropped since the last report, "
                   "%llu in all",
                   static_cast<unsigned long long>(most), static_cast<unsigned long long>(since),
                   static_cast<unsigned long long>(total));
}

void Engine::countDatagramsLostUnread(const std::string& reader, std::uint32_t count)
{
    if (count != 0)
        reportDatagramsLostUnread(reader.c_str(), count);
}

void Engine::reportDatagramsLostUnread(const char* reader, uint64_t count, bool atStop)
{
    // A socket's buffer overflows while its reader is behind (no CPU, or the main queue so far
    // behind that the readers left the sockets unread) and a burst comes: the system drops what
    // does not fit, and only its counters would say so.
    uint64_t total = 0;
    uint64_t since = 0;
    uint64_t most = 0;
    const int64_t now = monotonicNowMs();
    if (reader != nullptr ? !datagramsLostUnread.add(now, 0, total, since, most, count)
                          : !datagramsLostUnread.due(now, total, since, most, atStop))
        return;
    if (reader != nullptr) {
        getLogger()->e(logTag,
                       "socket receive buffer full - %llu datagram(s) dropped by the system before they were read "
                       "since the last report (the last for '%s'), %llu in all",
                       static_cast<unsigned long long>(since), reader, static_cast<unsigned long long>(total));
        return;
    }
    getLogger()->e(logTag,
                   "socket receive buffer full - %llu datagram(s) dropped by the system before they were read since "
                   "the last report, %llu in all",
                   static_cast<unsigned long long>(since), static_cast<unsigned long long>(total));
}

ReferencedBuffer* Engine::allocateAudioBuffer(const int16_t* samples, size_t count)
{
    return inputAudioBufferPool.get(samples, count * sizeof(int16_t));
}

Timeline* Engine::getGroupTimeline(const std::string& groupId, const std::string& groupName)
{
    return timelines ? timelines->getOrCreateTimeline(groupId, groupName) : nullptr;
}

bool Engine::runTimelineQuery(Timeline& timeline, std::string parameters, std::function<void(const std::string&)> done)
{
    return timelines && timelines->runQuery(timeline, std::move(parameters), std::move(done));
}

bool Engine::isRtpProcessorAllocationAllowed()
{
    const uint32_t limit = rtpProcessorLimit.load();
    return limit == 0 || InboundRtpProcessor::liveProcessors.load() < static_cast<int64_t>(limit);
}

void Engine::openDatabase()
{
    if (database.isOpen())
        return;
    Utils::Stopwatch stopwatch;
    stopwatch.start();
    getLogger()->d(logTag, "opening database '%s'", databaseFileName.c_str());
    const std::string name = databaseFileName == ":pagedmemory:" ? std::string() : databaseFileName;
    const bool opened = database.open(name, policy.database.forceMaintenance);
    maintenanceRequired = opened && database.maintenanceRequired();
    if (!opened && isFileDatabase(databaseFileName)) {
        getLogger()->e(logTag, "database '%s' could not be opened (%s) - recordings will not be indexed",
                       databaseFileName.c_str(), database.lastError().c_str());
        startProblem = true;
    }
    const double ns = stopwatch.elapsedNs();
    getLogger()->d(logTag, "initialized database in %f nanoseconds (%f milliseconds)", ns, ns / 1000000.0);
}

void Engine::closeDatabase()
{
    database.close(true);
    // A host that gave up the lock waits, or cut the start short, for this run's stop gets a whole
    // start again at its next one.
    EngineDatabase::resumeWaitingForLocks();
    TimelineManager::resumeFullStarts();
}

void Engine::requestDatabaseCleanup()
{
    if (!database.isOpen() || !databaseNeedsCleaning.load() || !slowQueue)
        return;
    // One compaction at a time; its steps queue each other.
    if (compactionQueued.exchange(true))
        return;
    if (!slowQueue->submit("cleanDatabase", [this] { cleanDatabase(false); }))
        compactionQueued = false;
}

void Engine::cleanDatabase(bool underway)
{
    Utils::Stopwatch stopwatch;
    stopwatch.start();
    if (!underway)
        compactionBeganMs = Utils::getMonotonicMs();
    std::string error;
    const EngineDatabase::CompactResult result = database.compactStep(underway, &error);
    const bool held = result == EngineDatabase::CompactResult::logHeld;
    if ((result == EngineDatabase::CompactResult::unfinished || held) && timerManager.isRunning()) {
        if (held && !compactionLogHeld.exchange(true))
            getLogger()->w(logTag,
                           "database cleanup waits: %s - the log is truncated once no reader holds it, tried again "
                           "every %llu s",
                           error.c_str(), static_cast<unsigned long long>(compactionLogRetryMs / 1000));
        else if (!held && compactionLogHeld.exchange(false))
            getLogger()->i(logTag, "database cleanup goes on: no reader holds the index's log now");
        // Each step is a task of its own, a moment after the last: the saves and queries queued
        // meanwhile go first, and the recordings keep most of the disk's time. A log held by a
        // reader is asked for again at a slower pace.
        TaskExecutor* queue = slowQueue.get();
        timerManager.setTimer(
            [this, queue](uint64_t, void*) {
                if (!queue->submit("cleanDatabase", [this] { cleanDatabase(true); }))
                    compactionQueued = false;
            },
            nullptr, held ? compactionLogRetryMs : compactionStepGapMs, false);
        return;
    }
    if (compactionLogHeld.exchange(false) && result == EngineDatabase::CompactResult::compacted)
        getLogger()->i(logTag, "database cleanup goes on: no reader holds the index's log now");
    compactionQueued = false;
    switch (result) {
    case EngineDatabase::CompactResult::noDatabase:
    case EngineDatabase::CompactResult::unfinished: // stopping; the next check goes on
    case EngineDatabase::CompactResult::logHeld:
        break;
    case EngineDatabase::CompactResult::notNeeded:
        databaseNeedsCleaning = false;
        getLogger()->d(logTag,
                       "database cleanup not needed (a quarter of it or less is free), checked in %f milliseconds",
                       stopwatch.elapsedNs() / 1000000.0);
        break;
    case EngineDatabase::CompactResult::compacted:
        databaseNeedsCleaning = false;
        compactionRoomShort = false;
        getLogger()->d(logTag, "database cleanup operation completed in %f milliseconds",
                       static_cast<double>(Utils::getMonotonicMs() - compactionBeganMs.load()));
        break;
    case EngineDatabase::CompactResult::noRoom:
        // Nothing was written. Said once until a compaction gets through: the check comes back
        // every minute, and the room only when recordings are groomed.
        if (!compactionRoomShort.exchange(true))
            getLogger()->w(logTag, "database cleanup skipped: %s - tried again at each check while it lacks the room",
                           error.c_str());
        break;
    case EngineDatabase::CompactResult::failed:
        getLogger()->e(logTag, "database cleanup failed (%s)", error.c_str());
        break;
    }
}
