/*
 * Turns JSON rules text into three maps and looks talkers up in them. fromJson files each usable
 * element under one key only: its alias if it has one, else its node id, else its SSRC. find tries
 * the maps in that same order and returns the first match, so an alias rule wins over a node id
 * rule that fits the same talker.
 */
#include "engine/groups/RxRuleSet.hpp"

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Uuid.hpp"

namespace {

// Absent and null keys both give the fallback. A value of another type makes get throw, which
// fromJson turns into an empty set.
template <class T> T valueOr(const nlohmann::json& element, const char* key, T fallback)
{
    const auto found = element.find(key);
    if (found == element.end() || found->is_null())
        return fallback;
    return found->get<T>();
}

int32_t percentOr(const nlohmann::json& element, const char* key, int32_t fallback)
{
    const auto found = element.find(key);
    if (found == element.end() || found->is_null())
        return fallback;
    // get would quietly cut 49.9 to 49, so a number with a fraction is rejected before it is read.
    if (!found->is_number_integer())
        throw std::invalid_argument(key);
    // Read at 64 bits first, so that 3000000000 is seen to be out of range rather than wrapped by
    // the cast.
    const auto value = found->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX)
        throw std::out_of_range(key);
    return static_cast<int32_t>(value);
}

} // namespace

std::shared_ptr<const RxRuleSet> RxRuleSet::fromJson(const std::string& text, const char* logTag)
{
    auto set = std::make_shared<RxRuleSet>();
    // A throw from any element also drops the rules filed before it: the handler returns a fresh
    // set, not the half-filled one.
    try {
        const nlohmann::json root = ConfigurationObjects::parseJsonText(text);
        if (!root.is_object())
            return set;
        const auto rxAudio = root.find("rxAudio");
        if (rxAudio == root.end() || !rxAudio->is_array())
            return set;
        for (const nlohmann::json& element : *rxAudio) {
            if (!element.is_object())
                continue;
            Rule rule;
            rule.leftPercent = percentOr(element, "leftPerc", 100);
            rule.rightPercent = percentOr(element, "rightPerc", 100);
            rule.gainPercent = percentOr(element, "gainPerc", 0);
            rule.muted = valueOr<bool>(element, "muted", false);
            const std::string alias = valueOr<std::string>(element, "alias", "");
            const std::string nodeId = valueOr<std::string>(element, "nodeId", "");
            const auto ssrcValue = element.find("ssrc");
            uint32_t ssrc = 0;
            if (ssrcValue != element.end() && !ssrcValue->is_null()) {
                // Negative and fractional numbers are not of the unsigned type, so they throw here
                // as well. The check runs even when the element is filed by alias or node id.
                if (!ssrcValue->is_number_unsigned() || ssrcValue->get<uint64_t>() > UINT32_MAX)
                    throw std::out_of_range("ssrc");
                ssrc = ssrcValue->get<uint32_t>();
            }
            if (!alias.empty()) {
                Alias key;
                // Keys compare over all 16 bytes, so "Bob" is filed as Bob and 13 blanks, the
                // padded form find is given. Longer aliases are cut to 16 bytes.
                key.fill(' ');
                std::memcpy(key.data(), alias.data(), std::min(alias.size(), key.size()));
                // When two elements name the same key, the later one replaces the earlier.
                set->byAlias[key] = rule;
                getLogger()->d(logTag, "set audio traits %d/%d/%d/%d for alias '%s'", rule.leftPercent,
                               rule.rightPercent, rule.gainPercent, rule.muted ? 1 : 0, alias.c_str());
            } else if (!nodeId.empty()) {
                NodeId key{};
                // An element with an unreadable node id is skipped here, even if it also carries
                // an SSRC.
                if (!Utils::uuidFromString(nodeId.c_str(), key.data()))
                    continue;
                set->byNodeId[key] = rule;
                getLogger()->d(logTag, "set audio traits %d/%d/%d/%d for nodeId '%s'", rule.leftPercent,
                               rule.rightPercent, rule.gainPercent, rule.muted ? 1 : 0, nodeId.c_str());
            } else if (ssrc != 0) {
                set->bySsrc[ssrc] = rule;
                getLogger()->d(logTag, "set audio traits %d/%d/%d/%d for ssrc %u", rule.leftPercent, rule.rightPercent,
                               rule.gainPercent, rule.muted ? 1 : 0, ssrc);
            }
        }
    } catch (const std::exception&) {
        // A rules text that does not read leaves the group without rules.
        return std::make_shared<RxRuleSet>();
    }
    return set;
}

std::optional<RxRuleSet::Rule> RxRuleSet::find(const char alias[HeaderExtensions::aliasLength],
                                               const unsigned char nodeId[HeaderExtensions::nodeIdLength],
                                               std::uint32_t ssrc) const
{
    if (!byAlias.empty()) {
        Alias key;
        std::memcpy(key.data(), alias, key.size());
        if (const auto found = byAlias.find(key); found != byAlias.end())
            return found->second;
    }
    if (!byNodeId.empty()) {
        NodeId key;
        std::memcpy(key.data(), nodeId, key.size());
        if (const auto found = byNodeId.find(key); found != byNodeId.end())
            return found->second;
    }
    if (const auto found = bySsrc.find(ssrc); found != bySsrc.end())
        return found->second;
    return std::nullopt;
}
