// The engine's single owner of timeline recording: the timeline policy, one Timeline per group,
// the memory quota of the recording buffers, and the upkeep of the storage tree (grooming by age,
// count and disk space, the purge of ephemeral storage, the rebuild of the events table from the
// stored files, the removal of empty group directories).
//
// Storage tree: <root>/<group id>/<event id>.wav (a recording) or .json (any other event). The
// files are the record of truth; the timeline_events table is their index.
//
// Threads: configure, start, stop, getOrCreateTimeline, removeTimeline, groomEvents and runQuery
// come from the engine's main queue; grooming and queries run on the worker queue; files and rows
// are written by the saver's own threads; quota calls come from any thread, a give-back of memory
// from the saver's threads without any lock.
// Two locks: the manager's lock guards the map, the grants of memory and the grooming clock and is
// held only for in-memory work; the upkeep lock serialises grooming, purge, rebuild and clean-up,
// which touch the disk and the database and call the notifier, so none of those stalls a quota
// request or a group's creation. Lock order: upkeep lock, manager's lock, a timeline's lock.
// Log tag "TimelineManager".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/timeline/GroomedRowDeletes.hpp"
#include "engine/timeline/IQuotaManager.hpp"
#include "engine/timeline/ITimelineDatabaseOwner.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

struct sqlite3;
class TaskExecutor;
class IGroupTimelineEventNotifier;

class TimelineManager : public IQuotaManager {
public:
    // One stored event file found by a storage scan.
    struct StoredEventFile {
        std::string groupId;
        std::string path;
        int32_t ageSecs = 0;
        uint64_t size = 0;
        RefPtr<Timeline> timeline; // the group's timeline, held while its event is
        RefPtr<TimelineEvent> event; // the live event of that id, once looked up
        bool lookedUp = false;
        bool marked = false;
        bool held = false; // could not be deleted lately: passed over until its next try

        // The file's name and the event id it stands for (the name without its extension), both
        // from the path's last '/': a name may hold a '\', which is no separator here.
        std::string name() const { return path.substr(path.rfind('/') + 1); }
        std::string eventId() const
        {
            const size_t slash = path.rfind('/') + 1;
            const size_t dot = path.rfind('.');
            return path.substr(slash, dot != std::string::npos && dot > slash ? dot - slash : std::string::npos);
        }
    };

    // Grooming's bounds on files it cannot delete (a legal hold, a read-only remount): at most
    // this many failed deletions a pass; a file that failed is tried again only after 2, 4, 8 and
    // then every maxHeldRetryPasses passes; at most maxHeldFiles such files are remembered (one
    // beyond that is tried again at every pass, within the failures a pass allows).
    static constexpr int maxFailedDeletionsPerPass = 64;
    static constexpr uint64_t maxHeldRetryPasses = 16;
    static constexpr size_t maxHeldFiles = 4096;

    // The disk quota of a policy whose maxDiskMb is below 1: grooming never deletes for space.
    static constexpr uint64_t noDiskLimit = UINT64_MAX;

    TimelineManager();
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;
    // Stops first when still started.
    ~TimelineManager() override;

    void setWorkerQueue(TaskExecutor* queue) { worker_ = queue; }
    // Threads that write recordings and rows (below 1: TimelineSaver::defaultWorkers); read at start.
    void setSaveWorkers(int workers, size_t batchLimit = TimelineSaver::defaultBatchLimit)
    {
        saveWorkers_ = workers;
        saveBatchLimit_ = batchLimit;
    }
    void setNodeId(const std::string& id) { thisNodeId_ = id; }
    // The pair every timeline signs with, loaded and checked by the owner when its policy was
    // applied; before configure. Without one the configured references are read when the first
    // timeline is made.
    void setSigningKey(std::shared_ptr<const EventSigner::Key> key) { givenSigningKey_ = std::move(key); }
    void setNotifier(IGroupTimelineEventNotifier* notifier) { notifier_ = notifier; }
    // Asked to compact the database after rows were deleted; before start.
    void setDatabaseOwner(ITimelineDatabaseOwner* owner) { databaseOwner_ = owner; }

