#include "recorder/ExternalHealthCheckResponder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/Sockets.hpp"

namespace ExternalHealthCheckResponderTests {

namespace {

struct CountingOwner : IExternalHealthCheckNotifications {
    std::atomic<int> checks{0};
    void onHealthCheck() override { ++checks; }
};

int freePort()
{
    ScopedSocket probe(AF_INET, SOCK_STREAM);
    sockaddr_storage address = bindLocal(probe.fd, AF_INET, true);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A client connection to the responder; connects with retries while the acceptor sets up.
std::unique_ptr<ScopedSocket> connectTo(int port)
{
    std::unique_ptr<ScopedSocket> client;
    const bool connected = eventually([&] {
        client = std::make_unique<ScopedSocket>(AF_INET, SOCK_STREAM);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    });
    return connected ? std::move(client) : nullptr;
}

// True when the peer closed the connection within the limit (a read sees the end of the stream).
// The default limit is for a close that must come; a shorter one looks for a close that must not.
bool closedByPeer(int fd, int limitMs = static_cast<int>(eventuallyDefaultLimit.count()))
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) < 1)
        return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class ExternalHealthCheckResponderTest : public ::testing::Test {
protected:
    ScopedCapturingLogger log;
    CountingOwner owner;
    int port = freePort();
};

TEST_F(ExternalHealthCheckResponderTest, ImmediateCloseNotifiesAndClosesEachConnection)
{
    ExternalHealthCheckResponder responder(port, true, &owner);
    ASSERT_TRUE(responder.start());
    EXPECT_TRUE(responder.start()); // a second start changes nothing
    auto client = connectTo(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(closedByPeer(client->fd));
    EXPECT_TRUE(eventually([&] { return owner.checks.load() == 1; }));
    EXPECT_EQ(0u, responder.openConnectionCount());
}

TEST_F(ExternalHealthCheckResponderTest, KeptConnectionDiscardsDataAndEndsWhenPeerCloses)
{
    ExternalHealthCheckResponder responder(port, false, &owner);
    ASSERT_TRUE(responder.start());
    auto client = connectTo(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return responder.openConnectionCount() == 1; }));
    ASSERT_EQ(5, send(client->fd, "hello", 5, MSG_NOSIGNAL));
    // Nothing is ever answered and the connection stays open while the peer keeps it.
    EXPECT_FALSE(closedByPeer(client->fd, 1500));
    EXPECT_EQ(1u, responder.openConnectionCount());

    client.reset();
    EXPECT_TRUE(eventually([&] { return responder.openConnectionCount() == 0; }));
    EXPECT_EQ(1, owner.checks.load());
}

TEST_F(ExternalHealthCheckResponderTest, EveryTenthConnectionIsLoggedWithTheRunningCount)
{
    ExternalHealthCheckResponder responder(port, true, &owner);
    ASSERT_TRUE(responder.start());
    for (int i = 0; i < 10; ++i) {
        auto client = connectTo(port);
        ASSERT_TRUE(client);
        closedByPeer(client->fd);
    }
    ASSERT_TRUE(eventually([&] { return owner.checks.load() == 10; }));
    char expected[128];
    std::snprintf(expected, sizeof(expected), "{%p} 10 health checks on port %d so far", static_cast<void*>(&responder),
                  port);
    EXPECT_TRUE(eventually(
        [&] { return log.logger.count(ILogger::levelDebug, "ExternalHealthCheckResponder", expected) == 1; }));
}

