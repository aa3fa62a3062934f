/*
 * Picks a pool by packet kind and lends the one shared decode area to RTP packets.
 */
#include "shared/packets/PacketAllocator.hpp"

PacketAllocator::PacketAllocator() : decodeArea_(new std::int16_t[RtpPacket::kDecodeAreaSamples]()) {}

PacketAllocator::~PacketAllocator() = default;

IPooledPacket* PacketAllocator::allocatePacket(std::int32_t kind)
{
    switch (kind) {
    case IPooledPacket::kRtp: {
        RtpPacket* packet = rtpPool_.getObject();
        if (packet != nullptr) {
            // Lent anew at each hand-out, because RtpPacket::reset sets the pointer to null.
            packet->decodeArea = decodeArea_.get();
        }
        return packet;
    }
    case IPooledPacket::kBlob:
        return blobPool_.getObject();
    default:
        return nullptr;
    }
}