    // False ("no configuration provided") without settings. The database is not owned and must
    // outlive the manager's stop; rebuild asks start to rebuild the table from the files.
    bool configure(const ConfigurationObjects::EnginePolicyTimelines* settings, sqlite3* database, bool rebuild);
    bool configure(const ConfigurationObjects::EnginePolicyTimelines& settings, sqlite3* database, bool rebuild)
    {
        return configure(&settings, database, rebuild);
    }
    // Removes what killed writes left, purges (ephemeral) and rebuilds when asked, cleans up, then
    // starts the saver. The first grooming comes one grooming interval after the start (nowMonotonicMs,
    // on the clock groomEvents is given).
    bool start();
    bool start(int64_t nowMonotonicMs);
    // A stop asked for while the engine starts (any thread, any time): the start's rebuild ends
    // after the batch under way, its progress kept (what is left waits as a rebuild the database
    // refused: done by the next start, or later in this run while the engine runs on), and the
    // start's walks of the storage tree end early. Until resumeFullStarts (the engine's stop).
    static void cutStartShort() { startCutShort_.store(true); }
    static void resumeFullStarts() { startCutShort_.store(false); }
    static bool isStartCutShort() { return startCutShort_.load(); }
    // For tests: asked before each batch of a rebuild; while it answers true (looked at every 10 ms)
    // the rebuild waits there, as a rebuild with more batches than a test can wait for would go on,
    // unless it is told to stop meanwhile. Null for none.
    using RebuildBatchHold = bool (*)();
    static void setRebuildBatchHoldForTesting(RebuildBatchHold hold) { rebuildBatchHold_.store(hold); }
    // Stops the saver (every recording taken is written, in the running order, but for those the
    // saver's stop drops once its time from stopBeganMs runs out; rows get
    // TimelineSaver::stopRowGraceMs more, and those left are rebuilt at the next start), waits
    // until the worker queue is idle (a running grooming finishes first), then purges when
    // ephemeral. Rows of groomed files still waiting for the database are not waited for: they
    // are left to the next start's rebuild, as is a rebuild still waiting. The owner should have
    // the connection stop waiting for locks first (EngineDatabase::stopWaitingForLocks), so that a
    // task under way does not wait them out.
    bool stop(int64_t stopBeganMs = 0);

    // The group's timeline with one reference added for the caller; null for a group id that
    // cannot be a directory name.
    Timeline* getOrCreateTimeline(const std::string& groupId, const std::string& groupName);
    void removeTimeline(const std::string& groupId);
    // Runs the timeline's query (Timeline::query) on the worker queue and hands the result to done
    // there: a query may wait seconds for a lock another process holds or run a host's statement
    // that long. A stop ends the query under way (its result says so). False, with nothing run,
    // once stopped, without a worker, or while maxWaitingQueries are waiting or running (a throttled
    // warning says so).
    bool runQuery(Timeline& timeline, std::string parameters, std::function<void(const std::string&)> done);
    static constexpr int maxWaitingQueries = 8;
    // Posts a grooming to the worker queue at most once per grooming interval; first says the
    // shortfalls held back (sayHeldBackShortfalls), and posts a try of the rows of groomed files
    // that the database refused, and of a rebuild it refused, when one is due.
    void groomEvents();
    void groomEvents(int64_t nowMonotonicMs);

    uint64_t allocateQuotaBytes(uint64_t bytes) override;
    void releaseQuotaBytes(uint64_t bytes) override;
    // Counted; one line naming the group at once, then at most one per shortfallLogIntervalMs
    // saying how many more.
    void onRecordingShort(const std::string& groupId, int64_t lostMs) override;
    void onRecordingShort(const std::string& groupId, int64_t lostMs, int64_t nowMonotonicMs);
    // Says the shortfalls held back since the last line once the interval has passed (always
    // when forced, as at stop): when recordings stop coming short, say because new ones are
    // refused, no later shortfall would bring them out.
    void sayHeldBackShortfalls(int64_t nowMonotonicMs, bool forced = false);
    static constexpr int64_t shortfallLogIntervalMs = 10000;
    // Recordings that ended short of audio for want of memory, and the audio they lost.
    uint64_t recordingsShort() const { return recordingsShort_.load(); }
    int64_t shortAudioMs() const { return shortAudioMs_.load(); }

