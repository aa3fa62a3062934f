// The process's logger: formats each line on the caller's thread into one buffer under one mutex,
// then hands it to the host's output hook, or queues it on the "logger" executor, whose thread
// writes it to the console (or a file descriptor) and, when the system log is on, to syslog.
// Lines come out in the order in which they were formatted.
//
// Safe across fork(): the logger's locks are held while the process forks, so a child never finds
// one held by a thread it does not have, and a child (which has no "logger" thread) writes each line
// itself, to the console or the descriptor only. A forked child ends with _exit, as the logger's
// queue cannot be stopped there.
#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "shared/logging/ILogger.hpp"
#include "shared/tasks/TaskExecutor.hpp"

class ConsoleLogger : public ILogger {
public:
    // Receives every line (full prefix, no newline) on the logging thread, under the line mutex;
    // it must not write through the logger.
    using OutputOverride = void (*)(unsigned level, const char* tag, const char* line);

    // Longest line, prefix included; longer text is cut.
    static constexpr size_t maxLineLength = 32767;
    // Lines waiting to be written; a line that finds the queue full is dropped.
    static constexpr size_t maxQueuedLines = 8192;

    explicit ConsoleLogger(const char* eventSourceName);
    // Lines queued so far are written first; lines submitted meanwhile are discarded.
    ~ConsoleLogger() override;

    void disable() override;
    void d(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void i(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void w(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void e(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void f(const char* tag, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void flush(const void* object, const char* tag, const char* operation) override;
    void setTagExtension(const char* text) override;

    // Null removes the hook.
    void setOutputOverride(OutputOverride hook);

    bool isUsingColors() const { return useColors; }
    bool isUsingEmoji() const { return useEmoji; }
    const std::string& getEventSourceName() const { return eventSourceName; }
    // Waits up to timeoutMs until every queued line has been written; true when none is left.
    bool waitUntilWritten(int timeoutMs);
    // Lines waiting for the "logger" thread, not counting the one it is writing.
    size_t queuedLineCount() const { return logQueue.queuedTaskCount(); }
    // The "logger" thread runs: started by the first queued line, stopped by disable().
    bool isWriterRunning() const { return logQueue.isRunning(); }

private:
    // pthread_atfork handlers, for every live logger.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    void writeLine(int level, const char* tag, const char* fmt, va_list args) __attribute__((format(printf, 4, 0)));
    // Under lineMutex: writes the prefix at the start of lineBuffer, returns its full length.
    int formatLogPrefix(const char* letter, const char* tag);
    // Runs on the "logger" thread.
    void outputQueuedLine(int level, const std::string& line);
    void writeToConsole(int level, const char* colourText, const char* emojiText, const char* text);

    OutputOverride outputOverride = nullptr; // guarded by lineMutex
    std::string eventSourceName;
    bool useColors = true;
    bool useEmoji = false;
    std::mutex lineMutex;
    std::unique_ptr<char[]> lineBuffer; // guarded by lineMutex
    bool eventSourceRegistered = false; // written only while no line is being written
    // Keeps the frames of the "logger" thread and of a caller's refusal message whole on a
    // descriptor (the console has the stdout lock for that).
    std::mutex descriptorMutex;
    TaskExecutor logQueue; // started and stopped under lineMutex
    bool inForkedChild = false; // this process is a fork's child: no "logger" thread; guarded by lineMutex
};
