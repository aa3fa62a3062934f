// What reading a relay connection costs per message, in memory: 184-byte stream messages (header,
// server token, 172-byte RTP packet) cut out of the bytes as they come off the connection and
// handed off, each into a buffer from a message pool, beside a plain copy of the same bytes.
// - framed: TLS and QUIC, read 16 KB (one TLS record) at a time, each read asking for exactly the
//   bytes still missing;
// - WebSocket: binary frames as the server sends them (unmasked, complemented), 1,024-byte reads.
// Nanoseconds per message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/relay/FramedMessageReader.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/WebSocketFrameParser.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t rtpSize = 172;
constexpr std::size_t messageSize = ProtocolUtils::headerSize + ProtocolUtils::streamTokenSize + rtpSize;
constexpr std::size_t messagesPerRun = 1000;
constexpr std::size_t tlsRecord = 16384;

Bytes streamMessage(std::uint16_t token)
{
    Bytes out = {1, 0, 0, 9, 0, 0, 0, 0, 0, static_cast<unsigned char>(messageSize - ProtocolUtils::headerSize),
                 static_cast<unsigned char>(token >> 8), static_cast<unsigned char>(token)};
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
    state.counters["ns/message"] = benchmark::Counter(static_cast<double>(state.iterations() * messagesPerRun),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    if (sink.handed != state.iterations() * messagesPerRun) {
        state.SkipWithError("messages lost");
    }
    state.counters["ns/message"] = benchmark::Counter(static_cast<double>(sink.handed),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    if (sink.handed != state.iterations() * messagesPerRun) {
        state.SkipWithError("messages lost");
    }
    state.counters["ns/message"] = benchmark::Counter(static_cast<double>(sink.handed),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WebSocketRead);

} // namespace
