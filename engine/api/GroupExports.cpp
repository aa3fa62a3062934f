// Group control exports: create, join, leave, reconfigure and delete groups, transmit, reception
// control, presence, mission id and the queue watchdogs. Each is a queued request (RequestExports).
#include <string>
#include <utility>

#include "engine/api/RequestExports.hpp"
#include "ostrel.h"
#include "shared/config/TxAudio.hpp"
#include "shared/logging/Logger.hpp"

using RequestExports::copyText;
using RequestExports::Gate;
using RequestExports::logLine;
using RequestExports::Prepared;
using RequestExports::Route;

namespace {

// The requests that carry one group id and nothing else.
template <class Call> int groupIdRequest(const char* exportName, const char* groupId, Route route, Call call)
{
    // The outer lambda captures by reference, exportName and groupId included, so it is valid only
    // while this call is on the stack. What must outlive the call is moved into the inner lambda,
    // which owns its data.
    return RequestExports::queue(exportName, Gate::started, route, [&] {
        // The host's text is copied before the request is handed on, so the task never reads the
        // caller's buffer, which may be gone by then.
        std::string id = copyText(groupId);
        logLine("%s(%s)", exportName, id.c_str());
        // Log first, then move: after the move, id no longer reliably holds the text. The pointer
        // given to the engine points into the task's own string and lasts only as long as the
        // task.
        return Prepared::of([id = std::move(id), call](IRequestEngine& engine) { call(engine, id.c_str()); });
    });
}

} // namespace

extern "C" {

OSTREL_API int ostrelCreateGroup(const char* groupJson)
{
    // Create shares topologyLane with join and leave, whereas delete and reconfigure go through
    // apiCallQueue.
    return RequestExports::queue("ostrelCreateGroup", Gate::started, Route::topologyLane, [&] {
        std::string json = copyText(groupJson);
        // The group's JSON holds its crypto password: never logged here.
        logLine("ostrelCreateGroup(%s)", "-cfg-");
        // The task owns the JSON, password included, until it is destroyed.
        return Prepared::of([json = std::move(json)](IRequestEngine& engine) { engine.createGroup(json.c_str()); });
    });
}

OSTREL_API int ostrelDeleteGroup(const char* groupId)
{
    // The lambda captures nothing, so the helper can copy it into the task without any reference
    // that could dangle. The other callers of groupIdRequest must keep to this too.
    return groupIdRequest("ostrelDeleteGroup", groupId, Route::apiCallQueue,
                          [](IRequestEngine& engine, const char* id) { engine.deleteGroup(id); });
}

OSTREL_API int ostrelJoinGroup(const char* groupId)
{
    return groupIdRequest("ostrelJoinGroup", groupId, Route::topologyLane,
                          [](IRequestEngine& engine, const char* id) { engine.joinGroup(id); });
}

OSTREL_API int ostrelLeaveGroup(const char* groupId)
{
    return groupIdRequest("ostrelLeaveGroup", groupId, Route::topologyLane,
                          [](IRequestEngine& engine, const char* id) { engine.leaveGroup(id); });
}

OSTREL_API int ostrelReconfigureGroup(const char* groupId, const char* groupJson)
{
    return RequestExports::queue("ostrelReconfigureGroup", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        std::string json = copyText(groupJson);
        // Neither argument is printed, because a group's JSON can carry its crypto password, as in
        // ostrelCreateGroup.
        logLine("ostrelReconfigureGroup()");
        // Both strings move into one task, so the engine gets the id and the JSON from the same
        // call together.
        return Prepared::of([id = std::move(id), json = std::move(json)](IRequestEngine& engine) {
            engine.reconfigureGroup(id.c_str(), json.c_str());
        });
    });
}

OSTREL_API int ostrelSetGroupRules(const char* groupId, const char* rulesJson)
{
    return RequestExports::queue("ostrelSetGroupRules", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        std::string rules = copyText(rulesJson);
        // This must stay ahead of the moves below, which leave id and rules without dependable
        // contents.
        logLine("ostrelSetGroupRules(%s, %s)", id.c_str(), rules.c_str());
        return Prepared::of([id = std::move(id), rules = std::move(rules)](IRequestEngine& engine) {
            engine.setGroupRules(id.c_str(), rules.c_str());
        });
    });
}

OSTREL_API int ostrelMuteGroupRx(const char* groupId)
{
    return groupIdRequest("ostrelMuteGroupRx", groupId, Route::apiCallQueue,
                          [](IRequestEngine& engine, const char* id) { engine.muteGroupRx(id); });
}

OSTREL_API int ostrelUnmuteGroupRx(const char* groupId)
{
    return groupIdRequest("ostrelUnmuteGroupRx", groupId, Route::apiCallQueue,
                          [](IRequestEngine& engine, const char* id) { engine.unmuteGroupRx(id); });
}

OSTREL_API int ostrelMuteGroupTx(const char* groupId)
{
    return groupIdRequest("ostrelMuteGroupTx", groupId, Route::apiCallQueue,
                          [](IRequestEngine& engine, const char* id) { engine.muteGroupTx(id); });
}

OSTREL_API int ostrelUnmuteGroupTx(const char* groupId)
{
    return groupIdRequest("ostrelUnmuteGroupTx", groupId, Route::apiCallQueue,
                          [](IRequestEngine& engine, const char* id) { engine.unmuteGroupTx(id); });
}

