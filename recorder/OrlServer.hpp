#pragma once

// The recorder proper: starts the engine through its C interface, keeps the table of groups the
// groups configuration asks for, follows each group through the engine's events and runs the
// housekeeping (status report, group creation and deletion) once a second.
//
// Threads: engine callbacks, the timer, the watchers and the signal listener only copy their
// arguments and queue a named task on "orlSrvMainQ"; that queue's worker alone touches the groups
// table, its entries, the dirty flag and the status-report figures, so they need no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recorder/ExternalHealthCheckResponder.hpp"
#include "recorder/OrlGroupsConfiguration.hpp"
#include "recorder/OrlStatusReport.hpp"
#include "shared/config/Group.hpp"
#include "shared/config/OrlServerConfiguration.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/system/ContentWatcher.hpp"
#include "shared/system/ProcessMonitor.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/PeriodicTimer.hpp"
#include "shared/tasks/SignalListener.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/SystemClock.hpp"

struct GroupEntry {
    enum State : int32_t {
        stFailed = -1,
        stWanted = 0,
        stConnected = 1,
        stCreating = 2,
        stCreated = 3,
        stLeft = 4,
        stJoined = 5, // also disconnected
        stDeleted = 6,
    };

    std::string id;
    std::string name;
    int32_t state = stWanted;
    bool recreate = false;
    bool stale = false;
    bool creationWaiting = false; // in the server's queue of creations not yet handed to the engine
    // Its configuration is one the engine would refuse: never handed to it (state stFailed) until
    // the configuration changes.
    bool refused = false;
    std::string refusalLogged; // the refusal last logged for it, so a repeated pass stays quiet
    // The engine's events are the recorder's only for the group it made: a group a discovered
    // device made may hold the id until the recorder's creation replaces it.
    uint32_t creationsAsked = 0; // creations handed to the engine and not answered yet
    bool engineGroupIsOurs = false; // the engine's group of this id is the one the recorder made
    ConfigurationObjects::Group group;
};

class OrlServer : public IExternalHealthCheckNotifications {
public:
    explicit OrlServer(const ConfigurationObjects::OrlServerConfiguration& configuration);
    OrlServer(const OrlServer&) = delete;
    OrlServer& operator=(const OrlServer&) = delete;
    ~OrlServer() override;

    // False when a step fails; what was started is undone by stop(). A start while running only
    // warns and returns true.
    bool start();
    // Not on "orlSrvMainQ" or "cmdLauncher" (it joins them). A second call does nothing.
    void stop();
    bool isRunning() const { return running.load(); }

    void onHealthCheck() override;

    // Groups configuration sources (foreign threads).
    void processGroupsConfigurationFileChange(const std::string& path);
    void processGroupsConfigurationContentChange(const char* text, size_t length);
    void onCheckConfigurationSignalled();

    // On "orlSrvMainQ" only.
    // One group of a pass, with why the engine would refuse it (empty when it would not).
    void processGroup(ConfigurationObjects::Group& group, const std::string& refusal);
    void checkOnGroups();
    GroupEntry* findGroup(const std::string& id);
    // A groups configuration is still going into the table, or the engine's groups are still being
    // brought to it.
    bool isApplyingGroups() const
    {
        return groupsApply != nullptr || pendingApply != nullptr || groupsCheck != nullptr;
    }
    void produceStatusReportIfNeeded();
    void performHousekeeping();
    void releaseHeapMemoryIfDue();

    // Engine events, from the callback table (the engine's notification thread).
    void onEngineStarted();
    void onEngineStopped();
    void onGroupEvent(size_t slot, const char* id);
    // The engine is making a group for a discovered device's asset: its creation answer is not the
    // recorder's.
    void onGroupAssetDiscovered(const char* id);

    // For tests and the console: runs fn on "orlSrvMainQ" and waits; false when the queue refused.
    bool runOnMainQueue(const std::function<void()>& fn);
    std::vector<GroupEntry> groupsSnapshot();
    // The main queue's figures (its longest task among them).
    TaskExecutor::Statistics mainQueueStatistics() const { return mainQueue.getStatistics(); }
    const ConfigurationObjects::OrlServerConfiguration& getConfiguration() const { return configuration; }
    uint64_t getHealthCheckCount() const { return healthCheckCount.load(); }
    bool hasHealthCheckResponder() const { return healthCheckResponder != nullptr; }

    // The clock the housekeeping reads (the status report's interval, the creation window's
    // time-out, the heap release); set before start.
    void setClockForTesting(IClock* value) { clock = value != nullptr ? value : &SystemClock::instance(); }

    // The process's one server, reached by the engine's plain-function callbacks.
    static OrlServer* instance();

private:
    // A groups configuration on its way into the table. Thousands of groups take the main queue
    // hundreds of milliseconds, seconds on a busy machine: they go in a slice per task, so that the
    // watchdog's probe and the engine's events pass between them. The housekeeping leaves the table
    // alone until the last slice is in (its entries are marked stale until their group is read), and
    // a change that comes meanwhile takes the place of the one under way (see beginGroupsApply).
    struct GroupsApply {
        OrlGroupsConfiguration loaded;
        // Beside each group: the index of the entry that stands for its id (the last of the list).
        std::vector<size_t> used;
        // Groups the engine would take, and the relay clusters they use.
        size_t accepted = 0;
        size_t relayClusters = 0;
        size_t next = 0;
        uint64_t generation = 0;
    };
    // The least of a list taken in one slice, whatever the time: a small list goes in whole.
    static constexpr size_t groupsSliceLeast = 32;
    // A slice ends after this much time with the groups it has taken.
    static constexpr int64_t groupsSliceNs = 10 * 1000 * 1000;

