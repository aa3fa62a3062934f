/*
 * Looks up and removes nodes of an ordered map, moving each removed node's presence text into the
 * caller's list.
 */
#include "engine/groups/PresenceNodeTable.hpp"

// The pointer is good only until that entry is removed.
const PresenceNodeTable::Node* PresenceNodeTable::find(const std::string& nodeId) const
{
    auto it = nodes.find(nodeId);
    return it == nodes.end() ? nullptr : &it->second;
}

void PresenceNodeTable::expire(int64_t nowMs, std::vector<Gone>& gone)
{
    gone.clear();
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (!it->second.own && it->second.staleMs <= nowMs) {
            // A stale time of 10000 noticed at 10500 gives -500.
            gone.push_back({it->first, it->second.staleMs - nowMs, std::move(it->second.presenceJson)});
            it = nodes.erase(it);
        } else {
            ++it;
        }
    }
}

void PresenceNodeTable::takeAll(std::vector<Gone>& gone)
{
    gone.clear();
    for (auto& [nodeId, node] : nodes)
        gone.push_back({nodeId, 0, std::move(node.presenceJson)});
    nodes.clear();
}
