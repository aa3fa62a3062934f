// The process's receive pollers: started one by one as connections need them, up to the
// configured count (by default one per core, at most 8), each new connection going to the poller
// that serves the fewest. They live until the process ends; an idle poller sleeps in epoll_wait.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/transport/ReceivePoller.hpp"

class ReceivePollerPool {
public:
    static constexpr int maxPollers = 8;

    static ReceivePollerPool& instance();

    // The number of pollers to use from now on: 1 to 8, or 0 (or less) for one per core, at most
    // 8. Pollers already running stay.
    void configure(int pollers);
    // The poller for a new connection; null when none can be started.
    ReceivePoller* assign();
    // Pollers running.
    std::size_t pollerCount();

private:
    ReceivePollerPool() = default;
    static int defaultPollerCount();

    std::mutex mutex;
    int wanted = 0; // guarded by mutex; 0: one per core
    std::vector<std::unique_ptr<ReceivePoller>> pollers; // guarded by mutex
};
