/*
 * Routes a buffer's last release back to the pool that owns it, and refills its content under the
 * lock flag's rule.
 */
#include "shared/memory/ReferencedBuffer.hpp"

#include "shared/memory/BufferPool.hpp"

ReferencedBuffer::ReferencedBuffer(BufferPool* owner) : pool(owner) {}

ReferencedBuffer::~ReferencedBuffer() = default;

void ReferencedBuffer::destroy()
{
    returnToPool();
}

void ReferencedBuffer::returnToPool()
{
    if (pool != nullptr) {
        pool->put(this);
    } else {
        delete this;
    }
}

void ReferencedBuffer::assign(const void* source, std::size_t n)
{
    tag = 0;
    // Handled here because SmartBuffer::assign with a null source would only make room and leave
    // the length at 0, not n.
    if (source == nullptr && n > 0) {
        if (bytes.isLocked()) {
            return;
        }
        bytes.ensureCapacity(n);
        bytes.setLength(n);
        return;
    }
    bytes.assign(static_cast<const unsigned char*>(source), n);
}

std::uint64_t ReferencedBuffer::footprintBytes() const
{
    return bytes.capacity() + attachment.capacity() + kObjectFootprint;
}
