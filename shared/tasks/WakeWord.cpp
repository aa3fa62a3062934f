/*
 * Each ring changes the counter before it looks for sleepers, while each wait counts itself as a
 * sleeper before it compares the counter with its ticket, so at least one side notices the other.
 */
#include "shared/tasks/WakeWord.hpp"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel watches the counter's own word");

namespace {

uint32_t* address(std::atomic<uint32_t>& word)
{
    return reinterpret_cast<uint32_t*>(&word);
}

} // namespace

void WakeWord::ring(int count)
{
    word_.fetch_add(1, std::memory_order_seq_cst);
    // Read after the change: a sleeper counted itself before the kernel compared the word, so it
    // either sees the change there or is counted here.
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        wake(count);
}

void WakeWord::ringAll()
{
    ring(INT_MAX);
}

void WakeWord::wake(int count)
{
    ::syscall(SYS_futex, address(word_), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void WakeWord::wait(uint32_t ticket, int64_t timeoutMs)
{
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // A stale ticket skips the kernel. A ring that comes after this check is still caught, because
    // the futex call compares the word with ticket again before it sleeps.
    if (word_.load(std::memory_order_seq_cst) == ticket) {
        struct timespec timeout {};
        if (timeoutMs >= 0) {
            // FUTEX_WAIT takes a relative time: 1500 ms becomes 1 s and 500000000 ns.
            timeout.tv_sec = time_t(timeoutMs / 1000);
            timeout.tv_nsec = long(timeoutMs % 1000) * 1000000L;
        }
        ::syscall(SYS_futex, address(word_), FUTEX_WAIT_PRIVATE, ticket, timeoutMs >= 0 ? &timeout : nullptr, nullptr,
                  0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}
