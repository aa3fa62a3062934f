/*
 * Two independent computations, neither keeping state between calls. The loop check turns ids into
 * vertex numbers and leaves the search to UndirectedGraph. The target walk first links the members
 * of each bridge pair by pair, merging them into connected sets, then goes through each set once
 * per member, leaving out those the member hears.
 */
#include "engine/core/BridgeGraph.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include "engine/core/UndirectedGraph.hpp"

namespace BridgeGraph {

std::string foldCase(const std::string& id)
{
    std::string folded = id;
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

bool closesLoop(const std::vector<const std::vector<std::string>*>& bridges, const std::vector<std::string>& added)
{
    std::map<std::string, size_t> numbers;
    std::vector<std::vector<size_t>> lists;
    const auto number = [&](const std::vector<std::string>& groups) {
        std::vector<size_t> list;
        list.reserve(groups.size());
        // emplace keeps a known id's number and gives a new one the map's size before insertion,
        // so numbers run from 0 without gaps. Bridges {A,B} and {B,C} with {c,a} added give edges
        // 0-1, 1-2 and 2-0.
        for (const std::string& id : groups)
            list.push_back(numbers.emplace(foldCase(id), numbers.size()).first->second);
        lists.push_back(std::move(list));
    };
    for (const std::vector<std::string>* groups : bridges)
        number(*groups);
    number(added);
    UndirectedGraph graph(numbers.size());
    for (const std::vector<size_t>& list : lists) {
        // Joining every pair instead would make a bridge of three groups a loop by itself. A list
        // of none or one adds no edge.
        for (size_t i = 1; i < list.size(); ++i)
            graph.addEdge(list[0], list[i]);
    }
    return graph.isCyclic();
}

namespace {

bool hearEachOther(const Member& a, const Member& b)
{
    // The sign tests keep two missing keys, both -1, from matching. Equal transmit keys alone do
    // not count.
    return (a.rxKey >= 0 && a.rxKey == b.rxKey) || (a.txKey >= 0 && a.txKey == b.rxKey)
           || (b.txKey >= 0 && b.txKey == a.rxKey);
}

size_t findRoot(std::vector<size_t>& parent, size_t v)
{
    while (parent[v] != v) {
        // Points the vertex at its grandparent, which shortens later searches.
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

} // namespace

Walk walkTargets(const std::vector<Member>& members, const std::vector<std::vector<size_t>>& bridges)
{
    const size_t count = members.size();
    Walk walk;
    walk.targets.resize(count);
    std::vector<std::set<size_t>> direct(count);
    std::set<std::pair<size_t, size_t>> separated;
    std::vector<size_t> parent(count);
    std::iota(parent.begin(), parent.end(), size_t{0});
    for (const std::vector<size_t>& bridge : bridges) {
        for (size_t i = 0; i < bridge.size(); ++i) {
            for (size_t j = i + 1; j < bridge.size(); ++j) {
                const size_t p = bridge[i], q = bridge[j];
                if (p == q || p >= count || q >= count)
                    continue;
                if (hearEachOther(members[p], members[q])) {
                    // Not linked here, yet both may land in one set through a third member, so the
                    // walk below tests again by key.
                    separated.emplace(std::min(p, q), std::max(p, q));
                    continue;
                }
                direct[p].insert(q);
                direct[q].insert(p);
                parent[findRoot(parent, p)] = findRoot(parent, q);
            }
        }
    }
    // The connected sets, each in member order.
    std::unordered_map<size_t, std::vector<size_t>> sets;
    for (size_t v = 0; v < count; ++v) {
        if (!direct[v].empty())
            sets[findRoot(parent, v)].push_back(v);
    }
    std::vector<char> excluded(count, 0);
    for (const auto& [root, set] : sets) {
        (void)root;
        // Whom each one hears, by key, so that a large set costs no comparison of every pair.
        std::unordered_map<int64_t, std::vector<size_t>> byRx, byTx;
        for (size_t v : set) {
            if (members[v].rxKey >= 0)
                byRx[members[v].rxKey].push_back(v);
            if (members[v].txKey >= 0)
                byTx[members[v].txKey].push_back(v);
        }
        // With receive keys 5, 6, 5, no transmit keys and bridges {0,1} and {1,2}, all three form
        // one set: 0 hears 2 and feeds only 1, while 1 feeds both.
        for (size_t g : set) {
            std::vector<size_t> heard;
            const auto collect = [&](const std::unordered_map<int64_t, std::vector<size_t>>& index, int64_t key) {
                if (key < 0)
                    return;
                const auto found = index.find(key);
                if (found != index.end())
                    heard.insert(heard.end(), found->second.begin(), found->second.end());
            };
            collect(byRx, members[g].rxKey);
            collect(byRx, members[g].txKey);
            collect(byTx, members[g].rxKey);
            for (size_t h : heard) {
                // A member finds itself by its own receive key, and others perhaps twice; the flag
                // and the set absorb repeats.
                if (h != g) {
                    excluded[h] = 1;
                    separated.emplace(std::min(g, h), std::max(g, h));
                }
            }
            std::vector<size_t>& targets = walk.targets[g];
            targets.reserve(set.size() - 1);
            for (size_t d : direct[g])
                targets.push_back(d);
            for (size_t v : set) {
                if (v != g && excluded[v] == 0 && direct[g].count(v) == 0)
                    targets.push_back(v);
            }
            // Clears just the flags raised for this member, so the next starts from zeros without
            // a pass over all members.
            for (size_t h : heard)
                excluded[h] = 0;
        }
    }
    walk.separated.assign(separated.begin(), separated.end());
    return walk;
}

} // namespace BridgeGraph
