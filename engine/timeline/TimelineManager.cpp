#include "engine/timeline/TimelineManager.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/StagedFile.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "shared/Utils.hpp"
#include "shared/config/GroupIdCheck.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* TAG = "TimelineManager";

TimelineManager::StoredEventFile makeRecord()
{
    return {};
}

// Deletes root/group/name where the group's folder is a real directory: a folder swapped for a
// link since the scan must not lead the deletion outside the storage root. A link found as the
// file itself is removed as a link. 0 when the file is gone (deleted now, or by someone else
// since the scan), else the errno of the failure.
int deleteStoredFile(const std::string& root, const std::string& group, const std::string& name)
{
    const std::string directory = root + "/" + group;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    const int error = ::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace

TimelineManager::TimelineManager() = default;

TimelineManager::~TimelineManager()
{
    stop();
    // Released outside the lock: a timeline's last release frees its events.
    std::map<std::string, RefPtr<Timeline>> timelines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timelines.swap(timelines_);
    }
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* settings, sqlite3* database,
                                bool rebuild)
{
    if (settings == nullptr) {
        getLogger()->w(TAG, "no configuration provided");
        return false;
    }
    policy_ = *settings;
    {
        signingKey_ = givenSigningKey_;
        signingKeyLoaded_ = givenSigningKey_ != nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        memoryQuotaBytes_ = uint64_t(
            std::max<int64_t>(0, ConfigurationObjects::EnginePolicyTimelines::megabytesToBytes(policy_.maxMemMb)));
        // A quota of 0 bytes would delete every recording at each grooming: below 1 MB there is no limit.
        diskQuotaBytes_ =
            policy_.maxDiskMb < 1
                ? noDiskLimit
                : uint64_t(ConfigurationObjects::EnginePolicyTimelines::megabytesToBytes(policy_.maxDiskMb));
        memoryInUseBytes_.store(0);
        database_ = database;
    }
    TimelineDatabase::prepareForRows(database);
    // What waiting saves hold beside the quota stays a small part of it.
    saver_.setBacklogLimits(size_t(std::clamp<uint64_t>(memoryQuotaBytes_ / saveBacklogQuotaDivisor,
                                                        minSaveBacklogBytes, TimelineSaver::maxHeldSaveBytes)),
                            TimelineSaver::maxHeldRowBytes);
    if (policy_.maxDiskMb < 1)
        getLogger()->w(TAG, "maxDiskMb of %d is below 1 - recordings are not groomed by disk space", policy_.maxDiskMb);
    getLogger()->i(TAG, "timeline manager configured for %zu memory bytes, %zu disk bytes", size_t(memoryQuotaBytes_),
                   size_t(diskQuotaBytes_));
    rebuildRequested_ = rebuild;
    return true;
}

bool TimelineManager::start()
{
    return start(Utils::getMonotonicMs());
}

bool TimelineManager::start(int64_t nowMonotonicMs)
{
    if (started_.exchange(true))
        return true;
    {
        // Counted from the start: from 0, the first grooming came whenever the machine's uptime
        // first passed the interval, at the first offer after a start on a machine up for longer.
        std::lock_guard<std::mutex> lock(mutex_);
        lastGroomMs_ = nowMonotonicMs;
    }
    std::lock_guard<std::mutex> upkeep(upkeepMutex_);
    rebuildWaiting_ = false;
    rebuildRetryDelayMs_ = 0;
    rebuildRoomShort_ = false;
    rebuildRoomNeeded_ = 0;
    TimelineSaveActivity::setRebuildFilesWaiting(0);
    removeLeftovers();
    if (policy_.ephemeral)
        purgeLocked();
    if (rebuildRequested_) {
        getLogger()->i(TAG, "rebuilding timeline database due to maintenance flag set by engine");
        rebuildLocked(true);
        if (policy_.ephemeral)
            purgeLocked();
    }
    cleanupLocked();
    saver_.start(saveWorkers_, saveBatchLimit_);
    return true;
}

