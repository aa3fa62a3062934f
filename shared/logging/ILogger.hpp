// The process's logging interface. Every component writes through the one instance that
// getLogger() (shared/logging/Logger.hpp) returns:
//     getLogger()->e("Utils", "cannot open '%s'", name);
// Messages about one object begin "{%p} ".
//
// The virtual operations keep a fixed order (hosts in the same process receive this object and
// call through it); new virtual operations go after flush().
#pragma once

#include <atomic>
#include <cstdint>

class ILogger {
public:
    // Levels: lower is more severe. A line is written when its level is at most the current one.
    static constexpr int levelFatal = 0;
    static constexpr int levelError = 1;
    static constexpr int levelWarning = 2;
    static constexpr int levelInformation = 3;
    static constexpr int levelDebug = 4;

    ILogger() = default;
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;

    virtual ~ILogger();

    // Enabled and getLevel() >= level, both asked through their virtual operations.
    virtual bool isLevelEnabled(int level);
    // No range check: callers check 0..4.
    virtual void setLevel(int level);
    virtual int getLevel();
    // Copy every written line to the system log. Does not look at isSyslogForcedOff().
    virtual void setSyslog(bool on);
    virtual bool isSyslog();
    // Turns the system log off and remembers it, so that callers applying configured defaults
    // leave it off (the recorder's "-nosyslog").
    virtual void forceSyslogOff();
    virtual bool isSyslogForcedOff();
    virtual void enable();
    virtual void disable();
    virtual bool isEnabled();
    // -1: lines go to the console; any other value: every line goes to this descriptor instead.
    virtual void setOutputFd(int fd);
    virtual int getOutputFd();

    // The writers: tag names the component ("Engine", "TE", ...), never null; fmt is printf-style.
    virtual void d(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void i(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void w(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void e(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void f(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;

    // Waits until a line being formatted on another thread is finished, so that an event relayed
    // right after this call cannot overtake it. The arguments only name the caller.
    virtual void flush(const void* object, const char* tag, const char* operation);

    // Text printed directly after the tag in every line (the host's tag extension). Null or empty
    // removes it. Implementations serialise the change with their line formatting.
    virtual void setTagExtension(const char* text);

    // The current tag extension, or null. Only stable while no other thread replaces it.
    const char* getTagExtension() const { return tagExtension; }

protected:
    // Replaces the tag extension without any locking; setTagExtension overrides call it.
    void replaceTagExtension(const char* text);

    // Read without a lock by every writer.
    std::atomic<int32_t> level{levelDebug};
    std::atomic<bool> syslog{false};
    std::atomic<bool> syslogForcedOff{false};
    char* tagExtension = nullptr;
    std::atomic<bool> enabled{true};
    std::atomic<int32_t> outputFd{-1};
};
