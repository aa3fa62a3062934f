// The group's timed work, one step per housekeeping pass of the Engine.
#include "engine/groups/Group.hpp"

#include "engine/groups/GroupLineThrottles.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/groups/IGroupNotifications.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/TextUtils.hpp"

namespace {
constexpr const char* logTag = "Group";
}

void Group::performHousekeeping()
{
    performHousekeepingAt(nowMs());
}

void Group::performHousekeepingAt(int64_t nowMs)
{
    // A deadline is only looked at here, so failover happens at the first pass at or after it.
    performFailoverCheck(nowMs);

    if (isAudioGroup() && rtcpCnames.size() != 0)
        expireRtcpAliases(nowMs);

    if (isPresenceGroup()) {
        if (!presenceNodes.empty())
            expirePresenceNodes(nowMs);
        // Timing fields cleared by a join or a lost path make this announce at once.
        if (joined && isConnected() && !config.presence.listenOnly && nowMs >= nextPresenceDueMs)
            sendPresence();
    }

    // Every kind of group: stopped inbound processors past their lifetime, then per-source bridge
    // transmitters idle for too long.
    removeExpiredZombieInboundRtpProcessors(nowMs);
    askAgainForWaitingSources(nowMs);
    expireInboundProbation(nowMs);
    removeStaleTransmitter(nowMs);
}

void Group::expireInboundProbation(int64_t nowMs)
{
    // A kept datagram ages on what the group's roads have handled, not on this pass's clock: the
    // next packet of its source may wait in a socket, a link or the main queue behind this pass.
    probation.expire(probation.empty() ? nowMs : inboundsHeardUpTo(nowMs), probationTiming());
    if (const uint64_t lost = probation.takeLost())
        host->getGroupLines().noteProbationDrops(lost, id);
}

void Group::expireRtcpAliases(int64_t nowMs)
{
    // Collected first, then acted on: clearing an alias must not run while the table is walked.
    rtcpCnames.expire(static_cast<uint64_t>(nowMs), config.rtpProfile.rtcpPresenceTimeoutMs, expiredCnameSsrcs);
    for (uint32_t ssrc : expiredCnameSsrcs) {
        // The source's alias came from the name that just expired: it goes too (blank, marked
        // changed, so the next packet reports it). A name without an active processor just goes.
        if (InboundRtpProcessor* processor = findInboundProcessor(ssrc, false))
            processor->setAliasFromCname(nullptr, 0);
    }
    expiredCnameSsrcs.clear();
}

void Group::expirePresenceNodes(int64_t nowMs)
{
    presenceNodes.expire(nowMs, goneNodes);
    for (const PresenceNodeTable::Gone& node : goneNodes) {
        getLogger()->w(logTag, "node '%s' has disappeared (diff=%lld)", Utils::logExcerpt(node.nodeId).c_str(),
                       static_cast<long long>(node.diffMs));
        notifications.onGroupNodeUndiscovered(id.c_str(), node.presenceJson.c_str(), nullptr);
    }
    goneNodes.clear();
}

void Group::reportAllNodesUndiscovered()
{
    // Every node, the own one too: the host forgets what it learnt on this group.
    presenceNodes.takeAll(goneNodes);
    for (const PresenceNodeTable::Gone& node : goneNodes)
        notifications.onGroupNodeUndiscovered(id.c_str(), node.presenceJson.c_str(), nullptr);
    goneNodes.clear();
}
