// The lifecycle exports: library init and deinit, ostrelInitialize, start, stop and shutdown, and
// the engine's stop report.
#include "engine/api/LibraryLifecycle.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/EventRelay.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/api/NotificationSinks.hpp"
#include "engine/api/RequestExports.hpp"
#include "engine/core/Engine.hpp"
#include "engine/core/EngineDatabase.hpp"
#include "engine/groups/GroupActivity.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "ostrel.h"
#include "shared/Crypto.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/config/Identity.hpp"
#include "shared/logging/ConsoleLogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/NetworkUtils.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/Environment.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/tasks/ApiCallPacer.hpp"
#include "shared/text/TextUtils.hpp"

#ifndef OSTREL_BUILD_HOST
#define OSTREL_BUILD_HOST "unknown"
#endif

using Interface::logTag;

namespace {

// Set while ostrelStart stops an engine whose start failed: that stop is no event for the host,
// which never heard of a start.
std::atomic<bool> quietStop{false};

constexpr const char* engineSinkTag = "MyEngineNotifications";
// How long a refused ostrelInitialize waits for the host's log hook to take the lines that say why.
constexpr int refusalDeliveryWaitMs = 5000;

// The lifecycle exports run one at a time: two initialisations at once would each build an engine,
// two shutdowns would delete the same queues. A caller that finds another one running waits for it
// and then answers for the state that one left.
std::mutex lifecycleMutex;

// Host threads wait for the lifecycle lock. The threads of task executors (the interface's queues,
// where host callbacks and the log hook run, and the engine's) only try: the call in progress may
// be waiting for exactly that thread, to run its task or to join it.
std::unique_lock<std::mutex> takeLifecycleLock()
{
    if (TaskExecutor::current() == nullptr)
        return std::unique_lock<std::mutex>(lifecycleMutex);
    return std::unique_lock<std::mutex>(lifecycleMutex, std::try_to_lock);
}

// What a stop asked for during the start needs of it: the start ends soon instead of first waiting
// for another process's lock on the index or finishing a rebuild of the index (minutes on a large
// store). Both hold until the engine's stop closes the index. Only a start under way, or the engine
// it started, is cut: one asked for while nothing runs would carry over to a later start (a later
// life's too) and end its rebuild for a stop nobody asked for. A start clears what a cut that
// raced with the last stop left.
bool cutStartShort()
{
    const int state = Interface::getRunState();
    if (state != rsStarting && state != rsStarted)
        return false;
    EngineDatabase::stopWaitingForLocksUntilClose();
    TimelineManager::cutStartShort();
    return true;
}

void forgetEarlierCuts()
{
    EngineDatabase::resumeWaitingForLocks();
    TimelineManager::resumeFullStarts();
}

int refuseWhileBusy(const char* exportName, int result)
{
    getLogger()->e(logTag, "%s: another lifecycle call is in progress and cannot be waited for on this thread",
                   exportName);
    return result;
}

// Why the policy text cannot be read, without quoting it: it holds the private key.
bool readPolicy(ConfigurationObjects::EnginePolicy& policy, const std::string& text, std::string& reason)
{
    if (text.empty()) {
        reason = "the text is empty";
        return false;
    }
    try {
        const nlohmann::json parsed = ConfigurationObjects::parseJsonText(text);
        (void)parsed;
    } catch (const nlohmann::json::parse_error& e) {
        reason = "not valid JSON (near byte " + std::to_string(e.byte) + ")";
        return false;
    } catch (const ConfigurationObjects::JsonNestedTooDeeply& e) {
        reason = e.what();
        return false;
    } catch (const std::exception&) {
        reason = "not valid JSON";
        return false;
    }
    if (!policy.deserialize(text)) {
        reason = "a member has a value of the wrong type or a required member is missing";
        return false;
    }
    return true;
}

void logInterface(int level, const NetworkInterfaceInfo& nic, bool asChoice)
{
    const char* format = asChoice ? "nic: name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, "
                                    "loopBack=%d, supportsMulticast=%d"
                                  : "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, "
                                    "loopBack=%d, supportsMulticast=%d";
    std::string addresses = nic.addressesText();
    if (addresses.empty())
        addresses = nic.address;
    if (level == ILogger::levelFatal)
        getLogger()->f(logTag, format, nic.name, nic.friendlyName, nic.description, nic.family, addresses.c_str(),
                       nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
    else
        getLogger()->i(logTag, format, nic.name, nic.friendlyName, nic.description, nic.family, addresses.c_str(),
                       nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
}

// The bootstrap task: makes and sets up the engine on "apiCallQ". Any failure leaves -4.
void initializeEngineTask(const std::string& policy, const std::string& identity, const std::string& third, int* result)
{
    GlobalVars* vars = Interface::globalVars.load();
    auto* engine = new Engine();
    engine->setOwner(&interfaceEngineOwner());
    if (vars != nullptr)
        engine->setDiscoveryState(&vars->discovery);
    setInterfaceEngine(engine);
    if (!engine->performInitialization() || vars == nullptr)
        return;
    engine->setCertStore(&vars->certStore);
    if (!NotificationSinks::subscribe(*engine))
        return;
    engine->setInitializationText(third.c_str());
    engine->setUserIdentity(identity.c_str());
    if (!engine->setPolicy(policy.c_str()))
        return;
    Interface::engineReady = true;
    *result = arOk;
}

TaskExecutor* makeQueue(const char* name, size_t bound)
{
    auto* queue = new TaskExecutor();
    queue->setName(name);
    if (bound > 0)
        queue->setMaxQueueDepth(bound);
    queue->start(0);
    return queue;
}

void deleteQueue(TaskExecutor* queue)
{
    if (queue == nullptr)
        return;
    queue->stop();
    delete queue;
}

// Notification queues whose worker was still inside the host's code (its log hook, a callback)
// when a refused ostrelInitialize had waited as long as it says it does: stopped but not joined,
// so the refusal keeps its bound whatever the host does. Each is deleted by a later lifecycle
// call once its worker has come back; until then it is kept here, where the worker's executor
// stays reachable. Made once and never destroyed: the worker may come back while the process
// ends. Guarded by the lifecycle lock.
std::vector<TaskExecutor*>& queuesLeftBehind()
{
    static auto* queues = new std::vector<TaskExecutor*>();
    return *queues;
}

void leaveQueueBehind(TaskExecutor* queue)
{
    queue->leaveBehind();
    queuesLeftBehind().push_back(queue);
}

void deleteQueuesLeftBehindThatEnded()
{
    std::vector<TaskExecutor*>& queues = queuesLeftBehind();
    std::erase_if(queues, [](TaskExecutor* queue) {
        if (!queue->workerEnded())
            return false;
        deleteQueue(queue);
        return true;
    });
}

} // namespace

int internalOstrelStop(bool wait)
{
    getLogger()->d(logTag, "_internal_ostrelStop");
    Interface::waitWhileApiBusy();
    if (!Interface::isInitialized())
        return arNotInitialized;
    const int state = Interface::getRunState();
    if (state == rsStopped || state == rsStopping)
        return arNotStarted;
    Interface::setRunState(rsStopping);
    TaskExecutor* queue = Interface::apiCallQueue.load();
    const bool queued = queue != nullptr && queue->submit("_internal_ostrelStop", [] {
        if (Engine* engine = getInterfaceEngine())
            engine->stop();
        Interface::setRunState(rsStopped);
    });
    if (!queued)
        Interface::setRunState(rsStopped);
    if (!wait)
        return arOk;
    while (Interface::getRunState() != rsStopped) {
        getLogger()->d(logTag, "_internal_ostrelStop waiting for stopped state");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return arOk;
}

void notifyEngineStopped()
{
    Interface::countEngineStopped();
    if (!quietStop.load()) {
        getLogger()->d(engineSinkTag, "onEngineStopped");
        EventRelay::relayPayload("onEngineStopped", EventRelay::slotEngineStopped, "");
    }
    Interface::setRunState(rsStopped);
}

namespace {

// Waits until what "apiNotificationQ" holds now has been handed to the host, or waitMs have
// passed (a host's hook may be slow, or never return). True when it was.
bool deliverQueued(TaskExecutor& queue, int waitMs)
{
    struct Delivered {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    const auto delivered = std::make_shared<Delivered>();
    const bool queued = queue.submit("deliverQueued", [delivered] {
        const std::lock_guard<std::mutex> hold(delivered->lock);
        delivered->done = true;
        delivered->changed.notify_all();
    });
    if (!queued)
        return false;
    std::unique_lock<std::mutex> hold(delivered->lock);
    return delivered->changed.wait_for(hold, std::chrono::milliseconds(waitMs), [&] { return delivered->done; });
}

// Ends the notification queue of the log hook once the host has had what it holds, or waitMs:
// joined when it is done (nothing else reaches it then), left behind while the host still holds
// its worker.
void endDeliveryQueue(TaskExecutor* queue, int waitMs)
{
    Interface::detachLogHookQueue();
    const bool delivered = deliverQueued(*queue, waitMs);
    if (delivered)
        deleteQueue(queue);
    else
        leaveQueueBehind(queue);
    // Lines of other threads held meanwhile come after the reason: dropped, as a shutdown would.
    Interface::clearPendingLogLines();
}

// Stops and deletes the engine (on "apiCallQ", once no host thread uses it any more), then both
// queues. Tasks still queued are discarded: events and log lines not yet delivered are lost, unless
// deliverFirst asks for the lines that explain a refused set-up to reach the host before.
void releaseQueuesAndEngine(bool deliverFirst = false)
{
    ApiCallPacer::instance().shutdown();

    TaskExecutor* apiQueue = Interface::apiCallQueue.load();
    if (apiQueue != nullptr) {
        apiQueue->submitAndWait("ostrelShutdown", [] {
            Interface::engineReady = false;
            // Host threads that took the engine before the flag fell finish with it first.
            Interface::closeEngineUse();
            if (Engine* engine = getInterfaceEngine()) {
                engine->stop();
                // Interrogations still under way call back into the engine: they end before it goes.
                if (GlobalVars* vars = Interface::globalVars.load())
                    vars->discovery.shutdown();
                engine->performCleanup();
                setInterfaceEngine(nullptr);
                delete engine;
            }
            Interface::reopenEngineUse();
        });
    }

    // Request exports on other threads may still be submitting: new ones find no queue from here
    // on, and those already under way are waited for before the queue goes.
    Interface::retireQueue(Interface::apiCallQueue);
    ApiCallPacer::instance().setTargetExecutor(nullptr);
    deleteQueue(apiQueue);

    TaskExecutor* notifyQueue = Interface::retireQueue(Interface::notificationQueue);
    if (deliverFirst && notifyQueue != nullptr) {
        endDeliveryQueue(notifyQueue, refusalDeliveryWaitMs);
        return;
    }
    Interface::detachLogHookQueue();
    deleteQueue(notifyQueue);
}

// ostrelShutdown, called with the lifecycle lock held.
int shutdownHoldingLifecycleLock()
{
    deleteQueuesLeftBehindThatEnded();
    Interface::waitWhileApiBusy();
    if (!Interface::isInitialized())
        return arNotInitialized;
    getLogger()->d(logTag, "ostrelShutdown");
    if (Interface::inLibraryHook.load())
        return arInvalidArgument;

    internalOstrelStop(true);
    releaseQueuesAndEngine();

    // The stop's own lines (what it cut short, what it left) are the ones an operator reads after
    // it: they reach the output, or the host's hook, before the queue goes, within a bound for a
    // hook that does not return.
    if (ConsoleLogger* logger = Interface::logger.load()) {
        logger->waitUntilWritten(retiredLoggerDrainMs);
        logger->disable();
    }
    return arOk;
}

bool queuesExist()
{
    return Interface::apiCallQueue.load() != nullptr || Interface::notificationQueue.load() != nullptr;
}

// Process detach, with the lifecycle lock held. A deinit releases everything, whatever state it
// finds: the engine, the queues and their threads, the process-wide state. When the process ends
// (the library's unloading) the engine is stopped, but threads a host left running keep the
// logger and the state object they use.
void detachHoldingLifecycleLock(bool processEnding)
{
    if (!Interface::globalsCreated.load() && !queuesExist() && Interface::globalVars.load() == nullptr)
        return;
    Interface::detaching = true;
    // Exports called from here on answer as for a library not set up and touch nothing, and none
    // of them may set the state up again behind our back.
    Interface::closeGlobals();
    // The stop comes first: it wakes the calls under way that wait for the engine (a speaker read).
    internalOstrelStop(true);
    Interface::waitForGlobalsHolders();
    if (!processEnding) {
        releaseQueuesAndEngine();
        deleteQueuesLeftBehindThatEnded();
    }
    Interface::forgetSetUp();
    const bool threadsRemain = queuesExist();
    GlobalVars* vars = Interface::globalVars.load();
    if (vars != nullptr)
        vars->certStore.clear();
    Crypto::shutdown();
    // The logger is retired, never deleted: a thread the host still holds in one of its calls (a
    // network device's read, left behind by its transport's stop) may come back after this and
    // log. Its lines are dropped then; the next set-up takes the logger up again.
    if (!threadsRemain) {
        if (ConsoleLogger* logger = Interface::logger.load()) {
            setLogger(nullptr);
            logger->setOutputOverride(nullptr);
            logger->waitUntilWritten(retiredLoggerDrainMs);
            logger->disable();
        }
    }
    platformCleanup();
    Interface::clearPendingLogLines();
    EventRelay::forgetDropLines();
    if (!threadsRemain) {
        Interface::globalVars = nullptr;
        delete vars;
    }
    Interface::reopenGlobals();
}

} // namespace

int libraryAttachDetach(void* module, int reason, void* reserved)
{
    (void)module;
    std::unique_lock<std::mutex> lock;
    if (reason == libraryProcessAttach || reason == libraryProcessDetach) {
        lock = takeLifecycleLock();
        if (!lock.owns_lock())
            return refuseWhileBusy("the library's attach/detach hook", reason == libraryProcessAttach ? 0 : 1);
    }
    Interface::inLibraryHook = true;
    int result = 1;
    switch (reason) {
    case libraryProcessAttach:
        result = Interface::ensureGlobalsInitialized() ? 1 : 0;
        break;
    case libraryThreadDetach:
        platformForgetThreadName();
        break;
    case libraryProcessDetach:
        detachHoldingLifecycleLock(reserved != nullptr);
        break;
    default:
        break;
    }
    Interface::inLibraryHook = false;
    return result;
}

extern "C" OSTREL_API bool ostrelWin32LibraryInit(void)
{
    if (Interface::refuseLifecycleCall("ostrelWin32LibraryInit", true))
        return false;
    // Without the lock (an executor's thread while another call is under way) the set-up is still
    // safe: it serialises itself.
    const std::unique_lock<std::mutex> lock = takeLifecycleLock();
    Interface::inLibraryHook = true;
    const bool result = Interface::ensureGlobalsInitialized();
    Interface::inLibraryHook = false;
    return result;
}

extern "C" OSTREL_API int ostrelWin32LibraryDeinit(void)
{
    if (Interface::refuseLifecycleCall("ostrelWin32LibraryDeinit", true))
        return 0;
    return libraryAttachDetach(nullptr, libraryProcessDetach, nullptr);
}

namespace {

// A refusal before the queues exist leaves its lines held for a log hook that has no queue yet: a
// queue of the moment hands them over, so that the host hears why before the call returns.
void deliverHeldLines()
{
    if (Interface::pendingLogLineCount() == 0)
        return;
    TaskExecutor* queue = makeQueue("apiNotificationQ", Interface::notificationQueueBound);
    Interface::attachLogHookQueue(queue);
    endDeliveryQueue(queue, refusalDeliveryWaitMs);
}

// ostrelInitialize, called with the lifecycle lock held.
int initializeHoldingLifecycleLock(const char* enginePolicyJson, const char* identityJson,
                                   const char* initializationText)
{
    deleteQueuesLeftBehindThatEnded();
    try {
        if (!Interface::ensureGlobalsInitialized())
            return arGeneralFailure;
        if (ConsoleLogger* logger = Interface::logger.load())
            logger->enable();
        getLogger()->d(logTag, "ostrelInitialize");

        int osMajor = 0, osMinor = 0, osPatch = 0;
        Utils::getOsVersion(osMajor, osMinor, osPatch);

        if (!Crypto::isInitialized()) {
            getLogger()->e(logTag, "crypto module initialization failed");
            return arCryptoModuleFailure;
        }

        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            std::strcpy(cwd, "./");

        if (Interface::apiCallQueue.load() != nullptr || Interface::notificationQueue.load() != nullptr) {
            getLogger()->e(logTag, "already initialized");
            return arAlreadyInitialized;
        }

        getLogger()->i(logTag,
                       "Ostrel Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, "
                       "pid=%d, cwd='%s', crypto='%s'",
                       ostrelGetVersion(), "[RELEASE]", "linux_x64", osMajor, osMinor, osPatch, __DATE__, __TIME__,
                       OSTREL_BUILD_HOST, Utils::hardwareConcurrency(), Utils::getMaxFileDescriptors(),
                       static_cast<int>(getpid()), cwd, Crypto::openSslVersion().c_str());

        ConfigurationObjects::EnginePolicy policy;
        ConfigurationObjects::Identity identity;
        const std::string policyText = enginePolicyJson != nullptr ? enginePolicyJson : "";
        const std::string identityText = identityJson != nullptr ? identityJson : "";
        const std::string thirdText = initializationText != nullptr ? initializationText : "";

        std::string reason;
        if (!readPolicy(policy, policyText, reason)) {
            getLogger()->e(logTag, "cannot deserialize engine policy: %s", reason.c_str());
            return arInvalidArgument;
        }

        ILogger* logger = getLogger();
        if (!logger->isSyslogForcedOff()) {
            logger->setSyslog(policy.logging.enableSyslog);
            char value[64];
            if (Utils::getEnv("OSTREL_LOG_SYSLOG", value, sizeof(value)))
                logger->setSyslog(value[0] == 'Y' || value[0] == 'y');
        }

        if (!identity.deserialize(identityText)) {
            getLogger()->e(logTag, "cannot deserialize user identity '%s'", Utils::logExcerpt(identityText).c_str());
            return arInvalidArgument;
        }

        if (policy.networking.defaultNic.empty()) {
            NetworkInterfaceInfo nic;
            if (!Utils::getDefaultNic(2, policy.networking.requireMulticast, nic)) {
                getLogger()->f(logTag, "no viable nics found - following nics are present:");
                for (const NetworkInterfaceInfo& present : Utils::getNetworkInterfaces())
                    logInterface(ILogger::levelFatal, present, false);
                return arGeneralFailure;
            }
            logInterface(ILogger::levelInformation, nic, true);
            policy.networking.defaultNic = nic.name;
        }

        TaskExecutor* apiQueue = makeQueue("apiCallQ", Interface::apiCallQueueBound);
        RequestExports::startRefusalLines();
        ApiCallPacer::instance().setTargetExecutor(apiQueue);
        ApiCallPacer::instance().configure(&policy.internals.apiCallPacing);
        TaskExecutor* notifyQueue = makeQueue("apiNotificationQ", Interface::notificationQueueBound);
        Interface::apiCallQueue = apiQueue;
        Interface::notificationQueue = notifyQueue;
        Interface::attachLogHookQueue(notifyQueue);

        const std::string policyOut = policy.serialize(-1);
        const std::string identityOut = identity.serialize(-1);

        int result = arGeneralFailure;
        apiQueue->submitAndWait("ostrelInitialize", [&policyOut, &identityOut, &thirdText, &result] {
            initializeEngineTask(policyOut, identityOut, thirdText, &result);
        });
        // An engine that refused its set-up is of no use: nothing of this call stays, and the host
        // may try again with what it mends.
        if (result != arOk)
            releaseQueuesAndEngine(true);
        return result;
    } catch (const std::exception& e) {
        getLogger()->e(logTag, "ostrelInitialize failed: %s", e.what());
        return arGeneralFailure;
    } catch (...) {
        return arGeneralFailure;
    }
}

} // namespace

extern "C" OSTREL_API int ostrelInitialize(const char* enginePolicyJson, const char* identityJson,
                                           const char* initializationText)
{
    if (Interface::refuseLifecycleCall("ostrelInitialize", true))
        return arAlreadyInitialized;
    const std::unique_lock<std::mutex> lock = takeLifecycleLock();
    if (!lock.owns_lock())
        return refuseWhileBusy("ostrelInitialize", arAlreadyInitialized);
    const int result = initializeHoldingLifecycleLock(enginePolicyJson, identityJson, initializationText);
    if (result != arOk && !queuesExist())
        deliverHeldLines();
    return result;
}

extern "C" OSTREL_API int ostrelStart(void)
{
    if (Interface::refuseLifecycleCall("ostrelStart", true))
        return arInvalidArgument;
    const std::unique_lock<std::mutex> lock = takeLifecycleLock();
    if (!lock.owns_lock())
        return refuseWhileBusy("ostrelStart", arInvalidArgument);
    const int gate = Interface::gateInitialized("ostrelStart");
    if (gate != arOk)
        return gate;
    const int state = Interface::getRunState();
    if (state == rsStarting || state == rsStarted) {
        getLogger()->w(logTag, "already started or starting in %s", "ostrelStart");
        return arAlreadyStarted;
    }
    // Before the state says "starting": a cut seen from then on is this start's.
    forgetEarlierCuts();
    Interface::setRunState(rsStarting);
    getLogger()->d(logTag, "ostrelStart");

    bool haveEngine = false;
    bool started = false;
    TaskExecutor* queue = Interface::apiCallQueue.load();
    const bool ran = queue != nullptr && queue->submitAndWait("ostrelStart", [&haveEngine, &started] {
        // An engine that refused its set-up is never started.
        Engine* engine = getInterfaceEngine();
        if (engine == nullptr || !Interface::engineReady.load())
            return;
        haveEngine = true;
        try {
            started = engine->start();
            if (!started && engine->isStarted()) {
                // Half started: take it down again so a later start begins afresh.
                quietStop = true;
                engine->stop();
                quietStop = false;
            }
        } catch (const std::exception& e) {
            quietStop = false;
            getLogger()->e(logTag, "engine start failed: %s", e.what());
        }
    });
    if (!ran || !started) {
        if (!ran)
            getLogger()->e(logTag, "ostrelStart: the start task was refused");
        else if (!haveEngine)
            getLogger()->e(logTag, "ostrelStart: no usable engine (ostrelInitialize failed)");
        else
            getLogger()->e(logTag, "ostrelStart: the engine did not start");
        Interface::setRunState(rsStopped);
        return arGeneralFailure;
    }
    Interface::setRunState(rsStarted);
    getLogger()->d(engineSinkTag, "onEngineStarted");
    EventRelay::relayPayload("onEngineStarted", EventRelay::slotEngineStarted, "");
    return arOk;
}

extern "C" OSTREL_API int ostrelStop(void)
{
    if (Interface::refuseLifecycleCall("ostrelStop", false))
        return arInvalidArgument;
    // Asked for while ostrelStart runs on another thread: the stop waits for the start below, which
    // is cut short first. Only from a host's thread: a queue's thread is refused while the start
    // holds the interface, and the start would then have been cut short for a stop that never comes.
    if (TaskExecutor::current() == nullptr && Interface::getRunState() == rsStarting)
        (void)cutStartShort();
    const std::unique_lock<std::mutex> lock = takeLifecycleLock();
    if (!lock.owns_lock())
        return refuseWhileBusy("ostrelStop", arInvalidArgument);
    const int gate = Interface::gateInitialized("ostrelStop");
    if (gate != arOk)
        return gate;
    getLogger()->d(logTag, "ostrelStop");
    const int state = Interface::getRunState();
    if (state == rsStopped || state == rsStopping) {
        getLogger()->w(logTag, "already stopped or stopping in %s", "ostrelStop");
        return arNotStarted;
    }
    return internalOstrelStop(false);
}

// No gate and no lock: it is read while a stop holds the interface.
extern "C" OSTREL_API int ostrelGetTimelineSaveActivity(uint64_t* savesInProgress, uint64_t* savesBegun)
{
    if (savesInProgress == nullptr && savesBegun == nullptr)
        return arInvalidArgument;
    if (savesInProgress != nullptr)
        *savesInProgress = TimelineSaveActivity::inProgress();
    if (savesBegun != nullptr)
        *savesBegun = TimelineSaveActivity::begun();
    return arOk;
}

extern "C" OSTREL_API int ostrelGetTimelineSaveFailures(uint64_t* savesFailed)
{
    if (savesFailed == nullptr)
        return arInvalidArgument;
    *savesFailed = TimelineSaveActivity::failed();
    return arOk;
}

extern "C" OSTREL_API int ostrelGetTimelineRowsUnwritten(uint64_t* rowsUnwritten)
{
    if (rowsUnwritten == nullptr)
        return arInvalidArgument;
    *rowsUnwritten = TimelineSaveActivity::rowsUnwritten();
    return arOk;
}

extern "C" OSTREL_API int ostrelGetTimelineIndexWaits(uint64_t* groomedRowsWaiting, uint64_t* rebuildFilesWaiting)
{
    if (groomedRowsWaiting == nullptr && rebuildFilesWaiting == nullptr)
        return arInvalidArgument;
    if (groomedRowsWaiting != nullptr)
        *groomedRowsWaiting = TimelineSaveActivity::groomedRowsWaiting();
    if (rebuildFilesWaiting != nullptr)
        *rebuildFilesWaiting = TimelineSaveActivity::rebuildFilesWaiting();
    return arOk;
}

// No gate and no lock: the start it cuts short holds the interface.
extern "C" OSTREL_API int ostrelStopWaitingForLocks(void)
{
    EngineDatabase::stopWaitingForLocksUntilClose();
    return arOk;
}

// No gate and no lock, for the same reason.
extern "C" OSTREL_API int ostrelCutStartShort(void)
{
    if (!cutStartShort()) {
        getLogger()->d(logTag, "ostrelCutStartShort: no start to cut short");
        return arNotStarted;
    }
    getLogger()->d(logTag, "ostrelCutStartShort");
    return arOk;
}

extern "C" OSTREL_API int ostrelGetGroupActivity(uint64_t* groupsEnded)
{
    if (groupsEnded == nullptr)
        return arInvalidArgument;
    *groupsEnded = GroupActivity::ended();
    return arOk;
}

extern "C" OSTREL_API int ostrelGetIndexCloseActivity(uint64_t* closesInProgress)
{
    if (closesInProgress == nullptr)
        return arInvalidArgument;
    *closesInProgress = EngineDatabase::closesInProgress();
    return arOk;
}

extern "C" OSTREL_API int ostrelGetIndexRebuildActivity(uint64_t* rebuildsRunning, uint64_t* rebuildSteps)
{
    if (rebuildsRunning == nullptr || rebuildSteps == nullptr)
        return arInvalidArgument;
    *rebuildsRunning = TimelineSaveActivity::rebuildsRunning();
    *rebuildSteps = TimelineSaveActivity::rebuildSteps();
    return arOk;
}

extern "C" OSTREL_API int ostrelShutdown(void)
{
    if (Interface::refuseLifecycleCall("ostrelShutdown", true))
        return arInvalidArgument;
    std::unique_lock<std::mutex> lock = takeLifecycleLock();
    if (!lock.owns_lock())
        return refuseWhileBusy("ostrelShutdown", arInvalidArgument);
    return shutdownHoldingLifecycleLock();
}
