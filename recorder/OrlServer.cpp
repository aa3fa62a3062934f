#include "recorder/OrlServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <set>
#include <thread>
#include <utility>

#include "recorder/OrlCreationText.hpp"
#include "recorder/OrlDescriptorEstimate.hpp"
#include "recorder/OrlProcess.hpp"
#include "recorder/OstrelApi.hpp"
#include "shared/Utils.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/FreeHeapMemory.hpp"

namespace {

const char* const TAG = "OrlServer";

// Every datagram of every group waits in a pooled buffer until the engine's main queue takes it,
// and each source may hold a few decoded packets while it puts them back in order. The engine's
// own limits (4096 of each) are a backlog of about 40 ms at 100,000 packets/s: a recorder of
// thousands of groups outgrows them whenever its main queue falls behind for a moment (groups
// starting together, a busy machine), and each denial is lost audio. These limits only bound
// memory while a backlog lasts; what a configuration sets itself is kept.
constexpr uint32_t recorderActiveBuffers = 65536; // about 650 ms at 100,000 packets/s
constexpr uint32_t recorderActiveRtpPackets = 32768; // several held packets for each of thousands of sources
// Room to keep every packet buffer that comes back (about 560 bytes each): a pool that must free what
// a backlog returns and allocate it again moments later spends the receive threads' time in malloc.
constexpr uint32_t recorderPooledBufferMb = 40;
// The same for the decoded packets that thousands of sources hold at once (about 830 bytes each):
// the engine's 4 MB keeps some 5,000, and at 5,000 groups every hundredth packet was made anew.
constexpr uint32_t recorderPooledRtpMb = 16;
// Live inbound sources, process-wide, when the configuration sets no limit: as many talking sources
// as the recordings' memory quota holds at this much each. Measured in a release build
// (bench/ReceivePathBench BM_SourceMemory, 10,000 groups): a talking source holds at most 6.4 KB
// with G.711 and 25 KB with the largest decoder (Opus), its recording's audio aside (the quota
// bounds that on its own); a stopped one about 1.9 KB, which the engine counts as an eighth of a
// talking one. This is the largest with a margin.
// So 10,000 groups, each with a talking source and a stopped one between talks, take 11,250 of the
// 31,250 of the default quota, and even at two talking sources each the engine's floor of 2 a
// group does not raise it. The engine also shares it among the groups, releasing stopped sources
// first, and bounds the sources made a second from it: this only stops spoofed sources that pass
// the groups' probation (two packets in order each) from growing without end across many groups.
constexpr uint64_t recorderBytesPerSource = 32 * 1024;
constexpr uint32_t recorderMinSources = 1024;
constexpr uint32_t recorderMaxSources = 65536;

std::atomic<OrlServer*> theServer{nullptr};

// What the recorder forces on every group it creates, written in its creation text even where the
// engine's reader would give the same value without it.
const std::vector<std::string> forcedValuePaths = {"/audio/enabled", "/txAudio/encoder", "/timeline/enabled",
                                                   "/disablePacketEvents"};

// Group events the server follows, by callback slot: task name and the state the task sets.
struct GroupEventKind {
    size_t slot;
    const char* name;
    int32_t state;
    bool failure;
};

constexpr GroupEventKind groupEventKinds[] = {
    {OrlEventCallbacks::onGroupCreated, "onGroupCreated", GroupEntry::stCreated, false},
    {OrlEventCallbacks::onGroupCreateFailed, "onGroupCreateFailed", GroupEntry::stFailed, true},
    {OrlEventCallbacks::onGroupDeleted, "onGroupDeleted", GroupEntry::stDeleted, false},
    {OrlEventCallbacks::onGroupConnected, "onGroupConnected", GroupEntry::stConnected, false},
    {OrlEventCallbacks::onGroupConnectFailed, "onGroupConnectFailed", GroupEntry::stFailed, true},
    {OrlEventCallbacks::onGroupDisconnected, "onGroupDisconnected", GroupEntry::stJoined, false},
    {OrlEventCallbacks::onGroupJoined, "onGroupJoined", GroupEntry::stJoined, false},
    {OrlEventCallbacks::onGroupJoinFailed, "onGroupJoinFailed", GroupEntry::stFailed, true},
    {OrlEventCallbacks::onGroupLeft, "onGroupLeft", GroupEntry::stLeft, false},
};

const GroupEventKind* groupEventKind(size_t slot)
{
    for (const GroupEventKind& kind : groupEventKinds)
        if (kind.slot == slot)
            return &kind;
    return nullptr;
}

void engineStartedCallback(const char*)
{
    if (OrlServer* server = OrlServer::instance())
        server->onEngineStarted();
}

void engineStoppedCallback(const char*)
{
    if (OrlServer* server = OrlServer::instance())
        server->onEngineStopped();
}

template <size_t Slot> void groupCallback(const char* id, const char*)
{
    if (OrlServer* server = OrlServer::instance())
        server->onGroupEvent(Slot, id);
}

void groupAssetDiscoveredCallback(const char* id, const char*, const char*)
{
    if (OrlServer* server = OrlServer::instance())
        server->onGroupAssetDiscovered(id);
}

template <size_t Slot> void setGroupSlot(OrlEventCallbacks& table)
{
    table.slots[Slot] = reinterpret_cast<void*>(&groupCallback<Slot>);
}

// A missing export counts as a failure of the call.
template <typename F, typename... A> int callApi(F function, A... arguments)
{
    return function != nullptr ? function(arguments...) : -1;
}

const char* const certStorePrefix = "@certstore://";

bool inCertStore(const std::string& text)
{
    return text.rfind(certStorePrefix, 0) == 0;
}

// A pair that names certificate store entries: the store is the engine's, so only the engine can
// resolve them. A missing entry is named; otherwise the pair signs a probe in the engine, and the
// signature must verify against the certificate, as a recording's must.
bool storePairSigns(const ConfigurationObjects::SecurityCertificate& pair, bool storeOpen, std::string& error)
{
    const OstrelApi& api = ostrelApi();
    for (const std::string* text : {&pair.certificate, &pair.key}) {
        if (!inCertStore(*text))
            continue;
        const std::string id = text->substr(std::strlen(certStorePrefix));
        const char* pem =
            api.getCertStoreCertificatePem != nullptr ? api.getCertStoreCertificatePem(id.c_str()) : nullptr;
        if (pem == nullptr || *pem == '\0') {
            error = storeOpen ? "the certificate store has no entry '" + id + "'"
                              : "no certificate store is open for the entry '" + id + "'";
            return false;
        }
    }
    static const uint8_t probe[] = "orld signing probe";
    std::string request = pair.serialize();
    const char* made =
        api.generateSignature != nullptr ? api.generateSignature(probe, sizeof probe, request.c_str()) : nullptr;
    // The text may hold a key given inline.
    OPENSSL_cleanse(request.data(), request.size());
    if (made == nullptr || *made == '\0') {
        error = "the engine cannot sign with them (a key that is missing from the entry or does not load)";
        return false;
    }
    const std::string statement = made;
    if (api.verifySignature == nullptr || api.verifySignature(probe, sizeof probe, statement.c_str()) != 0) {
        error = "a signature made with the key does not verify against the certificate";
        return false;
    }
    return true;
}

// The pair the engine will sign recordings with: the timelines' own when complete, else the
// engine's identity. A key that does not load, or belongs to another certificate, or a store entry
// that does not exist, would save every recording unsigned or with a signature that never
// verifies.
bool signingPairUsable(const ConfigurationObjects::EnginePolicy& policy, bool storeOpen)
{
    const ConfigurationObjects::SecurityCertificate* pair = policy.recordingSigningPair();
    if (pair == nullptr)
        return true;
    // Neither: the engine takes its identity from the store entry tagged for it, or does not start.
    if (pair->certificate.empty() && pair->key.empty())
        return true;
    std::string error;
    const bool usable = inCertStore(pair->certificate) || inCertStore(pair->key)
                            ? storePairSigns(*pair, storeOpen, error)
                            : Crypto::checkCertificateAndKey(pair->certificate.c_str(), pair->key.c_str(), error);
    if (usable)
        return true;
    getLogger()->f(TAG, "timeline signing certificate and key cannot sign recordings: %s", error.c_str());
    return false;
}

uint32_t recorderSourceLimit(int32_t memoryQuotaMb)
{
    const auto bytes = static_cast<uint64_t>(
        ConfigurationObjects::EnginePolicyTimelines::megabytesToBytes(std::max(0, memoryQuotaMb)));
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(bytes / recorderBytesPerSource, recorderMinSources, recorderMaxSources));
}

