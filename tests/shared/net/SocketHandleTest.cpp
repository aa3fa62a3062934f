/*
 * Checks how SocketHandle treats the descriptor it holds: close releases an owned one once and
 * resets the fields, but leaves a notOwned one open, while localPort answers from cachedLocalPort
 * once that is set. The tests fill the public fields directly and ask the kernel through isOpen
 * what became of the descriptor.
 */
#include "shared/net/SocketHandle.hpp"

#include "tests/shared/support/Sockets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SocketHandleTests {

namespace {

// F_GETFD changes nothing and fails for a number that is not open, which makes it a harmless
// probe.
bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int udpSocket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

} // namespace

TEST(SocketHandle, StartsEmpty)
{
    SocketHandle handle;
    EXPECT_EQ(-1, handle.handle);
    EXPECT_EQ(0, handle.cachedLocalPort);
    EXPECT_FALSE(handle.notOwned);
    handle.close(); // nothing to close
    EXPECT_EQ(0, handle.localPort());
}

TEST(SocketHandle, NotOwnedIsLeftAlone)
{
    SocketHandle handle;
    handle.handle = udpSocket();
    handle.cachedLocalPort = 1234;
    handle.notOwned = true;
    handle.close();
    EXPECT_TRUE(isOpen(handle.handle));
    EXPECT_EQ(1234, handle.cachedLocalPort);
    ::close(handle.handle);
}

TEST(SocketHandle, ClosesOnceAndForgets)
{
    SocketHandle handle;
    handle.handle = udpSocket();
    const int fd = handle.handle;
    handle.cachedLocalPort = 99;
    handle.close();
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(-1, handle.handle);
    EXPECT_EQ(0, handle.cachedLocalPort);

    // The number is handed out again at once; a second close must not touch the new owner's socket.
    const int reused = udpSocket();
    handle.close();
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
}

TEST(SocketHandle, DescriptorZeroIsAValidSocket)
{
    // Keeps standard input under another number, since descriptor 0 is about to be replaced by a
    // socket and closed.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    const int fd = udpSocket();
    ASSERT_EQ(0, dup2(fd, 0));
    ::close(fd);
    SocketHandle handle;
    handle.handle = 0;
    handle.close();
    EXPECT_FALSE(isOpen(0));
    // Gives the rest of the test process its standard input back.
    dup2(saved, 0);
    ::close(saved);
}

TEST(SocketHandle, LocalPortInNetworkByteOrderAndCached)
{
    for (const int domain : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(domain == AF_INET ? "IPv4" : "IPv6");
        SocketHandle handle;
        handle.handle = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage local = bindLocal(handle.handle, domain);
        ASSERT_EQ(domain, local.ss_family);
        // The port is taken as it lies in the address, without ntohs, because localPort is
        // expected to return network byte order.
        const uint16_t port = domain == AF_INET ? reinterpret_cast<const sockaddr_in*>(&local)->sin_port
                                                : reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port;
        // Zero also stands for an empty cache, so a port of 0 would make the comparisons below
        // meaningless.
        ASSERT_NE(0, port);

        EXPECT_EQ(port, handle.localPort());
        EXPECT_EQ(port, handle.cachedLocalPort);
        handle.cachedLocalPort = 4321; // a cached value is returned as it stands
        EXPECT_EQ(4321, handle.localPort());
        handle.close();
    }
}

} // namespace SocketHandleTests
