// The send times of a sender a test cannot stamp itself, as the wire shows them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/talker/SendTimes.hpp"

namespace OrldHarness {

// When a sender the test cannot stamp itself (the engine's own transmit path in another process)
// put each datagram on the wire: the kernel's receive times on a socket of the test's own that joined
// the group on loopback, where a datagram is delivered within the sender's call. The times are the
// wall clock's (only their differences count) and do not depend on when the tap's thread reads.
class WireTap {
public:
    WireTap(const std::string& group, uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ip_mreq membership{};
        ::inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
        ::inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        const timeval wait{0, 50000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ready = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
                && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
        seen.reserve(1 << 14);
        reader = std::thread([this] { read(); });
    }
    ~WireTap()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        ::close(fd);
    }
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    bool ok() const { return ready; }

    // The send times of the datagrams seen, in the order of their RTP sequence numbers from the
    // first one: the audio datagrams, then the header-only ones after them (the trailers).
    Talker::SendTimes times()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        std::vector<Seen> audio, trailers;
        for (const Seen& d : seen)
            (d.hasAudio ? audio : trailers).push_back(d);
        const auto bySequence = [&](const Seen& a, const Seen& b) {
            return uint16_t(a.sequence - seen.front().sequence) < uint16_t(b.sequence - seen.front().sequence);
        };
        std::stable_sort(audio.begin(), audio.end(), bySequence);
        std::stable_sort(trailers.begin(), trailers.end(), bySequence);
        Talker::SendTimes out(audio.size() + trailers.size());
        for (const std::vector<Seen>* part : {&audio, &trailers})
            for (const Seen& d : *part)
                out.sentAt(1, d.stampNs);
        return out;
    }

private:
    struct Seen {
        uint16_t sequence;
        bool hasAudio;
        int64_t stampNs;
    };

    void read()
    {
        unsigned char buffer[2048];
        alignas(cmsghdr) unsigned char control[256];
        while (!stopping && seen.size() < seen.capacity()) {
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &message, 0);
            if (n < 12 || (buffer[0] & 0xC0) != 0x80)
                continue;
            int64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at{};
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
                    stamp = int64_t(at.tv_sec) * 1000000000 + at.tv_nsec;
                }
            }
            // The header's length: 12 bytes, the sources it lists and its extension.
            size_t header = 12 + 4 * size_t(buffer[0] & 0x0F);
            if ((buffer[0] & 0x10) != 0 && size_t(n) >= header + 4)
                header += 4 + 4 * (size_t(buffer[header + 2]) << 8 | buffer[header + 3]);
            seen.push_back({static_cast<uint16_t>(buffer[2] << 8 | buffer[3]), size_t(n) > header, stamp});
        }
    }

    int fd;
    bool ready = false;
    std::atomic<bool> stopping{false};
    std::vector<Seen> seen;
    std::thread reader;
};

} // namespace OrldHarness
