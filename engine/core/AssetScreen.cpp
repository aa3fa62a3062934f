/*
 * Tests run from cheapest to costliest and the first failure gives the answer: the asset id alone,
 * then one bounded parse, then the shape, the id inside and the strings. Each test relies on those
 * before it.
 */
#include "engine/core/AssetScreen.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/GroupIdCheck.hpp"

namespace {

// Keeps its own stack, so nesting costs heap rather than call stack. Iterating an object yields
// its values, so member names are not tested, only texts held as values.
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
    nlohmann::json root;
    try {
        root = ConfigurationObjects::parseJsonText(groupJson, maxDepth);
    } catch (const ConfigurationObjects::JsonNestedTooDeeply&) {
        return "configuration nested too deeply";
    } catch (const std::exception&) {
        return "configuration is not JSON";
    }
    if (!root.is_object())
        return "configuration is not a JSON object";
    const auto id = root.find("id");
    // The order of the tests matters: get_ref throws on a value that is not a string, and no
    // handler covers this line.
    if (id == root.end() || !id->is_string() || id->get_ref<const std::string&>() != assetId)
        return "configuration id is not the asset id";
    if (holdsReference(root))
        return "configuration holds a reference (a text beginning with '@')";
    return nullptr;
}
