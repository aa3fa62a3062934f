// The bridge graph's walk on "engineMainQ", which every creation and deletion of a group or a bridge
// runs: BM_RebuildBridgeTargets/<shape> gives 2,000 registered raw groups (unjoined) 100 bridges
// of 20 groups and times one rebuild, the task included.
//   shape 0: the bridges are apart (100 sets of 20: each group feeds 19);
//   shape 1: each bridge shares one group with the one before (one set of 1,901 groups, 99 of the
//            2,000 unbridged: each bridged group feeds 1,900).
// The lists are then as they were, so no group is reset: this is the walk and the comparison.
// BM_BridgeGraphCreateDelete/<shape>: a 101st bridge of two more groups that no bridge names,
// created and deleted (its loop check over every bridge, two rebuilds, two groups reset twice).
// BM_BridgedFrame/<targets>: the engine thread's CPU time per bridged 20 ms G.711 frame: one
// source group receives the frame, its bridging tick drains its processor every fifth frame, the
// polled audio goes to 1 or 16 multistream targets, and each target's transmit tick re-encodes and
// sends it into a connection that drops it. "sent" is the target packets per frame.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/EmptyGroupNotifications.hpp"
#include "bench/support/OfflineGroups.hpp"
#include "engine/codecs/G711.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/config/Group.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace {

constexpr int groupCount = 2000;
constexpr int bridgeCount = 100;
constexpr int bridgeSize = 20;

struct Setup {
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();