bool TimelineManager::stop(int64_t stopBeganMs)
{
    if (!started_.exchange(false))
        return true;
    saver_.stop(TimelineSaver::stopRowGraceMs, stopBeganMs);
    sayHeldBackShortfalls(Utils::getMonotonicMs(), true);
    if (worker_ != nullptr) {
        // Tasks queued before the stop find it stopped and leave the database alone.
        while (!worker_->isIdle()) {
            getLogger()->d(TAG, "waiting for signing tasks to complete");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::lock_guard<std::mutex> upkeep(upkeepMutex_);
    // The index already counts as incomplete while they wait, so the next start's rebuild takes
    // them over: waiting them out could keep the stop for as long as another process holds the lock.
    deleteGroomedRows({});
    if (rebuildWaiting_) {
        getLogger()->w(TAG, "the rebuild of the index still waits - it goes on at the next start");
        indexIncomplete_ = true;
    }
    if (policy_.ephemeral)
        purgeLocked();
    return true;
}

sqlite3* TimelineManager::database() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return database_;
}

uint64_t TimelineManager::memoryQuotaBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return memoryQuotaBytes_;
}

uint64_t TimelineManager::diskQuotaBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return diskQuotaBytes_;
}

uint64_t TimelineManager::memoryInUseBytes() const
{
    return memoryInUseBytes_.load();
}

Timeline* TimelineManager::getOrCreateTimeline(const std::string& groupId, const std::string& groupName)
{
    // The id becomes a directory name under the storage root.
    if (const char* problem = ConfigurationObjects::groupIdProblem(groupId)) {
        getLogger()->e(TAG, "no timeline for a group whose id %s", problem);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timelines_.find(groupId);
    Timeline* timeline;
    if (it != timelines_.end()) {
        timeline = it->second.get();
    } else {
        timeline = new Timeline(groupId, groupName);
        timeline->setSaver(&saver_);
        timeline->setDatabase(database_);
        GroupQuota* account = groupQuotaLocked(groupId);
        timeline->setQuotaManager(account);
        timeline->setBacklogAccount(&account->backlog_);
        timeline->setThisNodeId(thisNodeId_);
        timeline->setNotifier(notifier_);
        timeline->setIndexIncompleteFlag(&indexIncomplete_);
        timeline->setDatabaseOwner(databaseOwner_);
        if (policy_.enabled) {
            timeline->setDirectory(policy_.storageRoot + "/" + groupId);
            timeline->setSigningDisabled(policy_.disableSigningAndVerification);
            if (policy_.disableSigningAndVerification) {
                getLogger()->w(
                    TAG,
                    "timeline has been prevented from performing tamper-proof signing and verification operations");
            } else {
                timeline->setCertificate(policy_.security.certificate);
                timeline->setPrivateKey(policy_.security.key);
                // Parsed once for every group and recording of the run.
                if (!signingKeyLoaded_) {
                    signingKeyLoaded_ = true;
                    signingKey_ = EventSigner::Key::load(policy_.security.certificate, policy_.security.key);
                    // Read only now: the files may have changed since anyone looked at them. Each
                    // save that should have been signed says so and counts as failed.
                    if (!signingKey_ && !policy_.security.certificate.empty() && !policy_.security.key.empty())
                        getLogger()->e(TAG, "timeline signing certificate and key do not load or do not belong "
                                            "together - recordings are saved unsigned");
                }
                if (signingKey_)
                    timeline->setSigningKey(signingKey_);
                if (policy_.security.certificate.empty() || policy_.security.key.empty())
                    getLogger()->w(TAG, "timeline will not be able to perform tamper-proofing signing operations");
                if (policy_.security.certificate.empty())
                    getLogger()->w(TAG, "timeline will not be able to perform tamper-proofing verification operations");
            }
        }
        timelines_.emplace(groupId, RefPtr<Timeline>(timeline));
    }
    timeline->addRef(); // the caller's, which it adopts
    return timeline;
}

void TimelineManager::removeTimeline(const std::string& groupId)
{
    RefPtr<Timeline> timeline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timelines_.find(groupId);
        if (it == timelines_.end())
            return;
        timeline = std::move(it->second);
        timelines_.erase(it);
    }
    if (policy_.enabled) {
        const int64_t startNs = Utils::getMonotonicNs();
        timeline->save();
        const double ns = double(Utils::getMonotonicNs() - startNs);
        getLogger()->d(TAG, "saved timeline for group %s in %f nanoseconds (%f milliseconds)", groupId.c_str(), ns,
                       ns / 1000000.0);
    }
}

