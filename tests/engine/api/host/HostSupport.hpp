// What the C++ host programs share: a check that counts and prints failures, giving up on the
// whole program, waiting for a state, a free loopback port and the program's end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

namespace HostSupport {

using Clock = std::chrono::steady_clock;

inline int failures = 0;

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++HostSupport::failures;                                                      \
        }                                                                                 \
    } while (0)

// For what cannot be shut down around (a call that never returned): report and leave.
[[noreturn]] inline void giveUp(const char* what)
{
    std::fprintf(stderr, "gave up: %s\n", what);
    std::fflush(stderr);
    _exit(1);
}

// Waits for the condition; false when it did not hold within the limit, far beyond any machine's
// slowness.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A port of 127.0.0.1 that nothing was bound to a moment ago.
inline uint16_t unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        giveUp("no loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// The end of every program: removes its folder and answers the exit status, 0 when every check
// held.
inline int finish(const char* directory)
{
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (failures != 0)
        std::fprintf(stderr, "%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}

} // namespace HostSupport
