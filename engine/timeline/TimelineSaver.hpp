// Saves timeline events off the threads that end them. File workers each take the saves that are
// ready (up to a batch bound), write every file of the batch and start it toward the disk, then
// sync and name each, sync each directory the batch touched once, and hand the rows of those files
// to the one row writer, which writes every row waiting in one transaction. So files never wait
// for rows, a row is written only once its file is durable, and a file that could not be written
// gets no row. A worker spends most of its time waiting for the disk, and the disk takes many
// syncs at once: so the workers are many more than the cores (defaultWorkers), while at most half
// the cores write and sign files at a time, so that a burst of ended recordings leaves the voice
// threads their cores.
//
// A save is handed over without waiting for the saver: submit pushes it on a lock-free list and
// rings the workers' wake word, and takes no lock the workers (background threads) hold, so a
// queue the watchdog guards ending a recording never sleeps behind a worker the scheduler starves.
// The workers move what was handed over into the waiting saves under their own lock. Grooming
// ("slowIo") hands the rows of the files it deleted over the same way (forgetRowsOf): whichever of
// the saver's threads next takes its lock applies them there, before any row it moves is written.
//
// Which save is written next is decided by what each group sends, against a share of its own: a
// group may save laneBurst recordings at once, and one more each laneRefillMs. Saves within their
// group's share go first, those of the groups that used least of it before others; then the saves
// past their group's share, a group's next one each in turn (round-robin), those a flood may have
// begun (a flooded group's, a source that proved no talker: Job::behindFloods) after all others,
// and never on every worker at once. So a flood, however it spreads and however its sources time
// their packets, holds up a quiet group's talks by no more than its own share: what it sends past
// that waits behind them.
//
// Saves of one path run one at a time, in the order they came. A save that is not taken (the saver
// is stopped, or what waiting saves hold outside the memory quota is at its bound) is run at once
// on the caller's thread: nothing is lost. Audio held by a waiting save stays counted in the memory
// quota by its buffer; what the save holds beside it (its texts, its objects, the unused end of its
// last chunk) counts toward the saver's bound instead, and toward its group's account, by which the
// timeline manager shares the bound among the groups. A recording is checked against the bound
// when it begins, so its save is never the one run on the caller's thread. So the
// quota and the bound together hold open recordings and the backlog. The rows waiting for the
// database are bounded too, and rows past that bound are left to the next start's rebuild
// (counted, the index flagged incomplete, a throttled line). Rows the database refuses for now
// (another connection holds it past the busy time-out, a full disk) wait within that bound and
// are tried again, after a pause that grows to rowRetryMaxMs, until it takes them; while they
// wait they are counted in TimelineSaveActivity::rowsUnwritten.
//
// A stop is bounded like the running order: the saves are written in that order, and at
// stopLaterSavesMs after the stop began the recordings still waiting past their groups' shares
// are dropped (counted in Stats::savesDropped and TimelineSaveActivity::failed, one line), at
// stopAllSavesMs every one still waiting, so that the host's hung-stop guard never ends a stop
// that is still writing.
//
// Threads: submit from any thread; start and stop from one owner. Log tag "TimelineSaver".
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/tasks/WakeWord.hpp"

// What one group's waiting saves hold toward the saver's bound, so that the bound can be shared.
struct SaveBacklogAccount {
    std::atomic<size_t> heldBytes{0};
};

class TimelineSaver {
public:
    // One save: its file (none for a row alone) and its row (none without a database).
    class Job {
    public:
        virtual ~Job() = default;
        // Writes the file under a temporary name and has the kernel start it toward the disk,
        // without waiting: a worker stages every file of its batch before it waits for any.
        virtual void stageFile() = 0;
        // Waits until the staged file is on disk and gives it its name, but does not sync its
        // directory. False when the row must not be written (no file where one was due); sets
        // fileWritten when a file now has its name.
        virtual bool commitFile() = 0;
        // After the file, whatever its outcome: give back what it held (the audio).
        virtual void done() {}

        std::string path; // empty: a row alone
        std::unique_ptr<TimelineDatabase::RowWrite> row;
        bool fileWritten = false;
        // Other files are written before this one is committed (a batch of several), so it pays to
        // have the kernel start it toward the disk as soon as it is written.
        bool writeBackEarly = false;
        // Held outside the memory quota while the save waits: counted toward the saver's bound.
        size_t heldBytes = 0;
        // Admitted against the bound before it was made (a recording, when it began): taken even
        // past the bound, which the admission already kept.
        bool admitted = false;
        // The group's account its held bytes are charged to while it waits; may be null.
        SaveBacklogAccount* account = nullptr;
        // Of a recording a flood may have begun (its group flooded, its source no proved talker):
        // within its group's share, after the group's talks; past it, after every other save.
        // Every save of one path has the same.
        bool behindFloods = false;
        // When it was handed over: what its group's share is counted by.
        int64_t submittedNs = 0;
        const TimelineSaveActivity::Token saving; // the host's stop guard sees it until the row is done
        // Its event's file was groomed while the row was in a worker's or the row writer's hands,
        // out of grooming's sight: the row goes unless the file is there again (saved anew).
        // Guarded by the saver's mutex.
        bool rowForgotten = false;

