// The engine's seam to the relay client: links made for a cluster, each an IRelayLink that holds one
// reference on its Leaf, so the link list owns plain objects while the Leaf stays counted (its
// tasks and threads may outlive a caller's view of it only until the holder stops it).
#pragma once

#include <memory>

#include "engine/relay/IRelayLink.hpp"
#include "engine/relay/Leaf.hpp"

// One Leaf as the engine and its groups see it. The stream notifications name this object, so a
// group compares them with the link it registered on. Destruction stops the Leaf and releases it.
class LeafRelayLink : public IRelayLink {
public:
    explicit LeafRelayLink(Leaf* leaf);
    ~LeafRelayLink() override;
    LeafRelayLink(const LeafRelayLink&) = delete;
    LeafRelayLink& operator=(const LeafRelayLink&) = delete;

    bool isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const override;
    void start() override;
    void stop() override;
    void finishStop() override;
    void networkConnected(bool up) override;
    void performHouseKeeping() override;
    void sendRoundtripRequest() override;
    bool isOutboundQueueEmpty() const override;
    std::string serverAddressText() const override;
    void noteGroup(const std::string& groupId, bool inUse) override;
    std::uint16_t registerStream(IStreamNotifications* notifications, const std::string& linkIdentifier,
                                 const std::string& groupId, const std::string& rxAddress, int32_t rxPort,
                                 const std::string& txAddress, int32_t txPort, bool active,
                                 uint32_t securityLevel) override;
    void unregisterStream(std::uint16_t token) override;
    // An RTP packet may take the UDP side path; anything else stays on the connection.
    void sendStreamBlob(std::uint16_t token, ReferencedBuffer* buffer, bool isRtp) override;
    std::int64_t heardUpTo(std::int64_t upTo) const override;
    std::shared_ptr<RelayOutboundMark> markOutbound() override;
    bool hasSent(const RelayOutboundMark& mark) const override;
    std::uint64_t discardedCount() const override;

    Leaf* leaf() const { return held.get(); }

private:
    RefPtr<Leaf> held;
};

class LeafFactory : public IRelayLinkFactory {
public:
    // Null, with the reason logged by the cluster's configuration, when a member cannot be used.
    std::unique_ptr<IRelayLink> createLink(const ConfigurationObjects::QuaystoneCluster& cluster,
                                           const RelayLinkSettings& settings) override;
};
