// A stand-alone talker: the datagrams of one G.711 transmission as any sender puts them on the
// wire, built from the wire format alone (RTP version 2 and the 0x0778 talker header extension),
// with no engine code, so that it checks the receive road instead of mirroring it.
//
// A transmission: `frames` packets of `frameBytes` code bytes every 20 ms (payload type 0 unless
// `payloadType` says otherwise, marker on the first), the talker header (alias, node id, transmission id) on the first
// `initialHeaders` packets and every `headerInterval`-th one, then `trailers` header-only packets whose talker flags
// carry the end bit, with the sequence going on and the timestamp standing still.
//
// Header only; the e2e test, the demo talker and the many-groups benchmark share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/memory/ByteOrder.hpp"
#include "tools/talker/SendTimes.hpp"

namespace Talker {

constexpr uint16_t talkerProfile = 0x0778;
constexpr uint16_t endFlag = 0x0002;
constexpr uint8_t withAlias = 0x01;
constexpr uint8_t withNodeId = 0x02;
constexpr uint8_t withTxId = 0x08;
constexpr std::chrono::milliseconds framePeriod{20};

// Code bytes with well-known decodes: the largest positive and negative values, a small negative
// one and silence.
constexpr std::array<uint8_t, 4> codeCycle{0x80, 0x00, 0x7E, 0xFF};
constexpr std::array<int16_t, 4> decodedCycle{32124, -32124, -8, 0};

struct Transmission {
    uint32_t ssrc = 0;
    uint16_t firstSequence = 0;
    uint32_t firstTimestamp = 0;
    uint32_t txId = 0; // below 2^31
    std::array<uint8_t, 16> nodeId{};
    std::string alias = "TESTER";
    uint8_t priority = 0;
    uint8_t payloadType = 0; // G.711 mu-law; another sends the same bytes under that type
    int frames = 50;
    int frameBytes = 160;
    int initialHeaders = 5;
    int headerInterval = 10;
    int trailers = 5;
};

// Random stream starts, node id and transmission id.
template <class Random> Transmission randomTransmission(Random& random)
{
    std::uniform_int_distribution<uint32_t> any;
    Transmission t;
    t.ssrc = any(random);
    t.firstSequence = static_cast<uint16_t>(any(random));
    t.firstTimestamp = any(random);
    t.txId = any(random) & 0x7FFFFFFFu;
    for (uint8_t& b : t.nodeId)
        b = static_cast<uint8_t>(any(random));
    return t;
}

inline Transmission randomTransmission()
{
    std::random_device device;
    std::mt19937 random(device());
    return randomTransmission(random);
}

// The node id as braced lower-case GUID text: {00112233-4455-6677-8899-aabbccddeeff}.
inline std::string guidText(const std::array<uint8_t, 16>& id)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id[0],
                  id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    return text;
}

namespace detail {

inline uint8_t* put16(uint8_t* out, uint16_t v)
{
    Utils::writeBigEndian16(out, v);
    return out + 2;
}

inline uint8_t* put32(uint8_t* out, uint32_t v)
{
    Utils::writeBigEndian32(out, v);
    return out + 4;
}

// The RTP header and, with withHeader, the talker header extension, written at `out`; the end of
// what was written. At most headerBytes.
constexpr size_t headerBytes = 12 + 44;

inline uint8_t* writeHeaders(const Transmission& t, bool marker, uint16_t sequence, uint32_t timestamp, bool withHeader,
                             uint16_t talkerFlags, uint8_t* out)
{
    *out++ = static_cast<uint8_t>(0x80 | (withHeader ? 0x10 : 0x00)); // V=2, X
    *out++ = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (t.payloadType & 0x7F)); // M, PT
    out = put32(put16(out, sequence), timestamp);
    out = put32(out, t.ssrc);
    if (withHeader) {
        // flags, priority, extension flags, alias (16), node id (16), transmission id (4): 40 bytes.
        out = put16(put16(out, talkerProfile), 10);
        out = put16(out, talkerFlags);
        *out++ = t.priority;
        *out++ = withAlias | withNodeId | withTxId;
        std::memset(out, 0, 16);
        std::memcpy(out, t.alias.data(), std::min<size_t>(t.alias.size(), 16));
        out = std::copy(t.nodeId.begin(), t.nodeId.end(), out + 16);
        out = put32(out, t.txId);
    }
    return out;
}

inline std::vector<uint8_t> packet(const Transmission& t, bool marker, uint16_t sequence, uint32_t timestamp,
                                   bool withHeader, uint16_t talkerFlags)
{
    std::vector<uint8_t> out(headerBytes);
    out.resize(static_cast<size_t>(writeHeaders(t, marker, sequence, timestamp, withHeader, talkerFlags, out.data())
                                   - out.data()));
    return out;
}

} // namespace detail

