/*
 * Tracks whether a group is connected through its relay or directly by multicast, and decides when
 * to fail over from the first to the second. A join sets the mode, and connection events then
 * update the state of each path, report the change through the host and refresh presence. A lost
 * or not yet connected relay leaves a deadline that checkFailover, called with the current time,
 * turns into opening the direct path. When the relay connects, the deadline is cancelled and the
 * direct path closed.
 */
#include "engine/groups/GroupConnectionState.hpp"

#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Group";
// Tells relayDetail to leave the reason text out.
constexpr int noReason = -1;
} // namespace

using ConfigurationObjects::GroupConnectionDetail;

void GroupConnectionState::resetForJoin()
{
    connectionMode = modeNone;
    connectedVia = modeNone;
    directState = 0;
    streamState = 0;
    failoverDeadlineMs = 0;
}

void GroupConnectionState::joinedOnRelay(bool failoverEnabled, uint32_t failoverSecs, uint64_t nowMs)
{
    connectionMode = modeRelay;
    if (failoverEnabled) {
        const uint64_t delay = static_cast<uint64_t>(failoverSecs) * 1000;
        // An absolute time: joining at 5000 ms with 10 seconds of failover gives 15000. The relay
        // connecting first cancels it.
        failoverDeadlineMs = nowMs + delay;
        getLogger()->d(logTag, "{%p} join - multicast failover scheduled in %llu ms", owner,
                       static_cast<unsigned long long>(delay));
    }
    connectedVia = modeNone;
}

void GroupConnectionState::joinedDirect()
{
    connectionMode = modeDirect;
    connectedVia = modeNone;
}

GroupConnectionDetail GroupConnectionState::directDetail() const
{
    GroupConnectionDetail detail;
    detail.id = groupId;
    detail.connectionType = GroupConnectionDetail::connectionDirect;
    detail.peer = host.directPeer();
    // A direct path counts as failover only for a group that joined on a relay.
    detail.asFailover = connectionMode == modeRelay;
    return detail;
}

GroupConnectionDetail GroupConnectionState::relayDetail(const std::string& peer, int reason) const
{
    GroupConnectionDetail detail;
    detail.id = groupId;
    detail.connectionType = GroupConnectionDetail::connectionRelay;
    detail.peer = peer;
    if (reason != noReason) {
        detail.reason = GroupConnectionDetail::reasonText(reason);
    }
    return detail;
}

void GroupConnectionState::onDirectConnected(bool failoverEnabled)
{
    if (failoverEnabled && streamState == pathUp) {
        // The relay came back before the failover path did: it is not wanted any more.
        host.closeDirectConnections();
        return;
    }
    directState = pathUp;
    connectedVia = modeDirect;
    host.reportConnected(directDetail());
    host.refreshPresence();
    host.announcePresence();
}

void GroupConnectionState::onDirectConnectFailed()
{
    directState = 0;
    host.reportConnectFailed(directDetail());
    host.refreshPresence();
}

void GroupConnectionState::onDirectDisconnected()
{
    directState = 0;
    // Reported only if the group was running on this path. After a switch to the relay,
    // onStreamConnected has already reported the loss.
    if (connectedVia == modeDirect) {
        host.reportDisconnected(directDetail());
    }
    host.refreshPresence();
    host.resetPresenceTiming();
}

void GroupConnectionState::onStreamConnected(const std::string& relayPeer)
{
    streamState = pathUp;
    failoverDeadlineMs = 0;
    if (connectedVia == modeDirect) {
        // The group was running on multicast failover: that path goes away now.
        host.reportDisconnected(directDetail());
    }
    // Set before the direct path is closed, so a disconnect event that follows from the closing is
    // not reported a second time.
    connectedVia = modeRelay;
    host.closeDirectConnections();
    directState = 0;
    host.reportConnected(relayDetail(relayPeer, noReason));
    host.refreshPresence();
    host.announcePresence();
}

void GroupConnectionState::onStreamDisconnected(const std::string& relayPeer, int reason, bool failoverEnabled,
                                                uint32_t failoverSecs, bool joined, bool leaving, uint64_t nowMs)
{
    streamState = 0;
    // Leaving the group on purpose, or not being joined, must not start a failover, so the
    // deadline is cleared instead.
    if (failoverEnabled && joined && !leaving) {
        const uint64_t delay = static_cast<uint64_t>(failoverSecs) * 1000;
        failoverDeadlineMs = nowMs + delay;
        getLogger()->d(logTag, "{%p} onStreamDisconnected - multicast failover scheduled in %llu ms", owner,
                       static_cast<unsigned long long>(delay));
    } else {
        failoverDeadlineMs = 0;
    }
    if (connectedVia == modeRelay) {
        host.reportDisconnected(relayDetail(relayPeer, reason));
    }
    host.refreshPresence();
    host.resetPresenceTiming();
}

// The failover deadline is left alone, so a relay that keeps refusing still ends in failover.
void GroupConnectionState::onStreamRefused(const std::string& relayPeer)
{
    host.reportConnectFailed(relayDetail(relayPeer, noReason));
    host.refreshPresence();
}

// Returns true only on the call that starts the failover.
bool GroupConnectionState::checkFailover(uint64_t nowMs)
{
    // Zero means that no failover is scheduled.
    if (failoverDeadlineMs == 0 || nowMs < failoverDeadlineMs) {
        return false;
    }
    getLogger()->d(logTag, "{%p} %s failing over to multicast operation", owner, groupId.c_str());
    // Cleared first, so one deadline opens the direct path once.
    failoverDeadlineMs = 0;
    host.openDirectConnections();
    return true;
}