    private:
        friend class TimelineSaver;
        Job* nextHandedOver_ = nullptr; // on the list of saves handed over, not yet taken in
        uint8_t rank_ = 0; // the saver's class of it (Rank), set when taken in
        bool later_ = false; // past its group's share or behind floods: never on every worker
    };

    struct Stats {
        uint64_t filesWritten = 0;
        uint64_t filesFailed = 0;
        uint64_t batches = 0;
        uint64_t rowsWritten = 0;
        uint64_t transactions = 0;
        uint64_t rowsLeft = 0; // left to the next start's rebuild (backlog bound, or the stop's)
        uint64_t rowRetries = 0; // batches of rows the database refused for now, tried again
        uint64_t inline_ = 0; // run on the caller's thread
        // Recordings a stop dropped unwritten (its time for saves ran out), and how many of them
        // were past their group's share.
        uint64_t savesDropped = 0;
        uint64_t savesDroppedPastShare = 0;
        int64_t rowLagMaxMs = 0; // from submission to the row's commit
        int64_t rowLagSumMs = 0;
        uint64_t rowLagCount = 0;
        // Rows by lag: bucket 0 below 1 ms, bucket i up to 2^(i/4) ms, the last any longer.
        static constexpr size_t lagBuckets = 72;
        std::array<uint64_t, lagBuckets> rowLagBuckets{};

        // The lag within which the fraction q of the rows came: the bound of its bucket, so at
        // most a fifth above the true figure; 0 without rows.
        int64_t rowLagQuantileMs(double q) const;
        static size_t lagBucketOf(int64_t lagMs);
    };

    // Workers when none are asked for: four a core, from 16 to 64. Each waits on the disk most of
    // the time (with a directory per group, a file sync and a directory sync per recording, each a
    // round trip), and the disk serves many syncs at once: with 8 cores, 32 workers carried some
    // 2,500 two-second recordings a second where 4 carried some 1,300.
    static int defaultWorkers();
    static constexpr size_t defaultBatchLimit = 32;
    // A worker that finds fewer saves waiting than this waits up to gatherMs for more before it
    // takes them, while the others sleep: files written and synced together cost the kernel far
    // less each than the same files each on a worker of its own (a batch of 32 on one worker
    // took about a quarter of the CPU a file of a batch of one on eight did, on this disk).
    static constexpr size_t gatherMin = 16;
    static constexpr int64_t gatherMs = 20;
    static constexpr size_t rowBatchLimit = 1024;
    // What saves waiting for a worker hold outside the memory quota: the texts of JSON events, and
    // beside a recording's quota-counted audio its texts, objects and the unused end of its last
    // chunk (some 2-3 KB a recording). The default, and the most the timeline manager sets.
    static constexpr size_t maxHeldSaveBytes = 64u * 1024u * 1024u;
    // Rows waiting for the database: about 100,000 recordings' rows.
    static constexpr size_t maxHeldRowBytes = 128u * 1024u * 1024u;
    // Pauses before rows the database refused are tried again: doubling from the first to the most.
    static constexpr int64_t rowRetryFirstMs = 250;
    static constexpr int64_t rowRetryMaxMs = 5000;
    // At stop, once every file is written, how long rows may still take. A refusal during the
    // stop ends it at once: the database no longer waits for other processes' locks then, so a
    // refused row would only be refused again until the grace ran out.
    static constexpr int64_t stopRowGraceMs = 3000;
    // A group's share of the saves: laneBurst at once, one more each laneRefillMs.
    static constexpr uint32_t laneBurst = 12;
    static constexpr int64_t laneRefillMs = 4000;
    // From the start of a stop, when the recordings still waiting past their groups' shares are
    // dropped, and when every one still waiting is: within the host's hung-stop guard (60 s in
    // orld), with room for the batches under way, the rows and the index's close.
    static constexpr int64_t stopLaterSavesMs = 30000;
    static constexpr int64_t stopAllSavesMs = 45000;
    // At most one line per interval about rows left to the next start's rebuild.
    static constexpr int64_t rowsLeftLogIntervalMs = 10000;