bool TimelineManager::runQuery(Timeline& timeline, std::string parameters, std::function<void(const std::string&)> done)
{
    if (!started_ || worker_ == nullptr)
        return false;
    if (queriesWaiting_.fetch_add(1) >= maxWaitingQueries) {
        queriesWaiting_.fetch_sub(1);
        if (const char* note = queryRefusalLines_.admit(Utils::getMonotonicMs()))
            getLogger()->w(TAG, "timeline query of group %s refused - %d queries are waiting%s",
                           Utils::logExcerpt(timeline.groupId()).c_str(), maxWaitingQueries, note);
        return false;
    }
    // The stop waits for the worker to be idle before the manager goes, so the task may use it.
    const TaskExecutor::SubmitOutcome outcome =
        worker_->submitWithNameCopy("queryTimeline", [this, held = RefPtr<Timeline>(&timeline),
                                                      parameters = std::move(parameters), done = std::move(done)] {
            const std::string report = held->query(parameters, &started_);
            queriesWaiting_.fetch_sub(1);
            done(report);
        });
    if (outcome == TaskExecutor::SubmitOutcome::queued)
        return true;
    queriesWaiting_.fetch_sub(1);
    return false;
}

void TimelineManager::groomEvents()
{
    groomEvents(Utils::getMonotonicMs());
}

