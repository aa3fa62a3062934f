#include "engine/timeline/TimelineSaver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "engine/timeline/RiffUtils.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/SystemInfo.hpp"

namespace {

constexpr const char* TAG = "TimelineSaver";
constexpr int maxWorkers = 64;

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

std::atomic<TimelineSaver::HeldLockHook> TimelineSaver::heldLockHook_{nullptr};

size_t TimelineSaver::Stats::lagBucketOf(int64_t lagMs)
{
    if (lagMs < 1)
        return 0;
    const double quarters = std::ceil(4.0 * std::log2(double(lagMs)));
    return size_t(std::clamp(quarters, 1.0, double(lagBuckets - 1)));
}

int64_t TimelineSaver::Stats::rowLagQuantileMs(double q) const
{
    uint64_t count = 0;
    for (uint64_t n : rowLagBuckets)
        count += n;
    if (count == 0)
        return 0;
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(std::clamp(q, 0.0, 1.0) * double(count))));
    uint64_t seen = 0;
    for (size_t i = 0; i < lagBuckets; ++i) {
        seen += rowLagBuckets[i];
        if (seen >= rank)
            return i == 0 ? 0 : std::min(rowLagMaxMs, int64_t(std::ceil(std::exp2(double(i) / 4.0))));
    }
    return rowLagMaxMs;
}

int TimelineSaver::defaultWorkers()
{
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(4 * cores, 16, maxWorkers);
}

TimelineSaver::~TimelineSaver()
{
    stop();
    for (Forgotten* forgotten = forgotten_.exchange(nullptr); forgotten != nullptr;) {
        std::unique_ptr<Forgotten> done(forgotten);
        forgotten = forgotten->next;
    }
}

void TimelineSaver::setBacklogLimits(size_t saveBytes, size_t rowBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    saveLimit_ = saveBytes;
    rowLimit_ = rowBytes;
}

void TimelineSaver::start(int workers, size_t batchLimit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepting_ || !workers_.empty())
        return;
    if (workers < 1)
        workers = defaultWorkers();
    workers = std::min(workers, maxWorkers);
    batchLimit_ = std::max<size_t>(1, batchLimit);
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    stagingSlots_ = std::make_unique<std::counting_semaphore<>>(std::max(1, cores / 2));
    stopping_ = false;
    leaveRows_ = false;
    dropFromRank_ = ranks;
    // Rows forgotten while stopped have nothing left to drop.
    std::vector<std::unique_ptr<Job>> none;
    applyForgottenLocked(none);
    accepting_.store(true);
    takenFiles_.assign(size_t(workers), {});
    for (std::vector<Job*>& taken : takenFiles_)
        taken.reserve(batchLimit_);
    takenRows_.reserve(rowBatchLimit);
    for (int i = 0; i < workers; ++i) {
        workers_.emplace_back([this, i] {
            const std::string name = "timelineSave" + std::to_string(i);
            platformSetThreadName(name.c_str());
            // Saving may fall behind for a while (the memory quota bounds it); the receive path
            // may not, or what it drops is lost for good.
            Utils::setThreadBackground();
            fileWorker(size_t(i));
            platformForgetThreadName();
        });
    }
    rowThread_ = std::thread([this] {
        platformSetThreadName("timelineRows");
        Utils::setThreadBackground();
        rowWriter();
        platformForgetThreadName();
    });
    getLogger()->d(TAG, "saving recordings with %d workers, batches of up to %zu", workers, batchLimit_);
}

