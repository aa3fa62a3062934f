/*
 * Owns a heap block and copies bytes into it, with every copy going through append. Moves hand the
 * block over and leave the source empty, so each block is freed once.
 */
#include "shared/memory/ByteArray.hpp"

#include <cstring>
#include <utility>

ByteArray::ByteArray(const void* bytes, std::size_t n)
{
    append(bytes, n);
}

ByteArray::~ByteArray()
{
    reset();
}

ByteArray::ByteArray(const ByteArray& other)
{
    append(other.data_, other.size_);
}

ByteArray& ByteArray::operator=(const ByteArray& other)
{
    if (this != &other) {
        // The old block is kept and reused when the new content fits.
        size_ = 0;
        append(other.data_, other.size_);
    }
    return *this;
}

ByteArray::ByteArray(ByteArray&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0))
{
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept
{
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ByteArray::append(const void* bytes, std::size_t n)
{
    // A null source adds nothing, even with a length above 0.
    if (bytes == nullptr || n == 0) {
        return;
    }
    if (size_ + n > capacity_) {
        // If this throws, the old content is still intact. Size 10, capacity 12 and 5 more bytes
        // give a block of 15.
        auto* fresh = new unsigned char[size_ + n];
        if (size_ != 0) {
            std::memcpy(fresh, data_, size_);
        }
        // The source may be our own content: copy it before the old block goes.
        std::memcpy(fresh + size_, bytes, n);
        delete[] data_;
        data_ = fresh;
        capacity_ = size_ + n;
    } else {
        // memmove, as the source may overlap the destination within this block.
        std::memmove(data_ + size_, bytes, n);
    }
    size_ += n;
}

void ByteArray::clear()
{
    size_ = 0;
}

void ByteArray::reset()
{
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
}