void TimelineManager::groomEvents(int64_t nowMonotonicMs)
{
    sayHeldBackShortfalls(nowMonotonicMs);
    if (!started_ || worker_ == nullptr)
        return;
    if (rebuildWaiting_ && nowMonotonicMs >= rebuildRetryAtMs_.load() && !rebuildRetryQueued_.exchange(true)) {
        const bool queued = worker_->submit("rebuildIndex", [this] {
            rebuildRetryQueued_ = false;
            std::lock_guard<std::mutex> upkeep(upkeepMutex_);
            if (started_ && rebuildWaiting_)
                rebuildLocked();
        });
        if (!queued)
            rebuildRetryQueued_ = false;
    }
    if (rowDeletes_.isRetryDue(nowMonotonicMs) && !rowDeleteRetryQueued_.exchange(true)) {
        const bool queued = worker_->submit("deleteGroomedRows", [this] {
            rowDeleteRetryQueued_ = false;
            std::lock_guard<std::mutex> upkeep(upkeepMutex_);
            deleteGroomedRows({});
        });
        if (!queued)
            rowDeleteRetryQueued_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (nowMonotonicMs - lastGroomMs_ < int64_t(policy_.groomingIntervalSecs) * 1000)
        return;
    lastGroomMs_ = nowMonotonicMs;
    // A refusal is not retried: the next offer after the next interval posts again.
    worker_->submit("groomEvents", [this] { performGrooming(); });
}

uint64_t TimelineManager::allocateQuotaBytes(uint64_t bytes)
{
    if (bytes == 0) {
        getLogger()->e(TAG, "request for 0 bytes!!");
        return 0;
    }
    uint64_t granted;
    {
        // Grants are made one at a time; give-backs meanwhile only leave more free than seen here.
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t used = memoryInUseBytes_.load();
        granted = std::min(bytes, memoryQuotaBytes_ > used ? memoryQuotaBytes_ - used : 0);
        memoryInUseBytes_.fetch_add(granted);
    }
    if (granted == 0)
        getLogger()->e(TAG,
                       "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned",
                       size_t(bytes));
    else if (granted < bytes)
        getLogger()->w(TAG,
                       "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
                       size_t(bytes), size_t(granted));
    return granted;
}

void TimelineManager::releaseQuotaBytes(uint64_t bytes)
{
    // Without the lock: save workers give memory back, and the main queue must never wait on them.
    uint64_t used = memoryInUseBytes_.load();
    while (!memoryInUseBytes_.compare_exchange_weak(used, bytes > used ? 0 : used - bytes)) {}
    if (bytes > used)
        getLogger()->e(TAG, "releaseQuotaBytes of %zu results in negative use count", size_t(bytes));
}

void TimelineManager::onRecordingShort(const std::string& groupId, int64_t lostMs)
{
    onRecordingShort(groupId, lostMs, Utils::getMonotonicMs());
}

void TimelineManager::onRecordingShort(const std::string& groupId, int64_t lostMs, int64_t nowMonotonicMs)
{
    const uint64_t total = recordingsShort_.fetch_add(1) + 1;
    shortAudioMs_.fetch_add(lostMs);
    uint64_t more;
    int64_t moreMs;
    {
        std::lock_guard<std::mutex> lock(shortfallLogMutex_);
        shortfallsUnlogged_ += 1;
        shortfallMsUnlogged_ += lostMs;
        // The line counts the held-back shortfalls and their audio itself.
        if (shortfallLines_.admit(nowMonotonicMs) == nullptr)
            return;
        more = shortfallsUnlogged_ - 1;
        moreMs = shortfallMsUnlogged_ - lostMs;
        shortfallsUnlogged_ = 0;
        shortfallMsUnlogged_ = 0;
    }
    getLogger()->e(TAG,
                   "recording of group %s lost %lld ms of audio: the timeline memory quota is used up (%llu recordings "
                   "short so far; %llu more lost %lld ms since the last such line)",
                   groupId.c_str(), static_cast<long long>(lostMs), static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>(more), static_cast<long long>(moreMs));
}

void TimelineManager::sayHeldBackShortfalls(int64_t nowMonotonicMs, bool forced)
{
    uint64_t more;
    int64_t moreMs;
    {
        std::lock_guard<std::mutex> lock(shortfallLogMutex_);
        if (shortfallsUnlogged_ == 0 || (!forced && !shortfallLines_.due(nowMonotonicMs)))
            return;
        shortfallLines_.admitAlways(nowMonotonicMs);
        more = shortfallsUnlogged_;
        moreMs = shortfallMsUnlogged_;
        shortfallsUnlogged_ = 0;
        shortfallMsUnlogged_ = 0;
    }
    getLogger()->e(TAG,
                   "%llu more recordings lost %lld ms of audio: the timeline memory quota is used up (%llu recordings "
                   "short so far)",
                   static_cast<unsigned long long>(more), static_cast<long long>(moreMs),
                   static_cast<unsigned long long>(recordingsShort_.load()));
}

TimelineManager::GroupQuota* TimelineManager::groupQuotaLocked(const std::string& groupId)
{
    std::unique_ptr<GroupQuota>& account = groupQuotas_[groupId];
    if (!account)
        account = std::make_unique<GroupQuota>(*this, groupId);
    return account.get();
}

TimelineManager::GroupQuota* TimelineManager::groupQuota(const std::string& groupId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return groupQuotaLocked(groupId);
}

uint64_t TimelineManager::groupMemoryInUseBytes(const std::string& groupId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = groupQuotas_.find(groupId);
    return it == groupQuotas_.end() ? 0 : it->second->inUse_.load();
}

uint64_t TimelineManager::refusedEventCount(const std::string& groupId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = groupQuotas_.find(groupId);
    return it == groupQuotas_.end() ? 0 : it->second->refusedEvents_;
}

uint64_t TimelineManager::groupShareLocked(const GroupQuota& account) const
{
    const uint64_t holders = groupsHoldingMemory_.load() + (account.inUse_.load() == 0 ? 1 : 0);
    return std::max(account.fullRecordingBytes_ * minimumShareRecordings, memoryQuotaBytes_ / (holders + 1));
}

bool TimelineManager::GroupQuota::admitEvent(uint64_t fullRecordingBytes, bool askedBefore)
{
    uint64_t share = 0;
    uint64_t held = 0;
    const char* note = nullptr;
    // Past the saver's bound, a group is refused unless it holds less than half its share of the
    // backlog (a talker's few long recordings hold a few kilobytes), and every group is refused
    // past twice the bound, which those groups cannot fill between them.
    const TimelineSaver& saver = manager_.saver_;
    const size_t backlogLimit = saver.backlogLimit();
    const size_t backlog = saver.heldSaveBytes();
    const size_t ownBacklog = backlog_.heldBytes.load(std::memory_order_relaxed);
    // Counting one more, as for the memory, so that a group that starts saving finds room.
    const size_t holders = saver.backlogHolders() + (ownBacklog == 0 ? 1 : 0) + 1;
    const size_t backlogShare = backlogLimit / holders;
    const bool backlogFull = backlog >= 2 * backlogLimit || (backlog >= backlogLimit && ownBacklog >= backlogShare / 2);
    {
        std::lock_guard<std::mutex> lock(manager_.mutex_);
        fullRecordingBytes_ = std::min(fullRecordingBytes, manager_.memoryQuotaBytes_);
        share = manager_.groupShareLocked(*this);
        held = inUse_.load();
        if (!backlogFull && held + fullRecordingBytes_ <= share)
            return true;
        if (askedBefore)
            return false;
        ++refusedEvents_;
        note = manager_.groupRefusalLines_.admit(Utils::getMonotonicMs());
        if (note == nullptr)
            return false;
    }
    if (backlogFull)
        getLogger()->w(TAG,
                       "group %s: saves waiting for the disk hold %zu bytes outside the recording memory, %zu of "
                       "them the group's (its share %zu) - new recording refused%s",
                       groupId_.c_str(), backlog, ownBacklog, backlogShare, note);
    else
        getLogger()->w(TAG, "group %s holds %zu of its %zu bytes of recording memory - new recording refused%s",
                       groupId_.c_str(), size_t(held), size_t(share), note);
    return false;
}

uint64_t TimelineManager::GroupQuota::allocateQuotaBytes(uint64_t bytes)
{
    if (bytes == 0) {
        getLogger()->e(TAG, "request for 0 bytes!!");
        return 0;
    }
    uint64_t granted = 0;
    const char* note = nullptr;
    {
        // Grants are made one at a time under the manager's lock; the give-backs that may come
        // meanwhile only lower what is held, so the room seen here is never more than there is.
        std::lock_guard<std::mutex> lock(manager_.mutex_);
        const uint64_t share = manager_.groupShareLocked(*this);
        const uint64_t used = manager_.memoryInUseBytes_.load();
        const uint64_t free = manager_.memoryQuotaBytes_ > used ? manager_.memoryQuotaBytes_ - used : 0;
        // The group counts as holding memory before it holds any: a give-back that empties it
        // again uncounts it only after, so the count never dips below the groups that hold some.
        bool counted = false;
        uint64_t held = inUse_.load();
        while (true) {
            granted = std::min({bytes, free, share > held ? share - held : 0});
            if (granted == 0)
                break;
            if (held == 0 && !counted) {
                manager_.groupsHoldingMemory_.fetch_add(1);
                counted = true;
            }
            if (inUse_.compare_exchange_strong(held, held + granted))
                break;
        }
        if (counted && (granted == 0 || held != 0))
            manager_.groupsHoldingMemory_.fetch_sub(1);
        manager_.memoryInUseBytes_.fetch_add(granted);
        // A sender that floods the group would otherwise cause one of these lines per request.
        if (granted < bytes)
            note = manager_.groupShortLines_.admit(Utils::getMonotonicMs());
    }
    if (note != nullptr && granted == 0)
        getLogger()->e(TAG,
                       "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned "
                       "(group %s)%s",
                       size_t(bytes), groupId_.c_str(), note);
    else if (note != nullptr)
        getLogger()->w(TAG,
                       "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned "
                       "(group %s)%s",
                       size_t(bytes), size_t(granted), groupId_.c_str(), note);
    return granted;
}

void TimelineManager::GroupQuota::releaseQuotaBytes(uint64_t bytes)
{
    // Without the manager's lock: save workers (background threads) give a written recording's
    // memory back, and the main queue takes that lock to begin and grow recordings.
    uint64_t held = inUse_.load();
    uint64_t own = 0;
    do {
        own = std::min(bytes, held);
    } while (own > 0 && !inUse_.compare_exchange_weak(held, held - own));
    if (own > 0 && own == held)
        manager_.groupsHoldingMemory_.fetch_sub(1);
    if (GiveBackHook hook = giveBackHook_.load())
        hook();
    manager_.releaseQuotaBytes(bytes);
}

std::vector<TimelineManager::StoredEventFile>
TimelineManager::scanStorage(const std::string& root, uint64_t& totalBytes, const std::function<bool()>& stopping) const
{
    static const char* const extensions[] = {"wav", "json", nullptr};
    std::vector<StoredEventFile> records;
    totalBytes = 0;
    const int64_t nowSecs = Utils::getEpochMs() / 1000;
    size_t seen = 0;
    // Millions of files take seconds to list and examine: a stop need not wait for all of them.
    const auto stopsHere = [&] { return stopping && seen++ % scanStopCheckFiles == 0 && stopping(); };
    for (const std::string& group : Utils::listSubdirectories(root)) {
        if (group.empty() || group[0] == '.')
            continue;
        if (stopsHere())
            return records;
        const std::string directory = root + "/" + group;
        // The listing asks too: one folder may hold millions of entries.
        for (const std::string& name : Utils::listFiles(directory, extensions, stopping, scanStopCheckFiles)) {
            if (name.empty() || name[0] == '.')
                continue;
            if (stopsHere())
                return records;
            StoredEventFile record = makeRecord();
            record.groupId = group;
            record.path = directory + "/" + name;
            struct stat status {};
            // A link is not followed: grooming deletes only what it found here.
            if (::lstat(record.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                getLogger()->e(TAG, "failed to stat '%s'", record.path.c_str());
                continue;
            }
            record.ageSecs = int32_t(nowSecs - int64_t(status.st_mtime));
            record.size = uint64_t(status.st_size);
            totalBytes += record.size;
            records.push_back(std::move(record));
        }
    }
    return records;
}

void TimelineManager::lookUp(StoredEventFile& record)
{
    if (record.lookedUp)
        return;
    record.lookedUp = true;
    RefPtr<Timeline> timeline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timelines_.find(record.groupId);
        if (it != timelines_.end())
            timeline = it->second;
    }
    if (timeline) {
        record.event = timeline->findEvent(record.eventId());
        // Kept so a group removed meanwhile cannot take the timeline away before its event is unlisted.
        if (record.event)
            record.timeline = timeline;
    }
}

void TimelineManager::noteHeldFiles(std::vector<StoredEventFile>& records)
{
    ++groomingPass_;
    if (heldFiles_.empty())
        return;
    for (StoredEventFile& record : records) {
        const auto it = heldFiles_.find(record.path);
        if (it == heldFiles_.end())
            continue;
        it->second.seenPass = groomingPass_;
        record.held = groomingPass_ < it->second.retryPass;
    }
    // Files gone since (deleted by hand, or a hold lifted and groomed) are forgotten.
    std::erase_if(heldFiles_, [this](const auto& entry) { return entry.second.seenPass != groomingPass_; });
}

bool TimelineManager::deleteForGrooming(StoredEventFile& record, int& failures)
{
    const int error = deleteStoredFile(policy_.storageRoot, record.groupId, record.name());
    if (error == 0) {
        heldFiles_.erase(record.path);
        return true;
    }
    // Held (legal hold, a read-only remount, permissions): the file and its row stay, it still
    // counts toward the limits, and it is tried again after a few passes, each failure waiting
    // longer, so that a pile of such files is not gone through at every pass.
    record.held = true;
    ++failures;
    auto it = heldFiles_.find(record.path);
    if (it == heldFiles_.end() && heldFiles_.size() < maxHeldFiles)
        it = heldFiles_.emplace(record.path, HeldFile{}).first;
    if (it != heldFiles_.end()) {
        HeldFile& held = it->second;
        held.failures = std::min<uint32_t>(held.failures + 1, 30);
        held.seenPass = groomingPass_;
        held.retryPass = groomingPass_ + std::min<uint64_t>(uint64_t(1) << held.failures, maxHeldRetryPasses);
    }
    if (const char* note = deleteFailureLines_.admit(Utils::getMonotonicMs()))
        getLogger()->e(TAG, "cannot delete '%s' (errno=%d): its row is kept and grooming tries again later%s",
                       record.path.c_str(), error, note);
    return false;
}

void TimelineManager::performGrooming()
{
    std::lock_guard<std::mutex> upkeep(upkeepMutex_);
    uint64_t total = 0;
    std::vector<StoredEventFile> records = scanStorage(policy_.storageRoot, total);
    noteHeldFiles(records);
    const size_t count = records.size();
    // Counts and bytes of the files deleted: a file that could not be deleted still takes its
    // place and its space, so grooming goes on to the next one.
    size_t deletedCount = 0;
    uint64_t deletedBytes = 0;
    int failures = 0;
    std::map<std::string, std::vector<std::string>> groomed;
    std::vector<TimelineDatabase::RowOfFile> deleted;
    const uint64_t diskQuota = diskQuotaBytes();
    const size_t maxEvents = size_t(std::max(0, policy_.maxEvents));

    // Files are deleted without the database's write lock: unlisting takes a timeline's lock,
    // which a save may hold while it waits for the write lock. Each row goes once its file has.
    auto groom = [&](StoredEventFile& record) {
        record.marked = true;
        if (!deleteForGrooming(record, failures))
            return;
        ++deletedCount;
        deletedBytes += record.size;
        const std::string& groupId = record.groupId;
        const std::string eventId = record.eventId();
        groomed[groupId].push_back(eventId);
        getLogger()->d(TAG, "grooming event %s::%s age=%ld secs", groupId.c_str(), eventId.c_str(),
                       long(record.ageSecs));
        if (record.event && record.timeline)
            record.timeline->removeEvent(record.event.get());
        deleted.push_back({eventId, record.groupId});
    };
    // A file system that refuses every deletion (remounted read-only) costs a few failures a pass,
    // not one per stored file.
    auto mayDelete = [&] { return failures < maxFailedDeletionsPerPass; };

    for (StoredEventFile& record : records) {
        if (!mayDelete())
            break;
        if (record.ageSecs < policy_.maxEventAgeSecs || record.held)
            continue;
        lookUp(record);
        if (record.event && record.event->inProgress()) {
            getLogger()->w(TAG, "event '%s' targeted for removal by age is still in progress", record.path.c_str());
            continue;
        }
        getLogger()->d(TAG, "timeline event '%s' marked for deletion due to age - age=%ld secs", record.path.c_str(),
                       long(record.ageSecs));
        groom(record);
    }

    std::vector<StoredEventFile*> oldestFirst;
    auto sortOnce = [&] {
        if (!oldestFirst.empty() || records.empty())
            return;
        for (StoredEventFile& record : records)
            oldestFirst.push_back(&record);
        std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                         [](const StoredEventFile* a, const StoredEventFile* b) { return a->ageSecs > b->ageSecs; });
    };
    auto scavenge = [&](auto&& over, const char* inProgressWarning, const char* markedLine) {
        sortOnce();
        for (StoredEventFile* record : oldestFirst) {
            if (!over() || !mayDelete())
                break;
            if (record->marked || record->held)
                continue;
            lookUp(*record);
            if (record->event && record->event->inProgress()) {
                getLogger()->w(TAG, inProgressWarning, record->path.c_str());
                continue;
            }
            getLogger()->d(TAG, markedLine, record->path.c_str(), long(record->ageSecs));
            groom(*record);
        }
    };

    auto overCount = [&] { return count - deletedCount > maxEvents; };
    if (overCount())
        scavenge(overCount, "event '%s' targeted for removal by count is still in progress",
                 "timeline event '%s' marked for deletion due to scavenging for maxEvents - age=%ld secs");
    auto overDisk = [&] { return total - deletedBytes > diskQuota; };
    if (overDisk())
        scavenge(overDisk, "event '%s' targeted for removal by disk storage is still in progress",
                 "timeline event '%s' marked for deletion due to scavenging for storage space - age=%ld secs");
    if (!mayDelete())
        getLogger()->w(TAG, "grooming stopped after %d files could not be deleted - the rest waits for later passes",
                       failures);

    if (!deleted.empty() || rowDeletes_.waitingCount() != 0) {
        // The files are gone whatever the database says: their rows are deleted now, or wait for
        // a database that refuses for now; rows of theirs not written yet never will be.
        saver_.forgetRowsOf(deleted);
        deleteGroomedRows(std::move(deleted));
        if (notifier_ != nullptr) {
            for (const auto& [groupId, ids] : groomed) {
                const nlohmann::json report = {{"events", ids}};
                const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                notifier_->onGroupTimelineGroomed(groupId.c_str(), text.c_str(), nullptr);
            }
        }
    }
    if (count - deletedCount > maxEvents)
        getLogger()->w(TAG, "could not groom all events (max=%d) - likely due to some being in progress",
                       policy_.maxEvents);
    records.clear();
    cleanupLocked();
}

