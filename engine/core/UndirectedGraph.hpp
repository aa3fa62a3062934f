// A graph of numbered vertices whose edges go both ways; the bridge creation asks it whether the
// bridges, as edges between their groups, would close a loop.
#pragma once

#include <cstddef>
#include <vector>

class UndirectedGraph {
public:
    explicit UndirectedGraph(size_t vertexCount) : neighbours(vertexCount) {}

    // Appends w to v's neighbours and v to w's; an edge given twice is kept twice, and so is a loop
    // between two vertices.
    void addEdge(size_t v, size_t w);
    // A depth-first walk from each unvisited vertex in number order: a visited neighbour other than
    // the vertex the walk came from closes a cycle (so does a second edge between two vertices).
    bool isCyclic() const;

private:
    std::vector<std::vector<size_t>> neighbours;
};
