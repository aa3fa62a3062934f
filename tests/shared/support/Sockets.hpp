// Small socket helpers for tests: a descriptor closed at the end of its scope, binding to the
// loop-back address on a port the system chooses, and a multicast talker's address and interface.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

struct ScopedSocket {
    ScopedSocket(int domain, int type) : fd(socket(domain, type | SOCK_CLOEXEC, 0)) {}
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;
    ~ScopedSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// Binds fd (AF_INET or AF_INET6) to the loop-back address, or to the wildcard address when
// wildcard is set, on a free port; returns the address it got (family 0 on failure).
inline sockaddr_storage bindLocal(int fd, int domain, bool wildcard = false)
{
    sockaddr_storage address{};
    socklen_t length;
    if (domain == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::memset(&address, 0, sizeof(address));
    }
    return address;
}

// An IPv4 address and port, from the numeric address text.
inline sockaddr_in ipv4Endpoint(const char* address, int port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

// Sends fd's multicast datagrams out of the interface holding the IPv4 address; false on failure.
inline bool sendMulticastVia(int fd, const char* interfaceAddress)
{
    in_addr out{};
    return inet_pton(AF_INET, interfaceAddress, &out) == 1
           && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)) == 0;
}
