#pragma once

// The recorder's periodic status report: the figures carried from one report to the next, the
// JSON text, and the file write.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/tasks/TaskExecutor.hpp"

// Rates since the previous report and their moving averages. Only "orlSrvMainQ" touches it.
struct OrlStatusFigures {
    uint64_t lastReportMs = 0; // monotonic; 0 until the first report
    uint64_t periods = 0; // whole seconds accumulated, the averaging length
    uint64_t previousHealthChecks = 0;
    double healthCheckRate = 0;
    double healthCheckRateEma = 0;
    uint64_t previousOperations = 0;
    double operationRate = 0;
    double operationRateEma = 0;

    // Takes the counts at a report made at nowMs. Less than a whole second after the previous
    // report the rates, averages and periods stay as they are (no division by zero); a count below
    // the previous one (the queue was restarted) counts from zero.
    void update(uint64_t nowMs, uint64_t healthChecks, uint64_t operations);
};

struct OrlStatusGroup {
    std::string id;
    std::string name;
    int32_t state = 0;
};

struct OrlStatusReportInputs {
    std::string id;
    std::string hostName;
    std::string version;
    uint64_t ts = 0;
    uint64_t uptime = 0;
    double systemCpuLoad = 0;
    uint64_t healthChecks = 0;
    uint64_t failedSaves = 0; // recordings the engine could not save since the start
    uint64_t unwrittenRows = 0; // rows of saved recordings not in the engine's index now
    uint64_t groomedRowsWaiting = 0; // rows of groomed files the index still holds
    uint64_t rebuildWaiting = 0; // stored files a rebuild of the index refused for now must go through
    TaskExecutor::Statistics queue;
    bool includeGroupDetail = false;
    std::vector<OrlStatusGroup> groups;
};

// Rates are written as the smallest multiple of 0.001 not below the value.
double roundUpToThousandths(double value);

// The compact JSON text, keys in ascending order, no line end.
std::string buildStatusReport(const OrlStatusReportInputs& inputs, const OrlStatusFigures& figures);

// Writes the text to a temporary file beside fileName and renames it over fileName, so a reader
// never sees a partial report. False when the file cannot be written.
bool writeStatusReportFile(const std::string& fileName, const std::string& text);

// Removes what writes of fileName cut short left beside it (fileName + "." + six letters or digits):
// regular files of ours only, never anything a link points to. Returns how many were removed.
int removeStatusReportLeftovers(const std::string& fileName);

// The write the server makes: writeStatusReportFile, unless a test put another in its place (to
// stall or fail it); null puts writeStatusReportFile back.
using StatusReportWriter = bool (*)(const std::string& fileName, const std::string& text);
void setStatusReportWriterForTesting(StatusReportWriter writer);
bool writeStatusReport(const std::string& fileName, const std::string& text);
