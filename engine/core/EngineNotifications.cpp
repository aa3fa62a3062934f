// The event relay: groups, relay links, the discovery manager, the timelines and the engine's own
// tasks report to the Engine from many threads. Each entry point only copies its arguments and
// posts a task named after the event to "engineMainQ"; there, on the thread that owns the groups,
// the task checks that the group still exists (most group events), keeps each group's joins and
// leaves and each transmission's start and end strictly alternating, and calls the subscriber.
// The uniform relays are written from the list of events (HostEventList.hpp); the special ones are
// written out, each saying why.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/AssetScreen.hpp"
#include "engine/core/Engine.hpp"
#include "engine/core/IQuaystoneNotifications.hpp"
#include "engine/core/ReceivedBlobFilter.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "engine/groups/Group.hpp"
#include "engine/relay/Leaf.hpp"
#include "shared/config/Group.hpp"
#include "shared/descriptors/PresenceDescriptor.hpp"
#include "shared/logging/HoldBackLogger.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/ScopedThreadLogger.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";

std::string copyText(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

const char* orEmpty(const char* text)
{
    return text == nullptr ? "" : text;
}

// For debug lines of texts that come from a peer (the groups other nodes advertise): bounded.
std::string printable(const char* text)
{
    return Utils::logExcerpt(text);
}

// A fresh block, so the producer may reuse its packet buffer at once; null when there is nothing
// to copy or no memory for it.
std::unique_ptr<uint8_t[]> copyBytes(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size == 0)
        return nullptr;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (block)
        std::memcpy(block.get(), bytes, size);
    return block;
}

