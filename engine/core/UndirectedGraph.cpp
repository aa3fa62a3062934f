/*
 * Stores edges as neighbour lists in both directions and looks for a cycle with a depth-first walk
 * that keeps its own stack.
 */
#include "engine/core/UndirectedGraph.hpp"

// An edge naming a vertex outside the graph is ignored, so neither list gets half an edge.
void UndirectedGraph::addEdge(size_t v, size_t w)
{
    if (v >= neighbours.size() || w >= neighbours.size())
        return;
    neighbours[v].push_back(w);
    neighbours[w].push_back(v);
}

// Example: edges 0-1, 1-2 and 2-0 lead the walk to 2 by way of 1; there 0 is already visited and
// is not where it came from, so the answer is true.
bool UndirectedGraph::isCyclic() const
{
    constexpr size_t none = static_cast<size_t>(-1);
    struct Frame {
        size_t vertex;
        size_t cameFrom;
        size_t next; // the next neighbour to look at
    };
    std::vector<bool> visited(neighbours.size(), false);
    // Explicit: a chain of thousands of bridges would be as deep as it is long.
    std::vector<Frame> stack;
    for (size_t root = 0; root < neighbours.size(); ++root) {
        if (visited[root])
            continue;
        visited[root] = true;
        stack.push_back({root, none, 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const std::vector<size_t>& around = neighbours[frame.vertex];
            if (frame.next == around.size()) {
                stack.pop_back();
                continue;
            }
            // Advances before the push below, which may move the stack's storage and leave frame
            // dangling.
            const size_t n = around[frame.next++];
            if (visited[n]) {
                if (n != frame.cameFrom)
                    return true;
                continue;
            }
            visited[n] = true;
            stack.push_back({n, frame.vertex, 0});
        }
    }
    return false;
}
