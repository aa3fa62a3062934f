#pragma once

// How many descriptors the recorder needs for its groups, from what the engine holds open at once:
// one receive socket per group (receive pollers are shared, a group transmits nothing), a second
// one for each multicast rejoin under way (the fresh socket joins before the old one closes; the
// engine holds at most DescriptorBudget::maxRejoinsAtOnce), a connection and its UDP side path per
// relay link (groups of the same relay servers share one),
// and each recording being saved, whose file stays open from its first write until its rename. A
// save worker writes a batch at a time, so as many files as there are ended recordings may be open
// at once, up to the workers' batches. The rest (standard streams, the log, the database and its
// journal, the receive pollers, the health-check port, the status report) is a fixed reserve.

#include <cstddef>
#include <cstdint>

#include "shared/net/DescriptorBudget.hpp"

struct OrlDescriptorEstimate {
    static constexpr uint64_t reserved = 64;
    static constexpr uint64_t perRelayLink = 2;
    // The engine's save workers: its default when the policy sets none, and the files one batch holds.
    static constexpr int minDefaultSaveWorkers = 16;
    static constexpr int maxSaveWorkers = 64;
    static constexpr uint64_t filesPerSaveBatch = 32;

    uint64_t groupSockets = 0;
    uint64_t rejoinSockets = 0; // rejoins under way together, each holding its old socket a moment
    uint64_t relayConnections = 0;
    uint64_t savesAtOnce = 0; // every group ending a recording together, within the workers' batches

    uint64_t total() const { return reserved + groupSockets + rejoinSockets + relayConnections + savesAtOnce; }

    // configuredSaveWorkers below 1: the engine's default for the core count.
    static OrlDescriptorEstimate of(size_t groups, size_t relayLinks, int configuredSaveWorkers, unsigned cores);
};
