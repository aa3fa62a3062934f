#include "shared/tasks/TaskExecutor.hpp"

#include <exception>
#include <system_error>

#include "shared/tasks/DelayedTaskScheduler.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/Stopwatch.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/tasks/TaskExecutorWatchdog.hpp"
#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/platform/Platform.hpp"

namespace {

thread_local TaskExecutor* t_currentExecutor = nullptr;
std::atomic<bool> g_operationTracking{false};

// Spare records kept for reuse, so steady traffic allocates none.
constexpr size_t maxFreeRecords = 100;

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
    threadPriority = priorityLevel;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        busy = false;
        statistics = Statistics{};
        anyTaskTimed = false;
        currentTask = nullptr;
    }
    workSemaphore.reset();
    startedSemaphore.reset();
    stoppedSemaphore.reset();
    running.store(true, std::memory_order_release);
    try {
        worker = std::thread(&TaskExecutor::workerThread, this);
    } catch (...) {
        // No thread could be made (resources exhausted): stay stopped, so submissions are refused.
        // Nothing is logged here because the logger's own queue is started from inside a writer.
        running.store(false, std::memory_order_release);
        return;
    }
    startedSemaphore.wait();
}

void TaskExecutor::stop()
{
    const bool workerRuns = running.load(std::memory_order_acquire) && worker.joinable();
    if (workerRuns && std::this_thread::get_id() == worker.get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "TaskExecutor::stop called on its own worker thread");
    // First, so that a worker finishing its last task is not reported as hung.
    watchdog->stop();
    if (workerRuns) {
        running.store(false, std::memory_order_release);
        workSemaphore.notify();
        stoppedSemaphore.wait();
        worker.join();
    }
    clearQueues();
    // Last, outside queueMutex: its thread may be submitting here right now (and is refused, since
    // running is false). Destroying it calls every waiting job as cancelled.
    std::unique_ptr<DelayedTaskScheduler> finished;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        finished = std::move(scheduler);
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
            scheduler = std::make_unique<DelayedTaskScheduler>(name);
        } catch (const std::exception& ex) {
            lock.unlock();
            getLogger()->e("TE", "{%p} '%s' cannot schedule delayed task '%s': %s", this, name.c_str(),
                           taskName != nullptr ? taskName : "?", ex.what());
            return false;
        }
    }
    // The job keeps its own copy of the name, and the queued task a copy of that (the caller's text
    // need not outlive this call).
    scheduler->add(delayMs, [this, jobName = std::string(taskName != nullptr ? taskName : "?"), t = std::move(task),
                             flags, tag, kind](bool cancelled) mutable {
        if (!cancelled)
            submitWithNameCopy(jobName.c_str(), std::move(t), flags, tag, kind);
    });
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

TaskExecutor::SubmitOutcome TaskExecutor::enqueue(const char* taskName, const char* nameToCopy, Task& task,
                                                  unsigned flags, const void* tag, int kind)
{
    // The task is destroyed by the caller when it was not queued, outside the lock: what it
    // captured may itself submit or take other locks in its destructor.
    if (!task)
        return SubmitOutcome::refused;
    std::unique_lock<std::mutex> lock(queueMutex);
    const SubmitOutcome outcome = admit(flags, 1);
    if (outcome != SubmitOutcome::queued)
        return outcome;
    TaskRecord* record = takeRecord(task, taskName, nameToCopy, tag, kind);
    RecordQueue& queue = queueFor(flags);
    if ((flags & flagAtFront) != 0)
        queue.push_front(record);
    else
        queue.push_back(record);
    lock.unlock();
    workSemaphore.notify();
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

    std::unique_lock<std::mutex> lock(queueMutex);
    // The task and its marker need two places. A discarded task will never run: false.
    if (admit(flags, 2) != SubmitOutcome::queued)
        return false;
    RecordQueue& queue = queueFor(flags);
    TaskRecord* record = takeRecord(task, taskName, nullptr, tag, kind);
    record->waitState = &state;
    queue.push_back(record);

    // The marker runs right after the task and releases the caller. When the two are removed unrun
    // instead, the waiter is notified with ran still false.
    std::string markerName = taskName != nullptr ? taskName : "unknown";
    markerName += ".submitAndWait";
    Task release = [s = &state] { s->done.notify(); };
    TaskRecord* marker = takeRecord(release, nullptr, markerName.c_str(), tag, kind);
    marker->waiter = &state.done;
    marker->waitState = &state;
    queue.push_back(marker);
    lock.unlock();

    workSemaphore.notify();
    state.done.wait();
    return state.ran;
}

