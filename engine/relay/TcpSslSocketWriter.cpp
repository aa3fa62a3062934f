/*
 * Takes buffers from callers into a queue and writes them to a TLS or QUIC connection from one
 * thread, as they are or wrapped in masked WebSocket frames. The thread started by start waits for
 * the handshake, then hands a pending pong or the front of the queue to writeBuffer. Each buffer
 * taken is later counted as settled, by the thread after its write or by stop when it discards the
 * rest; flush and isQueueEmpty rest on comparing the two counts. queueMutex guards the queue and
 * the pong data, while connectionMutex, when set, guards the use of the connection object.
 */
#include "engine/relay/TcpSslSocketWriter.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/QuicQs.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/OutboundGate.hpp"
#include "shared/platform/Platform.hpp"

namespace {

// How long a write waits for the socket before trying again; the loop also ends on stop.
constexpr int socketWaitMs = 50;

} // namespace

TcpSslSocketWriter::TcpSslSocketWriter() = default;

TcpSslSocketWriter::~TcpSslSocketWriter()
{
    stop();
}

void TcpSslSocketWriter::start(SSL* connection)
{
    if (running.load() || thread.joinable()) {
        return;
    }
    {
        // A ping of an earlier connection is not answered on this one.
        std::lock_guard<std::mutex> lock(queueMutex);
        pongPending = false;
    }
    ssl = connection;
    running.store(true);
    // Cleared before the thread exists, because the thread sets it on its way out; clearing it
    // afterwards could erase an early end and leave flush waiting for its full deadline.
    writerEnded.store(false);
    thread = std::thread(&TcpSslSocketWriter::writerThread, this);
}

// Waits only for what was taken before the call: with 12 taken and 9 settled it waits for 12,
// whatever is queued meanwhile. True means settled, which includes a buffer whose write failed;
// pongs are not counted.
bool TcpSslSocketWriter::flush(const CloseBound::Deadline& until)
{
    std::uint64_t mark = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        mark = takenBuffers;
    }
    (void)CloseBound::waitUntil([&] { return !running.load() || writerEnded.load() || settled() >= mark; }, until);
    return settled() >= mark;
}

void TcpSslSocketWriter::stop()
{
    stop(CloseBound::finishDeadline());
}

void TcpSslSocketWriter::stop(const CloseBound::Deadline& flushUntil)
{
    // A second caller waits here and then finds the thread joined and the queue empty.
    std::lock_guard<std::mutex> serialised(stopMutex);
    // What the link's groups queued leaves before the connection closes: a transmission's last
    // datagrams, a stream's unregistration.
    flush(flushUntil);
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Cleared under the queue's lock, so no enqueue can add a buffer after this, and the
        // writer cannot miss the wake-up between testing its condition and going to sleep.
        running.store(false);
        queued = queue.size();
    }
    wakeUp.notify_all();
    if (thread.joinable()) {
        // A write under way ends at its next look (within 50 ms once it runs); what it did not
        // write is discarded with the rest.
        getLogger()->d("TcpSslWriter", "{%p} stopping the writer, %zu messages queued", static_cast<void*>(this),
                       queued);
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::deque<RefPtr<ReferencedBuffer>> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Swapped out so that the buffers are released after the lock is given up.
        left.swap(queue);
    }
    // Three buffers left and one cut short are reported as 4, but the counters below rise by 3
    // only, as the writer has already counted its own.
    const std::size_t discarded = left.size() + cutShort.exchange(0, std::memory_order_relaxed);
    if (discarded != 0) {
        getLogger()->w("TcpSslWriter", "{%p} %zu queued messages discarded unwritten as the connection closes",
                       static_cast<void*>(this), discarded);
        // Raised before the settled count, so that a reader who acquires that count also sees how
        // many never left.
        discardedBuffers.fetch_add(left.size(), std::memory_order_release);
        settledBuffers.fetch_add(left.size(), std::memory_order_release);
        CloseBound::countDiscarded(discarded);
    }
    left.clear();
}

