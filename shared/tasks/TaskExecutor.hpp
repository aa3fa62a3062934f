// A named queue of tasks served by one worker thread: the system's unit of threading. A component
// that owns state gives it one executor and changes that state only from tasks running there;
// callbacks arriving on other threads copy their arguments and submit a task.
//
//     queue.setName("engineMainQ");
//     queue.start(3);
//     queue.submit("onPacketReceived", [this, packet] { handle(packet); },
//                  TaskExecutor::flagBounded, this);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/tasks/OstrelSemaphore.hpp"

class DelayedTaskScheduler;
class IClock;
class TaskExecutorWatchdog;
namespace ConfigurationObjects {
class WatchdogSettings;
}

#define OSTREL_OPERATION_TEXT2(line) #line
#define OSTREL_OPERATION_TEXT(line) OSTREL_OPERATION_TEXT2(line)
#define OSTREL_OPERATION_CONCAT2(a, b) a##b
#define OSTREL_OPERATION_CONCAT(a, b) OSTREL_OPERATION_CONCAT2(a, b)
// Labels the rest of the enclosing block with this source file and line for hang reports.
#define OSTREL_TRACK_OPERATION()                                             \
    ::TaskExecutor::OperationScope OSTREL_OPERATION_CONCAT(ostrelOperation_, \
                                                           __LINE__)(__FILE__ ":" OSTREL_OPERATION_TEXT(__LINE__))

class TaskExecutor {
public:
    // A callable taking no arguments and returning nothing. Move-only, so tasks may own what they
    // capture (buffers, unique pointers); small callables are stored without an allocation.
    class Task {
    public:
        Task() noexcept = default;
        Task(std::nullptr_t) noexcept {}
        template <typename F, typename D = std::decay_t<F>,
                  typename = std::enable_if_t<!std::is_same_v<D, Task> && std::is_invocable_v<D&>>>
        Task(F&& callable)
        {
            if constexpr (isNullable<D>::value) {
                if (!callable)
                    return;
            }
            if constexpr (fitsInline<D>) {
                ::new (static_cast<void*>(storage)) D(std::forward<F>(callable));
                ops = &inlineOps<D>;
            } else {
                *reinterpret_cast<D**>(storage) = new D(std::forward<F>(callable));
                ops = &heapOps<D>;
            }
        }
        Task(Task&& other) noexcept { takeFrom(other); }
        Task& operator=(Task&& other) noexcept
        {
            if (this != &other) {
                reset();
                takeFrom(other);
            }
            return *this;
        }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task() { reset(); }

        explicit operator bool() const noexcept { return ops != nullptr; }
        void operator()() { ops->invoke(storage); }
        // Destroys the callable and whatever it captured.
        void reset() noexcept
        {
            if (ops != nullptr) {
                const Ops* o = ops;
                ops = nullptr;
                o->destroy(storage);
            }
        }

    private:
        static constexpr size_t inlineSize = 48;
        struct Ops {
            void (*invoke)(void*);
            void (*move)(void* to, void* from) noexcept;
            void (*destroy)(void*) noexcept;
        };
        template <typename T> struct isNullable : std::is_pointer<T> {
        };
        template <typename R, typename... A> struct isNullable<std::function<R(A...)>> : std::true_type {
        };
        template <typename D>
        static constexpr bool fitsInline = sizeof(D) <= inlineSize && alignof(D) <= alignof(std::max_align_t)
                                           && std::is_nothrow_move_constructible_v<D>;
        template <typename D>
        static constexpr Ops inlineOps = {
            [](void* s) { (*std::launder(static_cast<D*>(s)))(); },
            [](void* to, void* from) noexcept {
                D* source = std::launder(static_cast<D*>(from));
                ::new (to) D(std::move(*source));
                source->~D();
            },
            [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
        };
        template <typename D>
        static constexpr Ops heapOps = {
            [](void* s) { (**static_cast<D**>(s))(); },
            [](void* to, void* from) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
            [](void* s) noexcept { delete *static_cast<D**>(s); },
        };
        void takeFrom(Task& other) noexcept
        {
            if (other.ops != nullptr) {
                other.ops->move(storage, other.storage);
                ops = other.ops;
                other.ops = nullptr;
            }
        }

        alignas(std::max_align_t) unsigned char storage[inlineSize];
        const Ops* ops = nullptr;
    };

    // Submission flags, combined with |.
    static constexpr unsigned flagLowPriority = 1; // the low-priority queue instead of the normal one
    static constexpr unsigned flagBounded = 2; // refused when the queue holds maxQueueDepth tasks
    static constexpr unsigned flagAtFront = 4; // front of its queue (submit only)

