// A group's per-talker receive rules, keyed by alias, node id or SSRC (looked up in that order).
// A set is read from the host's rules text once and never changed afterwards: the group swaps in a
// whole new set, so a speaker's thread looking a talker up never sees one half built.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/IInboundRtpProcessorHost.hpp"

class RxRuleSet {
public:
    using Rule = IInboundRtpProcessorHost::RxRule;
    using Alias = std::array<char, HeaderExtensions::aliasLength>;
    using NodeId = std::array<unsigned char, HeaderExtensions::nodeIdLength>;

    // {"rxAudio":[{"alias","nodeId","ssrc","leftPerc","rightPerc","gainPerc","muted"}]}. A text that
    // does not read (not JSON, a key of the wrong type) gives an empty set. Elements with neither an
    // alias, a readable node id nor an SSRC are skipped. Each rule filed is logged (debug, tag).
    static std::shared_ptr<const RxRuleSet> fromJson(const std::string& text, const char* logTag);

    bool empty() const { return byAlias.empty() && byNodeId.empty() && bySsrc.empty(); }
    size_t size() const { return byAlias.size() + byNodeId.size() + bySsrc.size(); }
    // The alias is 16 blank-padded bytes, the node id 16 bytes.
    std::optional<Rule> find(const char alias[HeaderExtensions::aliasLength],
                             const unsigned char nodeId[HeaderExtensions::nodeIdLength], std::uint32_t ssrc) const;

private:
    std::map<Alias, Rule> byAlias;
    std::map<NodeId, Rule> byNodeId;
    std::map<std::uint32_t, Rule> bySsrc;
};
