// The source side of bridging: the list of groups this group feeds, set by the Engine's bridge
// graph ("engineMainQ").
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* logTag = "Group";
// A transmission of a group that gains a bridge target, unless the group sends bridged audio as
// separate streams beside its own.
constexpr int32_t txStatusBridged = -12;

} // namespace

void Group::addBridgeTarget(Group* target)
{
    if (target == nullptr || target == this)
        return;
    bridgeTargets.push_back(target);
    if (isAudioGroup() && transmitting && config.bridgeTargetOutputDetail.mode != bomMultistream) {
        getLogger()->w(logTag, "{%p} %s bridged while transmitting - transmission ended", static_cast<void*>(this),
                       id.c_str());
        endTx(txStatusBridged);
    }
}

void Group::resetBridging()
{
    bridgeTargets.clear();
    const bool talkersReported = !lastTalkersJson.empty();
    destroyAllInboundProcessors();
    if (talkersReported)
        engine->onGroupRxSpeakersChanged(id.c_str(), nullptr, nullptr);
    lastRxActivityMs = 0;
    maxRxPriority = 0;
    if (rxActive) {
        rxActive = false;
        engine->onGroupRxEnded(id.c_str(), nullptr);
    }
}
