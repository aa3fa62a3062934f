// A logger for one operation whose warnings and errors the caller wants as a single line: debug and
// information lines pass on to the logger beneath; warnings, errors and fatal lines are held back,
// counted, and the first of them kept, so that the caller can write one line (through its own
// throttle) that says what went wrong. Installed for the operation with ScopedThreadLogger.
//
// Used on one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "shared/logging/ILogger.hpp"

class HoldBackLogger : public ILogger {
public:
    explicit HoldBackLogger(ILogger* beneath) : below(beneath) {}

    bool isLevelEnabled(int level) override;
    int getLevel() override { return below->getLevel(); }
    void flush(const void* object, const char* tag, const char* operation) override
    {
        below->flush(object, tag, operation);
    }

    void d(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void i(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void w(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void e(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void f(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));

    std::size_t heldCount() const { return held; }
    // The most severe level held back (levelDebug when none was).
    int worstLevel() const { return worst; }
    // "tag: text" of the first line held back.
    const std::string& firstLine() const { return first; }

private:
    void pass(int level, const char* tag, const char* fmt, va_list args);
    void hold(int level, const char* tag, const char* fmt, va_list args);

    ILogger* below;
    std::size_t held = 0;
    int worst = levelDebug;
    std::string first;
};
