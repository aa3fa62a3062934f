// Process-wide count of groups the engine has left or deleted. A host that bounds how long the
// engine may take to stop reads it to tell a stop still working through thousands of groups from
// one that hangs.
#pragma once

#include <atomic>
#include <cstdint>

class GroupActivity {
public:
    static uint64_t ended() { return ended_.load(std::memory_order_relaxed); }
    // Where a group has been left or deleted.
    static void noteEnded() { ended_.fetch_add(1, std::memory_order_relaxed); }

private:
    static std::atomic<uint64_t> ended_;
};
