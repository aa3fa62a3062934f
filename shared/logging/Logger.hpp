// The process-wide logger pointer.
#pragma once

#include "shared/logging/ILogger.hpp"

// Never null: unless setLogger() installed another logger, a ConsoleLogger with the event source
// name "com.vellumar.ostrel" is made on first use and lives until the process ends.
ILogger* getLogger();
// Installs the logger every component writes through; the caller keeps ownership and must
// install another one (or null, which brings back the default) before destroying it.
void setLogger(ILogger* logger);

// Applies OSTREL_LOG_LEVEL to the logger: when set and not empty, its value read as a decimal
// number (anything else reads as 0) becomes the level when it lies in 0..4.
void applyLogLevelFromEnvironment(ILogger* logger);
