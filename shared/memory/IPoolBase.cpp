/*
 * Stores a pool's limits and turns its counters into a statistics snapshot and a line of text. The
 * derived pool updates the counters as objects come and go; getStats only copies them and works
 * out the active count and the percentages. Nothing here locks, so the numbers agree with each
 * other only if the caller keeps them from changing meanwhile.
 */
#include "shared/memory/IPoolBase.hpp"

#include <cstdio>

IPoolBase::~IPoolBase() = default;

void IPoolBase::setMaxPooledBytes(std::uint64_t bytes)
{
    maxPooledBytes = bytes;
}

void IPoolBase::setMaxPooledObjects(std::uint64_t count)
{
    maxPooledObjects = count;
}

// Only stores the limit: in MutexPool, a value below the number of objects out denies further gets
// until enough have come back.
void IPoolBase::setMaxActiveObjects(std::uint64_t count)
{
    maxActiveObjects = count;
}

void IPoolBase::getStats(PoolStats& stats)
{
    stats.maxPooledBytes = maxPooledBytes;
    stats.maxPooledObjects = maxPooledObjects;
    stats.maxActiveObjects = maxActiveObjects;
    stats.allocations = allocations;
    stats.releases = releases;
    stats.cacheHits = cacheHits;
    stats.cacheMisses = cacheMisses;
    stats.allocationDenials = allocationDenials;
    stats.pooledObjects = pooledObjects;
    stats.pooledBytes = pooledBytes;
    stats.activeObjects = allocations - releases;
    // Avoids dividing by zero. Otherwise 8 allocations with 6 hits, 2 misses and 4 denials give
    // 75, 25 and 50 percent.
    if (allocations == 0) {
        stats.hitPercentage = stats.missPercentage = stats.denialPercentage = 0.0f;
    } else {
        const float all = static_cast<float>(allocations);
        stats.hitPercentage = static_cast<float>(cacheHits) / all * 100.0f;
        stats.missPercentage = static_cast<float>(cacheMisses) / all * 100.0f;
        stats.denialPercentage = static_cast<float>(allocationDenials) / all * 100.0f;
    }
}

std::string IPoolBase::formatStats(const PoolStats& s)
{
    char text[256];
    // snprintf ends the text with a null even when it cuts it, so returning it as a string is well
    // defined.
    std::snprintf(text, sizeof(text),
                  "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%llu (%.2f%%), "
                  "MIS:%llu (%.2f%%), PB:%llu",
                  static_cast<unsigned long long>(s.allocations), static_cast<unsigned long long>(s.releases),
                  static_cast<unsigned long long>(s.allocationDenials), static_cast<double>(s.denialPercentage),
                  static_cast<std::size_t>(s.maxPooledObjects), static_cast<std::size_t>(s.pooledObjects),
                  static_cast<std::size_t>(s.activeObjects), static_cast<std::size_t>(s.maxActiveObjects),
                  static_cast<unsigned long long>(s.cacheHits), static_cast<double>(s.hitPercentage),
                  static_cast<unsigned long long>(s.cacheMisses), static_cast<double>(s.missPercentage),
                  static_cast<unsigned long long>(s.pooledBytes));
    return text;
}
