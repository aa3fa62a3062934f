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
    // Ends the thread and releases whatever is still queued.
    void stop();

    // Ignored (no reference taken) while stopped.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;

    // Appends one masked client frame of payload to frame: binary with every byte complemented,
    // or pong. False (frame untouched) for a pong over 125 bytes.
    static bool buildFrame(std::vector<unsigned char>& frame, const unsigned char* payload, std::size_t length,
                           bool pong, std::uint32_t mask);

private:
    void writerThread();
    // False when the write failed and the socket was shut down.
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

    std::mutex writeMutex; // held for the whole of one buffer's write
    std::vector<unsigned char> frame; // writer thread only; keeps its capacity
};
