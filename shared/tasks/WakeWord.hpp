// A wake-up that the waker never waits for: a counter the sleepers watch through the kernel's
// futex, with no lock of its own. A thread that must not wait on the threads it wakes (a queue
// the watchdog guards handing work to background workers) rings it; the workers read a ticket
// before they look for work and sleep on it, so a ring that comes after their look is never lost.
//
//     const uint32_t ticket = word.ticket(); // then look for work, under whatever lock guards it
//     if (nothing) word.wait(ticket);        // returns at once when rung since the ticket
//     ... word.ring();                      // from any thread: wakes one sleeper, if any sleep
#pragma once

#include <atomic>
#include <cstdint>

class WakeWord {
public:
    WakeWord() = default;
    WakeWord(const WakeWord&) = delete;
    WakeWord& operator=(const WakeWord&) = delete;

    uint32_t ticket() const { return word_.load(std::memory_order_seq_cst); }
    // Wakes up to count sleepers; a system call only when one sleeps.
    void ring(int count = 1);
    void ringAll();
    // Sleeps until rung after the ticket was read, or for timeoutMs (below 0: no limit); may
    // return early, so the caller looks again.
    void wait(uint32_t ticket, int64_t timeoutMs = -1);

private:
    void wake(int count);

    std::atomic<uint32_t> word_{0};
    std::atomic<int> sleepers_{0};
};
