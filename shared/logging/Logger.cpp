#include "shared/logging/Logger.hpp"

#include <atomic>
#include <cstdlib>

#include "shared/logging/ConsoleLogger.hpp"
#include "shared/logging/ScopedThreadLogger.hpp"
#include "shared/system/Environment.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

std::atomic<ILogger*> g_installedLogger{nullptr};
thread_local ILogger* t_threadLogger = nullptr;

// How long the end of the process waits for the default logger's queued lines.
constexpr int exitDrainMs = 2000;

ConsoleLogger* defaultLogger();

void writeQueuedLinesAtExit()
{
    defaultLogger()->waitUntilWritten(exitDrainMs);
}

ConsoleLogger* defaultLogger()
{
    // Never destroyed: threads and static destructors may log until the process is gone. Lines
    // still queued when the process exits are written first (for a bounded time).
    static ConsoleLogger* logger = [] {
        auto* made = new ConsoleLogger("com.vellumar.ostrel");
        std::atexit(writeQueuedLinesAtExit);
        return made;
    }();
    return logger;
}

} // namespace

ILogger* getLogger()
{
    if (ILogger* own = t_threadLogger)
        return own;
    ILogger* logger = g_installedLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger : defaultLogger();
}

void setLogger(ILogger* logger)
{
    g_installedLogger.store(logger, std::memory_order_release);
}

ScopedThreadLogger::ScopedThreadLogger(ILogger* logger) : previous(t_threadLogger)
{
    t_threadLogger = logger;
}

ScopedThreadLogger::~ScopedThreadLogger()
{
    t_threadLogger = previous;
}

void applyLogLevelFromEnvironment(ILogger* logger)
{
    if (logger == nullptr)
        return;
    char value[1024];
    if (!Utils::getEnv("OSTREL_LOG_LEVEL", value, sizeof(value)) || value[0] == '\0')
        return;
    const int level = Utils::toInt(value, 0);
    if (level >= ILogger::levelFatal && level <= ILogger::levelDebug)
        logger->setLevel(level);
}
