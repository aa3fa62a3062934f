/*
 * Answers TCP health checks on one port with two threads. The acceptor opens the listening socket,
 * retrying with a growing delay, reports each connection to the owner, then closes it or parks it
 * in openConnections. The reader drains the parked connections and closes those whose peer has
 * gone. The eventfd wakeFd is written by stop and never read, so it stays readable and ends every
 * later wait of both threads at once. listenMutex guards listenSocket, and connectionsMutex guards
 * openConnections.
 */
#include "recorder/ExternalHealthCheckResponder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"

namespace {

const char* const TAG = "ExternalHealthCheckResponder";

// The shutdown ends the connection even if another descriptor still refers to the socket, which
// close alone would not do.
void closeConnection(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace

ExternalHealthCheckResponder::ExternalHealthCheckResponder(int listenPort, bool closeAtOnce,
                                                           IExternalHealthCheckNotifications* notifications,
                                                           Clock monotonicMs)
    : port(listenPort), immediateClose(closeAtOnce), owner(notifications),
      clock(monotonicMs ? std::move(monotonicMs) : Clock(&Utils::getMonotonicMs))
{
}

// A std::thread destroyed while joinable terminates the process, and both threads use this object.
ExternalHealthCheckResponder::~ExternalHealthCheckResponder()
{
    stop();
}

// Returns true once both threads run, not once the port is bound: a failed bind is retried in the
// background and shows only in the log.
bool ExternalHealthCheckResponder::start()
{
    if (running.load())
        return true;
    getLogger()->d(TAG, "{%p} starting on port %d", static_cast<void*>(this), port);
    // If this fails, wakeFd is negative and poll ignores it; the waits then end by their timeouts.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFailures = 0;
    listenFailureLines = LogThrottle(listenFailureLogIntervalMs);
    // Set before the threads exist, because their loops test it first and would otherwise end at
    // once.
    running = true;
    acceptorStarted.reset();
    acceptorStopped.reset();
    readerStarted.reset();
    readerStopped.reset();
    acceptor = std::thread([this] { acceptorThread(); });
    acceptorStarted.wait();
    reader = std::thread([this] { readerThread(); });
    readerStarted.wait();
    getLogger()->d(TAG, "{%p} started", static_cast<void*>(this));
    return true;
}

// Must not be called from onHealthCheck, which runs on the acceptor thread that stop waits for.
void ExternalHealthCheckResponder::stop()
{
    if (!running.load())
        return;
    getLogger()->d(TAG, "{%p} stopping", static_cast<void*>(this));
    // Cleared before the wake-up, so that a woken thread finds it false.
    running = false;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t written = ::write(wakeFd, &one, sizeof(one));
        (void)written;
    }
    {
        // Wakes an accept in progress; the descriptor itself stays open until the join so that
        // its number cannot be reused under the acceptor.
        std::lock_guard<std::mutex> lock(listenMutex);
        if (listenSocket >= 0)
            ::shutdown(listenSocket, SHUT_RDWR);
    }
    acceptorStopped.wait();
    if (acceptor.joinable())
        acceptor.join();
    closeListenSocket();
    readerStopped.wait();
    if (reader.joinable())
        reader.join();

    // Both threads are gone, so nothing is added any more, and what the reader closed has already
    // left the list: each descriptor is closed once.
    std::vector<int> copy;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        copy.swap(openConnections);
    }
    for (int fd : copy)
        closeConnection(fd);
    // Closed only now because both threads polled it until they ended.
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    getLogger()->d(TAG, "{%p} stopped", static_cast<void*>(this));
}

size_t ExternalHealthCheckResponder::openConnectionCount()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return openConnections.size();
}

// Resetting to -1 under the lock keeps stop from shutting down a number that has since been
// reused; repeated calls do nothing.
void ExternalHealthCheckResponder::closeListenSocket()
{
    std::lock_guard<std::mutex> lock(listenMutex);
    if (listenSocket >= 0) {
        ::shutdown(listenSocket, SHUT_RDWR);
        ::close(listenSocket);
        listenSocket = -1;
    }
}

// Waits on wakeFd instead of sleeping, so that stop cuts the delay short.
void ExternalHealthCheckResponder::pause(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    pollfd p = {wakeFd, POLLIN, 0};
    ::poll(&p, 1, milliseconds);
}

// Counts the failure even when the throttle returns null and the line is dropped, so the later
// success message gives the full number.
void ExternalHealthCheckResponder::logListenFailure(const char* step, int error)
{
    listenFailures.fetch_add(1);
    const char* note = listenFailureLines.admit(clock());
    if (note != nullptr)
        getLogger()->e(TAG, "{%p} %s on port %d failed, errno=%d%s", static_cast<void*>(this), step, port, error, note);
}

