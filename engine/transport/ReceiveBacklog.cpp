#include "engine/transport/ReceiveBacklog.hpp"

#include <algorithm>
#include <utility>

namespace {

constexpr int laneWords = ReceiveBacklog::lanes / 64;
// Lanes taken, one bit each: by a live thread, or by an ended one whose datagrams still wait.
std::atomic<std::uint64_t> lanesTaken[laneWords] = {};

// A lane's datagrams waiting in any backlog, and whether its thread has ended. A thread that took
// the lane while an ended one's datagrams still waited there would keep their floor for its own,
// which can have arrived earlier: the lane is given back once both hold, by whichever comes last.
// One per cache line: each is written by its own reader and the queues that run its datagrams.
constexpr std::uint64_t laneEnded = std::uint64_t{1} << 63;
struct alignas(64) LaneUse {
    std::atomic<std::uint64_t> state{0};
};
LaneUse laneUses[ReceiveBacklog::lanes];

void giveBack(int lane)
{
    laneUses[lane].state.store(0, std::memory_order_relaxed);
    lanesTaken[lane / 64].fetch_and(~(std::uint64_t{1} << (lane % 64)), std::memory_order_release);
}

// A thread's lane, given back when the thread has ended and nothing of it waits.
struct ThreadLane {
    int lane = -1;
    bool tried = false;
    ~ThreadLane()
    {
        if (lane >= 0 && laneUses[lane].state.fetch_or(laneEnded, std::memory_order_acq_rel) == 0)
            giveBack(lane);
    }
};
thread_local ThreadLane threadLane;
std::atomic<int> laneLimit{ReceiveBacklog::lanes};

int takeLane()
{
    const int limit = laneLimit.load(std::memory_order_relaxed);
    for (int word = 0; word * 64 < limit; ++word) {
        std::uint64_t taken = lanesTaken[word].load(std::memory_order_relaxed);
        const int inWord = std::min(64, limit - word * 64);
        for (;;) {
            int free = 0;
            while (free < inWord && ((taken >> free) & 1u))
                ++free;
            if (free == inWord)
                break;
            if (lanesTaken[word].compare_exchange_weak(taken, taken | (std::uint64_t{1} << free),
                                                       std::memory_order_acquire))
                return word * 64 + free;
        }
    }
    return -1;
}

} // namespace

void ReceiveBacklog::limitLanesForTesting(int count)
{
    laneLimit.store(count < 0 ? lanes : std::min(count, lanes), std::memory_order_relaxed);
}

ReceiveBacklog::~ReceiveBacklog()
{
    for (std::atomic<LaneBlock*>& block : blocks)
        delete block.load(std::memory_order_acquire);
}

int ReceiveBacklog::laneOfThisThread()
{
    if (!threadLane.tried) {
        threadLane.tried = true;
        threadLane.lane = takeLane();
    }
    return threadLane.lane < 0 ? overflowLane : threadLane.lane;
}

ReceiveBacklog::Lane& ReceiveBacklog::laneFor(int lane)
{
    std::atomic<LaneBlock*>& slot = blocks[lane / lanesPerBlock];
    LaneBlock* block = slot.load(std::memory_order_acquire);
    if (block == nullptr) {
        // Once a block a backlog for the threads of its lanes: a thread's first datagram here, not
        // every one. Two threads of one block may make it together; one keeps its own.
        LaneBlock* made = new LaneBlock;
        if (slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) {
            block = made;
        } else {
            delete made;
        }
    }
    int used = lanesUsed.load(std::memory_order_relaxed);
    while (used <= lane && !lanesUsed.compare_exchange_weak(used, lane + 1, std::memory_order_release)) {}
    return block->lanes[lane % lanesPerBlock];
}

ReceiveBacklog::Lane& ReceiveBacklog::enteredLane(int lane)
{
    return blocks[lane / lanesPerBlock].load(std::memory_order_acquire)->lanes[lane % lanesPerBlock];
}

const ReceiveBacklog::Lane* ReceiveBacklog::existingLane(int lane) const
{
    const LaneBlock* block = blocks[lane / lanesPerBlock].load(std::memory_order_acquire);
    return block != nullptr ? &block->lanes[lane % lanesPerBlock] : nullptr;
}

ReceiveBacklog::Waiting::Waiting(ReceiveBacklog& owner, int64_t arrival, int64_t earliest)
    : arrivalMs(arrival), earliestMs(earliest > 0 && earliest < arrival ? earliest : arrival)
{
    floorMs = earliestMs;
    enter(owner);
}

ReceiveBacklog::Waiting ReceiveBacklog::Waiting::inRound(ReceiveBacklog& owner, int64_t arrival, int64_t readThrough)
{
    Waiting made;
    made.arrivalMs = made.earliestMs = arrival;
    made.floorMs = std::min(arrival, readThrough);
    made.enter(owner);
    return made;
}

