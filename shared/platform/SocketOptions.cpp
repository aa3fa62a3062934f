/*
 * Wraps the Linux socket calls behind plain functions that take a descriptor. The option setters
 * share one helper that turns a failed call into an error number; the two boolean setters reduce
 * the outcome to true or false. The receive goes through recvmsg because the destination address
 * and the drop count arrive as control items beside the data, and the destination appears only
 * after platformSetPacketInfo has switched it on for that socket. A failed receive leaves its
 * reason in errno, so platformLastSocketError must be called on the same thread before another
 * call overwrites it.
 */
#include "shared/platform/SocketOptions.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int setIntOption(int socket, int level, int option, int value)
{
    if (setsockopt(socket, level, option, &value, sizeof(value)) != 0) {
        // The EINVAL fallback keeps a failure from being returned as 0, which callers take as
        // success.
        return errno != 0 ? errno : EINVAL;
    }
    return 0;
}

} // namespace

int platformSocketLocalAddressLength(int socket)
{
    sockaddr_storage address{};
    // Goes in as the capacity and comes back as the size of the actual address, for example 16 for
    // IPv4 and 28 for IPv6.
    socklen_t length = sizeof(address);
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return static_cast<int>(length);
}

unsigned short platformSocketLocalPort(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        // Not converted to host order: port 8080 (0x1F90) reads as 0x901F, or 36895, on a
        // little-endian machine. A socket not yet bound also gives 0.
        return reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
    }
    if (address.ss_family == AF_INET6) {
        return reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
    }
    return 0;
}

bool platformIsStreamSocket(int socket)
{
    int type = 0;
    socklen_t length = sizeof(type);
    return socket >= 0 && getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool platformSetSocketBlocking(int socket, bool blocking)
{
    if (socket < 0) {
        return false;
    }
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the new value is built from the current
    // one and differs at most in O_NONBLOCK.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

bool platformSetSocketReuseAddress(int socket, bool on)
{
    return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0) == 0;
}

int platformSetIpv4TypeOfService(int socket, int typeOfService)
{
    return setIntOption(socket, IPPROTO_IP, IP_TOS, typeOfService);
}

int platformSetIpv6TrafficClass(int socket, int trafficClass)
{
    return setIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, trafficClass);
}

// Concerns incoming packets, unlike IPV6_TCLASS, which marks outgoing ones. The class arrives as a
// control item, which platformRecvFromWithDestination passes over.
int platformSetIpv6ReceiveTrafficClass(int socket, int value)
{
    return setIntOption(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, value);
}

int platformSetIpv4UnicastTtl(int socket, int ttl)
{
    return setIntOption(socket, IPPROTO_IP, IP_TTL, ttl);
}

// Unicast and multicast limits are separate options, so setting one leaves the other as it was.
int platformSetIpv4MulticastTtl(int socket, int ttl)
{
    return setIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int platformSetIpv6UnicastHops(int socket, int hops)
{
    return setIntOption(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops);
}

int platformSetIpv6MulticastHops(int socket, int hops)
{
    return setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

int platformSetPacketInfo(int socket, int family, bool on)
{
    if (family == 2) {
        return setIntOption(socket, IPPROTO_IP, IP_PKTINFO, on ? 1 : 0);
    }
    // The interface's 23 is not the system's AF_INET6, which is 10 on Linux; passing AF_INET6 here
    // ends in EAFNOSUPPORT.
    if (family == 23) {
        return setIntOption(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, on ? 1 : 0);
    }
    return EAFNOSUPPORT;
}

int platformRecvFromWithDestination(int socket, void* buffer, size_t size, int flags, sockaddr_storage* sender,
                                    sockaddr_storage* destination, uint32_t* dropCount)
{
    // Receiving into a local keeps the caller's sender untouched when the call fails or the family
    // is neither IPv4 nor IPv6.
    sockaddr_storage from{};
    iovec part{buffer, size};
    // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
    alignas(cmsghdr) unsigned char control[1024];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    ssize_t received;
    do {
        received = recvmsg(socket, &message, flags);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return -1;
    }
    // A datagram longer than the buffer lost its tail: that is an error, never a datagram of the
    // buffer's length (and with MSG_TRUNC in flags the count would exceed the buffer).
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(received) > size) {
        // recvmsg itself succeeded here, so errno has to be set by hand for
        // platformLastSocketError to report the reason.
        errno = EMSGSIZE;
        return -1;
    }

    if (sender != nullptr && (from.ss_family == AF_INET || from.ss_family == AF_INET6)) {
        std::memset(sender, 0, sizeof(*sender));
        std::memcpy(sender, &from, from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }

    if (dropCount != nullptr) {
        *dropCount = 0;
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            // The value is a running total, not the loss since the last receive: 5 followed by 8
            // means three more datagrams were dropped in between.
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_RXQ_OVFL
                && item->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
                std::memcpy(dropCount, CMSG_DATA(item), sizeof(uint32_t));
        }
    }

    if (destination != nullptr) {
        std::memset(destination, 0, sizeof(*destination));
        bool haveIpv4 = false;
        bool haveIpv6 = false;
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            // The two flags make the first packet information item win; a later one cannot
            // overwrite the address already written.
            if (!haveIpv4 && !haveIpv6 && item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO
                && item->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(item), sizeof(info));
                auto* address = reinterpret_cast<sockaddr_in*>(destination);
                address->sin_family = AF_INET;
                address->sin_port = 0;
                // ipi_addr is the destination from the packet's header, so a multicast datagram
                // yields the group address rather than the interface's own.
                address->sin_addr = info.ipi_addr;
                haveIpv4 = true;
            } else if (!haveIpv4 && !haveIpv6 && item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO
                       && item->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(item), sizeof(info));
                auto* address = reinterpret_cast<sockaddr_in6*>(destination);
                address->sin6_family = AF_INET6;
                address->sin6_port = 0;
                address->sin6_addr = info.ipi6_addr;
                haveIpv6 = true;
            }
        }
    }
    return static_cast<int>(received);
}

void platformCloseSocket(int socket)
{
    if (socket < 0) {
        return;
    }
    // The result is ignored because a socket that was never connected reports ENOTCONN here and
    // must still be closed.
    shutdown(socket, SHUT_RDWR);
    // Linux releases the descriptor even when close reports EINTR; retrying could close a number
    // that another thread has just been given.
    close(socket);
}

int platformLastSocketError()
{
    return errno;
}
