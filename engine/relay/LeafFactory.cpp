/*
 * Adapts a Leaf to the IRelayLink interface and builds such links from cluster settings.
 * LeafFactory::createLink configures a Leaf and wraps it in a LeafRelayLink, which then forwards
 * its calls to that one Leaf and keeps no other state here. Stopping is split in two: stop()
 * begins it and finishStop() completes it, while the destructor uses the Leaf's own stop()
 * instead.
 */
#include "engine/relay/LeafFactory.hpp"

LeafRelayLink::LeafRelayLink(Leaf* leaf) : held(leaf)
{
    // The Leaf is handed this object's address, so the link must stay at one place in memory;
    // createLink allocates it on the heap, where moving the unique_ptr does not move the link.
    held->setStreamLink(this);
}

LeafRelayLink::~LeafRelayLink()
{
    // Must come before the reset, since held no longer points to the Leaf afterwards.
    held->stop();
    held.reset();
}

bool LeafRelayLink::isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const
{
    return held->isSameCluster(cluster);
}

void LeafRelayLink::start()
{
    held->requestStart();
}

void LeafRelayLink::stop()
{
    // Only begins the stop; finishStop() is a separate call.
    held->beginStop();
}

void LeafRelayLink::finishStop()
{
    held->finishStop();
}

void LeafRelayLink::networkConnected(bool up)
{
    held->networkConnected(up);
}

void LeafRelayLink::performHouseKeeping()
{
    held->performHouseKeeping();
}

void LeafRelayLink::sendRoundtripRequest()
{
    held->sendRoundtripRequest();
}

bool LeafRelayLink::isOutboundQueueEmpty() const
{
    return held->isOutboundQueueEmpty();
}

std::string LeafRelayLink::serverAddressText() const
{
    return held->serverAddressText();
}

std::uint16_t LeafRelayLink::registerStream(IStreamNotifications* notifications, const std::string& linkIdentifier,
                                            const std::string& groupId, const std::string& rxAddress, int32_t rxPort,
                                            const std::string& txAddress, int32_t txPort, bool active,
                                            uint32_t securityLevel)
{
    return held->registerStream(notifications, linkIdentifier, groupId, rxAddress, rxPort, txAddress, txPort, active,
                                securityLevel);
}

void LeafRelayLink::noteGroup(const std::string& groupId, bool inUse)
{
    held->noteGroup(groupId, inUse);
}

void LeafRelayLink::unregisterStream(std::uint16_t token)
{
    held->unregisterStream(token);
}

std::shared_ptr<RelayOutboundMark> LeafRelayLink::markOutbound()
{
    return held->markOutbound();
}

bool LeafRelayLink::hasSent(const RelayOutboundMark& mark) const
{
    return held->hasSent(mark);
}

std::uint64_t LeafRelayLink::discardedCount() const
{
    return held->discardedCount();
}

void LeafRelayLink::sendStreamBlob(std::uint16_t token, ReferencedBuffer* buffer, bool isRtp)
{
    // The Leaf takes a number rather than a bool: true becomes 1, false becomes 0.
    held->sendStreamBlob(token, buffer, isRtp ? 1u : 0u);
}

std::int64_t LeafRelayLink::heardUpTo(std::int64_t upTo) const
{
    return held->heardUpTo(upTo);
}

std::unique_ptr<IRelayLink> LeafFactory::createLink(const ConfigurationObjects::QuaystoneCluster& cluster,
                                                    const RelayLinkSettings& settings)
{
    RefPtr<Leaf> leaf(new Leaf(settings.owner, nullptr, settings.deviceId, settings.nodeId));
    leaf->setPoolLimits(settings.maxPooledBufferObjects, settings.maxActiveBufferObjects);
    leaf->setPacketBufferRoom(settings.packetRoom);
    // A rejected cluster yields a null link, so callers must check the result; the settings below
    // are then never applied.
    if (!leaf->configureCluster(cluster)) {
        return nullptr;
    }
    leaf->setUdpStreamingSettings(settings.udpStreaming);
    leaf->setAddressResolutionPolicy(settings.addressResolutionPolicy);
    leaf->setNetworkAvailable(settings.networkAvailable);
    leaf->useCount = 1;
    return std::make_unique<LeafRelayLink>(leaf.get());
}
