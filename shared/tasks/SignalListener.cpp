#include "shared/tasks/SignalListener.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"

namespace Sys {

SignalListener::~SignalListener()
{
    stop();
}

bool SignalListener::start(const std::string& name, Callback callback, void* owner)
{
    if (onListenerThread()) {
        // The thread serving this call cannot be replaced while it runs, nor its semaphore closed.
        getLogger()->e("Sys", "{%p} start() called from the listener's own callback", static_cast<void*>(this));
        return false;
    }
    stop();
    this->name = name;
    this->callback = callback;
    this->owner = owner;
    const int error = semaphore.open(name);
    if (error != 0) {
        getLogger()->e("Sys", "CreateSemaphoreA failed with errno=%lu", static_cast<unsigned long>(error));
        return false;
    }
    running = true;
    try {
        thread = std::thread(&SignalListener::threadProc, this);
    } catch (const std::system_error& failure) {
        running = false;
        semaphore.close();
        getLogger()->e("Sys", "{%p} cannot start the listener thread for '%s': %s", static_cast<void*>(this),
                       name.c_str(), failure.what());
        return false;
    }
    return true;
}

void SignalListener::stop()
{
    // No release to wake the thread: another waiter on the name could take it, leaving this
    // thread asleep and handing that waiter a signal nobody sent. The timed wait sees the flag.
    running = false;
    if (onListenerThread()) {
        // Joining would wait for the calling thread itself: the loop ends after this callback, and
        // the next stop from another thread (or the destructor) joins it and closes the semaphore.
        getLogger()->e("Sys", "{%p} stop() called from the listener's own callback", static_cast<void*>(this));
        return;
    }
    if (thread.joinable()) {
        thread.join();
    }
    // Thread ids are reused once a thread has been joined.
    workerId = std::thread::id();
    semaphore.close();
}

bool SignalListener::onListenerThread() const
{
    return workerId.load() == std::this_thread::get_id();
}

void SignalListener::threadProc()
{
    workerId = std::this_thread::get_id();
    const std::string threadName = "sigListener:" + name;
    platformSetThreadName(threadName.c_str());
    while (running) {
        if (semaphore.waitWhile(running) != NamedSemaphore::waitSignalled) {
            break;
        }
        getLogger()->d("Sys", "semaphore '%s' signalled", name.c_str());
        if (callback != nullptr) {
            callback(owner);
        }
    }
}

} // namespace Sys
