#include "shared/memory/BufferPool.hpp"

#include <new>

namespace {

thread_local BufferPool::BatchScope* currentScope = nullptr;

} // namespace

BufferPool::~BufferPool() = default;

ReferencedBuffer* BufferPool::get(const void* source, std::size_t length)
{
    ReferencedBuffer* buffer = takeOne();
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->attachment.clear();
    buffer->assign(source, length);
    buffer->addRef();
    return buffer;
}

ReferencedBuffer* BufferPool::takeOne()
{
    BatchScope* scope = currentScope;
    if (scope != nullptr && (scope->pool == nullptr || scope->pool == this)) {
        scope->pool = this;
        if (scope->takenNext == scope->takenCount) {
            // Held returns still count as out: give them back first, so the limit sees them.
            if (scope->heldCount > 0) {
                scope->flushHeld();
            }
            scope->takenCount = takeMany(scope->taken, BatchScope::takenCapacity);
            scope->takenNext = 0;
        }
        if (scope->takenNext < scope->takenCount) {
            return scope->taken[scope->takenNext++];
        }
    }
    return take([this] { return new (std::nothrow) ReferencedBuffer(this); });
}

void BufferPool::put(ReferencedBuffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    BatchScope* scope = currentScope;
    if (scope != nullptr && (scope->pool == nullptr || scope->pool == this)) {
        scope->pool = this;
        scope->held[scope->heldCount++] = buffer;
        if (scope->heldCount == BatchScope::heldCapacity) {
            scope->flushHeld();
        }
        return;
    }
    give(buffer, [](ReferencedBuffer*) {});
}

BufferPool::BatchScope::BatchScope(BufferPool* only) : pool(only)
{
    if (currentScope == nullptr) {
        currentScope = this;
        active = true;
    }
}

BufferPool::BatchScope::~BatchScope()
{
    if (!active) {
        return;
    }
    currentScope = nullptr;
    if (pool == nullptr || (heldCount == 0 && takenNext == takenCount)) {
        return;
    }
    flushHeld();
    if (takenNext < takenCount) {
        pool->untake(taken + takenNext, takenCount - takenNext);
    }
}

void BufferPool::BatchScope::flushHeld()
{
    pool->giveMany(held, heldCount, [](ReferencedBuffer*) {});
    heldCount = 0;
}
