#include "engine/transport/ReceivePoller.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "shared/memory/BufferPool.hpp"
#include "shared/net/TransportImpairmentTable.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"

namespace {
// Sockets read in one round, between which commands, timers and the round gap run.
constexpr std::size_t maxEvents = 64;
std::atomic<std::int64_t> roundGapUs{ReceivePoller::defaultRoundGapUs};
std::atomic<IClock*> readClock{nullptr};
// The round's read-through time on a poller's thread; none elsewhere.
thread_local std::int64_t threadRoundReadThroughMs = INT64_MIN;
// Long enough for the engine to work off part of its backlog, short against what a socket's
// buffer holds.
constexpr std::chrono::milliseconds holdOffPause{2};
} // namespace

// The batch area is left unzeroed on purpose: every read sets each header field it uses.
ReceivePoller::ReceivePoller() : receiveBatch(new ReceiveBatch) {}

void ReceivePoller::setRoundGapUs(std::int64_t microseconds)
{
    roundGapUs.store(std::clamp<std::int64_t>(microseconds, 0, maxRoundGapUs), std::memory_order_relaxed);
}

ReceivePoller::~ReceivePoller()
{
    stop();
}

void ReceivePoller::stop()
{
    if (thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake();
        thread.join();
    }
    threadId = std::thread::id();
    epollForReaders.store(-1, std::memory_order_release);
    if (epollFd >= 0) {
        ::close(epollFd);
        epollFd = -1;
    }
    if (eventFd >= 0) {
        ::close(eventFd);
        eventFd = -1;
    }
    watched.clear();
    deferred.clear();
    deferredMarks.clear();
}

bool ReceivePoller::start()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = false;
    }
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || eventFd < 0) {
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = eventFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, eventFd, &event) != 0) {
        return false;
    }
    epollForReaders.store(epollFd, std::memory_order_release);
    try {
        thread = std::thread(&ReceivePoller::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    threadId = thread.get_id();
    return true;
}

void ReceivePoller::wake()
{
    const std::uint64_t one = 1;
    // A full counter already wakes the poller; nothing else can make this fail.
    (void)::write(eventFd, &one, sizeof(one));
}

std::size_t ReceivePoller::clientCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return attachedCount;
}

bool ReceivePoller::isAttached(Client* client)
{
    std::lock_guard<std::mutex> lock(mutex);
    return client->attached;
}

void ReceivePoller::attach(Client* client)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        client->attached = true;
        client->detachPending = false;
        ++attachedCount;
        first = commands.empty();
        commands.push_back({client, commandAttach});
    }
    // One wake-up per batch of commands: the poller takes them all at once.
    if (first) {
        wake();
    }
}

void ReceivePoller::post(Client* client, int command)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!client->attached) {
            return;
        }
        first = commands.empty();
        commands.push_back({client, command});
    }
    if (first) {
        wake();
    }
}

bool ReceivePoller::detach(Client* client)
{
    if (isPollerThread()) {
        if (!isAttached(client)) {
            return true;
        }
        if (client != current) {
            detachNow(client);
            return true;
        }
        // Its own handler asked: the handler still runs on this stack.
        std::lock_guard<std::mutex> lock(mutex);
        if (!client->detachPending) {
            client->detachPending = true;
            commands.push_back({client, commandDetach});
        }
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!client->attached) {
        return true;
    }
    if (!client->detachPending) {
        client->detachPending = true;
        const bool first = commands.empty();
        commands.push_back({client, commandDetach});
        if (first) {
            wake();
        }
    }
    detached.wait(lock, [client] { return !client->attached; });
    return true;
}

