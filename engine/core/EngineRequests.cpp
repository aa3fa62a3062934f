// Request dispatch: the Engine's group requests. Every request copies its arguments into a task
// named after itself on "engineMainQ", the one thread that touches the registry and the groups;
// the task looks the group up and calls it. Outcomes reach the host as events; the few that a task
// reports itself (mostly failures for an id that names no group) go straight to the group
// subscriber, so they arrive before the events the task's own Group call raised.
#include <exception>
#include <utility>

#include "engine/core/Engine.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/GroupActivity.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineEventJson.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "shared/config/Group.hpp"
#include "shared/descriptors/GroupReports.hpp"
#include "shared/descriptors/PresenceDescriptor.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";

// Transmit status of a failed begin on an id that names no group, and of an end by request.
constexpr int32_t txStatusNoSuchGroup = -9;
constexpr int32_t txStatusEnded = 2;
constexpr int32_t reconfigurationUnreadable = -3;
constexpr int32_t reconfigurationNoSuchGroup = -6;

// Bits that updatePresenceForGroupNow combines into one status: joined and connected give 0x0003,
// and muted on top of both gives 0x0007.
constexpr uint16_t presenceJoined = 0x0001;
constexpr uint16_t presenceConnected = 0x0002;
constexpr uint16_t presenceMuted = 0x0004;

// Null becomes empty, so a null id is looked up as the empty id. For updatePresenceDescriptor that
// has a meaning of its own: every presence group.
std::string copyText(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

// For log lines of the posters, which run before any copy is made: the host's text, bounded.
std::string printable(const char* text)
{
    return Utils::logExcerpt(text);
}

// Gives a failed begin and an end the same form of detail: the group's id and one status.
std::string txDetailJson(const std::string& id, int32_t status)
{
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = status;
    return ConfigurationObjects::buildGroupTxDetailJson(detail, -1);
}

void warnNotFound(const char* operation, const std::string& id)
{
    // The id is the host's, whatever its length: no group has it, so nothing bounded it yet.
    getLogger()->w(logTag, "%s/group '%s' not found", operation, Utils::logExcerpt(id).c_str());
}

} // namespace

// Every way of failing, a queue that does not exist or one that refuses the task, ends in the same
// log line and false. True says only that the task was queued, not that the group exists or that
// the call on it worked.
bool Engine::postRequest(const char* operation, TaskExecutor::Task task)
{
    TaskExecutor* queue = mainQueue.get();
    if (queue != nullptr
        && queue->submitWithNameCopy(operation, std::move(task)) == TaskExecutor::SubmitOutcome::queued)
        return true;
    // The caller has been told the request was taken by now; this line is all that tells otherwise.
    getLogger()->w(logTag, "%s/request dropped - the engine is not taking requests", operation);
    return false;
}

// Takes the two outcomes of the lookup as callables, of which exactly one runs, on the main queue.
// Both are moved into the task, so a found that owns a block of bytes carries it along without a
// copy.
template <class Found, class Missing>
bool Engine::postGroupRequest(const char* operation, const char* id, Found found, Missing missing)
{
    // The id is copied while the caller's pointer is still good. The task is mutable so that found
    // may move its own captures out, as the send requests do with their block; this relies on the
    // task running once.
    return postRequest(
        operation, [this, groupId = copyText(id), found = std::move(found), missing = std::move(missing)]() mutable {
            // Looked up when the task runs, not when it is posted: a group deleted by an earlier
            // task in the queue ends in missing, and one registered in the meantime is found.
            if (Group* group = getGroup(groupId))
                found(*group, groupId);
            else
                missing(groupId);
        });
}

// The pointer is borrowed from the registry's reference. Code that goes on using the group after
// calls that may delete it takes a RefPtr of its own first, as leaveGroupNow does.
Group* Engine::getGroup(const std::string& id) const
{
    const auto found = groups.find(id);
    return found == groups.end() ? nullptr : found->second.get();
}

bool Engine::registerGroup(Group* group)
{
    if (group == nullptr)
        return false;
    // try_emplace leaves an existing entry as it is, so a second group with the same id is refused
    // and the first one stays registered.
    const bool inserted = groups.try_emplace(group->getId(), group).second;
    if (inserted) {
        // presenceGroupIds is an index into groups and must change with it: ids are added here,
        // only for an inserted group, and deleteGroupNow takes them out along with the entry.
        if (group->isPresenceGroup())
            presenceGroupIds.insert(group->getId());
    }
    return inserted;
}

