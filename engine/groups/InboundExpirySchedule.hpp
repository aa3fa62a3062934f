// The expiry checks of the groups of one queue that have live inbound sources: one recurring timer
// and one task a period visit every listed group in turn. A timer, a wake-up and a task per group
// cost the queue and the timer thread 20,000 tasks a second at 5,000 groups for work that is a few
// comparisons a group.
//
// A group enters when its first source appears and leaves when its last goes or it stops; a group
// without sources costs nothing, and with no group listed the timer is cancelled. The schedule holds
// a reference on each group it lists; a group that leaves during its own check is let go once the
// check has returned. Everything but the timer's callback runs on the queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/memory/ReferenceCountedObject.hpp"

class Group;
class TaskExecutor;
class TimerManager;

class InboundExpirySchedule {
public:
    // A group's place in the list; only the schedule changes it.
    class Link {
    public:
        explicit Link(Group& owner) : group(owner) {}
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        bool isListed() const { return listed; }

    private:
        friend class InboundExpirySchedule;
        Group& group;
        RefPtr<Group> held; // while listed
        Link* previous = nullptr;
        Link* next = nullptr;
        bool listed = false;
    };

    // Posts its passes to queue; the timer is set on timers while any group is listed.
    InboundExpirySchedule(TaskExecutor& queue, TimerManager& timers);
    InboundExpirySchedule(const InboundExpirySchedule&) = delete;
    InboundExpirySchedule& operator=(const InboundExpirySchedule&) = delete;
    ~InboundExpirySchedule();

    // Lists the group at the end; the first one sets the timer to every intervalMs. Nothing when
    // it is listed already.
    void enter(Link& link, uint64_t intervalMs);
    // Takes the group out, also in the middle of a pass (the pass goes on with the next one); the
    // last one cancels the timer. Nothing when it is not listed.
    void leave(Link& link);

    // One pass: each listed group checks its sources, the groups entering meanwhile included.
    void runPass();

    size_t listedCount() const { return count; }
    // Passes run so far (tests wait for the next one instead of for a time).
    uint64_t passCount() const { return passes.load(std::memory_order_acquire); }

private:
    static void onTimer(uint64_t timerId, void* userData);
    // Clears passQueued when the task that carries it is run or discarded unrun.
    class QueuedPass;

    TaskExecutor& queue;
    TimerManager& timers;
    // The queue's own state.
    Link* first = nullptr;
    Link* last = nullptr;
    Link* passNext = nullptr; // the group the running pass visits next
    Link* visiting = nullptr; // the group whose check runs now
    RefPtr<Group> visitedLeft; // it left: its reference goes when its check returns
    size_t count = 0;
    uint64_t timerId = 0;
    // Set by the timer while a pass waits in the queue: a queue slower than the period gets one
    // pass, not a pile of them.
    std::atomic<bool> passQueued{false};
    std::atomic<uint64_t> passes{0};
};