std::string fipsSettingsJson(const ConfigurationObjects::FipsCryptoSettings& fips)
{
    nlohmann::json j = {{"ciphers", fips.ciphers},
                        {"curves", fips.curves},
                        {"debug", fips.debug},
                        {"enabled", fips.enabled},
                        {"path", fips.path}};
    return j.dump();
}

} // namespace

OrlServer* OrlServer::instance()
{
    return theServer.load();
}

OrlServer::OrlServer(const ConfigurationObjects::OrlServerConfiguration& serviceConfiguration)
    : configuration(serviceConfiguration)
{
    mainQueue.setName("orlSrvMainQ");
    commandLauncher.setName("cmdLauncher");
    reportWriter.setName("orlSrvReportQ");
    theServer = this;

    OrlEventCallbacks table;
    table.slots[OrlEventCallbacks::onEngineStarted] = reinterpret_cast<void*>(&engineStartedCallback);
    table.slots[OrlEventCallbacks::onEngineStopped] = reinterpret_cast<void*>(&engineStoppedCallback);
    setGroupSlot<OrlEventCallbacks::onGroupCreated>(table);
    setGroupSlot<OrlEventCallbacks::onGroupCreateFailed>(table);
    setGroupSlot<OrlEventCallbacks::onGroupDeleted>(table);
    setGroupSlot<OrlEventCallbacks::onGroupConnected>(table);
    setGroupSlot<OrlEventCallbacks::onGroupConnectFailed>(table);
    setGroupSlot<OrlEventCallbacks::onGroupDisconnected>(table);
    setGroupSlot<OrlEventCallbacks::onGroupJoined>(table);
    setGroupSlot<OrlEventCallbacks::onGroupJoinFailed>(table);
    setGroupSlot<OrlEventCallbacks::onGroupLeft>(table);
    table.slots[OrlEventCallbacks::onGroupAssetDiscovered] = reinterpret_cast<void*>(&groupAssetDiscoveredCallback);
    callApi(ostrelApi().registerEventCallbacks, static_cast<const void*>(&table));
}

OrlServer::~OrlServer()
{
    stop();
    // The engine may still hold the table; it must find no server behind it.
    OrlServer* self = this;
    theServer.compare_exchange_strong(self, nullptr);
}

