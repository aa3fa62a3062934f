// Scripts of bridge and group creations and deletions through the Engine's requests, over a few
// ids that differ in letter case. After every step the registered bridges close no loop (group ids
// compared without regard to case) and every group feeds exactly the other registered members of
// its connected set (ids compared exactly). Each input starts from an engine without bridges or
// groups.
//
// An input is a run of steps, each an operation byte and an argument byte; a bridge creation
// takes one more byte per group it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzEngine.hpp"
#include "engine/core/Bridge.hpp"
#include "engine/core/BridgeGraph.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/logging/Logger.hpp"

namespace {

const char* const groupIds[] = {"a", "A", "b", "B", "c", "C", "d", "e"};
constexpr size_t groupIdCount = sizeof(groupIds) / sizeof(groupIds[0]);
const char* const bridgeIds[] = {"X0", "X1", "X2", "X3", "x0"};
constexpr size_t bridgeIdCount = sizeof(bridgeIds) / sizeof(bridgeIds[0]);
constexpr size_t maxSteps = 40;

struct Setup {
    Engine engine;

    Setup() { prepareFuzzEngine(engine); }

    void onMain(const std::function<void()>& fn)
    {
        engine.getMainQueue()->submitAndWait("fuzzStep", [&] { fn(); });
    }
};

size_t findRoot(std::vector<size_t>& parent, size_t v)
{
    while (parent[v] != v)
        v = parent[v] = parent[parent[v]];
    return v;
}

// Aborts when the registry or the targets break what the bridge graph promises.
void check(Engine& engine)
{
    // No loop: every edge (first group to each other) joins two sets that were apart.
    std::map<std::string, size_t> folded;
    std::vector<size_t> foldedParent;
    // The connected sets by exact id, over every pair a bridge names.
    std::map<std::string, size_t> exact;
    std::vector<size_t> exactParent;
    const auto vertex = [](std::map<std::string, size_t>& numbers, std::vector<size_t>& parent, const std::string& id) {
        const auto [entry, added] = numbers.emplace(id, parent.size());
        if (added)
            parent.push_back(parent.size());
        return entry->second;
    };
    for (const char* bridgeId : bridgeIds) {
        const Bridge* bridge = engine.getBridge(bridgeId);
        if (bridge == nullptr)
            continue;
        const std::vector<std::string>& groups = bridge->getConfiguration().groups;
        if (groups.size() < 2)
            std::abort();
        const size_t first = vertex(folded, foldedParent, BridgeGraph::foldCase(groups[0]));
        const size_t firstExact = vertex(exact, exactParent, groups[0]);
        for (size_t i = 1; i < groups.size(); ++i) {
            const size_t other = vertex(folded, foldedParent, BridgeGraph::foldCase(groups[i]));
            const size_t a = findRoot(foldedParent, first), b = findRoot(foldedParent, other);
            if (a == b)
                std::abort();
            foldedParent[a] = b;
            const size_t otherExact = vertex(exact, exactParent, groups[i]);
            exactParent[findRoot(exactParent, firstExact)] = findRoot(exactParent, otherExact);
        }
    }
    // Registered groups only make a set; a named group that does not exist links nothing, so the
    // sets are rebuilt over registered pairs.
    std::vector<size_t> registeredParent(exactParent.size());
    std::iota(registeredParent.begin(), registeredParent.end(), size_t{0});
    for (const char* bridgeId : bridgeIds) {
        const Bridge* bridge = engine.getBridge(bridgeId);
        if (bridge == nullptr)
            continue;
        const std::vector<std::string>& groups = bridge->getConfiguration().groups;
        for (size_t i = 0; i < groups.size(); ++i) {
            for (size_t j = i + 1; j < groups.size(); ++j) {
                if (engine.getGroup(groups[i]) != nullptr && engine.getGroup(groups[j]) != nullptr)
                    registeredParent[findRoot(registeredParent, exact[groups[i]])] =
                        findRoot(registeredParent, exact[groups[j]]);
            }
        }
    }
    for (const char* id : groupIds) {
        const Group* group = engine.getGroup(id);
        if (group == nullptr)
            continue;
        std::set<std::string> expected;
        const auto mine = exact.find(id);
        if (mine != exact.end()) {
            for (const auto& [otherId, number] : exact) {
                if (otherId != id && engine.getGroup(otherId) != nullptr
                    && findRoot(registeredParent, number) == findRoot(registeredParent, mine->second))
                    expected.insert(otherId);
            }
        }
        std::set<std::string> actual;
        for (const Group* target : group->getBridgeTargets()) {
            if (!actual.insert(target->getId()).second || engine.getGroup(target->getId()) != target)
                std::abort();
        }
        if (actual != expected)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup* setup = new Setup();
    Engine& engine = setup->engine;
    size_t at = 0;
    for (size_t step = 0; step < maxSteps && at + 2 <= size; ++step) {
        const uint8_t operation = data[at] % 4;
        const uint8_t argument = data[at + 1];
        at += 2;
        switch (operation) {
        case 0: {
            std::vector<std::string> groups;
            const size_t count = 1 + argument / bridgeIdCount % 4;
            for (size_t i = 0; i < count && at < size; ++i)
                groups.push_back(groupIds[data[at++] % groupIdCount]);
            const nlohmann::json bridge = {{"id", bridgeIds[argument % bridgeIdCount]}, {"groups", groups}};
            engine.createBridge(bridge.dump().c_str());
            break;
        }
        case 1:
            engine.deleteBridge(bridgeIds[argument % bridgeIdCount]);
            break;
        case 2: {
            const size_t which = argument % groupIdCount;
            // Each id listens on its own port: no two groups hear each other.
            const nlohmann::json group = {
                {"id", groupIds[which]},
                {"type", 3},
                {"rx", {{"address", "239.42.1.1"}, {"port", 45000 + static_cast<int>(which)}}},
                {"tx", {{"address", "239.42.1.1"}, {"port", 45000 + static_cast<int>(which)}}}};
            engine.createGroup(group.dump().c_str());
            break;
        }
        default:
            engine.deleteGroup(groupIds[argument % groupIdCount]);
            break;
        }
        setup->onMain([&] { check(engine); });
    }
    for (const char* id : bridgeIds)
        engine.deleteBridge(id);
    for (const char* id : groupIds)
        engine.deleteGroup(id);
    setup->onMain([&] {
        if (engine.bridgeCount() != 0 || engine.groupCount() != 0)
            std::abort();
    });
    return 0;
}
