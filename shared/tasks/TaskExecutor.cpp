#include "shared/tasks/TaskExecutor.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/tasks/DelayedTaskScheduler.hpp"
#include "shared/tasks/Stopwatch.hpp"
#include "shared/tasks/TaskExecutorWatchdog.hpp"

namespace {

thread_local TaskExecutor* t_currentExecutor = nullptr;
std::atomic<bool> g_operationTracking{false};

// Smallest queue buffer, in records.
constexpr size_t minQueueCapacity = 16;
// An idle queue whose buffer grew beyond this many records (a burst) gives the buffer back.
constexpr size_t keptQueueCapacity = 1024;

} // namespace

TaskExecutor::TaskExecutor() : watchdog(std::make_unique<TaskExecutorWatchdog>(*this)) {}

TaskExecutor::~TaskExecutor()
{
    stop();
}

void TaskExecutor::setName(const std::string& executorName)
{
    name = executorName;
}

void TaskExecutor::setMaxQueueDepth(size_t depth)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    maxQueueDepth = depth;
}

size_t TaskExecutor::getMaxQueueDepth() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return maxQueueDepth;
}

void TaskExecutor::start(int priorityLevel)
{
    if (running.load(std::memory_order_acquire))
        return;
    // A worker left behind is waited for: one thread per executor.
    if (worker.joinable())
        worker.join();
    threadPriority = priorityLevel;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        busy = false;
        statistics = Statistics{};
        anyTaskTimed = false;
        currentTask = nullptr;
    }
    startedSemaphore.reset();
    stoppedSemaphore.reset();
    running.store(true, std::memory_order_release);
    workerDone.store(false, std::memory_order_release);
    try {
        worker = std::thread(&TaskExecutor::workerThread, this);
    } catch (...) {
        // No thread could be made (resources exhausted): stay stopped, so submissions are refused.
        // Nothing is logged here because the logger's own queue is started from inside a writer.
        running.store(false, std::memory_order_release);
        workerDone.store(true, std::memory_order_release);
        return;
    }
    startedSemaphore.wait();
}

void TaskExecutor::stop()
{
    halt(true);
}

void TaskExecutor::leaveBehind()
{
    halt(false);
}

void TaskExecutor::halt(bool waitForWorker)
{
    const bool workerRuns = running.load(std::memory_order_acquire) && worker.joinable();
    if (worker.joinable() && std::this_thread::get_id() == worker.get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "TaskExecutor::stop called on its own worker thread");
    // First, so that a worker finishing its last task is not reported as hung.
    watchdog->stop();
    if (workerRuns) {
        {
            // Under the lock: the worker looks at running under it before it waits.
            std::lock_guard<std::mutex> lock(queueMutex);
            running.store(false, std::memory_order_release);
            workAvailable.notify_one();
        }
        if (waitForWorker) {
            stoppedSemaphore.wait();
            worker.join();
        }
    } else if (waitForWorker && worker.joinable()) {
        // A worker left behind earlier: it has stopped taking tasks, and ends with the one it runs.
        worker.join();
    }
    clearQueues();
    // Last, outside queueMutex: its thread may be submitting here right now (and is refused, since
    // running is false). Destroying it calls every waiting job as cancelled.
    std::unique_ptr<DelayedTaskScheduler> finished;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        finished = std::move(scheduler);
        pendingDelayed.clear();
    }
    finished.reset();
}

bool TaskExecutor::submit(const char* taskName, Task task, unsigned flags, const void* tag, int kind)
{
    return enqueue(taskName, nullptr, task, flags, tag, kind) != SubmitOutcome::refused;
}

TaskExecutor::SubmitOutcome TaskExecutor::submitWithNameCopy(const char* taskName, Task task, unsigned flags,
                                                             const void* tag, int kind)
{
    return enqueue(taskName, taskName != nullptr ? taskName : "?", task, flags, tag, kind);
}