void TimelineManager::deleteGroomedRows(std::vector<TimelineDatabase::RowOfFile> rows)
{
    sqlite3* db = database();
    const bool any = !rows.empty() || rowDeletes_.waitingCount() != 0;
    const int64_t nowMs = Utils::getMonotonicMs();
    const GroomedRowDeletes::Outcome outcome = started_ || db == nullptr
                                                   ? rowDeletes_.deleteRows(db, std::move(rows), nowMs)
                                                   : rowDeletes_.leave(db, std::move(rows), nowMs);
    switch (outcome) {
    case GroomedRowDeletes::Outcome::deleted:
        if (any && db != nullptr)
            markDatabaseForCleanup();
        break;
    case GroomedRowDeletes::Outcome::waiting:
        break;
    case GroomedRowDeletes::Outcome::leftToRebuild:
        indexIncomplete_ = true;
        break;
    }
}

void TimelineManager::markDatabaseForCleanup()
{
    if (databaseOwner_ != nullptr)
        databaseOwner_->markDatabaseForCleanup();
}

void TimelineManager::purge()
{
    std::lock_guard<std::mutex> upkeep(upkeepMutex_);
    purgeLocked();
}

void TimelineManager::purgeLocked()
{
    if (sqlite3* db = database()) {
        std::lock_guard<std::mutex> writing(TimelineDatabase::writeMutex());
        if (!TimelineDatabase::exec(db, "DELETE FROM timeline_events;"))
            indexIncomplete_ = true;
    }
    const int removed = Utils::removeDirectoryTree(policy_.storageRoot);
    if (removed > 0)
        getLogger()->i(TAG, "purged %d events and containers", removed);
    markDatabaseForCleanup();
}

