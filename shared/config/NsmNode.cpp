/*
 * Reads the resource array one element at a time, so an unusable entry is dropped without losing
 * the others.
 */
#include "shared/config/NsmNode.hpp"

#include <utility>

namespace ConfigurationObjects {

void NsmConfiguration::readResources(const nlohmann::json& j)
{
    const nlohmann::json* value = Detail::findKey("resources", j);
    if (value == nullptr || !value->is_array()) {
        return;
    }
    // Appends without emptying the list first. Example: [{"id":"a"}, 7, {"priority":2}] adds only
    // "a", with priority -1.
    for (const nlohmann::json& element : *value) {
        if (!element.is_object()) {
            continue;
        }
        NsmNodeResource resource;
        from_json(element, resource);
        if (!resource.id.empty()) {
            resources.push_back(std::move(resource));
        }
    }
}

} // namespace ConfigurationObjects
