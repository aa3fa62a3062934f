#pragma once

#include <cstdint>
#include <memory>

#include "shared/memory/ThreadsafeObjectPool.hpp"
#include "shared/packets/BlobPacket.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "shared/packets/RtpPacket.hpp"

// The engine's packet allocator: one pool of RTP packets, one of blob packets, and the decode area
// lent to every RTP packet it hands out. The decode area is shared, so packets from here are decoded
// only on the engine's main queue. Destroy it only after every packet has come back.
class PacketAllocator : public IPooledPacket::IAllocator {
public:
    PacketAllocator();
    ~PacketAllocator() override;

    IPooledPacket* allocatePacket(std::int32_t kind) override;

    ThreadsafeObjectPool<RtpPacket>& rtpPool() { return rtpPool_; }
    ThreadsafeObjectPool<BlobPacket>& blobPool() { return blobPool_; }
    std::int16_t* decodeArea() { return decodeArea_.get(); }

private:
    std::unique_ptr<std::int16_t[]> decodeArea_;
    ThreadsafeObjectPool<RtpPacket> rtpPool_;
    ThreadsafeObjectPool<BlobPacket> blobPool_;
};
