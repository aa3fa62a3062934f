#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// An owned growable array of trivially copyable elements (bytes, 16-bit samples, floats) with a lock
// flag: while locked, no operation changes its length or content (freeStorage aside). Capacity and
// length count elements. Growth follows one rule everywhere so pooled buffers settle at a size that
// fits their stream: the first block holds the needed size + 1, a later one the needed size x 2.5 + 1.
template <class T> class SmartBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "SmartBuffer holds plain values only");

public:
    SmartBuffer() = default;
    ~SmartBuffer() { freeStorage(); }

    SmartBuffer(const SmartBuffer& other) { copyFrom(other); }
    SmartBuffer& operator=(const SmartBuffer& other)
    {
        if (this != &other) {
            freeStorage();
            copyFrom(other);
        }
        return *this;
    }
    SmartBuffer(SmartBuffer&& other) noexcept { takeFrom(other); }
    SmartBuffer& operator=(SmartBuffer&& other) noexcept
    {
        if (this != &other) {
            freeStorage();
            takeFrom(other);
        }
        return *this;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t length() const { return length_; }
    std::size_t size() const { return length_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    bool isLocked() const { return locked_; }
    void lock() { locked_ = true; }
    void unlock() { locked_ = false; }

    std::uint64_t growths() const { return growths_; }
    std::uint64_t reuses() const { return reuses_; }

    // Capacity to allocate for n elements: n + 1 for a buffer without storage, else n x 2.5 + 1.
    std::size_t computeCapacity(std::size_t n) const
    {
        if (capacity_ == 0) {
            return n + 1;
        }
        return static_cast<std::size_t>(static_cast<double>(n) * 2.5 + 1.0);
    }

    // Makes room for n elements; when the storage is too small the content is dropped and exactly
    // n + 1 elements are allocated. Nothing while locked.
    void ensureCapacity(std::size_t n)
    {
        if (locked_ || capacity_ >= n) {
            return;
        }
        delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
        length_ = 0;
        data_ = new T[n + 1];
        capacity_ = n + 1;
        ++growths_;
    }

    // Like ensureCapacity, but only on a buffer that holds nothing, so no content is ever lost.
    void reserve(std::size_t n)
    {
        if (length_ == 0) {
            ensureCapacity(n);
        }
    }

    // Replaces the content by n elements of source. A null source with n == 0 frees the storage;
    // a null source with n > 0 only makes room (length 0); a source with n == 0 only empties.
    void assign(const T* source, std::size_t n)
    {
        if (locked_) {
            return;
        }
        length_ = 0;
        if (source != nullptr && n == 0) {
            return;
        }
        append(source, n);
    }

    // Copies n elements behind the content. A null source with n == 0 frees the storage; a null
    // source with n > 0 only makes room (ensureCapacity). The source may lie inside this buffer's own
    // storage (a holder dropping a header in place): the old storage is freed only after the copy.
    void append(const T* source, std::size_t n)
    {
        if (locked_) {
            return;
        }
        if (source == nullptr) {
            if (n == 0) {
                freeStorage();
            } else {
                ensureCapacity(n);
            }
            return;
        }
        if (capacity_ < length_ + n) {
            const std::size_t newCapacity = computeCapacity(length_ + n);
            T* fresh = new T[newCapacity];
            if (length_ != 0) {
                std::memcpy(fresh, data_, length_ * sizeof(T));
            }
            std::memcpy(fresh + length_, source, n * sizeof(T));
            delete[] data_;
            data_ = fresh;
            capacity_ = newCapacity;
            ++growths_;
        } else {
            ++reuses_;
            if (n != 0) {
                std::memmove(data_ + length_, source, n * sizeof(T));
            }
        }
        length_ += n;
    }

    // Drops up to n elements from the front, moving the rest forward; returns how many were dropped.
    std::size_t removeFront(std::size_t n)
    {
        if (locked_) {
            return 0;
        }
        n = std::min(n, length_);
        if (n != 0 && n < length_) {
            std::memmove(data_, data_ + n, (length_ - n) * sizeof(T));
        }
        length_ -= n;
        return n;
    }

    // Length to 0, storage kept.
    void clear()
    {
        if (!locked_) {
            length_ = 0;
        }
    }

    // Sets the length of content written directly into data(); false when locked or beyond capacity.
    bool setLength(std::size_t n)
    {
        if (locked_ || n > capacity_) {
            return false;
        }
        length_ = n;
        return true;
    }

    // Frees the storage whatever the lock: pointer null, capacity and length 0, unlocked.
    void freeStorage()
    {
        delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
        length_ = 0;
        locked_ = false;
    }

    // Takes over an array allocated with new T[] as fixed content of n elements; locks it when asked.
    void adopt(T* array, std::size_t n, bool lockContent = true)
    {
        freeStorage();
        data_ = array;
        capacity_ = array ? n : 0;
        length_ = capacity_;
        locked_ = array ? lockContent : false;
    }

private:
    void copyFrom(const SmartBuffer& other)
    {
        if (other.length_ != 0) {
            data_ = new T[other.length_ + 1];
            capacity_ = other.length_ + 1;
            std::memcpy(data_, other.data_, other.length_ * sizeof(T));
            length_ = other.length_;
        }
        locked_ = other.locked_;
    }

    void takeFrom(SmartBuffer& other)
    {
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
        locked_ = std::exchange(other.locked_, false);
        growths_ = other.growths_;
        reuses_ = other.reuses_;
    }

    T* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    bool locked_ = false;
    std::uint64_t growths_ = 0;
    std::uint64_t reuses_ = 0;
};

extern template class SmartBuffer<unsigned char>;
extern template class SmartBuffer<short>;
extern template class SmartBuffer<float>;
