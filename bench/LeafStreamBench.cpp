// What a relay link costs per stream packet, against a test relay that drains its connection:
// - out: 172-byte stream blobs through sendStreamBlob over 1, 100 and 2,000 registered streams,
//   batches of 1,000 timed until the relay has read every byte; packets per second, and the CPU
//   time "leafQ" spent per 1,000 packets;
// - in: op 9 messages for 2,000 registered streams handled on "leafQ" (buffer from the message
//   pool, lookup by server token, the group's callback), nanoseconds per message.
// The aim is 100,000 packets per second each way.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"

namespace {

using namespace RelayTestSupport;

constexpr std::size_t blobSize = 172;
constexpr std::size_t batch = 1000;
// Bytes one stream packet takes on the connection. BM_SendStreamBlob multiplies it by the packets
// sent to know when the relay has them all, and BM_InboundDispatch sizes its message with it.
constexpr std::size_t wireSize = ProtocolUtils::headerSize + ProtocolUtils::streamTokenSize + blobSize;

class CountingStreams : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t) override {}
    void onStreamDisconnected(IRelayLink*, std::uint16_t, int) override {}
    void allocateStreamBuffer(IRelayLink*, std::uint16_t, const unsigned char*, std::size_t length) override
    {
        bytes += length;
    }
    std::uint64_t bytes = 0; // "leafQ" only
};

// CPU time of whichever thread calls it, so it must run on the queue whose cost is wanted;
// queueCpuNs sees to that.
std::int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A started link connected to a draining relay, with count streams accepted under server tokens
// 1..count.
struct Connected {
    explicit Connected(std::size_t count)
    {
        // Kept so the destructor can put it back: the logger set next is a member and goes away
        // with this object.
        previous = getLogger();
        setLogger(&logger);
        ConfigurationObjects::Quaystone member;
        member.host.address = "127.0.0.1";
        member.host.port = peer.port();
        member.verifyPeer = false;
        ConfigurationObjects::QuaystoneCluster cluster;
        cluster.quaystones.push_back(member);
        leaf = RefPtr<Leaf>(new Leaf(nullptr, nullptr, "device", "node"));
        leaf->configureCluster(cluster);
        leaf->setReaderThreadEnabled(false);
        leaf->start();
        reader = std::make_unique<ReaderStandIn>(*leaf, peer);
        for (std::size_t i = 0; i < count; ++i) {
            // The answers below name client tokens 1 to count, so they rely on the link numbering
            // its registrations from 1.
            leaf->registerStream(&streams, "mission", "stream" + std::to_string(i), "", 0, "", 0, true, 0);
        }
        // The answers go straight to the link's handling: the draining relay reads nothing.
        for (std::size_t i = 1; i <= count; ++i) {
            const std::string text = "{\"result\":\"OK\",\"clientToken\":" + std::to_string(i)
                                     + ",\"serverToken\":" + std::to_string(i) + "}";
            ProtocolUtils::MessageHeader header;
            header.op = ProtocolUtils::Op::registerStreamResponse;
            header.payloadLength = static_cast<std::uint16_t>(text.size());
            ReferencedBuffer* buffer = leaf->getMessagePool().get(nullptr, ProtocolUtils::headerSize + text.size());
            header.write(buffer->data());
            std::memcpy(buffer->data() + ProtocolUtils::headerSize, text.data(), text.size());
            // Waiting for each answer means every stream has its server token before the
            // constructor returns, so no benchmark sends on an unanswered registration. The buffer
            // is not released here: the reference goes with the call.
            leaf->queue().submitAndWait("bench", [this, buffer] { leaf->handleIncomingMessage(buffer, false); });
        }
    }
    // The reader was built on the link and the peer, so it goes first. The previous logger returns
    // last, once this object has let go of the link, and before the logger member is destroyed.
    ~Connected()
    {
        reader.reset();
        leaf.reset();
        setLogger(previous);
    }
    // Reads the clock inside a task because it counts only the calling thread. Capturing a local
    // by reference is sound since the call waits for the task.
    std::int64_t queueCpuNs()
    {
        std::int64_t value = 0;
        leaf->queue().submitAndWait("bench", [&value] { value = threadCpuNs(); });
        return value;
    }

