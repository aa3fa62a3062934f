#pragma once

// A TCP port that load balancers and monitors connect to: every accepted connection is counted and
// reported to the owner; nothing is ever sent. Connections are closed at once, or kept until the
// peer closes them (at most maxOpenConnections at a time, so a flood cannot exhaust descriptors).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/logging/LogThrottle.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

class IExternalHealthCheckNotifications {
public:
    virtual ~IExternalHealthCheckNotifications() = default;
    // Called on the acceptor thread once per accepted connection; must be short and thread-safe.
    virtual void onHealthCheck() = 0;
};

class ExternalHealthCheckResponder {
public:
    static constexpr size_t maxOpenConnections = 64;
    // A port another program holds is retried about once a second for as long as it is held: one
    // line a minute says so, with the count of attempts held back.
    static constexpr int64_t listenFailureLogIntervalMs = 60000;

    // Monotonic milliseconds; empty: the process's clock.
    using Clock = std::function<int64_t()>;

    ExternalHealthCheckResponder(int port, bool immediateClose, IExternalHealthCheckNotifications* owner,
                                 Clock clock = {});
    ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
    ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;
    virtual ~ExternalHealthCheckResponder();

    // Returns once both threads run; a port that cannot be bound is retried by the acceptor.
    bool start();
    // Not from the responder's own threads (it joins them).
    void stop();

    size_t openConnectionCount();
    // Attempts to make a listener that failed since start.
    uint64_t failedListenAttempts() const { return listenFailures.load(); }

private:
    void acceptorThread();
    void readerThread();
    void closeListenSocket();
    // Logs a failed step of making the listener (acceptor thread), with the errno it left.
    void logListenFailure(const char* step, int error);
    // Sleeps up to milliseconds, returning early when stop wakes the threads.
    void pause(int milliseconds);

    const int port;
    const bool immediateClose;
    IExternalHealthCheckNotifications* const owner;
    const Clock clock;

    std::atomic<bool> running{false};
    std::atomic<uint64_t> listenFailures{0};
    LogThrottle listenFailureLines{listenFailureLogIntervalMs}; // acceptor thread
    // Written by the acceptor; stop only shuts it down (under listenMutex) to wake accept, and the
    // descriptor is closed by the acceptor itself or after the join.
    int listenSocket = -1;
    std::mutex listenMutex;
    // An eventfd that stop signals, so the back-off sleep and the reader's wait end at once.
    int wakeFd = -1;

    std::thread acceptor;
    std::thread reader;
    OstrelSemaphore acceptorStarted;
    OstrelSemaphore acceptorStopped;
    OstrelSemaphore readerStarted;
    OstrelSemaphore readerStopped;

    std::mutex connectionsMutex;
    std::vector<int> openConnections; // guarded by connectionsMutex
};