std::uint64_t TcpSslSocketWriter::taken()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return takenBuffers;
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!running.load()) {
            return;
        }
        queue.emplace_back(buffer);
        // Counted under the same lock as the insertion, so a mark taken by flush covers exactly
        // the buffers queued before it.
        ++takenBuffers;
    }
    wakeUp.notify_one();
}

// Holds one answer only: a newer ping overwrites one not yet answered. The payload is copied, and
// an empty one still gets a pong.
void TcpSslSocketWriter::queuePong(const unsigned char* payload, std::size_t length)
{
    if (length > sizeof pongPayload || (payload == nullptr && length > 0)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!running.load()) {
            return;
        }
        if (length > 0) {
            std::memcpy(pongPayload, payload, length);
        }
        pongLength = length;
        pongPending = true;
    }
    wakeUp.notify_one();
}

bool TcpSslSocketWriter::isQueueEmpty()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    // Compares counts instead of looking at the queue, because a buffer the writer has taken out
    // may still be on its way to the socket.
    return !running.load() || settled() >= takenBuffers;
}

bool TcpSslSocketWriter::handshakeFinished()
{
    std::unique_lock<std::mutex> lock;
    if (connectionMutex != nullptr) {
        lock = std::unique_lock<std::mutex>(*connectionMutex);
    }
    if (ssl == nullptr) {
        return false;
    }
    // A QUIC handshake is moved along by this call; over TCP the function only looks, so the
    // handshake has to be driven elsewhere.
    if (SSL_is_quic(ssl) == 1) {
        SSL_handle_events(ssl);
    }
    return SSL_is_init_finished(ssl) == 1;
}

void TcpSslSocketWriter::writerThread()
{
    platformSetThreadName("tcpSslWriter");
    // Whatever way it ends, a stop no longer waits for it.
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag.store(true); }
    } ended{writerEnded};
    // Buffers queued during the handshake wait. A stop also ends this loop, and the wait below
    // then returns at once.
    while (running.load() && !handshakeFinished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (;;) {
        RefPtr<ReferencedBuffer> buffer;
        bool answeringPing = false;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            wakeUp.wait(lock, [this] { return !running.load() || pongPending || !queue.empty(); });
            if (!running.load()) {
                return;
            }
            // A pong goes ahead of all queued data. It is copied into a reused buffer under the
            // lock, since queuePong may overwrite the payload as soon as the lock is free.
            if (pongPending) {
                if (!pong) {
                    pong = RefPtr<ReferencedBuffer>(new ReferencedBuffer(nullptr));
                }
                pong->assign(pongPayload, pongLength);
                pong->tag = flagRaw | flagWebSocketPong;
                pongPending = false;
                answeringPing = true;
                buffer = pong;
            } else {
                buffer = std::move(queue.front());
                queue.pop_front();
            }
        }
        // Written without queueMutex, so callers can go on queueing while the socket is slow.
        const bool written = writeBuffer(buffer.get());
        buffer.reset();
        // Pongs never enter the taken count, so they must stay out of the settled one too;
        // otherwise flush would return with data still unwritten.
        if (answeringPing) {
            pongsSent.fetch_add(written ? 1 : 0, std::memory_order_relaxed);
        } else {
            if (!written) {
                // Cut short by the stop, or by the connection's end: counted with what the stop
                // discards.
                cutShort.store(1, std::memory_order_relaxed);
                discardedBuffers.fetch_add(1, std::memory_order_release);
            }
            settledBuffers.fetch_add(1, std::memory_order_release);
        }
        if (!written) {
            // Later buffers wait in the queue until stop releases them.
            return;
        }
    }
}

