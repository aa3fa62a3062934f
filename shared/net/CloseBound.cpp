/*
 * Lets the waits of one close share a time limit. The outermost Scope stores a deadline for its
 * thread, holdDeadline passes it on, and waitUntil polls against it. The clock pointer and the
 * discard counter are atomics shared by all threads.
 */
#include "shared/net/CloseBound.hpp"

#include <chrono>
#include <thread>

#include "shared/text/Clock.hpp"
#include "shared/text/IClock.hpp"

namespace {

std::atomic<IClock*> testClock{nullptr};
std::atomic<std::uint64_t> discarded{0};
// The deadline of the outermost close under way on this thread; 0: none.
thread_local std::int64_t scopeDeadlineMs = 0;

} // namespace

std::int64_t CloseBound::nowMs()
{
    IClock* const clock = testClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock->nowMs() : Utils::getMonotonicMs();
}

void CloseBound::setClockForTesting(IClock* clock)
{
    testClock.store(clock, std::memory_order_release);
}

CloseBound::Deadline CloseBound::holdDeadline()
{
    return Deadline(scopeDeadlineMs != 0 ? scopeDeadlineMs : nowMs() + holdMs);
}

CloseBound::Deadline CloseBound::finishDeadline()
{
    return Deadline(nowMs() + finishMs);
}

CloseBound::Scope::Scope() : outermost(scopeDeadlineMs == 0)
{
    // An outermost scope opened at 1000 stores 1100; one nested at 1060 leaves that alone, so its
    // waits have 40 ms left.
    if (outermost)
        scopeDeadlineMs = nowMs() + holdMs;
}

CloseBound::Scope::~Scope()
{
    if (outermost)
        scopeDeadlineMs = 0;
}

bool CloseBound::waitUntil(const std::function<bool()>& done, const Deadline& deadline)
{
    while (!done()) {
        if (deadline.passed())
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool CloseBound::waitUntil(const std::function<bool()>& done)
{
    return waitUntil(done, holdDeadline());
}

void CloseBound::countDiscarded(std::uint64_t count)
{
    discarded.fetch_add(count, std::memory_order_relaxed);
}

std::uint64_t CloseBound::discardedCount()
{
    return discarded.load(std::memory_order_relaxed);
}