    NullLogger logger;
    ILogger* previous = nullptr;
    RelayTestPeer peer{RelayTestPeerOptions{.countOnly = true}};
    CountingStreams streams;
    RefPtr<Leaf> leaf;
    std::unique_ptr<ReaderStandIn> reader;
};

void BM_SendStreamBlob(benchmark::State& state)
{
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    Connected link(count);
    BufferPool pool;
    // One blob serves every send. The reference taken here is held until the loop is over and
    // released once.
    ReferencedBuffer* blob = pool.get(nullptr, blobSize);
    std::memset(blob->data(), 0x55, blobSize);
    // Bytes counted before the first blob, such as the registrations, must not pass for stream
    // packets.
    const std::size_t start = link.peer.rawSize();
    std::size_t sent = 0;
    std::int64_t cpu = 0;
    for (auto _ : state) {
        const std::int64_t cpuBefore = link.queueCpuNs();
        for (std::size_t i = 0; i < batch; ++i) {
            // Tokens run round-robin from 1 across batches: with 100 streams, packet 99 goes to
            // token 100 and packet 100 to token 1 again.
            link.leaf->sendStreamBlob(static_cast<std::uint16_t>(1 + (sent + i) % count), blob, 0);
        }
        sent += batch;
        // The target is cumulative, not per batch. The wait has no time limit, so it ends only
        // when the relay's count reaches it.
        const std::size_t expected = start + sent * wireSize;
        while (link.peer.rawSize() < expected) {
            std::this_thread::yield();
        }
        cpu += link.queueCpuNs() - cpuBefore;
    }
    blob->release();
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    // Nanoseconds to microseconds, then per batch: 10,000,000 ns over 5,000 packets is 10,000 us /
    // 5 = 2,000.
    state.counters["leafQ CPU us/1000"] =
        static_cast<double>(cpu) / 1000.0 / (static_cast<double>(sent) / static_cast<double>(batch));
}
// Real time, because the work is done on other threads while this one mostly yields; the packet
// rate is then per elapsed second.
BENCHMARK(BM_SendStreamBlob)->Arg(1)->Arg(100)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InboundDispatch(benchmark::State& state)
{
    const std::size_t count = 2000;
    Connected link(count);
    Leaf& leaf = *link.leaf;
    unsigned char message[wireSize];
    ProtocolUtils::MessageHeader header;
    header.op = ProtocolUtils::Op::forwardStreamMessage;
    header.payloadLength = static_cast<std::uint16_t>(ProtocolUtils::streamTokenSize + blobSize);
    header.write(message);
    // The two bytes skipped after the header hold the server token, which the loop writes for each
    // message.
    std::memset(message + ProtocolUtils::headerSize + 2, 0x55, blobSize);
    std::size_t handled = 0;
    for (auto _ : state) {
        std::int64_t elapsed = 0;
        // The whole batch is one task timed from within, which leaves the hand-over to "leafQ" and
        // the wait out of the figure.
        leaf.queue().submitAndWait("bench", [&] {
            const auto begin = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < batch; ++i) {
                // A batch covers half the streams: the first uses tokens 1 to 1000, the second
                // 1001 to 2000, the third starts at 1 again.
                const std::uint16_t token = static_cast<std::uint16_t>(1 + (handled + i) % count);
                // High byte first: token 2000 (0x07D0) is written as 07 D0.
                message[ProtocolUtils::headerSize] = static_cast<unsigned char>(token >> 8);
                message[ProtocolUtils::headerSize + 1] = static_cast<unsigned char>(token);
                leaf.handleIncomingMessage(leaf.getMessagePool().get(message, sizeof message), false);
            }
            elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
        });
        handled += batch;
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(handled));
}
// An iteration is 1,000 messages, so the microseconds shown per iteration read directly as
// nanoseconds per message: 250 us is 250 ns each.
BENCHMARK(BM_InboundDispatch)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
