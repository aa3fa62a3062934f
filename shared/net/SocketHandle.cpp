/*
 * Closes a socket if owned, and looks up its port lazily.
 */
#include "shared/net/SocketHandle.hpp"

#include "shared/platform/SocketOptions.hpp"

void SocketHandle::close()
{
    if (notOwned) {
        return;
    }
    if (handle >= 0) {
        platformCloseSocket(handle);
    }
    handle = -1;
    cachedLocalPort = 0;
}

uint16_t SocketHandle::localPort()
{
    // Zero means unknown, so a failed lookup is retried.
    if (cachedLocalPort == 0) {
        cachedLocalPort = platformSocketLocalPort(handle);
    }
    return cachedLocalPort;
}
