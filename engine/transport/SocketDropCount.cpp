#include "engine/transport/SocketDropCount.hpp"

#include <cstring>

#include <linux/sock_diag.h>

bool SocketDropCount::enable(int socket)
{
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool SocketDropCount::note(const cmsghdr& message)
{
    if (message.cmsg_level != SOL_SOCKET || message.cmsg_type != SO_RXQ_OVFL
        || message.cmsg_len < CMSG_LEN(sizeof(std::uint32_t)))
        return false;
    std::uint32_t count = 0;
    std::memcpy(&count, CMSG_DATA(&message), sizeof count);
    note(count);
    return true;
}

void SocketDropCount::note(std::uint32_t count)
{
    // The count only grows (and wraps): a stamp that would go back (no socket reorders its queue,
    // but a stamp is not trusted to) adds nothing.
    if (count == 0)
        return;
    const std::uint32_t more = count - seen;
    if (more != 0 && more < (1u << 31)) {
        pending += more;
        seen = count;
    }
}

bool SocketDropCount::noteSystemCount(int socket)
{
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0
        || length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t))
        return false;
    note(memory[SK_MEMINFO_DROPS]);
    return true;
}
