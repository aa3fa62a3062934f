#include "shared/logging/ConsoleLogger.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

#include "shared/logging/Logger.hpp"
#include "shared/platform/ConsoleOutput.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/platform/SystemLog.hpp"
#include "shared/system/Environment.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/text/Clock.hpp"

namespace {

struct LevelStyle {
    const char* letter;
    const char* taskName; // name of the output task on "logger"
    const char* colourText;
    const char* emojiText; // UTF-8
};

constexpr LevelStyle levelStyles[] = {
    {"F", "f", "\033[37;1;41m", " \xF0\x9F\x92\x94 "}, // U+1F494
    {"E", "e", "\033[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F "}, // U+2764 U+FE0F
    {"W", "w", "\033[33;1m", " \xF0\x9F\x92\x9B "}, // U+1F49B
    {"I", "i", "\033[32;1m", " \xF0\x9F\x92\x9A "}, // U+1F49A
    {"D", "d", "\033[37m", " \xF0\x9F\x92\x99 "}, // U+1F499
};

constexpr const char* colourReset = "\033[0m";
constexpr size_t lineBufferSize = ConsoleLogger::maxLineLength + 1;
constexpr const char* refusalText = "Logger failed to submit the i/o task";

bool isKnownColourText(const char* colourText)
{
    if (colourText == nullptr)
        return false;
    for (const LevelStyle& style : levelStyles) {
        if (std::strcmp(style.colourText, colourText) == 0)
            return true;
    }
    return false;
}

// Set and not empty: true exactly when the first character is Y or y.
void readYesSwitch(const char* variable, bool& value)
{
    char text[1024];
    if (Utils::getEnv(variable, text, sizeof(text)) && text[0] != '\0')
        value = text[0] == 'Y' || text[0] == 'y';
}

// The live loggers, for the fork handlers. Never destroyed: a logger may be destroyed at exit after
// function-local statics are.
struct LiveLoggers {
    std::mutex mutex;
    std::vector<ConsoleLogger*> loggers;
};

LiveLoggers& liveLoggers()
{
    static LiveLoggers* const live = new LiveLoggers;
    return *live;
}

} // namespace

// Every lock a line takes, in the order a line takes them, so that no thread holds one while the
// process forks.
void ConsoleLogger::beforeFork()
{
    LiveLoggers& live = liveLoggers();
    live.mutex.lock();
    for (ConsoleLogger* logger : live.loggers) {
        logger->lineMutex.lock();
        logger->descriptorMutex.lock();
    }
}

void ConsoleLogger::afterForkInParent()
{
    LiveLoggers& live = liveLoggers();
    for (ConsoleLogger* logger : live.loggers) {
        logger->descriptorMutex.unlock();
        logger->lineMutex.unlock();
    }
    live.mutex.unlock();
}

void ConsoleLogger::afterForkInChild()
{
    LiveLoggers& live = liveLoggers();
    for (ConsoleLogger* logger : live.loggers) {
        logger->inForkedChild = true;
        logger->descriptorMutex.unlock();
        logger->lineMutex.unlock();
    }
    live.mutex.unlock();
}

ConsoleLogger::ConsoleLogger(const char* sourceName)
    : eventSourceName(sourceName != nullptr ? sourceName : ""), lineBuffer(new char[lineBufferSize + 1])
{
    lineBuffer[0] = '\0';
    setLevel(levelInformation);
    readYesSwitch("OSTREL_LOG_USE_COLORS", useColors);
    readYesSwitch("OSTREL_LOG_USE_EMOJI", useEmoji);
    applyLogLevelFromEnvironment(this);
    eventSourceRegistered = platformSystemLogRegister(eventSourceName.c_str());
    static std::once_flag handlersInstalled;
    std::call_once(handlersInstalled, [] { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); });
    LiveLoggers& live = liveLoggers();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.loggers.push_back(this);
}

ConsoleLogger::~ConsoleLogger()
{
    {
        LiveLoggers& live = liveLoggers();
        std::lock_guard<std::mutex> lock(live.mutex);
        std::erase(live.loggers, this);
    }
    // Lines submitted from now on vanish; those already queued are written first.
    logQueue.setAcceptingTasks(false);
    while (logQueue.isRunning() && logQueue.queuedTaskCount() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(lineMutex);
        logQueue.stop(); // finishes the line being written
    }
    // Only now: the line being written may still be going to the system log.
    if (eventSourceRegistered)
        platformSystemLogDeregister();
    eventSourceRegistered = false;
}

void ConsoleLogger::disable()
{
    ILogger::disable();
    // Queued lines are discarded; the next line after enable() starts the queue again.
    std::lock_guard<std::mutex> lock(lineMutex);
    if (!inForkedChild)
        logQueue.stop();
}

#define OSTREL_CONSOLE_LOGGER_WRITER(method, lvl)                     \
    void ConsoleLogger::method(const char* tag, const char* fmt, ...) \
    {                                                                 \
        if (!isLevelEnabled(lvl))                                     \
            return;                                                   \
        va_list args;                                                 \
        va_start(args, fmt);                                          \
        writeLine(lvl, tag, fmt, args);                               \
        va_end(args);                                                 \
    }

