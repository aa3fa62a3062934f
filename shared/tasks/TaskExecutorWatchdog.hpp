// Watches one TaskExecutor for a stuck worker. Every interval a thread named after the queue with
// "-WD" puts a probe at the front of the normal queue; when the probe has not run within the hang
// detection time, it writes a fatal report (queue depth, operations run, the task being run, the
// operation stack) and, when so configured, aborts the process two seconds later so that the log
// has been written. The probe measures how long the worker takes to become free, not the queue
// length.
//
// Only a queue still stuck when the report is made is reported: on a busy machine this thread may
// itself wait for the CPU between its looks, and a probe that ran meanwhile (or that the worker is
// running) shows a queue that was slow to be scheduled, not one that hangs. That is a warning with
// the probe's delay, and the process goes on. A worker in no task when the time is up gets one more
// detection time to take the probe before it is reported.
//
// The executor owns its watchdog; use it through TaskExecutor::startWatchdog, stopWatchdog and
// setWatchdogEnabled.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/text/IClock.hpp"

class TaskExecutor;
namespace ConfigurationObjects {
class WatchdogSettings;
}

class TaskExecutorWatchdog {
public:
    // The least hang detection time; the interval is always more than twice it.
    static constexpr int32_t minimumHangDetectionMs = 2000;
    // Name of the probe task as it shows in the queue.
    static constexpr const char* probeTaskName = "watchdogThread";

    explicit TaskExecutorWatchdog(TaskExecutor& watched);
    TaskExecutorWatchdog(const TaskExecutorWatchdog&) = delete;
    TaskExecutorWatchdog& operator=(const TaskExecutorWatchdog&) = delete;
    ~TaskExecutorWatchdog();

    // Copies the settings (null keeps the current copy), corrects poor timing with a warning and
    // starts the thread; a started watchdog is enabled whatever the settings said. Does nothing
    // while running, and starts nothing while a debugger is attached (a breakpoint would look like
    // a hang and abort the process).
    void start(const ConfigurationObjects::WatchdogSettings* settings);
    // Disables the watchdog and joins its thread. Called on the watchdog thread itself it throws
    // std::system_error (resource_deadlock_would_occur).
    void stop();
    // A disabled watchdog keeps its thread but posts no probes; it repeats a warning every interval.
    void setEnabled(bool on);
    bool isRunning() const { return running.load(std::memory_order_acquire); }
    // The settings in use, after correction.
    ConfigurationObjects::WatchdogSettings getSettings() const;

    // Tests: the pause after a report, for every watchdog of the process (0: the default 2 s).
    static void setReportPauseForTesting(int ms);
    // Tests: the clock a probe's delay is measured on (null: the process's monotonic clock); set
    // before start().
    void setClockForTesting(IClock* value);

private:
    void watchdogThread();
    // Posts one probe and waits for it; reports every hang. Returns when the probe ran, the
    // watchdog stops, or (without abortOnHang) after a report.
    void probeOnce();
    // True once the probe posted at postedMs has run; one that ran later than the hang detection
    // time is warned about with its delay.
    bool probeFinished(int64_t postedMs);
    void reportHang(uint64_t depth, uint64_t ops, const std::string& activeTask);

    TaskExecutor& executor;

    // The settings copy: read by the watchdog thread without a lock, written by start() and
    // setEnabled() from any thread.
    std::atomic<bool> enabled{true};
    std::atomic<int32_t> intervalMs{5000};
    std::atomic<int32_t> hangDetectionMs{minimumHangDetectionMs};
    std::atomic<bool> abortOnHang{true};
    std::atomic<int32_t> slowExecutionThresholdMs{100}; // kept only; the owner sets the executor's threshold

    std::atomic<bool> running{false};
    // When the probe ran on the clock, or probeNotRun: set by the probe on the worker, read by the
    // watchdog thread.
    static constexpr int64_t probeNotRun = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> probeRanAtMs{probeNotRun};
    std::atomic<IClock*> clock;

    std::mutex controlMutex; // serialises start() and stop(); never taken by the watchdog thread
    std::thread thread; // guarded by controlMutex
    OstrelSemaphore wake; // cuts the waits short when the watchdog stops
};
