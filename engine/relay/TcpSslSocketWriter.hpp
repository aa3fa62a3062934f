// Writes everything a relay link sends to its TLS connection, in order, from a thread of its own:
// the relay header turned to network order, inside a masked WebSocket frame when the connection
// is a WebSocket, partial writes continued. A write error shuts the connection's socket down,
// which ends the connection for the link's reader as well; the descriptor stays the link's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/relay/IReferencedBufferQueue.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/CloseBound.hpp"

typedef struct ssl_st SSL;

class TcpSslSocketWriter : public IReferencedBufferQueue {
public:
    TcpSslSocketWriter();
    ~TcpSslSocketWriter() override;
    TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
    TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;

    // The mutex the link's reader holds around its own use of the connection; null for none. Set
    // before start.
    void setConnectionMutex(std::mutex* mutex) { connectionMutex = mutex; }
    void setWebSocket(bool on) { webSocket = on; }

    // Starts writing to ssl (not owned) once its handshake has finished; nothing while running.
    void start(SSL* ssl);

    // Ends the thread and releases whatever is still queued (counted and logged), once the writer
    // has written it or flushUntil has passed (a write that cannot go on, a server that stopped
    // reading), or at once when the writer ended. Without a deadline: CloseBound::finishMs.
    void stop(const CloseBound::Deadline& flushUntil);
    void stop();
    // Waits, as stop does, until what was taken so far is written, the writer ended or until has
    // passed; true when it was written. Not on the writer's thread.
    bool flush(const CloseBound::Deadline& until);

    // Ignored (no reference taken) while stopped.
    void enqueue(ReferencedBuffer* buffer) override;
    // A WebSocket pong answering a ping with this payload (at most 125 bytes; longer is ignored),
    // written before the next queued message. One waits at most: a later ping's payload replaces
    // the one not yet written, as answering the latest ping is enough. Ignored while stopped; not
    // counted in taken() and settled().
    void queuePong(const unsigned char* payload, std::size_t length);
    // Pongs written since start (tests).
    std::uint64_t pongsWritten() const { return pongsSent.load(std::memory_order_relaxed); }
    // True once everything taken has been written (or released): a buffer being written is not.
    bool isQueueEmpty() override;
    // Buffers taken since construction, and those written or released since: every buffer taken
    // up to a count has left the process once settled() reaches it. Any thread.
    std::uint64_t taken();
    std::uint64_t settled() const { return settledBuffers.load(std::memory_order_acquire); }
    // Of those settled, the ones released unwritten (or cut short): counted before they settle, so
    // a caller that sees a buffer settled sees its discard too. Any thread.
    std::uint64_t discarded() const { return discardedBuffers.load(std::memory_order_acquire); }

    // Appends one masked client frame of payload to frame: binary with every byte complemented,
    // or pong. False (frame untouched) for a pong over 125 bytes.
    static bool buildFrame(std::vector<unsigned char>& frame, const unsigned char* payload, std::size_t length,
                           bool pong, std::uint32_t mask);

private:
    void writerThread();
    // False when the write failed and the socket was shut down, or a stop ended it before the
    // whole message was written.
    bool writeBuffer(ReferencedBuffer* buffer);
    bool handshakeFinished();
    void shutDownSocket();

    SSL* ssl = nullptr;
    std::mutex* connectionMutex = nullptr;
    bool webSocket = false;
    std::atomic<bool> running{false};
    std::thread thread;

    std::mutex queueMutex;
    std::condition_variable wakeUp;
    std::deque<RefPtr<ReferencedBuffer>> queue; // guarded by queueMutex
    std::uint64_t takenBuffers = 0; // guarded by queueMutex
    std::atomic<std::uint64_t> settledBuffers{0};
    std::atomic<std::uint64_t> discardedBuffers{0};
    // Serialises stops: the link's queue and its destruction may both stop the writer.
    std::mutex stopMutex;
    std::atomic<bool> writerEnded{true};
    // The message whose write failed or a stop cut short (0 or 1), counted by the stop.
    std::atomic<std::size_t> cutShort{0};

    // The pong waiting for the writer: its payload, guarded by queueMutex; the buffer the writer
    // writes it from is the writer's own, filled under the lock and reused.
    unsigned char pongPayload[125] = {};
    std::size_t pongLength = 0; // guarded by queueMutex
    bool pongPending = false; // guarded by queueMutex
    RefPtr<ReferencedBuffer> pong; // writer thread only
    std::atomic<std::uint64_t> pongsSent{0};

    std::mutex writeMutex; // held for the whole of one buffer's write
    std::vector<unsigned char> frame; // writer thread only; keeps its capacity
};