// A snapshot whose entries hold references: a caller can walk it and call the groups even when
// such a call changes the registry, and no group in the list dies during the walk.
std::vector<RefPtr<Group>> Engine::registeredGroups() const
{
    std::vector<RefPtr<Group>> list;
    list.reserve(groups.size());
    for (const auto& entry : groups)
        list.emplace_back(entry.second);
    return list;
}

std::vector<RefPtr<Group>> Engine::registeredPresenceGroups() const
{
    std::vector<RefPtr<Group>> list;
    for (const std::string& id : presenceGroupIds) {
        // An id that has no group in the registry is skipped, so the list never holds a null.
        if (Group* group = getGroup(id))
            list.emplace_back(group);
    }
    return list;
}

// Only the failure for an unknown id is reported from here, and it carries no detail. For a known
// id the outcome is left to the group.
bool Engine::joinGroup(const char* id)
{
    return postGroupRequest(
        "joinGroup", id,
        [](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "joinGroup/joining group '%s'", groupId.c_str());
            group.join();
        },
        [this](const std::string& groupId) {
            warnNotFound("joinGroup", groupId);
            if (groupSink != nullptr)
                groupSink->onGroupJoinFailed(groupId.c_str(), nullptr);
        });
}

// Goes through postRequest because leaveGroupNow does its own lookup, which it needs anyway for
// leaveAllGroupsNow and endGroupsNow. An unknown id raises no event, only a debug line.
bool Engine::leaveGroup(const char* id)
{
    return postRequest("leaveGroup", [this, groupId = copyText(id)] { leaveGroupNow(groupId); });
}

void Engine::leaveGroupNow(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        getLogger()->d(logTag, "leaveGroup/group '%s' not found", Utils::logExcerpt(id).c_str());
        return;
    }
    getLogger()->d(logTag, "leaveGroup/leaving group '%s'", id.c_str());
    // Keeps the group alive to the end of this function, even if something called by leave or by
    // the subscriber takes it out of the registry.
    RefPtr<Group> hold(group);
    group->leave(true);
    GroupActivity::noteEnded();
    // The group's own onGroupLeft follows through the relay, which drops it once the flag is clear.
    if (group->joinedReported) {
        // Cleared before the subscriber is called, so the left event goes out once per reported
        // join. A group whose join was never reported leaves without an event.
        group->joinedReported = false;
        if (groupSink != nullptr)
            groupSink->onGroupLeft(id.c_str(), nullptr);
    }
}

