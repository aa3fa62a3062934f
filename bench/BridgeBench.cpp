// The bridge graph's walk on "engineMainQ", which every creation and deletion of a group or a bridge
// runs: BM_RebuildBridgeTargets/<shape> gives 2,000 registered raw groups (unjoined) 100 bridges
// of 20 groups and times one rebuild, the task included.
//   shape 0: the bridges are apart (100 sets of 20: each group feeds 19);
//   shape 1: each bridge shares one group with the one before (one set of 1,901 groups, 99 of the
//            2,000 unbridged: each bridged group feeds 1,900).
// The lists are then as they were, so no group is reset: this is the walk and the comparison.
// BM_BridgeGraphCreateDelete/<shape>: a 101st bridge of two more groups that no bridge names,
// created and deleted (its loop check over every bridge, two rebuilds, two groups reset twice).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/config/Group.hpp"
#include "shared/logging/Logger.hpp"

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

} // namespace