void TaskExecutor::cancelTasksWithTag(const void* tag)
{
    std::vector<Task> removed; // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(queueMutex);
    for (RecordQueue* queue : {&normalQueue, &lowPriorityQueue}) {
        for (auto it = queue->begin(); it != queue->end();) {
            TaskRecord* record = *it;
            // A marker whose task is running right now stays: its caller may have handed the task
            // references to its own stack, so it must not resume before the task has ended.
            const bool markerOfRunningTask = record->waiter != nullptr && currentTask != nullptr &&
                                             currentTask->waitState == record->waitState;
            if (record->tag != tag || markerOfRunningTask) {
                ++it;
                continue;
            }
            if (record->waiter != nullptr)
                record->waiter->notify();
            removed.push_back(std::move(record->callable));
            it = queue->erase(it);
            recycleRecord(record);
        }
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

void TaskExecutor::snapshotForHangReport(uint64_t& depth, uint64_t& opsExecuted, std::string& activeTaskName) const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    depth = statistics.normalPriorityQueueDepth + statistics.lowPriorityQueueDepth;
    opsExecuted = statistics.opsExecuted;
    activeTaskName = currentTask != nullptr ? std::string(currentTask->name) : std::string();
}

std::string TaskExecutor::getCurrentTaskName() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return currentTask != nullptr ? std::string(currentTask->name) : std::string();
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
            getLogger()->w("TE", "{%p} worker of '%s' could not be raised to time-critical priority; it runs at normal priority",
                           this, name.c_str());
    }
    t_currentExecutor = this;
    startedSemaphore.notify();

    // Counts normal tasks down to the next turn of the low-priority queue.
    int32_t countdown = lowPriorityEvery;
    uint64_t totalNanos = 0;

    while (running.load(std::memory_order_acquire)) {
        workSemaphore.wait();
        // One wake-up may stand for several submissions: drain both queues before waiting again.
        for (bool firstPass = true;; firstPass = false) {
            if (!running.load(std::memory_order_acquire))
                break;
            std::unique_lock<std::mutex> lock(queueMutex);
            if (firstPass)
                ++statistics.wakeUps;
            statistics.lowPriorityQueueDepth = lowPriorityQueue.size();
            statistics.normalPriorityQueueDepth = normalQueue.size();
            if (statistics.lowPriorityQueueDepth > statistics.lowPriorityQueueMaxDepth)
                statistics.lowPriorityQueueMaxDepth = statistics.lowPriorityQueueDepth;
            if (statistics.normalPriorityQueueDepth > statistics.normalPriorityQueueMaxDepth)
                statistics.normalPriorityQueueMaxDepth = statistics.normalPriorityQueueDepth;

            TaskRecord* record = nullptr;
            if (!normalQueue.empty()) {
                if (!lowPriorityQueue.empty() && countdown == 0) {
                    record = lowPriorityQueue.front();
                    lowPriorityQueue.pop_front();
                    countdown = lowPriorityEvery;
                } else {
                    record = normalQueue.front();
                    normalQueue.pop_front();
                    if (countdown > 0)
                        --countdown;
                }
            } else if (!lowPriorityQueue.empty()) {
                record = lowPriorityQueue.front();
                lowPriorityQueue.pop_front();
                countdown = lowPriorityEvery;
            }
            if (record == nullptr) {
                if (firstPass)
                    ++statistics.spuriousWakeups;
                break;
            }
            ++statistics.opsExecuted;
            currentTask = record;
            busy = true;
            Task callable = std::move(record->callable);
            lock.unlock();

            // A task must not take the process down: its exception is reported and the worker
            // carries on with the next task.
            const char* failure = nullptr;
            std::string failureText;
            Utils::Stopwatch stopwatch;
            stopwatch.start();
            try {
                callable();
            } catch (const std::exception& ex) {
                failureText = ex.what();
                failure = failureText.c_str();
            } catch (...) {
                failure = "unknown exception";
            }
            stopwatch.stop();
            // What the task captured is released now, outside the lock, not when its record is
            // reused: captured references must not outlive the task.
            callable.reset();

            lock.lock();
            busy = false;
            // A waited task has run: its caller gets true even if its marker is cancelled later.
            if (record->waitState != nullptr && record->waiter == nullptr)
                record->waitState->ran = true;
            const uint64_t nanos = static_cast<uint64_t>(stopwatch.elapsedNs());
            if (!anyTaskTimed || nanos < statistics.minExecNanos)
                statistics.minExecNanos = nanos;
            anyTaskTimed = true;
            if (nanos > statistics.maxExecNanos)
                statistics.maxExecNanos = nanos;
            totalNanos += nanos;
            statistics.avgExecNanos = totalNanos / statistics.opsExecuted;

            const uint64_t elapsedMs = nanos / 1000000;
            const uint64_t thresholdMs = slowExecutionThresholdMs;
            const bool slow = thresholdMs != 0 && elapsedMs >= thresholdMs;
            // The record's name may be ours (a marker) and reused once the record is recycled.
            std::string taskName = (slow || failure != nullptr) ? std::string(record->name) : std::string();
            recycleRecord(record);
            currentTask = nullptr;
            lock.unlock();

            // Written after the lock is released: the logger (or its host hook) takes locks of its
            // own and may submit to executors.
            if (failure != nullptr)
                getLogger()->e("TE", "{%p} task '%s' on '%s' threw an exception and was abandoned: %s", this,
                               taskName.c_str(), name.c_str(), failure);
            if (slow)
                getLogger()->w("TE", "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
                               taskName.c_str(), static_cast<unsigned long long>(elapsedMs),
                               static_cast<unsigned long long>(thresholdMs),
                               static_cast<unsigned long long>(elapsedMs - thresholdMs));
        }
    }

    t_currentExecutor = nullptr;
    platformForgetThreadName();
    stoppedSemaphore.notify();
}