bool TaskExecutor::submitDelayed(const char* taskName, uint64_t delayMs, Task task, unsigned flags, const void* tag,
                                 int kind)
{
    // As in submit(), a task not taken is destroyed at return, outside the lock.
    if (!task || !running.load(std::memory_order_acquire))
        return false;
    std::unique_lock<std::mutex> lock(queueMutex);
    // Looked at again under the lock: once stop() has begun, no job may reach a scheduler that it
    // is about to destroy.
    if (!running.load(std::memory_order_acquire))
        return false;
    if (!acceptingTasks)
        return true;
    if (!scheduler) {
        try {
            scheduler = std::make_unique<DelayedTaskScheduler>(name, delayClock);
        } catch (const std::exception& ex) {
            lock.unlock();
            getLogger()->e("TE", "{%p} '%s' cannot schedule delayed task '%s': %s", this, name.c_str(),
                           taskName != nullptr ? taskName : "?", ex.what());
            return false;
        }
    }
    // The job keeps its own copy of the name, and the queued task a copy of that (the caller's text
    // need not outlive this call). It is registered with its tag, so that cancelTasksWithTag can
    // withdraw it; when it falls due it submits only if it is still registered.
    const uint64_t job = ++lastDelayedJob;
    const uint64_t sequence =
        scheduler->add(delayMs, [this, job, jobName = std::string(taskName != nullptr ? taskName : "?"),
                                 t = std::move(task), flags, tag, kind](bool cancelled) mutable {
            if (!cancelled)
                enqueue(jobName.c_str(), jobName.c_str(), t, flags, tag, kind, job);
        });
    pendingDelayed.emplace(job, PendingDelayed{tag, sequence});
    return true;
}

TaskExecutor::SubmitOutcome TaskExecutor::admit(unsigned flags, size_t places)
{
    // running is looked at under the lock, so nothing can be queued after stop() cleared the queues.
    if (!running.load(std::memory_order_acquire)) {
        countFailure(flags);
        return SubmitOutcome::refused;
    }
    if (!acceptingTasks)
        return SubmitOutcome::discarded;
    if ((flags & flagBounded) != 0 && maxQueueDepth != 0 && queueFor(flags).size() + places > maxQueueDepth) {
        countFailure(flags);
        return SubmitOutcome::refused;
    }
    return SubmitOutcome::queued;
}

bool TaskExecutor::reserveFor(std::unique_lock<std::mutex>& lock, RecordRing& queue, size_t places,
                              std::vector<TaskRecord>& storage)
{
    if (queue.size() + places <= queue.capacity())
        return true;
    size_t wanted = std::max(minQueueCapacity, queue.capacity() * 2);
    while (wanted < queue.size() + places)
        wanted *= 2;
    if (storage.size() >= wanted && (storage.size() & (storage.size() - 1)) == 0) {
        queue.adopt(storage);
        return true;
    }
    // Allocated without the lock; the queue may have changed meanwhile, so the caller looks again.
    lock.unlock();
    std::vector<TaskRecord> larger(wanted);
    storage.swap(larger);
    larger.clear(); // an earlier, too small attempt
    lock.lock();
    return false;
}

void TaskExecutor::fillRecord(TaskRecord& record, Task& task, const char* taskName, std::string* ownedName,
                              const void* tag, int kind)
{
    record.callable = std::move(task); // the slot's own callable was taken when it was last used
    record.tag = tag;
    record.waiter = nullptr;
    record.waitState = nullptr;
    record.kind = kind;
    if (ownedName != nullptr) {
        record.ownedName.swap(*ownedName);
        record.ownsName = true;
        record.name = nullptr;
    } else {
        record.ownsName = false;
        record.name = taskName != nullptr ? taskName : "?";
    }
}

TaskExecutor::SubmitOutcome TaskExecutor::enqueue(const char* taskName, const char* nameToCopy, Task& task,
                                                  unsigned flags, const void* tag, int kind, uint64_t delayedJob)
{
    // The task is destroyed by the caller when it was not queued, outside the lock: what it
    // captured may itself submit or take other locks in its destructor. Likewise storage and the
    // name copy, so that no allocation or freeing happens under the lock.
    if (!task)
        return SubmitOutcome::refused;
    std::string copiedName;
    if (nameToCopy != nullptr)
        copiedName = nameToCopy;
    std::vector<TaskRecord> storage;
    std::unique_lock<std::mutex> lock(queueMutex);
    if (delayedJob != 0) {
        // A delayed task falls due: it goes ahead only if nobody cancelled it meanwhile.
        if (pendingDelayed.erase(delayedJob) == 0)
            return SubmitOutcome::discarded;
    }
    RecordRing& queue = queueFor(flags);
    SubmitOutcome outcome;
    do {
        outcome = admit(flags, 1);
        if (outcome != SubmitOutcome::queued)
            return outcome;
    } while (!reserveFor(lock, queue, 1, storage));
    TaskRecord& record = (flags & flagAtFront) != 0 ? queue.pushFront() : queue.pushBack();
    fillRecord(record, task, taskName, nameToCopy != nullptr ? &copiedName : nullptr, tag, kind);
    wakeWorker();
    return SubmitOutcome::queued;
}

