// What a group sends to a loopback port, read datagram by datagram by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/shared/support/Sockets.hpp"

class LoopbackWire {
public:
    explicit LoopbackWire(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Only a guard: a datagram that never comes ends the wait rather than the test run.
        timeval limit{20, 0};
        setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The next datagram; empty after the time limit.
    std::vector<uint8_t> next()
    {
        uint8_t buffer[65536];
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(buffer, buffer + n);
    }

    ScopedSocket socket{AF_INET, SOCK_DGRAM};
};