    // Thread priority level given to start(): 3 raises the worker to time-critical priority.
    static constexpr int priorityTimeCritical = 3;

    struct Statistics {
        uint64_t lowPriorityQueueDepth = 0;
        uint64_t lowPriorityQueueMaxDepth = 0;
        uint64_t normalPriorityQueueDepth = 0;
        uint64_t normalPriorityQueueMaxDepth = 0;
        uint64_t wakeUps = 0;
        uint64_t spuriousWakeups = 0;
        uint64_t lowPriorityQueueFailures = 0;
        uint64_t normalPriorityQueueFailures = 0;
        uint64_t opsExecuted = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;
    // Stops first; a thread still joinable after that terminates the process.
    virtual ~TaskExecutor();

    // Owner settings, made before start().
    void setName(const std::string& executorName);
    const std::string& getName() const { return name; }
    // The clock delayed submissions fall due by (null: the process's monotonic clock).
    void setDelayClock(IClock* clock) { delayClock = clock; }
    // Bound of each queue for submissions with flagBounded; 0 means no bound. Default 512.
    void setMaxQueueDepth(size_t depth);
    size_t getMaxQueueDepth() const;

    // Starts the worker and returns once it runs. Does nothing while running (the first
    // priority level stays).
    void start(int priorityLevel);
    // Stops the watchdog, finishes the task being run, joins the worker and discards every queued
    // task unrun (a caller blocked in submitAndWait is released), then drops every delayed task
    // still waiting. Called on the worker thread itself it throws std::system_error
    // (resource_deadlock_would_occur). start() may be called again afterwards.
    void stop();
    // Stops as stop() does but does not wait for the task being run, which may never return (a
    // host's callback): the worker ends when that task does. The executor must outlive its worker:
    // it is destroyed (or stopped, which then joins the worker) only once workerEnded() is true,
    // unless its owner means to wait.
    void leaveBehind();
    // True once the worker has left its loop for good, and when no worker was ever started.
    bool workerEnded() const { return workerDone.load(std::memory_order_acquire); }
    bool isRunning() const { return running.load(std::memory_order_acquire); }

    // Queues a task. False (task destroyed, failure counted) when not running or when a bounded
    // queue is full; true when queued, and also when the owner cleared acceptingTasks (the task is
    // then destroyed unrun). name is not copied: it must stay readable until the task has run.
    bool submit(const char* taskName, Task task, unsigned flags = 0, const void* tag = nullptr, int kind = -1);
    // What became of a submission: queued; discarded because the owner cleared acceptingTasks
    // (submit() says true); refused because the executor is not running or a bounded queue is full
    // (submit() says false).
    enum class SubmitOutcome { queued, discarded, refused };
    // As submit(), but the executor keeps its own copy of the name (for names built at run time)
    // and tells a queued task from a discarded one.
    SubmitOutcome submitWithNameCopy(const char* taskName, Task task, unsigned flags = 0, const void* tag = nullptr,
                                     int kind = -1);
    // Submits the task once delayMs have passed (at the back of its queue, or at the front with
    // flagAtFront); the name is copied. False (task destroyed) when not running; true when
    // scheduled, and also when the owner cleared acceptingTasks (task destroyed). A delayed task
    // still waiting when stop() runs is dropped unrun; one refused when it falls due (queue full) is
    // lost.
    bool submitDelayed(const char* taskName, uint64_t delayMs, Task task, unsigned flags = 0, const void* tag = nullptr,
                       int kind = -1);
    // Queues a task at the back of its queue and blocks until it has run. True when it ran; false
    // when it was refused, discarded, cancelled or dropped by stop() before it ran. The caller never
    // resumes while its task is running, so the task may use the caller's locals. Never call it on
    // the executor's own worker thread.
    bool submitAndWait(const char* taskName, Task task, unsigned flags = 0, const void* tag = nullptr, int kind = -1);
    // Removes every queued task whose tag is this pointer and releases the submitAndWait callers
    // of removed tasks; the running task is not affected (its waiting caller stays blocked until it
    // ends). Delayed tasks with this tag are cancelled too, whether still waiting or falling due
    // right now: once this returns, none of them is queued any more.
    void cancelTasksWithTag(const void* tag);

    // While false, submissions return true and are discarded; queued tasks still run.
    void setAcceptingTasks(bool accepting);
    bool isAcceptingTasks() const;
    // A task that runs at least this long is reported with a warning; 0 turns the warning off.
    void setSlowExecutionThreshold(uint64_t milliseconds);
    // A copy of the counters; nothing is reset.
    Statistics getStatistics() const;
    // No task queued and none running.
    bool isIdle() const;
    // Number of tasks waiting in both queues.
    size_t queuedTaskCount() const;