    // One group's part of the memory quota: each timeline's recordings draw on the quota through
    // their group's account. A group may hold at most its share: an equal part of the quota among
    // the groups holding some, counting one more so that a group that starts recording finds room,
    // and never less than minimumShareRecordings full-length recordings. Beyond its share (less
    // than a full-length recording left of it) a group's new recordings are refused, with a
    // throttled warning naming the group; growth of the recordings it holds stops at the share. So
    // a group flooded with senders cannot starve the others. The floor is more than one recording
    // because a group holds its ended recordings until they are on disk: with thousands of groups
    // an equal part is about one recording, and a floor of one refused every group's next
    // transmission while its last one waited for a slow disk, with most of the quota unused. The
    // quota as a whole still bounds what all groups hold. The saves waiting for the disk hold bytes
    // outside the quota too (once the quota is used up a recording gets no audio, but its save
    // still holds its texts), within the saver's bound, which is shared the same way: past it, a
    // group's new recordings are refused unless its waiting saves hold less than half an equal
    // part of the bound among the groups holding some (counting one more), so that groups filling
    // it with short recordings do not cost a talker's group its next one; past twice the bound
    // every group's are. That bound is an
    // eighth of the quota (at least 1 MiB, at most TimelineSaver::maxHeldSaveBytes): under a
    // 256 MB quota, some 15,000 waiting recordings.
    static constexpr uint64_t minimumShareRecordings = 4;
    static constexpr uint64_t saveBacklogQuotaDivisor = 8;
    static constexpr uint64_t minSaveBacklogBytes = 1u << 20;
    class GroupQuota : public IQuotaManager {
    public:
        GroupQuota(TimelineManager& manager, std::string groupId) : manager_(manager), groupId_(std::move(groupId)) {}
        uint64_t allocateQuotaBytes(uint64_t bytes) override;
        void releaseQuotaBytes(uint64_t bytes) override;
        bool admitEvent(uint64_t fullRecordingBytes, bool askedBefore = false) override;
        void onRecordingShort(const std::string& groupId, int64_t lostMs) override
        {
            manager_.onRecordingShort(groupId, lostMs);
        }

    private:
        friend class TimelineManager;
        TimelineManager& manager_;
        const std::string groupId_;
        // Raised only under the manager's lock, lowered without it (a give-back).
        std::atomic<uint64_t> inUse_{0};
        // Guarded by the manager's lock.
        uint64_t fullRecordingBytes_ = 0;
        uint64_t refusedEvents_ = 0;
        // What the group's waiting saves hold toward the saver's bound.
        SaveBacklogAccount backlog_;
    };
    // The group's account (made on first use; it lives as long as the manager).
    GroupQuota* groupQuota(const std::string& groupId);
    uint64_t groupMemoryInUseBytes(const std::string& groupId) const;
    uint64_t refusedEventCount(const std::string& groupId) const;
    // For tests: called in the midst of each give-back of a group's memory, between the group's
    // account and the quota's; null for none. A hook that blocks stands for a save worker the
    // scheduler starves there.
    using GiveBackHook = void (*)();
    static void setGiveBackHookForTesting(GiveBackHook hook) { giveBackHook_.store(hook); }

    // Storage upkeep.
    // stopping (optional) is asked every scanStopCheckFiles files: once it answers true the scan
    // ends with what it found so far.
    std::vector<StoredEventFile> scanStorage(const std::string& root, uint64_t& totalBytes,
                                             const std::function<bool()>& stopping = {}) const;
    static constexpr size_t scanStopCheckFiles = 1024;
    void performGrooming();
    void purge();
    // False when the table could not be refilled yet; it then keeps the rows written so far and
    // the index is flagged incomplete. The rebuild goes in batches of rebuildBatchFiles files, each
    // committed, its log truncated, and begun only when the index's file system holds what it may
    // write and TimelineDatabase::roomMarginBytes more; a kill keeps what its batches wrote (the
    // next start goes on after the last file written). A database that refuses for now (another
    // connection holds it past the busy time-out) is asked again, after a pause that doubles from
    // rebuildRetryFirstMs to rebuildRetryMaxMs, at the grooming offers; one that lacks the room
    // says so once and is asked again every rebuildRetryMaxMs, writing nothing until a batch fits.
    // Rows go on being written meanwhile. One that will not (a damaged database) is given up: the
    // manager works on without it. Each row names the file read, wherever it lies: its event id is
    // the file's name without its extension, its group the folder it lies in and its URI the
    // file's, whatever the file's metadata says of an earlier place (a recording moved to another
    // group's folder, or renamed); the row's copy of the metadata says the same.
    bool rebuild();
    static constexpr int64_t rebuildRetryFirstMs = 250;
    static constexpr int64_t rebuildRetryMaxMs = 5000;
    static constexpr size_t rebuildBatchFiles = 128;
    // A rebuild the database refused waits for its next try.
    bool isRebuildWaiting() const { return rebuildWaiting_.load(); }
    void cleanup();

