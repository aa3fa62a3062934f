#include "shared/logging/KeyedLogThrottle.hpp"

KeyedLogThrottle::KeyedLogThrottle(std::int64_t intervalMs, std::size_t keys)
    : interval(intervalMs), maxKeys(keys), overflow(intervalMs)
{
}

const char* KeyedLogThrottle::admit(const std::string& key, std::int64_t nowMs)
{
    auto found = throttles.find(key);
    if (found == throttles.end()) {
        if (throttles.size() >= maxKeys)
            forgetIdleKeys(nowMs);
        if (throttles.size() >= maxKeys)
            return overflow.admit(nowMs);
        found = throttles.emplace(key, Row{LogThrottle(interval), nowMs}).first;
    }
    const char* note = found->second.throttle.admit(nowMs);
    if (note != nullptr)
        found->second.lastWrittenMs = nowMs;
    return note;
}

void KeyedLogThrottle::forgetIdleKeys(std::int64_t nowMs)
{
    // A flood of new keys would otherwise scan the whole table for every line.
    if (pruned && nowMs - lastPruneMs < interval)
        return;
    pruned = true;
    lastPruneMs = nowMs;
    for (auto it = throttles.begin(); it != throttles.end();) {
        // Nothing held back and the next line would be written anyway: forgetting it loses nothing.
        if (it->second.throttle.heldBackCount() == 0 && nowMs - it->second.lastWrittenMs >= interval)
            it = throttles.erase(it);
        else
            ++it;
    }
}