bool TaskExecutor::submitAndWait(const char* taskName, Task task, unsigned flags, const void* tag, int kind)
{
    if (!task)
        return false;
    if (current() == this) {
        // Our own marker could never run behind the task we are running: refuse, never hang.
        getLogger()->e("TE", "{%p} submitAndWait of '%s' on '%s' from its own worker thread refused", this,
                       taskName != nullptr ? taskName : "unknown", name.c_str());
        return false;
    }
    WaitState state;
    std::string markerName = taskName != nullptr ? taskName : "unknown";
    markerName += ".submitAndWait";
    Task release = [s = &state] { s->done.notify(); };
    std::vector<TaskRecord> storage;

    std::unique_lock<std::mutex> lock(queueMutex);
    RecordRing& queue = queueFor(flags);
    // The task and its marker need two places. A discarded task will never run: false.
    do {
        if (admit(flags, 2) != SubmitOutcome::queued)
            return false;
    } while (!reserveFor(lock, queue, 2, storage));
    TaskRecord& record = queue.pushBack();
    fillRecord(record, task, taskName, nullptr, tag, kind);
    record.waitState = &state;

    // The marker runs right after the task and releases the caller. When the two are removed unrun
    // instead, the waiter is notified with ran still false.
    TaskRecord& marker = queue.pushBack();
    fillRecord(marker, release, nullptr, &markerName, tag, kind);
    marker.waiter = &state.done;
    marker.waitState = &state;
    wakeWorker();
    lock.unlock();

    // ran is set under queueMutex when the task has run, before its marker can release us.
    state.done.wait();
    return state.ran;
}

void TaskExecutor::cancelTasksWithTag(const void* tag)
{
    std::vector<Task> removed; // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(queueMutex);
    for (RecordRing* queue : {&normalQueue, &lowPriorityQueue}) {
        queue->removeIf([&](TaskRecord& record) {
            // A marker whose task is running right now stays: its caller may have handed the task
            // references to its own stack, so it must not resume before the task has ended.
            const bool markerOfRunningTask =
                record.waiter != nullptr && currentTask != nullptr && currentTask->waitState == record.waitState;
            if (record.tag != tag || markerOfRunningTask)
                return false;
            if (record.waiter != nullptr)
                record.waiter->notify();
            removed.push_back(std::move(record.callable));
            return true;
        });
    }
    // Delayed tasks with this tag: withdrawn, so a job falling due right now submits nothing, and
    // dropped from the scheduler, which releases what they captured on its own thread.
    for (auto it = pendingDelayed.begin(); it != pendingDelayed.end();) {
        if (it->second.tag != tag) {
            ++it;
            continue;
        }
        if (scheduler)
            scheduler->cancel(it->second.sequence);
        it = pendingDelayed.erase(it);
    }
}

void TaskExecutor::setAcceptingTasks(bool accepting)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    acceptingTasks = accepting;
}

bool TaskExecutor::isAcceptingTasks() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return acceptingTasks;
}

void TaskExecutor::setSlowExecutionThreshold(uint64_t milliseconds)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    slowExecutionThresholdMs = milliseconds;
}

TaskExecutor::Statistics TaskExecutor::getStatistics() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return statistics;
}

bool TaskExecutor::isIdle() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return normalQueue.empty() && lowPriorityQueue.empty() && !busy;
}

size_t TaskExecutor::queuedTaskCount() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return normalQueue.size() + lowPriorityQueue.size();
}

void TaskExecutor::pushOperation(const char* label)
{
    std::lock_guard<std::mutex> lock(operationStackMutex);
    operationStack.push_front(label);
}

void TaskExecutor::popOperation()
{
    std::lock_guard<std::mutex> lock(operationStackMutex);
    if (!operationStack.empty())
        operationStack.pop_front();
}

std::vector<const char*> TaskExecutor::getOperationStack() const
{
    std::lock_guard<std::mutex> lock(operationStackMutex);
    return {operationStack.begin(), operationStack.end()};
}

void TaskExecutor::startWatchdog(const ConfigurationObjects::WatchdogSettings* settings)
{
    watchdog->start(settings);
}

void TaskExecutor::stopWatchdog()
{
    watchdog->stop();
}

void TaskExecutor::setWatchdogEnabled(bool on)
{
    watchdog->setEnabled(on);
}

bool TaskExecutor::isWatchdogRunning() const
{
    return watchdog->isRunning();
}

