// The two computations over the bridges that the Engine makes on every change: whether a new bridge
// would close a loop, and which groups each group feeds. Plain data in and out, so that they can be
// checked and measured without an engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace BridgeGraph {

// The id with its ASCII letters upper-cased; the loop check compares group ids this way.
std::string foldCase(const std::string& id);

// Whether the bridges (their group lists, in bridge id order) with the added one close a loop: the
// groups are vertices (ids compared without regard to case) and each bridge joins its first group
// to each of its others, so two bridges that share two groups are a loop too.
bool closesLoop(const std::vector<const std::vector<std::string>*>& bridges, const std::vector<std::string>& added);

// A registered group as the target walk sees it. Groups whose receive keys are equal, or one's
// transmit key the other's receive key, hear each other on the network: bridging them would send
// every forwarded packet round between them. -1: no key.
struct Member {
    int64_t rxKey = -1;
    int64_t txKey = -1;
};

struct Walk {
    // Per member, the members it feeds: its direct peers (those it shares a bridge with), then the
    // others of its connected set, each part in member order; never itself, never one it hears.
    std::vector<std::vector<size_t>> targets;
    // The pairs (lower index first) left unlinked because they hear each other, in order.
    std::vector<std::pair<size_t, size_t>> separated;
};

// bridges: per bridge, the members it names (ids that no registered group has are left out).
Walk walkTargets(const std::vector<Member>& members, const std::vector<std::vector<size_t>>& bridges);

} // namespace BridgeGraph