    TimelineSaver() = default;
    TimelineSaver(const TimelineSaver&) = delete;
    TimelineSaver& operator=(const TimelineSaver&) = delete;
    ~TimelineSaver();

    // Bounds of what waits outside the memory quota (defaults maxHeldSaveBytes, maxHeldRowBytes).
    void setBacklogLimits(size_t saveBytes, size_t rowBytes);
    // Starts the workers (below 1: defaultWorkers; at most 64). Does nothing when running.
    void start(int workers, size_t batchLimit = defaultBatchLimit);
    // Closes intake, waits until every file taken is written or dropped (at stopLaterSavesMs
    // and stopAllSavesMs from stopBeganMs, the monotonic time the owner's stop began; 0: now),
    // then gives rows rowGraceMs more, or none once the database refused rows during the stop;
    // rows still waiting are left to the next start's rebuild. Returns once every thread has
    // ended.
    void stop(int64_t rowGraceMs = stopRowGraceMs, int64_t stopBeganMs = 0);
    bool isRunning() const;

    // Takes the save; false when it was run at once on this thread instead. Never waits for the
    // saver's threads.
    bool submit(std::unique_ptr<Job> job);
    // Writes the file, syncs its directory and writes the row, here and now.
    static void runNow(Job& job);

    // The files of these rows are gone (groomed): those left to the rebuild no longer count as
    // rows the index lacks, at once. The rest is handed over without the saver's lock, which its
    // background threads hold (the caller, grooming on "slowIo", must not wait behind one the
    // scheduler starves), and applied under that lock by the saver's threads, a worker before
    // its batch's rows join the waiting ones, the row writer before it takes rows to write: their
    // rows still waiting for the database are dropped, as the database's next try would drop
    // them; rows on their way (a worker's, between their file's name and the list of waiting
    // rows, or the row writer's batch) are marked and dropped when they come back, never counted
    // or written: grooming deletes a file only once it has its name.
    void forgetRowsOf(const std::vector<TimelineDatabase::RowOfFile>& rows);

    // Nothing waiting and nothing being written.
    bool isIdle() const;
    // What waiting saves hold outside the memory quota has reached its bound: a new recording
    // would add to it. Lock-free: asked again with every packet of a refused recording.
    bool isBacklogFull() const
    {
        return heldSaveBytes_.load(std::memory_order_relaxed) >= saveLimit_.load(std::memory_order_relaxed);
    }
    size_t heldSaveBytes() const { return heldSaveBytes_.load(std::memory_order_relaxed); }
    size_t backlogLimit() const { return saveLimit_.load(std::memory_order_relaxed); }
    // Accounts that waiting saves hold bytes of now.
    size_t backlogHolders() const { return backlogHolders_.load(std::memory_order_relaxed); }
    Stats stats() const;

    // For tests: called by each worker while it holds the saver's lock, as it looks for work; null
    // for none. A hook that blocks stands for a worker the scheduler starves holding the lock.
    using HeldLockHook = void (*)();
    static void setHeldLockHookForTesting(HeldLockHook hook) { heldLockHook_.store(hook); }

private:
    // The order of waiting saves: within their group's share, past it, past it and behind floods.
    enum Rank : uint8_t { withinShare = 0, pastShare = 1, pastShareBehindFloods = 2, ranks = 3 };
    struct WaitKey {
        uint8_t rank;
        uint64_t place; // within the rank
        uint64_t arrival;
        bool operator<(const WaitKey& other) const
        {
            if (rank != other.rank)
                return rank < other.rank;
            if (place != other.place)
                return place < other.place;
            return arrival < other.arrival;
        }
    };
    // One group's share (by its account; null: saves of no group).
    struct Lane {
        double credit = laneBurst;
        int64_t refilledNs = 0;
        // Within its share, by behindFloods: saves of one path keep their order (their places
        // never fall while one waits), and the talks never wait for the group's flood.
        std::array<size_t, 2> waitingWithin{};
        std::array<uint64_t, 2> lastWithinPlace{};
        size_t waitingPast = 0;
        std::array<uint64_t, ranks> lastRound{};
    };
    // Moves the saves handed over into the waiting ones; under mutex_.
    void takeInHandedOverLocked();
    // Applies the rows handed over by forgetRowsOf (taking in the saves handed over before them
    // first); the waiting rows it drops go to dropped, for the caller to let go outside the lock.
    // Under mutex_.
    void applyForgottenLocked(std::vector<std::unique_ptr<Job>>& dropped);
    void placeLocked(std::unique_ptr<Job> job);
    void unplaceLocked(const Job& job);
    // Drops the recordings waiting from rank on (a stop out of time); under mutex_, which it lets
    // go while it gives back what they held.
    void dropWaitingLocked(std::unique_lock<std::mutex>& lock, uint8_t fromRank);
    // Gives back what a dropped recording held and counts it; its row is the caller's to drop. Takes
    // mutex_.
    void noteDropped(Job& job);
    void sleepLocked(std::unique_lock<std::mutex>& lock, uint32_t ticket, int64_t timeoutMs = -1);

