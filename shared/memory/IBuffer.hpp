#pragma once

#include <cstddef>

// A block of bytes that can be read and replaced.
class IBuffer {
public:
    virtual ~IBuffer() = default;
    virtual unsigned char* data() = 0;
    virtual std::size_t size() const = 0;
    virtual void assign(const unsigned char* bytes, std::size_t length) = 0;
};