void ExternalHealthCheckResponder::acceptorThread()
{
    platformSetThreadName("extHcAcceptor");
    acceptorStarted.notify();
    void* self = static_cast<void*>(this);
    uint64_t count = 0;
    uint64_t failuresTold = 0;
    int delayMs = 0;

    while (running.load()) {
        pause(delayMs);
        closeListenSocket();
        // stop may have come during the pause; without this test a new socket would be opened for
        // nothing.
        if (!running.load())
            break;

        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = false;
        if (fd < 0) {
            logListenFailure("socket()", errno);
        } else {
            int on = 1;
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            // The cast would turn 70000 into port 4464; the range test below refuses such a value
            // before bind.
            address.sin_port = htons(static_cast<uint16_t>(port));
            if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
                logListenFailure("setsockopt()", errno);
            else if (port < 0 || port > 65535)
                logListenFailure("bind()", EINVAL);
            else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                logListenFailure("bind()", errno);
            else if (::listen(fd, 5) != 0)
                logListenFailure("listen()", errno);
            else
                ok = true;
        }
        if (!ok) {
            if (fd >= 0)
                ::close(fd);
            // Waits 100 ms after the first failure, 200 after the second, and 1000 from the tenth
            // on.
            delayMs = std::min(delayMs + 100, 1000);
            continue;
        }
        // The count runs from start: three failures are told as 3, and two more before the next
        // success as 5.
        if (listenFailures.load() > failuresTold) {
            failuresTold = listenFailures.load();
            getLogger()->i(TAG, "{%p} listening on port %d after %llu failed attempts", self, port,
                           static_cast<unsigned long long>(failuresTold));
        }
        {
            std::lock_guard<std::mutex> lock(listenMutex);
            listenSocket = fd;
        }
        delayMs = 0;

        while (running.load()) {
            // Waiting in poll as well as shutting the socket down lets stop wake us even when its
            // shutdown came before the socket was published above.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int ready = ::poll(fds, 2, 1000);
            if (ready < 0 && errno == EINTR)
                continue;
            if (!running.load())
                break;
            if (ready == 0)
                continue;
            // The socket is blocking, so this can wait if the connection vanished after poll. The
            // shutdown in stop then makes it fail, and the running test below keeps that out of
            // the log.
            int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                if (running.load())
                    getLogger()->e(TAG, "{%p} accept() on port %d failed", self, port);
                // Goes back to the outer loop, which closes this socket and opens a new one
                // without delay.
                break;
            }
            owner->onHealthCheck();
            ++count;
            if (count % 10 == 0)
                getLogger()->d(TAG, "{%p} %llu health checks on port %d so far", self,
                               static_cast<unsigned long long>(count), port);
            bool keep = false;
            // When the list is full the new connection is closed at once, but the owner has
            // already been told of it.
            if (!immediateClose) {
                std::lock_guard<std::mutex> lock(connectionsMutex);
                if (openConnections.size() < maxOpenConnections) {
                    openConnections.push_back(connection);
                    keep = true;
                }
            }
            if (!keep)
                closeConnection(connection);
        }
    }
    acceptorStopped.notify();
}

void ExternalHealthCheckResponder::readerThread()
{
    platformSetThreadName("extHcReader");
    readerStarted.notify();
    std::vector<int> copy;
    std::vector<pollfd> fds;
    std::vector<int> closed;
    char scratch[256];

    while (running.load()) {
        {
            // Polling a copy leaves the lock free for the acceptor. While running, only this
            // thread closes parked connections, so the copied descriptors stay valid.
            std::lock_guard<std::mutex> lock(connectionsMutex);
            copy = openConnections;
        }
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        for (int fd : copy)
            fds.push_back({fd, POLLIN, 0});
        // With no connection this is the idle second; a new connection is seen at the next round.
        int ready = ::poll(fds.data(), fds.size(), 1000);
        if (ready < 1 || !running.load())
            continue;
        closed.clear();
        // Entry 0 is wakeFd, so the connections start at 1.
        for (size_t i = 1; i < fds.size(); ++i) {
            short events = fds[i].revents;
            if (events == 0)
                continue;
            if ((events & (POLLERR | POLLNVAL)) != 0) {
                closed.push_back(fds[i].fd);
                continue;
            }
            // Whatever the peer sends is read and dropped; end of stream or an error closes it.
            ssize_t n = ::recv(fds[i].fd, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                closed.push_back(fds[i].fd);
        }
        if (closed.empty())
            continue;
        std::lock_guard<std::mutex> lock(connectionsMutex);
        // Erasing and closing share one lock: after the close the number may be given to a new
        // connection, which must not meet its old entry in the list.
        for (int fd : closed) {
            auto it = std::find(openConnections.begin(), openConnections.end(), fd);
            if (it != openConnections.end()) {
                openConnections.erase(it);
                closeConnection(fd);
            }
        }
    }
    readerStopped.notify();
}
