// A datagram connection through a network device that the host registered: datagrams are written
// to and read from the host's device callback instead of sockets. While the transport runs, a
// reader thread "appTransRdr" keeps reading and a writer thread "appTransWrt" writes what the
// owner sends, so that a host device that is slow or fails costs its own group's datagrams, never
// the caller's thread: sends wait in a bounded queue (dropped, with a throttled line, when it is
// full), reads that fail or return at once with nothing are spaced out, and stop() waits for the
// threads only briefly (a host call that takes longer is left to return on its own; its thread
// then ends without touching anything of the owner's: not its receiver, not the pool its buffers
// come from, not its packets, so the owner, and the engine, may be gone by then).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/transport/HostNetworkDevice.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

class AppTransport : public IDatagramSocketConnection {
public:
    static constexpr std::size_t readBufferBytes = 4096;
    static constexpr int readTimeoutMs = 500;
    // Datagrams waiting for the device; past this a send is dropped.
    static constexpr std::size_t writeQueueLimit = 256;
    // How long stop() waits for the writer's call of the host to return, and for the reader's
    // (its time-out and a margin); a thread still in the host then is left to end on its own, and
    // the datagrams still queued for the writer are released unsent, counted and said in a line.
    // On a device that still has a thread left behind by an earlier stop, neither is waited for.
    static constexpr int writerStopWaitMs = 100;
    static constexpr int readerStopWaitMs = readTimeoutMs + 100;
    // Reads that fail, or come back well before their time-out with nothing, are followed by a
    // pause that doubles from the first to the last of these.
    static constexpr int firstReadPauseMs = 10;
    static constexpr int lastReadPauseMs = 500;

    AppTransport(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext,
                 RefPtr<HostNetworkDevice> device);
    // A device of its own (nobody withdraws it).
    AppTransport(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext,
                 NetworkDeviceCallback deviceCallback, std::uint16_t deviceId);
    // Stops the transport when the owner did not.
    ~AppTransport() override;

    // False when the device refuses to start or has been withdrawn.
    bool start() override;
    bool stop() override;
    // Buffers never reach the device: released at once.
    void enqueue(ReferencedBuffer* buffer) override;
    // Queued for the writer while the transport runs; dropped otherwise.
    void send(IPooledPacket* packet) override;
    // No datagram waits for the writer.
    bool isQueueEmpty() override;
    // Once no datagram waits for the writer: asked over and over while a transmission's end waits.
    OutboundFate outboundFate(std::uint64_t from, std::uint64_t to) override;
    int receive(IBuffer* buffer, int timeoutMs) override;

    // Datagrams dropped because the device did not take them fast enough, or released unsent by a
    // stop, since construction.
    std::uint64_t droppedWrites() const { return dropped.load(); }

private:
    class Run;
    // One of a run's two threads, as its stop sees it.
    struct ThreadState {
        bool ended = false;
        bool leftBehind = false; // counted on the device as overdue
    };

    static void readerThread(RefPtr<Run> run);
    static void writerThread(RefPtr<Run> run);
    // Waits up to waitMs for one of the run's threads; joins it when it ended (true), else lets it
    // go.
    bool endThread(std::thread& thread, Run& ending, ThreadState Run::*state, const char* what, int waitMs);

    const RefPtr<HostNetworkDevice> device;
    std::mutex runLock; // guards run against send() from threads other than the owner's
    RefPtr<Run> run; // from a start to its stop
    std::thread reader;
    std::thread writer;
    std::atomic<std::uint64_t> dropped{0};
};