void ReceiveBacklog::Waiting::enter(ReceiveBacklog& owner)
{
    backlog = &owner;
    lane = laneOfThisThread();
    if (lane == overflowLane) {
        std::lock_guard<std::mutex> lock(owner.overflowLock);
        const int64_t floor = owner.overflowFloorMs.load(std::memory_order_relaxed);
        if (owner.overflowWaiting.load(std::memory_order_relaxed) == 0 || floorMs < floor)
            owner.overflowFloorMs.store(floorMs, std::memory_order_relaxed);
        owner.overflowWaiting.fetch_add(1, std::memory_order_release);
    } else {
        laneUses[lane].state.fetch_add(1, std::memory_order_relaxed);
        Lane& own = owner.laneFor(lane);
        // Only this thread adds to its lane: with none of its datagrams waiting, the queue's thread
        // is done with the floor, and the floor is set before a check can see this one wait.
        if (own.waiting.load(std::memory_order_acquire) == 0)
            own.floorMs.store(floorMs, std::memory_order_relaxed);
        own.waiting.fetch_add(1, std::memory_order_release);
    }
    owner.waiting.fetch_add(1, std::memory_order_release);
}

ReceiveBacklog::Waiting::Waiting(Waiting&& other) noexcept
    : backlog(std::exchange(other.backlog, nullptr)), arrivalMs(other.arrivalMs), earliestMs(other.earliestMs),
      floorMs(other.floorMs), lane(other.lane)
{
}

ReceiveBacklog::Waiting& ReceiveBacklog::Waiting::operator=(Waiting&& other) noexcept
{
    if (this != &other) {
        leave();
        backlog = std::exchange(other.backlog, nullptr);
        arrivalMs = other.arrivalMs;
        earliestMs = other.earliestMs;
        floorMs = other.floorMs;
        lane = other.lane;
    }
    return *this;
}

int64_t ReceiveBacklog::Waiting::handled()
{
    if (backlog != nullptr && lane != overflowLane) {
        // Only the queue's thread writes these. What the lane still holds was handed on after this
        // one, so arrived no earlier than its floor: the floor moves up to that, never to its
        // reading, which a hold before the read makes later than the true arrival of everything
        // read with it.
        Lane& own = backlog->enteredLane(lane);
        if (arrivalMs > own.handledArrivalMs.load(std::memory_order_relaxed))
            own.handledArrivalMs.store(arrivalMs, std::memory_order_relaxed);
        if (floorMs > own.floorMs.load(std::memory_order_relaxed))
            own.floorMs.store(floorMs, std::memory_order_relaxed);
    }
    leave();
    return arrivalMs;
}

void ReceiveBacklog::Waiting::leave()
{
    if (backlog == nullptr)
        return;
    ReceiveBacklog* const owner = std::exchange(backlog, nullptr);
    if (lane == overflowLane) {
        std::lock_guard<std::mutex> lock(owner->overflowLock);
        owner->overflowWaiting.fetch_sub(1, std::memory_order_release);
    } else {
        owner->enteredLane(lane).waiting.fetch_sub(1, std::memory_order_release);
        if (laneUses[lane].state.fetch_sub(1, std::memory_order_acq_rel) == (laneEnded | 1))
            giveBack(lane);
    }
    owner->waiting.fetch_sub(1, std::memory_order_release);
}

int64_t ReceiveBacklog::caughtUpTo(int64_t nowMs) const
{
    if (waiting.load(std::memory_order_acquire) <= 0)
        return nowMs;
    int64_t upTo = nowMs;
    if (overflowWaiting.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> lock(overflowLock);
        if (overflowWaiting.load(std::memory_order_relaxed) > 0)
            upTo = std::min(upTo, overflowFloorMs.load(std::memory_order_relaxed));
    }
    const int used = lanesUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const Lane* lane = existingLane(i);
        if (lane == nullptr) {
            i += lanesPerBlock - 1 - i % lanesPerBlock; // none of its block used here
            continue;
        }
        if (lane->waiting.load(std::memory_order_acquire) > 0)
            upTo = std::min(upTo, lane->floorMs.load(std::memory_order_relaxed));
    }
    return upTo;
}

bool ReceiveBacklog::ReadHold::ended(const ReceiveBacklog& backlog) const
{
    // What the reader took before it emptied the socket is handled once nothing of its reader
    // waits, or once a datagram that reader handed on after the socket was emptied has run (a
    // reader's datagrams run in the order it handed them on; other readers' say nothing of its
    // own). The overflow lane's run in no one order: there, once nothing of it waits.
    const int64_t drained = drainedMs.load(std::memory_order_acquire);
    if (drained == 0)
        return false;
    const int readerLane = lane.load(std::memory_order_relaxed);
    if (readerLane == overflowLane)
        return backlog.overflowWaiting.load(std::memory_order_acquire) <= 0;
    const Lane* own = backlog.existingLane(readerLane);
    return own == nullptr || own->waiting.load(std::memory_order_acquire) <= 0
           || own->handledArrivalMs.load(std::memory_order_relaxed) > drained;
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