    explicit Setup(int shape)
    {
        getLogger()->disable();
        engine->performInitialization();
        engine->setUserIdentity("{}");
        const nlohmann::json policy = {
            {"security", {{"certificate", {{"certificate", "bench-certificate"}, {"key", "bench-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"timelines", {{"enabled", false}}}};
        if (!engine->setPolicy(policy.dump().c_str()))
            std::abort();
        onMain([&] {
            // Two more that no bridge names, for the create-and-delete case.
            for (int i = 0; i < groupCount + 2; ++i) {
                ConfigurationObjects::Group config;
                config.id = "G" + std::to_string(i);
                config.type = Group::typeRaw;
                config.rx.address = "239.43." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                config.rx.port = 46000;
                config.tx = config.rx;
                auto* group = new Group(engine.get(), engine->getMainQueue(), config.id, config.type);
                int32_t status = 0;
                if (!group->configure(config, status) || !engine->registerGroup(group))
                    std::abort();
            }
        });
        for (int b = 0; b < bridgeCount; ++b) {
            const int first = shape == 0 ? b * bridgeSize : b * (bridgeSize - 1);
            std::vector<std::string> ids;
            for (int i = 0; i < bridgeSize; ++i)
                ids.push_back("G" + std::to_string(first + i));
            const nlohmann::json bridge = {{"id", "B" + std::to_string(b)}, {"groups", ids}};
            engine->createBridge(bridge.dump().c_str());
        }
        onMain([&] {
            if (engine->bridgeCount() != bridgeCount)
                std::abort();
        });
    }

    ~Setup()
    {
        engine->stop();
        engine->performCleanup();
    }

    void onMain(const std::function<void()>& fn)
    {
        engine->getMainQueue()->submitAndWait("bench", [&] { fn(); });
    }
};

void BM_RebuildBridgeTargets(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state)
        setup.onMain([&] { setup.engine->rebuildBridgeTargets(); });
    size_t targets = 0;
    setup.onMain([&] {
        for (int i = 0; i < groupCount; ++i)
            targets += setup.engine->getGroup("G" + std::to_string(i))->getBridgeTargets().size();
    });
    state.counters["targets"] = static_cast<double>(targets);
}
BENCHMARK(BM_RebuildBridgeTargets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BridgeGraphCreateDelete(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    const std::string bridge = R"({"id":"extra","groups":["G2000","G2001"]})";
    for (auto _ : state) {
        setup.engine->createBridge(bridge.c_str());
        setup.engine->deleteBridge("extra");
        setup.onMain([] {});
    }
}
BENCHMARK(BM_BridgeGraphCreateDelete)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class CountingConnection : public OfflineGroups::NullConnection {
public:
    void send(IPooledPacket* packet) override
    {
        ++sent;
        NullConnection::send(packet);
    }
    size_t sent = 0;
};

class BridgedFrameBench {
public:
    explicit BridgedFrameBench(int targetCount) : connections(static_cast<size_t>(targetCount) + 1)
    {
        getLogger()->disable();
        engine.performInitialization();
        engine.setUserIdentity("{}");
        engine.setGroupNotificationSubscriber(&subscriber);
        engine.setPolicy(OfflineGroups::policy("bridge").dump().c_str());
        engine.start();
        onMain([&] {
            for (int i = 0; i <= targetCount; ++i) {
                const std::string address = "239.44.0." + std::to_string(i + 1);
                const nlohmann::json config = {{"id", "B" + std::to_string(i)},
                                               {"type", 1},
                                               {"timeline", {{"enabled", false}}},
                                               {"audio", {{"enabled", false}}},
                                               {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                               {"bridgeTargetOutputDetail", {{"mode", 1}}},
                                               {"rx", {{"address", address}, {"port", 47000}}},
                                               {"tx", {{"address", address}, {"port", 47000}}}};
                Group* group =
                    OfflineGroups::addGroup(engine, config, 1, nullptr, &connections[static_cast<size_t>(i)]);
                if (group == nullptr)
                    std::abort();
                group->setClockForTesting(&clockMs);
                group->setTxTickDrivenForTesting();
                groups.push_back(group);
            }
            for (size_t i = 1; i < groups.size(); ++i)
                groups[0]->addBridgeTarget(groups[i]);
            pthread_getcpuclockid(pthread_self(), &engineClock);
        });
    }
    ~BridgedFrameBench()
    {
        onMain([&] {
            groups[0]->resetBridging();
            for (Group* group : groups) {
                group->leave(false);
                group->setTxConnectionForTesting(nullptr);
            }
        });
        engine.stop();
        engine.performCleanup();
        getLogger()->enable();
    }

    // One frame through the bridge; returns the engine thread's CPU seconds for it.
    double frame()
    {
        const double before = engineSeconds();
        onMain([&] {
            clockMs += 20;
            const RefPtr<ReferencedBuffer> datagram = RefPtr<ReferencedBuffer>::adopt(nextDatagram());
            groups[0]->processInboundPacket(0, datagram.get());
            if (++frames % 5 == 0)
                groups[0]->onBridgingTimerTick();
        });
        // The polled audio's tasks ran before this one.
        onMain([&] {
            for (size_t i = 1; i < groups.size(); ++i)
                groups[i]->onTxTimerTick();
        });
        return engineSeconds() - before;
    }
    double sentPerFrame() const
    {
        size_t sent = 0;
        for (const CountingConnection& connection : connections)
            sent += connection.sent;
        return frames == 0 ? 0 : static_cast<double>(sent) / static_cast<double>(frames);
    }

private:
    void onMain(const std::function<void()>& fn)
    {
        engine.getMainQueue()->submitAndWait("bench", [&] { fn(); });
    }
    double engineSeconds() const
    {
        timespec now{};
        clock_gettime(engineClock, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
    // A remote talker's 20 ms G.711 packet, its talker header on the first.
    ReferencedBuffer* nextDatagram()
    {
        const bool header = sequence == 1;
        std::vector<uint8_t> p = {static_cast<uint8_t>(header ? 0x90 : 0x80), 0, static_cast<uint8_t>(sequence >> 8),
                                  static_cast<uint8_t>(sequence)};
        const uint32_t timestamp = 160u * sequence;
        for (uint32_t word : {timestamp, 0x5eed5eedu})
            for (int shift = 24; shift >= 0; shift -= 8)
                p.push_back(static_cast<uint8_t>(word >> shift));
        if (header)
            p.insert(p.end(), {0x07, 0x78, 0x00, 0x01, 0x00, 0x40, 0x00, 0x00});
        for (int n = 0; n < 160; ++n)
            p.push_back(G711::ulawEncodeSample(static_cast<int16_t>((n % 40) * 400 - 8000)));
        ++sequence;
        return engine.allocatePacketBuffer(p.data(), p.size());
    }

    EmptyGroupNotifications subscriber;
    Engine engine;
    std::vector<CountingConnection> connections;
    std::vector<Group*> groups;
    clockid_t engineClock{};
    ManualClock clockMs{1000000};
    uint16_t sequence = 1;
    size_t frames = 0;
};

void BM_BridgedFrame(benchmark::State& state)
{
    BridgedFrameBench bench(static_cast<int>(state.range(0)));
    // Past the start: processors and transmitters made, the rings filled to their level.
    for (int n = 0; n < 100; ++n)
        bench.frame();
    for (auto _ : state)
        state.SetIterationTime(bench.frame());
    state.counters["sent"] = bench.sentPerFrame();
}
BENCHMARK(BM_BridgedFrame)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
