#include "engine/timeline/RecordingChunkPool.hpp"

#include <sys/mman.h>

#include <algorithm>

RecordingChunkPool& RecordingChunkPool::instance()
{
    static RecordingChunkPool* const pool = new RecordingChunkPool;
    return *pool;
}

bool RecordingChunkPool::addBlock(std::size_t count)
{
    const std::size_t bytes = std::max(blockBytes, (count * chunkBytes + blockBytes - 1) / blockBytes * blockBytes);
    // Filled by the system at once: cheaper than a fault on the first touch of every page.
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED)
        return false;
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