void ReceivePoller::detachNow(Client* client)
{
    if (!isAttached(client)) {
        return;
    }
    // Once detached, its owner may be gone before the round ends: the buffers the round took
    // ahead from that owner's pool go back first.
    if (roundBuffers) {
        roundBuffers.reset();
        roundBuffers.emplace();
    }
    Client* const previous = current;
    current = client;
    if (client->roundEndWanted) {
        client->roundEndWanted = false;
        std::replace(roundEnds.begin(), roundEnds.end(), client, static_cast<Client*>(nullptr));
        client->onPollerRoundEnd();
    }
    client->onPollerDetached();
    current = previous;
    cancelTimer(client);
    for (Client*& entry : watched) {
        if (entry == client) {
            entry = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        client->attached = false;
        client->detachPending = false;
        --attachedCount;
        // What was posted for it meanwhile must not reach an object that may be gone.
        commands.erase(
            std::remove_if(commands.begin(), commands.end(), [client](const Command& c) { return c.client == client; }),
            commands.end());
    }
    detached.notify_all();
}

bool ReceivePoller::watch(Client* client, int fd)
{
    if (fd < 0) {
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    if (static_cast<std::size_t>(fd) >= watched.size()) {
        watched.resize(static_cast<std::size_t>(fd) + 1, nullptr);
        deferredMarks.resize(watched.size(), false);
        deferred.reserve(watched.size()); // each descriptor is in it at most once
        // The eventfd beside every socket, so a wait never leaves a ready one out.
        if (readyEvents.size() < watched.size() + 1)
            readyEvents.resize(std::max(watched.size() + 1, readyEvents.size() * 2));
    }
    watched[static_cast<std::size_t>(fd)] = client;
    return true;
}

void ReceivePoller::unwatch(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= watched.size() || watched[static_cast<std::size_t>(fd)] == nullptr) {
        return;
    }
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    watched[static_cast<std::size_t>(fd)] = nullptr;
}

void ReceivePoller::setTimer(Client* client, std::int64_t deadlineMs)
{
    cancelTimer(client);
    client->timer = timers.emplace(deadlineMs, client);
    client->timerSet = true;
}

void ReceivePoller::endRoundFor(Client* client)
{
    if (!client->roundEndWanted) {
        client->roundEndWanted = true;
        roundEnds.push_back(client);
    }
}

void ReceivePoller::endRound()
{
    // By index, skipping clients detached meanwhile (a detach ends their round itself).
    for (std::size_t i = 0; i < roundEnds.size(); ++i) {
        Client* client = roundEnds[i];
        if (client == nullptr) {
            continue;
        }
        client->roundEndWanted = false;
        current = client;
        client->onPollerRoundEnd();
        current = nullptr;
    }
    roundEnds.clear();
}

void ReceivePoller::cancelTimer(Client* client)
{
    if (client->timerSet) {
        timers.erase(client->timer);
        client->timerSet = false;
    }
}

void ReceivePoller::pauseUnlessCommanded(std::int64_t ns)
{
    // A detach waits for the next round: paused for every one, a stop of thousands of groups waits
    // a pause per connection.
    pollfd command{eventFd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    (void)::ppoll(&command, 1, &timeout, nullptr);
}

void ReceivePoller::run()
{
    platformSetThreadName("udpPoller");
    if (readyEvents.size() < maxEvents)
        readyEvents.resize(maxEvents);
    // A poller started again begins with a wait: what an earlier run found ready is stale.
    sweepNext = sweepEnd = 0;
    for (;;) {
        int timeoutMs = -1;
        if (!timers.empty()) {
            const std::int64_t wait = timers.begin()->first - Utils::getMonotonicMs();
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60000));
        }
        bool commandsWaiting = false;
        if (sweepNext >= sweepEnd) {
            // Whatever reaches a socket from here on is found by this wait or the next sweep's: once
            // the sweep after this one has ended, everything that arrived before this wait began has
            // been read. So a sweep reads through the start of the wait before the previous one.
            const std::int64_t previousWaitMs = waitBeganMs;
            waitBeganMs = readClockMs();
            const std::int64_t sweepReadThroughMs = previousWaitMs != 0 ? previousWaitMs : waitBeganMs;
            const bool waitsForNetwork = deferred.empty();
            if (waitsForNetwork)
                publishWaiting(sweepReadThroughMs);
            const int ready = epoll_wait(epollFd, readyEvents.data(), static_cast<int>(readyEvents.size()),
                                         waitsForNetwork ? timeoutMs : 0);
            // Woken, with what woke it still in its sockets and nothing of it published: where a
            // poller without CPU stands, so the tests' hold stops it here.
            waitWhileHeldForTesting(true);
            sweepNext = 0;
            sweepEnd = ready > 0 ? static_cast<std::size_t>(ready) : 0;
            roundReadThroughMs = sweepReadThroughMs;
            threadRoundReadThroughMs = roundReadThroughMs;
            publishRound();
        } else {
            // No wait this round, so nothing else takes the wake-ups of commands posted meanwhile:
            // left set, they would cut every pause short.
            std::uint64_t count = 0;
            commandsWaiting = ::read(eventFd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
            waitWhileHeldForTesting(false);
        }
        const std::int64_t wokeNs = Utils::getMonotonicNs();
        wokeMs = wokeNs / 1000000;
        int socketsReady = 0;
        std::optional<ImpairmentSnapshotScope> impairments;
        if (sweepNext < sweepEnd || !deferred.empty()) {
            roundBuffers.emplace();
            impairments.emplace();
        }
        readDeferred(socketsReady);
        for (const std::size_t roundEnd = std::min(sweepEnd, sweepNext + maxEvents); sweepNext < roundEnd;) {
            // A copy: a handler that watches a new descriptor may grow the list.
            const epoll_event event = readyEvents[sweepNext++];
            const int fd = event.data.fd;
            if (fd == eventFd) {
                std::uint64_t count = 0;
                (void)::read(eventFd, &count, sizeof(count));
                commandsWaiting = true;
                continue;
            }
            // Null when the client let go of the descriptor earlier in this round.
            Client* client =
                static_cast<std::size_t>(fd) < watched.size() ? watched[static_cast<std::size_t>(fd)] : nullptr;
            if (client == nullptr || deferredMarks[static_cast<std::size_t>(fd)]) {
                continue; // a waiting one keeps its place in the line
            }
            ++socketsReady;
            if (readClient(client, event.events)) {
                deferredMarks[static_cast<std::size_t>(fd)] = true;
                deferred.push_back(fd);
            }
        }
        // What the round read goes on before anything else runs, a detach included.
        endRound();
        roundBuffers.reset();
        impairments.reset();
        runTimers();
        if (commandsWaiting) {
            std::lock_guard<std::mutex> lock(mutex);
            if (quit) {
                break;
            }
        }
        runCommands();
        // What timers and commands read (a rejoin's drain, a retired socket) goes on too before the
        // poller waits: a waiting poller has handed on everything it read.
        endRound();
        if (holdOffWanted) {
            holdOffWanted = false;
            pauseUnlessCommanded(std::chrono::duration_cast<std::chrono::nanoseconds>(holdOffPause).count());
        } else if (socketsReady >= 2) {
            // Busy: the next round starts a gap after this one did, so that it finds more
            // sockets ready and reads more datagrams for each wake-up, each epoll_wait and each
            // hand-off to the engine. A quiet poller, one talker, reads at once.
            const std::int64_t gapNs = roundGapUs.load(std::memory_order_relaxed) * 1000;
            const std::int64_t left = wokeNs + gapNs - Utils::getMonotonicNs();
            if (left > 0) {
                pauseUnlessCommanded(left);
            }
        }
    }
    platformForgetThreadName();
}

void ReceivePoller::publishWaiting(std::int64_t sweepReadThroughMs)
{
    waitSweepReadThroughMs.store(sweepReadThroughMs, std::memory_order_relaxed);
    waitSerial.store(waitSerial.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    publishedReadThroughMs.store(waitingForNetwork, std::memory_order_release);
}

void ReceivePoller::publishRound()
{
    publishedReadThroughMs.store(roundReadThroughMs, std::memory_order_release);
    const std::uint64_t serial = waitSerial.load(std::memory_order_relaxed);
    if (serial % 2 != 0)
        waitSerial.store(serial + 1, std::memory_order_release);
}

std::int64_t ReceivePoller::lagMs() const
{
    const std::int64_t readThrough = publishedReadThroughMs.load(std::memory_order_acquire);
    const std::int64_t through = readThrough != waitingForNetwork ? readThrough : waitingReadThroughMs();
    return std::max<std::int64_t>(0, readClockMs() - through);
}

std::int64_t ReceivePoller::waitingReadThroughMs() const
{
    // A poller in epoll_wait has read everything that had arrived when it looked last, unless a
    // datagram woke it and its thread has not run since (held up, or without CPU): then its next
    // sweep reads it, and until that sweep has run the floor is what the sweep reads through. The
    // kernel knows which: the epoll set is readable while any of its descriptors is, and a look
    // with no time-out takes nothing from it.
    const std::uint64_t serial = waitSerial.load(std::memory_order_acquire);
    const std::int64_t ifWoken = waitSweepReadThroughMs.load(std::memory_order_acquire);
    if (serial % 2 != 0 && foundReadySerial.load(std::memory_order_relaxed) == serial)
        return ifWoken;
    const std::int64_t lookedAt = readClockMs();
    const std::int64_t idleAt = foundIdleAtMs.load(std::memory_order_relaxed);
    // Found idle within this millisecond: a look now would say no more.
    if (idleAt == lookedAt)
        return idleAt;
    pollfd set{epollForReaders.load(std::memory_order_acquire), POLLIN, 0};
    const int found = set.fd >= 0 ? ::poll(&set, 1, 0) : 0;
    if (found != 0) {
        // Readable, or the look failed: the sweep's bound holds either way.
        if (serial % 2 != 0)
            foundReadySerial.store(serial, std::memory_order_relaxed);
        return ifWoken;
    }
    // Nothing ready: everything that arrived before the look was read and handed on, provided the
    // poller waited all along (woken meanwhile, it may hold reads not yet handed on).
    if (serial % 2 == 0 || waitSerial.load(std::memory_order_acquire) != serial)
        return ifWoken;
    std::int64_t known = idleAt;
    while (known < lookedAt && !foundIdleAtMs.compare_exchange_weak(known, lookedAt, std::memory_order_relaxed)) {}
    return lookedAt;
}

std::int64_t ReceivePoller::readClockMs()
{
    IClock* const clock = readClock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock->nowMs() : Utils::getMonotonicMs();
}

std::int64_t ReceivePoller::roundLagOnThisThread()
{
    if (threadRoundReadThroughMs == INT64_MIN)
        return 0;
    return std::max<std::int64_t>(0, readClockMs() - threadRoundReadThroughMs);
}

void ReceivePoller::setReadClockForTesting(IClock* clock)
{
    readClock.store(clock);
}

void ReceivePoller::holdForTesting(bool held)
{
    {
        std::lock_guard<std::mutex> lock(testHoldMutex);
        testHeld = held;
        testHoldAsked.store(held, std::memory_order_relaxed);
        testHoldAtWake.store(false, std::memory_order_relaxed);
    }
    testHoldChanged.notify_all();
    if (held)
        wake();
}

void ReceivePoller::holdAtNextWakeForTesting()
{
    std::lock_guard<std::mutex> lock(testHoldMutex);
    testHeld = true;
    testHoldAtWake.store(true, std::memory_order_relaxed);
}

void ReceivePoller::waitWhileHeldForTesting(bool woken)
{
    if (woken && testHoldAtWake.load(std::memory_order_relaxed) && testHoldAtWake.exchange(false))
        testHoldAsked.store(true, std::memory_order_relaxed);
    if (!testHoldAsked.load(std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> lock(testHoldMutex);
    testHoldReached.store(testHeld);
    testHoldChanged.wait(lock, [this] { return !testHeld; });
    testHoldReached.store(false);
}

void ReceivePoller::readDeferred(int& socketsReady)
{
    // Room is the engine's, shared by every client, or a client's own: one still without room
    // keeps its place and the next is tried, up to a round's worth of them in a row.
    std::size_t kept = 0;
    std::size_t next = 0;
    std::size_t refusedInARow = 0;
    for (; next < deferred.size() && refusedInARow < maxEvents; ++next) {
        const int fd = deferred[next];
        // The descriptor may have been let go meanwhile, or even reused: a read finds it empty.
        Client* client = watched[static_cast<std::size_t>(fd)];
        if (client == nullptr) {
            deferredMarks[static_cast<std::size_t>(fd)] = false;
            continue;
        }
        ++socketsReady;
        if (readClient(client, EPOLLIN)) {
            deferred[kept++] = fd;
            ++refusedInARow;
        } else {
            deferredMarks[static_cast<std::size_t>(fd)] = false;
            refusedInARow = 0;
        }
    }
    deferred.erase(deferred.begin() + static_cast<std::ptrdiff_t>(kept),
                   deferred.begin() + static_cast<std::ptrdiff_t>(next));
}

bool ReceivePoller::readClient(Client* client, std::uint32_t events)
{
    const bool earlier = holdOffWanted;
    holdOffWanted = false;
    current = client;
    client->onPollerReadable(events);
    current = nullptr;
    const bool heldOff = holdOffWanted;
    holdOffWanted = earlier || heldOff;
    return heldOff;
}

void ReceivePoller::runTimers()
{
    const std::int64_t now = Utils::getMonotonicMs();
    while (!timers.empty() && timers.begin()->first <= now) {
        Client* client = timers.begin()->second;
        timers.erase(timers.begin());
        client->timerSet = false;
        current = client;
        client->onPollerTimer();
        current = nullptr;
    }
}

void ReceivePoller::runCommands()
{
    for (;;) {
        Command next{};
        {
            // One at a time: a handler may detach a client whose commands are still queued.
            std::lock_guard<std::mutex> lock(mutex);
            if (commands.empty()) {
                return;
            }
            next = commands.front();
            commands.pop_front();
        }
        if (next.command == commandDetach) {
            detachNow(next.client);
            continue;
        }
        current = next.client;
        if (next.command == commandAttach) {
            next.client->onPollerAttached();
        } else {
            next.client->onPollerCommand(next.command);
        }
        current = nullptr;
    }
}
