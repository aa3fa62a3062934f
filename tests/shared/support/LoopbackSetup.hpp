// Sets up "lo" in a network namespace a test or benchmark made for itself (a fresh namespace has
// it down). No test framework here, so benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace LoopbackSetup {

// Brings "lo" up; with multicast, also sets its multicast flag and routes 224.0.0.0/4 through it,
// so groups on multicast addresses talk over loopback. False when any step fails.
inline bool bringUp(bool withMulticast)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | (withMulticast ? IFF_MULTICAST : 0));
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (up && withMulticast) {
        rtentry route{};
        auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
        destination->sin_family = AF_INET;
        inet_pton(AF_INET, "224.0.0.0", &destination->sin_addr);
        auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
        mask->sin_family = AF_INET;
        inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        up = ioctl(fd, SIOCADDRT, &route) == 0;
    }
    close(fd);
    return up;
}

// Moves the whole process into a network namespace of its own with "lo" set up as above; done
// once per process, later calls give the first one's answer. False when not root or namespaces
// cannot be made.
inline bool enterOwnNamespace(bool withMulticast)
{
    static int state = 0; // 0 not tried, 1 inside, -1 impossible
    if (state != 0)
        return state > 0;
    state = -1;
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    state = bringUp(withMulticast) ? 1 : -1;
    return state > 0;
}

} // namespace LoopbackSetup