void TimelineSaver::stop(int64_t rowGraceMs, int64_t stopBeganMs)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (workers_.empty() && !rowThread_.joinable())
            return;
        accepting_.store(false);
        // A submit that saw the saver running pushes its save in a few instructions: once none is
        // between its look and its push, nothing more comes.
        while (submitting_.load() != 0) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        takeInHandedOverLocked();
        stopping_ = true;
        workRung_.ringAll();
        rowsRung_.ringAll();
        const size_t waiting = files_.size();
        if (waiting > 0)
            getLogger()->i(TAG, "stop: writing the %zu saves still waiting", waiting);
        // Every recording taken is written in the running order, quiet groups' first; what the
        // stop's time leaves no room for (the floods', past their groups' shares, then any) is
        // dropped so that the stop ends within the host's guard.
        const int64_t beganMs = stopBeganMs > 0 ? stopBeganMs : Utils::getMonotonicMs();
        const auto written = [this] { return files_.empty() && writingFiles_ == 0; };
        while (!written()) {
            const int64_t nowMs = Utils::getMonotonicMs();
            uint8_t dropFrom = dropFromRank_;
            if (nowMs >= beganMs + stopAllSavesMs)
                dropFrom = withinShare;
            else if (nowMs >= beganMs + stopLaterSavesMs)
                dropFrom = std::min<uint8_t>(dropFrom, pastShare);
            if (dropFrom < dropFromRank_) {
                dropFromRank_ = dropFrom;
                dropWaitingLocked(lock, dropFrom);
                continue;
            }
            const int64_t nextMs = beganMs + (dropFromRank_ > pastShare ? stopLaterSavesMs : stopAllSavesMs);
            if (dropFromRank_ == withinShare)
                progress_.wait(lock);
            else
                progress_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, nextMs - nowMs)));
        }
        const uint64_t dropped = droppedUnlogged_;
        const uint64_t droppedPastShare = droppedPastShareUnlogged_;
        droppedUnlogged_ = 0;
        droppedPastShareUnlogged_ = 0;
        if (dropped > 0) {
            lock.unlock();
            getLogger()->e(TAG,
                           "stop: %llu recordings dropped unwritten (%llu of them past their group's share of the "
                           "saves, a flood's) - the stop's time for saves ran out",
                           static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(droppedPastShare));
            lock.lock();
        }
        // Workers that found only saves past their shares, every place for them taken, wait for
        // work that will not come now: they end.
        workRung_.ringAll();
        const bool rowsDone = progress_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, rowGraceMs)),
                                                 [this] { return leaveRows_ || (rows_.empty() && writingRows_ == 0); });
        if (!rowsDone)
            leaveRows_ = true;
        // The row writer may be waiting for rows that will not come.
        rowsRung_.ringAll();
    }
    for (std::thread& worker : workers_)
        worker.join();
    workers_.clear();
    // A row writer inside a transaction ends it first: at most the database's busy time-out.
    if (rowThread_.joinable())
        rowThread_.join();
    std::deque<std::unique_ptr<Job>> left;
    std::vector<std::unique_ptr<Job>> forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        applyForgottenLocked(forgotten);
        left.swap(rows_);
        heldRowBytes_ = 0;
        stopping_ = false;
        leaveRows_ = false;
        refusedRows_ = false;
        lanes_.clear();
        rounds_ = {};
        publishRowsWaitingLocked();
    }
    forgotten.clear();
    if (!left.empty())
        leaveRows(left, "the stop could not wait for the database");
}

void TimelineSaver::dropWaitingLocked(std::unique_lock<std::mutex>& lock, uint8_t fromRank)
{
    std::vector<std::unique_ptr<Job>> dropped;
    for (auto it = files_.lower_bound(WaitKey{fromRank, 0, 0}); it != files_.end();) {
        // Only recordings: an event's text is small, and its row is written whatever its file.
        if (!it->second->admitted) {
            ++it;
            continue;
        }
        unplaceLocked(*it->second);
        dropped.push_back(std::move(it->second));
        it = files_.erase(it);
    }
    if (dropped.empty())
        return;
    lock.unlock();
    for (std::unique_ptr<Job>& job : dropped) {
        discharge(*job);
        noteDropped(*job);
        if (job->row)
            job->row->drop();
    }
    // Outside the lock: a last reference may take the quota manager's lock.
    dropped.clear();
    lock.lock();
    progress_.notify_all();
}

void TimelineSaver::noteDropped(Job& job)
{
    job.done();
    TimelineSaveActivity::noteFailed();
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.savesDropped;
    ++droppedUnlogged_;
    if (job.rank_ != withinShare) {
        ++stats_.savesDroppedPastShare;
        ++droppedPastShareUnlogged_;
    }
}

