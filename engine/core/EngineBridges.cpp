// The bridge registry and the bridge graph: "createBridge" checks a bridge (size, duplicate groups,
// no loop among the bridges) and registers it, "deleteBridge" removes one, and after every change
// of bridges or groups each group is given the groups it feeds. Everything runs on "engineMainQ".
#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/core/Bridge.hpp"
#include "engine/core/BridgeGraph.hpp"
#include "engine/core/Engine.hpp"
#include "engine/core/IBridgeNotifications.hpp"
#include "engine/groups/Group.hpp"
#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/descriptors/GroupReports.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";
// The limit is inclusive: a bridge of 128 groups passes, one of 129 is refused with -7.
constexpr size_t maxBridgeGroups = 128;

} // namespace

// The text is copied into the posted task, so the caller's buffer need not outlive the call. A
// null becomes an empty text, which createBridgeNow refuses with -1. The returned value is that of
// the posting; the outcome of the creation goes to bridgeSink.
bool Engine::createBridge(const char* bridgeJson)
{
    // A configuration text may hold secrets: it is not logged.
    return postRequest("createBridge",
                       [this, json = std::string(bridgeJson == nullptr ? "" : bridgeJson)] { createBridgeNow(json); });
}

bool Engine::deleteBridge(const char* bridgeId)
{
    return postRequest("deleteBridge",
                       [this, id = std::string(bridgeId == nullptr ? "" : bridgeId)] { deleteBridgeNow(id); });
}

// The pointer is borrowed from the map's reference: a caller that needs the bridge beyond its
// deletion must take its own.
Bridge* Engine::getBridge(const std::string& id) const
{
    const auto found = bridges.find(id);
    return found == bridges.end() ? nullptr : found->second.get();
}

// Nothing is registered until the last check and configure() have passed, so a refused bridge
// leaves the map and the groups' targets as they were.
void Engine::createBridgeNow(const std::string& json)
{
    ConfigurationObjects::BridgeCreationDetail detail;
    ConfigurationObjects::Bridge config;
    // Reads config.id at the moment of the call, so the sink gets whatever id has been parsed by
    // then.
    const auto fail = [&](int32_t status, const char* line) {
        detail.status = status;
        if (line != nullptr)
            getLogger()->e(logTag, "%s", line);
        if (bridgeSink != nullptr)
            bridgeSink->onBridgeCreateFailed(config.id.c_str(),
                                             ConfigurationObjects::buildBridgeCreationDetailJson(detail).c_str());
    };

    if (json.empty())
        return fail(-1, "createBridge/empty configuration");
    bool readable = false;
    try {
        readable = config.deserialize(json);
    } catch (const std::exception&) {
        readable = false;
    }
    if (!readable) {
        // A parse that stopped half way may have filled some fields; the reset keeps them out of
        // the failure report.
        config = ConfigurationObjects::Bridge();
        return fail(-5, nullptr);
    }
    if (getBridge(config.id) != nullptr)
        return fail(-3, "createBridge/duplicate bridge");
    detail.id = config.id;
    if (config.groups.size() < 2)
        return fail(-6, "createBridge/insufficient groups");
    if (config.groups.size() > maxBridgeGroups)
        return fail(-7, "createBridge/too many groups");
    // Ids are compared in their folded form, so two spellings that fold to the same text count as
    // one group and give -8.
    std::set<std::string> folded;
    for (const std::string& group : config.groups) {
        if (!folded.insert(BridgeGraph::foldCase(group)).second)
            return fail(-8, "createBridge/duplicate group");
    }
    // Borrowed pointers into the registered bridges' configurations: the map must not change
    // before closesLoop returns.
    std::vector<const std::vector<std::string>*> existing;
    existing.reserve(bridges.size());
    for (const auto& [id, bridge] : bridges) {
        (void)id;
        existing.push_back(&bridge->getConfiguration().groups);
    }
    if (BridgeGraph::closesLoop(existing, config.groups))
        return fail(-9, "createBridge/local loop detected");

    RefPtr<Bridge> bridge(new Bridge());
    int32_t status = 0;
    if (!bridge->configure(config, status))
        return fail(status, "createBridge/failed configuration");
    bridges.emplace(config.id, std::move(bridge));
    detail.status = 1;
    getLogger()->d(logTag, "createBridge/created bridge '%s'", config.id.c_str());
    if (bridgeSink != nullptr)
        bridgeSink->onBridgeCreated(config.id.c_str(),
                                    ConfigurationObjects::buildBridgeCreationDetailJson(detail).c_str());
    // Here the sink hears of the bridge before the groups are linked; deleteBridgeNow unlinks
    // first and reports afterwards.
    rebuildBridgeTargets();
}