// The operation's name becomes the method's name and, through #operation, the text for the queue
// and the warning, so they cannot drift apart. The line for muteGroupRx with muteRx yields
// Engine::muteGroupRx, which calls group.muteRx() on the main queue.
#define OSTREL_SIMPLE_GROUP_REQUEST(operation, debugFormat, call)                   \
    bool Engine::operation(const char* id)                                          \
    {                                                                               \
        return postGroupRequest(                                                    \
            #operation, id,                                                         \
            [](Group& group, const std::string& groupId) {                          \
                getLogger()->d(logTag, debugFormat, groupId.c_str());               \
                group.call();                                                       \
            },                                                                      \
            [](const std::string& groupId) { warnNotFound(#operation, groupId); }); \
    }

OSTREL_SIMPLE_GROUP_REQUEST(muteGroupRx, "muteGroupRx/mute rx on group '%s'", muteRx)
OSTREL_SIMPLE_GROUP_REQUEST(unmuteGroupRx, "unmuteGroupRx/unmute rx on group '%s'", unmuteRx)
OSTREL_SIMPLE_GROUP_REQUEST(muteGroupTx, "muteGroupTx/mute tx on group '%s'", muteTx)
OSTREL_SIMPLE_GROUP_REQUEST(unmuteGroupTx, "unmuteGroupTx/unmute tx on group '%s'", unmuteTx)

#undef OSTREL_SIMPLE_GROUP_REQUEST

bool Engine::beginGroupTx(const char* id, int32_t priority, int32_t flags)
{
    // Priority and flags are captured by value and passed on unchanged. An id without a group
    // gives onGroupTxFailed with status -9, since no group is there to report it.
    return postGroupRequest(
        "beginGroupTx", id,
        [priority, flags](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "beginGroupTx/starting tx on group '%s' with priority %d", groupId.c_str(),
                           priority);
            group.beginTx(priority, flags);
        },
        [this](const std::string& groupId) {
            warnNotFound("beginGroupTx", groupId);
            if (groupSink != nullptr)
                groupSink->onGroupTxFailed(groupId.c_str(), txDetailJson(groupId, txStatusNoSuchGroup).c_str());
        });
}

bool Engine::beginGroupTxAdvanced(const char* id, const char* paramsJson, bool reBegin)
{
    // The parameters travel as text and are left to the group to read, so only an unknown id fails
    // here, with the same -9 as beginGroupTx.
    return postGroupRequest(
        "beginGroupTxAdvanced", id,
        [params = copyText(paramsJson), reBegin](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "beginGroupTxAdvanced/starting tx on group '%s'", groupId.c_str());
            group.beginTxAdvanced(params, reBegin);
        },
        [this](const std::string& groupId) {
            warnNotFound("beginGroupTxAdvanced", groupId);
            if (groupSink != nullptr)
                groupSink->onGroupTxFailed(groupId.c_str(), txDetailJson(groupId, txStatusNoSuchGroup).c_str());
        });
}

bool Engine::endGroupTx(const char* id)
{
    return postGroupRequest(
        "endGroupTx", id,
        [this](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "endGroupTx/ending tx on group '%s'", groupId.c_str());
            // The group is used again after endTx and handed to the subscriber by id, so it is
            // held until the whole exchange is over.
            RefPtr<Group> hold(&group);
            (void)group.takeReportedTxEnd();
            // Asks for an end with status 2. The group may already have ended for a reason of its
            // own, which is why the detail below is built from lastTxEndStatus and not from this
            // constant.
            group.endTx(txStatusEnded);
            // Exactly one end per reported start: the group's own end arrives later through the
            // relay and is dropped there once the flag is clear, so its detail (a status 3 among
            // them) goes out here. An end that waits for its datagrams to leave is the group's to
            // report, once they have. One the group came to before this request (its device
            // withdrawn, say) is said with its own status.
            if (group.txStartedReported && !group.isTxEndPending()) {
                // Cleared before the subscriber hears of the end; the relay drops the group's own,
                // later end only when it finds the flag clear.
                group.txStartedReported = false;
                std::string detail = group.takeReportedTxEnd();
                // A detail the group prepared itself is preferred. Only when there is none is one
                // made from the id and the last end status.
                if (detail.empty())
                    detail = txDetailJson(groupId, group.lastTxEndStatus());
                if (groupSink != nullptr)
                    groupSink->onGroupTxEnded(groupId.c_str(), detail.c_str());
            }
        },
        [](const std::string& groupId) { warnNotFound("endGroupTx", groupId); });
}

bool Engine::sendGroupBlob(const char* id, Bytes bytes, size_t size, const char* blobInfoJson)
{
    // The block stays in the task until a group takes it over; every other path frees it with the task.
    return postGroupRequest(
        "sendGroupBlob", id,
        [block = std::move(bytes), size, info = copyText(blobInfoJson)](Group& group,
                                                                        const std::string& groupId) mutable {
            getLogger()->d(logTag, "sendGroupBlob/send blob of %zu bytes on group '%s'", size, groupId.c_str());
            group.sendBlob(std::move(block), size, info, true);
        },
        [](const std::string& groupId) { warnNotFound("sendGroupBlob", groupId); });
}

