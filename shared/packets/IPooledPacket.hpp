#pragma once

#include <cstdint>

#include "shared/memory/IBuffer.hpp"
#include "shared/memory/IPooledObject.hpp"
#include "shared/memory/SmartBuffer.hpp"

namespace Crypto {
class ITransformer;
}

// A buffer that is also a pooled object and can pass its bytes through a cipher in place.
class IPooledPacket : public IBuffer {
public:
    enum Kind : std::int32_t { kRtp = 0, kBlob = 1 };

    // Hands out packets by kind; the engine implements it over its packet pools.
    class IAllocator {
    public:
        virtual ~IAllocator();
        // Kind 0 an RtpPacket, 1 a BlobPacket; null for any other kind or when the pool denies.
        virtual IPooledPacket* allocatePacket(std::int32_t kind) = 0;
    };

    ~IPooledPacket() override;
    // Runs the packet's bytes through the transformer into out (grown to size + 32: room for the
    // cipher's IV and block padding) and takes the result through the packet's own assign. False,
    // packet unchanged, without a transformer, when it fails, or when a locked out has no room.
    virtual bool transform(Crypto::ITransformer* transformer, SmartBuffer<unsigned char>& out);
};

// Gives a packet handed out as an IPooledPacket back to its pool (through its IPooledObject side);
// a packet that is not pooled is deleted. Null is ignored.
void releasePooledPacket(IPooledPacket* packet);
