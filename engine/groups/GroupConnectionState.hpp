// The connection state of a joined group and the transitions its connection tasks make. Paths:
// the direct path (the main datagram connection, receiver context 0) and the relay path (one
// stream per relay link); a relay group may fail over to the direct path while its stream is down
// and fails back when the stream returns.
//
// Only tasks on the engine's main queue touch it; the effects (events, opening and closing the
// direct connections, presence refreshes) go to the host, which is the group.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "shared/descriptors/GroupReports.hpp"

class IGroupConnectionHost {
public:
    virtual ~IGroupConnectionHost() = default;
    virtual void reportConnected(const ConfigurationObjects::GroupConnectionDetail& detail) = 0;
    virtual void reportConnectFailed(const ConfigurationObjects::GroupConnectionDetail& detail) = 0;
    virtual void reportDisconnected(const ConfigurationObjects::GroupConnectionDetail& detail) = 0;
    virtual void openDirectConnections() = 0;
    virtual void closeDirectConnections() = 0;
    // The main connection's description, empty when there is none.
    virtual std::string directPeer() const = 0;
    virtual void refreshPresence() = 0;
    // A presence group sends its descriptor at once; other groups do nothing.
    virtual void announcePresence() = 0;
    // The next announcement is a first one again (the path it went out on is gone).
    virtual void resetPresenceTiming() = 0;
};

class GroupConnectionState {
public:
    static constexpr int modeNone = 0;
    static constexpr int modeDirect = 1;
    static constexpr int modeRelay = 2;
    static constexpr int pathUp = 2;

    // owner only tags the log lines (the group's address).
    GroupConnectionState(IGroupConnectionHost& host, std::string groupId, const void* owner)
        : host(host), groupId(std::move(groupId)), owner(owner)
    {
    }

    // A new join: everything back to its start value; the caller then chooses the path.
    void resetForJoin();
    // failoverEnabled and failoverSecs are the group's settings; nowMs a monotonic time.
    void joinedOnRelay(bool failoverEnabled, uint32_t failoverSecs, uint64_t nowMs);
    void joinedDirect();
    // Neither path counts as up once the group has left (a stream's own report of its end is
    // dropped then).
    void left()
    {
        directState = 0;
        streamState = 0;
    }

    // The tasks of the connection events (main connection only) and of the relay streams.
    void onDirectConnected(bool failoverEnabled);
    void onDirectConnectFailed();
    void onDirectDisconnected();
    void onStreamConnected(const std::string& relayPeer);
    // joined and leaving are the group's flags at the time the task runs.
    void onStreamDisconnected(const std::string& relayPeer, int reason, bool failoverEnabled, uint32_t failoverSecs,
                              bool joined, bool leaving, uint64_t nowMs);
    // A link issued no stream for the join: it will never report one, so the host hears of it once.
    void onStreamRefused(const std::string& relayPeer);
    // The housekeeping step: opens the direct path once the failover deadline has passed. True
    // when it did.
    bool checkFailover(uint64_t nowMs);

    bool isConnected() const
    {
        return (connectedVia == modeDirect && directState == pathUp)
               || (connectedVia == modeRelay && streamState == pathUp);
    }

    int connectionMode = modeNone;
    int connectedVia = modeNone;
    int directState = 0;
    int streamState = 0;
    uint64_t failoverDeadlineMs = 0;

private:
    ConfigurationObjects::GroupConnectionDetail directDetail() const;
    ConfigurationObjects::GroupConnectionDetail relayDetail(const std::string& peer, int reason) const;

    IGroupConnectionHost& host;
    const std::string groupId;
    const void* const owner;
};