TaskExecutor::TaskRecord* TaskExecutor::takeRecord(Task& task, const char* taskName, const char* nameToCopy,
                                                   const void* tag, int kind)
{
    TaskRecord* record;
    if (freeRecords.empty()) {
        record = new TaskRecord;
    } else {
        record = freeRecords.front();
        freeRecords.pop_front();
    }
    record->callable = std::move(task);
    record->tag = tag;
    record->waiter = nullptr;
    record->waitState = nullptr;
    if (nameToCopy != nullptr) {
        record->ownedName = nameToCopy; // a reused record keeps its capacity
        record->name = record->ownedName.c_str();
    } else {
        record->name = taskName != nullptr ? taskName : "?";
    }
    record->kind = kind;
    return record;
}

void TaskExecutor::recycleRecord(TaskRecord* record)
{
    if (freeRecords.size() < maxFreeRecords) {
        record->tag = nullptr;
        record->waiter = nullptr;
        record->waitState = nullptr;
        freeRecords.push_front(record);
    } else {
        delete record;
    }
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
    std::lock_guard<std::mutex> lock(queueMutex);
    for (RecordQueue* queue : {&normalQueue, &lowPriorityQueue}) {
        for (TaskRecord* record : *queue) {
            // Nobody stays blocked in submitAndWait on a task that will never run.
            if (record->waiter != nullptr)
                record->waiter->notify();
            removed.push_back(std::move(record->callable));
            delete record;
        }
        queue->clear();
    }
    for (TaskRecord* record : freeRecords)
        delete record;
    freeRecords.clear();
}
