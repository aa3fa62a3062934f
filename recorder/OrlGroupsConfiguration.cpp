#include "recorder/OrlGroupsConfiguration.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace {

bool fail(std::string* reason, const std::string& why)
{
    if (reason != nullptr)
        *reason = why;
    return false;
}

} // namespace

bool OrlGroupsConfiguration::deserialize(const std::string& text, std::string* reason)
{
    groups.clear();
    if (text.empty())
        return fail(reason, "empty text");
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        return fail(reason, "not valid JSON");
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
        try {
            if (!element.is_object())
                return fail(reason, "group " + std::to_string(index) + " is not an object");
            ConfigurationObjects::Group group;
            from_json(element, group);
            read.push_back(std::move(group));
        } catch (const std::exception& e) {
            return fail(reason, "group " + std::to_string(index) + " cannot be read: " + e.what());
        }
        ++index;
    }
    groups = std::move(read);
    return true;
}
