#include "engine/timeline/RecordingChunkPool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

RecordingChunkPool& RecordingChunkPool::instance()
{
    static RecordingChunkPool* const pool = new RecordingChunkPool;
    return *pool;
}

bool RecordingChunkPool::addBlock(std::size_t count)
{
    const std::size_t bytes = std::max(blockBytes, (count * chunkBytes + blockBytes - 1) / blockBytes * blockBytes);
    // Aligned to a block, so the system can back each block with one huge page: the writes of
    // thousands of recordings land all over this memory, and with small pages nearly each one
    // missed the TLB as well as the cache.
    const std::size_t reserved = bytes + blockBytes;
    void* area = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return false;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + blockBytes - 1) / blockBytes * blockBytes;
    if (aligned > start)
        munmap(area, aligned - start);
    if (aligned + bytes < start + reserved)
        munmap(reinterpret_cast<void*>(aligned + bytes), start + reserved - aligned - bytes);
    void* block = reinterpret_cast<void*>(aligned);
    madvise(block, bytes, MADV_HUGEPAGE);
    // Touched here, once, rather than page by page by the first recordings that use it.
    for (std::size_t at = 0; at < bytes; at += 4096)
        static_cast<volatile char*>(block)[at] = 0;
    const std::size_t chunks = bytes / chunkBytes;
    idle.reserve(idle.size() + chunks);
    // Handed out from the end: the block's first chunks go first.
    for (std::size_t i = chunks; i-- > 0;)
        idle.push_back(static_cast<std::int16_t*>(block) + i * chunkSamples);
    total += chunks;
    return true;
}

bool RecordingChunkPool::take(std::size_t count, std::vector<std::int16_t*>& chunks)
{
    if (count == 0)
        return true;
    std::lock_guard<std::mutex> lock(mutex);
    if (idle.size() < count && !addBlock(count - idle.size()))
        return false;
    chunks.insert(chunks.end(), idle.end() - static_cast<std::ptrdiff_t>(count), idle.end());
    idle.resize(idle.size() - count);
    return true;
}

void RecordingChunkPool::give(std::vector<std::int16_t*>& chunks)
{
    if (chunks.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        idle.insert(idle.end(), chunks.begin(), chunks.end());
    }
    chunks.clear();
}

std::size_t RecordingChunkPool::idleChunks() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return idle.size();
}

std::size_t RecordingChunkPool::totalChunks() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return total;
}
