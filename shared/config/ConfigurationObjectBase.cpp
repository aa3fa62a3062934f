#include "shared/config/ConfigurationObjectBase.hpp"

namespace ConfigurationObjects {

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::fillWithExampleValues() {
    exampleFilled = true;
}

std::string ConfigurationObjectBase::describe() const {
    return std::string();
}

bool ConfigurationObjectBase::isExampleFilled() const {
    return exampleFilled;
}

RequiredKeyError::RequiredKeyError(const char* key)
    : std::runtime_error(std::string("required key missing or invalid: ") + (key ? key : "")) {}

std::string dumpNamed(const char* key, const nlohmann::json& j, int indent) {
    try {
        std::string dumped = j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::strict);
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

std::string dumpJson(const nlohmann::json& j, int indent) {
    try {
        return j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

bool parseJson(const char* text, nlohmann::json& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    try {
        const auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // depth counts the containers that enclose the one being opened.
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxJsonDepth) {
                throw std::length_error("JSON nested too deeply");
            }
            return true;
        };
        out = nlohmann::json::parse(text, limitDepth, true, false);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace ConfigurationObjects
