#include "engine/api/RequestExports.hpp"

#include <atomic>
#include <cstdio>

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

std::atomic<int64_t> lastFullQueueWarningMs{0};
constexpr int64_t fullQueueWarningIntervalMs = 10000;

// A host that keeps calling into a full "apiCallQ" learns of every refusal from its -4; the log
// hears of it at most once per interval. Other refusals are rare and always written.
bool warnUnlessThrottled(TaskExecutor* queue)
{
    if (queue->queuedTaskCount() < Interface::apiCallQueueBound)
        return true;
    const int64_t now = Utils::getMonotonicMs();
    int64_t last = lastFullQueueWarningMs.load();
    return (last == 0 || now - last >= fullQueueWarningIntervalMs)
           && lastFullQueueWarningMs.compare_exchange_strong(last, now);
}

} // namespace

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
        if (warnUnlessThrottled(queue))
            getLogger()->w(Interface::logTag, "%s: request refused by the topology lane", exportName);
        return arGeneralFailure;
    }
    // A task the queue discards (intake closed while it stops) is as lost as a refused one: the
    // host hears of neither from the engine, so it hears of it here.
    const unsigned flags =
        TaskExecutor::flagBounded | (route == Route::apiCallQueueFront ? TaskExecutor::flagAtFront : 0);
    if (queue->submitWithNameCopy(exportName, std::move(task), flags) == TaskExecutor::SubmitOutcome::queued)
        return arOk;
    if (warnUnlessThrottled(queue))
        getLogger()->w(Interface::logTag, "%s: request dropped - \"apiCallQ\" is not taking requests", exportName);
    return arGeneralFailure;
}

} // namespace RequestExports
