// Shared pieces of the datagram connection tests: a receiver that records what a connection
// reports, and an outbound packet that counts its destruction.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "engine/transport/IPacketReceiver.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/IPooledPacket.hpp"

namespace TransportTest {

// The sender is zero-filled from the start, so bytes of it beyond senderLength stay zero; a
// senderLength of 0 means the buffer carried no attachment.
struct ReceivedDatagram {
    std::uint64_t context = 0;
    std::string bytes;
    sockaddr_storage sender{};
    std::size_t senderLength = 0;
};

// The counters are atomic and the list is guarded by a mutex, so a test can read them while
// callbacks arrive on another thread.
class RecordingReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t) override { ++connected; }
    void onPacketReceiverConnectFailed(std::uint64_t) override { ++connectFailed; }
    void onPacketReceiverDisconnected(std::uint64_t) override { ++disconnected; }
    // Adds the reported count rather than one per call: reports of 3 and then 4 leave lost at 7.
    void onPacketReceiverDatagramsLost(std::uint64_t, std::uint32_t count) override { lost += count; }
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
    {
        ReceivedDatagram datagram;
        datagram.context = context;
        datagram.bytes.assign(reinterpret_cast<const char*>(buffer->data()), buffer->size());
        // Capping the length at the size of the storage keeps the copy below in bounds when the
        // attachment is longer.
        datagram.senderLength = std::min(buffer->attachment.size(), sizeof(datagram.sender));
        if (datagram.senderLength > 0)
            std::memcpy(&datagram.sender, buffer->attachment.data(), datagram.senderLength);
        // Released only after the bytes and sender are copied out, and before the datagram is
        // listed, so a test that sees it in datagramCount() knows this release has already
        // happened.
        buffer->release();
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(datagram);
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        // Counts refused requests too, so allocations can exceed the buffers handed out.
        ++allocations;
        return refuseBuffers ? nullptr : pool.get(bytes, length);
    }

    // Returns a copy made under the lock, so the caller can walk it while more datagrams are
    // appended.
    std::vector<ReceivedDatagram> datagrams()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::size_t datagramCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    BufferPool pool;
    std::atomic<int> connected{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> allocations{0};
    std::atomic<std::uint64_t> lost{0}; // told dropped by the system
    std::atomic<bool> refuseBuffers{false};

private:
    std::mutex mutex;
    std::vector<ReceivedDatagram> received;
};

// Not pooled: releasing it deletes it, and the destructor counts.
class CountedPacket : public IPooledPacket {
public:
    // The packet holds length bytes of 'p', so 3 gives "ppp". The counter is kept by reference and
    // must outlive the packet, whose destructor writes to it.
    CountedPacket(std::size_t length, std::atomic<int>& destroyed) : bytes(length, 'p'), destroyed(destroyed) {}
    ~CountedPacket() override { ++destroyed; }
    unsigned char* data() override { return bytes.data(); }
    std::size_t size() const override { return bytes.size(); }
    void assign(const unsigned char* source, std::size_t length) override { bytes.assign(source, source + length); }

private:
    std::vector<unsigned char> bytes;
    std::atomic<int>& destroyed;
};

// Buffers of the pool that have not come back.
inline std::uint64_t buffersOut(BufferPool& pool)
{
    PoolStats stats;
    pool.getStats(stats);
    return stats.activeObjects;
}

} // namespace TransportTest
