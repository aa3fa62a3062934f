#pragma once

#include <cstdint>
#include <string>

// Counters and limits of one pool, as getStats copies them.
struct PoolStats {
    std::uint64_t maxPooledBytes = 0;
    std::uint64_t maxPooledObjects = 0;
    std::uint64_t maxActiveObjects = 0;
    std::uint64_t allocations = 0;
    std::uint64_t releases = 0;
    std::uint64_t cacheHits = 0;
    std::uint64_t cacheMisses = 0;
    std::uint64_t allocationDenials = 0;
    std::uint64_t pooledObjects = 0;
    std::uint64_t pooledBytes = 0;
    std::uint64_t activeObjects = 0;
    float hitPercentage = 0.0f;
    float missPercentage = 0.0f;
    // Denials are not allocations, so this can exceed 100.
    float denialPercentage = 0.0f;
};

// The pool interface: limits (0 = none; a byte limit, when set, replaces the object-count limit of the
// free list), counters, statistics and a housekeeping step. The interface's own setters and getStats
// do not lock; the pools override them to lock their mutex.
class IPoolBase {
public:
    virtual ~IPoolBase();
    virtual std::string statsString() = 0;
    virtual void setMaxPooledBytes(std::uint64_t bytes);
    virtual void setMaxPooledObjects(std::uint64_t count);
    virtual void setMaxActiveObjects(std::uint64_t count);
    virtual void getStats(PoolStats& stats);
    virtual void housekeeping() = 0;

protected:
    // "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), ..." cut to 255 characters.
    static std::string formatStats(const PoolStats& stats);

    std::uint64_t maxPooledObjects = 0;
    std::uint64_t maxPooledBytes = 0;
    std::uint64_t maxActiveObjects = 0;
    std::uint64_t allocations = 0;
    std::uint64_t releases = 0;
    std::uint64_t cacheHits = 0;
    std::uint64_t cacheMisses = 0;
    std::uint64_t allocationDenials = 0;
    std::uint64_t pooledBytes = 0;
    std::uint64_t pooledObjects = 0;
};