bool OrlServer::start()
{
    ILogger* log = getLogger();
    if (running.load()) {
        log->w(TAG, "start requested while already running");
        return true;
    }

    if (configuration.fipsCrypto.enabled) {
        // Through the engine's export: the engine's crypto library is the one that must run FIPS.
        if (callApi(ostrelApi().setFipsCrypto, fipsSettingsJson(configuration.fipsCrypto).c_str()) != 0) {
            log->f(TAG, "failed to set FIPS crypto");
            return false;
        }
    }

    ConfigurationObjects::OrlServerStatusReportConfiguration& report = configuration.statusReport;
    if (report.enabled) {
        if (report.fileName.empty()) {
            log->w(TAG, "status reporting disable due to no file name provided");
            report.enabled = false;
        } else if (report.intervalSecs < 1) {
            report.intervalSecs = 1;
            log->w(TAG, "status reporting intervalSecs forced to %d seconds", report.intervalSecs);
        }
        // A write cut short by a crash leaves its temporary file for ever otherwise.
        if (report.enabled) {
            if (int removed = removeStatusReportLeftovers(report.fileName))
                log->i(TAG, "removed %d unfinished status report file(s) beside '%s'", removed,
                       report.fileName.c_str());
        }
    }

    mainQueue.setAcceptingTasks(true);
    commandLauncher.setAcceptingTasks(true);
    reportWriter.setAcceptingTasks(true);
    reportWriteQueued = false;
    mainQueue.start(0);
    commandLauncher.start(0);
    reportWriter.start(0);
    processMonitor.start();

    const ConfigurationObjects::WatchdogSettings& watchdog = configuration.internals.watchdog;
    if (Utils::isBeingDebugged())
        log->w(TAG, "watchdog has been disabled due to this process being debugged");
    else if (watchdog.enabled)
        mainQueue.startWatchdog(&watchdog);
    else
        log->w(TAG, "watchdog has been disabled in configuration");
    mainQueue.setSlowExecutionThreshold(static_cast<uint64_t>(std::max(0, watchdog.slowExecutionThresholdMs)));

    running = true;
    runOnMainQueue([this] {
        groupsDirty = true;
        nextStatusReportDue = 0;
    });

    const ConfigurationObjects::ExternalHealthCheckResponder& hc = configuration.externalHealthCheckResponder;
    if (hc.listenPort != 0) {
        healthCheckResponder = std::make_unique<ExternalHealthCheckResponder>(hc.listenPort, hc.immediateClose, this);
        healthCheckResponder->start();
    }

    mainTimer.start(
        "mainTimer", [this](void*) { return timerCallback(); }, this, 1000);

    if (!configuration.groupsConfigurationFileName.empty() || !configuration.groupsConfigurationFileCommand.empty()) {
        int32_t& checkSecs = configuration.groupsConfigurationFileCheckSecs;
        if (checkSecs < 0) {
            checkSecs = 60;
            log->i(TAG, "setting groupsConfigurationFileCheckSecs to %d seconds", checkSecs);
        } else if (checkSecs >= 1 && checkSecs <= 29) {
            log->w(TAG, "groupsConfigurationFileCheckSecs of %d seconds may cause excessive I/O", checkSecs);
        }
        const bool fromFile = !configuration.groupsConfigurationFileName.empty();
        std::string source =
            fromFile ? configuration.groupsConfigurationFileName : "@" + configuration.groupsConfigurationFileCommand;
        groupsWatcher = std::make_unique<ContentWatcher>();
        groupsWatcher->start(source, checkSecs, this,
                             [this, fromFile](ContentWatcher*, ContentWatcher::NotificationType_t, void*,
                                              const void* data, size_t length) {
                                 if (fromFile)
                                     processGroupsConfigurationFileChange(configuration.groupsConfigurationFileName);
                                 else
                                     processGroupsConfigurationContentChange(static_cast<const char*>(data), length);
                             });
    }

    if (!configuration.certStoreFileName.empty()) {
        int result = callApi(ostrelApi().openCertStore, configuration.certStoreFileName.c_str(),
                             configuration.certStorePasswordHex.c_str());
        if (result != 0) {
            log->f(TAG, "ostrelOpenCertStore() failed with error code %d", result);
            return false;
        }
    }

    ConfigurationObjects::EnginePolicy& policy = configuration.enginePolicy;
    policy.timelines.enabled = true;
    policy.audio.enabled = true;
    policy.audio.hardwareEnabled = false;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;
    ConfigurationObjects::TuningSettings& tuning = policy.internals.tuning;
    if (tuning.maxActiveBufferObjects == 0)
        tuning.maxActiveBufferObjects = recorderActiveBuffers;
    if (tuning.maxPooledBufferMb == 0)
        tuning.maxPooledBufferMb = recorderPooledBufferMb;
    if (tuning.maxActiveRtpObjects == 0)
        tuning.maxActiveRtpObjects = recorderActiveRtpPackets;
    if (tuning.maxPooledRtpMb == 0)
        tuning.maxPooledRtpMb = recorderPooledRtpMb;
    if (tuning.maxActiveRtpProcessors == 0)
        tuning.maxActiveRtpProcessors = recorderSourceLimit(policy.timelines.maxMemMb);

    if (!signingPairUsable(policy, !configuration.certStoreFileName.empty()))
        return false;
    int result = callApi(ostrelApi().initialize, policy.serialize().c_str(), "{}", static_cast<const char*>(nullptr));
    if (result != 0) {
        log->f(TAG, "ostrelInitialize() failed with error code %d", result);
        return false;
    }
    result = callApi(ostrelApi().start);
    if (result != 0) {
        log->f(TAG, "ostrelStart() failed with error code %d", result);
        return false;
    }

    if (configuration.configurationCheckSignalName.empty()) {
        log->w(TAG, "no configurationCheckSignalName provided - signalled change will not be supported");
        return true;
    }
    std::string signalName = Utils::expandEnvironmentReferences(
        Utils::replaceAll(configuration.configurationCheckSignalName, "${id}", configuration.id));
    log->i(TAG, "configuration check semaphore name is '%s'", signalName.c_str());
    checkSignalName = signalName;
    if (!signalListener.start(
            signalName, [](void* owner) { static_cast<OrlServer*>(owner)->onCheckConfigurationSignalled(); }, this))
        log->e(TAG, "failed to start the configuration signal listener with a name of '%s'", signalName.c_str());
    return true;
}

