/*
 * Turns termination signals into a quit flag and a byte in a non-blocking pipe, with the flag set
 * first so that whoever the byte wakes finds it set. The handler writes, drain empties the pipe,
 * and waitFor only looks: a byte it saw stays until drain takes it.
 */
#include "recorder/OrlSignals.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "recorder/OrlProcess.hpp"

namespace {

int pipeFds[2] = {-1, -1};
bool hangupInheritedIgnored = false;
bool installedOnce = false;

void onSignal(int number)
{
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    orlProcess().quit.store(true);
    if (pipeFds[1] >= 0) {
        unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe makes this fail without blocking; the pipe is readable already, so pollers
        // still wake.
        ssize_t written = ::write(pipeFds[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

} // namespace

namespace OrlSignals {

bool install()
{
    // Made here, not on first use in the handler, where a static's initialisation is not safe.
    (void)orlProcess();
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
    // Read before the first install replaces it; a later install keeps what the first found.
    if (!installedOnce) {
        struct sigaction inherited = {};
        // A null new action only queries, leaving the disposition as it was.
        hangupInheritedIgnored = ::sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
        installedOnce = true;
    }
    if (!hangupInheritedIgnored)
        ok = ::sigaction(SIGHUP, &action, nullptr) == 0 && ok;
    std::signal(SIGPIPE, SIG_IGN);
    return ok;
}

bool hangupIgnored()
{
    return hangupInheritedIgnored;
}

int wakeFd()
{
    return pipeFds[0];
}

int drain()
{
    int last = 0;
    unsigned char buffer[64];
    for (;;) {
        ssize_t n = pipeFds[0] >= 0 ? ::read(pipeFds[0], buffer, sizeof(buffer)) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return last;
        // Later bytes replace earlier ones: 15 then 2 in the pipe returns 2.
        last = buffer[n - 1];
    }
}

bool waitFor(int timeoutMs)
{
    pollfd p = {pipeFds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    return ready > 0;
}

} // namespace OrlSignals
