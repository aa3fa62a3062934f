// Short names for the log levels, for tests that check what was logged at which level.
#pragma once

#include "shared/logging/ILogger.hpp"

inline constexpr int kDebug = ILogger::levelDebug;
inline constexpr int kInfo = ILogger::levelInformation;
inline constexpr int kWarning = ILogger::levelWarning;
inline constexpr int kError = ILogger::levelError;
