// A queue that sends buffers in the order it takes them: the relay connection's writer and the
// UDP side path both take finished relay messages this way, so a producer does not care which
// path a message leaves on.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

class ReferencedBuffer;

class IReferencedBufferQueue {
public:
    // Bits of ReferencedBuffer::tag that the queues read. A pool hands buffers out with tag 0.
    // raw: the bytes are not a relay message, so the header is left alone.
    static constexpr unsigned flagRaw = 1;
    // On a WebSocket connection the bytes go out as the payload of a pong frame.
    static constexpr unsigned flagWebSocketPong = 2;

    virtual ~IReferencedBufferQueue() = default;
    // Offers one buffer for sending. The queue takes its own reference when it keeps the buffer;
    // the caller keeps, and later releases, its own either way.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    // True when nothing taken is still waiting to be sent. Any thread.
    virtual bool isQueueEmpty() = 0;
};
