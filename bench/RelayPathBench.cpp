// Cost of the two ways a relay link's stream data leaves and arrives:
// - the connection writer: 172-byte op 9 messages (header, token and 160 stream bytes) written to a
//   loopback TLS connection, plain and as WebSocket frames, batches of 1,000 timed until the test
//   relay has read them all; beside it, a bare SSL_write loop of the same messages on the same kind
//   of connection;
// - the UDP side path, in each of its five forms (plain, AES, AES with IV table, ChaCha20, ChaCha20
//   with IV table): building, encrypting and queueing one datagram, and checking, decrypting and
//   handing on one received datagram.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "engine/relay/TcpSslSocketWriter.hpp"
#include "engine/transport/IPacketReceiver.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"
#include "tests/engine/relay/support/SkuTestPeer.hpp"

namespace {

using RelayTestSupport::Bytes;
using RelayTestSupport::RelayTestPeer;
using RelayTestSupport::SkuCodec;
using RelayTestSupport::TlsClient;

constexpr std::size_t messageSize = 172;
constexpr int batch = 1000;
const std::string hexPassword = "00112233445566778899AABBCCDDEEFF";
constexpr std::uint64_t session = 42;

// Op 9, token 7, as the link builds it (header little-endian).
Bytes streamMessage()
{
    Bytes m = {1, 0, 9, 0, 0, 0, 0, 0, static_cast<unsigned char>(messageSize - 10), 0, 7, 0};
    m.resize(messageSize, 0x5A);
    return m;
}

bool waitFor(RelayTestPeer& peer, std::size_t bytes)
{
    for (int i = 0; i < 200000 && peer.rawSize() < bytes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return peer.rawSize() >= bytes;
}

// Argument: 1 for WebSocket frames.
void writerMessages(benchmark::State& state)
{
    const bool webSocket = state.range(0) != 0;
    RelayTestPeer peer({.webSocket = webSocket, .countOnly = true});
    TlsClient client(peer, {});
    if (!client.connected) {
        state.SkipWithError("no connection");
        return;
    }
    BufferPool pool;
    std::mutex readerMutex;
    TcpSslSocketWriter writer;
    writer.setConnectionMutex(&readerMutex);
    writer.setWebSocket(webSocket);
    writer.start(client.ssl);
    const Bytes message = streamMessage();
    const std::size_t onWire = message.size() + (webSocket ? 8 : 0);
    std::size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            ReferencedBuffer* buffer = pool.get(message.data(), message.size());
            writer.enqueue(buffer);
            buffer->release();
        }
        expected += batch * onWire;
        if (!waitFor(peer, expected)) {
            state.SkipWithError("relay did not read everything");
            break;
        }
    }
    writer.stop();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(webSocket ? "WebSocket" : "TLS");
}

void bareSslWrite(benchmark::State& state)
{
    RelayTestPeer peer({.countOnly = true});
    TlsClient client(peer, {});
    if (!client.connected) {
        state.SkipWithError("no connection");
        return;
    }
    Bytes message = streamMessage();
    std::size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            SSL_write(client.ssl, message.data(), static_cast<int>(message.size()));
        }
        expected += batch * message.size();
        if (!waitFor(peer, expected)) {
            state.SkipWithError("relay did not read everything");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel("bare SSL_write");
}

const SkuCodec::Form forms[] = {SkuCodec::Form::plain, SkuCodec::Form::aes, SkuCodec::Form::aesTable,
                                SkuCodec::Form::chacha, SkuCodec::Form::chachaTable};
const char* const formNames[] = {"plain", "aes", "aes table", "chacha20", "chacha20 table"};

class Sink : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t) override {}
    void onPacketReceiverConnectFailed(std::uint64_t) override {}
    void onPacketReceiverDisconnected(std::uint64_t) override {}
    void onPacketReceived(std::uint64_t, ReferencedBuffer* buffer) override { buffer->release(); }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        return pool.get(bytes, length);
    }
    BufferPool pool;
};

void configure(SharedKeyUdpStreamer& streamer, const SkuCodec& codec)
{
    streamer.sessionId = session;
    streamer.cryptoType = codec.cryptoType();
    streamer.password = codec.encrypted() ? hexPassword : "";
    streamer.ivFieldSize = codec.ivFieldSize();
}

// Argument: the form. No destination: nothing is sent, the queue stays full and gives way.
void streamerEncryptAndQueue(benchmark::State& state)
{
    const SkuCodec codec(forms[state.range(0)], hexPassword, session);
    Sink sink;
    SharedKeyUdpStreamer streamer("bench", &sink, 0);
    configure(streamer, codec);
    if (!streamer.start()) {
        state.SkipWithError("streamer did not start");
        return;
    }
    const Bytes message = streamMessage();
    ReferencedBuffer* buffer = sink.pool.get(message.data(), message.size());
    for (auto _ : state) {
        streamer.enqueue(buffer);
    }
    buffer->release();
    streamer.stop();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(formNames[state.range(0)]);
}

void streamerReceiveAndCheck(benchmark::State& state)
{
    const SkuCodec codec(forms[state.range(0)], hexPassword, session);
    Sink sink;
    SharedKeyUdpStreamer streamer("bench", &sink, 0);
    configure(streamer, codec);
    if (!streamer.prepareCrypto()) {
        state.SkipWithError("no crypto");
        return;
    }
    std::vector<Bytes> datagrams;
    for (std::uint32_t i = 1; i <= 4096; ++i) {
        datagrams.push_back(codec.encode(0, i, streamMessage()));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& d = datagrams[next];
        streamer.processDatagram(d.data(), d.size(), nullptr);
        if (++next == datagrams.size()) {
            next = 0;
            streamer.setRxPacketCounter(0);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(formNames[state.range(0)]);
}

} // namespace

BENCHMARK(writerMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bareSslWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(streamerEncryptAndQueue)->DenseRange(0, 4);
BENCHMARK(streamerReceiveAndCheck)->DenseRange(0, 4);
