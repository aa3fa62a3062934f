// Lets another process poke this one: every release of a named semaphore becomes one call of
// the owner's callback, on a thread of the listener ("sigListener:" + name).
#pragma once

#include "shared/platform/NamedSemaphore.hpp"

#include <atomic>
#include <string>
#include <thread>

namespace Sys {

class SignalListener {
public:
    using Callback = void (*)(void* owner);

    SignalListener() = default;
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;
    virtual ~SignalListener();

    // Stops a running listener, then opens (or creates) the semaphore of that name and starts the
    // thread. False, after logging the error, when the semaphore cannot be opened, or when called
    // from the listener's own callback.
    bool start(const std::string& name, Callback callback, void* owner);
    // Ends the thread within about 100 ms without touching the semaphore's count, so neither this
    // process nor another listening on the same name sees a release that nobody made. Called from
    // the callback it only ends the listening; the next stop from another thread joins.
    void stop();
    bool isRunning() const { return running; }

private:
    void threadProc();
    bool onListenerThread() const;

    Callback callback = nullptr;
    void* owner = nullptr;
    std::string name;
    std::thread thread; // started by start(), joined by stop()
    // Written by the thread itself first thing (the std::thread object is still being assigned
    // then), so that a call from the callback can be told apart; cleared after the join.
    std::atomic<std::thread::id> workerId{};
    std::atomic<bool> running{false};
    NamedSemaphore semaphore; // opened by start(), closed by stop() after the join
};

} // namespace Sys