    bool isRunning() const { return started_; }
    const ConfigurationObjects::EnginePolicyTimelines& settings() const { return policy_; }
    sqlite3* database() const;
    bool maintenanceRequested() const { return rebuildRequested_; }
    uint64_t memoryQuotaBytes() const;
    uint64_t diskQuotaBytes() const;
    uint64_t memoryInUseBytes() const;
    TimelineSaver& saver() { return saver_; }
    // The table may lack rows of stored files (a failed rebuild, a lost row, a dropped database)
    // or keep rows of groomed files the database has not deleted yet: the engine must not record a
    // clean shutdown, so that the next start rebuilds it.
    bool isIndexIncomplete() const { return indexIncomplete_.load() || rowDeletes_.waitingCount() != 0; }

private:
    // The live event of a record, looked up at most once.
    void lookUp(StoredEventFile& record);
    // Starts a grooming pass: marks the records of held files not due for a try, forgets held
    // files no longer stored. Under upkeepMutex_.
    void noteHeldFiles(std::vector<StoredEventFile>& records);
    // Deletes a record's file; on a failure, counts it, remembers the file as held and logs
    // (throttled). True when the file is gone. Under upkeepMutex_.
    bool deleteForGrooming(StoredEventFile& record, int& failures);
    // Deletes the temporary files that killed writes left in the group directories.
    void removeLeftovers();
    // The most the account may hold now. Under mutex_.
    uint64_t groupShareLocked(const GroupQuota& account) const;
    GroupQuota* groupQuotaLocked(const std::string& groupId);
    // atStart: the start's own rebuild, which a stop asked for during the start cuts short.
    bool rebuildLocked(bool atStart = false);
    // Before a batch of the rebuild: waits while a test holds it there; true when the rebuild is to stop.
    static bool rebuildStopsBeforeBatch(const std::function<bool()>& stopping);
    // The rebuild was refused for now: it waits for a later try. files: what its scan found (0
    // when it did not get that far).
    void rebuildRefused(const std::string& error, size_t files);
    // The start's rebuild stopped for a stop asked for during the start: left of files to go (files
    // 0: not known, the scan was cut short), through the last file written (empty: none yet).
    void rebuildCutShort(size_t left, size_t files, const std::string& through);
    // The rebuild lacks the room for its next batch: it waits (said once) until a batch fits.
    void rebuildWaitsForRoom(const std::string& shortfall, size_t files);
    struct PendingRowRef {
        const TimelineEvent* event;
        const std::string* metadata;
        const std::string* groupId; // the folder the file lies in
        const std::string* uri; // the file's
    };
    // One batch of the rebuild: the rows written (or rewritten), the rows of the event ids deleted
    // and the rebuild's progress set to through (cleared when null), in one transaction after a
    // check of the room, the log truncated after. SQLite's code; SQLITE_FULL with the shortfall
    // set when the room was lacking (nothing written).
    int rebuildBatchLocked(sqlite3* db, const std::vector<PendingRowRef>& rows,
                           const std::vector<TimelineDatabase::RowOfFile>& deletions, const std::string* through,
                           std::string& error, std::string& shortfall);
    void cleanupLocked();
    void purgeLocked();
    // Rows were deleted: the owner compacts the database later.
    void markDatabaseForCleanup();
    // Deletes the rows of the files grooming deleted, and those that waited. Under upkeepMutex_.
    void deleteGroomedRows(std::vector<TimelineDatabase::RowOfFile> rows);

