// Inbound sources of a group: the processor per remote SSRC, its expiry, zombies and talkers.
#include "engine/groups/Group.hpp"

void Group::InboundProcessorDeleter::operator()(InboundRtpProcessor* processor) const
{
    // No processor exists yet: creation refuses every source until the processor lands.
    (void)processor;
}

InboundRtpProcessor* Group::findInboundProcessor(uint32_t, bool)
{
    return nullptr;
}

InboundRtpProcessor* Group::createInboundRtpProcessor(uint32_t)
{
    return nullptr;
}

void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor*) {}

void Group::removeExpiredZombieInboundRtpProcessors(int64_t) {}

void Group::setInboundsSilenceBasedOnPriority() {}

std::optional<ConfigurationObjects::GroupTalkers> Group::getTalkers() const
{
    return std::nullopt;
}

void Group::updateTalkers() {}

void Group::removeStaleTransmitter(int64_t) {}

void Group::destroyAllInboundProcessors() {}

void Group::notifyInboundRtpProcessorDrained(uint32_t) {}

void Group::startExpiredInboundsTimer() {}

void Group::stopExpiredInboundsTimer() {}

void Group::onExpiredInboundsTimer(uint64_t, void*) {}

void Group::checkForExpiredInboundsTask() {}

bool Group::evictZombieForNewSource()
{
    return false;
}
