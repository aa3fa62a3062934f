// The machine's CPU load, measured on a thread of its own and kept for the status reports.
#pragma once

#include "shared/platform/CpuTimes.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Sys {

// Compares the per-processor idle, kernel and user times between two samples.
class CpuLoad {
public:
    // source: where the times are read (a file in /proc/stat format); empty for the system's.
    explicit CpuLoad(const std::string& source = {});
    virtual ~CpuLoad();

    // The mean load in percent over the processors that ran since the previous sample, or -1
    // (no previous sample, no readable times, or no processor time passed). May exceed 100 when a
    // counter went backwards; the caller clamps.
    double sample();
    // Processors seen when constructed; 0 when the times could not be read then.
    int processorCount() const { return processors; }

private:
    const std::string source;
    int processors = 0;
    bool havePrevious = false;
    std::vector<ProcessorTimes> previous;
};

// When the monitor thread samples: the first value firstMs after start, then fastCount values
// fastMs apart, then one every slowMs.
struct ProcessMonitorPace {
    int firstMs = 100;
    int fastMs = 500;
    int fastCount = 10;
    int slowMs = 5000;
};

class ProcessMonitor {
public:
    explicit ProcessMonitor(const std::string& cpuTimesSource = {}, ProcessMonitorPace pace = ProcessMonitorPace());
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
    virtual ~ProcessMonitor();

    // Starts the thread "processMonitor", sampling at its pace (by default a value about 100 ms
    // after start, then every 500 ms for about five seconds, then every 5 seconds). Ignored while
    // running.
    void start();
    // Wakes and joins the thread; the latest load stays.
    void stop();
    // Percent with two decimals; 0 until the first value.
    double getCpuLoad() const;
    // Takes one sample and keeps it when it is a number of at least 0: clamped to 100, rounded
    // half away from zero to two decimals.
    void update();

private:
    void threadProc();

    const ProcessMonitorPace pace;
    CpuLoad cpuLoad; // used by the monitor thread only (or by update() callers
                     // while it is not running)
    std::atomic<double> latestLoad{0.0};
    std::atomic<bool> running{false};
    std::thread thread; // started by start(), joined by stop()
    OstrelSemaphore wakeSignal;
};

} // namespace Sys
