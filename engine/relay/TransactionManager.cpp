/*
 * Keeps a map from transaction id to callback, user pointer and deadline: begin fills it, complete
 * and reset take entries out, checkTimeouts sweeps it. No timer runs here, so an expiry shows only
 * when checkTimeouts is next called. One mutex guards the map and the counter.
 */
#include "engine/relay/TransactionManager.hpp"

#include <utility>
#include <vector>

#include "shared/text/SystemClock.hpp"

TransactionManager::TransactionManager(IClock* monotonic)
{
    setClock(monotonic);
}

void TransactionManager::setClock(IClock* value)
{
    clock = value != nullptr ? value : &SystemClock::instance();
}

TransactionManager::~TransactionManager() = default;

std::uint64_t TransactionManager::now() const
{
    // A negative reading becomes 0; cast as it is, it would turn into a huge time and expire
    // everything pending.
    const std::int64_t ms = clock->nowMs();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint32_t TransactionManager::begin(Callback callback, void* user, std::uint32_t timeoutMs)
{
    const std::uint64_t deadline = now() + timeoutMs;
    std::lock_guard<std::mutex> lock(mutex);
    // After a wrap the counter can meet an id still pending. emplace would keep the old entry and
    // drop the new one, so such ids are stepped over.
    do {
        ++counter; // wraps from 4294967295 to 0, which is skipped
    } while (counter == 0 || pending.count(counter) != 0);
    pending.emplace(counter, Entry{counter, callback, user, deadline});
    return counter;
}

void TransactionManager::complete(std::uint32_t transactionId)
{
    std::lock_guard<std::mutex> lock(mutex);
    pending.erase(transactionId);
}

void TransactionManager::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    pending.clear();
}

void TransactionManager::checkTimeouts()
{
    std::vector<Entry> expired;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.empty()) {
            return;
        }
        const std::uint64_t current = now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.deadline <= current) {
                // Once copied out, an entry is beyond the reach of complete and reset: its
                // callback still runs, so user must stay valid until then.
                expired.push_back(it->second);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Entry& entry : expired) {
        if (entry.callback != nullptr) {
            entry.callback(entry.id, entry.user);
        }
    }
}

std::size_t TransactionManager::pendingCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}