bool TimelineSaver::isRunning() const
{
    return accepting_.load();
}

bool TimelineSaver::submit(std::unique_ptr<Job> job)
{
    if (!job)
        return false;
    // No lock here: the workers that hold the saver's lock run in the background, and a caller on
    // a queue the watchdog guards must not sleep behind one the scheduler starves.
    submitting_.fetch_add(1);
    bool take = accepting_.load();
    if (take && !job->path.empty()) {
        size_t held = heldSaveBytes_.load();
        while (true) {
            const bool room = held + job->heldBytes <= saveLimit_.load(std::memory_order_relaxed) || job->heldBytes == 0
                              || job->admitted;
            if (!room) {
                take = false;
                break;
            }
            if (heldSaveBytes_.compare_exchange_weak(held, held + job->heldBytes))
                break;
        }
    }
    if (!take) {
        submitting_.fetch_sub(1);
        inlineRuns_.fetch_add(1, std::memory_order_relaxed);
        runNow(*job);
        return false;
    }
    if (!job->path.empty())
        charge(*job);
    Job* pushed = job.release();
    pushed->nextHandedOver_ = handedOver_.load(std::memory_order_relaxed);
    while (!handedOver_.compare_exchange_weak(pushed->nextHandedOver_, pushed, std::memory_order_release,
                                              std::memory_order_relaxed)) {}
    workRung_.ring();
    submitting_.fetch_sub(1);
    return true;
}

void TimelineSaver::charge(const Job& job)
{
    if (job.account == nullptr || job.heldBytes == 0)
        return;
    if (job.account->heldBytes.fetch_add(job.heldBytes, std::memory_order_relaxed) == 0)
        backlogHolders_.fetch_add(1, std::memory_order_relaxed);
}

void TimelineSaver::discharge(const Job& job)
{
    heldSaveBytes_.fetch_sub(job.heldBytes);
    if (job.account == nullptr || job.heldBytes == 0)
        return;
    if (job.account->heldBytes.fetch_sub(job.heldBytes, std::memory_order_relaxed) == job.heldBytes)
        backlogHolders_.fetch_sub(1, std::memory_order_relaxed);
}

void TimelineSaver::takeInHandedOverLocked()
{
    Job* newestFirst = handedOver_.exchange(nullptr, std::memory_order_acquire);
    Job* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
        Job* next = newestFirst->nextHandedOver_;
        newestFirst->nextHandedOver_ = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    std::vector<std::unique_ptr<Job>> rowsAlone;
    while (oldestFirst != nullptr) {
        std::unique_ptr<Job> job(oldestFirst);
        oldestFirst = oldestFirst->nextHandedOver_;
        job->nextHandedOver_ = nullptr;
        if (job->path.empty())
            rowsAlone.push_back(std::move(job));
        else
            placeLocked(std::move(job));
    }
    if (!rowsAlone.empty())
        queueRowsLocked(rowsAlone);
}

void TimelineSaver::placeLocked(std::unique_ptr<Job> job)
{
    Lane& lane = lanes_[job->account];
    const int64_t nowNs = job->submittedNs;
    if (lane.refilledNs == 0) {
        lane.refilledNs = nowNs;
    } else if (nowNs > lane.refilledNs) {
        lane.credit =
            std::min<double>(laneBurst, lane.credit + double(nowNs - lane.refilledNs) / double(laneRefillMs * 1000000));
        lane.refilledNs = nowNs;
    }
    // Saves of one path keep their order: an event's text saved again goes within its share only
    // while none of the group's waits past it (a recording's path is its own).
    WaitKey key{withinShare, 0, ++arrivals_};
    if (lane.credit >= 1.0 && (job->admitted || lane.waitingPast == 0)) {
        lane.credit -= 1.0;
        // The groups that used least of their share first; a flood's own after its group's talks.
        const size_t kind = job->behindFloods ? 1 : 0;
        const uint64_t used = laneBurst - uint64_t(lane.credit);
        key.place = (kind == 1 ? laneBurst + 1 : 0) + used;
        if (lane.waitingWithin[kind] > 0)
            key.place = std::max(key.place, lane.lastWithinPlace[kind]);
        lane.lastWithinPlace[kind] = key.place;
        ++lane.waitingWithin[kind];
    } else {
        key.rank = job->behindFloods ? pastShareBehindFloods : pastShare;
        // Each group's next one in turn.
        key.place = std::max(rounds_[key.rank], lane.lastRound[key.rank]) + 1;
        lane.lastRound[key.rank] = key.place;
        ++lane.waitingPast;
    }
    job->rank_ = key.rank;
    job->later_ = key.rank != withinShare || job->behindFloods;
    files_.emplace(key, std::move(job));
}

