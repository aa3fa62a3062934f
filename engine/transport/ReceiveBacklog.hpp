// How far behind the network one receive road runs, for judging when a source fell silent. A
// source is silent when no datagram of it arrived for its inactivity limit; judged by the queue's
// own clock instead, every source whose datagrams wait behind a backlog (in "engineMainQ", in a
// relay link's "leafQ", or in a socket a reader put off) looks silent, and a talk still on the wire
// is ended and begun again as a second recording, its frames in between lost. Judged by one mark
// for the whole engine, a flood that keeps some sockets unread stops silence on every group, and
// two talks of one talker become one recording.
//
// So each road keeps its own: a ReceiveBacklog counts the datagrams its readers took that still
// wait (counted from where they were read to where their task ends, one atomic add per batch or
// message, not per datagram) and how far the handled ones reach; a ReadHold, one per socket a
// reader serves, says since when datagrams wait unread in that socket. caughtUpTo gives the time
// up to which every datagram the road took has been handled; a group judges silence by the least
// of those of its roads, its sockets' holds and its readers' lag.
//
// Several readers hand their rounds to one queue, each when its round ends, and a flooded
// reader's round can take seconds: a batch read later by one reader then runs before a batch
// another read earlier, so the newest arrival handled says nothing of what still waits. Each
// reading thread therefore keeps a lane of its own in the backlog (its batches run in the order
// it read them), and a lane with batches waiting holds the mark at the read-through time of the
// oldest of them: none of their datagrams arrived before it.
//
// All times are on the clock the road's arrivals are stamped with: the engine's.
#pragma once

#include <atomic>
#include <cstdint>

class ReceiveBacklog {
public:
    // Carried by what hands datagrams read at arrivalMs on, through every queue they wait in:
    // counted from its making until their task runs (handled) or is destroyed unrun (a queue
    // refusing or stopping, a datagram dropped on the way).
    class Waiting {
    public:
        Waiting() = default;
        // One reader handing on in order (a link's reader, its UDP side path on a backlog of its
        // own): what waits arrived no earlier than the earliest of what ran, and the backlog's
        // floor stays at the earliest of the oldest waiting.
        Waiting(ReceiveBacklog& backlog, int64_t arrivalMs, int64_t earliestMs = 0);
        // A reader thread's round, one of several readers' handing on to the queue: none of its
        // datagrams arrived before readThroughMs, what the thread had read everything up to.
        static Waiting inRound(ReceiveBacklog& backlog, int64_t arrivalMs, int64_t readThroughMs);
        Waiting(Waiting&& other) noexcept;
        Waiting& operator=(Waiting&& other) noexcept;
        ~Waiting() { leave(); }
        // The datagrams were handled (on the queue's thread): their arrival reading.
        int64_t handled();
        int64_t arrival() const { return arrivalMs; }
        // The earliest the datagrams can have arrived (they may have waited unread before their read).
        int64_t earliest() const { return earliestMs; }
        bool counted() const { return backlog != nullptr; }

    private:
        void leave();
        ReceiveBacklog* backlog = nullptr;
        int64_t arrivalMs = 0;
        int64_t earliestMs = 0;
        int64_t readThroughMs = 0;
        // The reading thread's lane, or none (noLane): counted on the backlog's one order.
        int lane = noLane;
    };

    // One socket's datagrams left unread by its reader (for want of buffers, or more than a pass
    // takes). Written by the socket's reader only; read by the expiry checks.
    class ReadHold {
    public:
        // Datagrams that arrived after sinceMs, at the earliest, wait unread. A hold while one is
        // still open keeps the earlier time.
        void held(const ReceiveBacklog& backlog, int64_t sinceMs);
        // The socket was read empty at nowMs: the hold ends once what was read has been handled.
        void drained(int64_t nowMs);
        // upTo, or the time since which datagrams of this socket wait unread or unhandled.
        int64_t heardUpTo(const ReceiveBacklog& backlog, int64_t upTo) const;
        // Reader thread: upTo, or the earlier time since which the hold, still open, lasts.
        int64_t heldSince(int64_t upTo) const;

    private:
        bool ended(const ReceiveBacklog& backlog) const;
        std::atomic<int64_t> sinceMs{0};
        // The lane of the socket's reader, whose batches carry what it read before the drain.
        std::atomic<int> lane{noLane};
        // When the reader last emptied the socket after a hold; 0 while the hold lasts.
        std::atomic<int64_t> drainedMs{0};
    };

    // The time up to which every datagram taken on this road has been handled, given the time
    // now; now itself when nothing waits (any thread).
    int64_t caughtUpTo(int64_t nowMs) const;

private:
    static constexpr int noLane = -1;
    static constexpr int lanes = 32;
    // The calling thread's lane, taken on its first use and given back when the thread ends;
    // noLane when every lane is taken (then its batches count on the backlog's one order).
    static int laneOfThisThread();

    // Of one reading thread: its batches run in the order it read them, and each reads through no
    // earlier than the one before.
    struct alignas(64) Lane {
        std::atomic<int64_t> waiting{0};
        // While batches wait: no later than the read-through time of the oldest of them.
        std::atomic<int64_t> floorMs{0};
        // The newest read time among its batches run; the queue's thread writes it.
        std::atomic<int64_t> handledArrivalMs{0};
    };

    // Everything waiting, in lanes or not.
    std::atomic<int64_t> waiting{0};
    // Handed on in order by one reader without a lane: what waits arrived after what ran last.
    std::atomic<int64_t> unlanedWaiting{0};
    // The newest arrival among the tasks without a lane run; the queue's thread writes it.
    std::atomic<int64_t> handledArrivalMs{0};
    // While tasks without a lane wait: no later than the earliest arrival of the oldest of them.
    // Not the newest arrival handled: a reader held before its read stamps what it then reads
    // late, and what waits behind the first of them handled arrived before that stamp.
    std::atomic<int64_t> unlanedFloorMs{0};
    // Lanes below this have been used: what caughtUpTo looks through.
    std::atomic<int> lanesUsed{0};
    Lane laneOf[lanes];
};