bool Engine::sendGroupRaw(const char* id, Bytes bytes, size_t size, const char* json)
{
    // The block is moved from the caller into the task and from there into the group. If the
    // request is refused or the id is unknown, it is freed along with the task.
    return postGroupRequest(
        "sendGroupRaw", id,
        [block = std::move(bytes), size, text = copyText(json)](Group& group, const std::string& groupId) mutable {
            getLogger()->d(logTag, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", size, groupId.c_str());
            group.sendRaw(std::move(block), size, text);
        },
        [](const std::string& groupId) { warnNotFound("sendGroupRaw", groupId); });
}

bool Engine::sendGroupRtp(const char* id, Bytes bytes, size_t size, const char* rtpHeaderJson)
{
    // Ownership runs as in sendGroupRaw; the header's JSON is copied and handed on as text.
    return postGroupRequest(
        "sendGroupRtp", id,
        [block = std::move(bytes), size, header = copyText(rtpHeaderJson)](Group& group,
                                                                           const std::string& groupId) mutable {
            getLogger()->d(logTag, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", size, groupId.c_str());
            group.sendRtp(std::move(block), size, header);
        },
        [](const std::string& groupId) { warnNotFound("sendGroupRtp", groupId); });
}

bool Engine::setGroupRules(const char* id, const char* rulesJson)
{
    // The rules are not parsed here: the group gets the text as the host gave it, and an empty
    // text for null.
    return postGroupRequest(
        "setGroupRules", id,
        [rules = copyText(rulesJson)](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "setGroupRules setting rules on group '%s'", groupId.c_str());
            group.setRules(rules);
        },
        [](const std::string& groupId) { warnNotFound("setGroupRules", groupId); });
}

bool Engine::setGroupRxTag(const char* id, uint16_t tag)
{
    // The tag is captured by value, so requests for the same group take effect with the values
    // they were posted with.
    return postGroupRequest(
        "setGroupRxTag", id,
        [tag](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "setGroupRxTag/set rx tag on group '%s'", groupId.c_str());
            group.setRxTag(tag);
        },
        [](const std::string& groupId) { warnNotFound("setGroupRxTag", groupId); });
}

bool Engine::setGroupRxVolume(const char* id, int32_t left, int32_t right)
{
    return postGroupRequest(
        "setGroupRxVolume", id,
        [left, right](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", groupId.c_str(), left,
                           right);
            group.setRxVolume(left, right);
        },
        [](const std::string& groupId) { warnNotFound("setGroupRxVolume", groupId); });
}

bool Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId)
{
    // Paired with unregisterGroupRtpHandler through the payload ID alone; the host's handler
    // itself is not part of the request.
    return postGroupRequest(
        "registerGroupRtpHandler", id,
        [payloadId](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "registerGroupRtpHandler/register payload ID %u on group '%s'",
                           static_cast<unsigned>(payloadId), groupId.c_str());
            group.registerRtpPayloadId(payloadId);
        },
        [](const std::string& groupId) { warnNotFound("registerGroupRtpHandler", groupId); });
}

bool Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    // Queued like the registration, so an unregister posted after a register for the same ID
    // reaches the group after it.
    return postGroupRequest(
        "unregisterGroupRtpHandler", id,
        [payloadId](Group& group, const std::string& groupId) {
            getLogger()->d(logTag, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                           static_cast<unsigned>(payloadId), groupId.c_str());
            group.unregisterRtpPayloadId(payloadId);
        },
        [](const std::string& groupId) { warnNotFound("unregisterGroupRtpHandler", groupId); });
}

bool Engine::requestGroupHealthReport(const char* id)
{
    // Written on the caller's thread before the id is copied, so the log shows the request even
    // when it is dropped afterwards.
    getLogger()->d(logTag, "{%p} requestGroupHealthReport %s", static_cast<void*>(this), printable(id).c_str());
    // Success is not reported here: the report comes from the group. An unknown id is answered
    // with the failed event, so the host is not left waiting for it.
    return postGroupRequest(
        "requestGroupHealthReport", id, [](Group& group, const std::string&) { group.requestHealthReport(); },
        [this](const std::string& groupId) {
            warnNotFound("requestGroupHealthReport", groupId);
            if (groupSink != nullptr)
                groupSink->onGroupHealthReportFailed(groupId.c_str(), nullptr);
        });
}

bool Engine::requestGroupStatsReport(const char* id)
{
    getLogger()->d(logTag, "{%p} requestGroupStatsReport %s", static_cast<void*>(this), printable(id).c_str());
    // Follows requestGroupHealthReport: the group answers for itself, and only the unknown id is
    // answered from here.
    return postGroupRequest(
        "requestGroupStatsReport", id, [](Group& group, const std::string&) { group.requestStatsReport(); },
        [this](const std::string& groupId) {
            warnNotFound("requestGroupStatsReport", groupId);
            if (groupSink != nullptr)
                groupSink->onGroupStatsReportFailed(groupId.c_str(), nullptr);
        });
}

