// Engine-thread cost of the own transmission per packet: an encoded 20 ms G.711 frame taken by
// Group::onAudioCaptureEncoded (RTP packet, talker header when due, encryption), queued for the
// transmit timer, and the timer tick that sends it to a connection that drops it. With and without
// the talker header (an alias, so the first five and every tenth packet carry it) and with and
// without group encryption, for 1 and 2,000 transmitting groups. Time is the engine thread's alone
// (each batch runs as one task); items per second are packets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "bench/support/OfflineGroups.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr int batch = 2000;
constexpr size_t payloadBytes = 160; // 20 ms of G.711 at 8 kHz

using OfflineGroups::NullConnection;
using OfflineGroups::SilentMicrophone;

class TransmitBench {
public:
    TransmitBench(int groupCount, bool header, bool crypto)
    {
        getLogger()->disable();
        engine.performInitialization();
        engine.setUserIdentity("{}");
        engine.setGroupNotificationSubscriber(&subscriber);
        engine.setPolicy(OfflineGroups::policy("bench").dump().c_str());
        engine.start();
        microphone = RefPtr<SilentMicrophone>(new SilentMicrophone());
        microphone->setEngine(&engine);
        engine.getMainQueue()->submitAndWait("setup", [&] {
            for (int g = 0; g < groupCount; ++g) {
                const std::string id = "G" + std::to_string(g);
                nlohmann::json config = {{"id", id},
                                         {"type", 1},
                                         {"audio", {{"enabled", false}}},
                                         {"timeline", {{"enabled", false}}},
                                         {"txAudio", {{"encoder", 1}, {"framingMs", 20}}}};
                if (header)
                    config["alias"] = "BOB";
                if (crypto)
                    config["cryptoPassword"] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
                Group* group = OfflineGroups::addGroup(engine, config, 1, microphone.get(), nullptr);
                group->beginTx(3, 0);
                // begin points the stream at the group's own (absent) connection
                group->setTxConnectionForTesting(&connection);
                groups.push_back(group);
            }
        });
    }
    ~TransmitBench()
    {
        engine.getMainQueue()->submitAndWait("teardown", [&] {
            for (Group* group : groups) {
                group->endTx(2);
                group->setTxConnectionForTesting(nullptr);
                group->setAudioInputForTesting(nullptr);
            }
        });
        engine.stop();
        engine.performCleanup();
        getLogger()->enable();
    }

    // One batch on the engine's queue: every group in turn takes a frame and ticks once. Returns
    // the seconds the batch took on the engine's thread (the wait for the queue is not the path's).
    double run()
    {
        double seconds = 0;
        engine.getMainQueue()->submitAndWait("transmit", [&] {
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < batch; ++n) {
                Group* group = groups[cursor];
                cursor = (cursor + 1) % groups.size();
                group->onAudioCaptureEncoded(frame, sizeof frame, payloadBytes, 0);
                group->onTxTimerTick();
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        return seconds;
    }

private:
    EmptyGroupNotifications subscriber;
    Engine engine;
    NullConnection connection;
    RefPtr<SilentMicrophone> microphone;
    std::vector<Group*> groups;
    size_t cursor = 0;
    uint8_t frame[payloadBytes] = {};
};

void BM_TransmitPacket(benchmark::State& state)
{
    TransmitBench bench(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    for (auto _ : state)
        state.SetIterationTime(bench.run());
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(BM_TransmitPacket)
    ->ArgNames({"groups", "header", "crypto"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({2000, 0, 0})
    ->Args({2000, 1, 0})
    ->Args({2000, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
