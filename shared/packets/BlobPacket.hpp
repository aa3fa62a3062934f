#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/IPooledObject.hpp"
#include "shared/memory/SmartBuffer.hpp"
#include "shared/packets/IPooledPacket.hpp"

// A pooled packet holding the bytes of one binary attachment. A reused blob packet keeps its old
// bytes until it is assigned.
class BlobPacket : public IPooledPacket, public IPooledObject {
public:
    static constexpr std::uint64_t kObjectFootprint = 80;

    BlobPacket();
    ~BlobPacket() override;

    unsigned char* data() override { return bytes.data(); }
    std::size_t size() const override { return bytes.length(); }
    // A null source or a length of 0 frees the storage, even when locked.
    void assign(const unsigned char* source, std::size_t length) override;

    void reset() override;
    std::uint64_t footprintBytes() const override;

    SmartBuffer<unsigned char> bytes;
};