bool Engine::requestGroupTimelineReport(const char* id, const char* queryJson)
{
    getLogger()->d(logTag, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this), printable(id).c_str());
    // The query is copied and handed over unread. As with the other two reports, an unknown id
    // ends in a failed event without detail.
    return postGroupRequest(
        "requestGroupTimelineReport", id,
        [query = copyText(queryJson)](Group& group, const std::string&) { group.requestTimelineReport(query); },
        [this](const std::string& groupId) {
            warnNotFound("requestGroupTimelineReport", groupId);
            if (groupSink != nullptr)
                groupSink->onGroupTimelineReportFailed(groupId.c_str(), nullptr);
        });
}

bool Engine::addGroupTimelineEvent(const char* id, const char* eventJson, Bytes bytes, size_t size)
{
    getLogger()->d(logTag, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this), printable(id).c_str());
    // The size counts only together with a block: null bytes with a large size pass this check and
    // reach the group as size 0. An attachment of exactly the limit is accepted.
    if (bytes && size > TimelineEvent::maxBlobAttachmentBytes) {
        getLogger()->e(logTag, "addGroupTimelineEvent: an attachment of %zu bytes is over the limit of %zu", size,
                       TimelineEvent::maxBlobAttachmentBytes);
        return false;
    }
    std::string text = copyText(eventJson);
    // Refused before the text is read. Both limits are checked on the caller's thread, so going
    // over one gives false at once, with no task and no event.
    if (text.size() > TimelineEventJson::maxBytes) {
        getLogger()->e(logTag, "addGroupTimelineEvent: event JSON of %zu bytes is over the limit of %zu", text.size(),
                       TimelineEventJson::maxBytes);
        return false;
    }
    // Read and encoded here, on the caller's thread: the main queue only moves them into the event.
    TimelineEventJson json = TimelineEventJson::read(std::move(text));
    // Hex takes two characters per byte, so an attachment of 1000 bytes gives a text of 2000.
    // Encoding here keeps that work off the main queue.
    std::string hex = bytes ? Utils::hexEncode(bytes.get(), size) : std::string();
    // The group only reads the block; the task frees it on both paths.
    return postGroupRequest(
        "addGroupTimelineEvent", id,
        [json = std::move(json), block = std::move(bytes), size, hex = std::move(hex)](Group& group,
                                                                                       const std::string&) mutable {
            // JSON and hex are given away, the block is only lent: the pointer is good until this
            // call returns, after which the task frees the bytes.
            group.addTimelineEvent(std::move(json), block.get(), block ? size : 0, std::move(hex));
        },
        [](const std::string& groupId) { warnNotFound("addGroupTimelineEvent", groupId); });
}

bool Engine::updateGroupTimelineEvent(const char* id, const char* eventJson, Bytes bytes, size_t size)
{
    getLogger()->d(logTag, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this), printable(id).c_str());
    // The event's text is read by the group, on the main queue. The block stays the task's and is
    // lent for the call, and without a block the size is passed as 0.
    return postGroupRequest(
        "updateGroupTimelineEvent", id,
        [event = copyText(eventJson), block = std::move(bytes), size](Group& group, const std::string&) {
            group.updateTimelineEvent(event, block.get(), block ? size : 0);
        },
        [](const std::string& groupId) { warnNotFound("updateGroupTimelineEvent", groupId); });
}

bool Engine::deleteGroupTimelineEvent(const char* id, const char* eventJson)
{
    getLogger()->d(logTag, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this), printable(id).c_str());
    // The event to delete is named by the JSON, which goes to the group unread. An unknown group
    // id is only logged.
    return postGroupRequest(
        "deleteGroupTimelineEvent", id,
        [event = copyText(eventJson)](Group& group, const std::string&) { group.deleteTimelineEvent(event); },
        [](const std::string& groupId) { warnNotFound("deleteGroupTimelineEvent", groupId); });
}

bool Engine::reconfigureGroup(const char* id, const char* configurationJson)
{
    // Not a postGroupRequest, because the configuration is read before the group is looked up and
    // every outcome ends in one shared report.
    return postRequest("reconfigureGroup", [this, groupId = copyText(id), json = copyText(configurationJson)] {
        reconfigureGroupNow(groupId, json);
    });
}

