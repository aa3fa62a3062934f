#pragma once

#include <cstddef>
#include <string>

#include "shared/memory/MutexPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

// The pool of ReferencedBuffers. A buffer goes back through its last release; a kept buffer is not
// reset, its content stays until the next get overwrites it.
class BufferPool : public MutexPool<IPoolBase, ReferencedBuffer> {
public:
    BufferPool() = default;
    ~BufferPool() override;

    // A buffer holding a copy of the source (or, for a null source, length bytes of undefined
    // content), attachment emptied, tag 0, count 1 for the caller; null when maxActiveObjects
    // buffers are out.
    ReferencedBuffer* get(const void* source, std::size_t length);

private:
    friend class ReferencedBuffer;
    void put(ReferencedBuffer* buffer);
};