// A port another program holds is retried about once a second for as long as it is held: the
// failures are told with their errno, one line a minute with the count held back, not a line each.
TEST_F(ExternalHealthCheckResponderTest, TakenPortIsRetriedUntilItFreesAndItsFailuresAreThrottled)
{
    auto blocker = std::make_unique<ScopedSocket>(AF_INET, SOCK_STREAM);
    sockaddr_storage taken = bindLocal(blocker->fd, AF_INET, true);
    ASSERT_EQ(0, listen(blocker->fd, 1));
    port = ntohs(reinterpret_cast<sockaddr_in*>(&taken)->sin_port);

    std::atomic<int64_t> nowMs{1000};
    ExternalHealthCheckResponder responder(port, true, &owner, [&nowMs] { return nowMs.load(); });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(responder.start());
    char bindFailed[128];
    std::snprintf(bindFailed, sizeof(bindFailed), "{%p} bind() on port %d failed, errno=%d",
                  static_cast<void*>(&responder), port, EADDRINUSE);
    const auto failures = [&] { return log.logger.texts(ILogger::levelError, "ExternalHealthCheckResponder"); };
    ASSERT_TRUE(eventually([&] { return responder.failedListenAttempts() >= 3; }));
    // Back-off of 0, 100, 200 ms...: the third failure comes after a few hundred milliseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(std::vector<std::string>{bindFailed}, failures());

    // A minute on, the next failure is told with the count of those held back.
    const uint64_t before = responder.failedListenAttempts();
    nowMs += ExternalHealthCheckResponder::listenFailureLogIntervalMs;
    ASSERT_TRUE(eventually([&] { return failures().size() == 2; }));
    const std::string second = failures()[1];
    const std::string heldBack = second.substr(std::strlen(bindFailed));
    EXPECT_EQ(0u, second.rfind(bindFailed, 0)) << second;
    unsigned long long count = 0;
    ASSERT_EQ(1, std::sscanf(heldBack.c_str(), " (%llu similar lines held back)", &count)) << second;
    EXPECT_GE(count, before - 1);

    blocker.reset();
    auto client = connectTo(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(closedByPeer(client->fd));
    EXPECT_TRUE(eventually([&] { return owner.checks.load() == 1; }));

    // Its waits last a second at most: the bound only catches a stop that hangs.
    auto stopping = std::chrono::steady_clock::now();
    responder.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, eventuallyDefaultLimit);
}

TEST_F(ExternalHealthCheckResponderTest, StopClosesEveryKeptConnectionAndRestartCountsAfresh)
{
    ExternalHealthCheckResponder responder(port, false, &owner);
    ASSERT_TRUE(responder.start());
    std::vector<std::unique_ptr<ScopedSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(port));
        ASSERT_TRUE(clients.back());
    }
    ASSERT_TRUE(eventually([&] { return responder.openConnectionCount() == 3; }));
    auto stopping = std::chrono::steady_clock::now();
    responder.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, eventuallyDefaultLimit);
    for (auto& client : clients)
        EXPECT_TRUE(closedByPeer(client->fd));
    EXPECT_EQ(0u, responder.openConnectionCount());

    ASSERT_TRUE(responder.start());
    auto again = connectTo(port);
    ASSERT_TRUE(again);
    EXPECT_TRUE(eventually([&] { return owner.checks.load() == 4; }));
}

TEST_F(ExternalHealthCheckResponderTest, ConnectionsBeyondTheLimitAreCountedAndClosed)
{
    ExternalHealthCheckResponder responder(port, false, &owner);
    ASSERT_TRUE(responder.start());
    const int total = static_cast<int>(ExternalHealthCheckResponder::maxOpenConnections) + 2;
    std::vector<std::unique_ptr<ScopedSocket>> clients;
    for (int i = 0; i < total; ++i) {
        clients.push_back(connectTo(port));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(eventually([&] { return owner.checks.load() == i + 1; }));
    }
    EXPECT_EQ(ExternalHealthCheckResponder::maxOpenConnections, responder.openConnectionCount());
    EXPECT_TRUE(closedByPeer(clients[total - 1]->fd));
    EXPECT_TRUE(closedByPeer(clients[total - 2]->fd));
    EXPECT_FALSE(closedByPeer(clients[0]->fd, 200));
}

} // namespace

} // namespace ExternalHealthCheckResponderTests