    void fileWorker(size_t slot);
    void rowWriter();
    // Takes a fair share of the ready jobs whose paths are not being written, in their order;
    // under mutex_.
    std::vector<std::unique_ptr<Job>> takeBatchLocked();
    void queueRowsLocked(std::vector<std::unique_ptr<Job>>& jobs);
    // A row forgotten on its way whose file is still gone: dropped. Under mutex_, after the mark.
    static bool dropIfForgotten(Job& job);
    void leaveRows(std::deque<std::unique_ptr<Job>>& rows, const char* why);
    void publishRowsWaitingLocked();
    // A waiting save's bytes on the saver's bound and its group's account; lock-free.
    void charge(const Job& job);
    void discharge(const Job& job);

    static std::atomic<HeldLockHook> heldLockHook_;

    // Saves handed over, newest first; pushed by submit, taken whole under mutex_.
    std::atomic<Job*> handedOver_{nullptr};
    // Rows of groomed files handed over by forgetRowsOf, newest first; taken whole under mutex_.
    struct Forgotten {
        std::vector<TimelineDatabase::RowOfFile> rows;
        Forgotten* next = nullptr;
    };
    std::atomic<Forgotten*> forgotten_{nullptr};
    // Submits between their look at accepting_ and their push: a stop waits them out.
    std::atomic<int> submitting_{0};
    std::atomic<bool> accepting_{false};
    std::atomic<uint64_t> inlineRuns_{0};
    // Rung for saves handed over and for work the workers give each other; idle workers sleep on it.
    WakeWord workRung_;

    // Rung for rows to write, forgotten rows and the stop; the row writer sleeps on it.
    WakeWord rowsRung_;

    // Taken by the workers and the row writer (nice 10), by start and stop (the owner's, which
    // waits for the threads anyway), and by stats and isIdle; never by submit or forgetRowsOf,
    // which the queues the watchdog guards call.
    mutable std::mutex mutex_;
    bool gathering_ = false;
    std::condition_variable progress_;
    // Guarded by mutex_.
    std::map<WaitKey, std::unique_ptr<Job>> files_;
    std::unordered_map<const SaveBacklogAccount*, Lane> lanes_;
    std::array<uint64_t, ranks> rounds_{}; // the round of each rank the workers have come to
    uint64_t arrivals_ = 0;
    std::deque<std::unique_ptr<Job>> rows_;
    std::unordered_set<std::string> busyPaths_;
    size_t behindWriters_ = 0; // workers writing a batch with saves past their shares or behind floods
    // A stop out of time: recordings from this rank on are dropped (read by workers between commits).
    std::atomic<uint8_t> dropFromRank_{ranks};
    uint64_t droppedUnlogged_ = 0;
    uint64_t droppedPastShareUnlogged_ = 0;
    // The jobs each worker and the row writer hold outside the lock, so that forgetRowsOf can mark
    // them; reserved at start, so that taking a batch allocates nothing.
    std::vector<std::vector<Job*>> takenFiles_;
    std::vector<Job*> takenRows_;
    size_t forgottenWriting_ = 0; // of writingRows_, marked by forgetRowsOf
    std::atomic<size_t> heldSaveBytes_{0}; // changed under mutex_, read without
    std::atomic<size_t> backlogHolders_{0}; // changed under mutex_, read without
    size_t heldRowBytes_ = 0;
    size_t writingFiles_ = 0;
    size_t writingRows_ = 0;
    bool rowWriterBusy_ = false; // from taking a batch until its pass is over, line and all
    bool stopping_ = false;
    bool leaveRows_ = false;
    bool refusedRows_ = false; // the database refused rows that still wait
    size_t batchLimit_ = defaultBatchLimit;
    std::atomic<size_t> saveLimit_{maxHeldSaveBytes}; // changed under mutex_, read without
    size_t rowLimit_ = maxHeldRowBytes;
    // The line says how many rows were left since the last one, which covers the lines held back.
    LogThrottle rowsLeftLines_{rowsLeftLogIntervalMs};
    uint64_t rowsLeftUnlogged_ = 0;
    Stats stats_;
    // Owned by start and stop.
    std::unique_ptr<std::counting_semaphore<>> stagingSlots_;
    std::vector<std::thread> workers_;
    std::thread rowThread_;
};
