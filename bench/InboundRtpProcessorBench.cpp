// Cost of one received 20 ms G.711 packet in its source's inbound processor on "engineMainQ":
// straight to a recording of 30 s transmissions (no jitter queue: the recorder's case, through the
// reorder stage), to no recording at all, and into the jitter queue with a speaker draining it as
// fast as it fills.
// Header parsing, decoding, the pool and the recording buffer are included; the group is not.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/FakeInboundRtpProcessorHost.hpp"

namespace {

constexpr std::size_t frame = 160;
// A 30 s transmission: recordings are ended and a new one begun every this many packets.
constexpr std::size_t transmissionPackets = 1500;

// One talker-header packet (alias) followed by plain packets, as a sender sends them.
std::vector<unsigned char> packet(std::uint16_t sequence, std::uint32_t timestamp, bool withAlias)
{
    unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
    std::size_t bodyLength = 0;
    if (withAlias) {
        unsigned char alias[HeaderExtensions::aliasLength];
        HeaderExtensions::prepareAlias("BENCH", false, 0, alias);
        bodyLength =
            HeaderExtensions::buildEngineHeaderExtension(0, 3, HeaderExtensions::hasAlias, body, alias, nullptr, 0, 0);
    }
    std::vector<unsigned char> payload(frame, 0x55);
    RtpPacket p;
    p.setPayload(bodyLength, payload.data(), payload.size());
    p.buildHeader(0, false, 0xBE7C4, sequence, timestamp, bodyLength != 0 ? body : nullptr, bodyLength,
                  RtpPacket::kTalkerExtensionProfile);
    return std::vector<unsigned char>(p.data(), p.data() + p.size());
}

void run(benchmark::State& state, bool queueing, bool recording, std::int32_t maxAudioTimeMs = 0)
{
    static NullLogger logger;
    setLogger(&logger);
    char directory[] = "/tmp/ostrel-irp-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    RefPtr<Timeline> timeline(new Timeline("bench", "bench"));
    timeline->setDirectory(directory);
    FakeInboundRtpProcessorHost host("bench", "bench", 1000000);
    if (recording) {
        host.timeline = timeline;
    }
    {
        InboundRtpProcessor processor(host, 0xBE7C4, ConfigurationObjects::RtpProfile{});
        processor.setQueueingEnabled(queueing);
        processor.setTimeline(recording ? timeline.get() : nullptr, maxAudioTimeMs);
        const std::vector<unsigned char> first = packet(1, 160, true);
        InboundRtpProcessor::Outputs out;
        processor.process(first.data(), first.size(), out);
        std::vector<unsigned char> next = packet(2, 320, false);
        std::int16_t pcm[frame];
        std::uint16_t sequence = 2;
        std::uint32_t timestamp = 320;
        std::size_t inTransmission = 0;
        for (auto _ : state) {
            next[2] = static_cast<unsigned char>(sequence >> 8);
            next[3] = static_cast<unsigned char>(sequence);
            next[4] = static_cast<unsigned char>(timestamp >> 24);
            next[5] = static_cast<unsigned char>(timestamp >> 16);
            next[6] = static_cast<unsigned char>(timestamp >> 8);
            next[7] = static_cast<unsigned char>(timestamp);
            host.now += 20;
            benchmark::DoNotOptimize(processor.process(next.data(), next.size(), out));
            if (queueing) {
                benchmark::DoNotOptimize(processor.pollSourceAudio(pcm, frame, false));
            }
            ++sequence;
            timestamp += frame;
            if (recording && ++inTransmission == transmissionPackets) {
                // The transmission ends; its file is written outside the measured time.
                state.PauseTiming();
                processor.endTimelineEvent();
                inTransmission = 0;
                state.ResumeTiming();
            }
        }
        state.SetItemsProcessed(state.iterations());
        processor.endTimelineEvent();
    }
    std::string command = std::string("rm -rf '") + directory + "'";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("could not remove the temporary directory");
    }
}

void BM_ToRecordingWithoutQueue(benchmark::State& state)
{
    run(state, false, true);
}
// A recording kept to its last 10 s ("maxAudioTimeMs"), full for the last 20 s of each
// transmission: every block then overwrites the oldest audio in place.
void BM_ToFullFixedSizeRecording(benchmark::State& state)
{
    run(state, false, true, 10000);
}
void BM_WithoutQueueOrRecording(benchmark::State& state)
{
    run(state, false, false);
}
void BM_IntoQueueWithPlayout(benchmark::State& state)
{
    run(state, true, false);
}

BENCHMARK(BM_ToRecordingWithoutQueue);
BENCHMARK(BM_ToFullFixedSizeRecording);
BENCHMARK(BM_WithoutQueueOrRecording);
BENCHMARK(BM_IntoQueueWithPlayout);

} // namespace
