// A datagram connection through a network device that the host registered: datagrams are written
// to and read from the host's device callback instead of sockets. While the transport runs, a
// reader thread "appTransRdr" keeps reading and a writer thread "appTransWrt" writes what the
// owner sends, so that a host device that is slow or fails costs its own group's datagrams, never
// the caller's thread: sends wait in a bounded queue (dropped, with a throttled line, when it is
// full), and reads that fail or return at once with nothing are spaced out.
//
// It closes as a UDP connection does: beginClose() waits for the writer only within the close's
// bound (CloseBound) and lets the receiver go; finishClose(), off the owner's queue, lets the writer
// give the device what is queued until CloseBound::finishMs after the close, discards what is left
// then (counted, logged), stops the device and waits for the reader. A host call that takes longer
// is left to return on its own; its thread then ends without touching anything of the owner's: not
// its receiver, not the pool its buffers come from, not its packets, so the owner, and the engine,
// may be gone by then. A datagram counts as sent once the device took it (its write returned 0 or
// more): one dropped, discarded, refused by the device or still in a write the close left behind
// has not left, and the mark of a transmission it belongs to is never passed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
    // How long the close's rest waits for the reader once the device is stopped (its time-out and a
    // margin), on the clock of the close's bounds; a reader still in the host then is left to end
    // on its own. On a device that still has a thread left behind by an earlier close, neither the
    // writer nor the reader is waited for.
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
    // Both steps of the close, in place: may wait until CloseBound::finishMs for a slow writer.
    bool stop() override;
    bool beginClose() override;
    void finishClose() override;
    // Buffers never reach the device: released at once.
    void enqueue(ReferencedBuffer* buffer) override;
    // Queued for the writer while the transport runs; dropped otherwise.
    void send(IPooledPacket* packet) override;
    // No datagram waits for the writer or is being written.
    bool isQueueEmpty() override;
    // The datagrams handed over so far; outboundFate tells what the device made of those between two
    // marks. Asked over and over while a transmission's end waits: a lock and a few comparisons.
    std::uint64_t outboundMark() override;
    OutboundFate outboundFate(std::uint64_t from, std::uint64_t to) override;
    int receive(IBuffer* buffer, int timeoutMs) override;

    // Datagrams dropped because the device did not take them fast enough, or discarded unsent by a
    // close or the device's withdrawal, since construction.
    std::uint64_t droppedWrites() const;

private:
    class Run;
    struct Ledger;
    // One of a run's two threads, as its stop sees it.
    struct ThreadState {
        bool ended = false;
        bool leftBehind = false; // counted on the device as overdue
    };

    static void readerThread(RefPtr<Run> run);
    static void writerThread(RefPtr<Run> run);
    // Waits until the deadline (on the close's clock) for one of the run's threads; joins it when
    // it ended (true), else lets it go.
    bool endThread(std::thread& thread, Run& ending, ThreadState Run::*state, const char* what, std::int64_t untilMs);

    const RefPtr<HostNetworkDevice> device;
    // What was handed over and what became of it: shared with every run, whose threads may outlive
    // the transport.
    const std::shared_ptr<Ledger> ledger;
    std::mutex runLock; // guards run and closing against send() from threads other than the owner's
    RefPtr<Run> run; // from a start to its close
    RefPtr<Run> closing; // from beginClose() to finishClose()
    std::int64_t finishByMs = 0; // owner's thread: the deadline of the close's rest
    bool closingOverdue = false; // owner's thread: the device had a thread left behind at the close
    std::thread reader;
    std::thread writer;
};