// The code byte at position i of the transmission's audio, and its decode.
inline uint8_t codeAt(size_t i)
{
    return codeCycle[i % codeCycle.size()];
}
inline int16_t decodedAt(size_t i)
{
    return decodedCycle[i % decodedCycle.size()];
}

// The number of datagrams of the transmission, and the size of the largest.
inline size_t datagramCount(const Transmission& t)
{
    return static_cast<size_t>(t.frames + t.trailers);
}
inline size_t maxDatagramBytes(const Transmission& t)
{
    return detail::headerBytes + static_cast<size_t>(t.frameBytes);
}

// Datagram k of the transmission (frames first, trailers last) written at `out`, which holds
// maxDatagramBytes(t); its size. A sender of many transmissions writes each when it is due, so
// that nothing is kept per transmission but the Transmission itself.
inline size_t writeDatagram(const Transmission& t, size_t k, uint8_t* out)
{
    const size_t frames = static_cast<size_t>(t.frames);
    const auto sequence = static_cast<uint16_t>(t.firstSequence + k);
    const size_t frameBytes = static_cast<size_t>(t.frameBytes);
    const auto timestamp = static_cast<uint32_t>(t.firstTimestamp + std::min(k, frames) * frameBytes);
    uint8_t* end;
    if (k < frames) {
        const bool header = k < static_cast<size_t>(t.initialHeaders)
                            || (t.headerInterval > 0 && k % static_cast<size_t>(t.headerInterval) == 0);
        end = detail::writeHeaders(t, k == 0, sequence, timestamp, header, 0, out);
        for (size_t i = 0; i < frameBytes; ++i)
            *end++ = codeAt(k * frameBytes + i);
    } else {
        end = detail::writeHeaders(t, false, sequence, timestamp, true, endFlag, out);
    }
    return static_cast<size_t>(end - out);
}

// Every datagram of the transmission in sending order: frames first, trailers last.
inline std::vector<std::vector<uint8_t>> datagrams(const Transmission& t)
{
    std::vector<std::vector<uint8_t>> out(datagramCount(t));
    for (size_t k = 0; k < out.size(); ++k) {
        out[k].resize(maxDatagramBytes(t));
        out[k].resize(writeDatagram(t, k, out[k].data()));
    }
    return out;
}

// The 16-bit samples a receiver decodes from the whole transmission.
inline std::vector<int16_t> expectedSamples(const Transmission& t)
{
    std::vector<int16_t> out(static_cast<size_t>(t.frames) * static_cast<size_t>(t.frameBytes));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = decodedAt(i);
    return out;
}

// A UDP socket that sends to multicast groups out of the interface holding `interfaceAddress`.
class Sender {
public:
    explicit Sender(const char* interfaceAddress = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        in_addr local{};
        ::inet_pton(AF_INET, interfaceAddress, &local);
        const unsigned char ttl = 1, loop = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        const int buffer = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    ~Sender()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    static sockaddr_in destination(const char* address, uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        return to;
    }

    bool send(const sockaddr_in& to, const std::vector<uint8_t>& datagram) const
    {
        return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
               == static_cast<ssize_t>(datagram.size());
    }

    // One transmission in real time: a frame every 20 ms, the trailers one period after the last
    // frame. A datagram whose time passed while the thread had no CPU goes at once, and the next at
    // its own time again. False when a datagram could not be sent. With times, when each went out.
    bool transmit(const sockaddr_in& to, const Transmission& t, SendTimes* times = nullptr) const
    {
        const std::vector<std::vector<uint8_t>> all = datagrams(t);
        if (times != nullptr)
            times->reserve(all.size());
        const auto start = std::chrono::steady_clock::now();
        bool sent = true;
        for (size_t k = 0; k < all.size(); ++k) {
            const size_t slot = std::min(k, static_cast<size_t>(t.frames));
            std::this_thread::sleep_until(start + framePeriod * static_cast<int>(slot));
            if (times != nullptr && k == 0)
                times->begin();
            sent = send(to, all[k]) && sent;
            if (times != nullptr)
                times->sent();
        }
        return sent;
    }

    // Sends many datagrams, each to its own destination, in sendmmsg batches; the number sent.
    size_t sendBatch(const std::vector<const std::vector<uint8_t>*>& datagrams,
                     const std::vector<sockaddr_in>& destinations) const
    {
        size_t done = 0;
        constexpr size_t batch = 256;
        mmsghdr messages[batch];
        iovec vectors[batch];
        while (done < datagrams.size()) {
            const size_t n = std::min(batch, datagrams.size() - done);
            for (size_t i = 0; i < n; ++i) {
                const std::vector<uint8_t>& d = *datagrams[done + i];
                vectors[i].iov_base = const_cast<uint8_t*>(d.data());
                vectors[i].iov_len = d.size();
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&destinations[done + i]);
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(n), 0);
            if (sent <= 0)
                break;
            done += static_cast<size_t>(sent);
        }
        return done;
    }

private:
    int fd_ = -1;
};

} // namespace Talker
