#include "engine/transport/ReceiveBacklog.hpp"

#include <algorithm>
#include <utility>

ReceiveBacklog::Waiting::Waiting(ReceiveBacklog& owner, int64_t arrival, int64_t earliest)
    : backlog(&owner), arrivalMs(arrival), earliestMs(earliest > 0 && earliest < arrival ? earliest : arrival)
{
    backlog->waiting.fetch_add(1, std::memory_order_relaxed);
}

ReceiveBacklog::Waiting::Waiting(Waiting&& other) noexcept
    : backlog(std::exchange(other.backlog, nullptr)), arrivalMs(other.arrivalMs), earliestMs(other.earliestMs)
{
}

ReceiveBacklog::Waiting& ReceiveBacklog::Waiting::operator=(Waiting&& other) noexcept
{
    if (this != &other) {
        leave();
        backlog = std::exchange(other.backlog, nullptr);
        arrivalMs = other.arrivalMs;
        earliestMs = other.earliestMs;
    }
    return *this;
}

int64_t ReceiveBacklog::Waiting::handled()
{
    if (backlog != nullptr) {
        // Only the queue's thread writes it.
        if (arrivalMs > backlog->handledArrivalMs.load(std::memory_order_relaxed))
            backlog->handledArrivalMs.store(arrivalMs, std::memory_order_relaxed);
        leave();
    }
    return arrivalMs;
}

void ReceiveBacklog::Waiting::leave()
{
    if (backlog != nullptr)
        std::exchange(backlog, nullptr)->waiting.fetch_sub(1, std::memory_order_release);
}

int64_t ReceiveBacklog::caughtUpTo(int64_t nowMs) const
{
    if (waiting.load(std::memory_order_acquire) > 0)
        return std::min(nowMs, handledArrivalMs.load(std::memory_order_relaxed));
    return nowMs;
}

bool ReceiveBacklog::ReadHold::ended(const ReceiveBacklog& backlog) const
{
    // What the reader took before it emptied the socket is handled once nothing waits, or once a
    // batch read after the socket was emptied has run (batches run in the order they were taken).
    const int64_t drained = drainedMs.load(std::memory_order_acquire);
    return drained != 0
           && (backlog.waiting.load(std::memory_order_acquire) <= 0
               || backlog.handledArrivalMs.load(std::memory_order_relaxed) > drained);
}

void ReceiveBacklog::ReadHold::held(const ReceiveBacklog& backlog, int64_t since)
{
    const bool fresh = sinceMs.load(std::memory_order_relaxed) == 0 || ended(backlog);
    // Reopened first: meanwhile a check sees the earlier time, never none.
    drainedMs.store(0, std::memory_order_release);
    if (fresh)
        sinceMs.store(since, std::memory_order_relaxed);
}

void ReceiveBacklog::ReadHold::drained(int64_t nowMs)
{
    if (sinceMs.load(std::memory_order_relaxed) != 0 && drainedMs.load(std::memory_order_relaxed) == 0)
        drainedMs.store(std::max<int64_t>(nowMs, 1), std::memory_order_release);
}

int64_t ReceiveBacklog::ReadHold::heardUpTo(const ReceiveBacklog& backlog, int64_t upTo) const
{
    const int64_t since = sinceMs.load(std::memory_order_relaxed);
    if (since == 0 || ended(backlog))
        return upTo;
    return std::min(upTo, since);
}

int64_t ReceiveBacklog::ReadHold::heldSince(int64_t upTo) const
{
    const int64_t since = sinceMs.load(std::memory_order_relaxed);
    if (since == 0 || drainedMs.load(std::memory_order_relaxed) != 0)
        return upTo;
    return std::min(upTo, since);
}