void OrlServer::stop()
{
    if (!running.load())
        return;
    ILogger* log = getLogger();
    log->d(TAG, "stopping...");
    running = false;

    signalListener.stop();
    // The name outlives every process on Linux; one made from a generated id would be left
    // behind by every run.
    if (!checkSignalName.empty()) {
        NamedSemaphore::unlink(checkSignalName);
        checkSignalName.clear();
    }

    if (engineStarted.load()) {
        engineStoppedSignal.reset();
        int result = callApi(ostrelApi().stop);
        // Only a stop the engine accepted ends with the engine-stopped event; waiting for it
        // otherwise would hang until the process is killed.
        if (result == 0)
            engineStoppedSignal.wait();
        else
            log->e(TAG, "ostrelStop() failed with error code %d", result);
        engineStarted = false;
    }
    callApi(ostrelApi().shutdown);
    // Saves that failed while the engine stopped would otherwise never be told.
    logSaveFailures();

    if (groupsWatcher) {
        groupsWatcher->stop();
        groupsWatcher.reset();
    }
    mainTimer.stop();
    if (healthCheckResponder) {
        healthCheckResponder->stop();
        healthCheckResponder.reset();
    }

    runOnMainQueue([this] { deleteAllEntries(); });

    processMonitor.stop();
    mainQueue.stopWatchdog();

    // A report being written is finished (its command may still be queued, and is drained below).
    reportWriter.setAcceptingTasks(false);
    reportWriter.stop();
    commandLauncher.setAcceptingTasks(false);
    while (!commandLauncher.isIdle())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    commandLauncher.stop();
    mainQueue.stop();
    log->d(TAG, "stopped");
}

void OrlServer::deleteAllEntries()
{
    for (const auto& [id, entry] : groups)
        getLogger()->d(TAG, "doCleanup deleting group %s", id.c_str());
    releaseOffTheQueue(std::exchange(groups, {}));
    releaseOffTheQueue(std::move(groupsApply));
    releaseOffTheQueue(std::move(pendingApply));
    groupsCheck.reset();
    creationsWaiting.clear();
    creationsInFlight = 0;
    foreignAnswersAhead.clear();
}

void OrlServer::onHealthCheck()
{
    healthCheckCount.fetch_add(1);
}

void OrlServer::onEngineStarted()
{
    getLogger()->d(TAG, "onEngineStarted");
    engineStarted = true;
}

void OrlServer::onEngineStopped()
{
    getLogger()->d(TAG, "onEngineStopped");
    engineStarted = false;
    engineStoppedSignal.notify();
}

void OrlServer::onGroupEvent(size_t slot, const char* id)
{
    const GroupEventKind* kind = groupEventKind(slot);
    if (kind == nullptr)
        return;
    std::string groupId = id != nullptr ? id : "";
    auto task = [this, kind, groupId]() {
        const bool creationAnswer =
            kind->slot == OrlEventCallbacks::onGroupCreated || kind->slot == OrlEventCallbacks::onGroupCreateFailed;
        GroupEntry* entry = findGroup(groupId);
        if (!claimGroupEvent(groupId, entry, kind->slot)) {
            // A creation answer for an id without an entry is foreign or of a removed entry,
            // whose window share forgetCreationsOf gave back.
            if (entry != nullptr)
                getLogger()->d(TAG, "%s : '%s' is not the group the recorder made - ignored", kind->name,
                               groupId.c_str());
            return;
        }
        if (creationAnswer)
            noteCreationAnswered();
        std::string line = std::string(kind->name) + " : '%s'";
        if (kind->failure)
            getLogger()->e(TAG, line.c_str(), entry->id.c_str());
        else
            getLogger()->d(TAG, line.c_str(), entry->id.c_str());
        entry->state = kind->state;
        if (kind->slot == OrlEventCallbacks::onGroupCreated) {
            int result = callApi(ostrelApi().joinGroup, entry->id.c_str());
            if (result != 0) {
                getLogger()->e(TAG, "ostrelJoinGroup faled for : '%s' with code %d", entry->id.c_str(), result);
                entry->state = GroupEntry::stFailed;
            }
        }
        // After the join: it goes to the engine ahead of the creation this answer makes room for.
        if (creationAnswer)
            sendWaitingCreations();
    };
    if (!mainQueue.submit(kind->name, std::move(task)))
        getLogger()->w(TAG, "%s for '%s' lost: the main queue refused it", kind->name, groupId.c_str());
}

void OrlServer::onGroupAssetDiscovered(const char* id)
{
    std::string groupId = id != nullptr ? id : "";
    auto task = [this, groupId]() {
        ++foreignAnswersAhead[groupId];
        if (findGroup(groupId) != nullptr)
            getLogger()->w(TAG,
                           "onGroupAssetDiscovered : '%s' - a discovered device's group holds the id of a "
                           "configured group until the recorder makes its own",
                           groupId.c_str());
    };
    if (!mainQueue.submit("onGroupAssetDiscovered", std::move(task)))
        getLogger()->w(TAG, "onGroupAssetDiscovered for '%s' lost: the main queue refused it", groupId.c_str());
}

bool OrlServer::claimGroupEvent(const std::string& id, GroupEntry* entry, size_t slot)
{
    if (slot == OrlEventCallbacks::onGroupCreated || slot == OrlEventCallbacks::onGroupCreateFailed) {
        // The engine answers in the order it was asked: an asset's group announced before this
        // answer takes it first, whether or not the id has an entry (yet).
        auto foreign = foreignAnswersAhead.find(id);
        if (foreign != foreignAnswersAhead.end()) {
            if (--foreign->second == 0)
                foreignAnswersAhead.erase(foreign);
            return false;
        }
        if (entry == nullptr || entry->creationsAsked == 0)
            return false;
        --entry->creationsAsked;
        entry->engineGroupIsOurs = slot == OrlEventCallbacks::onGroupCreated;
        return true;
    }
    if (entry == nullptr || !entry->engineGroupIsOurs)
        return false;
    if (slot == OrlEventCallbacks::onGroupDeleted)
        entry->engineGroupIsOurs = false;
    return true;
}

void OrlServer::forgetCreationsOf(const GroupEntry& entry)
{
    for (uint32_t n = 0; n < entry.creationsAsked; ++n)
        noteCreationAnswered();
}

