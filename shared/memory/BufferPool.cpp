#include "shared/memory/BufferPool.hpp"

#include <new>

BufferPool::~BufferPool() = default;

ReferencedBuffer* BufferPool::get(const void* source, std::size_t length) {
    ReferencedBuffer* buffer = take([this] { return new (std::nothrow) ReferencedBuffer(this); });
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->attachment.clear();
    buffer->assign(source, length);
    buffer->addRef();
    return buffer;
}

void BufferPool::put(ReferencedBuffer* buffer) {
    if (buffer != nullptr) {
        give(buffer, [](ReferencedBuffer*) {});
    }
}
