#include "recorder/OrlGroupsConfiguration.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "recorder/OrlCreationText.hpp"
#include "shared/config/GroupIdCheck.hpp"

namespace {

bool fail(std::string* reason, const std::string& why)
{
    if (reason != nullptr)
        *reason = why;
    return false;
}

// Empty when the engine will take the group as the recorder hands it over (its compact text, read
// by the engine's own reader); otherwise why not. The recorder deletes a running group before it
// creates it again, so a group the engine would refuse must be caught here, before anything runs.
std::string engineRefusal(const ConfigurationObjects::Group& group)
{
    // Timelines are always on in the recorder: the id names the group's folder of recordings.
    if (const char* problem = ConfigurationObjects::groupIdProblem(group.id))
        return std::string("id ") + problem;
    // The short text the group is created from is proven to read back as the group; a group that
    // has none is created from its whole text.
    if (!OrlCreationText::shortText(group).empty())
        return std::string();
    ConfigurationObjects::Group readBack;
    if (!readBack.deserialize(group.serialize()))
        return "it cannot be written as a text the engine reads";
    return std::string();
}

} // namespace

bool OrlGroupsConfiguration::deserialize(const std::string& text, std::string* reason)
{
    groups.clear();
    if (text.empty())
        return fail(reason, "empty text");
    if (text.find('\0') != std::string::npos)
        return fail(reason, "holds a NUL byte");
    // The depth limit of every configuration text: reading, comparing and writing a group recurse
    // once per level, and a file nested thousands of levels deep would overflow a thread's stack.
    nlohmann::json j;
    if (!ConfigurationObjects::parseJson(text.c_str(), j))
        return fail(reason, "not valid JSON, or nested more than " + std::to_string(ConfigurationObjects::kMaxJsonDepth) +
                                " levels deep");
    if (!j.is_object())
        return fail(reason, "not a JSON object");
    auto it = j.find("groups");
    if (it == j.end())
        return fail(reason, "no \"groups\"");
    if (!it->is_array())
        return fail(reason, "\"groups\" is not an array");
    std::vector<ConfigurationObjects::Group> read;
    read.reserve(it->size());
    size_t index = 0;
    for (const nlohmann::json& element : *it) {
        const std::string which = "group " + std::to_string(index);
        try {
            if (!element.is_object())
                return fail(reason, which + " is not an object");
            ConfigurationObjects::Group group;
            from_json(element, group);
            const std::string refusal = engineRefusal(group);
            if (!refusal.empty())
                return fail(reason, which + " ('" + group.id + "') would be refused by the engine: " + refusal);
            read.push_back(std::move(group));
        } catch (const std::exception& e) {
            return fail(reason, which + " cannot be read: " + e.what());
        }
        ++index;
    }
    groups = std::move(read);
    return true;
}
