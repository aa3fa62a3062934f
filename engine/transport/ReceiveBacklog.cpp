#include "engine/transport/ReceiveBacklog.hpp"

#include <algorithm>
#include <utility>

namespace {

// Lanes taken by live threads, one bit each.
std::atomic<std::uint32_t> lanesTaken{0};

// A thread's lane, given back when the thread ends.
struct ThreadLane {
    int lane = -1;
    bool tried = false;
    ~ThreadLane()
    {
        if (lane >= 0)
            lanesTaken.fetch_and(~(std::uint32_t{1} << lane), std::memory_order_release);
    }
};
thread_local ThreadLane threadLane;

} // namespace

int ReceiveBacklog::laneOfThisThread()
{
    static_assert(lanes <= 32, "a bit a lane");
    if (!threadLane.tried) {
        threadLane.tried = true;
        std::uint32_t taken = lanesTaken.load(std::memory_order_relaxed);
        while (taken != ~std::uint32_t{0}) {
            int free = 0;
            while ((taken >> free) & 1u)
                ++free;
            if (lanesTaken.compare_exchange_weak(taken, taken | (std::uint32_t{1} << free),
                                                 std::memory_order_acquire)) {
                threadLane.lane = free;
                break;
            }
        }
    }
    return threadLane.lane < 0 ? noLane : threadLane.lane;
}

ReceiveBacklog::Waiting::Waiting(ReceiveBacklog& owner, int64_t arrival, int64_t earliest)
    : backlog(&owner), arrivalMs(arrival), earliestMs(earliest > 0 && earliest < arrival ? earliest : arrival)
{
    // With nothing of the road waiting, the queue's thread is done with the floor: this one's
    // earliest is where it stands until it has been handled. Behind others, it arrived no earlier
    // than they did (one reader hands on in order), and the floor they hold stays.
    if (backlog->unlanedWaiting.load(std::memory_order_acquire) == 0)
        backlog->unlanedFloorMs.store(earliestMs, std::memory_order_relaxed);
    backlog->unlanedWaiting.fetch_add(1, std::memory_order_release);
    backlog->waiting.fetch_add(1, std::memory_order_release);
}

ReceiveBacklog::Waiting ReceiveBacklog::Waiting::inRound(ReceiveBacklog& owner, int64_t arrival, int64_t readThrough)
{
    const int lane = laneOfThisThread();
    if (lane == noLane)
        return Waiting(owner, arrival);
    Waiting made;
    made.backlog = &owner;
    made.arrivalMs = made.earliestMs = arrival;
    made.readThroughMs = std::min(arrival, readThrough);
    made.lane = lane;
    Lane& own = owner.laneOf[lane];
    // Only this thread adds to its lane: with none of its batches waiting, the queue's thread is
    // done with the floor, and the floor is set before a check can see the batch wait.
    if (own.waiting.load(std::memory_order_acquire) == 0)
        own.floorMs.store(made.readThroughMs, std::memory_order_relaxed);
    int used = owner.lanesUsed.load(std::memory_order_relaxed);
    while (used <= lane && !owner.lanesUsed.compare_exchange_weak(used, lane + 1, std::memory_order_relaxed)) {}
    own.waiting.fetch_add(1, std::memory_order_release);
    owner.waiting.fetch_add(1, std::memory_order_release);
    return made;
}

ReceiveBacklog::Waiting::Waiting(Waiting&& other) noexcept
    : backlog(std::exchange(other.backlog, nullptr)), arrivalMs(other.arrivalMs), earliestMs(other.earliestMs),
      readThroughMs(other.readThroughMs), lane(other.lane)
{
}

ReceiveBacklog::Waiting& ReceiveBacklog::Waiting::operator=(Waiting&& other) noexcept
{
    if (this != &other) {
        leave();
        backlog = std::exchange(other.backlog, nullptr);
        arrivalMs = other.arrivalMs;
        earliestMs = other.earliestMs;
        readThroughMs = other.readThroughMs;
        lane = other.lane;
    }
    return *this;
}

int64_t ReceiveBacklog::Waiting::handled()
{
    if (backlog != nullptr) {
        // Only the queue's thread writes these.
        std::atomic<int64_t>& handledArrival =
            lane == noLane ? backlog->handledArrivalMs : backlog->laneOf[lane].handledArrivalMs;
        if (arrivalMs > handledArrival.load(std::memory_order_relaxed))
            handledArrival.store(arrivalMs, std::memory_order_relaxed);
        if (lane == noLane) {
            // What still waits was read after this one, so arrived no earlier than its earliest:
            // the floor moves up to that, never to its reading, which a hold before the read
            // makes later than the true arrival of everything read with it.
            std::atomic<int64_t>& floor = backlog->unlanedFloorMs;
            if (earliestMs > floor.load(std::memory_order_relaxed))
                floor.store(earliestMs, std::memory_order_relaxed);
        } else {
            // The lane's batches still waiting were read after this one, through its time at least.
            std::atomic<int64_t>& floor = backlog->laneOf[lane].floorMs;
            if (readThroughMs > floor.load(std::memory_order_relaxed))
                floor.store(readThroughMs, std::memory_order_relaxed);
        }
        leave();
    }
    return arrivalMs;
}

void ReceiveBacklog::Waiting::leave()
{
    if (backlog == nullptr)
        return;
    ReceiveBacklog* const owner = std::exchange(backlog, nullptr);
    if (lane == noLane)
        owner->unlanedWaiting.fetch_sub(1, std::memory_order_release);
    else
        owner->laneOf[lane].waiting.fetch_sub(1, std::memory_order_release);
    owner->waiting.fetch_sub(1, std::memory_order_release);
}

int64_t ReceiveBacklog::caughtUpTo(int64_t nowMs) const
{
    if (waiting.load(std::memory_order_acquire) <= 0)
        return nowMs;
    int64_t upTo = nowMs;
    if (unlanedWaiting.load(std::memory_order_acquire) > 0)
        upTo = std::min(upTo, unlanedFloorMs.load(std::memory_order_relaxed));
    const int used = lanesUsed.load(std::memory_order_relaxed);
    for (int i = 0; i < used; ++i) {
        if (laneOf[i].waiting.load(std::memory_order_acquire) > 0)
            upTo = std::min(upTo, laneOf[i].floorMs.load(std::memory_order_relaxed));
    }
    return upTo;
}

bool ReceiveBacklog::ReadHold::ended(const ReceiveBacklog& backlog) const
{
    // What the reader took before it emptied the socket is handled once nothing of its reader
    // waits, or once a batch that reader read after the socket was emptied has run (a reader's
    // batches run in the order it read them; other readers' say nothing of its own).
    const int64_t drained = drainedMs.load(std::memory_order_acquire);
    if (drained == 0)
        return false;
    const int readerLane = lane.load(std::memory_order_relaxed);
    if (readerLane == noLane) {
        return backlog.waiting.load(std::memory_order_acquire) <= 0
               || backlog.handledArrivalMs.load(std::memory_order_relaxed) > drained;
    }
    const Lane& own = backlog.laneOf[readerLane];
    return own.waiting.load(std::memory_order_acquire) <= 0
           || own.handledArrivalMs.load(std::memory_order_relaxed) > drained;
}

void ReceiveBacklog::ReadHold::held(const ReceiveBacklog& backlog, int64_t since)
{
    const bool fresh = sinceMs.load(std::memory_order_relaxed) == 0 || ended(backlog);
    // Reopened first: meanwhile a check sees the earlier time, never none.
    drainedMs.store(0, std::memory_order_release);
    lane.store(laneOfThisThread(), std::memory_order_relaxed);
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
