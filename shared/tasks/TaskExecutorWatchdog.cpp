#include "shared/tasks/TaskExecutorWatchdog.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/logging/ILogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Debugger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/SystemClock.hpp"

namespace {

constexpr int pollMs = 100;
// Time for the report to reach its outputs before the process is ended, and the pause before
// watching on when the process is kept.
constexpr int defaultReportPauseMs = 2000;
std::atomic<int> reportPauseMs{defaultReportPauseMs};
// The interval is twice the hang detection at least; larger detection times would overflow it.
constexpr int32_t largestHangDetectionMs = std::numeric_limits<int32_t>::max() / 2;

} // namespace

TaskExecutorWatchdog::TaskExecutorWatchdog(TaskExecutor& watched) : executor(watched), clock(&SystemClock::instance())
{
}

void TaskExecutorWatchdog::setClockForTesting(IClock* value)
{
    clock.store(value != nullptr ? value : &SystemClock::instance());
}

void TaskExecutorWatchdog::setReportPauseForTesting(int ms)
{
    reportPauseMs.store(ms > 0 ? ms : defaultReportPauseMs);
}

TaskExecutorWatchdog::~TaskExecutorWatchdog()
{
    stop();
}

void TaskExecutorWatchdog::start(const ConfigurationObjects::WatchdogSettings* settings)
{
    std::lock_guard<std::mutex> lock(controlMutex);
    if (running.load(std::memory_order_acquire))
        return;
    const std::string& name = executor.getName();
    if (platformIsDebuggerAttached()) {
        getLogger()->w("TE", "watchdog('%s') not started: a debugger is attached", name.c_str());
        return;
    }
    if (settings != nullptr) {
        enabled.store(settings->enabled);
        intervalMs.store(settings->intervalMs);
        hangDetectionMs.store(settings->hangDetectionMs);
        abortOnHang.store(settings->abortOnHang);
        slowExecutionThresholdMs.store(settings->slowExecutionThresholdMs);
    }
    int32_t hang = hangDetectionMs.load();
    if (hang < minimumHangDetectionMs)
        hang = minimumHangDetectionMs;
    if (hang > largestHangDetectionMs)
        hang = largestHangDetectionMs;
    int32_t interval = intervalMs.load();
    if (interval <= 2 * hang) {
        interval = 2 * hang;
        getLogger()->w("TE", "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
                       name.c_str(), interval, hang);
    }
    hangDetectionMs.store(hang);
    intervalMs.store(interval);

    // A thread left over from a stop() made on the watchdog thread itself has ended its loop.
    if (thread.joinable())
        thread.join();
    running.store(true, std::memory_order_release);
    wake.reset();
    try {
        thread = std::thread(&TaskExecutorWatchdog::watchdogThread, this);
    } catch (const std::system_error& ex) {
        running.store(false, std::memory_order_release);
        getLogger()->e("TE", "watchdog('%s') could not start its thread: %s", name.c_str(), ex.what());
        return;
    }
    enabled.store(true);
}

void TaskExecutorWatchdog::stop()
{
    enabled.store(false);
    std::lock_guard<std::mutex> lock(controlMutex);
    const bool wasRunning = running.exchange(false, std::memory_order_acq_rel);
    if (!thread.joinable())
        return;
    if (std::this_thread::get_id() == thread.get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "watchdog stopped from its own thread");
    if (wasRunning)
        wake.notify();
    thread.join();
}

void TaskExecutorWatchdog::setEnabled(bool on)
{
    enabled.store(on);
}

ConfigurationObjects::WatchdogSettings TaskExecutorWatchdog::getSettings() const
{
    ConfigurationObjects::WatchdogSettings settings;
    settings.enabled = enabled.load();
    settings.intervalMs = intervalMs.load();
    settings.hangDetectionMs = hangDetectionMs.load();
    settings.abortOnHang = abortOnHang.load();
    settings.slowExecutionThresholdMs = slowExecutionThresholdMs.load();
    return settings;
}

