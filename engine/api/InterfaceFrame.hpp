// The process-wide machinery behind the exported C interface: the state every export consults, its
// one-time set-up, the gate of the request exports, the run state, the argument logger, the bridge
// between the logger and the host's log hook, the certificate-store lookups of the crypto layer and
// the per-thread result text.
//
// Everything here that a library constructor may touch is constant-initialised (atomics and plain
// pointers), so the load-time set-up never meets a global that is not constructed yet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery/DiscoveryState.hpp"
#include "ostrel.h"
#include "shared/crypto/CertStore.hpp"
#include "shared/tasks/TaskExecutor.hpp"

class ApplicationHighResTimerNotification;
class ConsoleLogger;

enum ApiResult : int {
    arOk = 0,
    arInvalidArgument = -1,
    arNotInitialized = -2,
    arAlreadyInitialized = -3,
    arGeneralFailure = -4,
    arNotStarted = -5,
    arAlreadyStarted = -6,
    arCryptoModuleFailure = -8,
    arAlreadyRegistered = -9,
};

enum RunState : int32_t {
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3,
};

// Admission of calls into something one thread may close: closing refuses new entries at once, and
// the closer waits only for the entries already in. A refused call is never counted, so callers
// that keep coming cannot hold the closer up. Entering costs one compare-and-swap.
class EntryGate {
public:
    // False while closed: the caller must then touch nothing behind the gate.
    bool enter();
    void leave();
    // Refuses new entries; entries already in carry on.
    void close();
    // Until no entry made before close() remains; sleeps until the last one leaves.
    void waitUntilEmpty() const;
    void reopen();

private:
    static constexpr uint32_t closedBit = 0x80000000u;
    std::atomic<uint32_t> state{0};
};

// The interface's state object; one per process while the library is set up.
class GlobalVars {
public:
    GlobalVars() = default;
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;

    // Upper-cased OSTREL_LOG_ARGS_CLASSES; empty selects nothing.
    std::string argsClasses;
    // Stop and shutdown wait while it is set.
    std::atomic<uint8_t> apiBusy{0};
    // Host threads using the engine right now (EngineUse); shutdown closes it and deletes the
    // engine once it is empty.
    EntryGate engineUsers;
    // The process's one certificate store, created empty.
    CertStore certStore;
    std::atomic<int32_t> runState{rsStopped};
    // The host's high-resolution timer registration (one reference held here) and its callback,
    // which the timer's ticks read on "engineMainQ" while the host's thread may change them.
    std::atomic<ApplicationHighResTimerNotification*> hostTimerRegistration{nullptr};
    std::atomic<OstrelHighResTimerCallback> hostTimerCallback{nullptr};
    // The discovery lock and the device interrogations under way; outlives every engine.
    DiscoveryState discovery;
};

// Every tick phase of the host's timer registration: calls the host's callback with the phase and
// the tick's value, or nothing without a registration.
void hostTimerTrampoline(int phase, uint64_t periodNs, uint64_t value);

