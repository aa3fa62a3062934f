// A logger that writes nothing, for benchmarks, fuzz targets and tests whose subject logs on paths
// they drive thousands of times. Lines below the level still cost their callers a virtual call;
// setLevel(levelError) or lower also spares them the formatting of their arguments.
#pragma once

#include "shared/logging/ILogger.hpp"

class NullLogger final : public ILogger {
public:
    void d(const char*, const char*, ...) override {}
    void i(const char*, const char*, ...) override {}
    void w(const char*, const char*, ...) override {}
    void e(const char*, const char*, ...) override {}
    void f(const char*, const char*, ...) override {}
};
