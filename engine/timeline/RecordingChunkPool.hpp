// The memory that recordings hold their audio in: fixed chunks of chunkSamples 16-bit values, cut
// from large blocks that the system fills in one go and handed back to the pool, not the heap, when
// a recording lets go. Thousands of groups record at once and each of their transmissions held a
// fresh heap array that grew by copying: its first touch of every page was a page fault on the
// thread that decodes every group's audio, and the allocator's growth and trimming came on top.
// Chunks are reused warm, and a recording grows by taking more of them, without a copy.
//
// Chunks go back to the pool, never to the system: what it holds is what the recordings held at
// their peak, which the timeline memory quota bounds.
//
// Thread-safe: one lock, taken once for all the chunks of a growth or a release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class RecordingChunkPool {
public:
    static constexpr std::size_t chunkSamples = 1024;
    static constexpr std::size_t chunkBytes = chunkSamples * sizeof(std::int16_t);

    // The process's pool (never destroyed: recordings may outlive any owner of it).
    static RecordingChunkPool& instance();

    RecordingChunkPool() = default;
    RecordingChunkPool(const RecordingChunkPool&) = delete;
    RecordingChunkPool& operator=(const RecordingChunkPool&) = delete;

    // Appends count chunks to chunks; false, and nothing appended, when the memory cannot be had.
    bool take(std::size_t count, std::vector<std::int16_t*>& chunks);
    // Takes back every chunk of chunks and empties it.
    void give(std::vector<std::int16_t*>& chunks);

    std::size_t idleChunks() const;
    std::size_t totalChunks() const;

private:
    // Adds a block of at least count chunks to the idle ones. Under mutex.
    bool addBlock(std::size_t count);

    static constexpr std::size_t blockBytes = 2u * 1024u * 1024u;

    mutable std::mutex mutex;
    std::vector<std::int16_t*> idle; // guarded by mutex
    std::size_t total = 0; // guarded by mutex
};
