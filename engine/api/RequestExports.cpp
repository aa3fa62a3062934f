#include "engine/api/RequestExports.hpp"

#include <cstdio>
#include <mutex>

#include "shared/logging/LogThrottle.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/ApiCallPacer.hpp"
#include "shared/text/Clock.hpp"

namespace RequestExports {

void logLine(const char* format, ...)
{
    ILogger* logger = getLogger();
    if (!logger->isLevelEnabled(ILogger::levelDebug))
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    logger->d(Interface::logTag, "%s", line);
}

namespace {

// A host that keeps calling into a full "apiCallQ" learns of every refusal from its -4; the log
// hears of it once per interval, with a count of those held back. Other refusals are rare and
// always written. The throttle belongs to one queue: each new queue starts it afresh, so a flood
// in one run of the library holds back nothing of the next.
struct FullQueueLines {
    std::mutex mutex;
    LogThrottle throttle; // guarded by mutex
};
FullQueueLines fullQueueLines;

// Whether the refusal is to be written, with the note to append copied into note.
bool admitRefusal(TaskExecutor* queue, char (&note)[64])
{
    note[0] = '\0';
    if (queue->queuedTaskCount() < Interface::apiCallQueueBound)
        return true;
    std::lock_guard<std::mutex> lock(fullQueueLines.mutex);
    const char* admitted = fullQueueLines.throttle.admit(Utils::getMonotonicMs());
    if (admitted == nullptr)
        return false;
    std::snprintf(note, sizeof note, "%s", admitted);
    return true;
}

} // namespace

void startRefusalLines()
{
    std::lock_guard<std::mutex> lock(fullQueueLines.mutex);
    fullQueueLines.throttle = LogThrottle();
}

int checkGate(const char* exportName, Gate gate)
{
    return gate == Gate::started ? Interface::gateStarted(exportName) : Interface::gateInitialized(exportName);
}

int submit(const char* exportName, Route route, TaskExecutor::Task task)
{
    // The hold keeps "apiCallQ" (and with it the pacer's target) alive while the task goes in: a
    // shutdown on another thread empties the slot and waits for the hold before deleting the queue.
    Interface::QueueHold hold(Interface::apiCallQueue);
    TaskExecutor* queue = hold.get();
    if (queue == nullptr) {
        // Shut down since the gate let the request through.
        if (!Interface::detaching)
            getLogger()->w(Interface::logTag, "not initialized in %s", exportName);
        return arNotInitialized;
    }
    if (route == Route::topologyLane) {
        if (Interface::submitToApiCallPacer(exportName, ApiCallPacer::laneTopology, std::move(task),
                                            TaskExecutor::flagBounded))
            return arOk;
        char note[64];
        if (admitRefusal(queue, note))
            getLogger()->w(Interface::logTag, "%s: request refused by the topology lane%s", exportName, note);
        return arGeneralFailure;
    }
    // A task the queue discards (intake closed while it stops) is as lost as a refused one: the
    // host hears of neither from the engine, so it hears of it here.
    const unsigned flags =
        TaskExecutor::flagBounded | (route == Route::apiCallQueueFront ? TaskExecutor::flagAtFront : 0);
    if (queue->submitWithNameCopy(exportName, std::move(task), flags) == TaskExecutor::SubmitOutcome::queued)
        return arOk;
    char note[64];
    if (admitRefusal(queue, note))
        getLogger()->w(Interface::logTag, "%s: request dropped - \"apiCallQ\" is not taking requests%s", exportName,
                       note);
    return arGeneralFailure;
}

} // namespace RequestExports