void Engine::reconfigureGroupNow(const std::string& id, const std::string& configurationJson)
{
    ConfigurationObjects::GroupReconfigurationDetail detail;
    detail.id = id;
    detail.status = 0;
    // Stays false on both early failures, so an unreadable configuration and an unknown group fall
    // through to the failed event at the end.
    bool reconfigured = false;
    ConfigurationObjects::Group configuration;
    // Read first, so an unreadable configuration for an unknown id is reported as -3, not -6.
    if (!configuration.deserialize(configurationJson)) {
        detail.status = reconfigurationUnreadable;
    } else if (Group* group = getGroup(id); group == nullptr) {
        warnNotFound("reconfigureGroup", id);
        detail.status = reconfigurationNoSuchGroup;
    } else {
        getLogger()->d(logTag, "reconfigureGroup group '%s'", id.c_str());
        // The group is held because reconfigure runs its code while the registry may hold the only
        // other reference.
        RefPtr<Group> hold(group);
        try {
            // The status is passed for the group to fill in, so the event carries the group's own
            // reason. Exceptions are caught so that the host still gets its one outcome event.
            reconfigured = group->reconfigure(configuration, detail.status);
        } catch (const std::exception& ex) {
            getLogger()->e(logTag, "reconfigureGroup/group '%s' failed: %s", id.c_str(), ex.what());
            reconfigured = false;
        } catch (...) {
            getLogger()->e(logTag, "reconfigureGroup/group '%s' failed", id.c_str());
            reconfigured = false;
        }
    }
    // Without a subscriber the reconfiguration has still been done; only the report is skipped.
    if (groupSink == nullptr)
        return;
    const std::string json = ConfigurationObjects::buildGroupReconfigurationDetailJson(detail, -1);
    if (reconfigured)
        groupSink->onGroupReconfigured(id.c_str(), json.c_str());
    else
        groupSink->onGroupReconfigurationFailed(id.c_str(), json.c_str());
}

bool Engine::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool announceNow)
{
    return postRequest("updatePresenceDescriptor",
                       [this, groupId = copyText(id), json = copyText(descriptorJson), announceNow] {
                           updatePresenceDescriptorNow(groupId, json, announceNow);
                       });
}

// An empty id addresses all presence groups, any other id just the one that bears it. An id that
// belongs to no presence group matches nothing and passes without a log line.
void Engine::updatePresenceDescriptorNow(const std::string& id, const std::string& descriptorJson, bool announceNow)
{
    ConfigurationObjects::PresenceDescriptor descriptor;
    // Read once, before the walk: an unreadable descriptor changes no group at all.
    if (!descriptor.deserialize(descriptorJson)) {
        getLogger()->d(logTag, "updatePresenceDescriptor exception detected");
        return;
    }
    try {
        for (const RefPtr<Group>& group : registeredPresenceGroups()) {
            if (!id.empty() && group->getId() != id)
                continue;
            group->updatePresenceDescriptor(descriptor, announceNow);
        }
    } catch (...) {
        // An exception ends the walk. Groups that came before the one that threw keep the new
        // descriptor, those after it keep their old one.
        getLogger()->d(logTag, "updatePresenceDescriptor exception detected");
    }
}

bool Engine::updatePresenceForGroup(const char* id)
{
    return postRequest("updatePresenceForGroup",
                       [this, groupId = copyText(id)] { updatePresenceForGroupNow(groupId); });
}

// Builds the item afresh from the group's present state and pushes it to the presence groups, so
// it can be called after any change without knowing what changed.
void Engine::updatePresenceForGroupNow(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr)
        return;
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = id;
    item.status = 0;
    // The bits add up: a joined, connected audio group with only its receive side muted has
    // 0x0001, 0x0002 and 0x0004, which makes 7.
    if (group->isJoined())
        item.status |= presenceJoined;
    if (group->isConnected())
        item.status |= presenceConnected;
    // Mute bit and alias are set for audio groups only, so another kind of group has a status of
    // at most 3 and leaves the alias at its default.
    if (group->isAudioGroup()) {
        if (group->isRxMuted() || group->isTxMuted())
            item.status |= presenceMuted;
        item.alias = group->getAlias();
    }
    RefPtr<Group> hold(group);
    for (const RefPtr<Group>& presence : registeredPresenceGroups()) {
        // The group decides which presence groups show it. One without affinity is not touched,
        // not even to remove an earlier item.
        if (group->hasPresenceAffinity(presence->getId()))
            presence->updatePresenceGroupItem(item);
    }
}

