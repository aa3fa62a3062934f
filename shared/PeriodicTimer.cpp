/*
 * Runs a callback on its own thread, sleeping intervalMs before each call, until stop() clears
 * running or the callback returns false. start() stores the fields run() reads before launching
 * the thread, then blocks until run() signals that it has begun.
 */
#include "shared/PeriodicTimer.hpp"

#include <chrono>

#include "shared/Logger.hpp"
#include "shared/platform/Platform.hpp"

namespace {

constexpr const char* logTag = "PeriodicTimer";

} // namespace

PeriodicTimer::~PeriodicTimer()
{
    stop();
}

void PeriodicTimer::start(const char* name, Callback cb, void* ownerPointer, uint32_t interval)
{
    if (running.load())
        return;
    // A thread that the callback ended is joined before a new one replaces it.
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            getLogger()->e(logTag, "{%p} start() called from the timer's own thread", static_cast<void*>(this));
            return;
        }
        thread.join();
    }
    threadName = (name != nullptr && *name != '\0') ? name : "periodicTimer";
    callback = std::move(cb);
    owner = ownerPointer;
    intervalMs = interval;
    startedSignal.reset();
    // Set before the thread exists, as run() would otherwise find it false and leave its loop at
    // once.
    running.store(true);
    thread = std::thread(&PeriodicTimer::run, this);
    startedSignal.wait();
}

void PeriodicTimer::stop()
{
    running.store(false);
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Joining would wait for the calling thread itself; the loop ends after this call.
        getLogger()->e(logTag, "{%p} stop() called from the timer's own callback", static_cast<void*>(this));
        return;
    }
    // Waits out a sleep or callback in progress, so a long interval can hold the caller that long.
    thread.join();
}

void PeriodicTimer::run()
{
    platformSetThreadName(threadName.c_str());
    startedSignal.notify();
    while (running.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        // running is read again because stop() may have cleared it during the sleep.
        if (!running.load() || !callback(owner))
            break;
    }
    running.store(false);
}
