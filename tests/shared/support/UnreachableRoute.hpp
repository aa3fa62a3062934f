// Inside a network namespace of the test's own (IsolatedNetwork::run): a route marked unreachable,
// so that every datagram sent into it fails at once with EHOSTUNREACH, as on a machine whose
// administrator rejects a network.
#pragma once

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace UnreachableRoute {

// IPv4 network/prefix rejected on "lo"; false when the route could not be added.
inline bool add(const char* network, int prefix)
{
    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    if (inet_pton(AF_INET, network, &destination->sin_addr) != 1)
        return false;
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(prefix == 0 ? 0 : ~0u << (32 - prefix));
    route.rt_flags = RTF_UP | RTF_REJECT;
    char device[] = "lo";
    route.rt_dev = device;
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        return false;
    const bool added = ioctl(control, SIOCADDRT, &route) == 0;
    close(control);
    return added;
}

} // namespace UnreachableRoute