// The link's detail as compact text; invalid UTF-8 is replaced rather than thrown on.
std::string compactJson(const nlohmann::json& detail)
{
    try {
        return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

// An integer of the link's "quaystoneConnectionDetail" object; 0 when absent or not an integer.
int32_t connectionDetailInt(const nlohmann::json& detail, const char* key)
{
    if (!detail.is_object())
        return 0;
    const auto object = detail.find("quaystoneConnectionDetail");
    if (object == detail.end() || !object->is_object())
        return 0;
    const auto value = object->find(key);
    if (value == object->end())
        return 0;
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        return n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                              : static_cast<int32_t>(n);
    }
    if (value->is_number_integer()) {
        const int64_t n = value->get<int64_t>();
        if (n < std::numeric_limits<int32_t>::min())
            return std::numeric_limits<int32_t>::min();
        if (n > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t>(n);
    }
    return 0;
}

// What a relay task keeps of an argument: a text as a copy (null as ""), a number as it is; and
// what it hands the subscriber of what it kept.
std::string kept(const char* text)
{
    return copyText(text);
}

template <class Number> Number kept(Number number)
{
    return number;
}

const char* passed(const std::string& text)
{
    return text.c_str();
}

template <class Number> Number passed(Number number)
{
    return number;
}

// The delivery of a group event whose arguments need nothing special: the arguments after the id
// (which the relay keeps itself) are copied now, on the producer's thread, and handed to the
// subscriber's Operation when the task runs.
template <auto Operation, class... Rest> auto deliverCopies(const char* /*id*/, Rest... rest)
{
    return [copies = std::make_tuple(kept(rest)...)](IGroupNotifications& sink, const char* groupId) {
        std::apply([&sink, groupId](const auto&... each) { (sink.*Operation)(groupId, passed(each)...); }, copies);
    };
}

} // namespace

void Engine::postEvent(const char* name, TaskExecutor::Task task)
{
    // A refused post (intake closed while stopping) drops the event with its copies, silently.
    if (TaskExecutor* queue = mainQueue.get())
        queue->submit(name, std::move(task));
}

IGroupNotifications* Engine::admitGroupEvent(const char* name, RelayRule rule, const std::string& id, Group*& group)
{
    group = nullptr;
    if (rule.checkGroup) {
        group = getGroup(id);
        if (group == nullptr)
            return nullptr;
    }
    if (rule.trace)
        getLogger()->flush(group, logTag, name);
    if (groupSink == nullptr)
        return nullptr;
    switch (rule.pairing) {
    case Pairing::none:
        break;
    case Pairing::joined:
        if (group->joinedReported)
            return nullptr;
        group->joinedReported = true;
        break;
    case Pairing::left:
        if (!group->joinedReported)
            return nullptr;
        group->joinedReported = false;
        break;
    case Pairing::txStarted:
        if (group->txStartedReported)
            return nullptr;
        group->txStartedReported = true;
        break;
    case Pairing::txEnded:
        if (!group->txStartedReported)
            return nullptr;
        group->txStartedReported = false;
        break;
    case Pairing::rxStarted:
        if (group->rxStartedReported)
            return nullptr;
        group->rxStartedReported = true;
        break;
    case Pairing::rxEnded:
        if (!group->rxStartedReported)
            return nullptr;
        group->rxStartedReported = false;
        break;
    case Pairing::connected:
        group->disconnectedReported = false;
        break;
    case Pairing::disconnected:
        if (group->disconnectedReported)
            return nullptr;
        group->disconnectedReported = true;
        break;
    }
    return groupSink;
}

template <class Deliver> void Engine::relayGroupEvent(const char* name, RelayRule rule, const char* id, Deliver deliver)
{
    // The end of a transmission or a reception that a group's deletion cuts short is passed on at
    // once, before the group's own left and deleted events: posted, it would find the group gone
    // and be dropped. The deletion reports the rest itself.
    const bool end = rule.pairing == Pairing::txEnded || rule.pairing == Pairing::rxEnded;
    if (end && TaskExecutor::current() == mainQueue.get() && deletingGroup != nullptr && id != nullptr
        && deletingGroup->getId() == id) {
        Group* group = nullptr;
        if (IGroupNotifications* sink = admitGroupEvent(name, rule, id, group))
            deliver(*sink, id);
        return;
    }
    postEvent(name, [this, name, rule, groupId = copyText(id), deliver = std::move(deliver)]() mutable {
        Group* group = nullptr;
        if (IGroupNotifications* sink = admitGroupEvent(name, rule, groupId, group))
            deliver(*sink, groupId.c_str());
    });
}

// The group events of the list whose relay is a rule (see HostEventList.hpp); those marked "own" are
// written out below.
#define OSTREL_RELAY_GROUP_EVENT(Name, slot, kind, relay) OSTREL_RELAY_GROUP_##relay(Name, kind)
#define OSTREL_RELAY_GROUP_BY_RULE(Name, kind, checkGroup, trace, pairing)                            \
    void Engine::on##Name OSTREL_EVENT_PARAMETERS(kind)                                               \
    {                                                                                                 \
        relayGroupEvent("on" #Name, RelayRule{checkGroup, trace, Pairing::pairing}, id,               \
                        deliverCopies<&IGroupNotifications::on##Name>(OSTREL_EVENT_ARGUMENTS(kind))); \
    }
#define OSTREL_RELAY_GROUP_live(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, false, none)
#define OSTREL_RELAY_GROUP_traced(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, true, none)
#define OSTREL_RELAY_GROUP_joined(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, false, joined)
#define OSTREL_RELAY_GROUP_left(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, false, left)
#define OSTREL_RELAY_GROUP_txStarted(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, true, txStarted)
#define OSTREL_RELAY_GROUP_txEnded(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, true, txEnded)
#define OSTREL_RELAY_GROUP_rxStarted(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, true, rxStarted)
#define OSTREL_RELAY_GROUP_rxEnded(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, true, rxEnded)
#define OSTREL_RELAY_GROUP_disconnected(Name, kind) OSTREL_RELAY_GROUP_BY_RULE(Name, kind, true, false, disconnected)
// Timeline events and the reports pass even when the group has gone meanwhile: a recording that
// ends while its group is being deleted must still reach the host. Their detail is logged here, on
// the producer's thread.
#define OSTREL_RELAY_GROUP_always(Name, kind)                                                                         \
    void Engine::on##Name OSTREL_EVENT_PARAMETERS(kind)                                                               \
    {                                                                                                                 \
        getLogger()->d(logTag, "{%p} on" #Name " %s, '%s'", static_cast<void*>(this), orEmpty(id), orEmpty(payload)); \
        relayGroupEvent("on" #Name, RelayRule{false, false, Pairing::none}, id,                                       \
                        deliverCopies<&IGroupNotifications::on##Name>(OSTREL_EVENT_ARGUMENTS(kind)));                 \
    }
#define OSTREL_RELAY_GROUP_own(Name, kind)

OSTREL_GROUP_EVENTS(OSTREL_RELAY_GROUP_EVENT)

#undef OSTREL_RELAY_GROUP_EVENT
#undef OSTREL_RELAY_GROUP_BY_RULE
#undef OSTREL_RELAY_GROUP_live
#undef OSTREL_RELAY_GROUP_traced
#undef OSTREL_RELAY_GROUP_joined
#undef OSTREL_RELAY_GROUP_left
#undef OSTREL_RELAY_GROUP_txStarted
#undef OSTREL_RELAY_GROUP_txEnded
#undef OSTREL_RELAY_GROUP_rxStarted
#undef OSTREL_RELAY_GROUP_rxEnded
#undef OSTREL_RELAY_GROUP_disconnected
#undef OSTREL_RELAY_GROUP_always
#undef OSTREL_RELAY_GROUP_own

// Written out: the answer to a host's query comes from the query's thread ("slowIo"), perhaps after
// a stop closed the main queue; it then goes to the host from that thread, without the check that
// the group is still registered (the group table is the main queue's), so that no query the host
// made stays unanswered.
void Engine::onGroupTimelineReport(const char* id, const char* payload, const char* extra)
{
    struct Copies {
        std::string groupId, report, extra;
    };
    auto copies = std::make_shared<const Copies>(Copies{copyText(id), copyText(payload), copyText(extra)});
    TaskExecutor* queue = mainQueue.get();
    const auto relay = [this, copies] {
        Group* group = nullptr;
        if (IGroupNotifications* sink =
                admitGroupEvent("onGroupTimelineReport", RelayRule{true, false, Pairing::none}, copies->groupId, group))
            sink->onGroupTimelineReport(copies->groupId.c_str(), copies->report.c_str(), copies->extra.c_str());
    };
    // Told apart from a queued one: a task the stopped queue discards is dropped unrun.
    const bool posted =
        queue != nullptr
        && queue->submitWithNameCopy("onGroupTimelineReport", relay) == TaskExecutor::SubmitOutcome::queued;
    if (!posted && groupSink != nullptr)
        groupSink->onGroupTimelineReport(copies->groupId.c_str(), copies->report.c_str(), copies->extra.c_str());
}

// Written out: a presence group that comes up makes every group announce its state.
void Engine::onGroupConnected(const char* id, const char* extra)
{
    postEvent("onGroupConnected", [this, groupId = copyText(id), x = copyText(extra)] {
        Group* group = nullptr;
        IGroupNotifications* sink =
            admitGroupEvent("onGroupConnected", RelayRule{true, false, Pairing::connected}, groupId, group);
        if (group == nullptr)
            return;
        const bool presenceGroup = group->isPresenceGroup();
        if (sink != nullptr)
            sink->onGroupConnected(groupId.c_str(), x.c_str());
        // A presence group that comes up announces every group's state, its own included.
        if (presenceGroup) {
            for (const RefPtr<Group>& each : registeredGroups())
                updatePresenceForGroup(each->getId().c_str());
        }
    });
}

// Node events, written out: a debug line naming the node (when the descriptor reads), then the usual
// relay.
#define OSTREL_RELAY_NODE_EVENT(event)                                                                             \
    void Engine::event(const char* id, const char* presenceJson, const char* extra)                                \
    {                                                                                                              \
        postEvent(#event, [this, groupId = copyText(id), presence = copyText(presenceJson), x = copyText(extra)] { \
            if (getLogger()->isLevelEnabled(ILogger::levelDebug)) {                                                \
                ConfigurationObjects::PresenceDescriptor descriptor;                                               \
                if (descriptor.deserialize(presence))                                                              \
                    getLogger()->d(logTag, #event ": %s -> nid='%s'%s", groupId.c_str(),                           \
                                   descriptor.identity.nodeId.c_str(), descriptor.self ? " (self)" : " (remote)"); \
            }                                                                                                      \
            Group* group = nullptr;                                                                                \
            if (IGroupNotifications* sink =                                                                        \
                    admitGroupEvent(#event, RelayRule{true, false, Pairing::none}, groupId, group))                \
                sink->event(groupId.c_str(), presence.c_str(), x.c_str());                                         \
        });                                                                                                        \
    }

OSTREL_RELAY_NODE_EVENT(onGroupNodeDiscovered)
OSTREL_RELAY_NODE_EVENT(onGroupNodeRediscovered)
OSTREL_RELAY_NODE_EVENT(onGroupNodeUndiscovered)

#undef OSTREL_RELAY_NODE_EVENT

// Discovered talk-group assets, written out: an asset names the group it describes, which lives from its
// discovery to its undiscovery. A rediscovery never reconfigures the group. A device on the network
// reports them, so it never takes the id of a group the host made, and what it makes the engine log
// is throttled per device and kind: a gateway lists thousands of assets and repeats them all.
void Engine::onGroupAssetDiscovered(const char* id, const char* assetJson, const char* extra)
{
    postEvent("onGroupAssetDiscovered",
              [this, assetId = copyText(id), asset = copyText(assetJson), x = copyText(extra)] {
                  assetDiscoveredNow(assetId, asset, x, std::string());
              });
}

void Engine::onGroupAssetRediscovered(const char* id, const char* assetJson, const char* extra)
{
    postEvent("onGroupAssetRediscovered",
              [this, assetId = copyText(id), asset = copyText(assetJson), x = copyText(extra)] {
                  assetRediscoveredNow(assetId, asset, x, std::string());
              });
}

void Engine::onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* extra)
{
    postEvent("onGroupAssetUndiscovered", [this, assetId = copyText(id), asset = copyText(assetJson),
                                           x = copyText(extra)] { assetUndiscoveredNow(assetId, asset, x); });
}

void Engine::assetDiscoveredNow(const std::string& assetId, const std::string& asset, const std::string& x,
                                const std::string& device)
{
    if (const char* problem = AssetScreen::problem(assetId, asset)) {
        logAssetLine(assetRefused, ILogger::levelError, device, "onGroupAssetDiscovered: asset refused - %s", problem);
        return;
    }
    getLogger()->d(logTag, "onGroupAssetDiscovered: %s", assetId.c_str());
    ConfigurationObjects::Group configuration;
    bool readable = false;
    try {
        readable = configuration.deserialize(asset);
    } catch (...) {
    }
    if (!readable) {
        logAssetLine(assetRefused, ILogger::levelError, device,
                     "onGroupAssetRediscovered: cannot deserialize json for '%s'", assetId.c_str());
        return;
    }
    if (const Group* existing = getGroup(assetId)) {
        if (existing->madeFromAsset)
            logAssetLine(assetKnownGroup, ILogger::levelWarning, device,
                         "onGroupAssetRediscovered: %s for a known group!", assetId.c_str());
        else
            logAssetLine(assetIdHeld, ILogger::levelWarning, device,
                         "onGroupAssetDiscovered: asset '%s' refused - the host's group holds its id", assetId.c_str());
        return;
    }
    if (groupSink != nullptr)
        groupSink->onGroupAssetDiscovered(assetId.c_str(), asset.c_str(), x.c_str());
    // Made here and now rather than by a posted "createGroup": a second report of the asset
    // arriving meanwhile finds the group instead of making another event and a failed creation.
    createAssetGroup(assetId, asset, device);
}

void Engine::createAssetGroup(const std::string& assetId, const std::string& asset, const std::string& device)
{
    HoldBackLogger held(getLogger());
    {
        ScopedThreadLogger divert(&held);
        createGroupNow(asset, false);
    }
    Group* group = getGroup(assetId);
    if (group != nullptr)
        group->madeFromAsset = true;
    if (held.heldCount() == 0)
        return;
    logAssetLine(assetNotCreated,
                 held.worstLevel() < ILogger::levelWarning ? ILogger::levelError : ILogger::levelWarning, device,
                 "onGroupAssetDiscovered: group of asset '%s' %s - %s (%zu lines)", assetId.c_str(),
                 group != nullptr ? "made with warnings" : "not made", held.firstLine().c_str(), held.heldCount());
}

void Engine::assetRediscoveredNow(const std::string& assetId, const std::string& asset, const std::string& x,
                                  const std::string& device)
{
    getLogger()->d(logTag, "onGroupAssetRediscovered: %s", assetId.c_str());
    const Group* group = getGroup(assetId);
    if (group == nullptr) {
        logAssetLine(assetUnknownGroup, ILogger::levelWarning, device,
                     "onGroupAssetRediscovered: %s for an unknown group!", assetId.c_str());
        return;
    }
    if (!group->madeFromAsset) {
        logAssetLine(assetIdHeld, ILogger::levelWarning, device,
                     "onGroupAssetDiscovered: asset '%s' refused - the host's group holds its id", assetId.c_str());
        return;
    }
    if (groupSink != nullptr)
        groupSink->onGroupAssetRediscovered(assetId.c_str(), asset.c_str(), x.c_str());
}

void Engine::assetUndiscoveredNow(const std::string& assetId, const std::string& asset, const std::string& x)
{
    getLogger()->d(logTag, "onGroupAssetUndiscovered: %s", assetId.c_str());
    // Only a group an asset made goes with the asset: a host's own group of that id stays.
    const Group* group = getGroup(assetId);
    if (group == nullptr || !group->madeFromAsset) {
        getLogger()->d(logTag, "onGroupAssetUndiscovered: %s for an unknown group!", assetId.c_str());
        return;
    }
    if (groupSink != nullptr)
        groupSink->onGroupAssetUndiscovered(assetId.c_str(), asset.c_str(), x.c_str());
    deleteGroup(assetId.c_str());
}

bool Engine::displaceAssetGroup(const std::string& id)
{
    const Group* existing = getGroup(id);
    if (existing == nullptr || !existing->madeFromAsset)
        return false;
    // Once per host request: not a line a device can multiply.
    getLogger()->w(logTag, "createGroup/group '%s' of a discovered asset gives way to the host's group", id.c_str());
    deleteGroupNow(id);
    return getGroup(id) == nullptr;
}

void Engine::logAssetLine(AssetLine kind, int level, const std::string& device, const char* format, ...)
{
    ILogger* logger = getLogger();
    if (!logger->isLevelEnabled(level))
        return;
    const char* note = assetLines[kind].admit(device, Utils::getMonotonicMs());
    if (note == nullptr)
        return;
    char line[768];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    const char* from = device.empty() ? "the host" : device.c_str();
    if (level <= ILogger::levelError)
        logger->e(logTag, "%s [device '%s']%s", line, from, note);
    else
        logger->w(logTag, "%s [device '%s']%s", line, from, note);
}

void Engine::deliverReceivedData(const char* name, const std::string& id, const std::string* blobInfoJson,
                                 const std::string* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                 const std::string& extra)
{
    getLogger()->d(logTag, "%s: %s", name, id.c_str());
    if (getGroup(id) == nullptr) {
        getLogger()->e(logTag, "%s: %s for an unknown group!", name, id.c_str());
        return;
    }
    if (blobInfoJson != nullptr) {
        switch (ReceivedBlobFilter::check(*blobInfoJson, nodeIdBytes)) {
        case ReceivedBlobFilter::Verdict::pass:
            break;
        case ReceivedBlobFilter::Verdict::unreadable:
            getLogger()->w(logTag, "%s: %s cannot deserialize blob info", name, id.c_str());
            return;
        case ReceivedBlobFilter::Verdict::otherNode:
            return;
        }
    }
    if (groupSink == nullptr)
        return;
    if (blobInfoJson != nullptr)
        groupSink->onGroupBlobReceived(id.c_str(), blobInfoJson->c_str(), bytes, size, extra.c_str());
    else if (rtpHeaderJson != nullptr)
        groupSink->onGroupRtpReceived(id.c_str(), rtpHeaderJson->c_str(), bytes, size, extra.c_str());
    else
        groupSink->onGroupRawReceived(id.c_str(), bytes, size, extra.c_str());
}

// Received data, written out: the bytes are copied (the producer reuses its packet buffer at once) and
// checked on "engineMainQ" before they go on; a blob for another node stops here.
void Engine::onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                                 const char* extra)
{
    auto block = copyBytes(bytes, size);
    const size_t copied = block ? size : 0;
    postEvent("onGroupBlobReceived", [this, groupId = copyText(id), info = copyText(blobInfoJson),
                                      block = std::move(block), copied, x = copyText(extra)] {
        deliverReceivedData("onGroupBlobReceived", groupId, &info, nullptr, block.get(), copied, x);
    });
}

void Engine::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                const char* extra)
{
    auto block = copyBytes(bytes, size);
    const size_t copied = block ? size : 0;
    postEvent("onGroupRtpReceived", [this, groupId = copyText(id), header = copyText(rtpHeaderJson),
                                     block = std::move(block), copied, x = copyText(extra)] {
        deliverReceivedData("onGroupRtpReceived", groupId, nullptr, &header, block.get(), copied, x);
    });
}

void Engine::onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* extra)
{
    auto block = copyBytes(bytes, size);
    const size_t copied = block ? size : 0;
    postEvent("onGroupRawReceived",
              [this, groupId = copyText(id), block = std::move(block), copied, x = copyText(extra)] {
                  deliverReceivedData("onGroupRawReceived", groupId, nullptr, nullptr, block.get(), copied, x);
              });
}

// Written out: the interface layer relays the start and stop itself.
void Engine::onEngineStarted(const char*) {}

void Engine::onEngineStopped(const char*) {}

// The engine events the list marks "posted".
#define OSTREL_RELAY_ENGINE_EVENT(Name, slot, kind, relay) OSTREL_RELAY_ENGINE_##relay(Name)
#define OSTREL_RELAY_ENGINE_posted(Name)                         \
    void Engine::on##Name(const char* payload)                   \
    {                                                            \
        postEvent("on" #Name, [this, text = copyText(payload)] { \
            if (engineSink != nullptr)                           \
                engineSink->on##Name(text.c_str());              \
        });                                                      \
    }