bool Engine::advertiseGroup(const char* id, int32_t type, const char* rxAddress, int32_t rxPort, const char* txAddress,
                            int32_t txPort)
{
    getLogger()->d(logTag, "{%p} advertiseGroup %s", static_cast<void*>(this), printable(id).c_str());
    // Only a registered group can be advertised. The empty missing handler makes an unknown id
    // pass without a warning, unlike the other requests.
    return postGroupRequest(
        "advertiseGroup", id,
        [this, type, rx = copyText(rxAddress), rxPort, tx = copyText(txAddress), txPort](Group&,
                                                                                         const std::string& groupId) {
            if (discovery)
                discovery->advertiseGroup(groupId, type, rx, rxPort, tx, txPort);
        },
        [](const std::string&) {});
}

bool Engine::unadvertiseGroup(const char* id)
{
    getLogger()->d(logTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), printable(id).c_str());
    // No group is looked up, so an advertisement can still be withdrawn after its group was
    // deleted.
    return postRequest("unadvertiseGroup", [this, groupId = copyText(id)] {
        if (discovery)
            discovery->unadvertiseGroup(groupId);
    });
}

bool Engine::deleteGroup(const char* id)
{
    return postRequest("deleteGroup", [this, groupId = copyText(id)] { deleteGroupNow(groupId); });
}

// Takes a group down in a fixed order the host can rely on: owed transmit and receive ends, then
// left, then disconnected, then deleted. In between, the registry, the links, the timeline, the
// presence items and the bridges let go of it.
void Engine::deleteGroupNow(const std::string& id)
{
    const auto entry = groups.find(id);
    if (entry == groups.end()) {
        getLogger()->d(logTag, "deleteGroup/group '%s' not found", Utils::logExcerpt(id).c_str());
        return;
    }
    getLogger()->d(logTag, "deleteGroup/deleting group '%s'", id.c_str());
    // The leave and the links given back wait, together, only within one close's bound.
    CloseBound::Scope close;
    // Kept only to compare with the registry later. The reference on the next line keeps the
    // object alive, so its address cannot be reused by a new group in the meantime.
    Group* registered = entry->second.get();
    RefPtr<Group> group = entry->second; // alive until this task is done with it
    // Exactly one end per reported start, here too: the ends the leave says (a transmission or a
    // reception it cuts short, an end that was waiting for its datagrams) are passed on as it says
    // them, and one it leaves owed is reported before the group goes.
    Group* deletingBefore = deletingGroup;
    // Marks the group whose ends are to be passed on during its leave. The former value is put
    // back afterwards, so a deletion that runs inside another does not clear the outer one's mark.
    deletingGroup = group.get();
    group->leave(false);
    deletingGroup = deletingBefore;
    // Comes after the leave, which may already have reported the ends and cleared the flags, and
    // before the left event, so the host never sees an end for a group it was told is gone.
    reportOwedEnds(*group);
    group->releaseAudioDevices();
    GroupActivity::noteEnded();
    if (group->joinedReported) {
        // Clear before the call, as in leaveGroupNow: a group that had already left through that
        // path is not reported as left a second time.
        group->joinedReported = false;
        if (groupSink != nullptr)
            groupSink->onGroupLeft(id.c_str(), nullptr);
    }
    // Once for its connection: not again when a leave already said so.
    if (groupSink != nullptr && !group->disconnectedReported) {
        group->disconnectedReported = true;
        groupSink->onGroupDisconnected(id.c_str(), nullptr);
    }
    // Looked up again: the calls above may have changed the registry.
    const auto still = groups.find(id);
    // If the entry has gone or another group now has this id, the registry and the links are left
    // alone, since they are no longer this group's to clean up.
    if (still != groups.end() && still->second.get() == registered) {
        groups.erase(still);
        presenceGroupIds.erase(id);
        // The leave unregistered the group's streams: the links no longer call it.
        std::vector<IRelayLink*> links;
        // The links are collected into a list of their own first, then given back under the
        // group's id.
        group->getLeafs(links);
        for (IRelayLink* link : links)
            unicastLinks.giveBack(link, id);
    }
    // Done whether or not the entry was erased above, as are the steps that follow.
    if (timelines)
        timelines->removeTimeline(id);
    // The list is made after the erase, so a deleted presence group is no longer in it and is not
    // asked to update itself.
    for (const RefPtr<Group>& presence : registeredPresenceGroups()) {
        if (group->hasPresenceAffinity(presence->getId()))
            presence->removePresenceGroupItem(id);
    }
    // Out of the registry, the walk would no longer see it: it lets go of its targets here.
    group->resetBridging();
    // Has to follow both the erase and resetBridging, so that the new targets are worked out from
    // the groups that remain.
    rebuildBridgeTargets();
    // Gives up this task's reference before the last event. If no one else holds the group, it is
    // destroyed by the time the host hears of the deletion.
    group.reset();
    if (groupSink != nullptr)
        groupSink->onGroupDeleted(id.c_str(), nullptr);
}

