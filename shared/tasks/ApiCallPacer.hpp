// Sits between the exported engine interface and its request queue ("apiCallQ"), so that a burst of
// topology changes (creating, joining, leaving groups) cannot flood the engine. Requests are sorted
// into lanes; a lane with an interval lets its calls through one at a time, at most one per
// interval, and holds the rest in order up to a bound. Lane 0, lanes without an interval and lane
// numbers it does not know go straight to the target queue.
//
//     ApiCallPacer::instance().setTargetExecutor(&apiCallQ);
//     ApiCallPacer::instance().configure(&policy.internals.apiCallPacing);
//     ApiCallPacer::instance().submit("ostrelCreateGroup", ApiCallPacer::laneTopology, std::move(task), 0);
//
// Pacing uses the target executor itself: a drain task forwards one waiting call and schedules the
// next drain with TaskExecutor::submitDelayed. At most one drain per lane exists at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "shared/tasks/TaskExecutor.hpp"

namespace ConfigurationObjects {
class ApiCallPacingSettings;
}

class ApiCallPacer {
public:
    static constexpr uint8_t laneUnpaced = 0;
    static constexpr uint8_t laneTopology = 1;
    static constexpr uint8_t laneTransmission = 2;
    static constexpr uint8_t laneConfiguration = 3;
    static constexpr size_t laneCount = 4;
    // The lane bound used when none is configured (or 0 is).
    static constexpr size_t defaultMaxQueueDepth = 512;

    ApiCallPacer();
    ApiCallPacer(const ApiCallPacer&) = delete;
    ApiCallPacer& operator=(const ApiCallPacer&) = delete;
    // Drops what still waits. Queued and delayed drains point at this object: the target executor
    // must be stopped (or deleted) first.
    ~ApiCallPacer();

    // The process-wide pacer of the exported interface. Never destroyed: drains may still sit in a
    // queue that outlives static destruction at process exit.
    static ApiCallPacer& instance();

    // Sets the three lanes from the settings (null: every lane unpaced, depth 512), logs each paced
    // lane, and ends a previous shutdown(). Calls already waiting stay; a lane whose interval became
    // 0 is emptied by its next drains, one call each.
    void configure(const ConfigurationObjects::ApiCallPacingSettings* settings);
    // The executor that receives the calls (not owned). Null makes every submit() fail.
    void setTargetExecutor(TaskExecutor* executor);
    // Paces or forwards one call. The task is consumed either way; a refused task is destroyed
    // unrun. True when the call waits in its lane or the target executor queued it; false without a
    // target, after shutdown() (paced lanes only), when the lane is full, or when the target refuses
    // or discards a direct call. A paced call that the target refuses when its turn comes is logged as an error.
    bool submit(const char* taskName, uint8_t lane, TaskExecutor::Task task, unsigned flags);
    // Refuses paced calls from now on (until configure()) and drops every waiting call; unpaced
    // calls are still forwarded while a target is set.
    void shutdown();

    // "topology", "transmission", "configuration"; "unpaced" for anything else.
    static const char* laneName(uint8_t lane);
    // Calls waiting in the lane (0 for lanes it does not know).
    size_t pendingCallCount(uint8_t lane) const;

private:
    struct PacedCall {
        std::string name; // a copy: the forwarded task is queued under it
        TaskExecutor::Task task;
        unsigned flags = 0;
    };
    struct LaneSettings {
        uint64_t intervalMs = 0;
        size_t maxQueueDepth = defaultMaxQueueDepth;
    };
    struct LaneQueue {
        std::deque<PacedCall> pendingCalls;
        bool drainScheduled = false;
    };

    // Submits a drain of the lane to the target at once. generation ties the drain to the
    // configuration period it was started in.
    void postDrain(uint8_t lane, uint64_t generation);
    // Runs on the target executor: forwards one waiting call and schedules the next drain.
    void drainLane(uint8_t lane, uint64_t generation);
    static bool isPacingLane(uint8_t lane) { return lane >= laneTopology && lane <= laneConfiguration; }

    // Everything below is guarded by mutex. It is never held while an executor is called.
    TaskExecutor* targetExecutor = nullptr;
    LaneSettings laneSettings[laneCount];
    LaneQueue laneQueues[laneCount];
    mutable std::mutex mutex;
    bool shutDown = false;
    // Raised by shutdown(): drains started before it still sit in queues and are ignored when they
    // run, so that a lane reconfigured on the same executor never has two drains at once.
    uint64_t generation = 0;
};