ConfigurationObjects::WatchdogSettings TaskExecutor::getWatchdogSettings() const
{
    return watchdog->getSettings();
}

void TaskExecutor::setWatchdogClockForTesting(IClock* clock)
{
    watchdog->setClockForTesting(clock);
}

void TaskExecutor::snapshotForHangReport(uint64_t& depth, uint64_t& opsExecuted, std::string& activeTaskName) const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    depth = statistics.normalPriorityQueueDepth + statistics.lowPriorityQueueDepth;
    opsExecuted = statistics.opsExecuted;
    activeTaskName = currentTask != nullptr ? std::string(currentTask->nameText()) : std::string();
}

std::string TaskExecutor::getCurrentTaskName() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return currentTask != nullptr ? std::string(currentTask->nameText()) : std::string();
}

TaskExecutor* TaskExecutor::current()
{
    return t_currentExecutor;
}

void TaskExecutor::setOperationTracking(bool on)
{
    g_operationTracking.store(on, std::memory_order_relaxed);
}

bool TaskExecutor::isOperationTracking()
{
    return g_operationTracking.load(std::memory_order_relaxed);
}

void TaskExecutor::workerThread()
{
    platformSetThreadName(name.c_str());
    if (threadPriority == priorityTimeCritical && !Utils::setThreadTimeCritical()) {
        // Without the privilege to lower the nice value the worker keeps normal priority.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
            getLogger()->w(
                "TE", "{%p} worker of '%s' could not be raised to time-critical priority; it runs at normal priority",
                this, name.c_str());
    }
    t_currentExecutor = this;
    startedSemaphore.notify();

    // Counts normal tasks down to the next turn of the low-priority queue.
    int32_t countdown = lowPriorityEvery;
    uint64_t totalNanos = 0;
    // Whether the current look for a task is the first after a wake-up.
    bool afterWakeUp = false;
    // Work queued before the worker's first look counts as the wake-up that brought it.
    bool firstLook = true;
    std::vector<TaskRecord> released; // queue storage given back, freed outside the lock

    // One round of queueMutex per task: the bookkeeping of a task that has run and the choice of
    // the next one share a lock; the mutex is released only while a task runs (or the worker waits).
    std::unique_lock<std::mutex> lock(queueMutex);
    while (running.load(std::memory_order_acquire)) {
        statistics.lowPriorityQueueDepth = lowPriorityQueue.size();
        statistics.normalPriorityQueueDepth = normalQueue.size();
        if (statistics.lowPriorityQueueDepth > statistics.lowPriorityQueueMaxDepth)
            statistics.lowPriorityQueueMaxDepth = statistics.lowPriorityQueueDepth;
        if (statistics.normalPriorityQueueDepth > statistics.normalPriorityQueueMaxDepth)
            statistics.normalPriorityQueueMaxDepth = statistics.normalPriorityQueueDepth;

        RecordRing* from = nullptr;
        if (!normalQueue.empty()) {
            if (!lowPriorityQueue.empty() && countdown == 0) {
                from = &lowPriorityQueue;
                countdown = lowPriorityEvery;
            } else {
                from = &normalQueue;
                if (countdown > 0)
                    --countdown;
            }
        } else if (!lowPriorityQueue.empty()) {
            from = &lowPriorityQueue;
            countdown = lowPriorityEvery;
        }
        if (from == nullptr) {
            if (afterWakeUp)
                ++statistics.spuriousWakeups;
            firstLook = false;
            // A burst's large buffer goes back once it has long been far more than needed.
            for (RecordRing* queue : {&normalQueue, &lowPriorityQueue}) {
                if (queue->oversized(keptQueueCapacity)) {
                    queue->release(released);
                    lock.unlock();
                    released = std::vector<TaskRecord>();
                    lock.lock();
                }
            }
            if (!running.load(std::memory_order_acquire) || !normalQueue.empty() || !lowPriorityQueue.empty())
                continue;
            workerWaiting = true;
            workAvailable.wait(lock);
            workerWaiting = false;
            ++statistics.wakeUps;
            afterWakeUp = true;
            continue;
        }
        afterWakeUp = false;
        if (firstLook) {
            firstLook = false;
            ++statistics.wakeUps;
        }

        // Taken out of its slot (no allocation: the strings and the callable move).
        TaskRecord& slot = from->front();
        activeRecord.callable = std::move(slot.callable);
        activeRecord.tag = slot.tag;
        activeRecord.waiter = slot.waiter;
        activeRecord.waitState = slot.waitState;
        activeRecord.kind = slot.kind;
        activeRecord.name = slot.name;
        activeRecord.ownsName = slot.ownsName;
        if (slot.ownsName)
            activeRecord.ownedName.swap(slot.ownedName);
        from->popFront();
        ++statistics.opsExecuted;
        currentTask = &activeRecord;
        busy = true;
        lock.unlock();

        // A task must not take the process down: its exception is reported and the worker
        // carries on with the next task.
        const char* failure = nullptr;
        std::string failureText;
        Utils::Stopwatch stopwatch;
        stopwatch.start();
        try {
            activeRecord.callable();
        } catch (const std::exception& ex) {
            failureText = ex.what();
            failure = failureText.c_str();
        } catch (...) {
            failure = "unknown exception";
        }
        stopwatch.stop();
        // What the task captured is released now, outside the lock: captured references must not
        // outlive the task.
        activeRecord.callable.reset();

        lock.lock();
        busy = false;
        // A waited task has run: its caller gets true even if its marker is cancelled later.
        if (activeRecord.waitState != nullptr && activeRecord.waiter == nullptr)
            activeRecord.waitState->ran = true;
        const uint64_t nanos = static_cast<uint64_t>(stopwatch.elapsedNs());
        if (!anyTaskTimed || nanos < statistics.minExecNanos)
            statistics.minExecNanos = nanos;
        anyTaskTimed = true;
        if (nanos > statistics.maxExecNanos)
            statistics.maxExecNanos = nanos;
        totalNanos += nanos;
        statistics.avgExecNanos = totalNanos / statistics.opsExecuted;
        currentTask = nullptr;

        const uint64_t elapsedMs = nanos / 1000000;
        const uint64_t thresholdMs = slowExecutionThresholdMs;
        const bool slow = thresholdMs != 0 && elapsedMs >= thresholdMs;
        if (slow || failure != nullptr) {
            const std::string taskName = activeRecord.nameText();
            // Written without the lock: the logger (or its host hook) takes locks of its own and
            // may submit to executors.
            lock.unlock();
            if (failure != nullptr)
                getLogger()->e("TE", "{%p} task '%s' on '%s' threw an exception and was abandoned: %s", this,
                               taskName.c_str(), name.c_str(), failure);
            if (slow)
                getLogger()->w("TE",
                               "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
                               taskName.c_str(), static_cast<unsigned long long>(elapsedMs),
                               static_cast<unsigned long long>(thresholdMs),
                               static_cast<unsigned long long>(elapsedMs - thresholdMs));
            lock.lock();
        }
    }

    t_currentExecutor = nullptr;
    lock.unlock();
    platformForgetThreadName();
    stoppedSemaphore.notify();
    // Last: from here on the worker touches nothing of the executor, which may go.
    workerDone.store(true, std::memory_order_release);
}

