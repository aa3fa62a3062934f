/*
 * Byte storage for a pooled attachment: reset leaves the buffer as it is for the next user, and
 * only an empty assign gives the memory back.
 */
#include "shared/packets/BlobPacket.hpp"

BlobPacket::BlobPacket() = default;

BlobPacket::~BlobPacket() = default;

void BlobPacket::assign(const unsigned char* source, std::size_t length)
{
    if (source == nullptr || length == 0) {
        bytes.freeStorage();
        return;
    }
    bytes.assign(source, length);
}

void BlobPacket::reset() {}

std::uint64_t BlobPacket::footprintBytes() const
{
    return bytes.capacity() + kObjectFootprint;
}
