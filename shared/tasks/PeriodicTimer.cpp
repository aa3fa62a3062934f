#include "shared/tasks/PeriodicTimer.hpp"

#include <chrono>

#include "shared/logging/Logger.hpp"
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
    if (onTimerThread()) {
        getLogger()->e(logTag, "{%p} start() called from the timer's own thread", static_cast<void*>(this));
        return;
    }
    // A thread that the callback ended is joined before a new one replaces it.
    if (thread.joinable())
        thread.join();
    workerId = std::thread::id();
    threadName = (name != nullptr && *name != '\0') ? name : "periodicTimer";
    callback = std::move(cb);
    owner = ownerPointer;
    intervalMs = interval;
    startedSignal.reset();
    running.store(true);
    thread = std::thread(&PeriodicTimer::run, this);
    startedSignal.wait();
}

void PeriodicTimer::stop()
{
    running.store(false);
    if (onTimerThread()) {
        // Joining would wait for the calling thread itself; the loop ends after this call.
        getLogger()->e(logTag, "{%p} stop() called from the timer's own callback", static_cast<void*>(this));
        return;
    }
    if (!thread.joinable())
        return;
    thread.join();
    // Thread ids are reused once a thread has been joined.
    workerId = std::thread::id();
}

bool PeriodicTimer::onTimerThread() const
{
    return workerId.load() == std::this_thread::get_id();
}

void PeriodicTimer::run()
{
    workerId = std::this_thread::get_id();
    platformSetThreadName(threadName.c_str());
    startedSignal.notify();
    while (running.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        if (!running.load() || !callback(owner))
            break;
    }
    running.store(false);
}