OSTREL_CONSOLE_LOGGER_WRITER(d, levelDebug)
OSTREL_CONSOLE_LOGGER_WRITER(i, levelInformation)
OSTREL_CONSOLE_LOGGER_WRITER(w, levelWarning)
OSTREL_CONSOLE_LOGGER_WRITER(e, levelError)
OSTREL_CONSOLE_LOGGER_WRITER(f, levelFatal)

#undef OSTREL_CONSOLE_LOGGER_WRITER

void ConsoleLogger::flush(const void*, const char*, const char*)
{
    // A line being formatted on another thread is finished once we get the mutex.
    std::lock_guard<std::mutex> lock(lineMutex);
}

void ConsoleLogger::setTagExtension(const char* text)
{
    std::lock_guard<std::mutex> lock(lineMutex);
    replaceTagExtension(text);
}

void ConsoleLogger::setOutputOverride(OutputOverride hook)
{
    std::lock_guard<std::mutex> lock(lineMutex);
    outputOverride = hook;
}

bool ConsoleLogger::waitUntilWritten(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(lineMutex);
        if (inForkedChild)
            return true; // written as they come
    }
    const int64_t deadline = Utils::getMonotonicMs() + timeoutMs;
    for (;;) {
        if (!logQueue.isRunning() || logQueue.isIdle())
            return true;
        if (Utils::getMonotonicMs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ConsoleLogger::writeLine(int level, const char* tag, const char* fmt, va_list args)
{
    const LevelStyle& style = levelStyles[level];
    std::lock_guard<std::mutex> lock(lineMutex);

    char* buffer = lineBuffer.get();
    const int prefixLength = formatLogPrefix(style.letter, tag);
    const size_t used = prefixLength < 0 ? 0 : static_cast<size_t>(prefixLength);
    if (prefixLength < 0)
        buffer[0] = '\0';
    // Cut to the buffer: a prefix that fills it leaves no room for the message.
    if (used < maxLineLength)
        std::vsnprintf(buffer + used, lineBufferSize - used, fmt, args);

    if (outputOverride != nullptr) {
        outputOverride(static_cast<unsigned>(level), tag, buffer);
        return;
    }

    if (inForkedChild) {
        // The queue's worker did not come across the fork. Nor does the system log: its lock may be
        // held by the parent's "logger" thread.
        writeToConsole(level, style.colourText, style.emojiText, buffer);
        return;
    }

    std::string copy(buffer);
    if (!logQueue.isRunning()) {
        logQueue.setName("logger");
        logQueue.setMaxQueueDepth(maxQueuedLines);
        logQueue.start(0);
    }
    const bool queued = logQueue.submit(
        style.taskName, [this, level, line = std::move(copy)] { outputQueuedLine(level, line); },
        TaskExecutor::flagBounded, nullptr, -1);
    if (!queued)
        writeToConsole(levelError, levelStyles[levelError].colourText, levelStyles[levelError].emojiText, refusalText);
}

int ConsoleLogger::formatLogPrefix(const char* letter, const char* tag)
{
    const int64_t nowMs = Utils::getEpochMs();
    const time_t seconds = static_cast<time_t>(nowMs / 1000);
    const int millis = static_cast<int>(nowMs % 1000);
    struct tm local {};
    localtime_r(&seconds, &local);

    char threadName[1024];
    platformGetThreadName(threadName, sizeof(threadName));
    if (threadName[0] == '\0')
        platformGetKernelThreadName(threadName, sizeof(threadName));

    return std::snprintf(lineBuffer.get(), lineBufferSize,
                         "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s%s: ", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                         Utils::getProcessId(), platformGetThreadId(), threadName, letter, tag,
                         tagExtension != nullptr ? tagExtension : "");
}

void ConsoleLogger::outputQueuedLine(int level, const std::string& line)
{
    const LevelStyle& style = levelStyles[level];
    writeToConsole(level, style.colourText, style.emojiText, line.c_str());
    if (isSyslog()) {
        // The debugger output has no counterpart here and is not written; the system log takes
        // every line but debug ones.
        if (eventSourceRegistered && level >= levelFatal && level <= levelInformation)
            platformSystemLogReport(level, line.c_str());
    }
}

void ConsoleLogger::writeToConsole(int, const char* colourText, const char* emojiText, const char* text)
{
    const int fd = getOutputFd();
    if (fd != -1) {
        // Framed for the process reading the descriptor: STX, the line, ETX, no newline. A write
        // that fails ends this line's output.
        static const char startOfText = 0x02;
        static const char endOfText = 0x03;
        std::lock_guard<std::mutex> lock(descriptorMutex);
        if (!platformWriteAll(fd, &startOfText, 1) || !platformWriteAll(fd, text, std::strlen(text))
            || !platformWriteAll(fd, &endOfText, 1))
            return;
        platformCommitFd(fd);
        return;
    }

    flockfile(stdout);
    if (useColors) {
        const bool coloured = isKnownColourText(colourText);
        if (coloured)
            std::fputs(colourText, stdout);
        std::fputs(text, stdout);
        if (coloured)
            std::fputs(colourReset, stdout);
    } else {
        if (useEmoji && emojiText != nullptr)
            std::fputs(emojiText, stdout);
        std::fputs(text, stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}
