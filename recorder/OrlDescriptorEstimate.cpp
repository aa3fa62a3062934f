/*
 * Computes the descriptor estimate from the group count, the relay links and the save workers,
 * capping rejoins and saves by the number of groups.
 */
#include "recorder/OrlDescriptorEstimate.hpp"

#include <algorithm>

OrlDescriptorEstimate OrlDescriptorEstimate::of(size_t groups, size_t relayLinks, int configuredSaveWorkers,
                                                unsigned cores)
{
    // A core count of 0 is taken as 1. By default 2 cores give 8, raised to 16; 8 give 32; 32 give
    // 128, cut to 64.
    const int workers = configuredSaveWorkers >= 1 ? std::min(configuredSaveWorkers, maxSaveWorkers)
                                                   : std::clamp(4 * static_cast<int>(std::max(1u, cores)),
                                                                minDefaultSaveWorkers, maxSaveWorkers);
    OrlDescriptorEstimate estimate;
    estimate.groupSockets = groups;
    // Every group could be rejoining at once, but the engine lets only so many hold two sockets.
    estimate.rejoinSockets = std::min<uint64_t>(groups, static_cast<uint64_t>(DescriptorBudget::maxRejoinsAtOnce));
    estimate.relayConnections = perRelayLink * relayLinks;
    // With 16 workers the cap is 512.
    estimate.savesAtOnce = std::min<uint64_t>(groups, static_cast<uint64_t>(workers) * filesPerSaveBatch);
    return estimate;
}
