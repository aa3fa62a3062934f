// A logger for tests: keeps every line (level, tag, text) instead of writing it, so a test can
// check what a component logged. Install it with setLogger() or pass it where a logger is taken.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ILogger.hpp"
#include "shared/Logger.hpp"

struct CapturedLine {
    int level;
    std::string tag;
    std::string text;
};

class CapturingLogger : public ILogger {
public:
    void d(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelDebug, tag, fmt, a); va_end(a); }
    void i(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelInformation, tag, fmt, a); va_end(a); }
    void w(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelWarning, tag, fmt, a); va_end(a); }
    void e(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelError, tag, fmt, a); va_end(a); }
    void f(const char* tag, const char* fmt, ...) override { va_list a; va_start(a, fmt); add(levelFatal, tag, fmt, a); va_end(a); }

    std::vector<CapturedLine> lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }

    // How many lines of this level and tag have exactly this text.
    int count(int lineLevel, const std::string& tag, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const CapturedLine& line : captured) {
            if (line.level == lineLevel && line.tag == tag && line.text == text)
                ++n;
        }
        return n;
    }

private:
    void add(int lineLevel, const char* tag, const char* fmt, va_list args) __attribute__((format(printf, 4, 0)))
    {
        char text[4096];
        std::vsnprintf(text, sizeof(text), fmt, args);
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back({lineLevel, tag, text});
    }

    std::mutex mutex;
    std::vector<CapturedLine> captured;
};

// Installs a CapturingLogger as the process logger for the scope's life.
class ScopedCapturingLogger {
public:
    ScopedCapturingLogger() { setLogger(&logger); }
    ~ScopedCapturingLogger() { setLogger(nullptr); }
    CapturingLogger logger;
};