void TimelineSaver::unplaceLocked(const Job& job)
{
    auto lane = lanes_.find(job.account);
    if (job.rank_ == withinShare) {
        if (lane != lanes_.end())
            --lane->second.waitingWithin[job.behindFloods ? 1 : 0];
        return;
    }
    if (lane != lanes_.end())
        --lane->second.waitingPast;
}

void TimelineSaver::sleepLocked(std::unique_lock<std::mutex>& lock, uint32_t ticket, int64_t timeoutMs)
{
    lock.unlock();
    workRung_.wait(ticket, timeoutMs);
    lock.lock();
}

void TimelineSaver::runNow(Job& job)
{
    job.stageFile();
    const bool keepRow = job.commitFile();
    if (job.fileWritten) {
        const std::string directory = directoryOf(job.path);
        if (!directory.empty())
            RiffUtils::syncDirectory(directory);
    }
    job.done();
    if (job.row) {
        if (keepRow)
            job.row->run();
        else
            job.row->drop();
    }
}

void TimelineSaver::forgetRowsOf(const std::vector<TimelineDatabase::RowOfFile>& rows)
{
    if (rows.empty())
        return;
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const TimelineDatabase::RowOfFile& row : rows)
        keys.push_back(TimelineDatabase::rowKey(row.groupId, row.eventId));
    TimelineSaveActivity::forgetRowsLeft(keys);
    // No lock here: the workers and the row writer that hold the saver's lock run in the
    // background, and grooming must not sleep behind one the scheduler starves. Whichever takes
    // the lock next applies them, the row writer before it takes rows to write.
    auto forgotten = std::make_unique<Forgotten>();
    forgotten->rows = rows;
    Forgotten* pushed = forgotten.release();
    pushed->next = forgotten_.load(std::memory_order_relaxed);
    while (!forgotten_.compare_exchange_weak(pushed->next, pushed, std::memory_order_release,
                                             std::memory_order_relaxed)) {}
    rowsRung_.ring();
}

void TimelineSaver::applyForgottenLocked(std::vector<std::unique_ptr<Job>>& dropped)
{
    Forgotten* newestFirst = forgotten_.exchange(nullptr, std::memory_order_acquire);
    if (newestFirst == nullptr)
        return;
    // Saves handed over before the rows were forgotten are theirs to drop too.
    takeInHandedOverLocked();
    std::vector<std::unique_ptr<Forgotten>> lists;
    std::unordered_multimap<std::string_view, std::string_view> gone; // event id -> group
    for (Forgotten* forgotten = newestFirst; forgotten != nullptr; forgotten = forgotten->next) {
        lists.emplace_back(forgotten);
        for (const TimelineDatabase::RowOfFile& row : forgotten->rows)
            gone.emplace(row.eventId, row.groupId);
    }
    const auto isGone = [&gone](const TimelineDatabase::RowWrite& row) {
        const auto [first, last] = gone.equal_range(row.eventId());
        return std::any_of(first, last, [&row](const auto& entry) { return entry.second == row.groupId(); });
    };
    // The holders read only the row's event id and group meanwhile, and change the row under the lock.
    for (const std::vector<Job*>& taken : takenFiles_) {
        for (Job* job : taken) {
            if (job->row && isGone(*job->row))
                job->rowForgotten = true;
        }
    }
    bool writingForgotten = false;
    for (Job* job : takenRows_) {
        if (!job->rowForgotten && isGone(*job->row)) {
            job->rowForgotten = true;
            ++forgottenWriting_;
            writingForgotten = true;
        }
    }
    const size_t droppedBefore = dropped.size();
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (!isGone(*(*it)->row)) {
            ++it;
            continue;
        }
        heldRowBytes_ -= std::min(heldRowBytes_, (*it)->row->heldBytes());
        (*it)->row->drop();
        dropped.push_back(std::move(*it));
        it = rows_.erase(it);
    }
    if (dropped.size() == droppedBefore && !writingForgotten)
        return;
    // Nothing left to retry: the writer waits for rows again, and is woken by the next ones.
    if (rows_.empty() && writingRows_ == 0)
        refusedRows_ = false;
    publishRowsWaitingLocked();
    progress_.notify_all();
}

