#include "engine/api/InterfaceFrame.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "shared/Crypto.hpp"
#include "shared/logging/ConsoleLogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/TrafficLogging.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/Environment.hpp"
#include "shared/tasks/ApiCallPacer.hpp"
#include "shared/tasks/HostCall.hpp"
#include "shared/text/TextUtils.hpp"

namespace Interface {

std::atomic<bool> globalsCreated{false};
std::atomic<bool> interfaceReady{false};
std::atomic<bool> notificationsEnabled{false};
std::atomic<bool> detaching{false};
std::atomic<bool> inLibraryHook{false};
std::atomic<GlobalVars*> globalVars{nullptr};
std::atomic<ConsoleLogger*> logger{nullptr};
std::atomic<TaskExecutor*> apiCallQueue{nullptr};
std::atomic<TaskExecutor*> notificationQueue{nullptr};
std::atomic<OstrelLogHook> hostLogHook{nullptr};
std::atomic<bool> engineReady{false};
std::atomic<bool> forceCrashOnTx{false};
std::atomic<bool> forceCrashOnRx{false};

namespace {

std::atomic<bool> operationTracking{false};
std::atomic<Engine*> interfaceEngine{nullptr};
std::atomic<uint64_t> stoppedNotifications{0};
std::atomic<uint64_t> droppedLogLines{0};
std::atomic<bool (*)()> platformStart{nullptr};
// Threads holding a queue pointer right now (QueueHold), for both queues together.
std::atomic<uint32_t> queueHolds{0};
// Export calls holding the process-wide state right now (GlobalsHold), and deinit's refusal of
// new ones.
EntryGate globalsHolds;
// Set last by a successful set-up, cleared with globalsCreated by deinit.
std::atomic<bool> setUpComplete{false};
// Holds this thread has taken and not yet ended: a nested export neither counts again nor can be
// refused while the outer one holds.
thread_local uint32_t globalsHoldDepth = 0;
// The one-time set-up runs once even when several threads ask for it at once.
std::mutex setUpMutex;

// Lines for the host's hook: held while "apiNotificationQ" does not exist, queued there once it
// does. The hook runs under the logger's line lock and takes this one inside it; replay takes only
// this one, and the queue's submit never logs, so the two never wait for each other.
struct PendingLine {
    unsigned level;
    std::string tag;
    std::string line;
};
// Held lines beyond this are dropped (a host that never initialises must not grow us forever).
constexpr size_t maxPendingLines = 100000;

struct LogHookState {
    std::mutex mutex;
    TaskExecutor* queue = nullptr; // guarded by mutex
    std::deque<PendingLine> pending; // guarded by mutex
};

// Made on first use and never destroyed: threads may log while the process ends.
LogHookState& hookState()
{
    static LogHookState* state = new LogHookState();
    return *state;
}

bool startsWithYes(const char* text)
{
    return text[0] == 'Y' || text[0] == 'y';
}

void queueLineForHost(TaskExecutor* queue, unsigned level, std::string tag, std::string line)
{
    auto deliver = [level, tag = std::move(tag), line = std::move(line)] {
        if (OstrelLogHook hook = hostLogHook.load()) {
            const HostCallScope inHost;
            hook(static_cast<int>(level), tag.c_str(), line.c_str());
        }
    };
    if (!queue->submit("internalLoggingHook", std::move(deliver), TaskExecutor::flagBounded))
        ++droppedLogLines;
}

} // namespace

bool ensureGlobalsInitialized()
{
    // Every store, crypto and recording export asks: once set up, the answer costs no lock.
    if (setUpComplete.load())
        return true;
    // A second caller waits until the first has finished, so that true always means "set up".
    std::lock_guard<std::mutex> setUp(setUpMutex);
    if (globalsCreated.exchange(true))
        return true;
    detaching = false;

    // A detach that found the queues' threads still running left their state object in place:
    // it is taken up again rather than replaced, so that the shutdown that ends those threads waits
    // for the engine users counted there and ends the discovery their engine was given, and the
    // object is not lost.
    GlobalVars* const kept = globalVars.load();
    auto* vars = kept != nullptr ? kept : new GlobalVars();
    bool (*start)() = platformStart.load();
    if (!(start != nullptr ? start() : platformInitialize())) {
        if (kept == nullptr)
            delete vars;
        // Nothing of the set-up is kept: later exports see no state instead of a dangling one.
        globalsCreated = false;
        return false;
    }
    globalVars = vars;

    ConsoleLogger* made = logger.load();
    if (made == nullptr) {
        made = new ConsoleLogger("com.vellumar.ostrel");
        logger = made;
    } else {
        // The logger of an earlier set-up, retired by its deinit: it starts again as a new one would.
        made->setLevel(ILogger::levelInformation);
        made->setTagExtension(nullptr);
        made->setOutputFd(-1);
        made->setSyslog(false);
    }
    setLogger(made);
    made->enable();

    applyLogLevelFromEnvironment(made);

    char value[2048];
    if (Utils::getEnv("OSTREL_LOG_SYSLOG", value, sizeof(value)))
        made->setSyslog(startsWithYes(value));
    if (Utils::getEnv("OSTREL_FORCE_CRASH_ON_TX", value, sizeof(value)))
        forceCrashOnTx = startsWithYes(value);
    if (Utils::getEnv("OSTREL_FORCE_CRASH_ON_RX", value, sizeof(value)))
        forceCrashOnRx = startsWithYes(value);
    // Read without a lock by the threads that log arguments: set on a new object only.
    if (kept == nullptr && Utils::getEnv("OSTREL_LOG_ARGS_CLASSES", value, sizeof(value)) && value[0] != '\0') {
        std::string upper(value);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        vars->argsClasses = upper;
    }
    operationTracking = Utils::getEnvBool("OSTREL_TRACK_TE_OPERATIONS", false);
    TaskExecutor::setOperationTracking(operationTracking);
    if (operationTracking && made->isLevelEnabled(ILogger::levelWarning))
        made->w(logTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
    TrafficLogging::logAllTraffic = Utils::getEnvBool("OSTREL_LOG_ALL_TRAFFIC", false);

    Crypto::initialize(certStoreCertificateLookup, certStorePrivateKeyLookup);

    Crypto::setOsCertificateStoreNames(nullptr);
    const std::string locations = Utils::getEnvString("OSTREL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
    if (!locations.empty()) {
        std::vector<std::string> names;
        size_t start = 0;
        while (start <= locations.size()) {
            const size_t end = std::min(locations.find(';', start), locations.size());
            if (end > start)
                names.push_back(locations.substr(start, end - start));
            start = end + 1;
        }
        Crypto::setOsCertificateStoreNames(&names);
    }

    interfaceReady = true;
    notificationsEnabled = true;
    // The G.711 tables are built at compile time; nothing to make here.
    setUpComplete = true;
    return true;
}

void forgetSetUp()
{
    const std::lock_guard<std::mutex> setUp(setUpMutex);
    setUpComplete = false;
    globalsCreated = false;
}

void setPlatformStartForTesting(bool (*start)())
{
    platformStart = start;
}

const char* runStateName(int state)
{
    switch (state) {
    case rsStopped:
        return "rsStopped";
    case rsStarting:
        return "rsStarting";
    case rsStarted:
        return "rsStarted";
    case rsStopping:
        return "rsStopping";
    default:
        return "***UNKNOWN***";
    }
}

int getRunState()
{
    GlobalVars* vars = globalVars.load();
    return vars == nullptr ? rsStopped : vars->runState.load();
}

void setRunState(int state)
{
    GlobalVars* vars = globalVars.load();
    if (vars == nullptr)
        return;
    const int current = vars->runState.load();
    if (current == state)
        return;
    if (!detaching)
        getLogger()->i(logTag, "run state transitioning from %s to %s", runStateName(current), runStateName(state));
    vars->runState.store(state);
}

void waitWhileApiBusy()
{
    for (;;) {
        GlobalVars* vars = globalVars.load();
        if (vars == nullptr || vars->apiBusy.load() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void closeEngineUse()
{
    GlobalVars* vars = globalVars.load();
    if (vars == nullptr)
        return;
    vars->engineUsers.close();
    vars->engineUsers.waitUntilEmpty();
}

void reopenEngineUse()
{
    if (GlobalVars* vars = globalVars.load())
        vars->engineUsers.reopen();
}

// The count is raised before the slot is read and the slot emptied before the count is read (both
// sequentially consistent), so a retiring thread either sees the hold or the holder sees no queue.
QueueHold::QueueHold(std::atomic<TaskExecutor*>& slot)
{
    // A queue already gone is not counted: callers that find nothing never keep a shutdown waiting.
    if (slot.load() == nullptr)
        return;
    queueHolds.fetch_add(1);
    counted = true;
    queue = slot.load();
}

QueueHold::~QueueHold()
{
    if (counted)
        queueHolds.fetch_sub(1);
}

TaskExecutor* retireQueue(std::atomic<TaskExecutor*>& slot)
{
    TaskExecutor* queue = slot.exchange(nullptr);
    while (queueHolds.load() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return queue;
}

GlobalsHold::GlobalsHold()
{
    if (globalsHoldDepth > 0) {
        ++globalsHoldDepth;
        held = true;
        return;
    }
    if (!globalsHolds.enter())
        return;
    counted = true;
    ++globalsHoldDepth;
    held = true;
}

GlobalsHold::~GlobalsHold()
{
    if (held)
        --globalsHoldDepth;
    if (counted)
        globalsHolds.leave();
}

void closeGlobals()
{
    globalsHolds.close();
}

void waitForGlobalsHolders()
{
    globalsHolds.waitUntilEmpty();
}

void reopenGlobals()
{
    globalsHolds.reopen();
}

bool isInitialized()
{
    return globalsCreated && globalVars.load() != nullptr && apiCallQueue.load() != nullptr
           && notificationQueue.load() != nullptr;
}

int gateInitialized(const char* exportName)
{
    if (isInitialized())
        return arOk;
    if (!detaching)
        getLogger()->w(logTag, "not initialized in %s", exportName);
    return arNotInitialized;
}

int gateStarted(const char* exportName)
{
    const int result = gateInitialized(exportName);
    if (result != arOk)
        return result;
    if (getRunState() == rsStarted)
        return arOk;
    if (!detaching)
        getLogger()->w(logTag, "not started in %s", exportName);
    return arNotStarted;
}

bool submitToApiCallPacer(const char* name, unsigned char lane, TaskExecutor::Task task, int flags)
{
    return ApiCallPacer::instance().submit(name, lane, std::move(task), static_cast<unsigned>(flags));
}

void internalLoggingHook(unsigned level, const char* tag, const char* line)
{
    LogHookState& state = hookState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::string tagCopy = tag != nullptr ? tag : "";
    std::string lineCopy = line != nullptr ? line : "";
    if (state.queue != nullptr) {
        queueLineForHost(state.queue, level, std::move(tagCopy), std::move(lineCopy));
        return;
    }
    if (state.pending.size() >= maxPendingLines) {
        state.pending.pop_front();
        ++droppedLogLines;
    }
    state.pending.push_back(PendingLine{level, std::move(tagCopy), std::move(lineCopy)});
}

void attachLogHookQueue(TaskExecutor* queue)
{
    LogHookState& state = hookState();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (PendingLine& held : state.pending)
        queueLineForHost(queue, held.level, std::move(held.tag), std::move(held.line));
    state.pending.clear();
    state.queue = queue;
}

void detachLogHookQueue()
{
    LogHookState& state = hookState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.queue = nullptr;
}

void clearPendingLogLines()
{
    LogHookState& state = hookState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pending.clear();
}

size_t pendingLogLineCount()
{
    LogHookState& state = hookState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.pending.size();
}

uint64_t droppedLogLineCount()
{
    return droppedLogLines.load();
}

namespace {

bool isSecretKeyName(const std::string& name)
{
    return name == "key" || name == "certificateKey" || name == "cryptoPassword";
}

// Index just past the JSON string starting at quote (which holds '"'), or text.size() when the
// string does not end.
size_t endOfString(const std::string& text, size_t quote)
{
    for (size_t i = quote + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

size_t skipBlanks(const std::string& text, size_t i)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Replaces every PEM private-key block ("-----BEGIN ... PRIVATE KEY-----" to its END line, or to the
// end of the text when it has none) with "***".
std::string maskPrivateKeyBlocks(std::string text)
{
    static constexpr const char* begin = "-----BEGIN ";
    static constexpr const char* keyMark = "PRIVATE KEY-----";
    size_t from = 0;
    for (;;) {
        const size_t start = text.find(begin, from);
        if (start == std::string::npos)
            return text;
        const size_t headerEnd = text.find("-----", start + std::strlen(begin));
        if (headerEnd == std::string::npos)
            return text;
        const std::string header = text.substr(start, headerEnd + 5 - start);
        if (header.size() < std::strlen(keyMark)
            || header.compare(header.size() - std::strlen(keyMark), std::strlen(keyMark), keyMark) != 0) {
            from = headerEnd + 5;
            continue;
        }
        const size_t endLine = text.find("-----END ", headerEnd + 5);
        size_t stop = text.size();
        if (endLine != std::string::npos) {
            const size_t endMark = text.find(keyMark, endLine);
            if (endMark != std::string::npos)
                stop = endMark + std::strlen(keyMark);
        }
        // A block inside a JSON string never runs past the string's closing quote.
        const size_t quote = text.find('"', headerEnd);
        if (endLine == std::string::npos && quote != std::string::npos)
            stop = quote;
        text.replace(start, stop - start, "***");
        from = start + 3;
    }
}

} // namespace

std::string maskSecrets(const char* input)
{
    if (input == nullptr)
        return std::string();
    const std::string text(input);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = endOfString(text, i);
        out.append(text, i, end - i);
        const std::string name = end - i >= 2 ? text.substr(i + 1, end - i - 2) : std::string();
        i = end;
        const size_t colon = skipBlanks(text, i);
        if (colon >= text.size() || text[colon] != ':' || !isSecretKeyName(name))
            continue;
        const size_t value = skipBlanks(text, colon + 1);
        out.append(text, i, value - i);
        if (value >= text.size())
            break;
        size_t valueEnd = value;
        if (text[value] == '"') {
            valueEnd = endOfString(text, value);
        } else if (text[value] == '{' || text[value] == '[') {
            // A structured value is left to the scan (its members are masked by name).
            i = value;
            continue;
        } else {
            while (valueEnd < text.size() && text[valueEnd] != ',' && text[valueEnd] != '}' && text[valueEnd] != ']'
                   && !std::isspace(static_cast<unsigned char>(text[valueEnd])))
                ++valueEnd;
        }
        out += "\"***\"";
        i = valueEnd;
    }
    return maskPrivateKeyBlocks(std::move(out));
}

bool certStoreCertificateLookup(const std::string& id, std::string& pem)
{
    GlobalVars* vars = globalVars.load();
    if (vars == nullptr) {
        pem.clear();
        return false;
    }
    return vars->certStore.getCertificatePem(id.c_str(), pem);
}

bool certStorePrivateKeyLookup(const std::string& id, std::string& pem)
{
    GlobalVars* vars = globalVars.load();
    if (vars == nullptr) {
        pem.clear();
        return false;
    }
    return vars->certStore.getPrivateKeyPem(id.c_str(), pem);
}

std::string& resultText()
{
    thread_local std::string text;
    return text;
}

bool refuseFromInterfaceThread(const char* exportName, bool onApiCallQueueToo)
{
    TaskExecutor* current = TaskExecutor::current();
    if (current == nullptr)
        return false;
    if (current == notificationQueue.load()) {
        getLogger()->e(logTag, "%s cannot be called from a callback or log hook on \"apiNotificationQ\"", exportName);
        return true;
    }
    if (onApiCallQueueToo && current == apiCallQueue.load()) {
        getLogger()->e(logTag, "%s cannot be called from a task of \"apiCallQ\"", exportName);
        return true;
    }
    return false;
}

bool refuseLifecycleCall(const char* exportName, bool onApiCallQueueToo)
{
    if (HostCallScope::active()) {
        getLogger()->e(logTag,
                       "%s cannot be called from a callback, log hook, device or timer of the host: it would wait "
                       "for the library's threads, one of which is waiting for this call to return",
                       exportName);
        return true;
    }
    return refuseFromInterfaceThread(exportName, onApiCallQueueToo);
}

bool isOperationTracking()
{
    return operationTracking.load();
}

uint64_t countEngineStopped()
{
    return ++stoppedNotifications;
}

} // namespace Interface

// The count and the closed bit change together, so a closer either sees an entry or the entrant
// sees the closed gate; an entrant that sees it changes nothing.
bool EntryGate::enter()
{
    uint32_t current = state.load();
    do {
        if ((current & closedBit) != 0)
            return false;
    } while (!state.compare_exchange_weak(current, current + 1));
    return true;
}

void EntryGate::leave()
{
    // The last entry out of a closed gate wakes its closer; others only count down.
    if (state.fetch_sub(1) - 1 == closedBit)
        state.notify_all();
}

void EntryGate::close()
{
    state.fetch_or(closedBit);
}

void EntryGate::waitUntilEmpty() const
{
    for (uint32_t current = state.load(); (current & ~closedBit) != 0; current = state.load())
        state.wait(current);
}

void EntryGate::reopen()
{
    state.fetch_and(~closedBit);
}

// Engine-facing services.

bool isArgsClassSelected(const char* cls)
{
    GlobalVars* vars = Interface::globalVars.load();
    if (vars == nullptr || vars->argsClasses.empty())
        return false;
    if (vars->argsClasses == "[*]")
        return true;
    std::string wanted = "[";
    wanted += cls != nullptr ? cls : "";
    wanted += "]";
    for (char& c : wanted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return vars->argsClasses.find(wanted) != std::string::npos;
}

void logArg(const char* func, const char* cls, const char* cfg)
{
    if (!getLogger()->isLevelEnabled(ILogger::levelDebug) || !isArgsClassSelected(cls))
        return;
    const std::string masked = cfg != nullptr ? Interface::maskSecrets(cfg) : std::string("null");
    getLogger()->d("LogArg", "func[%s], cls[%s], cfg[%s]", func != nullptr ? func : "null",
                   cls != nullptr ? cls : "null", masked.c_str());
}

namespace {

class InterfaceEngineOwner final : public IEngineOwner {
public:
    void logArg(const char* func, const char* cls, const char* cfg) override { ::logArg(func, cls, cfg); }
    void reportEngineStopped() override { notifyEngineStopped(); }
};

} // namespace

IEngineOwner& interfaceEngineOwner()
{
    static InterfaceEngineOwner owner;
    return owner;
}

uint64_t engineStoppedNotificationCount()
{
    return Interface::stoppedNotifications.load();
}

void markDatabaseForCleanup()
{
    if (Engine* engine = Interface::interfaceEngine.load())
        engine->markDatabaseForCleanup();
}

void setInterfaceEngine(Engine* engine)
{
    Interface::interfaceEngine.store(engine);
}

Engine* getInterfaceEngine()
{
    return Interface::interfaceEngine.load();
}
