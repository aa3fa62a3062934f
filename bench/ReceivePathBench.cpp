// Engine-thread cost of received audio: 20 ms G.711 packets taken by Group::processInboundPacket
// on "engineMainQ" all the way into each source's timeline event, in groups shaped like the
// recorder's (no speaker, no bridge, recording on, 8 kHz mono inside). Sources are spread one per group (1, 100 and
// 2,000 groups) or gathered in one group (16). The last cases add the reader-thread admission and
// the queue hop in front: a task per datagram, and the receive poller's batches of a round over
// many groups (5,000 groups is the recorder's aim, whose state is far from any cache). Items per
// second are packets; mainq_us_per_packet is the CPU time of "engineMainQ" itself per packet, which
// other load on the machine does not inflate as it does the real time. BM_OnePacketSources sends
// every packet from a new random SSRC: what a spoofed source costs on probation. The last case times what
// the groups' sources cost while no packet comes: the expiry checks (and housekeeping) of 5,000
// groups with a live source each, per second of real time.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "engine/codecs/CodecDecoder.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/RecordingChunkPool.hpp"
#include "shared/config/Group.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/TransportImpairmentTable.hpp"
#include "shared/packets/RtpPacket.hpp"

namespace {

constexpr int batch = 2000;
constexpr size_t payloadBytes = 160; // 20 ms of G.711 at 8 kHz

// Joined and connected without sockets: the figures are the path's own.
class BenchGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
};

struct Source {
    Group* group = nullptr;
    uint32_t ssrc = 0;
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
};

