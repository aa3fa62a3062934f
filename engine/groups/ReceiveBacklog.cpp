#include "engine/groups/ReceiveBacklog.hpp"

#include <algorithm>
#include <utility>

ReceiveBacklog::Waiting::Waiting(ReceiveBacklog& owner, int64_t arrival) : backlog(&owner), arrivalMs(arrival)
{
    backlog->waiting.fetch_add(1, std::memory_order_relaxed);
}

ReceiveBacklog::Waiting::Waiting(Waiting&& other) noexcept
    : backlog(std::exchange(other.backlog, nullptr)), arrivalMs(other.arrivalMs)
{
}

ReceiveBacklog::Waiting& ReceiveBacklog::Waiting::operator=(Waiting&& other) noexcept
{
    if (this != &other) {
        leave();
        backlog = std::exchange(other.backlog, nullptr);
        arrivalMs = other.arrivalMs;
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
        std::exchange(backlog, nullptr)->waiting.fetch_sub(1, std::memory_order_relaxed);
}

void ReceiveBacklog::readsHeld(int64_t nowMs)
{
    // A hold that follows the last one within the settle time goes on from where that one began.
    const int64_t previous = lastHeldMs.exchange(nowMs, std::memory_order_relaxed);
    if (previous == 0 || nowMs - previous > holdSettleMs)
        heldSinceMs.store(nowMs, std::memory_order_relaxed);
}

int64_t ReceiveBacklog::caughtUpTo(int64_t nowMs) const
{
    int64_t upTo = nowMs;
    // Tasks run in the order they were queued: what waits arrived after what ran last. Readers on
    // several threads stamp their batches a round apart at most, far inside any inactivity limit.
    if (waiting.load(std::memory_order_relaxed) > 0)
        upTo = std::min(upTo, handledArrivalMs.load(std::memory_order_relaxed));
    // Datagrams left in their sockets arrived after the hold began, at the earliest.
    const int64_t lastHeld = lastHeldMs.load(std::memory_order_relaxed);
    if (lastHeld != 0 && nowMs - lastHeld <= holdSettleMs)
        upTo = std::min(upTo, heldSinceMs.load(std::memory_order_relaxed));
    return upTo;
}
