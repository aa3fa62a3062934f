#include "engine/transport/ReceivePollerPool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<ReceivePollerPool*> current{nullptr};
// Pools a forked child left behind, kept reachable so that they do not read as leaks.
std::atomic<ReceivePollerPool*> abandoned[8];
std::atomic<int> abandonedCount{0};

// A forked child has none of the parent's poller threads, and their locks may have been held at
// the fork: it starts with a pool of its own and never touches the parent's.
void forgetPollersInChild()
{
    ReceivePollerPool* old = current.exchange(nullptr);
    const int slot = abandonedCount.fetch_add(1);
    if (old != nullptr && slot < 8) {
        abandoned[slot] = old;
    }
}

} // namespace

ReceivePollerPool& ReceivePollerPool::instance()
{
    ReceivePollerPool* pool = current.load(std::memory_order_acquire);
    if (pool != nullptr) {
        return *pool;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetPollersInChild); });
    // Never deleted: pollers may still serve connections of objects destroyed during exit.
    auto* made = new ReceivePollerPool;
    if (current.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) {
        return *made;
    }
    delete made;
    return *pool;
}

int ReceivePollerPool::defaultPollerCount()
{
    // Read once: the library reads it from the system's files each time, and every connection's
    // attach asks (thousands of times while many groups join).
    static const int count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, maxPollers);
    return count;
}

void ReceivePollerPool::configure(int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    wanted = count > 0 ? std::min(count, maxPollers) : 0;
}

std::size_t ReceivePollerPool::pollerCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pollers.size();
}

void ReceivePollerPool::release(ReceivePoller* poller)
{
    std::unique_ptr<ReceivePoller> ended;
    {
        // Connections attach under this lock too, so an idle poller stays idle until it is gone.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = pollers.begin(); it != pollers.end(); ++it) {
            if (it->get() != poller) {
                continue;
            }
            if (!poller->isPollerThread() && poller->clientCount() == 0) {
                ended = std::move(*it);
                pollers.erase(it);
            }
            break;
        }
    }
    if (!ended) {
        return;
    }
    // Stopped outside the lock (with no client it runs nothing that could need it), then kept.
    ended->stop();
    std::lock_guard<std::mutex> lock(mutex);
    parked.push_back(std::move(ended));
}

ReceivePoller* ReceivePollerPool::attach(ReceivePoller::Client* client, std::atomic<ReceivePoller*>& slot)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t limit = static_cast<std::size_t>(wanted > 0 ? wanted : defaultPollerCount());
    ReceivePoller* best = nullptr;
    std::size_t bestCount = 0;
    for (const std::unique_ptr<ReceivePoller>& poller : pollers) {
        const std::size_t count = poller->clientCount();
        if (best == nullptr || count < bestCount) {
            best = poller.get();
            bestCount = count;
        }
    }
    // A new poller only when every running one already serves someone (by default: its share).
    const std::size_t share = wanted > 0 ? 1 : connectionsPerDefaultPoller;
    if (pollers.size() < limit && (best == nullptr || bestCount >= share)) {
        std::unique_ptr<ReceivePoller> poller;
        if (!parked.empty()) {
            poller = std::move(parked.back());
            parked.pop_back();
        } else {
            poller = std::make_unique<ReceivePoller>();
        }
        if (!poller->start()) {
            poller->stop();
            parked.push_back(std::move(poller));
        } else {
            pollers.push_back(std::move(poller));
            best = pollers.back().get();
        }
    }
    if (best != nullptr) {
        slot = best;
        best->attach(client);
    }
    return best;
}

void ReceivePollerPool::holdAllAtNextWakeForTesting()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::unique_ptr<ReceivePoller>& poller : pollers)
        poller->holdAtNextWakeForTesting();
}

bool ReceivePollerPool::allHeldForTesting()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::all_of(pollers.begin(), pollers.end(),
                       [](const std::unique_ptr<ReceivePoller>& poller) { return poller->isHeldForTesting(); });
}

void ReceivePollerPool::holdAllForTesting(bool held)
{
    std::vector<ReceivePoller*> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::unique_ptr<ReceivePoller>& poller : pollers)
            running.push_back(poller.get());
    }
    for (ReceivePoller* poller : running)
        poller->holdForTesting(held);
    for (ReceivePoller* poller : running) {
        while (held && !poller->isHeldForTesting())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
