// Process-wide count of timeline saves: the ones running or queued now and all ever begun. A host
// that bounds how long the engine may take to stop reads it to tell a stop still writing
// recordings from one that hangs.
//
//     TimelineSaveActivity::Token saving; // held for as long as the save runs or waits in a queue
#pragma once

#include <atomic>
#include <cstdint>

class TimelineSaveActivity {
public:
    class Token {
    public:
        Token();
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
    };

    static uint64_t inProgress() { return inProgress_.load(std::memory_order_relaxed); }
    static uint64_t begun() { return begun_.load(std::memory_order_relaxed); }

private:
    static std::atomic<uint64_t> inProgress_;
    static std::atomic<uint64_t> begun_;
};
