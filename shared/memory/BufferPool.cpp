#include "shared/memory/BufferPool.hpp"

#include <algorithm>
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
            scope->takenCount = takeMany(scope->taken, BatchScope::takenAtOnce);
            scope->takenNext = 0;
        }
        if (scope->takenNext < scope->takenCount) {
            if (scope->reservedLeft > 0) {
                --scope->reservedLeft;
            }
            return scope->taken[scope->takenNext++];
        }
    }
    return take([this] { return new (std::nothrow) ReferencedBuffer(this); });
}

std::size_t BufferPool::reserve(std::size_t count)
{
    BatchScope* scope = currentScope;
    if (scope == nullptr || (scope->pool != nullptr && scope->pool != this)) {
        return count;
    }
    scope->pool = this;
    count = std::min(count, BatchScope::takenCapacity);
    std::size_t left = scope->takenCount - scope->takenNext;
    if (left < count) {
        // What is left moves to the front, so that the rest fits behind it.
        if (scope->takenNext > 0) {
            std::copy(scope->taken + scope->takenNext, scope->taken + scope->takenCount, scope->taken);
            scope->takenNext = 0;
        }
        scope->takenCount = left;
        // Held returns still count as out: given back first, they are room for this.
        if (scope->heldCount > 0) {
            scope->flushHeld();
        }
        left += takeMany(scope->taken + left, count - left);
        while (left < count) {
            ReferencedBuffer* buffer = take([this] { return new (std::nothrow) ReferencedBuffer(this); });
            if (buffer == nullptr) {
                break;
            }
            scope->taken[left++] = buffer;
        }
        scope->takenCount = left;
    }
    scope->reservedLeft = std::min(left, count);
    return scope->reservedLeft;
}

std::size_t BufferPool::reservedOnThisThread() const
{
    const BatchScope* scope = currentScope;
    return scope != nullptr && scope->pool == this ? scope->reservedLeft : 0;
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
