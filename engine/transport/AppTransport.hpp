// A datagram connection through a network device that the host registered: datagrams are written
// to and read from the host's device callback instead of sockets. A reader thread "appTransRdr"
// keeps reading while the transport runs; sends go to the device on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/transport/IDatagramSocketConnection.hpp"
#include "engine/transport/NetworkDeviceHooks.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

class AppTransport : public IDatagramSocketConnection {
public:
    static constexpr std::size_t readBufferBytes = 4096;
    static constexpr int readTimeoutMs = 500;

    AppTransport(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext,
                 NetworkDeviceCallback deviceCallback, std::uint16_t deviceId);
    // Stops the transport when the owner did not. Not to be called from the transport's own
    // receiver callbacks (stop() may be).
    ~AppTransport() override;

    // False when the device refuses to start.
    bool start() override;
    bool stop() override;
    // Buffers never reach the device: released at once.
    void enqueue(ReferencedBuffer* buffer) override;
    // Written to the device at once, on the caller's thread.
    void send(IPooledPacket* packet) override;
    // Nothing is ever queued.
    bool isQueueEmpty() override;
    int receive(IBuffer* buffer, int timeoutMs) override;

private:
    // The byte count of a device read, or below 1 when nothing usable was read.
    int readFromDevice(unsigned char* buffer, int timeoutMs);
    void readerThread();

    const std::uint16_t deviceId;
    const NetworkDeviceCallback deviceCallback; // not owned
    unsigned char readBuffer[readBufferBytes]; // reader thread only
    std::atomic<bool> running{false};
    OstrelSemaphore readerStarted;
    OstrelSemaphore readerDone;
    std::thread reader;
};