#define OSTREL_RELAY_ENGINE_own(Name)

OSTREL_ENGINE_EVENTS(OSTREL_RELAY_ENGINE_EVENT)

#undef OSTREL_RELAY_ENGINE_EVENT
#undef OSTREL_RELAY_ENGINE_posted
#undef OSTREL_RELAY_ENGINE_own

template <class Deliver>
void Engine::relayLeafEvent(const char* name, Leaf* leaf, const nlohmann::json& detail, Deliver deliver)
{
    // Runs on the link's threads, which must not see an exception from here.
    try {
        getLogger()->d(logTag, "{%p} %s %p", static_cast<void*>(this), name, static_cast<void*>(leaf));
        std::string host = leaf != nullptr ? leaf->serverHost() : std::string();
        std::string text = compactJson(detail);
        postEvent(name, [this, host = std::move(host), text = std::move(text), deliver = std::move(deliver)] {
            if (quaystoneSink != nullptr)
                deliver(*quaystoneSink, host.c_str(), text.c_str());
        });
    } catch (...) {
    }
}

// The relay-link events: each relay client's event of the list becomes the host's event.
#define OSTREL_RELAY_LINK_EVENT(Name, slot, kind, leafEvent) OSTREL_RELAY_LINK_##kind(Name, leafEvent)
#define OSTREL_RELAY_LINK_idExtra(Name, leafEvent)                                                                 \
    void Engine::leafEvent(Leaf* leaf, void*, const nlohmann::json& detail)                                        \
    {                                                                                                              \
        relayLeafEvent(                                                                                            \
            #leafEvent, leaf, detail,                                                                              \
            [](IQuaystoneNotifications& sink, const char* host, const char* text) { sink.on##Name(host, text); }); \
    }
// Written out below: the round-trip report reads its two numbers out of the link's detail.
#define OSTREL_RELAY_LINK_idTwo32Extra(Name, leafEvent)

OSTREL_QUAYSTONE_EVENTS(OSTREL_RELAY_LINK_EVENT)

#undef OSTREL_RELAY_LINK_EVENT
#undef OSTREL_RELAY_LINK_idExtra
#undef OSTREL_RELAY_LINK_idTwo32Extra

void Engine::onLeafRoundtripReport(Leaf* leaf, void*, const nlohmann::json& detail)
{
    const int32_t roundtripMs = connectionDetailInt(detail, "rtMs");
    const int32_t rating = connectionDetailInt(detail, "rating");
    relayLeafEvent("onLeafRoundtripReport", leaf, detail,
                   [roundtripMs, rating](IQuaystoneNotifications& sink, const char* host, const char* text) {
                       sink.onQsLeafRoundtripReport(host, roundtripMs, rating, text);
                   });
}

void Engine::onAssetDiscovered(const char* id, const char* json, const char* device)
{
    postEvent("onGroupAssetDiscovered",
              [this, assetId = copyText(id), asset = copyText(json), from = copyText(device)] {
                  assetDiscoveredNow(assetId, asset, std::string(), from);
              });
}

void Engine::onAssetRediscovered(const char* id, const char* json, const char* device)
{
    postEvent("onGroupAssetRediscovered",
              [this, assetId = copyText(id), asset = copyText(json), from = copyText(device)] {
                  assetRediscoveredNow(assetId, asset, std::string(), from);
              });
}

void Engine::onAssetUndiscovered(const char* id, const char* json, const char*)
{
    onGroupAssetUndiscovered(id, json, nullptr);
}

// Other nodes' advertised groups are only logged.
void Engine::onGroupDiscovered(const char* id, const char* json)
{
    getLogger()->d(logTag, "onGroupDiscovered %s = [%s]", printable(id).c_str(), printable(json).c_str());
}

void Engine::onGroupRediscovered(const char* id, const char* json)
{
    getLogger()->d(logTag, "onGroupRediscovered %s = [%s]", printable(id).c_str(), printable(json).c_str());
}

void Engine::onGroupUndiscovered(const char* id, const char* json)
{
    getLogger()->d(logTag, "onGroupUndiscovered %s = [%s]", printable(id).c_str(), printable(json).c_str());
}

// A device's text waits here for the main queue: it counts against the bound of fetches until then.
void Engine::onForwardMirolanQueryToActiveDiscoveryManager(const char* configurationJson, const char* device)
{
    std::shared_ptr<void> hold = discoveryState != nullptr ? discoveryState->holdHandedOnBody() : nullptr;
    postEvent("onForwardMirolanQueryToActiveDiscoveryManager",
              [this, text = copyText(configurationJson), from = copyText(device), hold] {
                  if (discovery)
                      discovery->processMirolanConfiguration(text, from);
              });
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioConfiguration,
                                                               const char* gatewayConfiguration)
{
    std::shared_ptr<void> hold = discoveryState != nullptr ? discoveryState->holdHandedOnBody() : nullptr;
    postEvent("onForwardTrelliswareQueryToActiveDiscoveryManager",
              [this, radio = copyText(radioConfiguration), gateway = copyText(gatewayConfiguration), hold] {
                  if (discovery)
                      discovery->processTrelliswareConfiguration(radio, gateway);
              });
}

// No subscriber takes recording events: they end on "engineMainQ".
void Engine::onAudioRecordingStarted(const char* id, const char* json)
{
    postEvent("onAudioRecordingStarted", [recordingId = copyText(id), text = copyText(json)] {});
}

void Engine::onAudioRecordingFailed(const char* id, const char* json)
{
    postEvent("onAudioRecordingFailed", [recordingId = copyText(id), text = copyText(json)] {});
}

void Engine::onAudioRecordingEnded(const char* id, const char* json)
{
    postEvent("onAudioRecordingEnded", [recordingId = copyText(id), text = copyText(json)] {});
}
