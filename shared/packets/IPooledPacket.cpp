#include "shared/packets/IPooledPacket.hpp"

#include "shared/crypto/ITransformer.hpp"

IPooledPacket::~IPooledPacket() = default;

IPooledPacket::IAllocator::~IAllocator() = default;

bool IPooledPacket::transform(Crypto::ITransformer* transformer, SmartBuffer<unsigned char>& out)
{
    if (transformer == nullptr) {
        return false;
    }
    const std::size_t needed = size() + 32;
    out.ensureCapacity(needed);
    if (out.capacity() < needed) {
        return false; // a locked output buffer that is too small
    }
    const std::size_t n = transformer->process(data(), size(), 0, out.data());
    // A transformer that claims more than out holds must not make us read past it.
    if (n == 0 || n > out.capacity()) {
        return false;
    }
    assign(out.data(), n);
    return true;
}

void releasePooledPacket(IPooledPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    if (auto* pooled = dynamic_cast<IPooledObject*>(packet)) {
        pooled->releaseToPool();
    } else {
        delete packet;
    }
}