bool TimelineSaver::isIdle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handedOver_.load() == nullptr && files_.empty() && rows_.empty() && writingFiles_ == 0 && writingRows_ == 0
           && !rowWriterBusy_;
}

TimelineSaver::Stats TimelineSaver::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stats stats = stats_;
    stats.inline_ = inlineRuns_.load(std::memory_order_relaxed);
    return stats;
}

std::vector<std::unique_ptr<TimelineSaver::Job>> TimelineSaver::takeBatchLocked()
{
    std::vector<std::unique_ptr<Job>> batch;
    if (files_.empty())
        return batch;
    // A fair share of a long backlog, so that it is spread over the workers' syncs, but never
    // fewer than a gathering's worth: small batches cost the kernel most.
    const size_t workers = std::max<size_t>(1, workers_.size());
    const size_t fair = (files_.size() + workers - 1) / workers;
    const size_t share = std::clamp<size_t>(std::max(fair, std::min(files_.size(), gatherMin)), 1, batchLimit_);
    // Saves past their groups' shares or behind floods never take every worker at once, so that a
    // quiet group's save coming while a flood's are written finds a worker free, not one batch of
    // the flood's ahead of it on each.
    const size_t behindWorkers = workers - std::max<size_t>(1, workers / 4);
    const bool laterAllowed = workers == 1 || behindWriters_ < behindWorkers;
    for (auto it = files_.begin(); it != files_.end() && batch.size() < share;) {
        // Every save after the first later one is later too.
        if (it->second->later_ && !laterAllowed)
            break;
        // A later save of a path being written waits for it (a JSON event saved again).
        if (!busyPaths_.insert(it->second->path).second) {
            ++it;
            continue;
        }
        if (it->first.rank != withinShare)
            rounds_[it->first.rank] = std::max(rounds_[it->first.rank], it->first.place);
        unplaceLocked(*it->second);
        batch.push_back(std::move(it->second));
        it = files_.erase(it);
    }
    return batch;
}