bool TimelineManager::rebuild()
{
    std::lock_guard<std::mutex> upkeep(upkeepMutex_);
    return rebuildLocked();
}

void TimelineManager::cleanup()
{
    std::lock_guard<std::mutex> upkeep(upkeepMutex_);
    cleanupLocked();
}

void TimelineManager::cleanupLocked()
{
    for (const std::string& group : Utils::listSubdirectories(policy_.storageRoot)) {
        if (group.empty() || group[0] == '.')
            continue;
        const std::string directory = policy_.storageRoot + "/" + group;
        // Never a folder a save is about to write into: it is claimed from the save's first look
        // at it until its file is there.
        if (Utils::directoryHasNoFiles(directory))
            StagedFile::removeFolderUnlessClaimed(directory);
    }
}

void TimelineManager::removeLeftovers()
{
    for (const std::string& group : Utils::listSubdirectories(policy_.storageRoot)) {
        if (group.empty() || group[0] == '.')
            continue;
        // Those not removed now are at the next start.
        if (isStartCutShort())
            return;
        const std::string directory = policy_.storageRoot + "/" + group;
        for (const std::string& name : Utils::listFiles(directory, nullptr, isStartCutShort, scanStopCheckFiles)) {
            // Only the temporary names our writers use.
            if (RiffUtils::isTemporaryName(name)) {
                const std::string path = directory + "/" + name;
                if (deleteStoredFile(policy_.storageRoot, group, name) == 0)
                    getLogger()->i(TAG, "removed '%s' left by an interrupted write", path.c_str());
            }
        }
    }
}
