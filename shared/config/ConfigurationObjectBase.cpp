#include "shared/config/ConfigurationObjectBase.hpp"

namespace ConfigurationObjects {

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::fillWithExampleValues()
{
    exampleFilled = true;
}

std::string ConfigurationObjectBase::describe() const
{
    return std::string();
}

bool ConfigurationObjectBase::isExampleFilled() const
{
    return exampleFilled;
}

RequiredKeyError::RequiredKeyError(const char* key)
    : std::runtime_error(std::string("required key missing or invalid: ") + (key ? key : ""))
{
}

std::string dumpNamed(const char* key, const nlohmann::json& j, int indent)
{
    try {
        std::string dumped = j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string out;
        out.reserve(dumped.size() + 6 + std::char_traits<char>::length(key));
        out += "{\"";
        out += key;
        out += "\":";
        out += dumped;
        out += '}';
        return out;
    } catch (...) {
        return "{}";
    }
}

std::string dumpJson(const nlohmann::json& j, int indent)
{
    try {
        return j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

JsonNestedTooDeeply::JsonNestedTooDeeply(int maxDepth)
    : nlohmann::json::exception(0, ("JSON nested more than " + std::to_string(maxDepth) + " levels deep").c_str())
{
}

nlohmann::json parseJsonText(std::string_view text, int maxDepth)
{
    const auto limitDepth = [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // depth counts the containers that enclose the one being opened.
        if ((event == nlohmann::json::parse_event_t::object_start
             || event == nlohmann::json::parse_event_t::array_start)
            && depth >= maxDepth) {
            throw JsonNestedTooDeeply(maxDepth);
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), limitDepth, true, false);
}

bool parseJson(std::string_view text, nlohmann::json& out)
{
    if (text.empty()) {
        return false;
    }
    try {
        out = parseJsonText(text);
        return true;
    } catch (...) {
        return false;
    }
}

bool parseJson(const char* text, nlohmann::json& out)
{
    return text != nullptr && parseJson(std::string_view(text), out);
}

} // namespace ConfigurationObjects