bool OrlServer::runOnMainQueue(const std::function<void()>& fn)
{
    return mainQueue.submitAndWait("runOnMainQueue", [&fn] { fn(); });
}

std::vector<GroupEntry> OrlServer::groupsSnapshot()
{
    std::vector<GroupEntry> copy;
    runOnMainQueue([&] {
        for (const auto& [id, entry] : groups)
            copy.push_back(entry);
    });
    return copy;
}

bool OrlServer::timerCallback()
{
    if (!running.load())
        return true;
    if (!mainQueue.submit(
            "timerCallback", [this] { performHousekeeping(); }, 0, nullptr, 2))
        getLogger()->f(TAG, "TaskExecutor enqueue failure for timerCallback()");
    return true;
}

void OrlServer::performHousekeeping()
{
    auto task = [this] {
        if (!engineStarted.load())
            return;
        logSaveFailures();
        produceStatusReportIfNeeded();
        releaseHeapMemoryIfDue();
        // Not while a configuration is half applied: it has entries marked stale that it still names.
        if (groupsDirty && groupsApply == nullptr && groupsCheck == nullptr) {
            checkOnGroups();
            groupsDirty = false;
        } else if (!creationsWaiting.empty() && creationsInFlight > 0
                   && clock->nowMs() - lastCreationProgressMs >= creationAnswerTimeoutMs) {
            getLogger()->w(TAG, "no answer to %zu group creation(s) for %lld ms - creating the %zu waiting groups",
                           creationsInFlight, static_cast<long long>(creationAnswerTimeoutMs), creationsWaiting.size());
            creationsInFlight = 0;
            sendWaitingCreations();
        }
    };
    if (!mainQueue.submit("performHousekeeping", std::move(task), 0, nullptr, 4))
        getLogger()->f(TAG, "TaskExecutor enqueue failure for performHousekeeping()");
}

// A flood of senders or a save backlog can leave hundreds of megabytes freed but kept by the
// allocator; an unattended recorder should not sit at its worst moment's size for months.
void OrlServer::releaseHeapMemoryIfDue()
{
    const int64_t now = clock->nowMs();
    if (now < nextHeapReleaseMs)
        return;
    nextHeapReleaseMs = now + heapReleaseIntervalMs;
    releaseFreeHeapMemory(heapReleaseThresholdBytes);
}

// ---- groups configuration --------------------------------------------------------------------

void OrlServer::processGroupsConfigurationFileChange(const std::string& path)
{
    if (!running.load())
        return;
    getLogger()->d(TAG, "processGroupsConfigurationFileChange '%s'", path.c_str());
    errno = 0;
    std::string text = Utils::readFile(path);
    if (text.empty()) {
        const int error = errno;
        // An empty file is most often one being written: the groups go on as they run, which is no
        // failure of the recorder and no reason for a fatal line.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(path, ignored) && std::filesystem::file_size(path, ignored) == 0)
            getLogger()->w(TAG, "groups configuration '%s' is empty - groups kept as they are", path.c_str());
        else
            getLogger()->f(TAG, "could not read groups configuration from '%s' err=%d", path.c_str(), error);
        return;
    }
    loadAndQueue(text, "processGroupsConfigurationFileChange");
}

void OrlServer::processGroupsConfigurationContentChange(const char* text, size_t length)
{
    // A command answers "0" (or nothing) when it has nothing new to say.
    if (!running.load() || text == nullptr || length == 0 || text[0] == '0')
        return;
    getLogger()->d(TAG, "processGroupsConfigurationContentChange");
    loadAndQueue(std::string(text, length), "processGroupsConfigurationContentChange");
}

void OrlServer::loadAndQueue(const std::string& text, const char* taskName)
{
    OrlGroupsConfiguration loaded;
    std::string reason;
    if (!loaded.deserialize(text, &reason)) {
        getLogger()->e(TAG, "loadGroupsConfigurationFromJson cannot deserialize json");
        getLogger()->e(TAG, "groups configuration kept as it was: %s", reason.c_str());
        return;
    }
    auto task = [this, apply = prepareGroupsApply(std::move(loaded))]() mutable { beginGroupsApply(std::move(apply)); };
    if (!mainQueue.submit(taskName, std::move(task), 0, nullptr, 1))
        getLogger()->e(TAG, "TaskExecutor enqueue failure for %s()", taskName);
}

void OrlServer::onCheckConfigurationSignalled()
{
    getLogger()->d(TAG, "onCheckConfigurationSignalled");
    // The file is read and parsed off the main queue: a slow disk and a large file would hold it.
    auto task = [this] {
        if (!running.load())
            return;
        if (!configuration.groupsConfigurationFileName.empty())
            processGroupsConfigurationFileChange(configuration.groupsConfigurationFileName);
        else if (!configuration.groupsConfigurationFileCommand.empty())
            rereadGroupsFromCommand();
    };
    commandLauncher.submit("onCheckConfigurationSignalled", std::move(task));
}

void OrlServer::rereadGroupsFromCommand()
{
    // The command may run for seconds: never on the main queue.
    std::string command = configuration.groupsConfigurationFileCommand;
    commandLauncher.submit("onCheckConfigurationSignalled", [this, command] {
        std::string output = Utils::runCommand(getLogger(), TAG, command, ContentWatcher::commandTimeoutMs);
        processGroupsConfigurationContentChange(output.data(), output.size());
    });
}

GroupEntry* OrlServer::findGroup(const std::string& id)
{
    auto it = groups.find(id);
    return it != groups.end() ? &it->second : nullptr;
}