    // The watchdog (see TaskExecutorWatchdog). startWatchdog copies the settings (null keeps the
    // current copy), corrects poor timing and starts it once; owners do not start it while a
    // debugger is attached or while the settings say it is disabled.
    void startWatchdog(const ConfigurationObjects::WatchdogSettings* settings);
    void stopWatchdog();
    // The thread keeps running; a disabled watchdog only repeats a warning every interval.
    void setWatchdogEnabled(bool on);
    bool isWatchdogRunning() const;
    // The watchdog's settings as corrected and in use.
    ConfigurationObjects::WatchdogSettings getWatchdogSettings() const;
    // Tests: the clock the watchdog times its probes on (null: the process's); before startWatchdog.
    void setWatchdogClockForTesting(IClock* clock);

    // Labels of long steps for hang diagnostics: static texts naming a source place, most recent
    // first. Used through current() while operation tracking is on.
    void pushOperation(const char* label);
    void popOperation();
    std::vector<const char*> getOperationStack() const;
    // Name of the task being run, or the empty text.
    std::string getCurrentTaskName() const;

    // The executor whose worker runs the calling thread, or null.
    static TaskExecutor* current();

    // Process-wide switch that makes instrumented code push and pop operation labels
    // (OSTREL_TRACK_TE_OPERATIONS, applied at library initialisation).
    static void setOperationTracking(bool on);
    static bool isOperationTracking();

    // Brackets a long step with a label on the current executor while tracking is on; does
    // nothing on threads that are no executor's worker. Use OSTREL_TRACK_OPERATION().
    class OperationScope {
    public:
        explicit OperationScope(const char* label) : executor(isOperationTracking() ? current() : nullptr)
        {
            if (executor != nullptr)
                executor->pushOperation(label);
        }
        ~OperationScope()
        {
            if (executor != nullptr)
                executor->popOperation();
        }
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

    private:
        TaskExecutor* executor;
    };

private:
    friend class TaskExecutorWatchdog;

    // What a submitAndWait caller waits on; it lives on the caller's stack.
    struct WaitState {
        OstrelSemaphore done;
        bool ran = false; // set under queueMutex once the waited task has run
    };

    struct TaskRecord {
        Task callable;
        const void* tag = nullptr;
        OstrelSemaphore* waiter = nullptr; // set on a submitAndWait marker only
        const char* name = nullptr; // the submitter's text, when ownsName is false
        int kind = -1;
        bool ownsName = false;
        // Backing text for a name the executor keeps itself (markers, copied names).
        std::string ownedName;
        // Set on both the waited task and its marker of one submitAndWait.
        WaitState* waitState = nullptr;

        const char* nameText() const { return ownsName ? ownedName.c_str() : name; }
    };

    // A double-ended queue of records in one circular buffer whose capacity is a power of two.
    // Slots are reused, so steady traffic queues without allocating; the buffer only grows, and is
    // grown with storage allocated outside queueMutex (see reserveFor).
    class RecordRing {
    public:
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        size_t capacity() const { return slots.size(); }
        TaskRecord& front() { return slots[head]; }
        TaskRecord& at(size_t index) { return slots[(head + index) & (slots.size() - 1)]; }
        // The caller has made room (size() < capacity()).
        TaskRecord& pushBack()
        {
            noteDepth(++count);
            return at(count - 1);
        }
        TaskRecord& pushFront()
        {
            head = (head + slots.size() - 1) & (slots.size() - 1);
            noteDepth(++count);
            return slots[head];
        }
        // Called when the worker finds the queue empty: true once the buffer is large and the
        // queue has needed less than a quarter of it through many idle moments in a row, so a
        // rare burst does not hold memory for ever while steady deep traffic keeps its buffer.
        bool oversized(size_t keptCapacity)
        {
            if (slots.size() <= keptCapacity || highWater >= slots.size() / 4) {
                quietIdles = 0;
            } else if (++quietIdles >= 256) {
                quietIdles = 0;
                return true;
            }
            highWater = count;
            return false;
        }
        // The front record's contents have been taken.
        void popFront()
        {
            head = (head + 1) & (slots.size() - 1);
            --count;
        }
        // Moves the records, in order, into storage (a power of two larger than size()); storage
        // receives the old buffer, to be freed outside the lock.
        void adopt(std::vector<TaskRecord>& storage);
        // Hands the buffer of an empty ring to storage (to be freed outside the lock).
        void release(std::vector<TaskRecord>& storage);
        // Removes every record for which remove(record) is true, keeping the order of the rest.
        template <typename Predicate> void removeIf(Predicate remove);