void TaskExecutorWatchdog::watchdogThread()
{
    const std::string& name = executor.getName();
    platformSetThreadName((name + "-WD").c_str());
    getLogger()->d("TE", "starting watchdog('%s')", name.c_str());
    while (running.load(std::memory_order_acquire)) {
        wake.waitFor(intervalMs.load());
        if (!running.load(std::memory_order_acquire))
            break;
        if (!enabled.load()) {
            getLogger()->w("TE", "watchdog('%s') is currently disabled", name.c_str());
            continue;
        }
        probeOnce();
    }
    getLogger()->d("TE", "watchdog('%s') stopped", name.c_str());
    platformForgetThreadName();
}

void TaskExecutorWatchdog::probeOnce()
{
    IClock* const time = clock.load();
    probeRanAtMs.store(probeNotRun);
    const int64_t postedMs = time->nowMs();
    const TaskExecutor::SubmitOutcome outcome = executor.submitWithNameCopy(
        probeTaskName, [this, time] { probeRanAtMs.store(time->nowMs()); }, TaskExecutor::flagAtFront, nullptr, -1);
    // A queue that is stopped or discards its tasks would never run the probe, and that is no hang:
    // reporting it would abort a process whose owner is only shutting the queue down.
    if (outcome != TaskExecutor::SubmitOutcome::queued)
        return;
    int64_t deadlineMs = postedMs + hangDetectionMs.load();
    bool idleGraceGiven = false;
    while (running.load(std::memory_order_acquire)) {
        if (probeFinished(postedMs))
            return;
        const int64_t nowMs = time->nowMs();
        if (nowMs >= deadlineMs) {
            uint64_t depth = 0;
            uint64_t ops = 0;
            std::string activeTask;
            executor.snapshotForHangReport(depth, ops, activeTask);
            // Looked at again after the time: this thread may have waited for the CPU since its last
            // look, and the queue run the probe meanwhile. A worker running the probe now is no
            // longer stuck either; it only waits for the CPU to finish it.
            if (probeFinished(postedMs))
                return;
            if (activeTask == probeTaskName) {
                wake.waitFor(pollMs);
                continue;
            }
            // No task runs: the worker has yet to get the CPU to take the probe, or is stuck between
            // two tasks. One more detection time tells the two apart.
            if (activeTask.empty() && !idleGraceGiven) {
                idleGraceGiven = true;
                deadlineMs = nowMs + hangDetectionMs.load();
                wake.waitFor(pollMs);
                continue;
            }
            reportHang(depth, ops, activeTask);
            if (abortOnHang.load()) {
                // Not cut short by stop(): a queue stuck while its owner shuts down must still end
                // the process rather than hang it.
                std::this_thread::sleep_for(std::chrono::milliseconds(reportPauseMs.load()));
                platformAbort();
                // Only back here when the platform breaks into a debugger instead: keep watching
                // the same probe, so the report repeats until the worker is free.
                std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
                continue;
            }
            wake.waitFor(reportPauseMs.load());
            return;
        }
        wake.waitFor(pollMs);
    }
}

bool TaskExecutorWatchdog::probeFinished(int64_t postedMs)
{
    const int64_t ranAtMs = probeRanAtMs.load();
    if (ranAtMs == probeNotRun)
        return false;
    const int64_t delayMs = ranAtMs - postedMs;
    if (delayMs >= hangDetectionMs.load())
        getLogger()->w("TE",
                       "watchdog('%s') probe ran %lld ms after it was posted - the queue was slow to be scheduled, "
                       "not stuck",
                       executor.getName().c_str(), static_cast<long long>(delayMs));
    return true;
}

void TaskExecutorWatchdog::reportHang(uint64_t depth, uint64_t ops, const std::string& activeTask)
{
    const std::vector<const char*> stack = executor.getOperationStack();

    ILogger* logger = getLogger();
    const std::string& name = executor.getName();
    if (logger->isLevelEnabled(ILogger::levelFatal))
        logger->f("TE", "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", name.c_str(),
                  static_cast<unsigned long long>(depth), static_cast<unsigned long long>(ops), activeTask.c_str());
    if (stack.empty()) {
        if (logger->isLevelEnabled(ILogger::levelFatal))
            logger->f("TE", "    No operations on the stack");
    } else {
        for (const char* label : stack) {
            if (logger->isLevelEnabled(ILogger::levelFatal))
                logger->f("TE", " --->:%s", label != nullptr ? label : "?");
        }
    }
    if (logger->isLevelEnabled(ILogger::levelFatal))
        logger->f("TE", "---------------------------------------------------------------");
}