OSTREL_API int ostrelSetGroupRxTag(const char* groupId, uint16_t rxTag)
{
    return RequestExports::queue("ostrelSetGroupRxTag", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        // The cast makes the argument match %u, since a uint16_t passed through variable arguments
        // would arrive as an int. A tag of 65535 prints as 65535.
        logLine("ostrelSetGroupRxTag(%s, %u)", id.c_str(), static_cast<unsigned>(rxTag));
        return Prepared::of(
            [id = std::move(id), rxTag](IRequestEngine& engine) { engine.setGroupRxTag(id.c_str(), rxTag); });
    });
}

OSTREL_API int ostrelSetGroupRxVolume(const char* groupId, int left, int right)
{
    return RequestExports::queue("ostrelSetGroupRxVolume", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        logLine("ostrelSetGroupRxVolume(%s, %d, %d)", id.c_str(), left, right);
        // The two levels are captured by value and passed on as given; no range is checked at this
        // point.
        return Prepared::of([id = std::move(id), left, right](IRequestEngine& engine) {
            engine.setGroupRxVolume(id.c_str(), left, right);
        });
    });
}

OSTREL_API int ostrelBeginGroupTx(const char* groupId, int txPriority, unsigned txFlags)
{
    return RequestExports::queue("ostrelBeginGroupTx", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        logLine("ostrelBeginGroupTx(%s, %d, %u)", id.c_str(), txPriority, txFlags);
        // Priority and flags are copied into the task. Captured by reference, they would name
        // parameters of a call that has already returned.
        return Prepared::of([id = std::move(id), txPriority, txFlags](IRequestEngine& engine) {
            engine.beginGroupTx(id.c_str(), txPriority, txFlags);
        });
    });
}

OSTREL_API int ostrelBeginGroupTxAdvanced(const char* groupId, const char* advancedTxParamsJson)
{
    return RequestExports::queue("ostrelBeginGroupTxAdvanced", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        std::string json = copyText(advancedTxParamsJson);
        // Logged before parsing, so text that fails to parse appears in the log ahead of the
        // error.
        logLine("ostrelBeginGroupTxAdvanced(%s, %s)", id.c_str(), json.c_str());
        // Read before queuing so that unreadable parameters are the caller's error, not a lost event.
        ConfigurationObjects::AdvancedTxParams params;
        if (!params.deserialize(json)) {
            getLogger()->e(Interface::logTag, "failed to deserialize group tx advanced params");
            // No task is made on this path, so the engine never hears of the request.
            return Prepared::fail(arGeneralFailure);
        }
        // The engine reads the host's text itself; only the re-begin switch travels parsed.
        return Prepared::of(
            [id = std::move(id), json = std::move(json), reBegin = params.reBegin](IRequestEngine& engine) {
                // The switch was copied out of params at capture, because params ends with the
                // preparation step. The JSON was moved only after deserialize had read it.
                engine.beginGroupTxAdvanced(id.c_str(), json.c_str(), reBegin);
            });
    });
}

OSTREL_API int ostrelEndGroupTx(const char* groupId)
{
    // Keep this on the route both begin exports use; on another one, nothing here would hold an
    // end behind its begin.
    return groupIdRequest("ostrelEndGroupTx", groupId, Route::apiCallQueue,
                          [](IRequestEngine& engine, const char* id) { engine.endGroupTx(id); });
}

OSTREL_API int ostrelUpdatePresenceDescriptor(const char* groupId, const char* presenceDescriptorJson, int flag)
{
    return RequestExports::queue("ostrelUpdatePresenceDescriptor", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        std::string json = copyText(presenceDescriptorJson);
        logLine("ostrelUpdatePresenceDescriptor()");
        return Prepared::of(
            [id = std::move(id), json = std::move(json), announceNow = flag == 1](IRequestEngine& engine) {
                // Only a flag of exactly 1 gives announceNow as true: 0, 2 and -1 all give false.
                // ostrelEnableWatchdog differs, taking any nonzero value as on.
                engine.updatePresenceDescriptor(id.c_str(), json.c_str(), announceNow);
            });
    });
}

OSTREL_API int ostrelSetMissionId(const char* missionId)
{
    // This asks for the weaker gate, so unlike the group requests it does not need a started
    // engine.
    return RequestExports::queue("ostrelSetMissionId", Gate::initialized, Route::apiCallQueue, [&] {
        std::string id = copyText(missionId);
        logLine("ostrelSetMissionId(%s)", id.c_str());
        return Prepared::of([id = std::move(id)](IRequestEngine& engine) { engine.setMissionId(id.c_str()); });
    });
}

OSTREL_API int ostrelEnableWatchdog(int enable)
{
    // At the front: a host switching the watchdog off for a long request must not wait behind it.
    return RequestExports::queue("ostrelEnableWatchdog", Gate::initialized, Route::apiCallQueueFront, [&] {
        logLine("ostrelEnableWatchdog(%d)", enable);
        // Any nonzero value switches the watchdogs on, so -1 and 2 act like 1. The task carries
        // just the resulting bool.
        return Prepared::of([on = enable != 0](IRequestEngine& engine) { engine.enableWatchdog(on); });
    });
}

// Answers directly on the caller's thread, with no gate and no queue. The null test precedes the
// read of the first character, so a null configuration is never dereferenced. For example, "{}"
// with a null reserved gives arInvalidArgument.
OSTREL_API int ostrelValidateConfiguration(const char* configurationJson, void* reserved)
{
    // Nothing is validated: usable arguments only earn the general failure.
    const bool usable = configurationJson != nullptr && configurationJson[0] != '\0' && reserved != nullptr;
    return usable ? arGeneralFailure : arInvalidArgument;
}

} // extern "C"