class ReceiveBench {
public:
    // inactivityMs: how long a source stays live without packets (0: the engine's default).
    ReceiveBench(int groupCount, int sourcesPerGroup, int32_t inactivityMs = 0)
    {
        getLogger()->disable();
        char pattern[] = "/tmp/ostrel-rxbench-XXXXXX";
        directory = mkdtemp(pattern);
        engine.performInitialization();
        engine.setUserIdentity("{}");
        engine.setGroupNotificationSubscriber(&subscriber);
        const nlohmann::json policy = {
            {"dataDirectory", directory + "/data"},
            {"security", {{"certificate", {{"certificate", "bench-certificate"}, {"key", "bench-key"}}}}},
            // The recorder's pool limits: the first packet of each of thousands of sources waits
            // for its second, more than the engine's default of decoded packets.
            {"internals",
             {{"watchdog", {{"enabled", false}}},
              {"tuning",
               {{"maxActiveBufferObjects", 65536},
                {"maxPooledBufferMb", 40},
                {"maxActiveRtpObjects", 32768},
                {"maxPooledRtpMb", 16}}}}},
            // The recorder's internal format: G.711 decodes without resampling.
            {"audio", {{"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", {{"storageRoot", directory + "/timelines"}, {"disableSigningAndVerification", true}}}};
        engine.setPolicy(policy.dump().c_str());
        engine.start();
        engine.getMainQueue()->submitAndWait("setup", [&] {
            for (int g = 0; g < groupCount; ++g) {
                std::string id = "G";
                id += std::to_string(g);
                // A second of audio per event keeps the memory of 2,000 open events bounded.
                nlohmann::json config = {{"id", id},
                                         {"type", 1},
                                         {"audio", {{"enabled", false}}},
                                         {"txAudio", {{"enabled", false}}},
                                         {"timeline", {{"enabled", true}, {"maxAudioTimeMs", 1000}}}};
                if (inactivityMs > 0)
                    config["rtpProfile"] = {{"inboundProcessorInactivityMs", inactivityMs}};
                ConfigurationObjects::Group settings;
                settings.deserialize(config.dump());
                auto* group = new BenchGroup(&engine, engine.getMainQueue(), id, 1);
                int32_t status = 0;
                group->configure(settings, status);
                engine.registerGroup(group);
                for (int s = 0; s < sourcesPerGroup; ++s)
                    sources.push_back({group, 0x10000000u + static_cast<uint32_t>(sources.size()), 1, 0});
            }
        });
        packet.assign(12, 0);
        packet[0] = 0x80;
        packet.resize(12 + payloadBytes, 0xFF);
        engine.getMainQueue()->submitAndWait("clock", [&] { pthread_getcpuclockid(pthread_self(), &mainQueueClock); });
    }
    ~ReceiveBench()
    {
        engine.stop();
        engine.performCleanup();
        std::filesystem::remove_all(directory);
        getLogger()->enable();
    }

    // The next packet of the next source, written into packet.
    Source& next()
    {
        Source& source = sources[cursor];
        cursor = (cursor + 1) % sources.size();
        packet[2] = static_cast<uint8_t>(source.sequence >> 8);
        packet[3] = static_cast<uint8_t>(source.sequence);
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = static_cast<uint8_t>(source.timestamp >> (24 - 8 * i));
            packet[8 + i] = static_cast<uint8_t>(source.ssrc >> (24 - 8 * i));
        }
        ++source.sequence;
        source.timestamp += payloadBytes;
        return source;
    }

    // Each source's first two packets (the first waits on probation for the second): processor,
    // decoder and timeline event are made outside the timing.
    void warmUp()
    {
        engine.getMainQueue()->submitAndWait("warm-up", [&] {
            for (size_t i = 0; i < 2 * sources.size(); ++i)
                receiveOne();
        });
        rejected = 0;
    }

    // CPU time the main queue's thread has used so far.
    double mainQueueCpuUs() const
    {
        timespec spent{};
        clock_gettime(mainQueueClock, &spent);
        return static_cast<double>(spent.tv_sec) * 1e6 + static_cast<double>(spent.tv_nsec) / 1e3;
    }

    void receiveOne()
    {
        Source& source = next();
        ReferencedBuffer* buffer = engine.allocatePacketBuffer(packet.data(), packet.size());
        if (buffer == nullptr)
            return;
        if (source.group->processInboundPacket(0, buffer) != Group::rxProcessed)
            ++rejected;
        buffer->release();
    }

    // A packet of a source never heard before (a random SSRC and sequence number) to the next
    // group in turn, as a spoofer sends them.
    void receiveSpoof()
    {
        Source& source = next();
        spoofState ^= spoofState << 13;
        spoofState ^= spoofState >> 17;
        spoofState ^= spoofState << 5;
        for (int i = 0; i < 4; ++i)
            packet[8 + i] = static_cast<uint8_t>(spoofState >> (24 - 8 * i));
        packet[2] = static_cast<uint8_t>(spoofState >> 7);
        packet[3] = static_cast<uint8_t>(spoofState >> 15);
        ReferencedBuffer* buffer = engine.allocatePacketBuffer(packet.data(), packet.size());
        if (buffer == nullptr)
            return;
        if (source.group->processInboundPacket(0, buffer) != Group::rxOnProbation)
            ++rejected;
        buffer->release();
    }

    Engine engine;
    EmptyGroupNotifications subscriber;
    uint32_t spoofState = 0x9E3779B9;
    std::string directory;
    std::vector<Source> sources;
    size_t cursor = 0;
    std::vector<uint8_t> packet;
    uint64_t rejected = 0; // packets the path did not take: a broken set-up, not a figure
    clockid_t mainQueueClock{};
};

// Brackets the timed loop: the main queue's CPU per packet handled in it.
class MainQueueCpu {
public:
    explicit MainQueueCpu(const ReceiveBench& measured) : bench(measured), startUs(measured.mainQueueCpuUs()) {}
    void report(benchmark::State& state, int64_t packets) const
    {
        if (packets > 0)
            state.counters["mainq_us_per_packet"] = (bench.mainQueueCpuUs() - startUs) / static_cast<double>(packets);
    }

private:
    const ReceiveBench& bench;
    double startUs;
};

void BM_ProcessInboundPacket(benchmark::State& state)
{
    ReceiveBench bench(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    bench.warmUp();
    const MainQueueCpu cpu(bench);
    for (auto _ : state) {
        bench.engine.getMainQueue()->submitAndWait("batch", [&] {
            for (int n = 0; n < batch; ++n)
                bench.receiveOne();
        });
    }
    cpu.report(state, state.iterations() * batch);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["sources"] = static_cast<double>(bench.sources.size());
    state.counters["rejected"] = static_cast<double>(bench.rejected);
}
BENCHMARK(BM_ProcessInboundPacket)
    ->ArgNames({"groups", "sourcesPerGroup"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({2000, 1})
    ->Args({1, 16})
    ->UseRealTime();

// One-packet sources: every packet a new random SSRC, to each group in turn, as a spoofer floods
// a recorder. Set beside BM_ProcessInboundPacket's steady sources, mainq_us_per_packet is what a
// source costs while it is on probation (no processor, decoder or recording is made for it; its
// datagram is kept while the process holds few). rejected counts packets not kept on probation.
void BM_OnePacketSources(benchmark::State& state)
{
    ReceiveBench bench(static_cast<int>(state.range(0)), 1);
    const int32_t liveBefore = InboundRtpProcessor::liveCount();
    const MainQueueCpu cpu(bench);
    for (auto _ : state) {
        bench.engine.getMainQueue()->submitAndWait("batch", [&] {
            for (int n = 0; n < batch; ++n)
                bench.receiveSpoof();
        });
    }
    cpu.report(state, state.iterations() * batch);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["rejected"] = static_cast<double>(bench.rejected);
    state.counters["processors_made"] = static_cast<double>(InboundRtpProcessor::liveCount() - liveBefore);
}
BENCHMARK(BM_OnePacketSources)->ArgNames({"groups"})->Arg(1)->Arg(49)->Arg(2000)->UseRealTime();

// As a reader thread hands datagrams on: admission here, the task on "engineMainQ".
void BM_AdmissionAndQueueHop(benchmark::State& state)
{
    ReceiveBench bench(static_cast<int>(state.range(0)), 1);
    bench.warmUp();
    const MainQueueCpu cpu(bench);
    for (auto _ : state) {
        for (int n = 0; n < batch; ++n) {
            Source& source = bench.next();
            source.group->onPacketReceived(0,
                                           bench.engine.allocatePacketBuffer(bench.packet.data(), bench.packet.size()));
        }
        bench.engine.getMainQueue()->submitAndWait("drain", [] {});
    }
    cpu.report(state, state.iterations() * batch);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AdmissionAndQueueHop)->ArgNames({"groups"})->Arg(1)->Arg(2000)->UseRealTime();

// As a receive poller hands datagrams on: admission here, the round's batches on "engineMainQ".
// Each round reads the impairment table once and batches its packet buffers, as a poller's does.
void BM_BatchedRoundsOverGroups(benchmark::State& state)
{
    ReceiveBench bench(static_cast<int>(state.range(0)), 1);
    bench.warmUp();
    constexpr int round = 250; // a divisor of batch
    const MainQueueCpu cpu(bench);
    for (auto _ : state) {
        for (int n = 0; n < batch; n += round) {
            const ImpairmentSnapshotScope impairments;
            const BufferPool::BatchScope buffers;
            Group* last = nullptr;
            for (int k = 0; k < round; ++k) {
                Source& source = bench.next();
                last = source.group;
                if (ReferencedBuffer* buffer =
                        bench.engine.allocatePacketBuffer(bench.packet.data(), bench.packet.size()))
                    last->onPacketReceivedInRound(0, buffer);
            }
            last->onPacketReceiverRoundEnd();
        }
        bench.engine.getMainQueue()->submitAndWait("drain", [] {});
    }
    cpu.report(state, state.iterations() * batch);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BatchedRoundsOverGroups)->ArgNames({"groups"})->Arg(100)->Arg(5000)->UseRealTime();

double processCpuUs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Groups whose sources stay live (an hour without packets) and no packet at all: what the main
// queue and the whole process spend per second of real time on the groups' timed work alone.
void BM_LiveSourcesWithoutPackets(benchmark::State& state)
{
    ReceiveBench bench(static_cast<int>(state.range(0)), 1, 3600000);
    bench.warmUp();
    // The warm-up's recordings settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double mainQueueStart = bench.mainQueueCpuUs();
    const double processStart = processCpuUs();
    const auto realStart = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    state.counters["mainq_ms_per_s"] = (bench.mainQueueCpuUs() - mainQueueStart) / 1e3 / seconds;
    state.counters["process_ms_per_s"] = (processCpuUs() - processStart) / 1e3 / seconds;
}
BENCHMARK(BM_LiveSourcesWithoutPackets)
    ->ArgNames({"groups"})
    ->Arg(5000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Heap bytes in use: every arena's and the blocks mapped on their own (a sanitizer's allocator
// keeps its own books, so the figures below mean something in a release build only).
int64_t heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// What the recordings' audio holds: chunks of their own pool, mapped beside the heap, which the
// timelines' memory quota bounds on its own.
int64_t audioBytes()
{
    const RecordingChunkPool& chunks = RecordingChunkPool::instance();
    return static_cast<int64_t>((chunks.totalChunks() - chunks.idleChunks()) * RecordingChunkPool::chunkBytes);
}

// A packet of the source with a talker header carrying flags (and the alias), at its next
// sequence number.
void receiveWithHeader(ReceiveBench& bench, Source& source, uint16_t flags)
{
    unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
    unsigned char alias[HeaderExtensions::aliasLength];
    HeaderExtensions::prepareAlias("BENCH", false, 0, alias);
    const size_t bodyLength =
        HeaderExtensions::buildEngineHeaderExtension(flags, 3, HeaderExtensions::hasAlias, body, alias, nullptr, 0, 0);
    const std::vector<unsigned char> payload(payloadBytes, 0xFF);
    RtpPacket rtp;
    rtp.setPayload(bodyLength, payload.data(), payload.size());
    rtp.buildHeader(0, false, source.ssrc, source.sequence, source.timestamp, body, bodyLength,
                    RtpPacket::kTalkerExtensionProfile);
    ++source.sequence;
    source.timestamp += payloadBytes;
    ReferencedBuffer* buffer = bench.engine.allocatePacketBuffer(rtp.data(), rtp.size());
    if (buffer == nullptr)
        return;
    if (source.group->processInboundPacket(0, buffer) != Group::rxProcessed)
        ++bench.rejected;
    buffer->release();
}

// What one source holds while it talks and once it has stopped, in groups shaped like the
// recorder's (one source each, G.711, recording on), measured over many sources: the heap before
// any source, after each talked a second (a talker header, then 49 packets), once each signalled
// its end and became a zombie (its recording saved), and once the zombies were gone. The
// recordings' audio is left out (talking_audio_bytes says what it held: the timelines' memory quota
// bounds it on its own). talking_bytes is all the heap grew by, pools' growth included;
// stopped_bytes leaves out what is still held once the sources are gone (retained_bytes: pools, the
// saved recordings' rows and the like, none of it the source's). decoder_*_bytes: what a started
// decoder holds, for G.711 and the largest of the built-in codecs; talking_worst_bytes counts the
// largest in place of G.711's.
void BM_SourceMemory(benchmark::State& state)
{
    const int groups = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ReceiveBench bench(groups, 1);
        Engine& engine = bench.engine;
        const auto allGroups = [&](const std::function<bool(Group&)>& holds) {
            bool all = true;
            engine.getMainQueue()->submitAndWait("look", [&] {
                for (const Source& source : bench.sources)
                    all = all && holds(*source.group);
            });
            return all;
        };
        const auto waitFor = [&](const std::function<bool()>& done) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return done();
        };
        const auto audioIdle = [] {
            const RecordingChunkPool& chunks = RecordingChunkPool::instance();
            return chunks.idleChunks() == chunks.totalChunks();
        };
        waitFor(audioIdle);
        int64_t before = 0;
        int64_t talking = 0;
        int64_t talkingAudio = 0;
        engine.getMainQueue()->submitAndWait("talk", [&] {
            before = heapBytes();
            for (Source& source : bench.sources)
                receiveWithHeader(bench, source, HeaderExtensions::flagStart);
            for (int packet = 1; packet < 50; ++packet) {
                for (size_t s = 0; s < bench.sources.size(); ++s)
                    bench.receiveOne();
            }
            talking = heapBytes();
            talkingAudio = audioBytes();
        });
        engine.getMainQueue()->submitAndWait("end", [&] {
            for (Source& source : bench.sources)
                receiveWithHeader(bench, source, HeaderExtensions::flagEnd);
        });
        const bool stoppedAll = waitFor([&] {
            return allGroups([](Group& g) { return g.activeInboundCount() == 0 && g.zombieInboundCount() == 1; })
                   && audioIdle();
        });
        int64_t stopped = 0;
        int64_t gone = 0;
        engine.getMainQueue()->submitAndWait("gone", [&] {
            stopped = heapBytes();
            for (const Source& source : bench.sources)
                source.group->removeExpiredZombieInboundRtpProcessors(0);
        });
        waitFor(audioIdle);
        engine.getMainQueue()->submitAndWait("after", [&] { gone = heapBytes(); });

        // Decoders of every built-in payload type, made and started as a source's first packet does.
        constexpr int decoders = 1000;
        int64_t g711Decoder = 0;
        int64_t largestDecoder = 0;
        int largestType = -1;
        engine.getMainQueue()->submitAndWait("decoders", [&] {
            std::set<int> types;
            for (const auto& [key, entry] : engine.getRtpPayloadManager()->getCodecs())
                types.insert(entry.rtpPayloadType);
            for (const int type : types) {
                std::vector<std::unique_ptr<CodecDecoder>> made;
                const int64_t at = heapBytes();
                for (int d = 0; d < decoders; ++d) {
                    auto decoder =
                        engine.getRtpPayloadManager()->createDecoderForPayloadType(static_cast<uint16_t>(type));
                    if (!decoder || !decoder->start())
                        break;
                    made.push_back(std::move(decoder));
                }
                if (made.size() != static_cast<size_t>(decoders))
                    continue;
                const int64_t each = (heapBytes() - at) / decoders;
                if (type == 0)
                    g711Decoder = each;
                if (each > largestDecoder) {
                    largestDecoder = each;
                    largestType = type;
                }
                for (auto& decoder : made)
                    decoder->stop();
            }
        });
        const auto perSource = [&](int64_t bytes) { return static_cast<double>(bytes) / groups; };
        state.counters["talking_bytes"] = perSource(talking - before);
        state.counters["talking_audio_bytes"] = perSource(talkingAudio);
        state.counters["stopped_bytes"] = perSource(stopped - gone);
        state.counters["retained_bytes"] = perSource(gone - before);
        state.counters["decoder_g711_bytes"] = static_cast<double>(g711Decoder);
        state.counters["decoder_max_bytes"] = static_cast<double>(largestDecoder);
        state.counters["decoder_max_payload_type"] = largestType;
        state.counters["talking_worst_bytes"] =
            perSource(talking - before) + static_cast<double>(largestDecoder - g711Decoder);
        state.counters["stopped_all"] = stoppedAll ? 1 : 0;
    }
}
BENCHMARK(BM_SourceMemory)
    ->ArgNames({"groups"})
    ->Arg(2000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
