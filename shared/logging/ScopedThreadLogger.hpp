// While an instance lives, getLogger() on the thread that made it returns the given logger instead
// (instances nest). An operation that may write many lines for one outside cause, such as a
// discovered asset whose group cannot be made, hands them to a logger that holds them back, and
// its caller writes one throttled line instead.
#pragma once

class ILogger;

class ScopedThreadLogger {
public:
    explicit ScopedThreadLogger(ILogger* logger);
    ~ScopedThreadLogger();
    ScopedThreadLogger(const ScopedThreadLogger&) = delete;
    ScopedThreadLogger& operator=(const ScopedThreadLogger&) = delete;

private:
    ILogger* previous;
};
