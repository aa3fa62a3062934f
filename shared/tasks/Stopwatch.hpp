// Elapsed time on the monotonic nanosecond clock.
#pragma once

#include <cstdint>

namespace Utils {

class Stopwatch {
public:
    Stopwatch() = default;
    virtual ~Stopwatch();

    void start();
    void stop();
    // Nanoseconds from start() to stop(), or to now while running.
    double elapsedNs() const;
    bool isRunning() const { return running; }

private:
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    bool running = false;
};

} // namespace Utils
