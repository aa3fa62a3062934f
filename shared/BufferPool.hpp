#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "shared/IPoolBase.hpp"
#include "shared/ReferencedBuffer.hpp"

// The pool of ReferencedBuffers. A buffer goes back through its last release; a kept buffer is not
// reset, its content stays until the next get overwrites it.
class BufferPool : public IPoolBase {
public:
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    // The owner destroys a pool only after every buffer it handed out has come back.
    ~BufferPool() override;

    // A buffer holding a copy of the source (or, for a null source, length bytes of undefined
    // content), attachment emptied, tag 0, count 1 for the caller; null when maxActiveObjects
    // buffers are out.
    ReferencedBuffer* get(const void* source, std::size_t length);

    std::string statsString() override;
    void setMaxPooledBytes(std::uint64_t bytes) override;
    void setMaxPooledObjects(std::uint64_t count) override;
    void setMaxActiveObjects(std::uint64_t count) override;
    void getStats(PoolStats& stats) override;
    void housekeeping() override;

private:
    friend class ReferencedBuffer;
    void put(ReferencedBuffer* buffer);

    std::mutex mutex_;
    std::deque<ReferencedBuffer*> freeList_;
};
