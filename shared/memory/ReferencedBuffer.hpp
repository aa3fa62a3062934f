#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/memory/SmartBuffer.hpp"

class BufferPool;

// A reference-counted byte buffer handed out by a BufferPool with one reference for the caller; its
// last release hands it back to the pool instead of deleting it.
class ReferencedBuffer : public ReferenceCountedObject {
public:
    // Fixed part of the footprint the pool accounts for each buffer.
    static constexpr std::uint64_t kObjectFootprint = 152;

    explicit ReferencedBuffer(BufferPool* owner);
    ~ReferencedBuffer() override;

    void destroy() override;
    void returnToPool();

    // Replaces the content: a source is copied in (growing by the SmartBuffer rule); a null source
    // with n > 0 leaves n bytes of undefined content for the caller to fill; a null source with
    // n == 0 frees the storage. Nothing changes in a locked buffer except the tag, which becomes 0.
    void assign(const void* source, std::size_t n);

    unsigned char* data() { return bytes.data(); }
    const unsigned char* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.length(); }
    std::uint64_t footprintBytes() const;

    BufferPool* const pool;
    SmartBuffer<unsigned char> bytes;
    // For the holder's use (a relay link marks some buffers with 3); 0 after every assign.
    std::uint32_t tag = 0;
    // Travels with the content; the datagram reader puts the sender's socket address here.
    SmartBuffer<unsigned char> attachment;
};
