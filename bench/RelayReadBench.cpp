// What reading a relay connection costs per message, in memory: 184-byte stream messages (header,
// server token, 172-byte RTP packet) cut out of the bytes as they come off the connection and
// handed off, each into a buffer from a message pool, beside a plain copy of the same bytes.
// - framed: TLS and QUIC, read 16 KB (one TLS record) at a time, each read asking for exactly the
//   bytes still missing;
// - WebSocket: binary frames as the server sends them (unmasked, complemented), 1,024-byte reads.
// Nanoseconds per message.
//
// And over loopback: a test relay streams the same messages for one registered stream to a started
// link, over TLS, WebSocket and QUIC, in batches of 1,000 timed until the group has counted every
// one: messages per second, and the CPU time "leafReader" and "leafQ" spent per 1,000 messages; and
// the same with the engine's packet buffers (_engineBuffers): the reader takes each datagram's
// buffer before it reads it, and the group fills it.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/IPacketBufferRoom.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/relay/QuicQs.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/engine/relay/support/QuicTestPeer.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"

#include "engine/relay/FramedMessageReader.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/WebSocketFrameParser.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

namespace {

using RelayTestSupport::Bytes;

constexpr std::size_t rtpSize = 172;
constexpr std::size_t messageSize = ProtocolUtils::headerSize + ProtocolUtils::streamTokenSize + rtpSize;
constexpr std::size_t messagesPerRun = 1000;
constexpr std::size_t tlsRecord = 16384;

Bytes streamMessage(std::uint16_t token)
{
    Bytes out = {1,
                 0,
                 0,
                 9,
                 0,
                 0,
                 0,
                 0,
                 0,
                 static_cast<unsigned char>(messageSize - ProtocolUtils::headerSize),
                 static_cast<unsigned char>(token >> 8),
                 static_cast<unsigned char>(token)};
    out.resize(messageSize, 0x55);
    out[12] = 0x80;
    return out;
}

// The hand-off as the link makes it: one copy into a pooled buffer with the header turned to host
// order; the buffer goes back at once, as the link's queue would give it back.
class PoolSink : public IRelayReadSink {
public:
    void onRelayMessage(const unsigned char* bytes, std::size_t length) override
    {
        ReferencedBuffer* buffer = pool.get(bytes, length);
        ProtocolUtils::MessageHeader::toHostOrder(buffer->data());
        benchmark::DoNotOptimize(buffer->data());
        buffer->release();
        ++handed;
    }
    void onPing(const unsigned char*, std::size_t) override {}
    void onPong(std::size_t) override {}
    void onUnsupportedFrame(unsigned, std::size_t) override {}

    BufferPool pool;
    std::size_t handed = 0;
};

Bytes framedStream()
{
    Bytes out;
    for (std::size_t i = 0; i < messagesPerRun; ++i) {
        const Bytes m = streamMessage(static_cast<std::uint16_t>(1 + i % 2000));
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

Bytes webSocketStream()
{
    Bytes out;
    for (std::size_t i = 0; i < messagesPerRun; ++i) {
        Bytes m = streamMessage(static_cast<std::uint16_t>(1 + i % 2000));
        out.push_back(0x82);
        out.push_back(126);
        out.push_back(static_cast<unsigned char>(m.size() >> 8));
        out.push_back(static_cast<unsigned char>(m.size()));
        for (unsigned char b : m) {
            out.push_back(static_cast<unsigned char>(~b));
        }
    }
    return out;
}

// The time per message; a run that handed off fewer messages than it read is an error, not a
// figure.
void reportPerMessage(benchmark::State& state, std::size_t handed)
{
    if (handed != state.iterations() * messagesPerRun) {
        state.SkipWithError("messages lost");
    }
    state.counters["ns/message"] =
        benchmark::Counter(static_cast<double>(handed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainCopy(benchmark::State& state)
{
    const Bytes stream = framedStream();
    Bytes destination(messageSize);
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += messageSize) {
            std::memcpy(destination.data(), stream.data() + at, messageSize);
            benchmark::DoNotOptimize(destination.data());
        }
    }
    reportPerMessage(state, state.iterations() * messagesPerRun);
}
BENCHMARK(BM_PlainCopy);

void BM_FramedRead(benchmark::State& state)
{
    const Bytes stream = framedStream();
    FramedMessageReader reader;
    PoolSink sink;
    for (auto _ : state) {
        std::size_t at = 0;
        while (at < stream.size()) {
            // One TLS record is decrypted at a time; each read takes what is missing of it.
            const std::size_t record = std::min(tlsRecord, stream.size() - at);
            std::size_t left = record;
            while (left > 0) {
                const std::size_t n = std::min(left, reader.missing());
                std::memcpy(reader.readPosition(), stream.data() + at, n);
                reader.commit(n, sink);
                at += n;
                left -= n;
            }
        }
    }
    reportPerMessage(state, sink.handed);
}
BENCHMARK(BM_FramedRead);

void BM_WebSocketRead(benchmark::State& state)
{
    const Bytes stream = webSocketStream();
    WebSocketFrameParser parser;
    PoolSink sink;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += WebSocketFrameParser::readSize) {
            const std::size_t n = std::min(WebSocketFrameParser::readSize, stream.size() - at);
            std::memcpy(parser.readPosition(), stream.data() + at, n);
            parser.commit(n, sink);
        }
    }
    reportPerMessage(state, sink.handed);
}
BENCHMARK(BM_WebSocketRead);

class CountingStream : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t) override { connected.store(true); }
    void onStreamDisconnected(IRelayLink*, std::uint16_t, int) override {}
    void allocateStreamBuffer(IRelayLink*, std::uint16_t, const unsigned char* bytes, std::size_t length) override
    {
        // With the engine's pool: the packet buffer a group takes, given back at once.
        if (pool != nullptr) {
            if (ReferencedBuffer* buffer = pool->get(bytes, length)) {
                buffer->release();
            }
        }
        count.fetch_add(1, std::memory_order_relaxed);
    }
    void allocateArrivedStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                     std::size_t length, ReceiveBacklog::Waiting& arrival,
                                     ReferencedBuffer* reserved) override
    {
        arrival.handled();
        if (reserved == nullptr) {
            allocateStreamBuffer(link, token, bytes, length);
            return;
        }
        reserved->assign(bytes, length);
        reserved->release();
        count.fetch_add(1, std::memory_order_relaxed);
    }
    BufferPool* pool = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> count{0};
};

