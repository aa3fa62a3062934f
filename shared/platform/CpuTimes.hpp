// The machine's per-processor CPU times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProcessorTimes {
    int processor = 0; // the processor's number
    uint64_t idle = 0; // all times in 100-ns units
    uint64_t kernel = 0; // includes the idle time
    uint64_t user = 0;
};

// Where the system publishes the times ("/proc/stat"); any file of the same format serves.
std::string platformDefaultCpuTimesSource();

// Reads every per-processor line ("cpuN user nice system idle [iowait irq softirq ...]") of a
// file in /proc/stat format, in file order. Idle is idle + iowait; kernel is system + irq +
// softirq + idle; user is user + nice. Lines that do not parse are passed over. False when the
// file cannot be read or holds no processor line.
bool platformReadProcessorTimes(const std::string& source, std::vector<ProcessorTimes>& times);