namespace {

// What the recorder asks of every group: recorded, without packet events, and through the relay
// override when one is given. The same whenever it is applied.
void forceRecorderValues(ConfigurationObjects::Group& group)
{
    group.timeline.enabled = true;
    group.disablePacketEvents = true;
    // The override is every group's only relay server: a cluster of the group's own beside it would
    // make the engine refuse the group.
    if (const ConfigurationObjects::Quaystone* relay = orlProcess().quaystoneOverride.get()) {
        group.quaystones = {*relay};
        group.quaystoneCluster.quaystones.clear();
    }
}

} // namespace

std::unique_ptr<OrlServer::GroupsApply> OrlServer::prepareGroupsApply(OrlGroupsConfiguration loaded)
{
    auto apply = std::make_unique<GroupsApply>();
    apply->loaded = std::move(loaded);
    std::vector<ConfigurationObjects::Group>& groups = apply->loaded.groups;
    const std::vector<std::string>& refusals = apply->loaded.refusals;
    std::map<std::string, size_t> lastEntryOf;
    for (size_t index = 0; index < groups.size(); ++index) {
        forceRecorderValues(groups[index]);
        lastEntryOf[groups[index].id] = index;
    }
    apply->used.resize(groups.size());
    // Groups of the same relay servers share one link.
    std::set<std::string> relayClusters;
    for (size_t index = 0; index < groups.size(); ++index) {
        apply->used[index] = lastEntryOf[groups[index].id];
        if (apply->used[index] != index || (index < refusals.size() && !refusals[index].empty()))
            continue;
        ++apply->accepted;
        const ConfigurationObjects::Group& group = groups[index];
        if (group.quaystones.empty() && group.quaystoneCluster.quaystones.empty())
            continue;
        std::string cluster = group.quaystoneCluster.serialize();
        for (const ConfigurationObjects::Quaystone& relay : group.quaystones)
            cluster += relay.serialize();
        relayClusters.insert(std::move(cluster));
    }
    apply->relayClusters = relayClusters.size();
    return apply;
}

void OrlServer::beginGroupsApply(std::unique_ptr<GroupsApply> apply)
{
    // The engine's groups are being brought to the table: the new list waits for that to end (a
    // later one takes its place meanwhile).
    if (groupsCheck != nullptr) {
        releaseOffTheQueue(std::move(pendingApply));
        pendingApply = std::move(apply);
        return;
    }
    if (groupsApply != nullptr) {
        getLogger()->i(TAG,
                       "groups configuration changed while the previous one was being applied (%zu of %zu "
                       "groups read) - the new one is applied instead",
                       groupsApply->next, groupsApply->loaded.groups.size());
        releaseOffTheQueue(std::move(groupsApply));
    }
    // Every entry is stale until a group of the list names it; a change that replaces one under
    // way starts over, so what the table ends with is what the newest list asks, as if the earlier
    // one had been read whole first.
    for (auto& [id, entry] : groups)
        entry.stale = true;
    apply->generation = ++groupsApplyGeneration;
    groupsApply = std::move(apply);
    applyGroupsSlice(groupsApplyGeneration);
}

void OrlServer::applyGroupsSlice(uint64_t generation)
{
    // A slice queued for an apply that a newer one replaced.
    if (groupsApply == nullptr || groupsApply->generation != generation)
        return;
    GroupsApply& apply = *groupsApply;
    std::vector<ConfigurationObjects::Group>& list = apply.loaded.groups;
    const int64_t sliceStartNs = Utils::getMonotonicNs();
    size_t taken = 0;
    while (apply.next < list.size()) {
        if (taken >= groupsSliceLeast && Utils::getMonotonicNs() - sliceStartNs >= groupsSliceNs)
            break;
        const size_t index = apply.next++;
        ++taken;
        const size_t used = apply.used[index];
        // Two entries of one id would each be compared with what the other left, and the group
        // recreated at every reading: the later one is taken alone, as an edit appended to the list
        // means.
        if (used != index) {
            getLogger()->w(TAG,
                           "groups configuration names group '%s' more than once - entry %zu is used, entry %zu "
                           "ignored",
                           list[index].id.c_str(), used + 1, index + 1);
            continue;
        }
        const std::string& refusal =
            index < apply.loaded.refusals.size() ? apply.loaded.refusals[index] : std::string();
        try {
            processGroup(list[index], refusal);
        } catch (const std::exception& ex) {
            // What is read so far stands; the entries not reached yet keep their groups rather
            // than being deleted as no longer listed.
            getLogger()->e(TAG, "groups configuration stops at group %zu: %s", index + 1, ex.what());
            for (size_t rest = index + 1; rest < list.size(); ++rest)
                if (GroupEntry* entry = findGroup(list[rest].id))
                    entry->stale = false;
            apply.next = list.size();
        }
    }
    if (apply.next >= list.size()) {
        finishGroupsApply();
        return;
    }
    // At the back of the queue: what came in meanwhile (the watchdog's probe, the engine's
    // events) runs first.
    if (!mainQueue.submit(
            "applyGroupsConfiguration", [this, generation] { applyGroupsSlice(generation); }, 0, nullptr, 1)) {
        // Only a stopping queue refuses: nothing is deleted for a list read in part.
        for (auto& [id, entry] : groups)
            entry.stale = false;
        releaseOffTheQueue(std::move(groupsApply));
    }
}

void OrlServer::finishGroupsApply()
{
    ILogger* log = getLogger();
    for (const auto& [id, entry] : groups)
        if (entry.stale)
            log->d(TAG, "processGroupsConfiguration deleting unused group %s", id.c_str());
    warnWhenDescriptorsAreShort(groupsApply->accepted, groupsApply->relayClusters);
    releaseOffTheQueue(std::move(groupsApply));
    groupsDirty = true;
    performHousekeeping();
}

namespace {

// The report shows the name of the configuration the entry holds: after a rename, the new one.
void takeGroup(GroupEntry& entry, const ConfigurationObjects::Group& group)
{
    entry.group = group;
    entry.name = group.name;
}

} // namespace

