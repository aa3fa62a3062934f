// One thread that serves the receive side of many datagram connections: an epoll set of their
// receive sockets, one timer per connection and a command queue, woken through an eventfd.
//
// A connection (a Client) is attached from any thread and then lives on the poller's thread: its
// set-up, reads, timers and commands all run there, one at a time, so a client needs no lock for
// the state it keeps on that thread. detach() returns only when the poller holds nothing of the
// client any more and will call none of its handlers again.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/memory/BufferPool.hpp"
#include "shared/text/IClock.hpp"

class ReceivePoller {
public:
    class Client {
    public:
        // Poller thread: attached; the client sets itself up.
        virtual void onPollerAttached() = 0;
        // Poller thread: detached; the client tears down. Nothing of it is called afterwards.
        virtual void onPollerDetached() = 0;
        // Poller thread: the descriptor the client watches is readable or in error (epoll events).
        virtual void onPollerReadable(std::uint32_t events) = 0;
        // Poller thread: the client's timer came due.
        virtual void onPollerTimer() = 0;
        // Poller thread: a command posted with post().
        virtual void onPollerCommand(int command) = 0;
        // Poller thread: the round in which the client asked for it (endRoundFor) ends.
        virtual void onPollerRoundEnd() = 0;

    protected:
        ~Client() = default;

    private:
        friend class ReceivePoller;
        bool attached = false; // guarded by the poller's mutex
        bool detachPending = false; // guarded by the poller's mutex
        bool timerSet = false; // poller thread only
        bool roundEndWanted = false; // poller thread only
        std::multimap<std::int64_t, Client*>::iterator timer; // poller thread only
    };

    // The datagrams one recvmmsg call takes, with the areas it fills: per datagram a slot, the
    // sender's address and a control area for the destination address. One per poller: its
    // clients run one at a time and hand on copies of what they read.
    static constexpr int batchSize = 32;
    static constexpr std::size_t slotBytes = 4096;
    struct ReceiveBatch {
        static constexpr std::size_t controlBytes = 128;
        mmsghdr messages[batchSize];
        iovec parts[batchSize];
        sockaddr_storage senders[batchSize];
        alignas(cmsghdr) unsigned char control[batchSize][controlBytes];
        unsigned char slots[batchSize][slotBytes];
    };

    // The least time from one busy round's start to the next: a poller that found several
    // sockets ready waits out the rest of it before it looks again. Process-wide, any thread;
    // clamped to 0 (none) .. maxRoundGapUs.
    static constexpr std::int64_t defaultRoundGapUs = 1000;
    static constexpr std::int64_t maxRoundGapUs = 20000;
    static void setRoundGapUs(std::int64_t microseconds);

    ReceivePoller();
    ReceivePoller(const ReceivePoller&) = delete;
    ReceivePoller& operator=(const ReceivePoller&) = delete;
    // Ends the thread; every client must have been detached.
    ~ReceivePoller();

    // Starts the thread; false when the epoll set, the eventfd or the thread cannot be made.
    // A poller that was stopped may be started again.
    bool start();
    // Ends the thread and closes the descriptors; every client must have been detached. Not on
    // the poller's own thread.
    void stop();

    // Any thread. The client's handlers run on the poller from now on, onPollerAttached first.
    void attach(Client* client);
    // Any thread. Off the poller thread: returns once the client is detached. On the poller
    // thread: detaches at once, unless the client's own handler is running (then it is detached
    // as soon as that returns) - the answer is true when it is done.
    bool detach(Client* client);
    // Any thread: whether the client is (still) attached.
    bool isAttached(Client* client);
    // Any thread: onPollerCommand(command) on the poller, in posting order; dropped when the
    // client is not attached.
    void post(Client* client, int command);

    // Poller thread only.
    bool watch(Client* client, int fd);
    void unwatch(int fd);
    void setTimer(Client* client, std::int64_t deadlineMs);
    void cancelTimer(Client* client);
    // onPollerRoundEnd for the client once the current round's handlers have run (at most once
    // a round), or before it is detached.
    void endRoundFor(Client* client);
    ReceiveBatch& batch() { return *receiveBatch; }
    // A client left readable datagrams unread for want of room downstream: once this round ends
    // the poller waits a moment before it looks again, rather than spin on sockets that stay
    // readable. The clients left unread are read first when room comes back, in the order they
    // were left.
    void holdOff() { holdOffWanted = true; }
    // Poller thread: sockets wait in line for room. A client then reads one batch a turn and goes
    // to the back of the line with what it left, so that a quiet socket waits behind a batch of
    // each flooded one, not behind everything each holds.
    bool hasLine() const { return !deferred.empty(); }
    // The monotonic time taken when the poller last woke.
    std::int64_t nowMs() const { return wokeMs; }

    // How far the poller has read, for judging silence: everything that arrived on its sockets
    // more than this long ago has been read, or is held by the client that left it unread. While
    // a sweep over the sockets one wait found ready runs (or the poller is held up, or gets no
    // CPU), the time since the start of the wait before the previous sweep. While it waits for the
    // network: 0 when none of its descriptors is ready; when one is (a datagram woke it, and its
    // thread has not run since), what the sweep it is about to run reads through, as if it ran.
    // Any thread; a zero-timeout poll of the epoll set at most once a millisecond a wait, only
    // while the poller waits, nothing on the poller's own road.
    std::int64_t lagMs() const;
    // Poller thread: the time up to which the poller had read everything when the current round
    // began - what a client that leaves datagrams unread in this round holds its sockets from.
    std::int64_t readThroughMs() const { return roundReadThroughMs; }
    // Tests: the poller stops before its next round until resumed, as if it got no CPU meanwhile;
    // woken from a wait, it stops before it publishes anything of what it woke for. holdForTesting
    // wakes it to stop at once; holdAtNextWakeForTesting lets whatever wakes it next (a datagram)
    // find it stopped.
    void holdForTesting(bool held);
    void holdAtNextWakeForTesting();
    // Tests: whether the poller is stopped at a hold now.
    bool isHeldForTesting() const { return testHoldReached.load(); }
    // The clock the pollers tell how far they read by (process-wide; tests drive their own, null:
    // the monotonic clock). Any thread.
    static std::int64_t readClockMs();
    // On a poller's thread, during a round: how long ago the time the round reads everything up to
    // was (0 on other threads).
    static std::int64_t roundLagOnThisThread();
    static void setReadClockForTesting(IClock* clock);

