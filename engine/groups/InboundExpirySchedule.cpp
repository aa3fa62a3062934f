#include "engine/groups/InboundExpirySchedule.hpp"

#include <algorithm>
#include <utility>

#include "engine/groups/Group.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/tasks/TimerManager.hpp"

// Carried by the pass's task: whether the task runs or the queue discards it unrun (a stopping
// engine), the next tick may queue a pass again.
class InboundExpirySchedule::QueuedPass {
public:
    explicit QueuedPass(InboundExpirySchedule& owner) : schedule(&owner) {}
    QueuedPass(QueuedPass&& other) noexcept : schedule(other.schedule), armed(std::exchange(other.armed, false)) {}
    QueuedPass& operator=(QueuedPass&&) = delete;
    ~QueuedPass()
    {
        if (armed)
            schedule->passQueued.store(false, std::memory_order_release);
    }
    void operator()()
    {
        // Cleared first: a tick during a long pass queues the next one.
        armed = false;
        schedule->passQueued.store(false, std::memory_order_release);
        schedule->runPass();
    }

private:
    InboundExpirySchedule* schedule;
    bool armed = true;
};

InboundExpirySchedule::InboundExpirySchedule(TaskExecutor& executor, TimerManager& timerManager)
    : queue(executor), timers(timerManager)
{
}

InboundExpirySchedule::~InboundExpirySchedule()
{
    // The owner stopped the queue and let every group go first; the timer must not outlive this.
    if (timerId != 0)
        timers.cancelTimer(timerId);
}

void InboundExpirySchedule::enter(Link& link, uint64_t intervalMs)
{
    if (link.listed)
        return;
    link.held = RefPtr<Group>(&link.group);
    link.listed = true;
    link.previous = last;
    link.next = nullptr;
    if (last != nullptr)
        last->next = &link;
    else
        first = &link;
    last = &link;
    if (passNext == nullptr && visiting != nullptr)
        passNext = &link; // a running pass visits it too
    if (++count == 1) {
        intervalMs = std::max<uint64_t>(1, intervalMs);
        // Expiry is judged by the sources' own times, so a check may come a little early: with a
        // quarter of the period as slack the timer shares the timer thread's other wake-ups.
        timerId = timers.setTimer(&InboundExpirySchedule::onTimer, this, intervalMs, true, intervalMs / 4);
    }
}

void InboundExpirySchedule::leave(Link& link)
{
    if (!link.listed)
        return;
    if (passNext == &link)
        passNext = link.next;
    if (link.previous != nullptr)
        link.previous->next = link.next;
    else
        first = link.next;
    if (link.next != nullptr)
        link.next->previous = link.previous;
    else
        last = link.previous;
    link.previous = nullptr;
    link.next = nullptr;
    link.listed = false;
    if (--count == 0 && timerId != 0) {
        timers.cancelTimer(timerId);
        timerId = 0;
    }
    if (visiting == &link)
        visitedLeft = std::move(link.held);
    else
        link.held.reset();
}

void InboundExpirySchedule::runPass()
{
    for (Link* link = first; link != nullptr; link = passNext) {
        passNext = link->next;
        visiting = link;
        link->group.checkForExpiredInboundsTask();
        visiting = nullptr;
        visitedLeft.reset();
    }
    passNext = nullptr;
    passes.fetch_add(1, std::memory_order_acq_rel);
}

void InboundExpirySchedule::onTimer(uint64_t, void* userData)
{
    auto* schedule = static_cast<InboundExpirySchedule*>(userData);
    if (schedule->passQueued.exchange(true, std::memory_order_acq_rel))
        return;
    // A refused task clears the flag as it is destroyed.
    schedule->queue.submit("checkForExpiredInbounds", QueuedPass(*schedule));
}