void TaskExecutor::RecordRing::adopt(std::vector<TaskRecord>& storage)
{
    for (size_t i = 0; i < count; ++i)
        storage[i] = std::move(at(i));
    slots.swap(storage);
    head = 0;
}

void TaskExecutor::RecordRing::release(std::vector<TaskRecord>& storage)
{
    storage.swap(slots);
    head = 0;
    count = 0;
}

template <typename Predicate> void TaskExecutor::RecordRing::removeIf(Predicate remove)
{
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        TaskRecord& record = at(i);
        if (remove(record))
            continue;
        if (kept != i)
            at(kept) = std::move(record);
        ++kept;
    }
    count = kept;
}

void TaskExecutor::countFailure(unsigned flags)
{
    if ((flags & flagLowPriority) != 0)
        ++statistics.lowPriorityQueueFailures;
    else
        ++statistics.normalPriorityQueueFailures;
}

void TaskExecutor::clearQueues()
{
    std::vector<Task> removed; // destroyed after the lock is released
    std::vector<TaskRecord> normalStorage;
    std::vector<TaskRecord> lowStorage;
    std::lock_guard<std::mutex> lock(queueMutex);
    for (RecordRing* queue : {&normalQueue, &lowPriorityQueue}) {
        queue->removeIf([&](TaskRecord& record) {
            // Nobody stays blocked in submitAndWait on a task that will never run.
            if (record.waiter != nullptr)
                record.waiter->notify();
            removed.push_back(std::move(record.callable));
            return true;
        });
    }
    normalQueue.release(normalStorage);
    lowPriorityQueue.release(lowStorage);
}