// The engine's inbound packet buffers as a link's reader meets them: the readers' headroom kept.
class PoolRoom : public IPacketBufferRoom {
public:
    static constexpr std::uint64_t headroom = 64;
    PoolRoom() { pool.setMaxActiveObjects(65536); }
    bool hasPacketRoom(std::uint64_t pending) override { return pool.hasRoomFor(headroom + pending + 1); }
    std::size_t reservePacketBuffers(ReferencedBuffer** into, std::size_t wanted, std::uint64_t) override
    {
        const std::uint64_t left = pool.roomLeft();
        if (left <= headroom) {
            return 0;
        }
        const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left - headroom));
        BufferPool::BatchScope batch(&pool);
        pool.reserve(asked);
        std::size_t got = 0;
        while (got < asked) {
            ReferencedBuffer* buffer = pool.get(nullptr, 0);
            if (buffer == nullptr) {
                break;
            }
            into[got++] = buffer;
        }
        return got;
    }
    bool hasRoomToSpare(std::uint64_t count) override { return pool.hasRoomFor(headroom + count); }
    bool waitForPacketRoom(std::uint64_t pending, int waitMs) override
    {
        return pool.waitForRoom(2 * headroom + pending + 1, waitMs);
    }
    void countDroppedPacket() override {}
    BufferPool pool;
};

// CPU time (user and system, in ns) of this process's threads of the given name.
std::int64_t threadCpuNs(const std::string& name)
{
    std::int64_t total = 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        std::int64_t utime = 0;
        std::int64_t stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::stoll(field);
            } else if (i == 15) {
                stime = std::stoll(field);
            }
        }
        total += (utime + stime) * 1000000000 / ticks;
    }
    ::closedir(tasks);
    return total;
}

enum class Transport { tcp, wss, quic };

// Spins until the group has counted count messages; false when the count stood still for 20 s.
bool countReached(const CountingStream& stream, std::uint64_t count)
{
    std::uint64_t last = stream.count.load(std::memory_order_relaxed);
    auto movedAt = std::chrono::steady_clock::now();
    while (last < count) {
        std::this_thread::yield();
        const std::uint64_t now = stream.count.load(std::memory_order_relaxed);
        if (now != last) {
            last = now;
            movedAt = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - movedAt > std::chrono::seconds(20)) {
            return false;
        }
    }
    return true;
}

// The transaction id of the first registerStream request among the messages a client sent.
bool registrationTransaction(const Bytes& sent, std::uint32_t& transactionId)
{
    for (std::size_t at = 0; at + ProtocolUtils::headerSize <= sent.size();) {
        if (((sent[at + 2] << 8) | sent[at + 3]) == 1) {
            transactionId = (std::uint32_t{sent[at + 4]} << 24) | (std::uint32_t{sent[at + 5]} << 16)
                            | (std::uint32_t{sent[at + 6]} << 8) | sent[at + 7];
            return true;
        }
        at += ProtocolUtils::headerSize + ((std::size_t{sent[at + 8]} << 8) | sent[at + 9]);
    }
    return false;
}