    private:
        void noteDepth(size_t depth)
        {
            if (depth > highWater)
                highWater = depth;
        }

        std::vector<TaskRecord> slots;
        size_t head = 0;
        size_t count = 0;
        size_t highWater = 0;
        unsigned quietIdles = 0;
    };

    void workerThread();
    // Under queueMutex: whether places more records may go into the queue that flags choose;
    // counts a refusal as a failure of that queue.
    SubmitOutcome admit(unsigned flags, size_t places);
    // Under queueMutex (held by lock): makes room for places more records in the queue, growing it
    // with storage allocated while the lock is released. The caller then admits again; storage
    // holds what must be freed once the lock is released.
    bool reserveFor(std::unique_lock<std::mutex>& lock, RecordRing& queue, size_t places,
                    std::vector<TaskRecord>& storage);
    // Under queueMutex: fills a queued slot. With a name copy (ownedName not null) its text is
    // swapped in, so the slot's old text leaves in *ownedName, freed outside the lock.
    static void fillRecord(TaskRecord& record, Task& task, const char* taskName, std::string* ownedName,
                           const void* tag, int kind);
    RecordRing& queueFor(unsigned flags) { return (flags & flagLowPriority) != 0 ? lowPriorityQueue : normalQueue; }
    void countFailure(unsigned flags);
    // Wakes the worker if it waits; under queueMutex, so the executor cannot be stopped and
    // destroyed between queueing and waking.
    void wakeWorker()
    {
        if (workerWaiting)
            workAvailable.notify_one();
    }
    // Queues a task. With nameToCopy the record keeps its own copy of that name; else taskName is
    // used as it stands and must outlive the task. With delayedJob, the submission of that delayed
    // job, which goes ahead only if it has not been cancelled meanwhile.
    SubmitOutcome enqueue(const char* taskName, const char* nameToCopy, Task& task, unsigned flags, const void* tag,
                          int kind, uint64_t delayedJob = 0);
    // For the watchdog's hang report, in one look under queueMutex: both queue depths as the worker
    // last sampled them, the operations run and the name of the task being run.
    void snapshotForHangReport(uint64_t& depth, uint64_t& opsExecuted, std::string& activeTaskName) const;
    // Destroys every queued record unrun (notifying waiters) and releases the queues' storage.
    void clearQueues();
    // stop() and leaveBehind(): with waitForWorker the worker is joined before the queues go.
    void halt(bool waitForWorker);

    int32_t threadPriority = 0;
    std::unique_ptr<TaskExecutorWatchdog> watchdog; // made with the executor, lives as long
    std::atomic<bool> running{false};
    std::atomic<bool> workerDone{true};

    mutable std::mutex queueMutex;
    // Everything below up to the operation stack is guarded by queueMutex.
    Statistics statistics;
    bool anyTaskTimed = false;
    RecordRing normalQueue;
    RecordRing lowPriorityQueue;
    std::thread worker;
    std::condition_variable workAvailable; // the worker waits on it with queueMutex
    bool workerWaiting = false;
    OstrelSemaphore startedSemaphore;
    OstrelSemaphore stoppedSemaphore;
    size_t maxQueueDepth = 512;
    std::string name;
    bool acceptingTasks = true;
    bool busy = false;
    TaskRecord activeRecord; // the task being run, moved out of its queue
    TaskRecord* currentTask = nullptr; // &activeRecord while a task runs
    int32_t lowPriorityEvery = 50;
    uint64_t slowExecutionThresholdMs = 0;
    // Delayed submissions not yet due or cancelled: job id -> tag and scheduler sequence, so that
    // cancelTasksWithTag reaches them and a job that fires after its cancellation submits nothing.
    struct PendingDelayed {
        const void* tag;
        uint64_t sequence;
    };
    std::unordered_map<uint64_t, PendingDelayed> pendingDelayed;
    uint64_t lastDelayedJob = 0;
    // Made by the first delayed submission; destroyed last by stop(), outside queueMutex (its
    // thread submits here). Lock order: queueMutex, then the scheduler's own mutexes.
    std::unique_ptr<DelayedTaskScheduler> scheduler;
    IClock* delayClock = nullptr;

    mutable std::mutex operationStackMutex;
    std::deque<const char*> operationStack; // guarded by operationStackMutex
};
