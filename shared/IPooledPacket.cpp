/*
 * Hands a packet back to its pool if it is also an IPooledObject, otherwise deletes it; null is
 * ignored.
 */
#include "shared/IPooledPacket.hpp"

IPooledPacket::~IPooledPacket() = default;

IPooledPacket::IAllocator::~IAllocator() = default;

void releasePooledPacket(IPooledPacket* packet) {
    if (packet == nullptr) {
        return;
    }
    if (auto* pooled = dynamic_cast<IPooledObject*>(packet)) {
        pooled->releaseToPool();
    } else {
        delete packet;
    }
}
