// A relay-server client as the engine and its groups use it: one link to one relay-server
// cluster, shared by every group created for an equal cluster. The engine's relay link list owns
// the links and calls them from "engineMainQ"; the links report on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/config/Quaystone.hpp"

class ILeafNotifications;
class IPacketBufferRoom;
class ReferencedBuffer;
class IStreamNotifications;

// What a link had taken from its groups up to one moment; filled on the link's own thread once it
// has handed everything taken before to its connection.
struct RelayOutboundMark {
    std::atomic<bool> placed{false};
    std::uint64_t writerUpTo = 0; // the connection's writer; set before placed
    std::uint64_t sidePathUpTo = 0; // the UDP side path; set before placed
};

class IRelayLink {
public:
    virtual ~IRelayLink() = default;

    // True when the cluster equals the one the link was made for.
    virtual bool isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const = 0;
    // start connects in the background, waiting for none of the link's threads (a stop of it still
    // finishing, its queue); a stopped link can be started again.
    virtual void start() = 0;
    // Begins the stop and returns by the deadline of the close under way (CloseBound), having
    // waited that long at most for what the groups sent to leave; finishStop() does the rest (the
    // writers finishing, then discarding what is left, counted; the threads ending), off
    // "engineMainQ", with the link kept alive until it returns. A start meanwhile cuts it short.
    virtual void stop() = 0;
    virtual void finishStop() {}
    // The host's network went up or down; on up a waiting link tries again at once.
    virtual void networkConnected(bool up) = 0;
    // Queue the link's own upkeep, and a round-trip measurement, on the link's threads.
    virtual void performHouseKeeping() = 0;
    virtual void sendRoundtripRequest() = 0;
    // True when nothing waits to be sent. Any thread.
    virtual bool isOutboundQueueEmpty() const = 0;
    // The relay server in use as "host:port". Any thread.
    virtual std::string serverAddressText() const = 0;
    // A group was created on the link (inUse) or deleted: what the link logs names its groups.
    virtual void noteGroup(const std::string& groupId, bool inUse)
    {
        (void)groupId;
        (void)inUse;
    }

    // Registers a group's stream without waiting for the link's threads: the token (0 when the
    // link issued none). The link then reports the stream to notifications on its own threads.
    virtual std::uint16_t registerStream(IStreamNotifications* notifications, const std::string& linkIdentifier,
                                         const std::string& groupId, const std::string& rxAddress, int32_t rxPort,
                                         const std::string& txAddress, int32_t txPort, bool active,
                                         uint32_t securityLevel) = 0;
    // Once this returns, the link makes no further call for the token and none is still running:
    // the group may be destroyed right after. It does not wait for the link's queue.
    virtual void unregisterStream(std::uint16_t token) = 0;
    // Queues one datagram of the group's stream; the link takes its own reference on the buffer
    // when it keeps it. isRtp says whether the datagram is an RTP packet. "engineMainQ".
    virtual void sendStreamBlob(std::uint16_t token, ReferencedBuffer* buffer, bool isRtp) = 0;
    // The time up to which every datagram that arrived on the link has been handled, given upTo
    // on the engine's clock: less while datagrams wait unread in its connection or in its queue.
    // Any thread.
    virtual std::int64_t heardUpTo(std::int64_t upTo) const { return upTo; }
    // A mark behind every sendStreamBlob made so far, and whether all of that is settled: written
    // to the connection, or discarded (and counted in discardedCount). Null: nothing to wait for.
    // A transmission's end is reported once its datagrams are settled. Any thread.
    virtual std::shared_ptr<RelayOutboundMark> markOutbound() { return nullptr; }
    virtual bool hasSent(const RelayOutboundMark& mark) const
    {
        (void)mark;
        return true;
    }
    // Datagrams of the groups the link discarded unsent since it was made (a failover, a close, a
    // stream the server has not taken yet, full buffers), counted before the marks they settle
    // pass: a transmission during which it grew did not leave whole. Any thread.
    virtual std::uint64_t discardedCount() const { return 0; }
};

// What a new link is built with besides its cluster: the engine's settings at the time.
struct RelayLinkSettings {
    ILeafNotifications* owner = nullptr;
    // The engine's packet buffers, which a link's reader waits for rather than read what would be dropped.
    IPacketBufferRoom* packetRoom = nullptr;
    std::string deviceId;
    std::string nodeId;
    int32_t addressResolutionPolicy = 0;
    uint32_t maxPooledBufferObjects = 0;
    uint32_t maxActiveBufferObjects = 0;
    ConfigurationObjects::EngineNetworkingQsUdpStreaming udpStreaming;
    // Whether the host reports its application network up; a link connects only while it is.
    std::function<bool()> networkAvailable;
};

// Makes an unstarted link configured for the cluster; null when it cannot.
class IRelayLinkFactory {
public:
    virtual ~IRelayLinkFactory() = default;
    virtual std::unique_ptr<IRelayLink> createLink(const ConfigurationObjects::QuaystoneCluster& cluster,
                                                   const RelayLinkSettings& settings) = 0;
};
