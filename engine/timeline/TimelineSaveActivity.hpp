// Process-wide count of timeline saves: the ones running or queued now, all ever begun, those
// whose file could not be written, and the rows of saved files not (yet) in the index. A host that
// bounds how long the engine may take to stop reads it to tell a stop still writing recordings
// from one that hangs; one that reports its health reads the failures and the rows, so a run that
// lost recordings or whose index lags does not look clean.
//
//     TimelineSaveActivity::Token saving; // held for as long as the save runs or waits in a queue
//     TimelineSaveActivity::noteFailed(); // where a recording's file could not be written
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

class TimelineSaveActivity {
public:
    class Token {
    public:
        Token();
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
    };

    // Rows of saved files not in the index now: those waiting for a database that refused them
    // (a lock held by another connection, a full disk), written once it answers, and those left
    // to the next start's rebuild (since the last complete rebuild).
    static uint64_t rowsUnwritten()
    {
        return rowsWaiting_.load(std::memory_order_relaxed) + rowsLeft_.load(std::memory_order_relaxed);
    }
    static void setRowsWaiting(uint64_t rows) { rowsWaiting_.store(rows, std::memory_order_relaxed); }
    // A row of this file left to the rebuild. Kept by TimelineDatabase::rowKey (up to
    // maxRowsLeftKnown, beyond that only counted), so that a file groomed since no longer counts:
    // the index lacks no row of it (a copy of the same name in another folder groomed is not it).
    static void noteRowLeft(const std::string& rowKey);
    static void forgetRowsLeft(const std::vector<std::string>& rowKeys);
    static void clearRowsLeft();
    static constexpr size_t maxRowsLeftKnown = 100000;

    // Rows of groomed (deleted) files still in the index, waiting for a database that refused to
    // delete them; and the stored files a rebuild of the index waits to go through, the database
    // having refused it for now (0 when no rebuild waits): rows of any of them may be missing.
    static uint64_t groomedRowsWaiting() { return groomedRowsWaiting_.load(std::memory_order_relaxed); }
    static void setGroomedRowsWaiting(uint64_t rows) { groomedRowsWaiting_.store(rows, std::memory_order_relaxed); }
    static uint64_t rebuildFilesWaiting() { return rebuildFilesWaiting_.load(std::memory_order_relaxed); }
    static void setRebuildFilesWaiting(uint64_t files) { rebuildFilesWaiting_.store(files, std::memory_order_relaxed); }

    // A rebuild of the index running now, and the steps of every rebuild so far (a stored file read,
    // a row read or written, a batch begun or committed). A stop waits for the batch under way, which
    // takes seconds when the machine gives the rebuild little CPU or the disk is slow: a host that
    // bounds its stop tells a rebuild that moves from one that hangs.
    class RebuildToken {
    public:
        RebuildToken() { rebuildsRunning_.fetch_add(1, std::memory_order_relaxed); }
        ~RebuildToken() { rebuildsRunning_.fetch_sub(1, std::memory_order_relaxed); }
        RebuildToken(const RebuildToken&) = delete;
        RebuildToken& operator=(const RebuildToken&) = delete;
    };
    static uint64_t rebuildsRunning() { return rebuildsRunning_.load(std::memory_order_relaxed); }
    static uint64_t rebuildSteps() { return rebuildSteps_.load(std::memory_order_relaxed); }
    static void noteRebuildStep() { rebuildSteps_.fetch_add(1, std::memory_order_relaxed); }

    static uint64_t inProgress() { return inProgress_.load(std::memory_order_relaxed); }
    static uint64_t begun() { return begun_.load(std::memory_order_relaxed); }
    static uint64_t failed() { return failed_.load(std::memory_order_relaxed); }
    static void noteFailed() { failed_.fetch_add(1, std::memory_order_relaxed); }

private:
    static std::atomic<uint64_t> inProgress_;
    static std::atomic<uint64_t> begun_;
    static std::atomic<uint64_t> failed_;
    static std::atomic<uint64_t> rowsWaiting_;
    static std::atomic<uint64_t> rowsLeft_; // rowsLeftKnown_ and those beyond it
    static std::mutex rowsLeftMutex_;
    static std::unordered_set<std::string> rowsLeftKnown_;
    static std::atomic<uint64_t> groomedRowsWaiting_;
    static std::atomic<uint64_t> rebuildFilesWaiting_;
    static std::atomic<uint64_t> rebuildsRunning_;
    static std::atomic<uint64_t> rebuildSteps_;
};