    bool isPollerThread() const { return std::this_thread::get_id() == threadId; }
    // Clients attached: what the pool balances on.
    std::size_t clientCount();

private:
    struct Command {
        Client* client;
        int command;
    };
    static constexpr int commandAttach = -1;
    static constexpr int commandDetach = -2;

    void run();
    void runCommands();
    void runTimers();
    void endRound();
    void detachNow(Client* client);
    // Reads what earlier rounds left waiting, in order.
    void readDeferred(int& socketsReady);
    // Calls the client's read handler; true when it left datagrams unread for want of room.
    bool readClient(Client* client, std::uint32_t events);
    void wake();
    // woken: just back from a wait for the network (where a hold at the next wake stops it).
    void waitWhileHeldForTesting(bool woken);
    // Before a wait for the network: what the sweep after it will read through, published so
    // that a reader of lagMs() can answer it while the poller is woken but not yet running.
    void publishWaiting(std::int64_t sweepReadThroughMs);
    void publishRound();
    // lagMs() of a poller that waits: how far it has read.
    std::int64_t waitingReadThroughMs() const;
    // Sleeps for ns, or less when a command is posted meanwhile.
    void pauseUnlessCommanded(std::int64_t ns);

    int epollFd = -1;
    int eventFd = -1;
    std::thread thread;
    std::thread::id threadId;

    std::mutex mutex;
    std::condition_variable detached; // with mutex: a client was detached
    std::deque<Command> commands; // guarded by mutex
    std::size_t attachedCount = 0; // guarded by mutex
    bool quit = false; // guarded by mutex

    // Poller thread only.
    std::vector<Client*> watched; // by descriptor
    std::multimap<std::int64_t, Client*> timers;
    std::vector<Client*> roundEnds; // clients that asked for onPollerRoundEnd this round
    Client* current = nullptr; // the client whose handler runs
    // A round takes a packet buffer per datagram: a few at a time, not a lock each.
    std::optional<BufferPool::BatchScope> roundBuffers;
    std::int64_t wokeMs = 0;
    bool holdOffWanted = false;
    // Taken before each wait for the network; the one before the previous sweep's wait is what a
    // round reads through (a socket it finds empty was empty since that wait began at least).
    std::int64_t waitBeganMs = 0;
    std::int64_t roundReadThroughMs = 0;
    static constexpr std::int64_t waitingForNetwork = INT64_MAX;
    std::atomic<std::int64_t> publishedReadThroughMs{waitingForNetwork};
    // While it waits: what the sweep after the wait reads through (the start of the wait before
    // the previous sweep). Whatever lies in a socket while the poller waits arrived after it: the
    // sweep before this wait read everything that had arrived before it.
    std::atomic<std::int64_t> waitSweepReadThroughMs{0};
    // Odd from just before a wait until the round after it has published its read-through; the
    // poller alone writes it. A reader that found nothing ready answers "read up to now" only when
    // the same wait lasted across its look.
    std::atomic<std::uint64_t> waitSerial{0};
    // The epoll set, for readers to look at while the poller waits (-1 when stopped).
    std::atomic<int> epollForReaders{-1};
    // What readers last found, so that many groups judging silence in one millisecond look once:
    // the latest time at which the waiting poller had nothing ready (everything that arrived
    // before it was read), and the wait (its serial) found with something ready.
    mutable std::atomic<std::int64_t> foundIdleAtMs{INT64_MIN};
    mutable std::atomic<std::uint64_t> foundReadySerial{0};
    std::mutex testHoldMutex;
    std::condition_variable testHoldChanged;
    bool testHeld = false; // guarded by testHoldMutex
    std::atomic<bool> testHoldAsked{false};
    std::atomic<bool> testHoldAtWake{false};
    std::atomic<bool> testHoldReached{false};
    // What one wait found ready: room for every descriptor watched, as a sweep that saw only some
    // of them could not tell that it had read everything up to a time. A round reads up to
    // maxEvents of them and the sweep goes on over the next rounds, so that a busy poller still
    // reads each socket once per sweep, several datagrams per read, and runs its commands (a
    // detach waits for them) after every few dozen sockets rather than after every ready one.
    std::vector<epoll_event> readyEvents;
    std::size_t sweepNext = 0;
    std::size_t sweepEnd = 0;
    // Descriptors whose client left datagrams unread for want of room, oldest first, each at most
    // once (marked by descriptor). Tried before anything new, and kept at their place while they
    // still find no room: epoll hands the ready sockets round in the same order every time, so the
    // ones late in a round when room ran out would be late in every round, and go unread for
    // seconds until their buffers overflowed while the main queue was busy.
    std::vector<int> deferred;
    std::vector<bool> deferredMarks;
    std::unique_ptr<ReceiveBatch> receiveBatch;
};
