#include "shared/tasks/PeriodicTimer.hpp"

#include <chrono>

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/SystemClock.hpp"

namespace {

constexpr const char* logTag = "PeriodicTimer";

} // namespace

PeriodicTimer::PeriodicTimer(IClock* source) : clock(source != nullptr ? *source : SystemClock::instance()) {}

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
    stopSignal.reset();
    running.store(true);
    thread = std::thread(&PeriodicTimer::run, this);
    startedSignal.wait();
}

void PeriodicTimer::stop()
{
    running.store(false);
    stopSignal.notify();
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
    // Each interval counts from where it began: the start, which waits for the signal below, or the
    // moment a call began. Read later, once this thread gets round to it on a busy machine, the
    // clock may have moved on already and every call would come late.
    int64_t end = clock.nowMs() + intervalMs;
    startedSignal.notify();
    while (running.load()) {
        // The whole interval: a stop ends it early, and running says so below.
        for (int64_t left = end - clock.nowMs(); left > 0 && running.load(); left = end - clock.nowMs())
            stopSignal.waitFor(left, clock);
        if (!running.load())
            break;
        end = clock.nowMs() + intervalMs;
        if (!callback(owner))
            break;
    }
    running.store(false);
}