    bool timerCallback();
    void loadAndQueue(const std::string& text, const char* taskName);
    // Off the main queue: the recorder's values forced on each group, the repeats of an id found
    // and the figures the descriptor warning needs counted, all without the table.
    std::unique_ptr<GroupsApply> prepareGroupsApply(OrlGroupsConfiguration loaded);
    void beginGroupsApply(std::unique_ptr<GroupsApply> apply);
    // Takes the next slice and queues the one after; generation: the apply the task was queued for.
    void applyGroupsSlice(uint64_t generation);
    void finishGroupsApply();
    // The deletions of checkOnGroups go a slice per task too (each is a call into the engine); the
    // creations after them only queue.
    struct GroupsCheck {
        bool begun = false;
        std::string after; // the last id the check went through
        uint64_t generation = 0;
    };
    // Frees what the main queue lets go of on "cmdLauncher" (on the caller when it is stopped).
    template <typename Dead> void releaseOffTheQueue(Dead&& dead);
    void checkGroupsSlice(uint64_t generation);
    void finishGroupsCheck();
    void rereadGroupsFromCommand();
    void deleteAllEntries();
    // Logs the recordings the engine could not save since the last look; any thread.
    void logSaveFailures();
    // For the groups of the list that the engine would take.
    void warnWhenDescriptorsAreShort(size_t accepted, size_t relayClusters);
    // Hands waiting creations to the engine while fewer than maxCreationsInFlight are unanswered.
    void sendWaitingCreations();
    void noteCreationAnswered();
    // Whether an engine event about id (entry: its entry, if any) concerns the group the recorder
    // made.
    bool claimGroupEvent(const std::string& id, GroupEntry* entry, size_t slot);
    // An entry leaves the table: its unanswered creations no longer hold the window.
    void forgetCreationsOf(const GroupEntry& entry);

    ConfigurationObjects::OrlServerConfiguration configuration;
    TaskExecutor mainQueue;
    TaskExecutor commandLauncher;
    TaskExecutor reportWriter; // writes the status report, off "orlSrvMainQ"
    PeriodicTimer mainTimer;
    Sys::ProcessMonitor processMonitor;
    std::unique_ptr<ExternalHealthCheckResponder> healthCheckResponder;
    std::unique_ptr<ContentWatcher> groupsWatcher;
    Sys::SignalListener signalListener;
    std::string checkSignalName; // the listener's semaphore, removed at stop
    OstrelSemaphore engineStoppedSignal;

    std::atomic<bool> running{false};
    std::atomic<bool> engineStarted{false};
    std::atomic<uint64_t> healthCheckCount{0};
    std::atomic<uint64_t> lastSaveFailures{0}; // the engine's count at the last look
    std::atomic<bool> reportWriteQueued{false};
    LogThrottle reportFailedLine; // "orlSrvReportQ" only
    IClock* clock = &SystemClock::instance();

    // Owned by "orlSrvMainQ".
    bool groupsDirty = false;
    std::unique_ptr<GroupsApply> groupsApply; // the configuration being applied, if any
    std::unique_ptr<GroupsApply> pendingApply; // one that came while the engine's groups were checked
    std::unique_ptr<GroupsCheck> groupsCheck; // the check under way, if any
    uint64_t groupsApplyGeneration = 0;
    std::map<std::string, GroupEntry> groups;
    int64_t nextStatusReportDue = 0;
    static constexpr int64_t heapReleaseIntervalMs = 30000;
    static constexpr size_t heapReleaseThresholdBytes = 32 * 1024 * 1024;
    int64_t nextHeapReleaseMs = 0;
    OrlStatusFigures statusFigures;
    size_t descriptorsWarnedFor = 0; // the group count the last descriptor warning was about

    // Creations go to the engine a window at a time. The engine takes requests in order, and each
    // group's join is asked for once its creation is answered: with thousands of creations queued
    // at once, every join waited behind all of them, and the sockets of the first groups were set
    // up only after the last group was made. A window keeps joins (and the receive threads' socket
    // set-up) running beside the creations.
    static constexpr size_t maxCreationsInFlight = 64;
    // An answer the engine's notification queue refused never comes: after this long without any,
    // the window is taken as answered rather than holding back the groups still waiting.
    static constexpr int64_t creationAnswerTimeoutMs = 5000;
    std::deque<std::string> creationsWaiting;
    // Creation answers the engine owes discovered assets' groups, by id, in the engine's order
    // ahead of any answer to the recorder.
    std::map<std::string, uint32_t> foreignAnswersAhead;
    size_t creationsInFlight = 0;
    int64_t lastCreationProgressMs = 0;
};
