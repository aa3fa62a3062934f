// Keeps the timelines of the engine's groups and the storage tree their recordings live in.
//
// This is the part the engine's lifecycle needs: it is made by the engine's start, configured with
// the timelines policy and the database connection, started, asked for a group's timeline and
// stopped. Storage, grooming and the index rebuild are added with the timeline store.
#pragma once

#include <string>

#include "shared/config/EnginePolicy.hpp"

struct sqlite3;
class TaskExecutor;
class Timeline;
class IGroupTimelineEventNotifier;

class TimelineManager {
public:
    TimelineManager();
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;
    virtual ~TimelineManager();

    void setWorkerQueue(TaskExecutor* queue) { workerQueue = queue; }
    void setNodeId(const std::string& id) { nodeId = id; }
    void setNotifier(IGroupTimelineEventNotifier* target) { notifier = target; }

    // Keeps the settings; false when the storage root is empty (the engine then runs without
    // timelines).
    bool configure(const ConfigurationObjects::EnginePolicyTimelines& settings, sqlite3* database,
                   bool maintenanceRequired);
    bool start();
    // Waits until nothing is pending on the worker queue for this manager.
    void stop();

    // The group's timeline, made on first use; null while no timeline store exists.
    Timeline* getOrCreateTimeline(const std::string& groupId, const std::string& groupName);
    void removeTimeline(const std::string& groupId);

    bool isRunning() const { return running; }
    const ConfigurationObjects::EnginePolicyTimelines& settings() const { return policy; }
    sqlite3* database() const { return db; }
    bool maintenanceRequested() const { return maintenance; }

private:
    TaskExecutor* workerQueue = nullptr;
    std::string nodeId;
    IGroupTimelineEventNotifier* notifier = nullptr;
    ConfigurationObjects::EnginePolicyTimelines policy;
    sqlite3* db = nullptr;
    bool maintenance = false;
    bool running = false;
};
