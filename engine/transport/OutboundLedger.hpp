// What a datagram path made of the items its owner handed over: how many it took (the marks), how
// many it is done with, and which of those did not leave the process (a send that failed, a
// discard at a close or from a full queue, an item a closed path refused). An owner asks about a
// stretch of items between two marks, as a transmission's end asks about its own datagrams: an
// item that did not leave is never told as sent, and one of another stretch never spoils this one.
//
// Items leave one at a time on the sender's road, which only adds to a count; an item lost takes a
// small lock, on roads where a send failed or a queue is given up, never per datagram sent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class OutboundLedger {
public:
    enum class Fate {
        waiting, // one of the stretch may still leave
        left, // every item of the stretch left the process
        notAllLeft, // none waits, and one or more did not leave
    };

    // The number of an item handed over now (from 1, in the order of taking). Any thread.
    std::uint64_t take() { return taken.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // The mark: items taken so far.
    std::uint64_t mark() const { return taken.load(std::memory_order_acquire); }
    // Items done with, left or lost.
    std::uint64_t settledCount() const { return settled.load(std::memory_order_acquire); }
    // Whether every item taken so far is done with.
    bool allSettled() const { return settledCount() >= mark(); }
    // An item that left the process.
    void left() { settled.fetch_add(1, std::memory_order_release); }
    // An item that will not leave, by its number.
    void lost(std::uint64_t number);
    // Items lost so far.
    std::uint64_t lostCount() const { return lostItems.load(std::memory_order_relaxed); }
    // What became of the items after the mark `from` up to the mark `to`. Never waits: while a
    // loss is being noted it answers `waiting`.
    Fate fate(std::uint64_t from, std::uint64_t to) const;

private:
    // Lost items come in runs (a target that cannot be reached, a queue given up at a close); the
    // last few runs are kept, and the span of the older ones counts as lost for any stretch that
    // reaches into it.
    static constexpr std::size_t keptRuns = 16;
    struct Run {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };

    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> settled{0};
    std::atomic<std::uint64_t> lostItems{0};
    mutable std::mutex runsMutex;
    std::array<Run, keptRuns> runs{}; // guarded by runsMutex: a ring, runCount from runHead
    std::size_t runHead = 0; // guarded by runsMutex
    std::size_t runCount = 0; // guarded by runsMutex
    // Guarded by runsMutex: the span of the runs let go (none while forgottenThrough is 0).
    std::uint64_t forgottenFrom = 0;
    std::uint64_t forgottenThrough = 0;
};