// Appends one final frame to out, binary or pong. The length byte carries the mask bit: up to 125
// it holds the length itself, so 5 gives 0x85; 300 becomes FE 01 2C; 65536 becomes FF and eight
// bytes, highest first. Control frames are limited to 125 bytes, hence the refusal of a longer
// pong.
bool TcpSslSocketWriter::buildFrame(std::vector<unsigned char>& out, const unsigned char* payload, std::size_t length,
                                    bool pong, std::uint32_t mask)
{
    if (pong && length > 125) {
        return false;
    }
    out.push_back(pong ? 0x8A : 0x82);
    if (length <= 125) {
        out.push_back(static_cast<unsigned char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        out.push_back(0xFE);
        out.push_back(static_cast<unsigned char>(length >> 8));
        out.push_back(static_cast<unsigned char>(length));
    } else {
        out.push_back(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(length) >> shift));
        }
    }
    const unsigned char maskBytes[4] = {static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
                                        static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
    out.insert(out.end(), maskBytes, maskBytes + 4);
    for (std::size_t i = 0; i < length; ++i) {
        // Data bytes are inverted before masking, pong bytes are not, as a pong must return the
        // ping's payload. With mask byte 0x0F, 0x41 goes out as 0xB1 in a data frame and as 0x4E
        // in a pong.
        const unsigned char byte = pong ? payload[i] : static_cast<unsigned char>(~payload[i]);
        out.push_back(static_cast<unsigned char>(byte ^ maskBytes[i % 4]));
    }
    return true;
}

void TcpSslSocketWriter::shutDownSocket()
{
    // Only shut down: the descriptor is the link's, and its reader may be blocked on it.
    const int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

bool TcpSslSocketWriter::writeBuffer(ReferencedBuffer* buffer)
{
    OutboundGate::pass();
    // Held for the whole message, waits included, so the pieces of two messages cannot mix on the
    // connection.
    std::lock_guard<std::mutex> writeLock(writeMutex);
    unsigned char* bytes = buffer->data();
    std::size_t length = buffer->size();
    const bool raw = (buffer->tag & (flagRaw | flagWebSocketPong)) != 0;
    if (!raw && length >= ProtocolUtils::headerSize) {
        ProtocolUtils::MessageHeader::toNetworkOrder(bytes);
    }
    if (webSocket) {
        frame.clear();
        if (!buildFrame(frame, bytes, length, (buffer->tag & flagWebSocketPong) != 0, Crypto::randomUint32())) {
            shutDownSocket();
            return false;
        }
        bytes = frame.data();
        length = frame.size();
    }

    const bool quic = SSL_is_quic(ssl) == 1;
    std::size_t offset = 0;
    // A partial write moves offset on: after 100 of 300 bytes the next call offers the remaining
    // 200.
    while (running.load() && offset < length) {
        int result = 0;
        int error = SSL_ERROR_NONE;
        QuicQs::PollParameters wait;
        {
            // Held per write only, so the reader is never kept from the connection during a wait.
            std::unique_lock<std::mutex> lock;
            if (connectionMutex != nullptr) {
                lock = std::unique_lock<std::mutex>(*connectionMutex);
            }
            // SSL_get_error also looks at the thread's error queue, where an older entry would
            // make a mere retry look like a failure.
            ERR_clear_error();
            if (quic) {
                SSL_handle_events(ssl);
            }
            // The cap keeps the length within an int; anything beyond it goes out in later rounds.
            result = SSL_write(ssl, bytes + offset, static_cast<int>(std::min<std::size_t>(length - offset, 1 << 30)));
            if (result <= 0) {
                error = SSL_get_error(ssl, result);
                if (quic) {
                    // Taken while locked: the connection object is not safe for concurrent use.
                    wait = QuicQs::getPollParameters(ssl, socketWaitMs);
                }
            }
        }
        if (result > 0) {
            offset += static_cast<std::size_t>(result);
            continue;
        }
        // On these two errors offset stays as it is, so the next SSL_write repeats the same
        // pointer and length, as OpenSSL by default requires of a retry.
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            shutDownSocket();
            return false;
        }
        if (quic) {
            QuicQs::waitOnSocket(wait.descriptor, wait.waitMs, wait.read, wait.write);
            continue;
        }
        // TLS may need to read before it can write, so the event follows the error. The result of
        // poll does not matter: the loop tries again either way, and the short limit lets it
        // notice a stop.
        pollfd socketWait{SSL_get_fd(ssl), static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        ::poll(&socketWait, 1, socketWaitMs);
    }
    // A stop that came in the middle leaves the message unwritten.
    return offset == length;
}
