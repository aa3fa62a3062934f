#pragma once

// State of the recorder process that main sets up and the server reads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/config/Quaystone.hpp"

struct OrlProcess {
    // ms since 1970-01-01 UTC when the program started; the status report's uptime counts from it.
    int64_t programStartMs = 0;
    // The version text as --version prints it.
    std::string version;
    // When set before the server starts, every group uses only this relay server.
    std::unique_ptr<ConfigurationObjects::Quaystone> quaystoneOverride;
    // Ends the run phase (console q, SIGTERM, SIGINT).
    std::atomic<bool> quit{false};
    // True while the stop sequence runs; watched by the hung-shutdown guard.
    std::atomic<bool> shuttingDown{false};
    // Descriptors the process may hold open, as main left the limit; 0 when unknown.
    uint64_t openFileLimit = 0;
};

OrlProcess& orlProcess();
