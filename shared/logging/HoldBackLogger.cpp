/*
 * The d and i writers format and forward through pass(), while w, e and f go to hold(), which
 * writes nothing and only updates the count, the worst level and the first text. These build up
 * over the object's life.
 */
#include "shared/logging/HoldBackLogger.hpp"

#include <cstdio>

namespace {
constexpr std::size_t lineBytes = 512;
}

bool HoldBackLogger::isLevelEnabled(int level)
{
    // Warnings and worse count as enabled whatever the logger beneath says, so callers that ask
    // first still reach hold().
    return level <= levelWarning || below->isLevelEnabled(level);
}

void HoldBackLogger::pass(int level, const char* tag, const char* fmt, va_list args)
{
    if (!below->isLevelEnabled(level))
        return;
    char text[lineBytes];
    std::vsnprintf(text, sizeof text, fmt, args);
    // The text goes in as an argument to "%s" because it may itself contain percent signs.
    if (level == levelDebug)
        below->d(tag, "%s", text);
    else
        below->i(tag, "%s", text);
}

void HoldBackLogger::hold(int level, const char* tag, const char* fmt, va_list args)
{
    ++held;
    // Lower is more severe: an error (1) after a warning (2) sets worst to 1, while first keeps
    // the warning's text.
    if (level < worst)
        worst = level;
    if (held > 1)
        return;
    char text[lineBytes];
    std::vsnprintf(text, sizeof text, fmt, args);
    first = std::string(tag != nullptr ? tag : "") + ": " + text;
}

#define OSTREL_HOLD_BACK_WRITER(name, level, action)                 \
    void HoldBackLogger::name(const char* tag, const char* fmt, ...) \
    {                                                                \
        va_list args;                                                \
        va_start(args, fmt);                                         \
        action(level, tag, fmt, args);                               \
        va_end(args);                                                \
    }

OSTREL_HOLD_BACK_WRITER(d, levelDebug, pass)
OSTREL_HOLD_BACK_WRITER(i, levelInformation, pass)
OSTREL_HOLD_BACK_WRITER(w, levelWarning, hold)
OSTREL_HOLD_BACK_WRITER(e, levelError, hold)
OSTREL_HOLD_BACK_WRITER(f, levelFatal, hold)

#undef OSTREL_HOLD_BACK_WRITER
