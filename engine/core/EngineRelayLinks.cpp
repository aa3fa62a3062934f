// The relay links groups are created on, joined through and given back at deletion.
#include "engine/core/Engine.hpp"

#include "shared/logging/Logger.hpp"

void Engine::acquireLeaf(IRelayLink* link)
{
    unicastLinks.acquire(link);
}

void Engine::releaseLeaf(IRelayLink* link)
{
    unicastLinks.release(link, static_cast<uint64_t>(monotonicNowMs()));
}

void Engine::setRelayLinkFactoryForTesting(std::unique_ptr<IRelayLinkFactory> factory)
{
    if (!factory)
        factory = std::make_unique<LeafFactory>();
    unicastLinks.setFactory(*factory);
    // Links already made stay in the list; only a factory they may refer to must outlive them.
    retiredRelayLinkFactories.push_back(std::move(relayLinkFactory));
    relayLinkFactory = std::move(factory);
}

RelayLinkSettings Engine::relayLinkSettings()
{
    RelayLinkSettings settings;
    settings.owner = this;
    settings.packetRoom = this;
    // The node id stands for the installation until the engine keeps a device identifier of its own.
    settings.deviceId = identity.nodeId;
    settings.nodeId = identity.nodeId;
    settings.addressResolutionPolicy = policy.networking.addressResolutionPolicy;
    settings.maxPooledBufferObjects = policy.internals.tuning.maxPooledBufferObjects;
    settings.maxActiveBufferObjects = policy.internals.tuning.maxActiveBufferObjects;
    settings.udpStreaming = policy.networking.qsUdpStreaming;
    settings.networkAvailable = [this] { return applicationNetworkOnline.load(); };
    return settings;
}

void Engine::countDroppedPacket()
{
    reportPacketBufferDenial();
}
