/*
 * Holds back bursts of calls by queueing them per lane and passing them on to a target executor at
 * a set interval. submit() either forwards a call directly or appends it to its lane, starting a
 * drain if the lane has none. Each drain forwards the oldest call and arranges its own successor,
 * until one finds the lane empty and marks it idle. The queues, settings, target and generation
 * share one mutex, which is released before the executor or the logger is called.
 */
#include "shared/tasks/ApiCallPacer.hpp"

#include <utility>
#include <vector>

#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* drainTaskName = "ApiCallPacer::drainLane";

} // namespace

ApiCallPacer::ApiCallPacer() = default;

ApiCallPacer::~ApiCallPacer()
{
    shutdown();
}

ApiCallPacer& ApiCallPacer::instance()
{
    static ApiCallPacer* pacer = new ApiCallPacer;
    return *pacer;
}

const char* ApiCallPacer::laneName(uint8_t lane)
{
    switch (lane) {
    case laneTopology:
        return "topology";
    case laneTransmission:
        return "transmission";
    case laneConfiguration:
        return "configuration";
    default:
        return "unpaced";
    }
}

void ApiCallPacer::configure(const ConfigurationObjects::ApiCallPacingSettings* settings)
{
    // Slot 0 and, for null settings, all slots keep their defaults: interval 0, which means
    // unpaced, and depth 512.
    LaneSettings configured[laneCount];
    if (settings != nullptr) {
        // Positions must match the lane constants. The null for lane 0 is never dereferenced
        // because the loop starts at laneTopology.
        const ConfigurationObjects::ApiCallPacingLaneSettings* lanes[laneCount] = {
            nullptr, &settings->topology, &settings->transmission, &settings->configuration};
        for (uint8_t lane = laneTopology; lane <= laneConfiguration; ++lane) {
            // A negative interval is treated like 0 and leaves the lane unpaced; converted
            // directly, it would become an enormous unsigned wait.
            configured[lane].intervalMs =
                lanes[lane]->intervalMs > 0 ? static_cast<uint64_t>(lanes[lane]->intervalMs) : 0;
            configured[lane].maxQueueDepth =
                lanes[lane]->maxQueueDepth != 0 ? lanes[lane]->maxQueueDepth : defaultMaxQueueDepth;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The generation is left alone, so drains already under way go on and use the new interval
        // from their next call.
        shutDown = false;
        for (size_t lane = 0; lane < laneCount; ++lane)
            laneSettings[lane] = configured[lane];
    }
    // Written after the lock is released: the logger may hand lines to an executor of its own.
    for (uint8_t lane = laneTopology; lane <= laneConfiguration; ++lane) {
        if (configured[lane].intervalMs != 0)
            getLogger()->i("ApiCallPacer", "%s lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu", laneName(lane),
                           static_cast<unsigned long long>(configured[lane].intervalMs),
                           configured[lane].maxQueueDepth);
    }
}

void ApiCallPacer::setTargetExecutor(TaskExecutor* executor)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Drains read the target each time they run, so calls already waiting go to whichever executor
    // is set when their turn comes.
    targetExecutor = executor;
}

bool ApiCallPacer::submit(const char* taskName, uint8_t lane, TaskExecutor::Task task, unsigned flags)
{
    // A refused task is destroyed when this returns, after the lock has been released.
    TaskExecutor* target = nullptr;
    bool paced = false;
    bool startDrain = false;
    uint64_t drainGeneration = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = targetExecutor;
        if (target == nullptr || !task)
            return false;
        // The range test comes first because lane may be any uint8_t: lane 7 would index past the
        // four settings, and is forwarded directly instead.
        paced = isPacingLane(lane) && laneSettings[lane].intervalMs != 0;
        if (paced) {
            if (shutDown)
                return false;
            LaneQueue& queue = laneQueues[lane];
            const size_t depth = laneSettings[lane].maxQueueDepth;
            // Only calls still waiting count. With a depth of 2 and two calls waiting, a third is
            // refused until a drain has taken one out.
            if (depth != 0 && queue.pendingCalls.size() >= depth)
                return false;
            queue.pendingCalls.push_back(PacedCall{taskName != nullptr ? taskName : "", std::move(task), flags});
            if (!queue.drainScheduled) {
                // Set under the same lock as the push, so of two threads submitting to an idle
                // lane just one starts a drain. A second drain would let calls through at twice
                // the rate.
                queue.drainScheduled = true;
                startDrain = true;
                drainGeneration = generation;
            }
        }
    }
    // A plain submit() reports a discarded task as taken; the caller must learn it never runs.
    if (!paced)
        return target->submitWithNameCopy(taskName, std::move(task), flags, nullptr, -1)
               == TaskExecutor::SubmitOutcome::queued;
    // Even the first call of an idle lane travels through a drain instead of being forwarded here,
    // which keeps one path and one order for all paced calls.
    if (startDrain)
        postDrain(lane, drainGeneration);
    return true;
}

