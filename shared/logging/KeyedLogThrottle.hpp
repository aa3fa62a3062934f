// One kind of log line throttled per key (a device, a sender): each key's repeats are held back as
// LogThrottle does, so that one noisy device neither floods the log nor hides another device's
// first line. Keys come from the network, so the table is bounded: when it is full, keys whose
// throttles have nothing held back and whose interval has run out are forgotten (at most once per
// interval), and a new key that still finds no room shares one overflow throttle.
//
// Not thread-safe: its owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "shared/logging/LogThrottle.hpp"

class KeyedLogThrottle {
public:
    static constexpr std::size_t defaultMaxKeys = 256;

    explicit KeyedLogThrottle(std::int64_t intervalMs = LogThrottle::defaultIntervalMs,
                              std::size_t maxKeys = defaultMaxKeys);

    // As LogThrottle::admit, for this key's line.
    const char* admit(const std::string& key, std::int64_t nowMs);

    std::size_t keyCount() const { return throttles.size(); }

private:
    void forgetIdleKeys(std::int64_t nowMs);

    std::int64_t interval;
    std::size_t maxKeys;
    struct Row {
        LogThrottle throttle;
        std::int64_t lastWrittenMs = 0;
    };
    std::map<std::string, Row> throttles;
    LogThrottle overflow;
    std::int64_t lastPruneMs = 0;
    bool pruned = false;
};