void TimelineSaver::fileWorker(size_t slot)
{
    std::vector<Job*>& taken = takenFiles_[slot];
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (HeldLockHook hook = heldLockHook_.load())
            hook();
        // Read before the look for work: a save handed over after it rings past this ticket.
        const uint32_t ticket = workRung_.ticket();
        takeInHandedOverLocked();
        if (!stopping_ && !files_.empty() && files_.size() < gatherMin) {
            if (gathering_) {
                sleepLocked(lock, ticket);
                continue;
            }
            gathering_ = true;
            const int64_t untilMs = Utils::getMonotonicMs() + gatherMs;
            while (!stopping_ && files_.size() < gatherMin) {
                const int64_t leftMs = untilMs - Utils::getMonotonicMs();
                if (leftMs <= 0)
                    break;
                const uint32_t more = workRung_.ticket();
                takeInHandedOverLocked();
                if (files_.size() >= gatherMin)
                    break;
                sleepLocked(lock, more, leftMs);
                takeInHandedOverLocked();
            }
            gathering_ = false;
        }
        std::vector<std::unique_ptr<Job>> batch = takeBatchLocked();
        // What is left is another worker's to take (or to gather on).
        if (!batch.empty() && !files_.empty())
            workRung_.ring();
        if (batch.empty()) {
            if (stopping_ && files_.empty())
                break;
            sleepLocked(lock, ticket);
            continue;
        }
        writingFiles_ += batch.size();
        const bool behind = std::any_of(batch.begin(), batch.end(), [](const auto& job) { return job->later_; });
        behindWriters_ += behind ? 1 : 0;
        for (const std::unique_ptr<Job>& job : batch)
            taken.push_back(job.get());
        lock.unlock();

        // Every file of the batch is on its way to the disk before the first wait for one.
        for (std::unique_ptr<Job>& job : batch) {
            job->writeBackEarly = batch.size() > 1;
            stagingSlots_->acquire();
            job->stageFile();
            stagingSlots_->release();
        }
        std::vector<bool> keepRow(batch.size());
        std::vector<bool> dropped(batch.size());
        std::set<std::string> directories;
        size_t written = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            Job& job = *batch[i];
            // A stop out of time drops what it would drop waiting: a sync each on a slow disk.
            if (job.admitted && job.rank_ >= dropFromRank_.load()) {
                dropped[i] = true;
                continue;
            }
            keepRow[i] = job.commitFile();
            if (job.fileWritten) {
                ++written;
                directories.insert(directoryOf(job.path));
            }
            job.done();
        }
        // One sync per directory makes every rename of the batch durable.
        for (const std::string& directory : directories) {
            if (!directory.empty())
                RiffUtils::syncDirectory(directory);
        }
        std::vector<std::unique_ptr<Job>> finished;
        size_t droppedCount = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (dropped[i]) {
                noteDropped(*batch[i]);
                ++droppedCount;
            }
        }

        lock.lock();
        // Before the batch's rows join the waiting ones: a row of a file groomed meanwhile goes.
        applyForgottenLocked(finished);
        taken.clear();
        // Under the lock: forgetRowsOf reads the rows of the jobs taken.
        for (size_t i = 0; i < batch.size(); ++i) {
            if (batch[i]->row && !keepRow[i]) {
                batch[i]->row->drop();
                batch[i]->row.reset();
            }
        }
        stats_.batches += 1;
        stats_.filesWritten += written;
        stats_.filesFailed += batch.size() - written - droppedCount;
        for (std::unique_ptr<Job>& job : batch) {
            busyPaths_.erase(job->path);
            discharge(*job);
        }
        writingFiles_ -= batch.size();
        behindWriters_ -= behind ? 1 : 0;
        queueRowsLocked(batch);
        for (std::unique_ptr<Job>& job : batch) {
            if (job)
                finished.push_back(std::move(job));
        }
        progress_.notify_all();
        // Paths given free may let waiting saves go: a worker for each, up to them all. Waking
        // every idle worker after every batch cost each a trip through the mutex for nothing,
        // tens of thousands of times a second with a few dozen workers.
        if (const size_t waiting = std::min(files_.size(), workers_.size()); waiting > 0)
            workRung_.ring(int(waiting));
        if (!finished.empty()) {
            // Dropped outside the lock: a last reference may take the quota manager's lock.
            lock.unlock();
            finished.clear();
            lock.lock();
        }
    }
}

void TimelineSaver::queueRowsLocked(std::vector<std::unique_ptr<Job>>& jobs)
{
    bool queued = false;
    for (std::unique_ptr<Job>& job : jobs) {
        if (!job || !job->row || dropIfForgotten(*job))
            continue;
        const size_t bytes = job->row->heldBytes();
        if (heldRowBytes_ + bytes > rowLimit_) {
            // The database has fallen far behind: the file is safe, its row comes back with the
            // next start's rebuild.
            job->row->abandon();
            ++stats_.rowsLeft;
            ++rowsLeftUnlogged_;
            const int64_t nowMs = Utils::getMonotonicMs();
            if (rowsLeftLines_.admit(nowMs) != nullptr) {
                getLogger()->e(
                    TAG,
                    "%llu rows of saved events not written: the database is too far behind (%zu bytes of rows "
                    "waiting) - the index is rebuilt from the files at the next start",
                    static_cast<unsigned long long>(rowsLeftUnlogged_), heldRowBytes_);
                rowsLeftUnlogged_ = 0;
            }
            continue;
        }
        heldRowBytes_ += bytes;
        rows_.push_back(std::move(job));
        queued = true;
    }
    if (queued && refusedRows_)
        publishRowsWaitingLocked();
    // While the database refuses rows the writer waits for its next try, not for more rows.
    if (queued && !refusedRows_)
        rowsRung_.ring();
}

