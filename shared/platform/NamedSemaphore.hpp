// A counting semaphore that other processes reach by name.
#pragma once

#include <atomic>
#include <string>

class NamedSemaphore {
public:
    NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    ~NamedSemaphore();

    // Opens the semaphore of that name, creating it (count 0, owner-only access) when absent.
    // On failure returns the system's error number and leaves the object closed; 0 on success.
    int open(const std::string& name);
    bool isOpen() const { return handle != nullptr; }
    // Adds one to the count; false on failure.
    bool post();
    void close();

    static constexpr int waitSignalled = 1;
    static constexpr int waitStopped = 0;
    static constexpr int waitFailed = -1;

    // Takes one count, checking the running flag every pollMs while it waits, so that a stop
    // never depends on a release that another waiter on the same name could take.
    // waitSignalled: one count taken while running; waitStopped: running was cleared (a count
    // taken at that moment is given back for the other waiters); waitFailed: the wait failed.
    int waitWhile(const std::atomic<bool>& running, int pollMs = 100);

    // Removes the name (the semaphore lives on while it is open anywhere). For tests and tools.
    static bool unlink(const std::string& name);

private:
    void* handle = nullptr; // the system's semaphore, null when closed
};
