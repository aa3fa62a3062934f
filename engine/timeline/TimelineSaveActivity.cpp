#include "engine/timeline/TimelineSaveActivity.hpp"

std::atomic<uint64_t> TimelineSaveActivity::inProgress_{0};
std::atomic<uint64_t> TimelineSaveActivity::begun_{0};
std::atomic<uint64_t> TimelineSaveActivity::failed_{0};
std::atomic<uint64_t> TimelineSaveActivity::rowsWaiting_{0};
std::atomic<uint64_t> TimelineSaveActivity::rowsLeft_{0};
std::atomic<uint64_t> TimelineSaveActivity::groomedRowsWaiting_{0};
std::atomic<uint64_t> TimelineSaveActivity::rebuildFilesWaiting_{0};

TimelineSaveActivity::Token::Token()
{
    begun_.fetch_add(1, std::memory_order_relaxed);
    inProgress_.fetch_add(1, std::memory_order_relaxed);
}

TimelineSaveActivity::Token::~Token()
{
    inProgress_.fetch_sub(1, std::memory_order_relaxed);
}