void ApiCallPacer::postDrain(uint8_t lane, uint64_t drainGeneration)
{
    TaskExecutor* target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = targetExecutor;
    }
    if (target == nullptr)
        return;
    // When the target refuses, the lane stays marked as draining and its calls wait for shutdown().
    target->submit(
        drainTaskName, [this, lane, drainGeneration] { drainLane(lane, drainGeneration); }, 0, nullptr, -1);
}

void ApiCallPacer::drainLane(uint8_t lane, uint64_t drainGeneration)
{
    TaskExecutor* target;
    PacedCall call;
    uint64_t intervalMs;
    std::deque<PacedCall> dropped; // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = targetExecutor;
        // A stale drain must leave drainScheduled untouched, as the flag may belong to a newer
        // one. For example, a drain of generation 0 that runs after shutdown() raised it to 1
        // returns here, while the drain started after configure() carries 1 and goes on.
        if (target == nullptr || drainGeneration != generation)
            return;
        LaneQueue& queue = laneQueues[lane];
        if (shutDown) {
            queue.drainScheduled = false;
            dropped.swap(queue.pendingCalls);
            return;
        }
        // Reached one interval after the last call was forwarded, which keeps the spacing for late
        // arrivals. At 200 ms, calls submitted at 0 and 50 go out at about 0 and 200, and the
        // drain at about 400 finds nothing and ends the chain.
        if (queue.pendingCalls.empty()) {
            queue.drainScheduled = false; // idle again: the next call is forwarded at once
            return;
        }
        call = std::move(queue.pendingCalls.front());
        queue.pendingCalls.pop_front();
        intervalMs = laneSettings[lane].intervalMs;
    }

    // The caller was told "accepted" long ago; a call lost now must at least leave a trace.
    const TaskExecutor::SubmitOutcome outcome =
        target->submitWithNameCopy(call.name.c_str(), std::move(call.task), call.flags, nullptr, -1);
    if (outcome != TaskExecutor::SubmitOutcome::queued)
        getLogger()->e("ApiCallPacer",
                       "%s lane: call '%s' was %s by its target executor after it had been accepted; it is lost",
                       laneName(lane), call.name.c_str(),
                       outcome == TaskExecutor::SubmitOutcome::refused ? "refused" : "discarded");

    // The next drain is arranged only after the call has been handed over, so calls of one lane
    // reach the target in order.
    if (intervalMs != 0) {
        if (!target->submitDelayed(
                drainTaskName, intervalMs, [this, lane, drainGeneration] { drainLane(lane, drainGeneration); }, 0,
                nullptr, -1)) {
            getLogger()->w("ApiCallPacer", "submitDelayed failed for lane %u; draining immediately",
                           static_cast<unsigned>(lane));
            // Gives up the pause for this one call so that the lane keeps moving; drainScheduled
            // is still true, and no submit() would start another drain.
            postDrain(lane, drainGeneration);
        }
    } else {
        postDrain(lane, drainGeneration);
    }
}

void ApiCallPacer::shutdown()
{
    // Destroying a task can run the destructors of whatever it captured. If one of those called
    // back into the pacer while the lock was held, it would block on this non-recursive mutex.
    std::deque<PacedCall> dropped[laneCount]; // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(mutex);
        shutDown = true;
        // Changed together with the queues under one lock, so a drain sees either the state before
        // the shutdown or the one after it.
        ++generation;
        for (size_t lane = 0; lane < laneCount; ++lane) {
            dropped[lane].swap(laneQueues[lane].pendingCalls);
            // Cleared because the outstanding drain will now be ignored; the first paced call
            // after configure() must start a new one.
            laneQueues[lane].drainScheduled = false;
        }
    }
    // Their callers were told the calls were accepted: say where they went.
    for (size_t lane = 0; lane < laneCount; ++lane) {
        if (!dropped[lane].empty())
            getLogger()->i("ApiCallPacer", "%s lane: %zu waiting calls dropped at shutdown",
                           laneName(static_cast<uint8_t>(lane)), dropped[lane].size());
    }
}

size_t ApiCallPacer::pendingCallCount(uint8_t lane) const
{
    if (lane >= laneCount)
        return 0;
    // The count is a snapshot and may be outdated on return. A call a drain has already taken out
    // is not included, even if the target has yet to run it.
    std::lock_guard<std::mutex> lock(mutex);
    return laneQueues[lane].pendingCalls.size();
}