namespace Interface {

constexpr const char* logTag = "====OstrelInterface====";
// Bound of "apiNotificationQ" for events and host log lines; the engine-started and -stopped events
// are never refused by it.
constexpr size_t notificationQueueBound = 65536;
// Bound of "apiCallQ" for the request exports: a host that calls faster than the engine takes its
// requests is refused with -4 beyond it instead of growing the queue without end. The lifecycle's
// own tasks are never refused by it.
constexpr size_t apiCallQueueBound = 100000;

// Process-wide flags and objects.
extern std::atomic<bool> globalsCreated;
extern std::atomic<bool> interfaceReady;
extern std::atomic<bool> notificationsEnabled;
extern std::atomic<bool> detaching;
extern std::atomic<bool> inLibraryHook;
extern std::atomic<GlobalVars*> globalVars;
extern std::atomic<ConsoleLogger*> logger;
extern std::atomic<TaskExecutor*> apiCallQueue;
extern std::atomic<TaskExecutor*> notificationQueue;
extern std::atomic<OstrelLogHook> hostLogHook;
// Set when the bootstrap task of ostrelInitialize made and set up the engine; cleared by shutdown.
extern std::atomic<bool> engineReady;
extern std::atomic<bool> forceCrashOnTx;
extern std::atomic<bool> forceCrashOnRx;

// The one-time set-up; true at once when it has run. False when the platform layer cannot start,
// in which case nothing of it is kept and a later call tries again.
bool ensureGlobalsInitialized();

// Deinit's undoing of the set-up's flag: the next ensureGlobalsInitialized sets up again.
void forgetSetUp();

// Replaces the platform start of the set-up (null restores it), so a test can make it fail.
void setPlatformStartForTesting(bool (*start)());

const char* runStateName(int state);
// The run state; rsStopped while no state object exists.
int getRunState();
// Logs "run state transitioning from %s to %s" (not while detaching) and stores a changed state.
void setRunState(int state);
void waitWhileApiBusy();
// Refuses new engine users (EngineUse) and waits until those already in have finished.
void closeEngineUse();
// After the engine is gone: new users are let in again (and find no engine).
void reopenEngineUse();

// A hold on one of the interface's two queues for as long as a thread submits to it: the queue is
// not deleted before the hold ends. get() is null when the queue does not exist or is going away.
// Holds are brief (a submit) and never wait for anything, so a shutdown waiting them out ends.
class QueueHold {
public:
    explicit QueueHold(std::atomic<TaskExecutor*>& slot);
    ~QueueHold();
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    TaskExecutor* get() const { return queue; }

private:
    TaskExecutor* queue = nullptr;
    bool counted = false;
};
// Empties the slot and returns its queue once no hold taken before remains; the caller then stops
// and deletes it.
TaskExecutor* retireQueue(std::atomic<TaskExecutor*>& slot);

// A hold on the process-wide state (the state object, the logger, the process's store, the crypto
// layer's set-up) for the length of one export call. Library deinit refuses new holds from its
// first step and waits for those taken before to end before it releases any of it, so an export
// never meets that state half released, nor sets it up again in the middle of the release; a
// refused call counts nowhere, so callers that keep coming never hold deinit up. Every export that
// reaches the state takes one first; the lifecycle exports, which the lifecycle lock serialises
// with deinit, do not. Holds nest on a thread; the first costs one compare-and-swap and one
// decrement, and holders never wait for each other.
class GlobalsHold {
public:
    GlobalsHold();
    ~GlobalsHold();
    GlobalsHold(const GlobalsHold&) = delete;
    GlobalsHold& operator=(const GlobalsHold&) = delete;

    // False while deinit runs: the export answers as for a library that is not set up, and logs
    // nothing (the logger may be going).
    explicit operator bool() const { return held; }
    // Held and the one-time set-up done, for the exports that need no ostrelInitialize.
    bool setUp() const { return held && ensureGlobalsInitialized(); }

private:
    bool held = false;
    bool counted = false;
};
// Deinit's side: refuse new holds; wait until none taken before remains; allow them again.
void closeGlobals();
void waitForGlobalsHolders();
void reopenGlobals();

// Set up and both queues exist.
bool isInitialized();
// The gate: arOk, or arNotInitialized / arNotStarted after the warning naming the export (none while
// detaching).
int gateInitialized(const char* exportName);
int gateStarted(const char* exportName);

// Hands a named task to the process's pacer (lane 1 for topology requests); false when refused.
bool submitToApiCallPacer(const char* name, unsigned char lane, TaskExecutor::Task task, int flags);

// The logger's output override while the host has a log hook: runs under the logger's line lock,
// so nothing on its path may log. Queues the line for the host, or holds it until
// "apiNotificationQ" exists.
void internalLoggingHook(unsigned level, const char* tag, const char* line);
// Replays the held lines, in order, as tasks on queue and sends later lines there; no line can
// overtake a held one.
void attachLogHookQueue(TaskExecutor* queue);
// Later lines are held again (the queue is about to go).
void detachLogHookQueue();
void clearPendingLogLines();
size_t pendingLogLineCount();
// Host log lines the notification queue refused so far.
uint64_t droppedLogLineCount();

// Masks the values of "key", "certificateKey" and "cryptoPassword" members and every PEM private-key
// block of a JSON-like text with "***", keeping the rest as it stands.
std::string maskSecrets(const char* text);

// The crypto layer's lookups of certificate-store references; false without a store.
bool certStoreCertificateLookup(const std::string& id, std::string& pem);
bool certStorePrivateKeyLookup(const std::string& id, std::string& pem);

// The calling thread's result text of text-returning exports.
std::string& resultText();

// The export's refusal of a call from a thread where it would wait for itself: from a task of
// "apiCallQ" (blocking exports) or from a host callback or log hook on "apiNotificationQ". Logs the
// error and answers true when the call must be refused.
bool refuseFromInterfaceThread(const char* exportName, bool onApiCallQueueToo);
// The lifecycle exports' refusal: as above, and also from inside any of the host's code that the
// library called, on whatever thread (device, timer, event or log hook): the library's threads it
// would stop or wait for may be the one the host's code runs on, or be waiting for it.
bool refuseLifecycleCall(const char* exportName, bool onApiCallQueueToo);

// Counts one engine-stopped report; returns the new count.
uint64_t countEngineStopped();

// Operation tracking switch as read at set-up (also given to TaskExecutor).
bool isOperationTracking();

} // namespace Interface