void BM_PeerToLink(benchmark::State& state, Transport transport, bool withPool)
{
    using namespace RelayTestSupport;
    const bool webSocket = transport == Transport::wss;
    const bool quic = transport == Transport::quic;
    if (quic && !QuicQs::isAvailable()) {
        state.SkipWithError("no QUIC in this OpenSSL");
        return;
    }
    NullLogger logger;
    ILogger* previous = getLogger();
    setLogger(&logger);
    {
        const auto answer = [](std::uint32_t transactionId, std::uint16_t clientToken) {
            return jsonMessage(2, transactionId, {{"result", "OK"}, {"clientToken", clientToken}, {"serverToken", 9}});
        };
        std::unique_ptr<RelayTestPeer> tlsPeer;
        std::unique_ptr<QuicTestPeer> quicPeer;
        if (quic) {
            quicPeer = std::make_unique<QuicTestPeer>();
        } else {
            tlsPeer =
                std::make_unique<RelayTestPeer>(RelayTestPeerOptions{.webSocket = webSocket, .upgrade = webSocket});
            RelayTestPeer& peer = *tlsPeer;
            peer.onMessage = [&peer, &answer, webSocket](const PeerMessage& m) {
                if (m.op == 1) {
                    const Bytes a = answer(m.transactionId, payloadOf(m)["clientToken"].get<std::uint16_t>());
                    peer.send(webSocket ? RelayTestPeer::serverFrame(2, a) : a);
                }
            };
        }
        const auto send = [&](const Bytes& bytes) {
            if (quic) {
                quicPeer->send(bytes);
            } else {
                tlsPeer->send(bytes);
            }
        };
        const PeerCertificates& certificates = PeerCertificates::instance();
        ConfigurationObjects::Quaystone member;
        member.host.address = "127.0.0.1";
        member.host.port = quic ? quicPeer->port() : tlsPeer->port();
        member.protocol = static_cast<int>(transport);
        member.certificate = certificates.client.certificatePem;
        member.certificateKey = certificates.client.keyPem;
        member.verifyPeer = false;
        ConfigurationObjects::QuaystoneCluster cluster;
        cluster.quaystones.push_back(member);
        RefPtr<Leaf> leaf(new Leaf(nullptr, nullptr, "device", "node"));
        leaf->configureCluster(cluster);
        leaf->setAddressResolutionPolicy(46);
        leaf->setNetworkAvailable([] { return true; });
        PoolRoom room;
        if (withPool) {
            leaf->setPacketBufferRoom(&room);
        }
        leaf->start();
        CountingStream stream;
        stream.pool = withPool ? &room.pool : nullptr;
        const std::uint16_t clientToken = leaf->registerStream(&stream, "mission", "stream", "", 0, "", 0, true, 0);
        if (quic) {
            // The QUIC relay has no message callback: it answers the request once it has come.
            std::uint32_t transactionId = 0;
            if (waitUntil([&] { return registrationTransaction(quicPeer->rawBytes(), transactionId); })) {
                send(answer(transactionId, clientToken));
            }
        }
        if (!waitUntil([&] { return stream.connected.load(); })) {
            state.SkipWithError("not connected");
        }
        Bytes batch;
        for (std::size_t i = 0; i < messagesPerRun; ++i) {
            const Bytes m = streamMessage(9);
            const Bytes wire = webSocket ? RelayTestPeer::serverFrame(2, m) : m;
            batch.insert(batch.end(), wire.begin(), wire.end());
        }
        std::uint64_t expected = 0;
        std::int64_t cpuReader = 0;
        std::int64_t cpuQueue = 0;
        for (auto _ : state) {
            const std::int64_t readerBefore = threadCpuNs("leafReader");
            const std::int64_t queueBefore = threadCpuNs("leafQ");
            send(batch);
            expected += messagesPerRun;
            if (!countReached(stream, expected)) {
                state.SkipWithError("messages lost");
                break;
            }
            cpuReader += threadCpuNs("leafReader") - readerBefore;
            cpuQueue += threadCpuNs("leafQ") - queueBefore;
        }
        leaf->stop();
        const double thousands = static_cast<double>(expected) / 1000.0;
        state.counters["messages/s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
        state.counters["leafReader CPU us/1000"] = static_cast<double>(cpuReader) / 1000.0 / thousands;
        state.counters["leafQ CPU us/1000"] = static_cast<double>(cpuQueue) / 1000.0 / thousands;
    }
    setLogger(previous);
}
BENCHMARK_CAPTURE(BM_PeerToLink, tcp, Transport::tcp, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerToLink, wss, Transport::wss, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerToLink, quic, Transport::quic, false)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same with the engine's packet buffers: the reader's room and a group's buffer per datagram.
BENCHMARK_CAPTURE(BM_PeerToLink, tcp_engineBuffers, Transport::tcp, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerToLink, wss_engineBuffers, Transport::wss, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerToLink, quic_engineBuffers, Transport::quic, true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
