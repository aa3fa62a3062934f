/*
 * Keeps process-wide counts of timeline saving in static atomics. A Token counts as one activity
 * in progress while it lives. Rows left are also remembered by key, and one mutex keeps that key
 * set and its count in step.
 */
#include "engine/timeline/TimelineSaveActivity.hpp"

std::atomic<uint64_t> TimelineSaveActivity::inProgress_{0};
std::atomic<uint64_t> TimelineSaveActivity::begun_{0};
std::atomic<uint64_t> TimelineSaveActivity::failed_{0};
std::atomic<uint64_t> TimelineSaveActivity::rowsWaiting_{0};
std::atomic<uint64_t> TimelineSaveActivity::rowsLeft_{0};
std::mutex TimelineSaveActivity::rowsLeftMutex_;
std::unordered_set<std::string> TimelineSaveActivity::rowsLeftKnown_;
std::atomic<uint64_t> TimelineSaveActivity::groomedRowsWaiting_{0};
std::atomic<uint64_t> TimelineSaveActivity::rebuildFilesWaiting_{0};
std::atomic<uint64_t> TimelineSaveActivity::rebuildsRunning_{0};
std::atomic<uint64_t> TimelineSaveActivity::rebuildSteps_{0};

TimelineSaveActivity::Token::Token()
{
    // This total stays raised when the token ends; only inProgress_ falls again.
    begun_.fetch_add(1, std::memory_order_relaxed);
    inProgress_.fetch_add(1, std::memory_order_relaxed);
}

TimelineSaveActivity::Token::~Token()
{
    inProgress_.fetch_sub(1, std::memory_order_relaxed);
}

void TimelineSaveActivity::noteRowLeft(const std::string& rowKey)
{
    std::lock_guard<std::mutex> lock(rowsLeftMutex_);
    // A second row of one event left (a JSON event saved again) is still one row missing.
    if (rowsLeftKnown_.count(rowKey) != 0)
        return;
    // Once the set is full, a new row is counted but its key is not kept, so noting it again adds
    // one more and only clearRowsLeft removes it.
    if (rowsLeftKnown_.size() < maxRowsLeftKnown)
        rowsLeftKnown_.insert(rowKey);
    rowsLeft_.fetch_add(1, std::memory_order_relaxed);
}

void TimelineSaveActivity::forgetRowsLeft(const std::vector<std::string>& rowKeys)
{
    std::lock_guard<std::mutex> lock(rowsLeftMutex_);
    if (rowsLeftKnown_.empty())
        return;
    // Only a remembered key lowers the count, so an unknown or repeated key changes nothing.
    for (const std::string& key : rowKeys) {
        if (rowsLeftKnown_.erase(key) != 0)
            rowsLeft_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void TimelineSaveActivity::clearRowsLeft()
{
    std::lock_guard<std::mutex> lock(rowsLeftMutex_);
    rowsLeftKnown_.clear();
    rowsLeft_.store(0, std::memory_order_relaxed);
}