void Engine::deleteBridgeNow(std::string id)
{
    const auto found = bridges.find(id);
    if (found == bridges.end()) {
        getLogger()->d(logTag, "deleteBridge/bridge '%s' not found", Utils::logExcerpt(id).c_str());
        return;
    }
    getLogger()->d(logTag, "deleteBridge/deleting bridge '%s'", id.c_str());
    // This reference keeps the bridge alive past the erase, until the method returns.
    const RefPtr<Bridge> bridge = std::move(found->second);
    bridges.erase(found);
    rebuildBridgeTargets();
    if (bridgeSink != nullptr)
        bridgeSink->onBridgeDeleted(id.c_str(), nullptr);
}

// Works out every group's targets afresh from all bridges, then touches only the groups whose list
// differs.
void Engine::rebuildBridgeTargets()
{
    // The flag says that the last pass left some group with targets. After the last bridge is
    // deleted it lets one more pass through, which clears them.
    if (bridges.empty() && !bridgeTargetsSet)
        return;
    // The registered groups in id order: the walk's members.
    std::vector<Group*> members;
    members.reserve(groups.size());
    for (const auto& entry : groups)
        members.push_back(entry.second.get());
    std::sort(members.begin(), members.end(), [](const Group* a, const Group* b) { return a->getId() < b->getId(); });

    // Without bridges these lists stay empty, and the loop at the end then strips each group that
    // still has targets.
    std::vector<std::vector<Group*>> wanted(members.size());
    if (!bridges.empty()) {
        std::unordered_map<std::string, size_t> indexOf;
        indexOf.reserve(members.size());
        for (size_t i = 0; i < members.size(); ++i)
            indexOf.emplace(members[i]->getId(), i);

        // Where each direct group listens and sends: two that hear each other are never linked.
        std::unordered_map<std::string, int64_t> keys;
        // Numbers each distinct interface, address and port in order of first sight: the first
        // gets 0, a second one 1, and the first seen again 0, since emplace keeps the existing
        // entry. An unset address or port gives -1.
        const auto keyOf = [&](const std::string& interfaceName, const ConfigurationObjects::NetworkAddress& address) {
            if (address.address.empty() || address.port <= 0)
                return int64_t{-1};
            const std::string text =
                interfaceName + '\n' + BridgeGraph::foldCase(address.address) + '\n' + std::to_string(address.port);
            return keys.emplace(text, static_cast<int64_t>(keys.size())).first->second;
        };
        std::vector<BridgeGraph::Member> walkMembers(members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const ConfigurationObjects::Group& config = members[i]->getConfiguration();
            // Such a group keeps the keys a Member starts with, as its own rx and tx are not used
            // here.
            if (!config.quaystones.empty() || !config.quaystoneCluster.quaystones.empty())
                continue;
            walkMembers[i].rxKey = keyOf(config.interfaceName, config.rx);
            walkMembers[i].txKey = keyOf(config.interfaceName, config.tx);
        }
        std::vector<std::vector<size_t>> lists;
        lists.reserve(bridges.size());
        for (const auto& [bridgeId, bridge] : bridges) {
            (void)bridgeId;
            // The bridge's groups as indexes into members: with A, B and C registered, a bridge of
            // A and C gives {0, 2}. A group that is not registered is skipped.
            std::vector<size_t> list;
            for (const std::string& groupId : bridge->getConfiguration().groups) {
                const auto found = indexOf.find(groupId);
                if (found != indexOf.end())
                    list.push_back(found->second);
            }
            lists.push_back(std::move(list));
        }
        const BridgeGraph::Walk walk = BridgeGraph::walkTargets(walkMembers, lists);
        for (const auto& [a, b] : walk.separated)
            getLogger()->e(logTag, "rebuildBridgeTargets/groups '%s' and '%s' hear each other - not bridged",
                           members[a]->getId().c_str(), members[b]->getId().c_str());
        for (size_t i = 0; i < members.size(); ++i) {
            wanted[i].reserve(walk.targets[i].size());
            for (size_t target : walk.targets[i])
                wanted[i].push_back(members[target]);
        }
    }

    // Held: a reset raises events, and nothing here may lose a group half way.
    bridgeTargetsSet = false;
    for (size_t i = 0; i < members.size(); ++i) {
        // Must come before the comparison, so that groups left unchanged count too.
        bridgeTargetsSet = bridgeTargetsSet || !wanted[i].empty();
        // The comparison includes the order of the targets; an equal list spares the group a reset
        // of its bridging.
        if (members[i]->getBridgeTargets() == wanted[i])
            continue;
        RefPtr<Group> group(members[i]);
        // addBridgeTarget takes one target at a time, so the old ones are dropped first.
        group->resetBridging();
        for (Group* target : wanted[i])
            group->addBridgeTarget(target);
    }
}

// Each SSRC carries a count of its uses: at 2, the first call leaves 1 and the second erases the
// entry. An unknown SSRC is ignored, so the count never drops below zero.
void Engine::removeBridgeStreamSsrc(uint32_t ssrc)
{
    const auto found = bridgeStreamSsrcs.find(ssrc);
    if (found == bridgeStreamSsrcs.end())
        return;
    if (--found->second == 0)
        bridgeStreamSsrcs.erase(found);
}
