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
// Several readers hand their datagrams to one queue: pollers when their rounds end, a flooded one
// after seconds; host network device readers and relay links' threads one datagram at a time, each
// between its read and its hand-off for as long as its thread gets no CPU. A datagram one thread
// read later then runs before one another read earlier, so the newest arrival handled says nothing
// of what still waits. Each thread that hands datagrams on therefore keeps a lane of its own in the
// backlog (its datagrams run in the order it handed them on), and a lane with datagrams waiting
// holds the mark at the earliest the oldest of them can have arrived. A thread past the lanes
// there are shares one overflow lane, which holds the mark at the earliest of everything it took
// since it was last empty (never raised by what ran: its threads' datagrams run in no one order).
//
// All times are on the clock the road's arrivals are stamped with: the engine's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class ReceiveBacklog {
public:
    ReceiveBacklog() = default;
    ReceiveBacklog(const ReceiveBacklog&) = delete;
    ReceiveBacklog& operator=(const ReceiveBacklog&) = delete;
    ~ReceiveBacklog();

    // Carried by what hands datagrams read at arrivalMs on, through every queue they wait in:
    // counted from its making until their task runs (handled) or is destroyed unrun (a queue
    // refusing or stopping, a datagram dropped on the way), on the lane of the thread that made it.
    class Waiting {
    public:
        Waiting() = default;
        // A datagram (or message) one reader thread hands on, read at arrivalMs and arrived no
        // earlier than earliestMs (0: at arrivalMs); the reader's later ones arrived no earlier.
        Waiting(ReceiveBacklog& backlog, int64_t arrivalMs, int64_t earliestMs = 0);
        // A reader thread's round: none of its datagrams arrived before readThroughMs, what the
        // thread had read everything up to.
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
        void enter(ReceiveBacklog& owner);
        void leave();
        ReceiveBacklog* backlog = nullptr;
        int64_t arrivalMs = 0;
        int64_t earliestMs = 0;
        // No datagram of this one, nor of what its thread hands on after it, arrived before this.
        int64_t floorMs = 0;
        // The reading thread's lane, or the overflow lane.
        int lane = overflowLane;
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
        // The lane of the socket's reader, whose datagrams carry what it read before the drain.
        std::atomic<int> lane{overflowLane};
        // When the reader last emptied the socket after a hold; 0 while the hold lasts.
        std::atomic<int64_t> drainedMs{0};
    };

    // The time up to which every datagram taken on this road has been handled, given the time
    // now; now itself when nothing waits (any thread).
    int64_t caughtUpTo(int64_t nowMs) const;

    // Threads that can hand datagrams on with a lane of their own, at once.
    static constexpr int lanes = 1024;
    // Tests: threads taking their lane from now on find only this many (0 .. lanes; below 0, all).
    static void limitLanesForTesting(int count);

private:
    static constexpr int overflowLane = -1;
    static constexpr int lanesPerBlock = 32;
    // The calling thread's lane, taken on its first use and given back once the thread has ended
    // and none of its datagrams waits in any backlog (a reader taking it before would hold the
    // ended one's floor for datagrams of its own that arrived earlier);
    // overflowLane when every lane is taken.
    static int laneOfThisThread();

    // Of one reading thread: its datagrams run in the order it handed them on, and each arrived
    // no earlier than the floor of the one before.
    struct alignas(64) Lane {
        std::atomic<int64_t> waiting{0};
        // While datagrams wait: no later than the floor of the oldest of them.
        std::atomic<int64_t> floorMs{0};
        // The newest read time among its datagrams run; the queue's thread writes it.
        std::atomic<int64_t> handledArrivalMs{0};
    };
    struct LaneBlock {
        Lane lanes[lanesPerBlock];
    };
    // The lane, its block made on the lane's first use here (by its own thread).
    Lane& laneFor(int lane);
    // A lane something entered: its block is made.
    Lane& enteredLane(int lane);
    const Lane* existingLane(int lane) const;

    // Everything waiting, in lanes or not.
    std::atomic<int64_t> waiting{0};
    // Lanes below this have been used: what caughtUpTo looks through.
    std::atomic<int> lanesUsed{0};
    std::atomic<LaneBlock*> blocks[lanes / lanesPerBlock] = {};
    // The overflow lane's count and floor, changed together under its lock.
    mutable std::mutex overflowLock;
    std::atomic<int64_t> overflowWaiting{0};
    std::atomic<int64_t> overflowFloorMs{0};
};