// Each flag is cleared before its event, and also when there is no subscriber, so a second call
// reports nothing. The transmit end comes first and carries the group's last status; the receive
// end has no detail. The caller must hold the group throughout.
void Engine::reportOwedEnds(Group& group)
{
    const std::string& id = group.getId();
    if (group.txStartedReported) {
        group.txStartedReported = false;
        if (groupSink != nullptr)
            groupSink->onGroupTxEnded(id.c_str(), txDetailJson(id, group.lastTxEndStatus()).c_str());
    }
    if (group.rxStartedReported) {
        group.rxStartedReported = false;
        if (groupSink != nullptr)
            groupSink->onGroupRxEnded(id.c_str(), nullptr);
    }
}

bool Engine::deleteAllGroups()
{
    return postRequest("deleteAllGroups", [this] { deleteAllGroupsNow(); });
}

void Engine::leaveAllGroupsNow()
{
    // The ids are copied because a leave can change the registry, which would invalidate a walk
    // over it. An id that has vanished by its turn is just logged by leaveGroupNow.
    std::vector<std::string> ids;
    ids.reserve(groups.size());
    for (const auto& entry : groups)
        ids.push_back(entry.first);
    for (const std::string& id : ids)
        leaveGroupNow(id);
}

// Ends groups from index first on until its time slice is used up and returns the index of the
// first one not handled. The caller passes that back as first to go on; a result equal to the
// list's size means done.
size_t Engine::endGroupsNow(const std::vector<std::string>& ids, size_t first, bool remove)
{
    // Well inside the watchdog's least hang detection time.
    constexpr int64_t sliceMs = 250;
    const int64_t until = Utils::getMonotonicMs() + sliceMs;
    size_t next = first;
    while (next < ids.size()) {
        if (remove)
            deleteGroupNow(ids[next]);
        else
            leaveGroupNow(ids[next]);
        ++next;
        // Checked after a group, not before, so every call with work left handles at least one.
        // With groups that take 100 ms each, the checks fall at 100, 200 and 300 ms, and a call
        // from 0 returns 3. A single slow group can overrun the slice.
        if (Utils::getMonotonicMs() >= until)
            break;
    }
    return next;
}

// Deletes all groups within one task, without the slices of endGroupsNow. The ids are copied first
// because each deletion erases from the map being read.
void Engine::deleteAllGroupsNow()
{
    std::vector<std::string> ids;
    ids.reserve(groups.size());
    for (const auto& entry : groups)
        ids.push_back(entry.first);
    for (const std::string& id : ids)
        deleteGroupNow(id);
    groupsByKey.clear();
}

bool Engine::onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc)
{
    TaskExecutor* queue = mainQueue.get();
    if (queue == nullptr)
        return false;
    // Submitted directly and not through postRequest, so a refusal is told by the return value
    // alone, without the dropped-request line.
    return queue->submit("onNotifyGroupInboundRtpProcessorDrained", [this, groupId = copyText(id), ssrc] {
        Group* group = getGroup(groupId);
        // The group may have been deleted between the notification and this task; the drained
        // notice then has no receiver and is dropped with a warning.
        if (group == nullptr) {
            getLogger()->w(logTag, "onNotifyInboundRtpProcessorDrained '%s' not found",
                           Utils::logExcerpt(groupId).c_str());
            return;
        }
        getLogger()->d(logTag, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", groupId.c_str(), ssrc);
        group->notifyInboundRtpProcessorDrained(ssrc);
    });
}
