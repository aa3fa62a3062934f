// How far behind the network the receive path of one engine runs: the datagrams its readers took
// that still wait in "engineMainQ", and whether the readers left datagrams in their sockets for want
// of buffers. A source is silent when no datagram of it arrived for its inactivity limit; judged
// by the queue's own clock instead, every source whose datagrams wait behind a backlog (or in a
// socket the readers put off) looks silent, and a talk still on the wire is ended and begun again
// as a second recording, its frames in between lost. caughtUpTo gives the time up to which every
// datagram that arrived has been handled: the time an expiry check judges silence by.
//
// The counts are taken where datagrams are handed to the queue and where their task ends (run or
// dropped unrun): an atomic add each, per batch of datagrams, not per datagram.
#pragma once

#include <atomic>
#include <cstdint>

class ReceiveBacklog {
public:
    // After the last reader put off a read, datagrams that waited meanwhile may still be unread
    // (a poller visits its ready sockets over several rounds): the hold counts this much longer.
    static constexpr int64_t holdSettleMs = 1000;

    // Carried by a task that hands datagrams taken at arrivalMs to the queue: counted from its
    // making until the task runs (handled) or is destroyed unrun (a queue refusing or stopping).
    class Waiting {
    public:
        Waiting() = default;
        Waiting(ReceiveBacklog& backlog, int64_t arrivalMs);
        Waiting(Waiting&& other) noexcept;
        Waiting& operator=(Waiting&& other) noexcept;
        ~Waiting() { leave(); }
        // The task runs (on the queue's thread): the datagrams' arrival reading.
        int64_t handled();

    private:
        void leave();
        ReceiveBacklog* backlog = nullptr;
        int64_t arrivalMs = 0;
    };

    // A reader found no buffer room and left its datagrams in their sockets (reader threads).
    void readsHeld(int64_t nowMs);

    // The time up to which every datagram that arrived has been handled, given the queue's time
    // now; now itself when nothing waits (on the queue's thread).
    int64_t caughtUpTo(int64_t nowMs) const;

private:
    std::atomic<int64_t> waiting{0};
    // The newest arrival among the tasks run; the queue's thread writes it.
    std::atomic<int64_t> handledArrivalMs{0};
    std::atomic<int64_t> heldSinceMs{0};
    std::atomic<int64_t> lastHeldMs{0};
};
