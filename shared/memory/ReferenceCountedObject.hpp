#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// Intrusive, atomically counted base of every object shared across threads. The count starts at 0:
// a new object is held by nobody until its first holder calls addRef. The release that takes the
// count from 1 to 0 calls destroy, which deletes the object unless a class returns it to a pool.
class ReferenceCountedObject {
public:
    ReferenceCountedObject() = default;
    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;

    virtual ~ReferenceCountedObject();
    // Returns the count before the increment.
    virtual std::int32_t addRef();
    virtual void release();
    virtual void destroy();
    virtual std::int32_t count() const;
    virtual void onReferenceHook();

private:
    std::atomic<std::int32_t> refCount_{0};
};

// Holds one reference for its lifetime. `RefPtr<T>(p)` takes a new reference; `RefPtr<T>::adopt(p)`
// takes over a reference the caller already holds (for example a BufferPool::get result).
template <class T> class RefPtr {
public:
    RefPtr() = default;
    explicit RefPtr(T* object) : object_(object)
    {
        if (object_) {
            object_->addRef();
        }
    }
    static RefPtr adopt(T* object)
    {
        RefPtr r;
        r.object_ = object;
        return r;
    }
    RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
    RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~RefPtr() { reset(); }

    void reset()
    {
        if (T* o = std::exchange(object_, nullptr)) {
            o->release();
        }
    }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};