bool TimelineSaver::dropIfForgotten(Job& job)
{
    // Grooming deleted the file before it marked the row, so a file there now was saved anew. The
    // look at the disk is rare (a file groomed in the moment its row was on its way), and after the
    // mark it must be, so it is made under the lock.
    return job.rowForgotten && job.row->dropIfFileGone();
}

void TimelineSaver::leaveRows(std::deque<std::unique_ptr<Job>>& rows, const char* why)
{
    size_t count = 0;
    for (std::unique_ptr<Job>& job : rows) {
        if (job && job->row) {
            job->row->abandon();
            ++count;
        }
    }
    rows.clear();
    if (count == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.rowsLeft += count;
    }
    getLogger()->e(TAG,
                   "%zu rows of saved events not written (%s) - the index is rebuilt from the files at the next start",
                   count, why);
}

void TimelineSaver::publishRowsWaitingLocked()
{
    TimelineSaveActivity::setRowsWaiting(refusedRows_ ? rows_.size() + writingRows_ - forgottenWriting_ : 0);
}

void TimelineSaver::rowWriter()
{
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t retryAtMs = 0;
    int64_t retryDelayMs = 0;
    std::vector<std::unique_ptr<Job>> forgotten;
    const auto sleepFor = [&](uint32_t ticket, int64_t timeoutMs) {
        lock.unlock();
        rowsRung_.wait(ticket, timeoutMs);
        lock.lock();
    };
    while (true) {
        // Read before the look at the rows: rows, forgotten rows or a stop after it ring past it.
        const uint32_t ticket = rowsRung_.ticket();
        applyForgottenLocked(forgotten);
        if (!forgotten.empty()) {
            // Let go outside the lock, as a batch is; busy until then for those who wait for the saver.
            rowWriterBusy_ = true;
            lock.unlock();
            forgotten.clear();
            lock.lock();
            rowWriterBusy_ = false;
            progress_.notify_all();
            continue;
        }
        if (leaveRows_) {
            std::deque<std::unique_ptr<Job>> left;
            left.swap(rows_);
            heldRowBytes_ = 0;
            refusedRows_ = false;
            publishRowsWaitingLocked();
            lock.unlock();
            leaveRows(left, "the stop could not wait for the database");
            return;
        }
        if (rows_.empty()) {
            if (stopping_ && files_.empty() && writingFiles_ == 0)
                return;
            sleepFor(ticket, -1);
            continue;
        }
        // A database that refused the last rows is asked again after a pause (rows keep coming
        // meanwhile, within the bound of what may wait); a stop asks once more at once.
        if (retryAtMs != 0 && !stopping_) {
            const int64_t nowMs = Utils::getMonotonicMs();
            if (nowMs < retryAtMs) {
                sleepFor(ticket, retryAtMs - nowMs);
                continue;
            }
        }
        std::vector<std::unique_ptr<Job>> batch;
        while (!rows_.empty() && batch.size() < rowBatchLimit) {
            heldRowBytes_ -= std::min(heldRowBytes_, rows_.front()->row->heldBytes());
            batch.push_back(std::move(rows_.front()));
            rows_.pop_front();
        }
        writingRows_ = batch.size();
        rowWriterBusy_ = true;
        for (const std::unique_ptr<Job>& job : batch)
            takenRows_.push_back(job.get());
        lock.unlock();

        size_t written = 0;
        size_t transactions = 0;
        std::string refusal;
        size_t refusedFrom = batch.size();
        for (size_t first = 0; first < batch.size();) {
            sqlite3* database = batch[first]->row->database();
            std::vector<TimelineDatabase::RowWrite*> rows;
            size_t next = first;
            for (; next < batch.size() && batch[next]->row->database() == database; ++next)
                rows.push_back(batch[next]->row.get());
            written += TimelineDatabase::RowWrite::runAll(database, rows, &refusal);
            ++transactions;
            if (!refusal.empty()) {
                refusedFrom = first;
                break;
            }
            first = next;
        }
        // The rows the database refused go back to the front, in their order; the rest are done.
        std::vector<std::unique_ptr<Job>> refused;
        for (size_t i = refusedFrom; i < batch.size(); ++i) {
            if (batch[i]->row->isPending())
                refused.push_back(std::move(batch[i]));
        }
        batch.resize(refusedFrom);
        const int64_t nowNs = Utils::getMonotonicNs();
        int64_t lagMaxMs = 0;
        int64_t lagSumMs = 0;
        std::array<uint64_t, Stats::lagBuckets> lagBuckets{};
        for (const std::unique_ptr<Job>& job : batch) {
            const int64_t lagMs = (nowNs - job->submittedNs) / 1000000;
            lagMaxMs = std::max(lagMaxMs, lagMs);
            lagSumMs += lagMs;
            ++lagBuckets[Stats::lagBucketOf(lagMs)];
        }
        const size_t count = batch.size();

        lock.lock();
        // Rows forgotten while the batch was written: a refused one goes instead of waiting again.
        applyForgottenLocked(forgotten);
        takenRows_.clear();
        forgottenWriting_ = 0;
        stats_.rowsWritten += written;
        stats_.transactions += transactions;
        stats_.rowLagMaxMs = std::max(stats_.rowLagMaxMs, lagMaxMs);
        stats_.rowLagSumMs += lagSumMs;
        stats_.rowLagCount += count;
        for (size_t i = 0; i < Stats::lagBuckets; ++i)
            stats_.rowLagBuckets[i] += lagBuckets[i];
        writingRows_ = 0;
        const bool wasRefused = refusedRows_;
        if (!refusal.empty()) {
            for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
                if (dropIfForgotten(**it))
                    continue;
                heldRowBytes_ += (*it)->row->heldBytes();
                rows_.push_front(std::move(*it));
            }
            ++stats_.rowRetries;
            refusedRows_ = true;
            // Asked again within the grace it would refuse again: the stop no longer waits for
            // other processes' locks (a full disk stays full).
            if (stopping_)
                leaveRows_ = true;
            retryDelayMs = std::clamp<int64_t>(retryDelayMs * 2, rowRetryFirstMs, rowRetryMaxMs);
            retryAtMs = Utils::getMonotonicMs() + retryDelayMs;
        } else if (refusedRows_ && rows_.empty()) {
            refusedRows_ = false;
            retryAtMs = 0;
            retryDelayMs = 0;
        } else {
            retryAtMs = 0;
        }
        if (refusedRows_ && rows_.empty()) {
            // Every refused row was groomed: nothing waits for the database's next try.
            refusedRows_ = false;
            retryAtMs = 0;
            retryDelayMs = 0;
        }
        publishRowsWaitingLocked();
        const size_t waiting = rows_.size();
        const bool newlyRefused = !refusal.empty() && !wasRefused && refusedRows_;
        const bool takenAgain = refusal.empty() && wasRefused && !refusedRows_;
        lock.unlock();
        if (newlyRefused) {
            getLogger()->e(TAG,
                           "the database does not take the rows of saved events (%s) - %zu rows wait and are "
                           "written once it does",
                           refusal.c_str(), waiting);
        } else if (takenAgain) {
            getLogger()->i(TAG, "the database takes the rows of saved events again - every row that waited is written");
        }
        // Outside the lock: a last reference may take the quota manager's lock.
        batch.clear();
        refused.clear();
        forgotten.clear();
        lock.lock();
        // Idle, for those who wait for the saver, only once the pass's line is out too.
        rowWriterBusy_ = false;
        progress_.notify_all();
    }
}
