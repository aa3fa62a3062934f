#pragma once

#include <cstddef>

// An owned byte buffer that grows to exactly the size it needs (no growth factor): used for whole
// documents such as PKCS#12 input and HTTP bodies, which are appended a few times and then read.
class ByteArray {
public:
    ByteArray() = default;
    ByteArray(const void* bytes, std::size_t n);
    virtual ~ByteArray();

    ByteArray(const ByteArray& other);
    ByteArray& operator=(const ByteArray& other);
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(ByteArray&& other) noexcept;

    // Copies n bytes behind the content; a block that is too small is replaced by one of exactly
    // size + n bytes.
    void append(const void* bytes, std::size_t n);
    // Size to 0, allocation kept.
    void clear();
    // Frees the allocation.
    void reset();

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

private:
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};
