#include "engine/core/AssetScreen.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/config/GroupIdCheck.hpp"

namespace {

// The deepest nesting of arrays and objects in the text, counted without parsing (strings
// skipped), so that a hostile text is refused before any recursion could meet it.
int nestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

bool holdsReference(const nlohmann::json& root)
{
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            if (!text.empty() && text[0] == '@')
                return true;
        } else if (value->is_structured()) {
            for (const auto& element : *value)
                pending.push_back(&element);
        }
    }
    return false;
}

} // namespace

const char* AssetScreen::problem(const std::string& assetId, const std::string& groupJson)
{
    if (const char* idProblem = ConfigurationObjects::groupIdProblem(assetId))
        return idProblem;
    if (nestingDepth(groupJson) > maxDepth)
        return "configuration nested too deeply";
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(groupJson);
    } catch (const std::exception&) {
        return "configuration is not JSON";
    }
    if (!root.is_object())
        return "configuration is not a JSON object";
    const auto id = root.find("id");
    if (id == root.end() || !id->is_string() || id->get_ref<const std::string&>() != assetId)
        return "configuration id is not the asset id";
    if (holdsReference(root))
        return "configuration holds a reference (a text beginning with '@')";
    return nullptr;
}
