// The nodes a presence group has heard from, by node id: when each goes stale and the last
// presence it announced (handed back to the host when the node is reported gone). The group's own
// node has an entry too, marked, which never goes stale. Lives on "engineMainQ" with its group.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class PresenceNodeTable {
public:
    struct Node {
        bool own = false;
        int64_t staleMs = 0; // monotonic time the node counts as gone unless heard from again
        std::string presenceJson;
    };

    struct Gone {
        std::string nodeId;
        int64_t diffMs = 0; // stale time minus the time it was noticed: 0 or negative
        std::string presenceJson;
    };

    // Adds or replaces the node's entry.
    void set(const std::string& nodeId, Node node) { nodes[nodeId] = std::move(node); }
    const Node* find(const std::string& nodeId) const;
    bool remove(const std::string& nodeId) { return nodes.erase(nodeId) != 0; }

    // Takes out, in node id order, every node but the own one whose stale time is at or before
    // nowMs and lists them in gone (emptied first).
    void expire(int64_t nowMs, std::vector<Gone>& gone);
    // Takes out every node, the own one too, in node id order (the group left).
    void takeAll(std::vector<Gone>& gone);

    bool empty() const { return nodes.empty(); }
    std::size_t size() const { return nodes.size(); }

private:
    std::map<std::string, Node> nodes;
};