void OrlServer::processGroup(ConfigurationObjects::Group& group, const std::string& refusal)
{
    ILogger* log = getLogger();
    forceRecorderValues(group);
    GroupEntry* entry = findGroup(group.id);
    if (entry == nullptr) {
        GroupEntry added;
        added.id = group.id;
        takeGroup(added, group);
        if (!refusal.empty()) {
            // It alone fails, as a group whose creation the engine refused would, and the others
            // are created and recorded.
            added.state = GroupEntry::stFailed;
            added.refused = true;
            added.refusalLogged = refusal;
            log->e(TAG, "%s - the group is not created", refusal.c_str());
        } else {
            log->d(TAG, "processGroupsConfiguration adding group %s", group.id.c_str());
        }
        groups.emplace(group.id, std::move(added));
        return;
    }
    // The first of this pass to name the id; a later one is compared with what the first left.
    const bool firstThisPass = entry->stale;
    entry->stale = false;
    if (!refusal.empty()) {
        // A created group keeps running as it was configured: it would be deleted before the
        // engine refused its new configuration.
        if (firstThisPass && !entry->refused)
            entry->recreate = false;
        if (entry->refused)
            takeGroup(*entry, group);
        if (entry->refusalLogged != refusal) {
            entry->refusalLogged = refusal;
            if (entry->refused)
                log->e(TAG, "%s - the group is not created", refusal.c_str());
            else
                log->e(TAG, "%s - the group stays as it runs", refusal.c_str());
        }
        return;
    }
    entry->refusalLogged.clear();
    if (entry->refused) {
        // Never handed to the engine: created as a new group, with nothing to delete first.
        entry->refused = false;
        entry->recreate = false;
        entry->state = GroupEntry::stWanted;
        takeGroup(*entry, group);
        log->d(TAG, "processGroupsConfiguration adding group %s", group.id.c_str());
        return;
    }
    // A recreation asked for by an earlier pass and not yet made stays asked for: the engine still
    // runs the group as it was before that pass.
    if (entry->group.serialize() != group.serialize()) {
        entry->recreate = true;
        takeGroup(*entry, group);
        log->d(TAG, "processGroupsConfiguration recreating group %s", group.id.c_str());
    } else {
        log->d(TAG, "processGroupsConfiguration nothing to do for group %s", group.id.c_str());
    }
}

void OrlServer::checkOnGroups()
{
    if (groups.empty())
        return;
    groupsCheck = std::make_unique<GroupsCheck>();
    groupsCheck->generation = ++groupsApplyGeneration;
    checkGroupsSlice(groupsCheck->generation);
}

void OrlServer::checkGroupsSlice(uint64_t generation)
{
    if (groupsCheck == nullptr || groupsCheck->generation != generation)
        return;
    GroupsCheck& check = *groupsCheck;
    ILogger* log = getLogger();
    const int64_t sliceStartNs = Utils::getMonotonicNs();
    size_t taken = 0;
    // No key is added or removed meanwhile: a new configuration waits for the check to end.
    auto it = check.begun ? groups.upper_bound(check.after) : groups.begin();
    check.begun = true;
    std::vector<std::map<std::string, GroupEntry>::node_type> removed;
    while (it != groups.end()) {
        if (taken >= groupsSliceLeast && Utils::getMonotonicNs() - sliceStartNs >= groupsSliceNs)
            break;
        ++taken;
        const std::string& id = it->first;
        GroupEntry& entry = it->second;
        check.after = id;
        if (entry.stale) {
            log->d(TAG, "checkOnGroups deleting unused group %s", id.c_str());
            // A refused group never reached the engine.
            if (!entry.refused)
                callApi(ostrelApi().deleteGroup, id.c_str());
            forgetCreationsOf(entry);
            removed.push_back(groups.extract(it++));
            continue;
        }
        if (entry.recreate) {
            log->d(TAG, "checkOnGroups deleting recreatable group %s", id.c_str());
            callApi(ostrelApi().deleteGroup, id.c_str());
        }
        ++it;
    }
    releaseOffTheQueue(std::move(removed));
    if (it != groups.end()) {
        if (!mainQueue.submit(
                "checkOnGroups", [this, generation] { checkGroupsSlice(generation); }, 0, nullptr, 4)) {
            // Only a stopping queue refuses.
            groupsCheck.reset();
        }
        return;
    }
    finishGroupsCheck();
}

void OrlServer::finishGroupsCheck()
{
    groupsCheck.reset();

    for (auto& [id, entry] : groups) {
        if (!entry.recreate && entry.state != GroupEntry::stWanted)
            continue;
        entry.recreate = false;
        entry.state = GroupEntry::stCreating;
        // A group already waiting is made from its configuration of the moment it is sent.
        if (!entry.creationWaiting) {
            entry.creationWaiting = true;
            creationsWaiting.push_back(id);
        }
    }
    sendWaitingCreations();
    if (pendingApply != nullptr)
        beginGroupsApply(std::move(pendingApply));
}

void OrlServer::noteCreationAnswered()
{
    if (creationsInFlight > 0)
        --creationsInFlight;
    lastCreationProgressMs = clock->nowMs();
}

void OrlServer::sendWaitingCreations()
{
    ILogger* log = getLogger();
    while (creationsInFlight < maxCreationsInFlight && !creationsWaiting.empty()) {
        const std::string id = std::move(creationsWaiting.front());
        creationsWaiting.pop_front();
        GroupEntry* entry = findGroup(id);
        // Deleted, or listed again by a later pass, since it was queued.
        if (entry == nullptr || !entry->creationWaiting)
            continue;
        entry->creationWaiting = false;
        // The creation values go into a copy: the entry keeps the group as configured, so the
        // next pass compares like with like and does not recreate every group each time.
        ConfigurationObjects::Group created = entry->group;
        created.audio.enabled = false;
        if (created.txAudio.encoder == 0)
            created.txAudio.encoder = 1;
        const std::string json = OrlCreationText::of(created, forcedValuePaths);
        log->d(TAG, "checkOnGroups creating group %s", id.c_str());
        if (callApi(ostrelApi().createGroup, json.c_str()) != 0) {
            entry->state = GroupEntry::stFailed;
            continue;
        }
        ++entry->creationsAsked;
        if (creationsInFlight == 0)
            lastCreationProgressMs = clock->nowMs();
        ++creationsInFlight;
    }
}

