/*
 * Holds a block of bytes that can be replaced by a transformed copy of itself, with the caller's
 * buffer as the work area.
 */
#include "shared/BlobPacket.hpp"

#include "shared/ITransformer.hpp"

BlobPacket::BlobPacket() = default;

BlobPacket::~BlobPacket() = default;

void BlobPacket::assign(const unsigned char* source, std::size_t length) {
    if (source == nullptr || length == 0) {
        bytes.freeStorage();
        return;
    }
    bytes.assign(source, length);
}

bool BlobPacket::transform(Crypto::ITransformer* transformer, SmartBuffer<unsigned char>& out) {
    if (transformer == nullptr) {
        return false;
    }
    // Leaves room for output longer than the input: 100 bytes ask for 132.
    const std::size_t needed = bytes.length() + 32;
    out.ensureCapacity(needed);
    if (out.capacity() < needed) {
        return false;
    }
    const std::size_t n = transformer->process(bytes.data(), bytes.length(), 0, out.data());
    if (n == 0 || n > out.capacity()) {
        return false;
    }
    // Every failure returns before this point, so the packet takes new content only from a usable
    // result.
    assign(out.data(), n);
    return true;
}

void BlobPacket::reset() {}

std::uint64_t BlobPacket::footprintBytes() const {
    return bytes.capacity() + kObjectFootprint;
}
