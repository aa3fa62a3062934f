/*
 * Reads a groups list from JSON text in stages: parse, find the array, convert element by element
 * into a local list. Every failure returns through one helper that stores the message and yields
 * false, so the member list changes only after the last element has been read. An empty array
 * passes and empties the list.
 */
#include "shared/config/Group.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ConfigurationObjects {

namespace {

bool fail(std::string* error, std::string text)
{
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

// "groups[2] (id 'north')" when the element has a textual id, else "groups[2]".
std::string describeElement(size_t index, const nlohmann::json& element)
{
    std::string text = "groups[" + std::to_string(index) + "]";
    if (element.is_object()) {
        const auto id = element.find("id");
        // Tested first because get<std::string>() throws on an id that is not text, and this also
        // runs inside deserialize's catch handler.
        if (id != element.end() && id->is_string()) {
            text += " (id '" + id->get<std::string>() + "')";
        }
    }
    return text;
}

} // namespace

bool OrlGroupsConfiguration::deserialize(const char* text, std::string* error)
{
    if (text == nullptr || *text == '\0') {
        return fail(error, "groups configuration is empty");
    }
    nlohmann::json j;
    if (!parseJson(text, j)) {
        return fail(error, "groups configuration is not valid JSON");
    }
    // For a non-object, end() only fills the variable; the next test checks the type first.
    const auto list = j.is_object() ? j.find("groups") : j.end();
    if (!j.is_object() || list == j.end()) {
        return fail(error, "groups configuration has no \"groups\" array");
    }
    if (!list->is_array()) {
        return fail(error, "\"groups\" of the groups configuration is not an array");
    }

    std::vector<Group> fresh;
    fresh.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& element = (*list)[i];
        if (!element.is_object()) {
            return fail(error, describeElement(i, element) + " is not an object");
        }
        // Built anew per element, so nothing carries over from the one before.
        Group group;
        try {
            from_json(element, group);
        } catch (const std::exception& e) {
            return fail(error, describeElement(i, element) + " cannot be read: " + e.what());
        }
        fresh.push_back(std::move(group));
    }
    groups = std::move(fresh);
    if (error != nullptr) {
        error->clear();
    }
    return true;
}

} // namespace ConfigurationObjects