// ---- status report ---------------------------------------------------------------------------

void OrlServer::produceStatusReportIfNeeded()
{
    const ConfigurationObjects::OrlServerStatusReportConfiguration& settings = configuration.statusReport;
    int64_t now = clock->nowMs();
    if (!settings.enabled || now < nextStatusReportDue)
        return;

    OrlStatusReportInputs inputs;
    inputs.queue = mainQueue.getStatistics();
    statusFigures.update(static_cast<uint64_t>(now), healthCheckCount.load(), inputs.queue.opsExecuted);
    nextStatusReportDue = now + static_cast<int64_t>(settings.intervalSecs) * 1000;

    inputs.id = configuration.id;
    inputs.hostName = Utils::getHostName();
    inputs.version = orlProcess().version;
    int64_t epochMs = Utils::getEpochMs();
    inputs.ts = static_cast<uint64_t>(epochMs / 1000);
    int64_t startMs = orlProcess().programStartMs;
    inputs.uptime = epochMs > startMs && startMs > 0 ? static_cast<uint64_t>((epochMs - startMs) / 1000) : 0;
    inputs.systemCpuLoad = processMonitor.getCpuLoad();
    inputs.healthChecks = healthCheckCount.load();
    inputs.includeGroupDetail = settings.includeGroupDetail;
    for (const auto& [id, entry] : groups)
        inputs.groups.push_back({entry.id, entry.name, entry.state});

    inputs.failedSaves = lastSaveFailures.load();
    uint64_t unwrittenRows = 0;
    if (callApi(ostrelApi().getTimelineRowsUnwritten, &unwrittenRows) == 0)
        inputs.unwrittenRows = unwrittenRows;
    uint64_t groomedRowsWaiting = 0;
    uint64_t rebuildFilesWaiting = 0;
    if (callApi(ostrelApi().getTimelineIndexWaits, &groomedRowsWaiting, &rebuildFilesWaiting) == 0) {
        inputs.groomedRowsWaiting = groomedRowsWaiting;
        inputs.rebuildWaiting = rebuildFilesWaiting;
    }

    // Written off this queue: a file write can stall for seconds (a slow disk, a remount), and this
    // queue's watchdog would take that for a hang and end the process with recordings in progress.
    // One write at a time; while one is stuck, later reports are skipped rather than piled up.
    if (reportWriteQueued.exchange(true)) {
        getLogger()->w(TAG, "status report to '%s' skipped: the previous one is still being written",
                       settings.fileName.c_str());
        return;
    }
    std::string command =
        settings.runCmd.empty()
            ? std::string()
            : Utils::expandEnvironmentReferences(Utils::replaceAll(settings.runCmd, "${fn}", settings.fileName));
    auto write = [this, now, fileName = settings.fileName, text = buildStatusReport(inputs, statusFigures),
                  command = std::move(command)] {
        const bool written = writeStatusReport(fileName, text);
        reportWriteQueued = false;
        if (!written) {
            // A missing folder fails every report alike: one line an interval says so.
            if (const char* note = reportFailedLine.admit(now))
                getLogger()->e(TAG, "failed to write status report to '%s'%s", fileName.c_str(), note);
            return;
        }
        if (command.empty())
            return;
        commandLauncher.submit("produceStatusReportIfNeeded", [command] {
            getLogger()->d(TAG, "launching '%s'", command.c_str());
            Utils::runCommand(getLogger(), TAG, command, 15000);
        });
    };
    if (!reportWriter.submit("produceStatusReportIfNeeded", std::move(write)))
        reportWriteQueued = false;
}

void OrlServer::logSaveFailures()
{
    uint64_t failed = 0;
    if (callApi(ostrelApi().getTimelineSaveFailures, &failed) != 0)
        return;
    const uint64_t before = lastSaveFailures.exchange(failed);
    if (failed > before)
        getLogger()->e(TAG, "%llu recording(s) could not be saved - %llu lost since the start",
                       static_cast<unsigned long long>(failed - before), static_cast<unsigned long long>(failed));
}

void OrlServer::warnWhenDescriptorsAreShort(size_t accepted, size_t relayClusters)
{
    const uint64_t limit = orlProcess().openFileLimit;
    if (limit == 0)
        return;
    const OrlDescriptorEstimate estimate =
        OrlDescriptorEstimate::of(accepted, relayClusters, configuration.enginePolicy.internals.timelineSaveWorkers,
                                  std::thread::hardware_concurrency());
    const uint64_t needed = estimate.total();
    if (needed <= limit || accepted == descriptorsWarnedFor)
        return;
    descriptorsWarnedFor = accepted;
    const auto shown = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    getLogger()->w(TAG,
                   "open file limit of %llu cannot cover %zu groups (about %llu descriptors needed: %llu for their "
                   "sockets, up to %llu for rejoins under way, %llu for relay connections, up to %llu for "
                   "recordings saved at once, %llu for the rest) - recordings will be lost; raise the limit "
                   "(LimitNOFILE)",
                   shown(limit), accepted, shown(needed), shown(estimate.groupSockets), shown(estimate.rejoinSockets),
                   shown(estimate.relayConnections), shown(estimate.savesAtOnce),
                   shown(OrlDescriptorEstimate::reserved));
}

template <typename Dead> void OrlServer::releaseOffTheQueue(Dead&& dead)
{
    // Thousands of group configurations take the main queue seconds to free on a busy machine.
    commandLauncher.submit("releaseGroups", [gone = std::forward<Dead>(dead)]() mutable { (void)gone; });
}
