#include "recorder/OrlCreationText.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

Json jsonOf(const ConfigurationObjects::Group& group)
{
    Json j;
    to_json(j, group);
    return j;
}

// Every object of `value` as an empty object, at every level: read, it gives each member object the
// values its reader gives missing keys.
Json objectsOnly(const Json& value)
{
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_object())
            out[it.key()] = objectsOnly(*it);
    return out;
}

// What the reader gives each key of a group whose objects are all present and empty: within an
// object that is written, a missing key reads as this. A missing object would read as its
// constructor's values instead, which may differ ("txAudio" without "encoder" means another codec
// than no "txAudio"), so the short text keeps every object and leaves out only other values.
const Json& presentDefaults()
{
    static const Json defaults = [] {
        ConfigurationObjects::Group minimal;
        minimal.type = 1;
        minimal.id = "x";
        Json skeleton = objectsOnly(jsonOf(minimal));
        skeleton["type"] = 1;
        skeleton["id"] = "x";
        ConfigurationObjects::Group read;
        from_json(skeleton, read);
        return jsonOf(read);
    }();
    return defaults;
}

Json withoutDefaults(const Json& value, const Json& defaults)
{
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto known = defaults.find(it.key());
        if (known == defaults.end())
            out[it.key()] = *it;
        else if (it->is_object() && known->is_object())
            out[it.key()] = withoutDefaults(*it, *known);
        else if (*it != *known)
            out[it.key()] = *it;
    }
    return out;
}

} // namespace

std::string OrlCreationText::shortText(const ConfigurationObjects::Group& group,
                                       const std::vector<std::string>& alwaysWritten)
{
    try {
        const Json whole = jsonOf(group);
        Json written = withoutDefaults(whole, presentDefaults());
        // The required keys, whatever the defaults say.
        written["type"] = whole.at("type");
        written["id"] = whole.at("id");
        for (const std::string& path : alwaysWritten) {
            const Json::json_pointer pointer(path);
            if (whole.contains(pointer))
                written[pointer] = whole.at(pointer);
        }
        std::string text = ConfigurationObjects::dumpJson(written, -1);
        ConfigurationObjects::Group readBack;
        if (!readBack.deserialize(text) || !(readBack == group) || readBack.attached != group.attached)
            return std::string();
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string OrlCreationText::of(const ConfigurationObjects::Group& group, const std::vector<std::string>& alwaysWritten)
{
    std::string text = shortText(group, alwaysWritten);
    return text.empty() ? group.serialize() : text;
}
