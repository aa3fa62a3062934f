// Cost of queued playout per source: one 20 ms G.711 packet through process (decode, order, queue,
// levels, trim) and the speaker's poll of 160 samples that plays it out. Argument: sources.
//
// SameThread: both halves on the calling thread, so the figure is the whole cost per packet.
// WithSpeakerThread: a speaker thread polls every source every 20 ms while the calling thread
// processes as fast as it can; the figure is the engine thread's cost per packet under contention.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/codecs/G711Codec.hpp"
#include "engine/inbound/IInboundRtpProcessorHost.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/FakeInboundRtpProcessorHost.hpp"

namespace {

constexpr std::size_t packetSamples = 160;

// The recorder's internal format: G.711 decodes without resampling.
std::unique_ptr<IDecoder> makeMuLawDecoder(std::uint8_t payloadType)
{
    auto decoder = std::make_unique<G711Decoder>(G711Encoder::kMuLaw);
    decoder->setInternalFormat(8000, 1);
    decoder->rtpPayloadType = payloadType;
    return decoder;
}

// N sources of one group, each with the next packet of its stream ready to patch.
struct Sources {
    explicit Sources(std::size_t count)
    {
        host.makeDecoder = makeMuLawDecoder;
        // The speaker variant runs the queues into clipping and trimming: their warnings would be
        // the cost measured.
        getLogger()->setLevel(ILogger::levelError);
        ConfigurationObjects::RtpProfile profile;
        profile.jitterMinMs = 20;
        for (std::size_t i = 0; i < count; ++i) {
            processors.push_back(
                std::make_unique<InboundRtpProcessor>(host, static_cast<std::uint32_t>(0x1000 + i), profile));
        }
        packet.assign(12 + packetSamples, 0xFF);
        packet[0] = 0x80;
        packet[1] = 0;
    }

    // One 20 ms packet for every source, all with the same sequence number and timestamp.
    void processRound()
    {
        host.now.fetch_add(20, std::memory_order_relaxed);
        ++sequence;
        timestamp += packetSamples;
        packet[2] = static_cast<unsigned char>(sequence >> 8);
        packet[3] = static_cast<unsigned char>(sequence);
        for (int b = 0; b < 4; ++b)
            packet[4 + b] = static_cast<unsigned char>(timestamp >> (24 - 8 * b));
        for (std::size_t i = 0; i < processors.size(); ++i) {
            const auto ssrc = static_cast<std::uint32_t>(0x1000 + i);
            for (int b = 0; b < 4; ++b)
                packet[8 + b] = static_cast<unsigned char>(ssrc >> (24 - 8 * b));
            InboundRtpProcessor::Outputs out;
            benchmark::DoNotOptimize(processors[i]->process(packet.data(), packet.size(), out));
        }
    }

    void pollRound(std::vector<std::int16_t>& mixBuffer)
    {
        for (auto& processor : processors)
            benchmark::DoNotOptimize(processor->pollSourceAudio(mixBuffer.data(), packetSamples, true));
    }

    // Packets the processors accepted, per source and round: 1 when the figure means anything.
    double acceptedPerPacket(std::int64_t rounds) const
    {
        std::uint64_t accepted = 0;
        for (const auto& processor : processors)
            accepted += processor->getPacketsReceived();
        return static_cast<double>(accepted)
               / static_cast<double>((rounds + 3) * static_cast<std::int64_t>(processors.size()));
    }

    FakeInboundRtpProcessorHost host{"bench", "bench", 1000};
    std::vector<std::unique_ptr<InboundRtpProcessor>> processors;
    std::vector<unsigned char> packet;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 1000;
};

void BM_QueuedPlayoutSameThread(benchmark::State& state)
{
    Sources sources(static_cast<std::size_t>(state.range(0)));
    std::vector<std::int16_t> mixBuffer(packetSamples);
    for (int i = 0; i < 3; ++i)
        sources.processRound();
    for (auto _ : state) {
        sources.processRound();
        sources.pollRound(mixBuffer);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["accepted"] = sources.acceptedPerPacket(state.iterations());
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuedPlayoutSameThread)->Arg(1)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_QueuedPlayoutWithSpeakerThread(benchmark::State& state)
{
    Sources sources(static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < 3; ++i)
        sources.processRound();
    std::atomic<bool> stop{false};
    std::thread speaker([&] {
        std::vector<std::int16_t> mixBuffer(packetSamples);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            sources.pollRound(mixBuffer);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    for (auto _ : state)
        sources.processRound();
    stop = true;
    speaker.join();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["accepted"] = sources.acceptedPerPacket(state.iterations());
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuedPlayoutWithSpeakerThread)->Arg(1)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
