// Process-wide count of timeline saves: the ones running or queued now, all ever begun, and those
// whose file could not be written. A host that bounds how long the engine may take to stop reads
// it to tell a stop still writing recordings from one that hangs; one that reports its health
// reads the failures, so a run that lost recordings does not look clean.
//
//     TimelineSaveActivity::Token saving; // held for as long as the save runs or waits in a queue
//     TimelineSaveActivity::noteFailed(); // where a recording's file could not be written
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
    static uint64_t failed() { return failed_.load(std::memory_order_relaxed); }
    static void noteFailed() { failed_.fetch_add(1, std::memory_order_relaxed); }

private:
    static std::atomic<uint64_t> inProgress_;
    static std::atomic<uint64_t> begun_;
    static std::atomic<uint64_t> failed_;
};
