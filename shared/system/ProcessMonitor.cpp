/*
 * Measures how busy the processors are by comparing two readings of their time counters, and
 * publishes the result for other threads. CpuLoad keeps the previous reading, so its first
 * successful sample() gives only a starting point and no value. ProcessMonitor calls it from its
 * own thread and stores usable results in an atomic, which getCpuLoad() reads without a lock.
 * stop() ends that thread by clearing the running flag first and then waking it from its wait.
 */
#include "shared/system/ProcessMonitor.hpp"

#include "shared/platform/Platform.hpp"

#include <cmath>

namespace Sys {

CpuLoad::CpuLoad(const std::string& source) : source(source.empty() ? platformDefaultCpuTimesSource() : source)
{
    // Counted in a plain int: machines with more than 127 processors exist.
    std::vector<ProcessorTimes> times;
    // If this first reading fails, processors stays 0 and every later sample() returns -1.
    if (platformReadProcessorTimes(this->source, times)) {
        processors = static_cast<int>(times.size());
    }
}

CpuLoad::~CpuLoad() = default;

double CpuLoad::sample()
{
    if (processors <= 0) {
        return -1;
    }
    std::vector<ProcessorTimes> now;
    if (!platformReadProcessorTimes(source, now)) {
        return -1;
    }

    double result = -1;
    if (havePrevious) {
        double sum = 0;
        int counted = 0;
        // Processors are matched by number: one that went offline drops out of the lines.
        size_t before = 0;
        for (const ProcessorTimes& current : now) {
            // Both lists are walked once in step, which relies on ascending processor numbers.
            // With 0, 1, 2 before and 0, 2 now, processor 1 is stepped over and 2 is compared with
            // 2.
            while (before < previous.size() && previous[before].processor < current.processor) {
                ++before;
            }
            if (before >= previous.size() || previous[before].processor != current.processor) {
                continue;
            }
            const ProcessorTimes& old = previous[before];
            const uint64_t totalNow = current.kernel + current.user;
            const uint64_t totalBefore = old.kernel + old.user;
            // A processor whose counters went backwards (or did not move) tells nothing.
            if (totalNow <= totalBefore) {
                continue;
            }
            const double total = static_cast<double>(totalNow - totalBefore);
            const double idle = static_cast<double>(current.idle) - static_cast<double>(old.idle);
            // Idle time counts as part of kernel time here: if kernel plus user grew by 200 and
            // idle by 150, the load is (200 - 150) * 100 / 200 = 25 percent.
            sum += (total - idle) * 100.0 / total;
            ++counted;
        }
        if (counted > 0) {
            result = sum / counted;
        }
    }
    // Replaced even when no load could be computed, so the next sample measures from this reading.
    // A failed read returns earlier and keeps the old one.
    previous = std::move(now);
    havePrevious = true;
    return result;
}

ProcessMonitor::ProcessMonitor(const std::string& cpuTimesSource, ProcessMonitorPace pace)
    : pace(pace), cpuLoad(cpuTimesSource)
{
}

ProcessMonitor::~ProcessMonitor()
{
    stop();
}

void ProcessMonitor::start()
{
    if (running.load() || thread.joinable()) {
        return;
    }
    wakeSignal.reset();
    // Set before the thread exists, since its loop ends as soon as it sees false.
    running = true;
    thread = std::thread(&ProcessMonitor::threadProc, this);
}

void ProcessMonitor::stop()
{
    if (running.exchange(false)) {
        wakeSignal.notify();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

double ProcessMonitor::getCpuLoad() const
{
    return latestLoad.load();
}

void ProcessMonitor::update()
{
    double load = cpuLoad.sample();
    if (load < 0 || std::isnan(load) || std::isinf(load)) {
        return;
    }
    if (load > 100) {
        load = 100;
    }
    // 33.336 becomes 3333.6, rounds to 3334 and is stored as 33.34. An unusable sample returned
    // above, leaving the former value in place.
    latestLoad = std::round(load * 100.0) / 100.0;
}

void ProcessMonitor::threadProc()
{
    platformSetThreadName("processMonitor");
    update(); // only sets the previous sample
    wakeSignal.waitFor(pace.firstMs);
    update();
    // Counts the short waits left: with the default pace ten waits of 500 ms, then 5000 ms each
    // time.
    int fastUpdates = pace.fastCount;
    while (running) {
        update();
        if (fastUpdates > 0) {
            wakeSignal.waitFor(pace.fastMs);
            --fastUpdates;
        } else {
            wakeSignal.waitFor(pace.slowMs);
        }
    }
}

} // namespace Sys
