// The process's receive pollers: started one by one as connections need them, up to the
// configured count, each new connection going to the poller that serves the fewest. By default
// (no count configured) a new poller starts only once every running one serves
// `connectionsPerDefaultPoller` connections, up to one per core and at most 8: a busy poller reads
// many datagrams per wake-up, where pollers that share out light traffic wake for nearly every
// datagram, and those wake-ups cost more than the reads (on the senders too, on this host). One
// poller reading 5,000 groups' streams (some 175,000 datagrams a second) is busy about half the
// time, and costs the process less than two or three pollers sharing them, the engine's queue
// included, so the share is set at that. A
// poller left without connections ends (thread and descriptors) when the last one is released, so
// a process without connections holds none of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/transport/ReceivePoller.hpp"

class ReceivePollerPool {
public:
    static constexpr int maxPollers = 8;
    static constexpr std::size_t connectionsPerDefaultPoller = 5000;

    static ReceivePollerPool& instance();

    // The number of pollers to use from now on: 1 to 8, or 0 (or less) for the default: as many as
    // the connections need, up to one per core, at most 8. Pollers already running stay.
    void configure(int pollers);
    // Attaches a new connection to a poller and returns it; null when none can be started. The
    // poller is stored in slot before the connection's first handler can run there.
    ReceivePoller* attach(ReceivePoller::Client* client, std::atomic<ReceivePoller*>& slot);
    // After a connection was detached from poller: ends the poller when it serves nobody any more
    // (not from the poller's own thread, which then stays for the next connection).
    void release(ReceivePoller* poller);
    // Pollers running.
    std::size_t pollerCount();
    // Tests: holds (or resumes) every running poller, as if none got CPU; returns once each is held.
    void holdAllForTesting(bool held);
    // Tests: every running poller stops once something wakes it next (a datagram reaching one of
    // its sockets), before it has read or published anything of it; resumed by
    // holdAllForTesting(false). Whether every one has stopped so far.
    void holdAllAtNextWakeForTesting();
    bool allHeldForTesting();

private:
    ReceivePollerPool() = default;
    static int defaultPollerCount();

    std::mutex mutex;
    int wanted = 0; // guarded by mutex; 0: the default
    std::vector<std::unique_ptr<ReceivePoller>> pollers; // guarded by mutex: running
    // Stopped pollers, kept for the next start: a connection that was detached may still hold a
    // pointer to its poller, which must stay a valid object.
    std::vector<std::unique_ptr<ReceivePoller>> parked; // guarded by mutex
};
