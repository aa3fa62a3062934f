// A logger for tests: keeps every line (level, tag, text and the registered name of the thread
// that wrote it) instead of writing it, so a test can check what a component logged. Install it
// with setLogger() or pass it where a logger is taken.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/logging/ILogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "tests/shared/support/LogLevels.hpp"

struct CapturedLine {
    int level;
    std::string tag;
    std::string text;
    std::string thread; // empty when the writing thread registered no name
};

class CapturingLogger : public ILogger {
public:
    void d(const char* tag, const char* fmt, ...) override
    {
        va_list a;
        va_start(a, fmt);
        add(levelDebug, tag, fmt, a);
        va_end(a);
    }
    void i(const char* tag, const char* fmt, ...) override
    {
        va_list a;
        va_start(a, fmt);
        add(levelInformation, tag, fmt, a);
        va_end(a);
    }
    void w(const char* tag, const char* fmt, ...) override
    {
        va_list a;
        va_start(a, fmt);
        add(levelWarning, tag, fmt, a);
        va_end(a);
    }
    void e(const char* tag, const char* fmt, ...) override
    {
        va_list a;
        va_start(a, fmt);
        add(levelError, tag, fmt, a);
        va_end(a);
    }
    void f(const char* tag, const char* fmt, ...) override
    {
        va_list a;
        va_start(a, fmt);
        add(levelFatal, tag, fmt, a);
        va_end(a);
    }

    std::vector<CapturedLine> lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }

    // Texts of the lines of this level and tag, in the order written; with thread given, only
    // those written by the thread of that name.
    std::vector<std::string> texts(int lineLevel, const std::string& tag, const char* thread = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const CapturedLine& line : captured) {
            if (line.level == lineLevel && line.tag == tag && (thread == nullptr || line.thread == thread))
                out.push_back(line.text);
        }
        return out;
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

    // Forgets every line captured so far.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.clear();
    }

private:
    void add(int lineLevel, const char* tag, const char* fmt, va_list args) __attribute__((format(printf, 4, 0)))
    {
        char text[4096];
        std::vsnprintf(text, sizeof(text), fmt, args);
        char thread[256];
        platformGetThreadName(thread, sizeof(thread));
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back({lineLevel, tag, text, thread});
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