    ConfigurationObjects::EnginePolicyTimelines policy_;
    std::atomic<bool> started_{false};
    std::mutex upkeepMutex_;
    // Guarded by upkeepMutex_.
    struct HeldFile {
        uint32_t failures = 0;
        uint64_t retryPass = 0;
        uint64_t seenPass = 0;
    };
    std::unordered_map<std::string, HeldFile> heldFiles_; // by path
    uint64_t groomingPass_ = 0;
    LogThrottle deleteFailureLines_;
    GroomedRowDeletes rowDeletes_;
    std::atomic<bool> rowDeleteRetryQueued_{false}; // not guarded
    std::atomic<bool> rebuildWaiting_{false}; // set and cleared under upkeepMutex_
    std::atomic<bool> rebuildRetryQueued_{false}; // not guarded
    std::atomic<int64_t> rebuildRetryAtMs_{0}; // set under upkeepMutex_
    int64_t rebuildRetryDelayMs_ = 0; // guarded by upkeepMutex_
    LogThrottle rebuildRefusalLines_; // guarded by upkeepMutex_
    std::atomic<bool> rebuildRoomShort_{false}; // set and cleared under upkeepMutex_
    uint64_t rebuildRoomNeeded_ = 0; // guarded by upkeepMutex_: what the last batch refused needed
    // Taken by "engineMainQ" (a group's timeline made or removed, a recording's begin and
    // growth, grooming's offer), by "slowIo" (the look-ups of grooming and of a rebuild, the
    // database and the quotas they read), by the owner's configure, start and stop, and by tests;
    // held only for in-memory work. Never by the saver's threads (nice 10): they give a written
    // recording's memory back without it, so the main queue never waits behind a worker the
    // scheduler starves. Nothing a lower-priority thread runs may take it.
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::string, RefPtr<Timeline>> timelines_;
    std::shared_ptr<const EventSigner::Key> givenSigningKey_;
    std::shared_ptr<const EventSigner::Key> signingKey_;
    bool signingKeyLoaded_ = false;
    std::map<std::string, std::unique_ptr<GroupQuota>> groupQuotas_;
    // Raised only under mutex_ (a grant), lowered without it (a give-back): a group is counted
    // before its first bytes are granted and uncounted after its last are given back, so the
    // count never falls below the groups that hold memory.
    std::atomic<size_t> groupsHoldingMemory_{0};
    // One throttle over all groups, not one each: with thousands of groups short of memory at
    // once, a line per group per interval was a flood of its own.
    LogThrottle groupRefusalLines_;
    LogThrottle groupShortLines_;
    uint64_t memoryQuotaBytes_ = 0;
    uint64_t diskQuotaBytes_ = 0;
    std::atomic<uint64_t> memoryInUseBytes_{0}; // raised only under mutex_, lowered without it
    int64_t lastGroomMs_ = 0;
    sqlite3* database_ = nullptr;
    // Not guarded.
    IGroupTimelineEventNotifier* notifier_ = nullptr;
    ITimelineDatabaseOwner* databaseOwner_ = nullptr; // set before start
    std::string thisNodeId_;
    bool rebuildRequested_ = false;
    TaskExecutor* worker_ = nullptr;
    std::atomic<int> queriesWaiting_{0};
    LogThrottle queryRefusalLines_; // runQuery's, on the engine's main queue
    std::atomic<bool> indexIncomplete_{false};
    std::atomic<uint64_t> recordingsShort_{0};
    std::atomic<int64_t> shortAudioMs_{0};
    std::mutex shortfallLogMutex_;
    LogThrottle shortfallLines_{shortfallLogIntervalMs}; // guarded by shortfallLogMutex_
    uint64_t shortfallsUnlogged_ = 0; // guarded by shortfallLogMutex_
    int64_t shortfallMsUnlogged_ = 0; // guarded by shortfallLogMutex_
    int saveWorkers_ = 0;
    size_t saveBatchLimit_ = TimelineSaver::defaultBatchLimit;
    // Outlives the timelines' use of it: stopped by stop, destroyed with the manager.
    TimelineSaver saver_;
    static inline std::atomic<bool> startCutShort_{false};
    static inline std::atomic<RebuildBatchHold> rebuildBatchHold_{nullptr};
    static inline std::atomic<GiveBackHook> giveBackHook_{nullptr};
};
